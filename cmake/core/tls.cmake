# Built-in root certificates: the PEM bundle named by UPDATER_BUILTIN_CA_BUNDLE is compiled into
# the core enciphered, one certificate per item, by a small generator run at build time. Empty
# setting: the program trusts only the system's roots.

add_executable(embed_roots ${CMAKE_CURRENT_LIST_DIR}/tls/embed_roots.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/../../basictools/Rc4.cpp)
target_include_directories(embed_roots PRIVATE ${CMAKE_SOURCE_DIR})
updater_warnings(embed_roots)

set(UPDATER_BUILTIN_ROOTS_CPP ${CMAKE_BINARY_DIR}/generated/BuiltinRoots.cpp)
set(builtin_bundle "")
if(UPDATER_BUILTIN_CA_BUNDLE)
  get_filename_component(builtin_bundle "${UPDATER_BUILTIN_CA_BUNDLE}" ABSOLUTE)
  if(NOT EXISTS "${builtin_bundle}")
    message(FATAL_ERROR "UPDATER_BUILTIN_CA_BUNDLE: ${builtin_bundle} does not exist")
  endif()
endif()

# Regenerate when the setting changes, not only when the bundle's content does.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/BuiltinRoots.setting CONTENT "${builtin_bundle}\n")

add_custom_command(
  OUTPUT ${UPDATER_BUILTIN_ROOTS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND embed_roots ${UPDATER_BUILTIN_ROOTS_CPP} Poco::Velmora kBuiltinRoots ${builtin_bundle}
  DEPENDS embed_roots ${builtin_bundle} ${CMAKE_BINARY_DIR}/generated/BuiltinRoots.setting
  COMMENT "Enciphering the built-in root certificates"
  VERBATIM)
target_sources(updatecore PRIVATE ${UPDATER_BUILTIN_ROOTS_CPP})
