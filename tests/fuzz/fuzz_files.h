#pragma once

// Files of the fuzz targets whose parsers read from disk: one private folder per
// run, and whole-file writes of the input's bytes.

#include <stdlib.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tvn::fuzz {

// The folder a target keeps its files in for the whole run: made once under the
// temporary directory (named after the target), removed with its contents when
// the process ends normally. After a crash it stays, to look at.
inline const std::filesystem::path& workFolder(const char* target) {
    struct Folder {
        std::filesystem::path path;
        explicit Folder(const char* name) {
            std::string pattern = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
            if (::mkdtemp(pattern.data()) == nullptr) std::abort();
            path = pattern;
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder(target);
    return folder.path;
}

// Replaces the file at path with these bytes.
inline void writeFile(const std::filesystem::path& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace tvn::fuzz
