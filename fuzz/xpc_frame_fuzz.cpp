// Feeds arbitrary bytes, cut in two at a point the input chooses, to the message layer's frame
// reader. Every frame it accepts must come out the same after writing and reading it again.
#include "platform/XpcWire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace Velmora::Platform::Xpc::Wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t cut = data[0] % size;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    FrameReader reader;
    Frame frame;
    auto drain = [&]
    {
        FrameReader::Status status;
        while ((status = reader.Next(frame)) == FrameReader::Status::Ready)
        {
            const std::string again = Encode(frame);
            Frame copy;
            if (again.size() < 4 || !DecodeBody(std::string_view(again).substr(4), copy) ||
                copy.kind != frame.kind || copy.id != frame.id || !(copy.dictionary == frame.dictionary))
                std::abort();
        }
        return status;
    };
    const size_t first = cut < length ? cut : length;
    reader.Append(bytes, first);
    if (drain() == FrameReader::Status::Error)
        return 0;
    reader.Append(bytes + first, length - first);
    drain();
    return 0;
}
