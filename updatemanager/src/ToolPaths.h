#pragma once

namespace Velmora::UpdateManager
{

// The programs that stand in for the system's disk-image tool, package installer and opener. The
// privileged helper runs the installer as root, and the disk-image tool mounts as root: each
// path must name a program that only root can change.
//
// The core only declares them; the program that links the core defines them by linking one of two
// small libraries: `toolpaths_installed` (the tools installed beside the shipped updater, the
// build settings UPDATER_*_PROGRAM) or `toolpaths_build` (the tools of the same build tree, for the
// programs that run from it: tests, the demo, benchmarks).
struct ToolPaths
{
    const char* hdiutil;   // run as "<hdiutil> attach IMAGE -mountpoint DIR"
    const char* open;      // run as "<open> [-W] FILE"
    const char* installer; // run as root as "<installer> -verboseR -target / -pkg PKG"
};

extern const ToolPaths kToolPaths;

} // namespace Velmora::UpdateManager
