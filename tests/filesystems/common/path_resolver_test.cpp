#include "filesystems/common/path_resolver.h"

#include <gtest/gtest.h>

#include <map>

#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

using test::errorOf;

// A small tree: a/b/c, a/x, and "bad" whose listing fails.
std::vector<ImageFile> listTree(const ImageFile& directory, int& listings) {
    ++listings;
    static const std::map<std::string, std::vector<std::string>> children{
        {"", {"a", "bad"}}, {"a", {"a/b", "a/x"}}, {"a/b", {"a/b/c"}}, {"a/b/c", {}}, {"a/x", {}}};
    if (directory.path == "bad") throw ToolError("damaged directory");
    std::vector<ImageFile> out;
    for (const std::string& path : children.at(directory.path)) {
        ImageFile f;
        f.path = path;
        f.directory = true;
        f.id = path.size();
        out.push_back(f);
    }
    return out;
}

TEST(PathResolver, WalksByListingAndNamesWhatIsMissing) {
    const PathWalkLimits whole{.notFoundPrefix = "path not found: "};
    const PathWalkLimits walked{
        .maxDepth = 2, .tooDeep = "too deep", .notFoundPrefix = "not found: ", .namesWalkedPrefix = true};
    const struct {
        std::string path;
        const PathWalkLimits& limits;
        std::string found;  // or the error
        int listings;
    } cases[] = {
        {"", whole, "", 0},
        {"a/b/c", whole, "a/b/c", 3},
        {"a/x", walked, "a/x", 2},
        {"a/q/c", whole, "path not found: a/q/c", 2},
        {"a/q/c", walked, "not found: a/q", 2},
        {"a/b/c", walked, "too deep", 2},
        {"bad/y", whole, "damaged directory", 2},
    };
    for (const auto& c : cases) {
        int listings = 0;
        ImageFile root;
        root.directory = true;
        root.id = 99;
        std::string result;
        const std::string error = errorOf([&] {
            result = resolvePath(
                         root, c.path, [&](const ImageFile& d) { return listTree(d, listings); }, c.limits)
                         .path;
        });
        EXPECT_EQ(error == "(no error)" ? result : error, c.found) << c.path;
        EXPECT_EQ(listings, c.listings) << c.path;
    }
}

}  // namespace
}  // namespace tvn
