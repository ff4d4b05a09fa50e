#pragma once

#include <cstdint>
#include <string>

namespace Velmora::UpdateManager
{

// One separately downloadable part of a product, as the resources server describes it.
struct ServerComponent
{
    std::string permalink; // download URL
    std::string checksum;  // expected MD5 of the file, lower-case hexadecimal
    std::string hash;      // identity of the component; the downloader's skip key
    std::string kind;      // component kind; names its "Install/<kind>.info" file
    uint64_t size = 0;     // in bytes
    std::string signature; // release signature of the file (ReleaseSignature.h); may be empty
};

} // namespace Velmora::UpdateManager
