// labels: root threads
#include "basictools/Resources.h"
#include "ipc/PrivilegedHelper.h"
#include "platform/HelperBlessing.h"
#include "platform/Xpc.h"
#include "support/IpcTestSupport.h"
#include "support/TempDir.h"
#include "updatemanager/src/InstallOperations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace Xpc = Velmora::Platform::Xpc;
using Velmora::IPC::RunPrivileged;
using Velmora::UpdateManager::QuoteForShell;

namespace
{

const std::string kLabel = "com.Velmora.InstallHelper";

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string Plist(const std::string& dictBody)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + dictBody +
           "\n</dict>\n</plist>\n";
}

std::string VersionPlist(const std::string& version)
{
    return Plist("<key>CFBundleVersion</key><string>" + version + "</string>");
}

// Ended, or ended and not yet collected by its new parent.
bool Stopped(pid_t pid)
{
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
}

// The version the build gave the helper.
std::string BuiltVersion()
{
    std::smatch match;
    const std::string plist = ReadAll(INSTALL_HELPER_PLIST);
    if (!std::regex_search(plist, match,
                           std::regex("<key>CFBundleVersion</key>\\s*<string>([^<]*)</string>")))
        return "(none)";
    return match[1];
}

// Redirects the bundle, the helper folder and the helper's endpoint of this process into temporary
// folders, and removes whatever the test blessed there, also when it fails.
class PrivilegedSeams : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "blessing the helper needs root";
        fs::create_directories(bundle.Path() / "Resources");
        Velmora::SetMainBundleFolderForTesting(bundle.Path().string());
        Velmora::Platform::SetHelperFolderForTesting(helperFolder);
        Xpc::SetPrivilegedFolderForTesting(sockets.Path().string());
    }

    void TearDown() override
    {
        std::string error;
        EXPECT_TRUE(Velmora::Platform::RemoveHelper(kLabel, helperFolder, sockets.Path().string(), error))
            << error;
        EXPECT_EQ(Velmora::Platform::RunningHelperPid(kLabel, sockets.Path().string()), -1);
        Velmora::SetMainBundleFolderForTesting("");
        Velmora::Platform::SetHelperFolderForTesting("");
        Xpc::SetPrivilegedFolderForTesting("");
    }

    std::string Resource(const std::string& name) const
    {
        return (bundle.Path() / "Resources" / name).string();
    }

    // The bundle as the build makes it: the helper and its property list.
    void CarryBuiltHelper()
    {
        fs::copy_file(INSTALL_HELPER_PATH, Resource(kLabel), fs::copy_options::overwrite_existing);
        fs::copy_file(INSTALL_HELPER_PLIST, Resource("InstallHelper-Info.plist"),
                      fs::copy_options::overwrite_existing);
    }
    void CarryPlist(const std::string& content)
    {
        std::ofstream(Resource("InstallHelper-Info.plist"), std::ios::trunc) << content;
    }

    pid_t HelperPid() { return Velmora::Platform::RunningHelperPid(kLabel, sockets.Path().string()); }

    TempDir bundle;
    TempDir root;
    TempDir sockets;
    TempDir work;
    // Made by the blessing: it must make a missing folder root's.
    const std::string helperFolder = root / "libexec/velmora";
};

using RunPrivilegedTest = PrivilegedSeams;

TEST_F(RunPrivilegedTest, BlessesAMissingHelperOnceAndRunsCommandsAsRoot)
{
    CarryBuiltHelper();
    ASSERT_EQ(HelperPid(), -1);
    const std::string marker = work / "who am i";

    ASSERT_TRUE(RunPrivileged("id -u > " + QuoteForShell(marker)));
    EXPECT_EQ(ReadAll(marker), "0\n");

    // Installed: the program, its property list and the record of who blessed it, root's alone.
    const std::string program = helperFolder + "/" + kLabel;
    const std::string record = helperFolder + "/" + kLabel + ".authorized";
    EXPECT_EQ(ReadAll(program), ReadAll(INSTALL_HELPER_PATH));
    EXPECT_EQ(ReadAll(helperFolder + "/InstallHelper-Info.plist"), ReadAll(INSTALL_HELPER_PLIST));
    EXPECT_EQ(ReadAll(record), "executable=" + Velmora::Platform::ThisExecutable() + "\nuid=0\n");
    for (const auto& [path, mode] :
         std::vector<std::pair<std::string, mode_t>>{{helperFolder, 0755}, {program, 0755}, {record, 0644}})
    {
        struct stat info
        {
        };
        ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_uid, 0u) << path;
        EXPECT_EQ(info.st_mode & 07777, mode) << path;
    }
    // Running on its own: a daemon in a session of its own, running the installed copy.
    const pid_t first = HelperPid();
    ASSERT_GT(first, 0);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(first) + "/exe").string(), program);
    EXPECT_NE(getsid(first), getsid(0));
    struct stat blessed
    {
    };
    ASSERT_EQ(stat(record.c_str(), &blessed), 0);

    // The right version answers: used as it is, nothing installed again.
    EXPECT_TRUE(RunPrivileged("true"));
    EXPECT_EQ(HelperPid(), first);
    struct stat again
    {
    };
    ASSERT_EQ(stat(record.c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, blessed.st_ino);

    // A command that fails is reported as such.
    EXPECT_FALSE(RunPrivileged("exit 3"));
    EXPECT_FALSE(RunPrivileged("kill -9 $$"));
    EXPECT_EQ(HelperPid(), first);
}

TEST_F(RunPrivilegedTest, HelperOfAnotherVersionIsReplaced)
{
    CarryBuiltHelper();
    ASSERT_TRUE(RunPrivileged("true"));
    const pid_t old = HelperPid();
    ASSERT_GT(old, 0);

    // The bundle now carries "the same" version with a fourth number 0: a different text, so the
    // running helper is replaced.
    CarryPlist(VersionPlist(BuiltVersion() + ".0"));
    const std::string marker = work / "after";
    EXPECT_TRUE(RunPrivileged("touch " + QuoteForShell(marker)));
    EXPECT_TRUE(fs::exists(marker));
    const pid_t replacement = HelperPid();
    EXPECT_GT(replacement, 0);
    EXPECT_NE(replacement, old);
    EXPECT_TRUE(Stopped(old));
    EXPECT_EQ(ReadAll(helperFolder + "/InstallHelper-Info.plist"), VersionPlist(BuiltVersion() + ".0"));
}

TEST_F(RunPrivilegedTest, NoHelperInTheBundleFailsWithoutRunningAnything)
{
    CarryPlist(ReadAll(INSTALL_HELPER_PLIST));
    const std::string marker = work / "never";
    EXPECT_FALSE(RunPrivileged("touch " + QuoteForShell(marker)));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(helperFolder + "/" + kLabel));
    EXPECT_EQ(HelperPid(), -1);
}

// What pkexec runs for an updater that is not root: the bundle's helper in its blessing mode, which
// installs itself and the property list beside it for the given client; and its removal mode.
// Neither does anything for a user who is not root.
TEST_F(RunPrivilegedTest, HelperBlessesAndRemovesItselfForRootOnly)
{
    CarryBuiltHelper();
    const std::vector<std::string> bless{
        "--bless",  "--client",   "/opt/product/updater", "--client-uid",         "4242",
        "--folder", helperFolder, "--socket-folder",      sockets.Path().string()};
    const std::vector<std::string> remove{"--remove", "--folder", helperFolder, "--socket-folder",
                                          sockets.Path().string()};
    {
        IpcTest::TestUser user;
        ASSERT_EQ(chmod(bundle.Path().c_str(), 0755), 0);
        ASSERT_EQ(chmod((bundle.Path() / "Resources").c_str(), 0755), 0);
        EXPECT_EQ(IpcTest::RunAs(user.Uid(), user.Gid(), Resource(kLabel), bless).exitCode, 1);
        EXPECT_FALSE(fs::exists(helperFolder + "/" + kLabel));
    }
    ASSERT_EQ(IpcTest::RunAs(0, 0, Resource(kLabel), bless).exitCode, 0);
    EXPECT_EQ(ReadAll(helperFolder + "/" + kLabel + ".authorized"),
              "executable=/opt/product/updater\nuid=4242\n");
    EXPECT_EQ(ReadAll(helperFolder + "/InstallHelper-Info.plist"), ReadAll(INSTALL_HELPER_PLIST));
    const pid_t running = HelperPid();
    EXPECT_GT(running, 0);

    ASSERT_EQ(IpcTest::RunAs(0, 0, Resource(kLabel), remove).exitCode, 0);
    EXPECT_EQ(HelperPid(), -1);
    EXPECT_TRUE(Stopped(running));
    EXPECT_FALSE(fs::exists(helperFolder));
}

// Root will run what lies in the helper folder: a folder that others could change, or one inside
// a folder where others could swap it, is refused and nothing is installed or run.
TEST_F(RunPrivilegedTest, HelperFolderThatOthersCouldChangeIsRefused)
{
    CarryBuiltHelper();
    const std::string marker = work / "never";
    struct Case
    {
        std::string name;
        std::string parentName; // root/<parentName>/velmora is the helper folder
        mode_t parent;          // its mode
        mode_t folder;          // 0: the blessing makes it
    };
    const std::vector<Case> cases = {
        {"parent writable by all", "open", 0777, 0},
        {"helper folder writable by its group", "group", 0755, 0775},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string parent = root / c.parentName;
        const std::string folder = parent + "/velmora";
        fs::create_directories(parent);
        ASSERT_EQ(chmod(parent.c_str(), c.parent), 0);
        if (c.folder != 0)
        {
            fs::create_directories(folder);
            ASSERT_EQ(chmod(folder.c_str(), c.folder), 0);
        }
        Velmora::Platform::SetHelperFolderForTesting(folder);
        EXPECT_FALSE(RunPrivileged("touch " + QuoteForShell(marker)));
        EXPECT_FALSE(fs::exists(folder + "/" + kLabel));
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(HelperPid(), -1);
    }
    Velmora::Platform::SetHelperFolderForTesting(helperFolder);
}

// A stand-in helper in this process: answers the version request with a given text and every run
// request with a given reply, and records the run requests. With no helper program in the bundle,
// a blessing fails, so a call that blesses never reaches the run request.
class FakeHelper
{
public:
    FakeHelper(std::string version, std::string runReply)
    {
        std::string error;
        listener = Xpc::Listener::Create(kLabel, true, error);
        if (!listener)
            throw std::runtime_error("cannot listen: " + error);
        listener->Start([](const Xpc::PeerCredentials&) { return true; },
                        [this, version, runReply](Xpc::Peer& peer, const Xpc::Message& message)
                        {
                            const std::string* request = message.dictionary.GetData("message");
                            Xpc::Dictionary answer;
                            if (request && *request == "GETVERSION")
                                answer.SetData("message", version);
                            else
                            {
                                std::lock_guard<std::mutex> lock(mutex);
                                runs.push_back(request ? *request : "");
                                answer.SetData("message", runReply);
                            }
                            peer.Reply(message, std::move(answer));
                        });
    }
    ~FakeHelper() { listener->Stop(); }

    std::vector<std::string> Runs()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return runs;
    }

private:
    std::mutex mutex;
    std::vector<std::string> runs;
    std::unique_ptr<Xpc::Listener> listener;
};

TEST_F(RunPrivilegedTest, VersionDecidesTheBlessingAndOnlyOkCountsAsSuccess)
{
    const std::string noVersion = Plist("<key>CFBundleName</key><string>helper</string>");
    struct Case
    {
        std::string name;
        std::string plist;
        std::string helperVersion;
        std::string runReply;
        bool blesses;
        bool result;
    };
    const std::vector<Case> cases = {
        {"same version", VersionPlist("1.02.3"), "1.2.3", "ok", false, true},
        {"reply in capitals", VersionPlist("1.2.3"), "1.2.3", "OK", false, false},
        {"reply with a line break", VersionPlist("1.2.3"), "1.2.3", "ok\n", false, false},
        {"empty reply", VersionPlist("1.2.3"), "1.2.3", "", false, false},
        {"fourth number 0 in the bundle", VersionPlist("1.2.3.0"), "1.2.3", "ok", true, false},
        {"older helper", VersionPlist("1.2.4"), "1.2.3", "ok", true, false},
        {"no version in the bundle, none answered", noVersion, "", "ok", false, true},
        {"no version in the bundle, one answered", noVersion, "1.2.3", "ok", true, false},
        {"root element not a plist", "<dict><key>CFBundleVersion</key><string>1.2.3</string></dict>", "",
         "ok", false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CarryPlist(c.plist);
        FakeHelper helper(c.helperVersion, c.runReply);
        EXPECT_EQ(RunPrivileged("do 'it'"), c.result);
        EXPECT_EQ(helper.Runs(),
                  c.blesses ? std::vector<std::string>{} : std::vector<std::string>{"run do 'it'"});
    }
    // No property list in the bundle at all: always blessed.
    fs::remove(Resource("InstallHelper-Info.plist"));
    FakeHelper helper("", "ok");
    EXPECT_FALSE(RunPrivileged("true"));
    EXPECT_TRUE(helper.Runs().empty());
}

TEST(MainBundleResourcePath, FindsResourcesBesideTheExecutableWithinTheLengthLimit)
{
    TempDir bundle;
    Velmora::SetMainBundleFolderForTesting(bundle.Path().string());
    const std::string present = bundle.Write("Resources/present.plist", "x");
    EXPECT_EQ(Velmora::MainBundleResourcePath("present.plist"), present);
    EXPECT_EQ(Velmora::MainBundleResourcePath("missing.plist"), "");
    const std::string prefix = bundle.Path().string() + "/Resources/";
    const std::string fits(Velmora::kMaxResourcePathBytes - prefix.size(), 'a');
    const std::string tooLong = fits + "a";
    bundle.Write("Resources/" + fits, "x");
    bundle.Write("Resources/" + tooLong, "x");
    EXPECT_EQ(Velmora::MainBundleResourcePath(fits), prefix + fits);
    EXPECT_EQ(Velmora::MainBundleResourcePath(tooLong), "");
    Velmora::SetMainBundleFolderForTesting("");
    // The program's own bundle: the folder of this test program.
    EXPECT_EQ(Velmora::MainBundleResourcePath("surely-not-there"), "");
}

} // namespace
