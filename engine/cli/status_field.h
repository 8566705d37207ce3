#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tvn {

// The value of one key of the archive's ARCHIVE_STATUS.txt: the first line whose
// key (text before the first "=", blanks and tabs trimmed) equals `key`, its value
// trimmed of blanks, tabs and line ends. Empty when the file or the key is absent.
std::string readStatusField(const std::filesystem::path& archiveDirectory, std::string_view key);

}  // namespace tvn
