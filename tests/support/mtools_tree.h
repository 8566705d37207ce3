#pragma once

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tvn::test {

// Copies files and folders into the folder `target` ("::" for the root, else
// "::/A/B") of a FAT image, as `mcopy -s` does, but each folder's contents in
// name order: mcopy -s takes them in the order the host file system lists
// them, which on a disk follows a hash of its own, and that order decides the
// order of the entries and which clusters each file gets. `sources` are copied
// in the order given.
inline void copyTreeIntoFat(const std::filesystem::path& image,
                            const std::vector<std::filesystem::path>& sources,
                            const std::string& target = "::",
                            const std::vector<std::string>& environment = {"MTOOLS_SKIP_CHECK=1"}) {
    namespace fs = std::filesystem;
    const auto run = [&](const std::vector<std::string>& argv) {
        const CommandResult r = runCommand(argv, {}, environment);
        if (r.status != 0)
            throw std::runtime_error(argv[0] + " into " + image.string() + " failed: " + r.err);
    };
    const std::string folder = target == "::" || target == "::/" ? "::" : target;
    std::vector<std::string> files{"mcopy", "-i", image.string()};
    const auto flush = [&] {
        if (files.size() == 3) return;
        files.push_back(folder + "/");
        run(files);
        files.resize(3);
    };
    for (const fs::path& source : sources) {
        if (!fs::is_directory(fs::symlink_status(source))) {
            files.push_back(source.string());
            continue;
        }
        flush();
        const std::string inside = (folder == "::" ? "::/" : folder + "/") + source.filename().string();
        run({"mmd", "-i", image.string(), inside});
        std::vector<fs::path> children{fs::directory_iterator(source), fs::directory_iterator()};
        std::sort(children.begin(), children.end());
        copyTreeIntoFat(image, children, inside, environment);
    }
    flush();
}

// The entries of a folder, in name order.
inline std::vector<std::filesystem::path> sortedEntries(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> entries{std::filesystem::directory_iterator(folder),
                                               std::filesystem::directory_iterator()};
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace tvn::test
