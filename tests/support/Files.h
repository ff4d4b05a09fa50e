#pragma once

#include <string>
#include <vector>

// The whole content of a file, bytes as they are; "" when it cannot be read (missing, a folder),
// which is what the polls that wait for a file to be written need.
std::string ReadFile(const std::string& path);

// The lines of a file without their line ends; none when it cannot be read.
std::vector<std::string> ReadLines(const std::string& path);
