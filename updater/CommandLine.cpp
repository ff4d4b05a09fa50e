/*
 * Parses the updater's arguments with a small state machine, quotes the arguments meant for
 * relaunching a product, and can replace the process with that product. The relaunch flags and
 * argument list are shared globals, and RelaunchDue needs all three to agree before a relaunch is
 * attempted.
 */
#include "updater/CommandLine.h"

#include <ostream>
#include <unistd.h>

namespace Velmora::Updater
{

std::vector<std::string> RelaunchArguments;
bool RelaunchRequested = false;
bool RelaunchProgramGiven = false;

namespace
{

enum class ParseState
{
    Option,
    SkuValue,
    ServerValue,
    AffinityValue,
    Relaunch
};

} // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv)
{
    CommandLine result;
    ParseState state = ParseState::Option;
    // argv[0] is skipped, and a null argv yields an invalid result with no sku.
    for (int i = 1; i < argc && argv != nullptr; ++i)
    {
        // A null entry is read as an empty token.
        const std::string token = argv[i] != nullptr ? argv[i] : "";
        switch (state)
        {
        case ParseState::Option:
            if (token == kProductSkuOption)
                state = ParseState::SkuValue;
            else if (token == kServerOption)
                state = ParseState::ServerValue;
            else if (token == kAffinityOption)
                state = ParseState::AffinityValue;
            else if (token == kRelaunchSeparator)
                state = ParseState::Relaunch;
            // Anything else is left for other versions of the tool to understand.
            break;
        case ParseState::SkuValue:
            result.sku = token;
            state = ParseState::Option;
            break;
        case ParseState::ServerValue:
            result.server = token;
            state = ParseState::Option;
            break;
        case ParseState::AffinityValue:
            result.affinity = token;
            state = ParseState::Option;
            break;
        // Once the separator is seen, every later token, even one that looks like an option, is
        // quoted and kept for the relaunch.
        case ParseState::Relaunch:
            result.relaunchArguments.push_back(QuoteRelaunchArgument(token));
            break;
        }
    }
    // An option given last without its value makes the line invalid; an option given twice keeps
    // its last value.
    const bool valueMissing = state == ParseState::SkuValue || state == ParseState::ServerValue ||
                              state == ParseState::AffinityValue;
    result.valid = !valueMissing && !result.sku.empty();
    return result;
}

std::string QuoteRelaunchArgument(const std::string& token)
{
    // Products expect every argument wrapped in double quotes and strip them themselves.
    if (token.empty())
        return "\"\"";
    std::string quoted = token;
    // abc becomes "abc", and "abc" stays as it is.
    if (quoted.front() != '"')
        quoted.insert(quoted.begin(), '"');
    // A lone double quote both starts and ends the token, so it stays as it is.
    if (quoted.back() != '"')
        quoted.push_back('"');
    return quoted;
}

void PrintUsage(std::ostream& out)
{
    out << kUsageLine << std::endl;
    out << kExampleLine << std::endl;
}

void AddUpdateOutcome(std::vector<std::string>& arguments, bool updateSucceeded)
{
    // The flag is appended only on failure; a successful update adds nothing.
    if (!updateSucceeded)
        arguments.emplace_back(kDisableAutoUpdateArgument);
}

bool RelaunchDue()
{
    return RelaunchRequested && RelaunchProgramGiven && !RelaunchArguments.empty();
}

std::string RelaunchPath(const std::string& firstArgument)
{
    // Strips at most one quote at each end: "/App/x" in quotes becomes /App/x.
    std::string path = firstArgument;
    if (!path.empty() && path.front() == '"')
        path.erase(path.begin());
    if (!path.empty() && path.back() == '"')
        path.pop_back();
    return path;
}

void ExecuteRelaunch(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return;
    // execv wants writable pointers; keep private copies alive until it has returned.
    std::vector<std::string> storage = arguments;
    std::vector<char*> vector;
    vector.reserve(storage.size() + 1);
    for (std::string& argument : storage)
        vector.push_back(argument.data());
    vector.push_back(nullptr);
    // Only the path loses its quotes; the argument list still carries them. execv returns only on
    // failure, and this function then returns normally.
    const std::string path = RelaunchPath(arguments.front());
    ::execv(path.c_str(), vector.data());
}

} // namespace Velmora::Updater
