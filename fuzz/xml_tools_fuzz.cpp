// Reads arbitrary bytes as an XML file with both flag sets: it may fail, never crash.
#include "basictools/xml_tools.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <unistd.h>

namespace
{
std::string TempFile()
{
    static std::string path = []
    {
        char name[] = "/tmp/xml_tools_fuzz-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        return std::string(name);
    }();
    return path;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = TempFile();
    if (FILE* file = std::fopen(path.c_str(), "wb"))
    {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    for (bool flags : {false, true})
    {
        rapidxml::xml_document<> document;
        std::string buffer;
        try
        {
            Velmora::ReadXmlFile(path, document, buffer, flags);
        }
        catch (const std::exception&)
        {
        }
    }
    return 0;
}
