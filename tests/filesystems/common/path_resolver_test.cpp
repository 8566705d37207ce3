/*
 * Checks that a path is resolved by listing folders from the root down, and that percent escapes
 * decode to stored bytes. Rows of a table are resolved against a small in-memory tree. Each row
 * compares the number of listings as well as the path or error, so a needless listing fails too.
 */
#include "filesystems/common/path_resolver.h"

#include <gtest/gtest.h>

#include <map>

#include "filesystems/common/portable_name.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

using test::errorOf;

// A small tree: a/b/c, a/x, café/100%25, and "bad" whose listing fails.
std::vector<ImageFile> listTree(const ImageFile& directory, int& listings) {
    // Counted before the throw below, so the failed listing of "bad" is included: "bad/y" expects
    // 2, the root and "bad".
    ++listings;
    static const std::map<std::string, std::vector<std::string>> children{
        {"", {"a", "bad", "caf\xC3\xA9"}},
        {"a", {"a/b", "a/x"}},
        {"a/b", {"a/b/c"}},
        {"a/b/c", {}},
        {"a/x", {}},
        {"caf\xC3\xA9", {"caf\xC3\xA9/100%25"}},
        {"caf\xC3\xA9/100%25", {}}};
    if (directory.path == "bad") throw ToolError("damaged directory");
    std::vector<ImageFile> out;
    for (const std::string& path : children.at(directory.path)) {
        ImageFile f;
        f.path = path;
        f.directory = true;
        // Siblings may share an id (a/b and a/x are both 3), but ids along one path differ: 99 for
        // the root, then 1, 3, 5 down to a/b/c.
        f.id = path.size();
        out.push_back(f);
    }
    return out;
}

TEST(PathResolver, WalksByListingAndNamesWhatIsMissing) {
    const PathWalkLimits whole{.notFoundPrefix = "path not found: "};
    // Two components pass (a/x) and three fail (a/b/c), and a missing name is reported up to where
    // the walk stopped: a/q, not a/q/c.
    const PathWalkLimits walked{
        .maxDepth = 2, .tooDeep = "too deep", .notFoundPrefix = "not found: ", .namesWalkedPrefix = true};
    const struct {
        std::string path;
        const PathWalkLimits& limits;
        std::string found;  // or the error
        // The entry found is not itself listed: a/b/c takes 3 listings, of the root, a and a/b.
        int listings;
    } cases[] = {
        {"", whole, "", 0},
        {"a/b/c", whole, "a/b/c", 3},
        {"a/x", walked, "a/x", 2},
        {"a/q/c", whole, "path not found: a/q/c", 2},
        {"a/q/c", walked, "not found: a/q", 2},
        {"a/b/c", walked, "too deep", 2},
        {"bad/y", whole, "damaged directory", 2},
        // Archives made before names kept UTF-8 list the older spelling.
        {"caf%C3%A9/100%25", whole, "caf\xC3\xA9/100%25", 2},
        {"caf%C3%A9/100%2525", whole, "path not found: caf%C3%A9/100%2525", 2},
        {"caf%E9", whole, "path not found: caf%E9", 1},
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
        // A throw leaves result empty, so the error text is compared instead; the root's empty
        // path still differs from a failure.
        EXPECT_EQ(error == "(no error)" ? result : error, c.found) << c.path;
        EXPECT_EQ(listings, c.listings) << c.path;
    }
}

// Hex digits of either case decode, once only, and an incomplete or non-hex escape (x%2, %zz)
// stays as written.
TEST(PortableName, EscapesDecodeToTheStoredBytes) {
    const struct {
        std::string portable, stored;
    } cases[] = {{"caf%C3%A9.txt", "caf\xC3\xA9.txt"},
                 {"100%25", "100%"},
                 {"%63on", "con"},
                 {"a%3Ab", "a:b"},
                 {"x%2", "x%2"},
                 {"%zz", "%zz"},
                 {"%e9", "\xE9"},
                 {"plain", "plain"}};
    for (const auto& c : cases) EXPECT_EQ(decodePercentEscapes(c.portable), c.stored) << c.portable;
}

}  // namespace
}  // namespace tvn
