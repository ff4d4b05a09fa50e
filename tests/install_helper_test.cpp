// labels: root threads
#include "support/Files.h"
#include "support/IpcTestSupport.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

extern char** environ;

namespace
{

// The version the build wrote into the helper's property list.
std::string BuiltVersion()
{
    std::smatch match;
    const std::string plist = ReadFile(INSTALL_HELPER_PLIST);
    if (!std::regex_search(plist, match,
                           std::regex("<key>CFBundleVersion</key>\\s*<string>([^<]*)</string>")))
        return "(none)";
    return match[1];
}

struct Answer
{
    int code = -1;
    std::string reply;
};

Answer Parse(const IpcTest::ChildResult& result)
{
    Answer answer;
    std::smatch match;
    if (std::regex_search(result.output, match, std::regex("code=(-?[0-9]+)\nreply=([^\n]*)\n")))
    {
        answer.code = std::stoi(match[1]);
        answer.reply = match[2];
    }
    return answer;
}

// The real helper, started as root from a folder of its own, with its authorisation record beside
// it and its socket in a test folder. Its standard error goes to a log file.
class InstallHelperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        helper = helperDir / "com.Velmora.InstallHelper";
        fs::copy_file(INSTALL_HELPER_PATH, helper);
        // Peers run as other users: their programs and the socket folder must be reachable.
        ASSERT_EQ(chmod(peerDir.Path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(socketDir.Path().c_str(), 0755), 0);
        peer = peerDir / "ipc_peer";
        otherPeer = peerDir / "other_peer";
        fs::copy_file(IPC_PEER_PATH, peer);
        fs::copy_file(IPC_PEER_PATH, otherPeer);
        WriteRecord(peer, 4242);
        log = logDir / "helper.log";
        StartHelper();
    }

    void TearDown() override
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_FALSE(fs::exists(socketDir / "com.Velmora.InstallHelper.sock"));
    }

    void StartHelper()
    {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        std::vector<std::string> words{helper, "--socket-folder", socketDir.Path().string()};
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        // A variable the commands must not see.
        std::vector<std::string> variables{"VELMORA_LEAK=leaked"};
        for (char** e = environ; *e; ++e)
            variables.push_back(*e);
        std::vector<char*> envp;
        for (std::string& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);

        pid = fork();
        if (pid == 0)
        {
            if (dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0)
                _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitUntil([&] { return Log().find("listening on") != std::string::npos; })) << Log();
    }

    // What blessing will write: the updater's executable and the user who blessed it.
    void WriteRecord(const std::string& executable, uid_t uid, mode_t mode = 0644)
    {
        const std::string record = helperDir / "com.Velmora.InstallHelper.authorized";
        const std::string temporary = record + ".new";
        std::ofstream(temporary) << "executable=" << executable << "\nuid=" << uid << "\n";
        ASSERT_EQ(chmod(temporary.c_str(), mode), 0);
        ASSERT_EQ(rename(temporary.c_str(), record.c_str()), 0);
    }

    Answer Ask(const std::string& request, uid_t uid = 0, gid_t gid = 0, const std::string& program = {})
    {
        lastPeer = std::make_unique<IpcTest::Child>(
            uid, gid, program.empty() ? peer : program,
            std::vector<std::string>{"--folder", socketDir.Path().string(), "--request", request});
        lastPeerPid = lastPeer->Pid();
        return Parse(lastPeer->Wait());
    }

    std::string Log() { return ReadFile(log); }

    // The log line about the last peer, once it is there.
    std::string LogLineOfLastPeer(const std::string& text)
    {
        std::string found;
        WaitUntil(
            [&]
            {
                std::istringstream lines(Log());
                std::string line;
                while (std::getline(lines, line))
                    if (line.find("pid " + std::to_string(lastPeerPid) + " ") != std::string::npos &&
                        line.find(text) != std::string::npos)
                    {
                        found = line;
                        return true;
                    }
                return false;
            });
        return found;
    }

    TempDir helperDir;
    TempDir peerDir;
    TempDir socketDir;
    TempDir logDir;
    TempDir workDir;
    std::string helper;
    std::string peer;
    std::string otherPeer;
    std::string log;
    pid_t pid = -1;
    std::unique_ptr<IpcTest::Child> lastPeer;
    pid_t lastPeerPid = -1;
};

} // namespace

TEST_F(InstallHelperTest, AnswersItsVersionAndRunsCommands)
{
    const Answer version = Ask("GETVERSION");
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.reply, BuiltVersion());
    EXPECT_NE(LogLineOfLastPeer("request \"GETVERSION\""), "");

    const Answer success = Ask("run true");
    EXPECT_EQ(success.code, 0);
    EXPECT_EQ(success.reply, "ok");

    const Answer failure = Ask("run false");
    EXPECT_EQ(failure.code, 0);
    EXPECT_EQ(failure.reply, "exit status 1");
    EXPECT_NE(LogLineOfLastPeer("request \"run false\": exit status 1"), "") << Log();

    EXPECT_EQ(Ask("something else").reply, "unknown request");

    // The command sees the system's search path and nothing of the helper's environment, reads
    // nothing, and starts in "/".
    const Answer environment =
        Ask("run test -z \"${VELMORA_LEAK+x}\" && test -z \"${HOME+x}\" && "
            "test \"$PATH\" = /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin && "
            "test \"$(pwd)\" = / && ! read line");
    EXPECT_EQ(environment.reply, "ok");

    // The whole line is one argument of sh -c: quotes and separators are the shell's.
    const std::string marker = workDir / "made by root";
    EXPECT_EQ(Ask("run touch '" + marker + "' && exit 3").reply, "exit status 3");
    struct stat st
    {
    };
    ASSERT_EQ(stat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(InstallHelperTest, RefusesEveryPeerButTheBlessedUpdater)
{
    IpcTest::TestUser user;
    const std::string marker = workDir / "marker";
    const std::string touch = "run touch " + marker;

    // The recorded updater, run by a user who did not bless it.
    Answer answer = Ask(touch, user.Uid(), user.Gid());
    EXPECT_EQ(answer.code, 2);
    const std::string userLine = LogLineOfLastPeer("refused");
    EXPECT_NE(userLine.find("uid " + std::to_string(user.Uid())), std::string::npos) << userLine;
    EXPECT_NE(userLine.find("not run by the authorised user"), std::string::npos) << userLine;

    // Another program, run by root.
    answer = Ask(touch, 0, 0, otherPeer);
    EXPECT_EQ(answer.code, 2);
    const std::string programLine = LogLineOfLastPeer("refused");
    EXPECT_NE(programLine.find("not the authorised updater"), std::string::npos) << programLine;
    EXPECT_NE(programLine.find(otherPeer), std::string::npos) << programLine;

    // A record that someone else than root could have written counts for nothing.
    WriteRecord(peer, 4242, 0666);
    answer = Ask(touch);
    EXPECT_EQ(answer.code, 2);
    EXPECT_NE(LogLineOfLastPeer("no usable authorisation record"), "") << Log();

    EXPECT_FALSE(fs::exists(marker)) << "nothing ran for a refused peer";
    EXPECT_EQ(Log().find("request \"run touch"), std::string::npos) << "nothing was read from them";

    // Blessed by that user: the record is read for each connection, no restart needed.
    WriteRecord(peer, user.Uid());
    answer = Ask(touch, user.Uid(), user.Gid());
    EXPECT_EQ(answer.code, 0);
    EXPECT_EQ(answer.reply, "ok");
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(InstallHelperTest, ClosesAConnectionThatAnnouncesAnOversizedFrame)
{
    lastPeer = std::make_unique<IpcTest::Child>(
        0, 0, peer, std::vector<std::string>{"--folder", socketDir.Path().string(), "--oversized"});
    EXPECT_EQ(lastPeer->Wait().output, "closed\n");
    EXPECT_EQ(Ask("GETVERSION").reply, BuiltVersion()) << "the helper still serves";
}

// A command that takes long holds up neither the listener nor another peer's version query.
TEST_F(InstallHelperTest, ALongCommandHoldsUpNoOtherPeer)
{
    const std::string fifo = workDir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    IpcTest::Child slow(
        0, 0, peer,
        {"--folder", socketDir.Path().string(), "--request", "run cat '" + fifo + "' >/dev/null"});
    lastPeerPid = slow.Pid();
    ASSERT_NE(LogLineOfLastPeer(": running"), "") << Log();

    EXPECT_EQ(Ask("GETVERSION").reply, BuiltVersion());

    // Let the command end: open the FIFO once its reader is there, then close it.
    int writer = -1;
    ASSERT_TRUE(WaitUntil([&] { return (writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
    close(writer);
    const Answer answer = Parse(slow.Wait());
    EXPECT_EQ(answer.code, 0);
    EXPECT_EQ(answer.reply, "ok");
}
