# The release public key: a program that carries one installs only files whose release signature
# verifies with it (updatemanager/src/ReleaseSignature.h). The key is compiled in enciphered, like
# the built-in roots, by the same generator. The core only declares it: a program gets a key by
# calling updater_use_release_key; every other program that links the core (tests, tools,
# benchmarks) has none (updatemanager/src/ReleaseKeyNone.cpp).

# updater_use_release_key(<target> <PEM file, or "" for no key>)
# Called in the directory that defines the target: the generated source is made there, one per
# target, so that two targets never run the same generator rule at once.
function(updater_use_release_key target pem)
  set(key "")
  if(pem)
    get_filename_component(key "${pem}" ABSOLUTE)
    if(NOT EXISTS "${key}")
      message(FATAL_ERROR "release key for ${target}: ${key} does not exist")
    endif()
  endif()
  updater_release_key_source(${target} "${key}")
endfunction()

function(updater_release_key_source target key)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/generated/ReleaseKey_${target}.cpp)
  # Regenerate when the setting changes, not only when the key file's content does.
  set(setting ${CMAKE_CURRENT_BINARY_DIR}/generated/ReleaseKey_${target}.setting)
  file(CONFIGURE OUTPUT ${setting} CONTENT "${key}\n")
  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
    COMMAND embed_roots --key ${source} Velmora::UpdateManager kReleasePublicKey ${key}
    DEPENDS embed_roots ${key} ${setting}
    COMMENT "Enciphering the release key of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${source})
endfunction()

# updater_demo_release_key(<target> <folder>)
# A key pair made at build time for the demo (never committed): <folder>/release-private.pem signs
# the demo's release, <folder>/release-public.pem is the target's release key. Made once; delete
# the folder for a new pair.
function(updater_demo_release_key target folder)
  add_custom_command(
    OUTPUT ${folder}/release-private.pem ${folder}/release-public.pem
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND sign-release --new-key ${folder}/release-private.pem ${folder}/release-public.pem
    COMMENT "Making the demo's release key pair"
    VERBATIM)
  updater_release_key_source(${target} ${folder}/release-public.pem)
endfunction()
