#pragma once

#include "support/LogCapture.h"
#include "updatemanager/src/Installer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

// Helpers shared by the install tests: the log lines of the "install" and "update_manager"
// categories, hand-made zip archives, file-system images and Debian packages.

// The log lines of the "install" and "update_manager" categories at every level, from any thread.
// The first call starts the capture for the rest of the process (before any worker thread logs):
// the install thread outlives single tests, so its lines must always find a listener.
LogCapture& InstallLog();

// Registered by the test programs that start the install thread:
//   const auto* const stop = ::testing::AddGlobalTestEnvironment(new StopInstallThread);
// The worker is stopped before the process exits, while the logger it writes to still exists.
class StopInstallThread : public ::testing::Environment
{
public:
    void TearDown() override;
};

// Holds the install thread's worker inside one job, so that a test can fill the queues behind it.
// The constructor replaces the install seams with a privileged runner that waits, pushes `job` as
// an uninstall and returns once the worker runs it; Release() or the destructor lets the job end.
class BusyInstallWorker
{
public:
    explicit BusyInstallWorker(Velmora::UpdateManager::Installer& job);
    ~BusyInstallWorker() { Release(); }
    BusyInstallWorker(const BusyInstallWorker&) = delete;
    BusyInstallWorker& operator=(const BusyInstallWorker&) = delete;

    void Release();

private:
    std::promise<void> entered;
    std::atomic<bool> enteredOnce{false};
    std::promise<void> release;
    std::shared_future<void> released{release.get_future().share()};
    bool releaseSent = false;
};

// A zip archive written entry by entry (stored unless asked otherwise), with full control over
// names, Unix modes, sizes and the bytes: what hostile archives need.
class ZipBuilder
{
public:
    // mode: the Unix file mode stored in the upper half of the external attributes (0: none, as
    // archives made on other systems).
    ZipBuilder& File(const std::string& name, const std::string& data, uint32_t mode = 0100644);
    ZipBuilder& Directory(const std::string& name);
    // Stores a wrong CRC for the last entry.
    ZipBuilder& CorruptLastCrc();
    // Compresses the last entry with deflate; `keep` bytes of the compressed data are stored (all
    // when negative).
    ZipBuilder& Deflated(long keep = -1);
    // Both headers of the last entry declare `size` uncompressed bytes, whatever its data.
    ZipBuilder& DeclaredSize(uint32_t size);
    // The last entry's compression method and general purpose flags, in both headers.
    ZipBuilder& MethodAndFlags(uint16_t method, uint16_t flags);
    // The local header of the last entry names `name` (the directory keeps the entry's own).
    ZipBuilder& LocalName(const std::string& name);
    std::string Bytes() const;

private:
    struct Entry
    {
        std::string name;
        std::string data;
        uint32_t mode = 0;
        bool badCrc = false;
        bool deflated = false;
        long keep = -1;
        std::optional<uint32_t> declaredSize;
        std::optional<std::pair<uint16_t, uint16_t>> methodAndFlags;
        std::optional<std::string> localName;
    };
    std::vector<Entry> entries;
};

namespace Velmora::UpdateManager
{
class Installer;
}
// Marks the record's installer and component files as a trusted server described them, with the
// checksums they have now: what the update manager notes for a verified release before a silent
// install as root.
void VouchForFiles(Velmora::UpdateManager::Installer& installer);

// Runs a program with arguments (no shell) and returns its exit code; output goes to the test's.
int RunTool(const std::string& program, const std::vector<std::string>& arguments);

// An ext4 image of the folder's content (mkfs.ext4 -d) or a squashfs image (mksquashfs).
void MakeExt4Image(const std::string& contentDir, const std::string& image);
void MakeSquashfsImage(const std::string& contentDir, const std::string& image);

// A Debian package named `name` that installs `files` (path below "/" -> content).
void MakeDebianPackage(const std::string& workDir, const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& files, const std::string& deb);

// Held by tests that install or remove Debian packages, so that tests running in parallel do not
// meet at dpkg's lock.
class DpkgTestLock
{
public:
    DpkgTestLock();
    ~DpkgTestLock();
    DpkgTestLock(const DpkgTestLock&) = delete;
    DpkgTestLock& operator=(const DpkgTestLock&) = delete;

private:
    int fd;
};

// Is something mounted at this folder (per /proc/self/mountinfo)?
bool IsMounted(const std::string& dir);

// Path of a tool built by this build tree ("hdiutil", "open", "installer").
std::string BuiltTool(const std::string& name);
