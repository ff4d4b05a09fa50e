#pragma once

#include <string>

namespace Velmora::UpdateManager
{

class Installer;

// A downloaded installer (or component file) is trusted as complete only while a small JSON file
// next to it, its confirm file, records its size, checksum and installer kind.
//
// The download folder is shared by every user of the machine, so confirm files are always opened
// without following symbolic links, and only regular files are read.

inline constexpr const char* ConfirmSuffix = ".confirm";

// path + ".confirm".
std::string ConfirmPathOf(const std::string& path);

// The file name from its last "." on, dot included; "" when the name has no dot.
std::string FileExtension(const std::string& path);

// Writes the confirm file of path, or of the installer's file when path is empty. An empty
// checksum is computed from the file, an empty extension taken from its name. Throws
// boost::property_tree::json_parser_error ("cannot open file", "write error") on failure.
void WriteConfirmFile(const Installer& installer, const std::string& checksum, const std::string& extension,
                      const std::string& path);

// True when the file is not empty and its size is the one recorded in confirmPath. Otherwise the
// confirm file is deleted, so that the download counts as incomplete and can be resumed.
bool CheckConfirmFile(const std::string& filePath, const std::string& confirmPath);

// The installer kind recorded in the confirm file of path, else the file's own extension.
std::string InstallerExtension(const std::string& path);

} // namespace Velmora::UpdateManager
