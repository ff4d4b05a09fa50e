#pragma once

#include <cstdint>
#include <string>

namespace Velmora::IPC
{

// The result of a message client's operation: a code, and a text that this program leaves empty.
// Two results are equal when their codes are; any code but Ok is an error.
class IPCErrorCode
{
public:
    static constexpr int32_t Ok = 0;
    static constexpr int32_t ReplyError = 1;      // the reply was an error other than the connection's
    static constexpr int32_t ConnectionError = 2; // no connection, or it broke before the reply
    static constexpr int32_t Timeout = 3;         // a socket send or receive took longer than allowed
    static constexpr int32_t Busy = 4;            // the reply to an earlier request was not taken yet
    static constexpr int32_t NoPendingReply = 5;  // a reply was waited for without a request
    static constexpr int32_t BadMessage = 6;      // a received socket frame broke the frame rules

    IPCErrorCode(int32_t code = Ok, std::string text = {}) : code(code), text(std::move(text)) {}
    virtual ~IPCErrorCode() = default;
    IPCErrorCode(const IPCErrorCode&) = default;
    IPCErrorCode& operator=(const IPCErrorCode&) = default;

    int32_t Code() const { return code; }
    const std::string& Text() const { return text; }
    bool IsError() const { return code != Ok; }

    bool operator==(const IPCErrorCode& other) const { return code == other.code; }

private:
    int32_t code;
    std::string text;
};

// The no-error value.
extern const IPCErrorCode kIPCNoError;

} // namespace Velmora::IPC
