// The real updater program, run as a product runs it, against the local resources server, on the X
// display the test run provides. It downloads into the shipped folder /tmp/Velmora, so these tests
// never run alongside each other; each removes what it leaves there. The relaunched product is the
// demo product, which writes the arguments it received to a file.
#include "X11Windows.h"
#include "support/Files.h"
#include "support/ForwardProxy.h"
#include "support/InstallTestSupport.h"
#include "support/ResourceServer.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "updater/CommandLine.h"
#include "updater/UserLogConfig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

const std::string kDownloads = "/tmp/Velmora";
const std::string kTitle = "Auto Update";
constexpr auto kRunTimeout = std::chrono::seconds(60);

struct ProgramRun
{
    int status = -1;                         // exit status; -1: killed or did not end in time
    std::string out;                         // standard output
    std::vector<X11Windows::Window> windows; // windows the process mapped
    bool timedOut = false;
    std::chrono::steady_clock::time_point endedAt; // when the end was seen
};

class UpdaterE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x11.IsOpen())
            << "end-to-end tests need an X display: run them under scripts/with-xvfb.sh";
        madeDownloads = !fs::exists(fs::symlink_status(kDownloads));
        prefix = "e2e" + std::to_string(::getpid());
    }

    void TearDown() override
    {
        // What this test left in the shared folder: its downloads, confirm files, unpacked files.
        std::error_code error;
        if (fs::is_directory(fs::symlink_status(kDownloads)))
            for (const auto& entry : fs::directory_iterator(kDownloads, error))
                if (entry.path().filename().string().rfind(prefix, 0) == 0)
                    fs::remove_all(entry.path(), error);
        if (madeDownloads)
            fs::remove(kDownloads, error); // only when empty
    }

    // Publishes a release of product sku as the server's answer and returns its file name.
    std::string Publish(const std::string& sku, const std::string& file, const std::string& content,
                        const std::string& query = "")
    {
        server.PublishRelease(sku, "E2E", "3.1", file, content, query);
        return file;
    }

    size_t Requests(const std::string& targetPrefix)
    {
        size_t count = 0;
        for (const auto& request : server.Requests())
            if (request.target.rfind(targetPrefix, 0) == 0)
                ++count;
        return count;
    }

    // Runs the updater with the arguments until it (or the product it became) ends. While the
    // process shows its window, onWindow is called with it, at most every two seconds.
    ProgramRun RunUpdater(const std::vector<std::string>& arguments,
                          const std::function<void(const X11Windows::Window&)>& onWindow = {},
                          bool withDisplay = true, const std::string& workingFolder = "")
    {
        ProgramRun run;
        // Its own file per run: a run may start another one while it lasts.
        const std::string outPath = dir / ("stdout" + std::to_string(runs++));
        fs::remove(outPath);
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::close(out);
            ::setenv("VELMORA_DEMOPRODUCT_ARGS_FILE", argsFile.c_str(), 1);
            if (!withDisplay)
                ::unsetenv("DISPLAY");
            if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0)
                ::_exit(126);
            std::vector<std::string> storage{UPDATER_PROGRAM};
            storage.insert(storage.end(), arguments.begin(), arguments.end());
            std::vector<char*> argv;
            for (std::string& s : storage)
                argv.push_back(s.data());
            argv.push_back(nullptr);
            ::execv(UPDATER_PROGRAM, argv.data());
            ::_exit(127);
        }
        auto nextReport = std::chrono::steady_clock::now();
        int status = 0;
        const bool ended = WaitUntil(
            [&]
            {
                // Windows are looked at while the process lives: afterwards they are gone.
                for (const X11Windows::Window& window : x11.MappedBy(pid))
                    if (std::find_if(run.windows.begin(), run.windows.end(),
                                     [&](const auto& w) { return w.id == window.id; }) == run.windows.end())
                        run.windows.push_back(window);
                if (onWindow && std::chrono::steady_clock::now() >= nextReport)
                {
                    const auto shown = x11.Find(pid, kTitle);
                    if (!shown.empty())
                    {
                        if (std::find_if(run.windows.begin(), run.windows.end(),
                                         [&](const auto& w)
                                         { return w.id == shown.front().id; }) == run.windows.end())
                            run.windows.push_back(shown.front());
                        nextReport = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                        onWindow(shown.front());
                    }
                }
                return ::waitpid(pid, &status, WNOHANG) == pid;
            },
            kRunTimeout);
        run.endedAt = std::chrono::steady_clock::now();
        if (!ended)
        {
            run.timedOut = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = ReadFile(outPath);
        return run;
    }

    bool ShowedWindow(const ProgramRun& run)
    {
        for (const auto& window : run.windows)
            if (window.title == kTitle)
                return true;
        return false;
    }

    std::vector<std::string> ProductArguments() { return ReadLines(argsFile); }
    bool ProductStarted() { return fs::exists(argsFile); }

    X11Windows x11;
    ResourceServer server;
    TempDir dir;
    const std::string argsFile = dir / "product-arguments";
    std::string prefix;
    bool madeDownloads = false;
    int runs = 0;
};

TEST_F(UpdaterE2E, ZipReleaseIsInstalledAndTheProductRelaunchedWithItsArguments)
{
    const std::string file = Publish(prefix + "-P", prefix + ".zip",
                                     ZipBuilder().File(prefix + "/readme.txt", "release 3.1").Bytes());
    // "--" ends the updater's options: what follows, "--product-sku" included, is the product's.
    const ProgramRun run =
        RunUpdater({"--product-sku", prefix + "-P", "--server", server.BaseUrl(), "--", DEMOPRODUCT_PROGRAM,
                    "two words", "", "--product-sku", "Q", "\"quoted\""});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(ShowedWindow(run));

    // Each argument arrives wrapped in double quotes, and nothing says the update failed.
    EXPECT_EQ(ProductArguments(), (std::vector<std::string>{"\"two words\"", "\"\"", "\"--product-sku\"",
                                                            "\"Q\"", "\"quoted\""}));
    // Downloaded once, installed (unpacked beside the download), download and confirm deleted.
    EXPECT_EQ(Requests("/files/" + file), 1u);
    EXPECT_GE(Requests("/api/resources/soft/" + prefix + "-P/mac/latest"), 1u);
    EXPECT_EQ(Requests("/api/resources/soft/Q/"), 0u);
    EXPECT_EQ(ReadFile(kDownloads + "/" + prefix + "/readme.txt"), "release 3.1");
    EXPECT_FALSE(fs::exists(kDownloads + "/" + file));
    EXPECT_FALSE(fs::exists(kDownloads + "/" + file + ".confirm"));
    // The shipped folder is private to its owner.
    struct stat info
    {
    };
    ASSERT_EQ(::lstat(kDownloads.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u);
}

TEST_F(UpdaterE2E, NothingToUpdateEndsWithStatusOneAndNoWindow)
{
    const std::string file = Publish(prefix + "-N", prefix + "-n.zip", ZipBuilder().File("a", "b").Bytes());
    struct Case
    {
        std::string name;
        std::string sku;
        std::string url;
        bool withDisplay;
    };
    const std::vector<Case> cases = {
        {"server not reachable", prefix + "-N",
         "http://127.0.0.1:" + std::to_string(ResourceServer::RefusedPort()), true},
        {"product unknown to the server", prefix + "-none", server.BaseUrl(), true},
        // Nowhere to show the window: given up before the server is asked.
        {"no display", prefix + "-N", server.BaseUrl(), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ProgramRun run = RunUpdater(
            {"--product-sku", c.sku, "--server", c.url, "--", DEMOPRODUCT_PROGRAM, "x"}, {}, c.withDisplay);
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.windows.empty()) << run.windows.front().title;
        EXPECT_FALSE(ProductStarted());
    }
    EXPECT_EQ(Requests("/api/resources/soft/" + prefix + "-N/"), 0u);
    EXPECT_EQ(Requests("/files/" + file), 0u);
}

TEST_F(UpdaterE2E, DownloadThatKeepsFailingRelaunchesTheProductWithoutAutoUpdate)
{
    // A server error fails at once; a connection that always breaks off is restarted five times.
    const std::vector<std::tuple<std::string, std::string, size_t>> cases = {
        {"server error", "?status=500", 1},
        {"always interrupted", "?cut=40000", 6},
    };
    for (const auto& [name, query, downloads] : cases)
    {
        SCOPED_TRACE(name);
        fs::remove(argsFile);
        const std::string sku = prefix + "-F" + std::to_string(downloads);
        const std::string file = Publish(sku, prefix + "-" + std::to_string(downloads) + ".zip",
                                         ResourceServer::GeneratedBytes(1000000), query);
        const ProgramRun run = RunUpdater(
            {"--product-sku", sku, "--server", server.BaseUrl(), "--", DEMOPRODUCT_PROGRAM, "arg"});
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(ShowedWindow(run));
        EXPECT_EQ(ProductArguments(), (std::vector<std::string>{"\"arg\"", "--disable-auto-update"}));
        EXPECT_EQ(Requests("/files/" + file), downloads);
    }
}

TEST_F(UpdaterE2E, FailedUpdateWithoutAProductCommandRelaunchesNothing)
{
    // Without "--" only the outcome argument would be left to run: a file of that name in the
    // working folder must not be executed.
    const std::string work = dir / "work";
    fs::create_directories(work);
    const std::string marker = dir / "stray-run";
    {
        std::ofstream script(work + "/" + Velmora::Updater::kDisableAutoUpdateArgument);
        script << "#!/bin/sh\ntouch '" << marker << "'\n";
    }
    fs::permissions(work + "/" + Velmora::Updater::kDisableAutoUpdateArgument, fs::perms::owner_all);
    const std::string file =
        Publish(prefix + "-W", prefix + "-w.zip", ZipBuilder().File("a", "b").Bytes(), "?status=500");
    const ProgramRun run =
        RunUpdater({"--product-sku", prefix + "-W", "--server", server.BaseUrl()}, {}, true, work);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(ShowedWindow(run));
    EXPECT_EQ(Requests("/files/" + file), 1u);
    EXPECT_FALSE(fs::exists(marker));
}

// Two updaters of one product: the second would delete the first one's download to start its own.
// It ends at once instead, and the first one's update completes.
TEST_F(UpdaterE2E, SecondUpdaterOfTheSameProductEndsWithStatusOne)
{
    const std::string sku = prefix + "-K";
    const std::string file =
        Publish(sku, prefix + "-k.zip",
                ZipBuilder().File(prefix + "-k/pad", ResourceServer::GeneratedBytes(1500000)).Bytes(),
                "?slow=300000");
    std::optional<ProgramRun> second;
    const ProgramRun first =
        RunUpdater({"--product-sku", sku, "--server", server.BaseUrl(), "--", DEMOPRODUCT_PROGRAM, "first"},
                   [&](const X11Windows::Window&)
                   {
                       if (!second)
                           second = RunUpdater({"--product-sku", sku, "--server", server.BaseUrl(), "--",
                                                DEMOPRODUCT_PROGRAM, "second"});
                   });
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->timedOut);
    EXPECT_EQ(second->status, 1);
    EXPECT_TRUE(second->windows.empty()) << second->windows.front().title;
    EXPECT_EQ(second->out, "");

    ASSERT_FALSE(first.timedOut);
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(ProductArguments(), std::vector<std::string>{"\"first\""});
    EXPECT_EQ(Requests("/files/" + file), 1u);
    EXPECT_TRUE(fs::is_regular_file(kDownloads + "/" + prefix + "-k/pad"));
}

// The command line is checked before anything else, the display included.
TEST_F(UpdaterE2E, BadCommandLinesPrintTheUsage)
{
    const std::string usage =
        std::string(Velmora::Updater::kUsageLine) + "\n" + Velmora::Updater::kExampleLine + "\n";
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--product-sku"},
        {"--server", server.BaseUrl()},
        {"--product-sku", "P", "--affinity"},
        {"--product-sku", ""},
        {"--", "--product-sku", "P"},
    };
    for (const auto& arguments : cases)
        for (bool withDisplay : {true, false})
        {
            SCOPED_TRACE(::testing::PrintToString(arguments) + (withDisplay ? " with" : " without") +
                         " a display");
            const ProgramRun run = RunUpdater(arguments, {}, withDisplay);
            ASSERT_FALSE(run.timedOut);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, usage);
            EXPECT_TRUE(run.windows.empty());
        }
    EXPECT_EQ(server.Requests().size(), 0u);
}

TEST_F(UpdaterE2E, ClosingTheWindowByHandEndsWithoutRelaunch)
{
    // Downloads still running when the window is closed: a slow one, and one that trickles a
    // byte every five seconds (never long enough for a read to time out).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"slow", "?slow=20000"},
        {"trickle", "?trickle=5000"},
    };
    for (const auto& [name, query] : cases)
    {
        SCOPED_TRACE(name);
        const std::string sku = prefix + "-C" + name;
        const std::string file =
            Publish(sku, prefix + "-" + name + ".zip", ResourceServer::GeneratedBytes(2000000), query);
        // The window is closed once the download runs, and closed again each time it is still
        // seen (every two seconds at most), as a person would click again; what counts is the
        // outcome, which the run waits for: the program ends soon after the first close.
        std::optional<std::chrono::steady_clock::time_point> closedAt;
        // An option this version does not know is ignored.
        const ProgramRun run = RunUpdater({"--product-sku", sku, "--verbose", "--server", server.BaseUrl(),
                                           "--", DEMOPRODUCT_PROGRAM, "arg"},
                                          [&](const X11Windows::Window& window)
                                          {
                                              if (Requests("/files/" + file) == 0)
                                                  return;
                                              EXPECT_TRUE(x11.RequestClose(window.id));
                                              if (!closedAt)
                                                  closedAt = std::chrono::steady_clock::now();
                                          });
        ASSERT_TRUE(closedAt.has_value()) << "the window was never seen while the download ran";
        ASSERT_FALSE(run.timedOut) << run.out;
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(ShowedWindow(run));
        EXPECT_FALSE(ProductStarted());
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(Requests("/files/" + file), 1u);
        // The running download is stopped, not waited for: the program has ended well within the
        // time the download would still need.
        EXPECT_LT(run.endedAt - *closedAt, std::chrono::seconds(5));
    }
}

// An environment variable of this process, and so of the updaters it starts, for one scope.
class ScopedVariable
{
public:
    ScopedVariable(const char* name, const std::string& value) : name(name)
    {
        if (const char* old = std::getenv(name))
            saved = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (saved)
            ::setenv(name, saved->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name;
    std::optional<std::string> saved;
};

TEST_F(UpdaterE2E, LogConfigurationFromTheEnvironmentWritesTheLogFile)
{
    const std::string sku = prefix + "-L";
    const std::string file =
        Publish(sku, prefix + "-l.zip", ZipBuilder().File(prefix + "-l/readme.txt", "logged").Bytes());
    const std::string logFile = dir / "updater.log";
    const std::string config = dir.Write("log.conf", "// switched on for support\n"
                                                     "OutputFile " +
                                                         logFile +
                                                         "\n"
                                                         "ExtendedFilename 0\n"
                                                         "web debug\n"
                                                         "download info\n"
                                                         "update_manager info\n");
    // Through a proxy with credentials as well: the whole program reads the proxy variables, and
    // its log, with the web requests at debug, must not give the password away.
    ForwardProxy proxy;
    proxy.RequireCredentials("jane", "s3cret");
    ScopedVariable logVariable(Velmora::Updater::kLogConfigVariable, config);
    ScopedVariable proxyVariable("http_proxy", proxy.Url("jane:s3cret"));
    ScopedVariable noProxyVariable("no_proxy", "");

    const ProgramRun run =
        RunUpdater({"--product-sku", sku, "--server", server.BaseUrl(), "--", DEMOPRODUCT_PROGRAM, "logged"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(ProductArguments(), std::vector<std::string>{"\"logged\""});
    // The logger's own texts before the file takes standard output over; then the relaunched
    // product's, on the updater's real standard output, not in the log file.
    EXPECT_EQ(run.out, "## OutputFile : " + logFile + "\n## ExtendedFilename : 0\n\"logged\"\n");

    const std::string log = ReadFile(logFile);
    EXPECT_EQ(log.rfind("#### Stdout redirected to file " + logFile + "\n", 0), 0u) << log;
    for (const std::string& expected : {"| web             | info   | Request URI: /api/resources/soft/" +
                                            sku + "/mac/latest?architecture=intel\n",
                                        "| web             | info   | Using proxy " + proxy.Url() +
                                            " (http_proxy) for 127.0.0.1 with credentials\n",
                                        "| web             | info   | Request URI: /files/" + file + "\n",
                                        std::string("| update_manager  | info   | ")})
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\nnot in\n" << log;
    // Categories the file does not name still pass warnings only; install wrote no line of info.
    EXPECT_EQ(log.find("| install         | info "), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find(ForwardProxy::BasicAuthorization("jane", "s3cret").substr(6)), std::string::npos);

    // Every request went through the proxy: the description, as often as it was asked for, and
    // the download.
    std::size_t descriptions = 0;
    std::size_t downloads = 0;
    for (const auto& request : proxy.Requests())
    {
        descriptions +=
            request.target.rfind(server.BaseUrl() + "/api/resources/soft/" + sku + "/mac/latest", 0) == 0;
        downloads += request.target == server.BaseUrl() + "/files/" + file;
    }
    EXPECT_GE(descriptions, 1u);
    EXPECT_EQ(descriptions, Requests("/api/resources/soft/" + sku + "/mac/latest"));
    EXPECT_EQ(downloads, 1u);
    EXPECT_EQ(Requests("/files/" + file), 1u);
}

TEST_F(UpdaterE2E, LogConfigurationThatCannotBeReadChangesNothingElse)
{
    const std::string fifo = dir / "fifo.conf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string refused = "http://127.0.0.1:" + std::to_string(ResourceServer::RefusedPort());
    struct Case
    {
        std::string name;
        std::string value;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"missing file", dir / "missing.conf", "Conf file " + (dir / "missing.conf") + " not found.\n"},
        // A pipe would hold the updater at start for as long as nobody writes into it.
        {"pipe", fifo, "Conf file " + fifo + " not found.\n"},
        {"folder", dir.Path().string(), "Conf file " + dir.Path().string() + " not found.\n"},
        {"empty", "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScopedVariable variable(Velmora::Updater::kLogConfigVariable, c.value);
        // As without the variable: the server cannot be reached, so status 1 and no window.
        const ProgramRun run =
            RunUpdater({"--product-sku", prefix + "-U", "--server", refused, "--", DEMOPRODUCT_PROGRAM, "x"});
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, c.out);
        EXPECT_TRUE(run.windows.empty());
        EXPECT_FALSE(ProductStarted());
    }
}

} // namespace
