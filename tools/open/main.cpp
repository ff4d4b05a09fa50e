// open [-W] FILE
//
// Opens FILE with the desktop's default application. Without -W this is xdg-open, which returns
// as soon as the application has been started. With -W it waits until the application has quit:
// xdg-open cannot do that, so the default application is looked up the same way (the file's MIME
// type and that type's default desktop entry, through xdg-mime) and its Exec line is run directly,
// as our child, with the file.
#include "platform/Process.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

constexpr int kExitFailed = 1; // no application found, or it could not be started
constexpr int kExitUsage = 2;

int Usage()
{
    std::cerr << "usage: open [-W] FILE\n";
    return kExitUsage;
}

std::string Trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// The first line xdg-mime prints, or empty when it fails.
std::string QueryXdgMime(const std::vector<std::string>& arguments)
{
    std::string output;
    int status = Velmora::Platform::RunProcessCapture("xdg-mime", arguments, output);
    if (status != 0)
        return {};
    return Trim(output.substr(0, output.find('\n')));
}

std::vector<std::string> SplitPath(const char* value, const std::string& fallback)
{
    std::string text = value && *value ? value : fallback;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size())
    {
        size_t end = text.find(':', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool IsFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The desktop entry file of a desktop file ID, searched in the XDG data folders in order of
// precedence. An ID "vendor-app.desktop" may also live at "vendor/app.desktop".
std::string FindDesktopEntry(const std::string& id)
{
    std::vector<std::string> dataDirs;
    const char* home = std::getenv("HOME");
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome)
        dataDirs.push_back(dataHome);
    else if (home && *home)
        dataDirs.push_back(std::string(home) + "/.local/share");
    for (const std::string& dir : SplitPath(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share"))
        dataDirs.push_back(dir);

    std::vector<std::string> relativeNames{id};
    for (size_t dash = id.find('-'); dash != std::string::npos; dash = id.find('-', dash + 1))
    {
        std::string nested = relativeNames.back();
        nested[dash] = '/';
        relativeNames.push_back(nested);
    }
    for (const std::string& dir : dataDirs)
        for (const std::string& name : relativeNames)
            if (IsFile(dir + "/applications/" + name))
                return dir + "/applications/" + name;
    return {};
}

struct DesktopEntry
{
    std::string exec;
    std::string icon;
    std::string name;
};

// Undoes the escapes of a string value in a desktop entry (\s \n \t \r \\).
std::string UnescapeValue(const std::string& value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i)
    {
        if (value[i] == '\\' && i + 1 < value.size())
        {
            char c = value[++i];
            out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        }
        else
            out += value[i];
    }
    return out;
}

std::optional<DesktopEntry> ReadDesktopEntry(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    DesktopEntry entry;
    bool inMainGroup = false;
    std::string line;
    while (std::getline(in, line))
    {
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[')
        {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        size_t equals = line.find('=');
        if (!inMainGroup || equals == std::string::npos)
            continue;
        std::string key = Trim(line.substr(0, equals));
        std::string value = UnescapeValue(Trim(line.substr(equals + 1)));
        if (key == "Exec")
            entry.exec = value;
        else if (key == "Icon")
            entry.icon = value;
        else if (key == "Name")
            entry.name = value;
    }
    if (entry.exec.empty())
        return std::nullopt;
    return entry;
}

// Splits an Exec value into words: blanks separate words outside double quotes; inside them a
// backslash quotes '"', '`', '$' and '\'.
std::optional<std::vector<std::string>> SplitExec(const std::string& exec)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (size_t i = 0; i < exec.size(); ++i)
    {
        char c = exec[i];
        if (quoted)
        {
            if (c == '"')
                quoted = false;
            else if (c == '\\' && i + 1 < exec.size())
                word += exec[++i];
            else
                word += c;
        }
        else if (c == '"')
        {
            quoted = true;
            inWord = true;
        }
        else if (c == ' ' || c == '\t')
        {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        }
        else
        {
            word += c;
            inWord = true;
        }
    }
    if (quoted)
        return std::nullopt;
    if (inWord)
        words.push_back(word);
    return words;
}

// The command line of the entry for one file: field codes replaced, the file appended when the
// entry names no place for it.
std::vector<std::string> BuildCommand(const std::vector<std::string>& words, const DesktopEntry& entry,
                                      const std::string& entryPath, const std::string& file)
{
    std::vector<std::string> command;
    bool fileUsed = false;
    for (const std::string& word : words)
    {
        if (word == "%f" || word == "%F" || word == "%u" || word == "%U")
        {
            // A local file may stand where a URL is expected.
            command.push_back(file);
            fileUsed = true;
            continue;
        }
        if (word == "%i")
        {
            if (!entry.icon.empty())
            {
                command.push_back("--icon");
                command.push_back(entry.icon);
            }
            continue;
        }
        std::string expanded;
        for (size_t i = 0; i < word.size(); ++i)
        {
            if (word[i] != '%' || i + 1 == word.size())
            {
                expanded += word[i];
                continue;
            }
            char code = word[++i];
            if (code == '%')
                expanded += '%';
            else if (code == 'f' || code == 'u')
            {
                expanded += file;
                fileUsed = true;
            }
            else if (code == 'c')
                expanded += entry.name;
            else if (code == 'k')
                expanded += entryPath;
            // Other and deprecated field codes are dropped.
        }
        command.push_back(expanded);
    }
    if (!fileUsed)
        command.push_back(file);
    return command;
}

int OpenAndWait(const std::string& file)
{
    std::string mimeType = QueryXdgMime({"query", "filetype", file});
    if (mimeType.empty())
    {
        std::cerr << "open: cannot tell the type of " << file << "\n";
        return kExitFailed;
    }
    std::string id = QueryXdgMime({"query", "default", mimeType});
    id = id.substr(0, id.find(';'));
    if (id.empty())
    {
        std::cerr << "open: no default application for " << mimeType << " (" << file << ")\n";
        return kExitFailed;
    }
    std::string entryPath = FindDesktopEntry(id);
    std::optional<DesktopEntry> entry = entryPath.empty() ? std::nullopt : ReadDesktopEntry(entryPath);
    std::optional<std::vector<std::string>> words = entry ? SplitExec(entry->exec) : std::nullopt;
    if (!words || words->empty())
    {
        std::cerr << "open: the default application " << id << " for " << mimeType
                  << " has no usable Exec line\n";
        return kExitFailed;
    }
    std::vector<std::string> command = BuildCommand(*words, *entry, entryPath, file);
    std::string startError;
    int status =
        Velmora::Platform::RunProcess(command.front(), {command.begin() + 1, command.end()}, &startError);
    if (!startError.empty())
    {
        std::cerr << "open: cannot start " << startError << "\n";
        return kExitFailed;
    }
    return Velmora::Platform::ExitCodeOf(status);
}

} // namespace

int main(int argc, char** argv)
{
    bool wait = false;
    std::string file;
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        if (arg == "-W" || arg == "--wait-apps")
            wait = true;
        else if (arg == "--" && i + 2 == argc)
            file = argv[++i];
        else if (!arg.empty() && arg[0] == '-')
            return Usage();
        else if (file.empty())
            file = arg;
        else
            return Usage();
    }
    if (file.empty())
        return Usage();
    // Absolute: the application may change folders, and the path can then not pass for an option.
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(file, error);
    if (!error)
        file = absolute.string();
    if (wait)
        return OpenAndWait(file);
    std::string startError;
    int status = Velmora::Platform::RunProcess("xdg-open", {file}, &startError);
    if (!startError.empty())
        std::cerr << "open: cannot start " << startError << "\n";
    return Velmora::Platform::ExitCodeOf(status);
}
