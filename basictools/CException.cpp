/*
 * Joins the message and the source position once at construction, so what() hands out a pointer
 * that lives as long as the exception.
 */
#include "basictools/CException.h"

namespace Velmora
{

// A null source file reads as an empty name.
CException::CException(const std::string& text, const char* sourceFile, int32_t sourceLine)
    : message(text + "(" + (sourceFile ? sourceFile : "") + ":" + std::to_string(sourceLine) + ")")
{
}

CException::~CException() = default;

const char* CException::what() const noexcept
{
    return message.c_str();
}

} // namespace Velmora
