#pragma once

// What the file-reading fuzz targets share: a private folder under /tmp, made at the first input
// and removed with everything in it when the fuzzer exits, and a way to hand an input over as a
// file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// The sandbox of this fuzz target. `prepare`, when given, runs once in the new folder.
inline const std::filesystem::path& FuzzSandbox(void (*prepare)(const std::filesystem::path&) = nullptr)
{
    // A plain array, so that it is still there when the exit handler removes the folder.
    static char name[] = "/tmp/fuzz-XXXXXX";
    static const std::filesystem::path path = [prepare]
    {
        if (!mkdtemp(name))
            std::abort();
        std::atexit(
            []
            {
                std::error_code ignored;
                std::filesystem::remove_all(name, ignored);
            });
        if (prepare)
            prepare(name);
        return std::filesystem::path(name);
    }();
    return path;
}

// Writes `content` to `path` (parents made), replacing what was there.
inline void WriteFuzzFile(const std::filesystem::path& path, const void* data, std::size_t size)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline void WriteFuzzFile(const std::filesystem::path& path, const std::string& content)
{
    WriteFuzzFile(path, content.data(), content.size());
}

// The input as the file "input" of the sandbox; its path.
inline std::string FuzzInputFile(const uint8_t* data, std::size_t size)
{
    const std::filesystem::path path = FuzzSandbox() / "input";
    WriteFuzzFile(path, data, size);
    return path.string();
}
