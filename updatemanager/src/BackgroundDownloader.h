#pragma once

// Temporary stand-in so that product records build; the real downloader replaces this file.

#include <string>

namespace Velmora::UpdateManager
{

class BackgroundDownloader
{
public:
    BackgroundDownloader() = default;
    BackgroundDownloader(const BackgroundDownloader&) = delete;
    BackgroundDownloader& operator=(const BackgroundDownloader&) = delete;
};

// The file's MD5 digest as lower-case hexadecimal; "" when it does not exist or cannot be read.
std::string ComputeFileMd5(const std::string& path);

} // namespace Velmora::UpdateManager
