#include "filesystems/common/volume_issues.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tvn {
namespace {

void expectIntactFolder(const VolumeIssueList& issues, const std::string& path) {
    const FileLayout layout = issues.folderLayout(path);
    EXPECT_FALSE(issues.folderUnverified(path)) << path;
    EXPECT_EQ(layout.state, FileState::intact) << path;
    EXPECT_TRUE(layout.detail.empty()) << path;
    EXPECT_TRUE(layout.extents.empty() && layout.gaps.empty()) << path;
}

void expectPartialFolder(const VolumeIssueList& issues, const std::string& path, const std::string& detail) {
    const FileLayout layout = issues.folderLayout(path);
    EXPECT_TRUE(issues.folderUnverified(path)) << path;
    EXPECT_EQ(layout.state, FileState::partial) << path;
    EXPECT_EQ(layout.detail, detail) << path;
    EXPECT_TRUE(layout.extents.empty() && layout.gaps.empty()) << path;
}

// Readers spell the root "" or "/" and some folders with a leading slash: each
// spelling names one folder, whose first detail is kept.
TEST(VolumeIssueList, AFolderMarkIsFoundUnderEverySpellingOfItsPathAndKeepsItsFirstDetail) {
    VolumeIssueList issues("FAT");
    expectIntactFolder(issues, "");
    issues.markFolderUnverified("/", "first");
    issues.markFolderUnverified("", "second");
    issues.markFolderUnverified("/docs/old/", "inner");
    for (const char* root : {"", "/", "//"}) expectPartialFolder(issues, root, "first");
    for (const char* inner : {"docs/old", "/docs/old", "docs/old/"})
        expectPartialFolder(issues, inner, "inner");
    expectIntactFolder(issues, "docs");
    expectIntactFolder(issues, "docs/old/deeper");
    expectIntactFolder(issues, "docs/ol");
    EXPECT_TRUE(issues.texts().empty()) << "a mark alone adds no line";
}

// Each line that names a folder's listing as read through a failed check, or
// as missing records, marks that folder with what it says; lines about an entry
// that is listed and not read, or about names, leave the folder as it is.
TEST(VolumeIssueList, TheLinesAboutAFoldersListingMarkItAndOthersDoNot) {
    const struct {
        const char* what;
        void (*add)(VolumeIssueList&);
        const char* path;
        const char* detail;  // null: the folder stays intact
    } cases[] = {
        {"read through a failed check",
         [](VolumeIssueList& l) { l.addUnverifiedEntry("many", "a FAT chain whose two copies disagree"); },
         "many", "read through a FAT chain whose two copies disagree"},
        {"the root read through a failed check",
         [](VolumeIssueList& l) { l.addUnverifiedEntry("", "leaf 7"); }, "/", "read through leaf 7"},
        {"unreadable records",
         [](VolumeIssueList& l) {
             l.addUnreadableFolderBytes("a/b", 4096, {{512, 512}});
         },
         "a/b", "listed without the FAT directory records in its unreadable bytes"},
        {"no unreadable records", [](VolumeIssueList& l) { l.addUnreadableFolderBytes("a/b", 4096, {}); },
         "a/b", nullptr},
        {"a skipped entry", [](VolumeIssueList& l) { l.addSkippedFolderEntry("a", 3, "bad name"); }, "a",
         "listed without a damaged entry (entry 3 skipped: bad name)"},
        {"an entry listed and not read", [](VolumeIssueList& l) { l.addUnreadableEntry("a/x", "bad inode"); },
         "a", nullptr},
        {"names left out", [](VolumeIssueList& l) { l.addUnlistedNames("a", 2); }, "a", nullptr},
        {"a folder not listed at all", [](VolumeIssueList& l) { l.addUnlistedFolder("a", "gone"); }, "a",
         nullptr},
    };
    for (const auto& c : cases) {
        VolumeIssueList issues("FAT");
        c.add(issues);
        EXPECT_EQ(issues.texts().size(), std::string_view(c.what) == "no unreadable records" ? 0u : 1u)
            << c.what;
        if (c.detail)
            expectPartialFolder(issues, c.path, c.detail);
        else
            expectIntactFolder(issues, c.path);
    }
}

// The lines stop at their limit; the folders' states do not.
TEST(VolumeIssueList, FoldersAreMarkedPastTheLineLimit) {
    VolumeIssueList issues("ext");
    for (std::size_t i = 0; i < 2 * VolumeIssueList::kMax; ++i)
        issues.addSkippedFolderEntry("folder " + std::to_string(i), i, "damaged");
    EXPECT_EQ(issues.texts().size(), VolumeIssueList::kMax);
    EXPECT_EQ(issues.texts().back(), "further ext damage is not listed");
    for (std::size_t i = 0; i < 2 * VolumeIssueList::kMax; ++i)
        expectPartialFolder(
            issues, "folder " + std::to_string(i),
            "listed without a damaged entry (entry " + std::to_string(i) + " skipped: damaged)");
}

}  // namespace
}  // namespace tvn
