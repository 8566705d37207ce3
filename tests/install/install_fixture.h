#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tolvane::test {
class TrustedDir;
}

namespace tolvane::install {

// The output of a program run to its end.
struct Run {
    int status = -1;
    std::string out;
    std::string err;
};
// Runs an argument vector (no shell) with standard input from /dev/null.
Run run(const std::vector<std::string>& argv);

// A fresh `cmake --install` of this build tree into a new folder, removed again
// at the end. Run by root, the folder is one root alone may write, up to /
// (inside the build tree, or under /run when the tree lies in a shared folder
// such as /var/tmp), so the installed engine is one root may run.
// installed() is false, with the reason in why(), when it failed; skip() says
// why this user cannot install from the tree at all (cmake --install writes its
// manifest into the tree, which a user who may only read it cannot).
class InstalledPrefix {
public:
    InstalledPrefix();
    ~InstalledPrefix();
    InstalledPrefix(const InstalledPrefix&) = delete;
    InstalledPrefix& operator=(const InstalledPrefix&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool installed() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    const std::string& skip() const { return skip_; }
    std::filesystem::path app() const { return path_ / "bin/Tolvane"; }
    std::filesystem::path engine() const { return path_ / "libexec/tolvane/tolvane-cli"; }

private:
    std::unique_ptr<test::TrustedDir> trusted_;
    std::filesystem::path path_;
    std::string why_;
    std::string skip_;
};

// Every file and link under root, relative, sorted; links as "name -> target".
std::vector<std::string> listTree(const std::filesystem::path& root);

}  // namespace tolvane::install
