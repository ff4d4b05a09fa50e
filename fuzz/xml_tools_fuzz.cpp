// Reads arbitrary bytes as an XML file with both flag sets: it may fail, never crash.
#include "basictools/xml_tools.h"
#include "fuzz/FuzzSandbox.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = FuzzInputFile(data, size);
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
