# Where the shipped program and its tools are installed, and the tool paths compiled into it.
include(GNUInstallDirs)

# Everything of ours under one folder: the updater with its Resources/ (a bundle-like folder, as
# the updater finds its resources beside its executable) and the stand-ins for the system tools.
set(UPDATER_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/velmora)
set(UPDATER_INSTALL_FULL_DIR ${CMAKE_INSTALL_FULL_LIBEXECDIR}/velmora)

# The tools the shipped program runs, some of them as root: the installed, root-owned copies.
set(UPDATER_HDIUTIL_PROGRAM "${UPDATER_INSTALL_FULL_DIR}/tools/hdiutil" CACHE FILEPATH
    "Disk image mounter run as '/usr/bin/hdiutil attach IMAGE -mountpoint DIR'")
set(UPDATER_OPEN_PROGRAM "${UPDATER_INSTALL_FULL_DIR}/tools/open" CACHE FILEPATH
    "Opener run as '/usr/bin/open -W FILE' for installs that are not silent")
set(UPDATER_INSTALLER_PROGRAM "${UPDATER_INSTALL_FULL_DIR}/tools/installer" CACHE FILEPATH
    "Package installer that the privileged helper runs as '/usr/sbin/installer -verboseR -target / -pkg PKG'")

# The core declares the tool paths (updatemanager/src/ToolPaths.h); each program defines them with
# one of these sources: the installed tools for the shipped updater, this build's own tools for
# what runs from the build tree (tests, the demo, benchmarks). A program that has neither does not
# link.
function(updater_tool_paths_source flavour hdiutil open installer)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/ToolPaths_${flavour}.cpp CONTENT [=[
#include "updatemanager/src/ToolPaths.h"

namespace Velmora::UpdateManager
{
const ToolPaths kToolPaths{"@hdiutil@", "@open@", "@installer@"};
}
]=] @ONLY)
endfunction()
updater_tool_paths_source(installed "${UPDATER_HDIUTIL_PROGRAM}" "${UPDATER_OPEN_PROGRAM}" "${UPDATER_INSTALLER_PROGRAM}")
updater_tool_paths_source(build "${CMAKE_BINARY_DIR}/tools/hdiutil/hdiutil" "${CMAKE_BINARY_DIR}/tools/open/open"
                          "${CMAKE_BINARY_DIR}/tools/installer/installer")

# updater_use_tool_paths(<target> installed|build)
function(updater_use_tool_paths target flavour)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated/ToolPaths_${flavour}.cpp)
endfunction()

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
