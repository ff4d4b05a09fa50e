// labels: root
#include "platform/Process.h"
#include "support/Files.h"
#include "support/InstallTestSupport.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Velmora::Platform::ExitCodeOf;
using Velmora::Platform::RunProcessCapture;

// The hdiutil and installer tools, run as root as the updater and the helper run them.

namespace
{

class PlatformTools : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Every test here needs root; otherwise it is skipped rather than failed.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
    }
    TempDir dir;
};

// Standard error and exit code of a tool run as another user (or as root when uid is 0).
struct Outcome
{
    int exitCode;
    // Holds stdout and stderr together, since RunAs redirects 2>&1 before exec.
    std::string output;
};
Outcome RunAs(uid_t uid, const std::string& tool, const std::vector<std::string>& arguments)
{
    // "sh" becomes $0 and the tool and its arguments become "$@", so blanks in paths pass through
    // without re-parsing; exec makes the shell's exit code the tool's own.
    std::vector<std::string> all{"-c", "exec \"$@\" 2>&1", "sh"};
    if (uid != 0)
    {
        std::string id = std::to_string(uid);
        // For a non-root uid the tool runs under setpriv with that uid and gid and no extra
        // groups; RunAs(65534, "hdiutil", {"attach", img}) runs sh ... setpriv --reuid=65534
        // --regid=65534 --clear-groups hdiutil attach img.
        all.insert(all.end(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    }
    all.push_back(tool);
    all.insert(all.end(), arguments.begin(), arguments.end());
    Outcome outcome;
    outcome.exitCode = ExitCodeOf(RunProcessCapture("/bin/sh", all, outcome.output));
    return outcome;
}

} // namespace

TEST_F(PlatformTools, HdiutilAttachesImagesReadOnlyWithoutSetUidOrDevices)
{
    TempDir content;
    content.Write("Product.pkg", "package");
    // The same checks run for an ext4 and a squashfs image; the blanks in the image and
    // mount-point names exercise quoting.
    for (bool squashfs : {false, true})
    {
        SCOPED_TRACE(squashfs ? "squashfs" : "ext4");
        std::string image = dir / (squashfs ? "image.sqfs" : "image with blanks.dmg");
        squashfs ? MakeSquashfsImage(content.Path().string(), image)
                 : MakeExt4Image(content.Path().string(), image);
        std::string mountPoint = dir / "Volumes/update manager";
        Outcome outcome = RunAs(0, BuiltTool("hdiutil"), {"attach", image, "-mountpoint", mountPoint});
        ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
        EXPECT_TRUE(IsMounted(mountPoint));
        EXPECT_TRUE(fs::exists(mountPoint + "/Product.pkg"));
        struct statvfs info;
        ASSERT_EQ(statvfs(mountPoint.c_str(), &info), 0);
        // statvfs reports the mount's flags: it must be read-only, ignore set-uid bits and refuse
        // device files.
        EXPECT_TRUE(info.f_flag & ST_RDONLY);
        EXPECT_TRUE(info.f_flag & ST_NOSUID);
        EXPECT_TRUE(info.f_flag & ST_NODEV);
        // The forced unmount and removal let the next pass reuse the same mount point.
        EXPECT_EQ(RunTool("umount", {"-f", mountPoint}), 0);
        fs::remove(mountPoint);
    }
}

TEST_F(PlatformTools, HdiutilFailsClearlyAndLeavesNoMountPointBehind)
{
    std::string mountPoint = dir / "mnt";
    std::string garbage = dir.Write("garbage.dmg", std::string(70000, 'x'));
    Outcome outcome = RunAs(0, BuiltTool("hdiutil"), {"attach", garbage, "-mountpoint", mountPoint});
    // Exit code 1 is a failed attach, and the mount point must not be left behind.
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_NE(outcome.output.find("not an image of a supported file system"), std::string::npos)
        << outcome.output;
    EXPECT_FALSE(fs::exists(mountPoint));

    // The right signature but a broken file system: mount(8) fails and the created folder goes.
    std::string broken = std::string(1080, '\0') + "\x53\xEF" + std::string(70000, '\x01');
    outcome = RunAs(0, BuiltTool("hdiutil"),
                    {"attach", dir.Write("broken.dmg", broken), "-mountpoint", mountPoint});
    EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
    EXPECT_FALSE(fs::exists(mountPoint));
    EXPECT_FALSE(IsMounted(mountPoint));

    EXPECT_EQ(
        RunAs(0, BuiltTool("hdiutil"), {"attach", dir / "missing.dmg", "-mountpoint", mountPoint}).exitCode,
        1);
    // Exit code 2 comes from a detach of a path that is not mounted and from an attach without
    // -mountpoint.
    EXPECT_EQ(RunAs(0, BuiltTool("hdiutil"), {"detach", mountPoint}).exitCode, 2);
    EXPECT_EQ(RunAs(0, BuiltTool("hdiutil"), {"attach", garbage}).exitCode, 2);
}

// Without root, only a FUSE mounter could attach the image; none is usable here.
TEST_F(PlatformTools, HdiutilWithoutRootNeedsAFuseMounter)
{
    TempDir content;
    content.Write("Product.pkg", "package");
    // The folder and image are opened up so that the nobody user (65534) can read them; the
    // refusal then comes from the missing mount rights, and either message is accepted.
    fs::permissions(dir.Path(), fs::perms(0777));
    std::string image = dir / "image.sqfs";
    MakeSquashfsImage(content.Path().string(), image);
    fs::permissions(image, fs::perms(0644));
    std::string mountPoint = dir / "mnt";
    Outcome outcome = RunAs(65534, BuiltTool("hdiutil"), {"attach", image, "-mountpoint", mountPoint});
    EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
    bool explained = outcome.output.find("needs root rights or a FUSE mounter") != std::string::npos ||
                     outcome.output.find("did not mount") != std::string::npos;
    EXPECT_TRUE(explained) << outcome.output;
    EXPECT_FALSE(IsMounted(mountPoint));
}

TEST_F(PlatformTools, InstallerInstallsADebianPackageOnTheRootOnly)
{
    DpkgTestLock dpkg;
    const std::string name = "velmora-installer-tool-test";
    const std::string installed = "/opt/velmora-installer-tool-test/file.txt";
    // Purging first keeps a leftover from an earlier run from satisfying the exists checks.
    RunTool("/usr/bin/dpkg", {"--purge", name});
    std::string package = dir / "Product 1.pkg";
    MakeDebianPackage(dir.Path().string(), name, {{installed, "payload\n"}}, package);

    // A target other than / is refused with exit code 2 and installs nothing.
    Outcome refused = RunAs(0, BuiltTool("installer"), {"-verboseR", "-target", "/tmp", "-pkg", package});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.output.find("refused"), std::string::npos) << refused.output;
    EXPECT_FALSE(fs::exists(installed));

    Outcome done = RunAs(0, BuiltTool("installer"), {"-verboseR", "-target", "/", "-pkg", package});
    EXPECT_EQ(done.exitCode, 0) << done.output;
    EXPECT_TRUE(fs::exists(installed));
    EXPECT_EQ(RunTool("/usr/bin/dpkg", {"--purge", name}), 0);

    Outcome broken = RunAs(0, BuiltTool("installer"),
                           {"-verboseR", "-target", "/", "-pkg", dir.Write("broken.pkg", "not a package")});
    EXPECT_NE(broken.exitCode, 0);
    EXPECT_EQ(RunAs(0, BuiltTool("installer"), {"-target", "/", "-pkg", dir / "missing.pkg"}).exitCode, 1);
    // A missing package file gives 1; leaving out -pkg gives 2.
    EXPECT_EQ(RunAs(0, BuiltTool("installer"), {"-target", "/"}).exitCode, 2);
}

// Another package tool holding dpkg's frontend lock makes the installer wait instead of fail.
TEST_F(PlatformTools, InstallerWaitsWhileAnotherPackageToolRuns)
{
    DpkgTestLock dpkg;
    const std::string name = "velmora-installer-wait-test";
    const std::string installed = "/opt/velmora-installer-wait-test/file.txt";
    RunTool("/usr/bin/dpkg", {"--purge", name});
    std::string package = dir / "Product.pkg";
    MakeDebianPackage(dir.Path().string(), name, {{installed, "payload\n"}}, package);

    int lockFd = open("/var/lib/dpkg/lock-frontend", O_RDWR | O_CLOEXEC);
    ASSERT_GE(lockFd, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_SETLKW blocks until the write lock on dpkg's frontend lock file is held, so the installer
    // started below finds it taken.
    ASSERT_EQ(fcntl(lockFd, F_SETLKW, &lock), 0);

    std::string output = dir / "output";
    auto installing = std::async(std::launch::async,
                                 [&]
                                 {
                                     // $0 is the output file, so the installer's combined output
                                     // goes there and can be polled while it waits.
                                     return RunTool("/bin/sh", {"-c", "exec \"$@\" > \"$0\" 2>&1", output,
                                                                BuiltTool("installer"), "-verboseR",
                                                                "-target", "/", "-pkg", package});
                                 });
    EXPECT_TRUE(WaitUntil(
        [&]
        { return ReadFile(output).find("waiting for another package installation") != std::string::npos; },
        std::chrono::seconds(30)))
        << ReadFile(output);
    EXPECT_FALSE(fs::exists(installed));
    // Closing the descriptor releases this process's lock, after which the waiting installer
    // proceeds and exits with 0.
    close(lockFd); // releases the lock
    EXPECT_EQ(installing.get(), 0);
    EXPECT_TRUE(fs::exists(installed));
    EXPECT_EQ(RunTool("/usr/bin/dpkg", {"--purge", name}), 0);
}
