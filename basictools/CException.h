#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace Velmora
{

// The exception our own code throws. Its text ends with the raising source position,
// "message(file:line)", so that a report from the field points at the check that failed.
class CException : public std::exception
{
public:
    CException(const std::string& message, const char* sourceFile, int32_t sourceLine);
    ~CException() override;

    const char* what() const noexcept override;

private:
    std::string message;
};

} // namespace Velmora

// Throws a Velmora::CException carrying the position of the throwing line.
#define VELMORA_THROW(message) throw ::Velmora::CException((message), __FILE__, __LINE__)
