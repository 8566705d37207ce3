#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tolvane::install {

// The output of a program run to its end.
struct Run {
    int status = -1;
    std::string out;
    std::string err;
};
// Runs an argument vector (no shell) with standard input from /dev/null.
Run run(const std::vector<std::string>& argv);

// A fresh `cmake --install` of this build tree into a new folder inside it (so
// that, run by root, root owns every folder above the engine), removed again at
// the end. installed() is false, with the reason in why(), when it failed.
class InstalledPrefix {
public:
    InstalledPrefix();
    ~InstalledPrefix();
    InstalledPrefix(const InstalledPrefix&) = delete;
    InstalledPrefix& operator=(const InstalledPrefix&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool installed() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    std::filesystem::path app() const { return path_ / "bin/Tolvane"; }
    std::filesystem::path engine() const { return path_ / "libexec/tolvane/tolvane-cli"; }

private:
    std::filesystem::path path_;
    std::string why_;
};

// Every file and link under root, relative, sorted; links as "name -> target".
std::vector<std::string> listTree(const std::filesystem::path& root);

}  // namespace tolvane::install
