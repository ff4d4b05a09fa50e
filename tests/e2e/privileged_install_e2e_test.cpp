// The real updater program installing disk-image releases as root through the helper it blesses,
// on the X display of the test run, against the local resources server; and the installed layout
// that `cmake --install` gives. These tests use the machine's own places for real: the download
// folder /tmp/Velmora, the mount base /Volumes/updatemanager, the helper folder
// /usr/local/libexec/velmora and the endpoint /run/velmora. Each removes what it installed there
// (package, helper, mount), also when it fails.
#include "X11Pointer.h"
#include "X11Windows.h"
#include "platform/HelperBlessing.h"
#include "platform/Process.h"
#include "support/InstallTestSupport.h"
#include "support/IpcTestSupport.h"
#include "support/ResourceServer.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

const std::string kDownloads = "/tmp/Velmora";
const std::string kMountBase = "/Volumes/updatemanager";
const std::string kHelperLabel = "com.Velmora.InstallHelper";
const std::string kTitle = "Auto Update";
constexpr auto kRunTimeout = std::chrono::seconds(90);

// The window's panel, below the title bar the look and feel draws: 500 x 120, with the two buttons
// at (w/4 - 55, h - 55) and (3w/4 - 55, h - 55), 110 x 30 each, and the bar between them.
constexpr int kPanelWidth = 500;
constexpr int kPanelHeight = 120;
constexpr long kButtonColour = 0x47464D;
constexpr long kPanelColour = 0xF7F7F7;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool PackageInstalled(const std::string& name)
{
    std::string status;
    Velmora::Platform::RunProcessCapture("dpkg-query", {"-W", "-f=${Status}", name}, status);
    return status == "install ok installed";
}

struct ProgramRun
{
    int status = -1; // exit status; -1: killed or did not end in time
    bool timedOut = false;
    bool showedWindow = false;
};

// What the window shows, read from the screen.
struct WindowView
{
    bool launchButton = false;
    bool quitButton = false;
    bool progressBar = false;
};

class PrivilegedInstallE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "installing packages and the helper needs root";
        ASSERT_TRUE(x11.IsOpen() && pointer.IsOpen())
            << "end-to-end tests need an X display with XTEST: run them under scripts/with-xvfb.sh";
        // Someone else's helper is not ours to replace or remove.
        if (Velmora::Platform::RunningHelperPid(kHelperLabel) != -1 ||
            fs::exists(std::string(Velmora::Platform::kDefaultHelperFolder) + "/" + kHelperLabel))
            GTEST_SKIP() << "a privileged install helper is already installed on this machine";
        madeDownloads = !fs::exists(fs::symlink_status(kDownloads));
        prefix = "pe2e" + std::to_string(::getpid());
        packageName = prefix + "-demo";
        installedFile = "/opt/" + packageName + "/installed.txt";
    }

    void TearDown() override
    {
        if (prefix.empty())
            return;
        std::error_code error;
        {
            DpkgTestLock lock;
            if (PackageInstalled(packageName))
                RunTool("dpkg", {"--purge", packageName});
        }
        EXPECT_FALSE(fs::exists(installedFile));
        std::string problem;
        EXPECT_TRUE(Velmora::Platform::RemoveHelper(kHelperLabel, "", "", problem)) << problem;
        EXPECT_EQ(Velmora::Platform::RunningHelperPid(kHelperLabel), -1);
        if (IsMounted(kMountBase))
        {
            RunTool("umount", {"-f", kMountBase});
            ADD_FAILURE() << "the image was left mounted";
        }
        if (fs::is_directory(fs::symlink_status(kDownloads)))
            for (const auto& entry : fs::directory_iterator(kDownloads, error))
                if (entry.path().filename().string().rfind(prefix, 0) == 0)
                    fs::remove_all(entry.path(), error);
        if (madeDownloads)
            fs::remove(kDownloads, error); // only when empty
    }

    // A disk image holding `package` as "Product.pkg", published as the latest release of sku.
    std::string PublishImage(const std::string& sku, const std::string& package)
    {
        TempDir content;
        content.Write("Product.pkg", package);
        content.Write("ReadMe.txt", "read me");
        const std::string image = work / (sku + ".img");
        MakeExt4Image(content.Path().string(), image);
        const std::string file = sku + ".dmg";
        server.PublishRelease(sku, "E2E", "3.1", file, ReadFile(image));
        return file;
    }

    // The package of the release: installs one file.
    std::string DemoPackage()
    {
        const std::string deb = work / (packageName + ".deb");
        MakeDebianPackage(work.Path().string(), packageName, {{installedFile, "release 3.1"}}, deb);
        return ReadFile(deb);
    }

    // Where the panel lies in the window: inside a thin border, below the title bar.
    bool PanelOrigin(unsigned long window, int& left, int& top)
    {
        int width = 0, height = 0;
        if (!pointer.Size(window, width, height) || width < kPanelWidth || height < kPanelHeight)
            return false;
        left = (width - kPanelWidth) / 2;
        top = height - left - kPanelHeight;
        return true;
    }

    WindowView View(unsigned long window)
    {
        WindowView view;
        int left = 0, top = 0;
        if (!PanelOrigin(window, left, top))
            return view;
        const int buttonY = top + kPanelHeight - 55 + 15;
        view.launchButton = pointer.Pixel(window, left + kPanelWidth / 4 - 55 + 6, buttonY) == kButtonColour;
        view.quitButton =
            pointer.Pixel(window, left + 3 * kPanelWidth / 4 - 55 + 6, buttonY) == kButtonColour;
        view.progressBar = pointer.Pixel(window, left + kPanelWidth / 2, buttonY) != kPanelColour;
        return view;
    }

    void ClickQuit(unsigned long window)
    {
        int left = 0, top = 0;
        ASSERT_TRUE(PanelOrigin(window, left, top));
        ASSERT_TRUE(pointer.Click(window, left + 3 * kPanelWidth / 4, top + kPanelHeight - 55 + 15));
    }

    // Runs `program` (the updater, as `uid` when not root) until it, or the product it became,
    // ends. While its window shows, onWindow is called with it every 100 ms.
    ProgramRun RunUpdater(const std::string& program, const std::vector<std::string>& arguments,
                          const std::function<void(unsigned long)>& onWindow = {}, uid_t uid = 0,
                          gid_t gid = 0)
    {
        std::vector<std::string> storage{program};
        storage.insert(storage.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& s : storage)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        const std::string argsVariable = "VELMORA_DEMOPRODUCT_ARGS_FILE=" + argsFile;
        ProgramRun run;
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            ::putenv(const_cast<char*>(argsVariable.c_str()));
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                             ::setresuid(uid, uid, uid) != 0 || ::setenv("HOME", "/nonexistent", 1) != 0))
                ::_exit(126);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
        int status = 0;
        for (;;)
        {
            const auto shown = x11.Find(pid, kTitle);
            if (!shown.empty())
            {
                run.showedWindow = true;
                if (onWindow)
                    onWindow(shown.front().id);
            }
            if (::waitpid(pid, &status, WNOHANG) == pid)
                break;
            if (std::chrono::steady_clock::now() > deadline)
            {
                run.timedOut = true;
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }

    // Runs the updater until the window offers the user's choice after a failed install (both
    // buttons, no bar), then presses "Quit".
    ProgramRun RunUntilInstallFailedThenQuit(const std::string& program, const std::string& sku,
                                             uid_t uid = 0, gid_t gid = 0)
    {
        ProgramRun run = RunUpdater(
            program, {"--product-sku", sku, "--server", server.BaseUrl(), "--", DEMOPRODUCT_PROGRAM, "arg"},
            [&](unsigned long window)
            {
                const WindowView view = View(window);
                lastView = std::string("launch button ") + (view.launchButton ? "shown" : "hidden") +
                           ", quit button " + (view.quitButton ? "shown" : "hidden") + ", progress bar " +
                           (view.progressBar ? "shown" : "hidden") + ", clicks " + std::to_string(clicks);
                if (view.launchButton && view.quitButton && !view.progressBar)
                {
                    offeredChoice = true;
                    ClickQuit(window);
                    ++clicks;
                }
            },
            uid, gid);
        return run;
    }

    X11Windows x11;
    X11Pointer pointer;
    ResourceServer server;
    TempDir work;
    const std::string argsFile = work / "product-arguments";
    std::string prefix;
    std::string packageName;
    std::string installedFile;
    bool madeDownloads = false;
    bool offeredChoice = false;
    int clicks = 0;
    std::string lastView; // what the window showed when last looked at
};

TEST_F(PrivilegedInstallE2E, DiskImageReleaseIsInstalledThroughTheBlessedHelper)
{
    const std::string sku = prefix + "-D";
    const std::string file = PublishImage(sku, DemoPackage());
    ProgramRun run;
    {
        DpkgTestLock lock;
        run = RunUpdater(UPDATER_PROGRAM, {"--product-sku", sku, "--server", server.BaseUrl(), "--",
                                           DEMOPRODUCT_PROGRAM, "arg"});
    }
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.showedWindow);
    // Installed by dpkg as root, the image unmounted again, the product relaunched as updated.
    EXPECT_EQ(ReadFile(installedFile), "release 3.1");
    EXPECT_TRUE(PackageInstalled(packageName));
    EXPECT_FALSE(IsMounted(kMountBase));
    EXPECT_FALSE(fs::exists(kMountBase));
    EXPECT_EQ(Lines(ReadFile(argsFile)), std::vector<std::string>{"\"arg\""});
    EXPECT_FALSE(fs::exists(kDownloads + "/" + file));

    // The helper stays, blessed for this updater and root, running from the root-owned folder.
    const std::string folder = Velmora::Platform::kDefaultHelperFolder;
    const pid_t helper = Velmora::Platform::RunningHelperPid(kHelperLabel);
    ASSERT_GT(helper, 0);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(helper) + "/exe").string(),
              folder + "/" + kHelperLabel);
    EXPECT_EQ(ReadFile(folder + "/" + kHelperLabel + ".authorized"),
              "executable=" + fs::canonical(UPDATER_PROGRAM).string() + "\nuid=0\n");
}

TEST_F(PrivilegedInstallE2E, PackageThatFailsShowsInstallFailedAndQuitEndsWithoutRelaunch)
{
    const std::string sku = prefix + "-F";
    PublishImage(sku, "this is not a Debian package");
    ProgramRun run;
    {
        DpkgTestLock lock;
        run = RunUntilInstallFailedThenQuit(UPDATER_PROGRAM, sku);
    }
    ASSERT_FALSE(run.timedOut) << lastView;
    EXPECT_TRUE(offeredChoice);
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(fs::exists(argsFile));
    EXPECT_FALSE(IsMounted(kMountBase));
    // The helper ran the package installer, which failed.
    EXPECT_GT(Velmora::Platform::RunningHelperPid(kHelperLabel), 0);
}

TEST_F(PrivilegedInstallE2E, PlainHttpReleaseFromAfarIsNotInstalledAsRoot)
{
    const std::string sku = prefix + "-R";
    PublishImage(sku, DemoPackage());
    ProgramRun run;
    {
        DpkgTestLock lock;
        run = RunUntilInstallFailedThenQuit(UPDATER_REMOTE_PROGRAM, sku);
    }
    ASSERT_FALSE(run.timedOut) << lastView;
    EXPECT_TRUE(offeredChoice);
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(fs::exists(argsFile));
    EXPECT_FALSE(PackageInstalled(packageName));
    EXPECT_FALSE(fs::exists(installedFile));
    // Refused before anything was asked of root: no helper, no mount.
    EXPECT_EQ(Velmora::Platform::RunningHelperPid(kHelperLabel), -1);
    EXPECT_FALSE(fs::exists(std::string(Velmora::Platform::kDefaultHelperFolder) + "/" + kHelperLabel));
    EXPECT_FALSE(fs::exists(kMountBase));
}

// Someone who is not root, with no way to authenticate as an administrator (no polkit agent),
// cannot have the helper blessed: nothing is installed and the window offers the user's choice.
TEST_F(PrivilegedInstallE2E, UserWhoCannotAuthenticateGetsNoPackageInstalled)
{
    IpcTest::TestUser user;
    // The download folder must be that user's own: a folder of root's is set aside meanwhile.
    const std::string aside = kDownloads + ".aside-" + prefix;
    const bool setAside = fs::exists(fs::symlink_status(kDownloads));
    if (setAside)
        fs::rename(kDownloads, aside);
    struct Restore
    {
        std::function<void()> run;
        ~Restore() { run(); }
    } restore{[&]
              {
                  std::error_code error;
                  fs::remove_all(kDownloads, error);
                  if (setAside)
                      fs::rename(aside, kDownloads, error);
              }};
    ASSERT_EQ(::chmod(work.Path().c_str(), 0755), 0); // the product's argument file is written there

    const std::string sku = prefix + "-U";
    PublishImage(sku, DemoPackage());
    const ProgramRun run = RunUntilInstallFailedThenQuit(UPDATER_PROGRAM, sku, user.Uid(), user.Gid());
    ASSERT_FALSE(run.timedOut) << lastView;
    EXPECT_TRUE(offeredChoice);
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(fs::exists(argsFile));
    EXPECT_FALSE(PackageInstalled(packageName));
    EXPECT_EQ(Velmora::Platform::RunningHelperPid(kHelperLabel), -1);
    EXPECT_FALSE(fs::exists(std::string(Velmora::Platform::kDefaultHelperFolder) + "/" + kHelperLabel));
}

// `cmake --install` into a fresh prefix: the shipped updater with its Resources/ and the tools,
// and the shipped updater runs the demo's zip release.
TEST(InstalledLayout, InstallPrefixHoldsTheUpdaterItsResourcesAndTheToolsAndTheUpdaterRuns)
{
    X11Windows x11;
    ASSERT_TRUE(x11.IsOpen()) << "run under scripts/with-xvfb.sh";
    TempDir prefix;
    ASSERT_EQ(
        RunTool(CMAKE_COMMAND_PATH, {"--install", UPDATER_BUILD_DIR, "--prefix", prefix.Path().string()}), 0);
    const fs::path base = prefix.Path() / "libexec/velmora";
    const fs::path updater = base / "updater/updater";
    for (const fs::path& program : {updater, base / "updater/Resources" / kHelperLabel,
                                    base / "tools/hdiutil", base / "tools/installer", base / "tools/open"})
    {
        EXPECT_TRUE(fs::is_regular_file(program)) << program;
        EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program;
    }
    EXPECT_EQ(ReadFile((base / "updater/Resources/InstallHelper-Info.plist").string()),
              ReadFile(INSTALL_HELPER_PLIST));
    // The tools that the shipped program runs, some as root, are the installed ones, never this
    // build tree's.
    const std::string shipped = ReadFile(updater.string());
    EXPECT_NE(shipped.find(SHIPPED_INSTALLER_PROGRAM), std::string::npos);
    EXPECT_EQ(shipped.find(std::string(UPDATER_BUILD_DIR) + "/tools/"), std::string::npos);

    // The demo's release: a zip archive of a folder holding the product.
    ResourceServer server;
    TempDir content;
    const std::string release = "inst" + std::to_string(::getpid()) + "-2.0";
    fs::create_directories(content.Path() / release);
    fs::copy_file(DEMOPRODUCT_PROGRAM, content.Path() / release / "demoproduct");
    content.Write(release + "/README.txt", "installed by the shipped updater");
    const std::string archive = content / "release.zip";
    ASSERT_EQ(RunTool("sh", {"-c", "cd '" + content.Path().string() + "' && zip -q -r release.zip '" +
                                       release + "'"}),
              0);
    const std::string sku = release + "-sku";
    server.PublishRelease(sku, "Demo", "2.0", release + ".zip", ReadFile(archive));

    const bool madeDownloads = !fs::exists(fs::symlink_status(kDownloads));
    const std::string argsFile = prefix / "arguments";
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::setenv("VELMORA_DEMOPRODUCT_ARGS_FILE", argsFile.c_str(), 1);
        const std::string product = kDownloads + "/" + release + "/demoproduct";
        ::execl(updater.c_str(), updater.c_str(), "--product-sku", sku.c_str(), "--server",
                server.BaseUrl().c_str(), "--", product.c_str(), "hello", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    const bool ended =
        WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
    if (!ended)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    std::error_code error;
    fs::remove_all(kDownloads + "/" + release, error);
    fs::remove(kDownloads + "/" + sku + ".lock", error);
    if (madeDownloads)
        fs::remove(kDownloads, error);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Lines(ReadFile(argsFile)), std::vector<std::string>{"\"hello\""});
}

} // namespace
