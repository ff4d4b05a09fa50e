// Reads arbitrary bytes as an XML file with both flag sets: it may fail, never crash.
#include "basictools/xml_tools.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <unistd.h>

namespace
{
// A plain array, so that it is still there when the exit handler removes the file.
char tempName[] = "/tmp/xml_tools_fuzz-XXXXXX";

const char* TempFile()
{
    static bool made = []
    {
        int fd = mkstemp(tempName);
        if (fd >= 0)
            close(fd);
        std::atexit([] { unlink(tempName); });
        return true;
    }();
    (void)made;
    return tempName;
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
