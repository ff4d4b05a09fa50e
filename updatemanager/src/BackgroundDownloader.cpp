// Temporary stand-in so that product records build; the real downloader replaces this file.

#include "updatemanager/src/BackgroundDownloader.h"

#include <Poco/DigestEngine.h>
#include <Poco/DigestStream.h>
#include <Poco/MD5Engine.h>

#include <filesystem>
#include <fstream>

namespace Velmora::UpdateManager
{

std::string ComputeFileMd5(const std::string& path)
{
    try
    {
        if (!std::filesystem::exists(path))
            return {};
        std::ifstream in(path, std::ios::binary);
        Poco::MD5Engine engine;
        Poco::DigestOutputStream digest(engine);
        char block[8192];
        while (in.read(block, sizeof(block)) || in.gcount() > 0)
            digest.write(block, in.gcount());
        digest.flush();
        return Poco::DigestEngine::digestToHex(engine.digest());
    }
    catch (const std::exception&)
    {
        return {};
    }
}

} // namespace Velmora::UpdateManager
