#pragma once

#include <string>

// The log a user or a support desk can switch on. The updater writes no log line by default; an
// environment variable may name a log configuration file, which is then loaded at start exactly as
// the logger reads one (CLog::LoadConfig, not verbose, a missing file reported).
namespace Velmora::Updater
{

inline constexpr const char* kLogConfigVariable = "VELMORA_UPDATER_LOG_CONFIG";

// Loads the file that kLogConfigVariable names; does nothing when the variable is unset or empty.
// A file that cannot be read leaves the logger as it was: the only trace is the logger's own
// "Conf file <path> not found." on standard output. Call it before anything logs, on the main
// thread, before other threads start.
void LoadUserLogConfig();

// The same for a given path (empty: nothing), for tests.
void LoadUserLogConfig(const std::string& path);

} // namespace Velmora::Updater
