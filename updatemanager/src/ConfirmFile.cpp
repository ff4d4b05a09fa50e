#include "updatemanager/src/ConfirmFile.h"

#include "basictools/CLog.h"
#include "platform/SafeFile.h"
#include "updatemanager/src/BackgroundDownloader.h"
#include "updatemanager/src/Installer.h"

#include <boost/optional.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace Velmora::UpdateManager
{

namespace
{

// Confirm files are small; anything bigger was not written by us.
constexpr size_t MaxConfirmFileSize = 64 * 1024;

// Reads a confirm file without following a symbolic link planted at its path, and without
// blocking on a planted FIFO or device. Empty when it cannot be opened or read.
std::optional<std::string> ReadConfirmText(const std::string& confirmPath)
{
    std::string problem;
    const Platform::FileHandle file =
        Platform::OpenRegularFile(confirmPath, Platform::OpenFor::Read, problem);
    if (!file.IsOpen())
        return std::nullopt;
    return Platform::ReadAtMost(file.Get(), MaxConfirmFileSize);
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
    std::string problem;
    Platform::FileHandle out =
        Platform::OpenRegularFile(confirmPath, Platform::OpenFor::WriteTruncate, problem, 0666);
    if (!out.IsOpen())
        throw pt::json_parser_error("cannot open file", confirmPath, 0);
    const std::string json = text.str();
    if (!Platform::WriteAll(out.Get(), json.data(), json.size()) || !out.Close())
        throw pt::json_parser_error("write error", confirmPath, 0);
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
