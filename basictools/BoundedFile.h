#pragma once

#include <cstddef>
#include <string>

namespace Velmora
{

// Reads a whole file that others may have placed or named (an installed product's files, a path
// taken from a definition file). Only a regular file is read: a FIFO or a device in its place is
// never opened for reading, so the caller cannot hang on it, and a file larger than `maxSize`
// bytes is refused before it is read into memory. Links are followed; nothing is ever written.
// False with a short reason in `error` when the file is missing, of another kind, too large or
// unreadable; `text` is then left as it was.
bool ReadBoundedRegularFile(const std::string& path, std::size_t maxSize, std::string& text,
                            std::string& error);

} // namespace Velmora
