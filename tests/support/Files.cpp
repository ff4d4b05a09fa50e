/*
 * Test helpers that read a whole file as raw bytes, or split it into lines; a file that cannot be
 * read gives "" or no lines.
 */
#include "support/Files.h"

#include <fstream>
#include <iterator>
#include <sstream>

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    // getline removes only '\n', so a "\r\n" file keeps '\r' at each line end.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}
