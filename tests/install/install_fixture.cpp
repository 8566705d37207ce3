/*
 * Installs the build tree into a folder of its own for a test, and gives the tests the tools to
 * run programs and list what was installed. The constructor picks a folder by user, then runs the
 * install step through run(). A failure on the way lands in why_, which the tests read through
 * installed().
 */
#include "install/install_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "core/child_process.h"
#include "core/fake_engine.h"
#include "support/runs_as_root.h"
#include "support/tree_output.h"

namespace tolvane::install {

namespace fs = std::filesystem;

Run run(const std::vector<std::string>& argv) {
    // A bare program name is looked up in PATH, as a shell would.
    std::vector<std::string> words = argv;
    if (!words.empty() && words[0].find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        std::string folders = path ? path : "/usr/bin:/bin";
        // For "/usr/bin:/bin" the pieces are 0 to 8 and 9 to 13; start then becomes 14, past the
        // size of 13, and the loop ends. If no folder has the program, the bare name is passed on
        // unchanged.
        for (std::size_t start = 0; start <= folders.size();) {
            const std::size_t end = std::min(folders.find(':', start), folders.size());
            const fs::path candidate = fs::path(folders.substr(start, end - start)) / words[0];
            if (::access(candidate.c_str(), X_OK) == 0) {
                words[0] = candidate.string();
                break;
            }
            start = end + 1;
        }
    }
    const auto result = runAndCapture(words, currentEnvironment());
    return {result.status, result.out, result.err};
}

InstalledPrefix::InstalledPrefix() {
    if (tvn::test::runsAsRoot()) {
        try {
            trusted_ = std::make_unique<test::TrustedDir>();
        } catch (const std::exception& e) {
            why_ = e.what();
            return;
        }
        path_ = trusted_->path();
    } else if (::access(TVN_BUILD_DIR, W_OK) != 0) {
        // Both texts are set, so installed() is false here as well, and a test must look at skip()
        // first.
        skip_ = why_ = std::string("cmake --install writes its manifest into ") + TVN_BUILD_DIR +
                       ", which this user may not change";
        return;
    } else {
        const fs::path output = tvn::test::treeOutput(TVN_BUILD_DIR);
        std::string pattern = (output / "install-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            why_ = "cannot make a folder in " + output.string();
            return;
        }
        // Set only once the folder exists, so after a failed mkdtemp the destructor has nothing to
        // remove.
        path_ = pattern;
        ::chmod(path_.c_str(), 0755);
    }
    const Run install = run({TVN_CMAKE_COMMAND, "--install", TVN_BUILD_DIR, "--prefix", path_.string()});
    if (install.status != 0) why_ = "cmake --install failed: " + install.out + install.err;
}

InstalledPrefix::~InstalledPrefix() {
    std::error_code ec;
    // A folder made through trusted_ is left to that object. The error code keeps a failed removal
    // from throwing out of the destructor.
    if (!trusted_ && !path_.empty()) fs::remove_all(path_, ec);
}

std::vector<std::string> listTree(const fs::path& root) {
    std::vector<std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = it->path().lexically_relative(root);
        // Links are tested first because is_directory() follows them: a link to a folder would
        // otherwise be dropped from the list.
        if (it->is_symlink()) {
            entries.push_back(relative.string() + " -> " + fs::read_symlink(it->path()).string());
        } else if (!it->is_directory()) {
            entries.push_back(relative.string());
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace tolvane::install
