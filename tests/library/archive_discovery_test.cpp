/*
 * Builds small folder trees in temporary directories and checks which folders are reported as
 * archives, in what order, and with what error text when a root or an entry cannot be inspected. A
 * folder counts when its manifest.toml is a regular file or a link to one; a bare section header
 * is content enough. discoverArchives throws at a dangling entry, while findArchives returns the
 * archives it found together with the entries it skipped. Calls that depend on missing folder
 * permissions run while a RunUnprivileged object is alive, because root would pass those
 * permission checks.
 */
#include "library/archive_discovery.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sources/unprivileged.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// Parent folders are created as well, so a nested path such as B/x/deeper needs no setup of its
// own.
void makeArchive(const fs::path& dir) {
    fs::create_directories(dir);
    test::writeFile(dir / "manifest.toml", "[format]\n");
}

TEST(DiscoverArchives, FindsRootsAndTheirDirectSubfoldersOnceInKeyOrder) {
    test::TempDir dir;
    const fs::path b = dir / "B";
    const fs::path a = dir / "a";
    makeArchive(b);  // the root itself is an archive
    makeArchive(b / "Disk1");
    makeArchive(b / "disk1");  // differs only in case: a second archive
    makeArchive(b / ".hidden");
    makeArchive(b / "x" / "deeper");  // two levels down: not found
    fs::create_directories(b / "capture");
    test::writeFile(b / "capture" / "capture-state.toml", "");
    fs::create_directories(b / "folder" / "manifest.toml");  // a folder named manifest.toml
    makeArchive(dir / "elsewhere");
    fs::create_directories(a);
    // The link is a direct entry of root a, so its target is found although it lies outside both
    // roots, and it is reported under the target's own path.
    fs::create_directory_symlink(dir / "elsewhere", a / "link");
    fs::create_directories(b / "linked-manifest");
    // A manifest reached through a link makes its folder an archive too, listed under that folder
    // and not under Disk1.
    fs::create_symlink(b / "Disk1" / "manifest.toml", b / "linked-manifest" / "manifest.toml");

    // B is given three times, once spelled "B/.", and must still yield each of its archives once.
    const std::vector<fs::path> found = discoverArchives({b, a, b, dir / "B" / "."});
    // Results are canonical paths, and the temporary directory may itself be reached through a
    // link.
    const fs::path root = fs::canonical(dir.path());
    // Names sort by byte value: '.' (0x2E), 'D' (0x44), 'd' (0x64), 'l' (0x6C). Left out are
    // capture, which has no manifest.toml, and folder, where that name is a directory.
    const std::vector<fs::path> expected{
        root / "B",           root / "B" / ".hidden",         root / "B" / "Disk1",
        root / "B" / "disk1", root / "B" / "linked-manifest", root / "elsewhere"};
    EXPECT_EQ(found, expected);
}

TEST(DiscoverArchives, NamesWhatStopsIt) {
    test::TempDir dir;
    fs::create_directories(dir / "root");
    fs::create_symlink(dir / "nowhere", dir / "root" / "dangling");
    test::writeFile(dir / "file", "x");
    const struct {
        fs::path root;
        // Only the start is compared, since two of the messages go on with the system's error
        // text. An entry is named under the canonical root, but a root that fails itself is named
        // as it was given.
        std::string prefix;
    } cases[] = {
        {dir / "root", "cannot inspect " + (fs::canonical(dir / "root") / "dangling").string() +
                           " in archive root " + fs::canonical(dir / "root").string() + ": "},
        {dir / "missing", "archive root cannot be inspected: " + (dir / "missing").string() + ": "},
        {dir / "file", "archive root is not a directory: " + (dir / "file").string()},
    };
    for (const auto& c : cases) {
        try {
            discoverArchives({c.root});
            // Reached only if nothing was thrown; the failure is recorded and the loop goes on to
            // the next case.
            ADD_FAILURE() << c.root;
        } catch (const ToolError& error) {
            // With a start position of 0, rfind can match only at the beginning, so 0 means that
            // the message starts with the prefix.
            EXPECT_EQ(std::string(error.what()).rfind(c.prefix, 0), 0u) << error.what();
        }
    }
    EXPECT_TRUE(discoverArchives({}).empty());
}

// A dangling link, a link loop or a folder that cannot be read under a root
// is named and recorded, and every other archive is still found.
TEST(FindArchives, NamesWhatItSkipsAndFindsTheRest) {
    test::TempDir dir;
    const fs::path root = dir / "root";
    makeArchive(root / "first");
    makeArchive(root / "unreadable");
    makeArchive(root / "zlast");
    fs::create_symlink(dir / "nowhere", root / "dangling");
    // The link points at itself, so resolving it fails with another system error than the dangling
    // link does.
    fs::create_symlink(root / "loop", root / "loop");
    // Root reads the folder until it acts as the test user below; an ordinary
    // user shuts itself out.
    fs::permissions(root / "unreadable", tvn::test::runsAsRoot() ? fs::perms::owner_all : fs::perms::none);
    ArchiveDiscovery found;
    {
        // The braces limit the switch of user to this one call; found is declared outside them to
        // outlive it.
        test::RunUnprivileged user(dir.path());
        found = findArchives({root});
    }
    const fs::path canonical = fs::canonical(root);
    EXPECT_EQ(found.archives, (std::vector<fs::path>{canonical / "first", canonical / "zlast"}));
    // Keyed by file name, so the checks below do not depend on the order of the skipped entries.
    std::map<std::string, std::string> skipped;
    for (const SkippedArchiveEntry& entry : found.skipped)
        skipped[entry.path.filename().string()] = entry.reason;
    ASSERT_EQ(skipped.size(), 3u);
    EXPECT_EQ(skipped["dangling"], "cannot inspect " + (canonical / "dangling").string() +
                                       " in archive root " + canonical.string() +
                                       ": No such file or directory");
    EXPECT_EQ(skipped["loop"], "cannot inspect " + (canonical / "loop").string() + " in archive root " +
                                   canonical.string() + ": Too many levels of symbolic links");
    // The folder itself can be inspected, but not what is inside it, hence a different wording
    // from the two broken links.
    EXPECT_EQ(skipped["unreadable"], "cannot inspect archive candidate " +
                                         (canonical / "unreadable").string() + ": Permission denied");
    // Callers that stop at the first problem are told which entry it was.
    std::string first;
    {
        test::RunUnprivileged user(dir.path());
        first = test::errorOf([&] { discoverArchives({root}); });
    }
    // Ties the two functions together: the text thrown by discoverArchives is the reason of the
    // first entry findArchives skips. front() is valid because the size was asserted above.
    EXPECT_EQ(first, found.skipped.front().reason);
    // An ordinary user cannot empty a folder without permissions, so they are given back before
    // the temporary directory goes away.
    fs::permissions(root / "unreadable", fs::perms::owner_all);
}

TEST(DiscoverArchives, AnUnlistableRootStillCountsItself) {
    test::TempDir dir;
    makeArchive(dir / "root");
    makeArchive(dir / "root" / "inner");
    // Execute without read permission lets a process open a known name in the folder but not list
    // its names. The root's own manifest.toml can thus be found, while inner stays unseen.
    fs::permissions(dir / "root", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path root = fs::canonical(dir / "root");
    std::vector<fs::path> found;
    {
        // Root lists any folder; the refusal needs an ordinary user.
        test::RunUnprivileged user(dir.path());
        found = discoverArchives({dir / "root"});
    }
    fs::permissions(dir / "root", fs::perms::owner_all);
    // The failed listing is no error here: the call returns the root alone instead of throwing.
    EXPECT_EQ(found, std::vector<fs::path>{root});
}

}  // namespace
}  // namespace tvn
