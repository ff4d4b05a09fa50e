#include "platform/Process.h"

#include <gtest/gtest.h>

using namespace Velmora::Platform;

// Each argument reaches the program as one word, whatever it holds: nothing is read by a shell.
TEST(Process, ArgumentsPassUnchangedAndOutputIsCaptured)
{
    std::vector<std::string> words{"a b", "$HOME", "'quoted'", "\"x\"", "; rm -rf /tmp/nothing",
                                   "*",   "",      "-n"};
    std::vector<std::string> arguments{"-c", "for w in \"$@\"; do printf '[%s]\\n' \"$w\"; done", "sh"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    std::string output;
    EXPECT_EQ(RunProcessCapture("/bin/sh", arguments, output), 0);
    std::string expected;
    for (const std::string& w : words)
        expected += "[" + w + "]\n";
    EXPECT_EQ(output, expected);
}

TEST(Process, ResultIsTheRawWaitStatus)
{
    EXPECT_EQ(RunProcess("true", {}), 0) << "found through the search path";
    int status = RunProcess("/bin/sh", {"-c", "exit 1"});
    EXPECT_EQ(status, 256);
    EXPECT_EQ(ExitCodeOf(status), 1);
    status = RunProcess("/bin/sh", {"-c", "kill -9 $$"});
    EXPECT_NE(status, 0);
    EXPECT_EQ(ExitCodeOf(status), 128 + 9);
}

TEST(Process, AProgramThatCannotStartIsAFailureWithAReason)
{
    std::string reason;
    EXPECT_EQ(RunProcess("/nonexistent/program", {"x"}, &reason), kStartFailureStatus);
    EXPECT_NE(reason.find("/nonexistent/program"), std::string::npos) << reason;
    std::string output = "stale";
    reason.clear();
    EXPECT_EQ(RunProcessCapture("no-such-program-anywhere", {}, output, &reason), kStartFailureStatus);
    EXPECT_EQ(output, "");
    EXPECT_FALSE(reason.empty());
}
