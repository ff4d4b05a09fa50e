#pragma once

#include "basictools/LogText.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Velmora::UpdateManager
{

class Installer;

// The file and command steps of an install job: find a free mount point, mount a disk image, find
// the package in it, unmount it, unpack a zip archive, and run a package silently as root (through
// the privileged helper) or by opening it for the user.
//
// Threads: called from the install thread only; each call blocks until its command or extraction
// has ended. Local commands run as child processes without a shell and their raw wait status is
// their result; privileged commands are shell lines in which every inserted value is quoted.

// Where disk images are mounted ("-1", "-2", ... appended while the place is taken).
inline constexpr const char* kMountBase = "/Volumes/updatemanager";

// `base` when nothing exists there, else base + "-" + n for the smallest free n from 1 upward.
// File-system errors pass to the caller.
std::string UniquePath(const std::string& base);

// Attaches the image at `mountPoint`, which must not exist yet.
bool MountImage(const std::string& imagePath, const std::string& mountPoint);

// Forcibly unmounts the volume at `mountPoint`; reports through the log only.
void UnmountImage(const std::string& mountPoint);

// Full path of the first regular file directly inside `directory` whose path ends in "." +
// `extension` (case-sensitive), or empty.
std::string FindFileWithExtension(const std::string& directory, const std::string& extension);

// More entries than any release of ours holds: an archive that declares more is refused.
inline constexpr uint64_t kMaxArchiveEntries = 1000000;

// Unpacks the zip archive into the record's extractDir, or beside the archive when that is empty:
// the entries its central directory lists, stored or deflated, each checked against its declared
// size and CRC-32 (a file that could not be written completely is removed). False when the file is
// not a complete zip archive or any entry was refused, corrupt or could not be written; false
// before anything is written when the archive declares more than kMaxArchiveEntries entries or
// more bytes than are free at the destination.
bool ExtractArchive(const Installer& installer, const std::string& archivePath);

// Silent: has the helper run the package installer on `path` as root. Otherwise opens `path` with
// its default application and waits until that application has quit; the result is then true.
bool RunPackage(const std::string& path, bool silent);

// The value as one literal shell word: in single quotes, each ' written as '\''.
std::string QuoteForShell(const std::string& value);

// Log lines here quote paths the way the rest of the program does.
using Velmora::QuotedPath;

// The mount base in use (kMountBase unless a test redirected it).
std::string MountBase();

// Hands a privileged command line to the helper (or to a test's stand-in).
bool RunPrivilegedCommand(const std::string& command);

// Test seam: redirects the tools, the mount base and the privileged runner of this process. Empty
// or unset members keep the build-time settings. Tests only; the shipped program never calls it.
struct InstallSeams
{
    std::string hdiutilPath{};
    std::string openPath{};
    std::string installerPath{};
    std::string mountBase{};
    std::function<bool(const std::string& command)> runPrivileged{};
};
void SetInstallSeamsForTesting(const InstallSeams& seams);
void ResetInstallSeamsForTesting();

} // namespace Velmora::UpdateManager
