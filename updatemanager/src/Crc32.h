#pragma once

#include <cstddef>
#include <cstdint>

namespace Velmora::UpdateManager
{

// The CRC-32 that zip archives carry for each entry, the same value as zlib's crc32: `crc` is the
// value of the bytes before these (0 at the start). zlib's own loop checks well under a gigabyte a
// second, which would cost an unpacked release as much time as writing it; on processors with a
// carry-less multiply the bulk is folded sixteen bytes at a time instead.
uint32_t Crc32(uint32_t crc, const void* data, std::size_t size);

} // namespace Velmora::UpdateManager
