#include "updatemanager/src/ConfirmFile.h"

#include "basictools/CLog.h"
#include "updatemanager/src/BackgroundDownloader.h"
#include "updatemanager/src/Installer.h"

#include <boost/optional.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace Velmora::UpdateManager
{

namespace
{

// Confirm files are small; anything bigger was not written by us.
constexpr size_t MaxConfirmFileSize = 64 * 1024;

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd; }

private:
    int fd;
};

// Reads a confirm file without following a symbolic link planted at its path, and without
// blocking on a planted FIFO or device. Empty when it cannot be opened or read.
std::optional<std::string> ReadConfirmText(const std::string& confirmPath)
{
    FileDescriptor file(::open(confirmPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0)
        return std::nullopt;
    struct stat info = {};
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    std::string text;
    char buffer[4096];
    while (text.size() <= MaxConfirmFileSize)
    {
        const ssize_t count = ::read(file.Get(), buffer, sizeof(buffer));
        if (count < 0)
        {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (count == 0)
            return text;
        text.append(buffer, static_cast<size_t>(count));
    }
    return std::nullopt;
}

// Parses confirm-file text; the error texts name the file the way the JSON reader does.
pt::ptree ParseConfirmText(const std::string& text, const std::string& confirmPath)
{
    std::istringstream stream(text);
    pt::ptree tree;
    try
    {
        pt::read_json(stream, tree);
    }
    catch (const pt::json_parser_error& error)
    {
        throw pt::json_parser_error(error.message(), confirmPath, error.line());
    }
    return tree;
}

void WriteAll(int fd, const std::string& text, const std::string& confirmPath)
{
    size_t written = 0;
    while (written < text.size())
    {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            throw pt::json_parser_error("write error", confirmPath, 0);
        written += static_cast<size_t>(count);
    }
}

} // namespace

std::string ConfirmPathOf(const std::string& path)
{
    return path + ConfirmSuffix;
}

std::string FileExtension(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

void WriteConfirmFile(const Installer& installer, const std::string& checksum, const std::string& extension,
                      const std::string& path)
{
    const std::string file = path.empty() ? installer.InstallerPath() : path;

    std::error_code error;
    uintmax_t size = fs::file_size(file, error);
    if (error)
        size = 0;

    pt::ptree tree;
    tree.put("size", std::to_string(size));
    tree.put("checksum", checksum.empty() ? ComputeFileMd5(file) : checksum);
    tree.put("extension", extension.empty() ? FileExtension(file) : extension);

    std::ostringstream text;
    pt::write_json(text, tree, true);

    // The folder is shared with other users: never write through a link someone planted there.
    // Permissions as a stream would create them (umask applies).
    const std::string confirmPath = ConfirmPathOf(file);
    FileDescriptor out(::open(confirmPath.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (out.Get() < 0)
        throw pt::json_parser_error("cannot open file", confirmPath, 0);
    WriteAll(out.Get(), text.str(), confirmPath);
}

bool CheckConfirmFile(const std::string& filePath, const std::string& confirmPath)
{
    std::error_code error;
    uintmax_t actual = fs::file_size(filePath, error);
    if (error)
        actual = 0;

    int64_t recorded = 0;
    const std::optional<std::string> text = ReadConfirmText(confirmPath);
    if (!text)
    {
        CLog::GetInstance()->Log("update_manager", LogLevel::Error, "Error reading confirm file ",
                                 confirmPath);
    }
    else
    {
        try
        {
            const pt::ptree tree = ParseConfirmText(*text, confirmPath);
            // Read as 64 bits: installers reach past 2 GiB. White space around the digits is
            // accepted, anything else makes the record unusable.
            recorded = tree.get_optional<int64_t>("size").value_or(0);
        }
        catch (const std::exception& e)
        {
            CLog::GetInstance()->Log("update_manager", LogLevel::Error, "Error reading confirm file ",
                                     confirmPath, "(", e.what(), ")");
        }
    }

    if (actual != 0 && static_cast<int64_t>(actual) == recorded)
        return true;

    fs::remove(confirmPath, error);
    if (error)
        CLog::GetInstance()->Log("update_manager", LogLevel::Error, "Failed to remove ", confirmPath, "(",
                                 error.message(), ")");
    return false;
}

std::string InstallerExtension(const std::string& path)
{
    const std::string fallback = FileExtension(path);
    const std::optional<std::string> text = ReadConfirmText(ConfirmPathOf(path));
    if (!text)
        return fallback;
    try
    {
        const pt::ptree tree = ParseConfirmText(*text, ConfirmPathOf(path));
        const std::string extension = tree.get<std::string>("extension", "");
        return extension.empty() ? fallback : extension;
    }
    catch (const std::exception&)
    {
        return fallback;
    }
}

} // namespace Velmora::UpdateManager
