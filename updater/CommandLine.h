#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// The updater's command line, the relaunch of the product, and the state that survives the
// application object. Nothing here depends on the GUI, so the rules can be tested on their own.
namespace Velmora::Updater
{

inline constexpr const char* kProductSkuOption = "--product-sku";
inline constexpr const char* kServerOption = "--server";
inline constexpr const char* kAffinityOption = "--affinity";
inline constexpr const char* kRelaunchSeparator = "--";
// Appended for the product when the update did not complete, so that it does not start another one.
inline constexpr const char* kDisableAutoUpdateArgument = "--disable-auto-update";

// The process ends with this status when nothing can be done: bad command line, a product that
// cannot be updated, or a relaunch that could not be executed.
inline constexpr int kExitCannotUpdate = 1;

inline constexpr const char* kUsageLine = "Usage: updater --product-sku SKU [--server URL] [--affinity "
                                          "AFFINITY] [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]";
inline constexpr const char* kExampleLine = "Example: updater --product-sku myproduct --affinity staging -- "
                                            "\"/Application/Velmora/My Product.app\" myarg1 myarg2";

struct CommandLine
{
    std::string sku;
    std::string server;   // empty: the build's default resources server
    std::string affinity; // empty: no release channel
    // Every token after "--", each in quoted form; element 0 names the program to execute.
    std::vector<std::string> relaunchArguments;
    // False when an option lacked its value or no SKU was given: the usage text is due.
    bool valid = false;
};

// Reads the raw process arguments (argv[0] is the program and is skipped). With fewer than two
// entries nothing is parsed. Options are compared byte for byte; unknown ones before "--" are
// ignored; a value is taken word for word, even when it looks like an option.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// Puts a double quote in front unless the token starts with one, then one at the end unless it
// then ends with one; an empty token becomes two double quotes.
std::string QuoteRelaunchArgument(const std::string& token);

// Writes the two usage lines, each followed by a newline and a flush.
void PrintUsage(std::ostream& out);

// Process-wide: filled at start-up, completed at shutdown and used after the application object
// is gone. Touched on the message thread only, and by main after the message loop has ended.
extern std::vector<std::string> RelaunchArguments;
extern bool RelaunchRequested;
// "--" was followed by at least the program to start again. Without one the list can still hold
// the unquoted outcome argument at exit, and that names no program to run.
extern bool RelaunchProgramGiven;

// Whether main replaces the process at exit: a relaunch was asked for and "--" named a program.
bool RelaunchDue();

// Shutdown rule: when the update did not succeed the product is told not to update again; the
// argument is added unquoted, whether or not a relaunch follows.
void AddUpdateOutcome(std::vector<std::string>& arguments, bool updateSucceeded);

// The program to execute: element 0 without one double quote at its start and one at its end.
std::string RelaunchPath(const std::string& firstArgument);

// Replaces the process with the relaunch command: RelaunchPath(arguments[0]) executed with the
// arguments as they are (element 0 still quoted). Returns only when that was impossible (no
// arguments, or execv failed).
void ExecuteRelaunch(const std::vector<std::string>& arguments);

} // namespace Velmora::Updater
