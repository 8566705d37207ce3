#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace tvn::test {

// Where a test keeps what it writes beside the build (fixtures made once and
// reused, screenshots, a virtual display's state): the build tree itself, or
// TVN_TEST_OUTPUT_DIR when the run names one. scripts/test does for its pass as
// the test user, who may read the tree but must not change what root runs.
inline std::filesystem::path treeOutput(const std::filesystem::path& tree) {
    const char* given = std::getenv("TVN_TEST_OUTPUT_DIR");
    return given != nullptr && *given != '\0' ? std::filesystem::path(given) : tree;
}

// A CTest command or environment names such a path "@out/RELATIVE", which only
// the test can resolve (tests/support/with_tree_output.sh does for scripts);
// any other value is returned as it is.
inline std::string resolveTreeOutput(const std::filesystem::path& tree, std::string_view value) {
    constexpr std::string_view kMark = "@out/";
    if (value.substr(0, kMark.size()) != kMark) return std::string(value);
    return (treeOutput(tree) / value.substr(kMark.size())).string();
}

}  // namespace tvn::test
