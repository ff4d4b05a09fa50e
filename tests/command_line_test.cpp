/*
 * Tests the updater's command-line handling: ParseCommandLine's option state machine, the quoting
 * of relaunch arguments, the usage text, the outcome flag added after an update, and
 * ExecuteRelaunch run for real in a forked child against the demo product. The parse cases form
 * one table that a parameterized test checks field by field. The relaunch tests build arguments
 * with ParseCommandLine and AddUpdateOutcome in that order, as the updater does, and then execute
 * them.
 */
#include "support/Files.h"
#include "support/TempDir.h"
#include "updater/CommandLine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Velmora::Updater;

namespace
{

CommandLine Parse(const std::vector<std::string>& arguments)
{
    // The program name goes first so the list has real argv shape; the pointers come from the
    // caller's strings, which outlive the call.
    std::vector<const char*> argv{"updater"};
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// One row of the table: the arguments after the program name, and the expected validity, option
// values and already quoted relaunch list.
struct ParseCase
{
    const char* name;
    std::vector<std::string> arguments;
    bool valid;
    std::string sku;
    std::string server;
    std::string affinity;
    std::vector<std::string> relaunch;
};

// Lets gtest print a failing parameter by its case name instead of dumping its bytes.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class CommandLineParse : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(CommandLineParse, FollowsTheStateMachine)
{
    const ParseCase& c = GetParam();
    const CommandLine parsed = Parse(c.arguments);
    EXPECT_EQ(parsed.valid, c.valid);
    EXPECT_EQ(parsed.sku, c.sku);
    EXPECT_EQ(parsed.server, c.server);
    EXPECT_EQ(parsed.affinity, c.affinity);
    EXPECT_EQ(parsed.relaunchArguments, c.relaunch);
}

// Taken together, the rows show these rules: the parse is valid only with a non-empty SKU given
// before "--"; a missing value makes it invalid but keeps earlier values; a value is the next
// token, even one that looks like an option; an unknown option is skipped together with the token
// after it; a later option overwrites an earlier one; and after the first "--" every token, a
// later "--" included, becomes a quoted relaunch argument.
const ParseCase kParseCases[] = {
    {"NoArguments", {}, false, "", "", "", {}},
    {"SkuOnly", {"--product-sku", "P"}, true, "P", "", "", {}},
    {"AllOptions",
     {"--product-sku", "P", "--server", "http://127.0.0.1:8080", "--affinity", "staging", "--",
      "/opt/P/bin/p", "x"},
     true,
     "P",
     "http://127.0.0.1:8080",
     "staging",
     {"\"/opt/P/bin/p\"", "\"x\""}},
    {"SkuValueMissing", {"--product-sku"}, false, "", "", "", {}},
    {"ServerValueMissing", {"--product-sku", "P", "--server"}, false, "P", "", "", {}},
    {"AffinityValueMissing", {"--product-sku", "P", "--affinity"}, false, "P", "", "", {}},
    {"ServerWithoutSku", {"--server", "http://127.0.0.1:1"}, false, "", "http://127.0.0.1:1", "", {}},
    {"EmptySku", {"--product-sku", ""}, false, "", "", "", {}},
    {"UnknownOptionIgnored", {"--product-sku", "P", "--verbose", "stray"}, true, "P", "", "", {}},
    {"ValueTakenVerbatim", {"--product-sku", "--server"}, true, "--server", "", "", {}},
    {"RepeatedOptionOverwrites", {"--product-sku", "A", "--product-sku", "B"}, true, "B", "", "", {}},
    {"OptionsAfterSeparatorAreRelaunchArguments",
     {"--product-sku", "P", "--", "--product-sku", "Q"},
     true,
     "P",
     "",
     "",
     {"\"--product-sku\"", "\"Q\""}},
    {"SkuAfterSeparatorDoesNotCount",
     {"--", "--product-sku", "Q"},
     false,
     "",
     "",
     "",
     {"\"--product-sku\"", "\"Q\""}},
    {"SeparatorWithNothingAfter", {"--product-sku", "P", "--"}, true, "P", "", "", {}},
    {"SecondSeparatorIsAnArgument", {"--product-sku", "P", "--", "--"}, true, "P", "", "", {"\"--\""}},
    {"QuotingOfRelaunchArguments",
     {"--product-sku", "P", "--", "\"/Applications/My Product.app\"", "", "\"half", "half\"", "\"", "a b"},
     true,
     "P",
     "",
     "",
     {"\"/Applications/My Product.app\"", "\"\"", "\"half\"", "\"half\"", "\"", "\"a b\""}},
    {"OptionsAreCaseSensitive", {"--Product-Sku", "P"}, false, "", "", "", {}},
};

// The generator turns each case name into the test name, so every name must stay a unique C++
// identifier.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineParse, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(CommandLineParse, FewerThanTwoEntriesParseNothing)
{
    // A zero count is allowed with a null argv, which shows that argv is not read when the count
    // is zero.
    EXPECT_FALSE(ParseCommandLine(0, nullptr).valid);
    const char* argv[] = {"updater"};
    EXPECT_FALSE(ParseCommandLine(1, argv).valid);
}

TEST(CommandLineQuote, KeepsBytesThatAreNotUtf8)
{
    // Quoting leaves each byte as it is and only ensures a quote at each end, so a text that is
    // already quoted stays unchanged.
    EXPECT_EQ(QuoteRelaunchArgument("caf\xe9"), "\"caf\xe9\"");
    EXPECT_EQ(QuoteRelaunchArgument("\"\""), "\"\"");
}

TEST(CommandLineUsage, PrintsTheTwoLinesExactly)
{
    std::ostringstream out;
    PrintUsage(out);
    EXPECT_EQ(out.str(),
              "Usage: updater --product-sku SKU [--server URL] [--affinity AFFINITY] [-- RELAUNCH_ARG "
              "[RELAUNCH_ARG ...]]\n"
              "Example: updater --product-sku myproduct --affinity staging -- \"/Application/Velmora/My "
              "Product.app\" myarg1 myarg2\n");
}

TEST(CommandLineRelaunch, OutcomeArgumentOnlyAfterAFailedUpdate)
{
    std::vector<std::string> arguments{"\"/bin/p\""};
    // A successful update (true) leaves the list alone; a failure appends the flag without quotes,
    // unlike the arguments taken from the command line.
    AddUpdateOutcome(arguments, true);
    EXPECT_EQ(arguments, std::vector<std::string>{"\"/bin/p\""});
    AddUpdateOutcome(arguments, false);
    EXPECT_EQ(arguments, (std::vector<std::string>{"\"/bin/p\"", "--disable-auto-update"}));

    // Also without any relaunch command: the flag is added all the same, and nothing is executed.
    std::vector<std::string> none;
    AddUpdateOutcome(none, false);
    EXPECT_EQ(none, std::vector<std::string>{"--disable-auto-update"});
}

TEST(CommandLineRelaunch, PathLosesOneQuoteAtEachEnd)
{
    // One leading and one trailing quote are dropped independently of each other, so a lone quote
    // serves as both ends and becomes empty.
    EXPECT_EQ(RelaunchPath("\"/opt/p\""), "/opt/p");
    EXPECT_EQ(RelaunchPath("\"\"/opt/p\"\""), "\"/opt/p\"");
    EXPECT_EQ(RelaunchPath("/opt/p\""), "/opt/p");
    EXPECT_EQ(RelaunchPath("\"/opt/p"), "/opt/p");
    EXPECT_EQ(RelaunchPath("\""), "");
    EXPECT_EQ(RelaunchPath("\"\""), "");
    EXPECT_EQ(RelaunchPath(""), "");
}

// Runs ExecuteRelaunch in a child process and returns its exit status.
int RelaunchInChild(const std::vector<std::string>& arguments, const std::filesystem::path& argsFile)
{
    // A fork is needed because a successful ExecuteRelaunch replaces the process and never
    // returns.
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::setenv("VELMORA_DEMOPRODUCT_ARGS_FILE", argsFile.c_str(), 1);
        // Keep the product's own printing out of the test's output.
        if (std::freopen("/dev/null", "w", stdout) == nullptr)
            ::_exit(99);
        // Reaching the next line means ExecuteRelaunch returned, and the child then ends with the
        // updater's cannot-update status.
        ExecuteRelaunch(arguments);
        ::_exit(kExitCannotUpdate);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Ending by a signal reports -1, a value distinct from any exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CommandLineRelaunch, ProductReceivesQuotedArgumentsAndTheUnquotedFlag)
{
    const std::filesystem::path product =
        std::filesystem::path(UPDATER_TEST_BINARY_DIR) / "tools/demoproduct/demoproduct";
    ASSERT_TRUE(std::filesystem::exists(product)) << product << " is built with the tools";
    TempDir dir;
    const std::filesystem::path argsFile = dir.Path() / "args.txt";

    // The list has eight entries, and the empty last one checks that an empty argument survives as
    // "\"\"".
    const char* argv[] = {"updater", "--product-sku", "P", "--", product.c_str(), "myarg1", "two words", ""};
    std::vector<std::string> arguments = ParseCommandLine(8, argv).relaunchArguments;
    AddUpdateOutcome(arguments, false);

    EXPECT_EQ(RelaunchInChild(arguments, argsFile), 0);
    // The demo product records its arguments without its own path, one per line, and the quotes
    // are kept as literal characters.
    EXPECT_EQ(ReadLines(argsFile),
              (std::vector<std::string>{"\"myarg1\"", "\"two words\"", "\"\"", "--disable-auto-update"}));
}

// The caller goes on (and ends with its own status) when there is nothing to execute.
TEST(CommandLineRelaunch, ReturnsWhenNothingCanBeExecuted)
{
    TempDir dir;
    // An empty list and a program that does not exist must both make ExecuteRelaunch return, and
    // the demo product must never run, so no argument file appears.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"\"" + (dir.Path() / "missing").string() + "\"", "\"a\""},
    };
    for (const auto& arguments : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_EQ(RelaunchInChild(arguments, dir.Path() / "args.txt"), kExitCannotUpdate);
        EXPECT_FALSE(std::filesystem::exists(dir.Path() / "args.txt"));
    }
}

} // namespace
