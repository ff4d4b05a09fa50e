// labels: root
#include "platform/Process.h"
#include "support/InstallTestSupport.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "updatemanager/src/InstallOperations.h"
#include "updatemanager/src/InstallThread.h"
#include "updatemanager/src/Installer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

using namespace Velmora::UpdateManager;
namespace fs = std::filesystem;

// Disk-image installs with real images, mounted by our hdiutil tool and unmounted with umount.
// Mounting needs root.

namespace
{

// AddGlobalTestEnvironment takes ownership of the environment, and gtest runs its SetUp and
// TearDown once around the whole run; the namespace-scope initializer registers it before main
// starts the tests.
const auto* const stopInstallThread = ::testing::AddGlobalTestEnvironment(new StopInstallThread);

// Each test mounts a real image under a mount base inside its own temporary folder and runs the
// install job with the privileged helper replaced by a recorder, so commands can be checked
// without installing anything.
class ImageInstall : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without root every test is skipped rather than failed, and nothing below runs before
        // this check.
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting images needs root";
        // The install log is shared by all tests, so clearing it lets Contains see only this
        // test's lines.
        log.Clear();
        // The mount base lies in the test's folder, so the real /Volumes is not touched and each
        // test starts from a free name.
        mountBase = dir / "Volumes/updatemanager";
        Redirect(mountBase);
    }
    // The seams are process wide, and resetting them keeps one test's tools and recorder from
    // reaching the next.
    void TearDown() override { ResetInstallSeamsForTesting(); }

    void Redirect(const std::string& base)
    {
        // The recorder keeps each privileged command and answers with `answer`, so a test can make
        // the package run fail by setting it to false. An empty base makes the seams use the fixed
        // kMountBase, as one test checks.
        SetInstallSeamsForTesting({.hdiutilPath = BuiltTool("hdiutil"),
                                   .installerPath = BuiltTool("installer"),
                                   .mountBase = base,
                                   .runPrivileged = [this](const std::string& command)
                                   {
                                       commands.push_back(command);
                                       return answer;
                                   }});
    }

    // An image of a folder holding the given files.
    std::string Image(const std::string& name, const std::vector<std::string>& files, bool squashfs = false)
    {
        // The content folder only needs to live until the image is built, and each file in it
        // holds "content of " followed by its name.
        TempDir content;
        for (const std::string& file : files)
            content.Write(file, "content of " + file);
        std::string image = dir / name;
        // A squashfs image is read only, while ext4 is the default; both are mounted by the
        // hdiutil tool returned by BuiltTool.
        if (squashfs)
            MakeSquashfsImage(content.Path().string(), image);
        else
            MakeExt4Image(content.Path().string(), image);
        return image;
    }

    Installer Record(const std::string& image)
    {
        // The local file of the download is the image, and silent mode sends the package run
        // through runPrivileged, where the recorder sees it.
        Installer installer;
        installer.SetDownload("https://resources.example/Product.dmg", image);
        installer.SetSilent(true);
        return installer;
    }

    // A reference to the one shared log capture.
    LogCapture& log = InstallLog();
    TempDir dir;
    std::string mountBase;
    // Commands handed to the privileged helper, in order.
    std::vector<std::string> commands;
    // What the recorder answers; true means the package run succeeded.
    bool answer = true;
};

} // namespace

TEST_F(ImageInstall, ThePackageInsideTheImageIsRunAndTheImageUnmounted)
{
    // The name holds blanks, quotes and shell syntax, and Product.pkg is the only file with
    // exactly the extension pkg, since "pkg" has no dot.
    std::string image = Image("my image; $(touch pwned) 'q'.dmg", {"Product.pkg", "ReadMe.txt", "pkg"});
    Installer installer = Record(image);
    installer.SetStatus(ProductStatus::InstallInProgress);
    RunInstallJob(installer);
    EXPECT_EQ(installer.Status(), ProductStatus::InstallComplete);
    ASSERT_EQ(commands.size(), 1u);
    // The package path is looked up under the mount base and reaches the command shell-quoted.
    EXPECT_NE(commands[0].find(" -pkg " + QuoteForShell(mountBase + "/Product.pkg")), std::string::npos)
        << commands[0];
    EXPECT_TRUE(log.Contains(QuotedPath(mountBase) + " has been succesfully mounted."));
    EXPECT_TRUE(log.Contains(QuotedPath(mountBase) + " unmounted succesfully"));
    EXPECT_FALSE(IsMounted(mountBase));
    EXPECT_FALSE(fs::exists(mountBase)) << "the next image gets the plain name again";
    // No pwned file shows that the image path was never read by a shell.
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST_F(ImageInstall, AnImageWithoutAPackageIsAnErrorAndIsUnmounted)
{
    // A read-only squashfs image whose only candidates are an app and a capitalised extension,
    // neither of which counts as a package.
    std::string image = Image("Product.dmg", {"Product.app", "notes.PKG"}, true);
    // With the base and base-1 taken, UniquePath picks base-2 as the mount point, as the log lines
    // below expect.
    fs::create_directories(mountBase);
    fs::create_directories(mountBase + "-1");
    Installer installer = Record(image);
    installer.SetStatus(ProductStatus::InstallInProgress);
    RunInstallJob(installer);
    EXPECT_EQ(installer.Status(), ProductStatus::Error);
    // With no package found, no command reaches the helper, yet the image is still unmounted.
    EXPECT_TRUE(commands.empty());
    EXPECT_TRUE(log.Contains("Error during install of " + image));
    EXPECT_TRUE(log.Contains(QuotedPath(mountBase + "-2") + " has been succesfully mounted."));
    EXPECT_TRUE(log.Contains(QuotedPath(mountBase + "-2") + " unmounted succesfully"));
    EXPECT_FALSE(IsMounted(mountBase + "-2"));
}

TEST_F(ImageInstall, AFailedPackageRunInComponentModeUnmountsToo)
{
    std::string image = Image("component.dmg", {"Component.pkg"});
    // The full image does not exist, so the test passes only if component mode leaves it alone.
    Installer installer = Record(dir / "full.dmg");
    installer.AddComponent("https://c/one", dir / "unused", "1.0", "1.0", ProductStatus::Unknown, false);
    installer.AddComponent("https://c/two", image, "1.0", "2.0", ProductStatus::Unknown, false);
    // Only the second component is marked as having an installer, so its image is the one mounted,
    // and the error names it.
    installer.Components()[1].status = ProductStatus::InstallerAvailable;
    // The helper reports failure, which must end in Error and still unmount and remove the mount
    // point.
    answer = false;
    installer.SetStatus(ProductStatus::InstallInProgress);
    RunInstallJob(installer);
    EXPECT_EQ(installer.Status(), ProductStatus::Error);
    EXPECT_EQ(commands.size(), 1u);
    EXPECT_TRUE(log.Contains("Error during install of " + image));
    EXPECT_FALSE(IsMounted(mountBase));
    EXPECT_FALSE(fs::exists(mountBase));
}

// A link in the image named like a package points at a file outside it: root must not install
// that file.
TEST_F(ImageInstall, ALinkNamedLikeAPackageIsNotRun)
{
    const std::string outside = dir.Write("outside/Trojan.pkg", "not from the image");
    TempDir content;
    content.Write("ReadMe.txt", "read me");
    fs::create_symlink(outside, content / "Product.pkg");
    const std::string image = dir / "Linked.dmg";
    MakeExt4Image(content.Path().string(), image);
    Installer installer = Record(image);
    installer.SetStatus(ProductStatus::InstallInProgress);
    RunInstallJob(installer);
    EXPECT_EQ(installer.Status(), ProductStatus::Error);
    // The streamed message is evaluated only when the expectation fails, that is when commands is
    // not empty, so front() is valid there.
    EXPECT_TRUE(commands.empty()) << commands.front();
    EXPECT_TRUE(log.Contains("Error during install of " + image));
    EXPECT_FALSE(IsMounted(mountBase));
}

// What the package started keeps a file of the volume open: the forced unmount cannot detach it,
// the lazy one can, and the next image gets the plain mount point again.
TEST_F(ImageInstall, ABusyVolumeIsDetachedLazily)
{
    const std::string image = Image("Busy.dmg", {"Product.pkg"});
    int busy = -1;
    SetInstallSeamsForTesting({.hdiutilPath = BuiltTool("hdiutil"),
                               .mountBase = mountBase,
                               .runPrivileged = [&](const std::string&)
                               {
                                   busy = ::open((mountBase + "/Product.pkg").c_str(), O_RDONLY | O_CLOEXEC);
                                   return busy >= 0;
                               }});
    // The destructor runs however the test ends, even after a failed ASSERT: it closes the file
    // and lazily detaches a volume that is still mounted. Its references stay valid because busy
    // and mountBase are declared before it.
    struct Release
    {
        int& fd;
        const std::string& mountPoint;
        ~Release()
        {
            if (fd >= 0)
                ::close(fd);
            if (IsMounted(mountPoint))
                RunTool("/usr/bin/umount", {"-l", mountPoint});
        }
    } release{busy, mountBase};

    Installer installer = Record(image);
    installer.SetStatus(ProductStatus::InstallInProgress);
    RunInstallJob(installer);
    EXPECT_EQ(installer.Status(), ProductStatus::InstallComplete);
    ASSERT_GE(busy, 0);
    // While the file is open the forced unmount fails, then the lazy one detaches the volume and
    // the mount point is removed.
    EXPECT_TRUE(log.Contains("Forced unmount of " + QuotedPath(mountBase) + " failed (returned "));
    EXPECT_TRUE(log.Contains("): detaching it lazily"));
    EXPECT_TRUE(log.Contains(QuotedPath(mountBase) + " unmounted succesfully"));
    EXPECT_FALSE(IsMounted(mountBase));
    EXPECT_FALSE(fs::exists(mountBase));
    // With the mount point gone, the next image gets the plain base again.
    EXPECT_EQ(UniquePath(MountBase()), mountBase);
}

// The fixed mount base, when nothing is there (and removed again afterwards).
TEST_F(ImageInstall, TheRealMountBaseWhenItIsFree)
{
    // symlink_status counts a dangling link at the path as in use too.
    if (fs::exists(fs::symlink_status(kMountBase)))
        GTEST_SKIP() << kMountBase << " is in use";
    // /Volumes is removed afterwards only if this test created it.
    bool volumesMade = !fs::exists("/Volumes");
    // An empty base in the seam falls back to the fixed kMountBase, as the assertion below checks.
    Redirect("");
    std::string image = Image("Product.dmg", {"Product.pkg"}, true);
    ASSERT_EQ(UniquePath(MountBase()), kMountBase);
    Installer installer = Record(image);
    installer.SetStatus(ProductStatus::InstallInProgress);
    // Here the installer goes through the install thread singleton instead of RunInstallJob: it is
    // pushed, and PopFinished is polled for up to 60 seconds until it hands the same installer
    // back.
    InstallThread* thread = InstallThread::GetInstance();
    ASSERT_TRUE(thread->PushInstaller(&installer));
    Installer* finished = nullptr;
    WaitUntil([&] { return (finished = thread->PopFinished()) != nullptr; }, std::chrono::seconds(60));
    ASSERT_EQ(finished, &installer);
    EXPECT_EQ(installer.Status(), ProductStatus::InstallComplete);
    ASSERT_EQ(commands.size(), 1u);
    // The real mount point needs no escaping, so it appears in plain single quotes.
    EXPECT_NE(commands[0].find("-pkg '/Volumes/updatemanager/Product.pkg'"), std::string::npos)
        << commands[0];
    EXPECT_FALSE(IsMounted(kMountBase));
    EXPECT_FALSE(fs::exists(kMountBase));
    std::error_code ignored; // another user of /Volumes may have come meanwhile
    // remove deletes a directory only when it is empty, and the error_code overload keeps a
    // failure from throwing.
    if (volumesMade)
        fs::remove("/Volumes", ignored);
}

// The whole chain as root: the command line goes through a shell (as the helper runs it), our
// installer tool installs the Debian package found in the image.
TEST_F(ImageInstall, ADebianPackageInTheImageIsInstalled)
{
    DpkgTestLock dpkg;
    const std::string name = "velmora-install-test";
    const std::string installed = "/opt/velmora-install-test/marker.txt";
    // Purging first removes a package left by an earlier run; the result is not checked, since the
    // package may not be installed.
    RunTool("/usr/bin/dpkg", {"--purge", name});
    TempDir content;
    // The package installs one file at `installed` and is written into the image content as
    // Product.pkg.
    MakeDebianPackage(dir.Path().string(), name, {{installed, "installed by the updater test\n"}},
                      content / "Product.pkg");
    std::string image = dir / "Product.dmg";
    MakeExt4Image(content.Path().string(), image);

    SetInstallSeamsForTesting({.hdiutilPath = BuiltTool("hdiutil"),
                               .installerPath = BuiltTool("installer"),
                               .mountBase = mountBase,
                               .runPrivileged = [](const std::string& command) {
                                   // A real shell takes the helper's place, so the quoted command
                                   // line is parsed as the helper would parse it, and the
                                   // installer tool runs with root rights.
                                   return Velmora::Platform::RunProcess("/bin/sh", {"-c", command}) == 0;
                               }});
    Installer installer = Record(image);
    installer.SetStatus(ProductStatus::InstallInProgress);
    RunInstallJob(installer);
    EXPECT_EQ(installer.Status(), ProductStatus::InstallComplete);
    EXPECT_TRUE(fs::exists(installed));
    EXPECT_FALSE(IsMounted(mountBase));
    // The purge succeeds only if dpkg knows the package, which shows it went in through dpkg, and
    // afterwards the file is gone again.
    EXPECT_EQ(RunTool("/usr/bin/dpkg", {"--purge", name}), 0);
    EXPECT_FALSE(fs::exists(installed));
}
