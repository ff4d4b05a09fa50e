// Reads arbitrary bytes as the body of a socket client frame: refused or read, never a crash.
#include "ipc/SocketFrame.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    Velmora::IPC::SocketFrame frame;
    if (Velmora::IPC::ParseSocketFrameBody(body, frame) && frame.text.size() > size)
        std::abort();
    return 0;
}
