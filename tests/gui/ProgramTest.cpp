#include "updater/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Velmora::Updater;

namespace
{

struct ProgramRun
{
    int status = -1;
    std::string out;
};

// Runs the updater program with the arguments; its standard output is collected, its standard error
// is left alone.
ProgramRun RunUpdater(const std::vector<std::string>& arguments, bool withDisplay)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        if (!withDisplay)
            ::unsetenv("DISPLAY");
        std::vector<char*> argv;
        std::vector<std::string> storage{UPDATER_PROGRAM};
        storage.insert(storage.end(), arguments.begin(), arguments.end());
        for (std::string& s : storage)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        ::execv(UPDATER_PROGRAM, argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    ProgramRun run;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        run.out.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

const std::string kUsage = std::string(kUsageLine) + "\n" + kExampleLine + "\n";

class UpdaterProgramUsage : public ::testing::TestWithParam<std::vector<std::string>>
{
};

TEST_P(UpdaterProgramUsage, PrintsUsageAndExitsOne)
{
    for (bool withDisplay : {true, false})
    {
        const ProgramRun run = RunUpdater(GetParam(), withDisplay);
        EXPECT_EQ(run.status, 1) << (withDisplay ? "with" : "without") << " a display";
        EXPECT_EQ(run.out, kUsage);
    }
}

INSTANTIATE_TEST_SUITE_P(CommandLines, UpdaterProgramUsage,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--product-sku"},
                                           std::vector<std::string>{"--server", "http://127.0.0.1:9"},
                                           std::vector<std::string>{"--product-sku", "P", "--affinity"},
                                           std::vector<std::string>{"--", "--product-sku", "P"}));

} // namespace
