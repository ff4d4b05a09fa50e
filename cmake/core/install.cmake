# Programs that the install steps run in place of the macOS tools. The defaults are this build's own
# tools, so that the updater installs from the build tree (make demo, end-to-end tests) without any
# installation step; a packaged build points them at the installed copies.
set(UPDATER_HDIUTIL_PATH "${CMAKE_BINARY_DIR}/tools/hdiutil/hdiutil" CACHE FILEPATH
    "Disk image mounter run as '/usr/bin/hdiutil attach IMAGE -mountpoint DIR'")
set(UPDATER_OPEN_PATH "${CMAKE_BINARY_DIR}/tools/open/open" CACHE FILEPATH
    "Opener run as '/usr/bin/open -W FILE' for installs that are not silent")
set(UPDATER_INSTALLER_PATH "${CMAKE_BINARY_DIR}/tools/installer/installer" CACHE FILEPATH
    "Package installer that the privileged helper runs as '/usr/sbin/installer -verboseR -target / -pkg PKG'")

set_property(SOURCE ${CMAKE_SOURCE_DIR}/updatemanager/src/InstallOperations.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS
    UPDATER_HDIUTIL_PATH="${UPDATER_HDIUTIL_PATH}"
    UPDATER_OPEN_PATH="${UPDATER_OPEN_PATH}"
    UPDATER_INSTALLER_PATH="${UPDATER_INSTALLER_PATH}")

# The install tests run the tools from this build: build them first. Deferred to the end of the top
# directory, when the tool and test targets exist.
function(updater_install_test_dependencies)
  foreach(test install_operations_test install_thread_test install_image_test install_tools_test open_tool_test)
    if(TARGET ${test})
      foreach(tool hdiutil open installer)
        if(TARGET ${tool})
          add_dependencies(${test} ${tool})
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL updater_install_test_dependencies)
