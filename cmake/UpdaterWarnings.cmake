# Warnings for our own targets only; library headers come in as system headers.
function(updater_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(UPDATER_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
