/*
 * Reads a log configuration file line by line into a ParsedConfig and copies it into the logger
 * only once the whole file is read, so a half-read file never mixes with the old settings.
 * LoadConfig then builds the log file's path once per configuration (desktop folder, time stamp)
 * and, when the file opens, points standard output at it. ParseLine handles one line with the
 * small readers above it, and FileTimeStamp turns ctime's text into the name's stamp.
 */
#include "basictools/CLog.h"
#include "basictools/Resources.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <limits>
#include <vector>

namespace
{
// One configuration line is read into a buffer of this size (at most 255 characters).
constexpr std::streamsize kLineBufferSize = 256;
constexpr const char* kPerfPrefix = "PERF_";
constexpr const char* kBanner = "###################### ";

// Splits on runs of spaces and tabs, never yielding empty tokens: "  web\tinfo " gives {"web",
// "info"}.
std::vector<std::string> SplitBlanks(const std::string& line)
{
    std::vector<std::string> tokens;
    std::string::size_type at = 0;
    while (true)
    {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string::npos)
            break;
        auto end = line.find_first_of(" \t", at);
        tokens.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
    return tokens;
}

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// C atoi's reading (leading blanks, sign, digits), without its undefined overflow.
bool PositiveNumber(const std::string& value)
{
    // strtol clamps an overflow to LONG_MAX, so a huge number still counts as positive; "0", "-3"
    // and "yes" do not.
    return std::strtol(value.c_str(), nullptr, 10) > 0;
}

// A base-10 integer at the start of the value; 0 when there is none or it is out of range.
int32_t LeadingInteger(const std::string& value)
{
    // Cleared first so that an earlier ERANGE is not read as this call's. "12abc" gives 12, while
    // "abc" and "99999999999" give 0.
    errno = 0;
    char* end = nullptr;
    long number = std::strtol(value.c_str(), &end, 10);
    if (end == value.c_str() || errno == ERANGE || number < INT32_MIN || number > INT32_MAX)
        return 0;
    return static_cast<int32_t>(number);
}

bool ParseLevelWord(const std::string& word, LogLevel& level)
{
    // Exact, case-sensitive match against the seven level words; on no match, level is left
    // unchanged.
    for (int32_t value = 0; value <= static_cast<int32_t>(LogLevel::Assert); ++value)
    {
        if (word == LogLevelWord(static_cast<LogLevel>(value)))
        {
            level = static_cast<LogLevel>(value);
            return true;
        }
    }
    return false;
}

// A configuration being read; it replaces the logger's only once the whole file is read.
struct ParsedConfig
{
    std::map<std::string, LogLevel, std::less<>> categories;
    std::string outputFile;
    bool extendedFilename = true;
    bool logInRelease = false;
    // Once positive, category lines after it take Debug without reading their level, while lines
    // before it keep theirs.
    int32_t debugAll = 0;
};

void ParseLine(const std::string& raw, ParsedConfig& config, bool verbose)
{
    std::string line;
    // getline drops the '\n', but a '\r' from CRLF files stays, so both are removed wherever they
    // are.
    for (char c : raw)
    {
        if (c != '\n' && c != '\r')
            line += c;
    }
    if (line.find_first_not_of(" \t") == std::string::npos)
        return;
    // Only a marker at the very start makes a comment.
    if (StartsWith(line, "//") || line[0] == '#')
        return;

    // The line holds a non-blank character, so tokens[0] below exists. A line that starts with
    // blanks and then '#' is not a comment and is parsed.
    std::vector<std::string> tokens = SplitBlanks(line);
    if (tokens.size() != 2)
    {
        if (!StartsWith(tokens[0], kPerfPrefix))
            std::cout << "## WARNING : this line is ignored as not well-formed " << line << '\n';
        return;
    }
    const std::string& key = tokens[0];
    const std::string& value = tokens[1];
    if (StartsWith(key, kPerfPrefix))
        return;

    if (key == "OutputFile")
    {
        std::cout << "## OutputFile : " << value << '\n';
        config.outputFile = value;
    }
    else if (key == "ExtendedFilename")
    {
        std::cout << "## ExtendedFilename : " << value << '\n';
        config.extendedFilename = PositiveNumber(value);
    }
    else if (key == "LogInRelease")
    {
        std::cout << "## LogInRelease : " << value << '\n';
        config.logInRelease = PositiveNumber(value);
    }
    else if (key == "DebugAllFlag")
    {
        std::cout << "## DebugAllFlag : " << value << '\n';
        config.debugAll = LeadingInteger(value);
    }
    else
    {
        if (verbose)
            std::cout << "## Category : " << std::setw(12) << std::left << key << " level : " << value
                      << '\n';
        LogLevel level = LogLevel::Debug;
        // An unknown level word falls back to Error, with a message.
        if (config.debugAll < 1 && !ParseLevelWord(value, level))
        {
            std::cout << "Log level " << value << " not existing." << '\n';
            level = LogLevel::Error;
        }
        // The first line naming a category wins.
        config.categories.emplace(key, level);
    }
}
} // namespace

std::string CLog::FileTimeStamp(std::chrono::system_clock::time_point when)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    char text[64] = {};
    // ctime_r writes "Wed Jun 30 21:49:08 1993\n", well inside the 64-byte buffer; on failure the
    // stamp is empty.
    if (!ctime_r(&seconds, text))
        return {};
    std::string stamp = text;
    for (char& c : stamp)
    {
        if (c == ' ')
            c = '_';
        else if (c == ':')
            c = '-';
    }
    std::string::size_type newline;
    while ((newline = stamp.find('\n')) != std::string::npos)
        stamp.erase(newline, 1);
    // "Wed_Jun_30_21-49-08_1993": the year goes in front, the weekday goes.
    auto lastBlank = stamp.rfind('_');
    if (lastBlank == std::string::npos)
        return stamp;
    std::string year = stamp.substr(lastBlank + 1);
    stamp.erase(lastBlank);
    auto firstBlank = stamp.find('_');
    std::string rest = firstBlank == std::string::npos ? std::string() : stamp.substr(firstBlank);
    return year + rest;
}

void CLog::LoadConfig(const std::string& path, bool verbose, bool reportMissing)
{
    // The output lock too: standard output changes its buffer here, and log lines of other
    // threads must not be written into a buffer that is being closed.
    std::scoped_lock lock(mutex, outputMutex);

    // With no path, or a file that does not open, the old configuration stays and only the path
    // and log file steps below run.
    if (path.empty())
    {
        std::cout << "#### Log conf file empty." << '\n';
    }
    else
    {
        std::cout << std::left;
        if (verbose)
            std::cout << "## Config File : " << path << '\n';
        std::ifstream input(path);
        if (!input.is_open())
        {
            if (reportMissing)
                std::cout << "Conf file " << path << " not found." << '\n';
        }
        else
        {
            if (verbose)
                std::cout << kBanner << '\n' << "## Log Conf parsing ## " << '\n' << kBanner << '\n';
            ParsedConfig parsed;
            char buffer[kLineBufferSize];
            while (true)
            {
                // getline stores at most 255 characters plus the terminator and drops the newline.
                // An empty line still reads one character, so gcount 0 with failbit means end of
                // file.
                input.getline(buffer, kLineBufferSize);
                // A stream error ends the reading, and what was parsed so far is still applied.
                if (input.bad())
                    break;
                if (input.fail())
                {
                    if (input.gcount() == 0)
                        break;
                    // Longer than the buffer: the whole line is dropped, never parsed in pieces.
                    input.clear();
                    input.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
                    std::cout << "## WARNING : this line is ignored as longer than " << (kLineBufferSize - 1)
                              << " characters " << buffer << '\n';
                    continue;
                }
                ParseLine(buffer, parsed, verbose);
                // A last line without a newline sets eofbit but not failbit, so it is parsed
                // before the loop ends.
                if (input.eof())
                    break;
            }

            // Categories that IsEnabled added on first use are dropped with the old map.
            categories = std::move(parsed.categories);
            outputFile = parsed.outputFile;
            extendedFilename = parsed.extendedFilename;
            logInRelease = parsed.logInRelease;
            // Cleared so the new OutputFile is resolved below, and CloseLogFile gives standard
            // output back before the new file is opened.
            outputFileResolved = false;
            CloseLogFile();
            if (verbose)
                std::cout << kBanner << '\n';
        }
    }

    if (!outputFile.empty() && !outputFileResolved)
    {
        // A bare name, with neither '/' nor '\\', goes into the desktop folder: "velmora.log"
        // becomes "<desktop>/velmora.log_1993_Jun_30_21-49-08" when extended.
        if (outputFile.find_first_of("/\\") == std::string::npos)
        {
            std::string desktop;
            Velmora::GetSpecialFolder(Velmora::kFolderDesktop, desktop);
            outputFile = desktop + "/" + outputFile;
        }
        // Stamped with the logger's start, so every file of one process carries the same time.
        if (extendedFilename)
            outputFile += "_" + FileTimeStamp(startTime);
        outputFileResolved = true;
    }
    if (verbose)
        std::cout << "## Final Output File : " << outputFile << '\n';

    // After a call that read no file, the current log file stays open; a configuration that was
    // read has already closed it above.
    if (!file.is_open())
    {
        file.open(outputFile, std::ios::out | std::ios::trunc);
        if (file.is_open())
        {
            std::cout.flush();
            // Flushed first so that earlier console text stays on the console; the old buffer is
            // kept for CloseLogFile. The announcement after it lands in the file.
            savedStdout = std::cout.rdbuf(file.rdbuf());
            std::cout.clear();
            redirected = true;
            std::cout << "#### Stdout redirected to file " << outputFile << '\n';
        }
        else if (verbose)
        {
            std::cout << "#### Output file not open (" << outputFile << ")" << '\n';
        }
    }
    std::cout.flush();
}
