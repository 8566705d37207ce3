#include "filesystems/common/volume_issues.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tvn {
namespace {

void expectIntactFolder(const VolumeIssueList& issues, const std::string& path) {
    const FileLayout layout = issues.folderLayout(path);
    if (!issues.volumeReadThrough()) {
        EXPECT_FALSE(issues.entryMarked(path)) << path;
    }
    EXPECT_EQ(layout.state, FileState::intact) << path;
    EXPECT_TRUE(layout.detail.empty()) << path;
    EXPECT_TRUE(layout.extents.empty() && layout.gaps.empty()) << path;
}

void expectPartialFolder(const VolumeIssueList& issues, const std::string& path, const std::string& detail) {
    const FileLayout layout = issues.folderLayout(path);
    if (!issues.volumeReadThrough()) {
        EXPECT_TRUE(issues.entryMarked(path)) << path;
    }
    EXPECT_EQ(layout.state, FileState::partial) << path;
    EXPECT_EQ(layout.detail, detail) << path;
    EXPECT_TRUE(layout.extents.empty() && layout.gaps.empty()) << path;
}

// Readers spell the root "" or "/" and some folders with a leading slash: each
// spelling names one folder, whose first detail is kept.
TEST(VolumeIssueList, AFolderMarkIsFoundUnderEverySpellingOfItsPathAndKeepsItsFirstDetail) {
    VolumeIssueList issues("FAT");
    expectIntactFolder(issues, "");
    issues.markEntry("/", "first");
    issues.markEntry("", "second");
    issues.markEntry("/docs/old/", "inner");
    for (const char* root : {"", "/", "//"}) expectPartialFolder(issues, root, "first");
    for (const char* inner : {"docs/old", "/docs/old", "docs/old/"})
        expectPartialFolder(issues, inner, "inner");
    expectIntactFolder(issues, "docs");
    expectIntactFolder(issues, "docs/old/deeper");
    expectIntactFolder(issues, "docs/ol");
    EXPECT_TRUE(issues.texts().empty()) << "a mark alone adds no line";
}

// Every kind of line that names an entry marks it with what it says, so that
// no reader can name an entry as doubtful and leave it intact; a line about
// the volume marks nothing, and one that names an entry inside a folder
// leaves that folder as it is.
TEST(VolumeIssueList, EveryLineThatNamesAnEntryMarksItAndNothingElse) {
    const struct {
        const char* what;
        void (*add)(VolumeIssueList&);
        const char* path;    // the entry the line names
        const char* detail;  // null: nothing is marked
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
        {"records after the end record", [](VolumeIssueList& l) { l.addRecordsAfterEnd("/a", 7, 0); }, "a",
         "listed though its records go on after the end record at entry 7"},
        {"an entry listed and not read", [](VolumeIssueList& l) { l.addUnreadableEntry("a/x", "bad inode"); },
         "a/x", "its own record cannot be read (bad inode)"},
        {"names left out", [](VolumeIssueList& l) { l.addUnlistedNames("a", 2); }, "a",
         "listed without 2 entries whose names cannot be shown"},
        {"a folder not listed at all", [](VolumeIssueList& l) { l.addUnlistedFolder("a", "gone"); }, "a",
         "not listed (gone)"},
        {"a reader's own line about an entry",
         [](VolumeIssueList& l) {
             l.addEntryDamage("a/long", "its long name is lost", "listed under its short name");
         },
         "a/long", "listed under its short name"},
        {"damage counted by place",
         [](VolumeIssueList& l) {
             l.addSkippedFolderDamage("a/b", "listed without a damaged record", "damaged FAT records",
                                      {0, 64}, [] { return "in /a/b at byte 64"; });
         },
         "a/b", "listed without a damaged record"},
        {"a line about the volume",
         [](VolumeIssueList& l) { l.addVolumeDamage("FAT allocation bitmap marks clusters in use as free"); },
         "a", nullptr},
        {"the end of the image", [](VolumeIssueList& l) { l.addImageEndsBeforeVolume(512); }, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VolumeIssueList issues("FAT");
        c.add(issues);
        EXPECT_EQ(issues.texts().size(), std::string_view(c.what) == "no unreadable records" ? 0u : 1u);
        if (c.detail)
            expectPartialFolder(issues, c.path, c.detail);
        else
            expectIntactFolder(issues, c.path);
        // The folder above a named entry keeps its own state.
        const std::string path = c.path;
        if (const auto slash = path.rfind('/'); slash != std::string::npos && slash != 0)
            expectIntactFolder(issues, path.substr(0, slash));
    }
}

// An entry listed under a name that is not its own leaves its folder's listing
// without that name: both are marked, the folder with the entry it concerns,
// and the folders above it keep their own state.
TEST(VolumeIssueList, AnEntryThatLostItsNameMarksItsFolderToo) {
    const struct {
        const char* path;
        const char* folder;
    } cases[] = {{"a/b/LONGNA~5.TXT", "a/b"}, {"/top.txt", "/"}, {"a/sub/", "a"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        VolumeIssueList issues("FAT");
        issues.addDamagedName(c.path, "its long name is lost", "listed under its short name");
        EXPECT_EQ(issues.texts().size(), 1u);
        expectPartialFolder(issues, c.path, "listed under its short name");
        std::string name = c.path;
        while (!name.empty() && name.front() == '/') name.erase(0, 1);
        while (!name.empty() && name.back() == '/') name.pop_back();
        expectPartialFolder(issues, c.folder,
                            "listed with an entry whose name was lost or damaged (" + name + ")");
        if (std::string_view(c.folder) == "a/b") expectIntactFolder(issues, "a");
    }
}

// A file's own layout passes through the marks too: an intact one becomes
// partial with the mark's detail, gap bytes and all else kept; a layout that
// is already not intact keeps its own state and detail.
TEST(VolumeIssueList, AMarkMakesAnIntactLayoutPartialAndLeavesOthersAlone) {
    VolumeIssueList issues("ISO 9660");
    issues.addEntryDamage("/dir/a", "line", "its record was settled");
    FileLayout intact;
    FileExtent extent;
    extent.imageOffset = 4096;
    extent.length = 10;
    intact.extents.push_back(extent);
    const FileLayout marked = issues.applyMarks("dir/a", intact);
    EXPECT_EQ(marked.state, FileState::partial);
    EXPECT_EQ(marked.detail, "its record was settled");
    EXPECT_EQ(marked.extents.size(), 1u);
    EXPECT_TRUE(marked.gaps.empty());
    EXPECT_EQ(issues.applyMarks("dir/b", intact).state, FileState::intact);
    for (const FileState state : {FileState::partial, FileState::missing, FileState::metadataOnly}) {
        FileLayout own;
        own.state = state;
        own.detail = "its own";
        const FileLayout kept = issues.applyMarks("dir/a", own);
        EXPECT_EQ(kept.state, state);
        EXPECT_EQ(kept.detail, "its own");
    }
}

// A volume read through a copy or a settled field calls nothing intact: each
// entry without a mark of its own takes the volume's detail.
TEST(VolumeIssueList, AVolumeReadThroughACopyCallsNoEntryIntact) {
    VolumeIssueList issues("FAT");
    issues.addEntryDamage("docs", "line", "its own mark");
    EXPECT_FALSE(issues.volumeReadThrough());
    issues.addVolumeReadThrough(
        "FAT boot sector is damaged; the volume is read through its backup at sector 6",
        "read through the FAT backup boot sector");
    issues.addVolumeReadThrough("another line", "a second detail");
    EXPECT_TRUE(issues.volumeReadThrough());
    EXPECT_EQ(issues.texts().size(), 3u);
    expectPartialFolder(issues, "", "read through the FAT backup boot sector");
    expectPartialFolder(issues, "docs", "its own mark");
    EXPECT_EQ(issues.applyMarks("docs/a.txt", {}).detail, "read through the FAT backup boot sector");
}

// Damage counted by place keeps one line per kind, where it first stood,
// updated as places are met: a place met again (a folder listed again) is not
// counted twice, and every folder met is marked.
TEST(VolumeIssueList, DamageCountedByPlaceKeepsOneLineUpToDate) {
    VolumeIssueList issues("ISO 9660");
    const auto skip = [&](const std::string& folder, std::uint64_t place) {
        issues.addSkippedFolderDamage(folder, "listed without a damaged record", "damaged records",
                                      {0, place},
                                      [&] { return "in /" + folder + " at byte " + std::to_string(place); });
    };
    skip("a", 100);
    issues.addVolumeDamage("a line about the volume");
    skip("a", 100);
    skip("b/c", 300);
    skip("a", 200);
    issues.addSkippedFolderDamage("d", "listed without unreadable records", "unreadable records", {0, 5},
                                  [] { return "in /d"; });
    EXPECT_EQ(issues.texts(), (std::vector<std::string>{
                                  "3 damaged records were skipped (first: in /a at byte 100)",
                                  "a line about the volume",
                                  "1 unreadable records were skipped (first: in /d)",
                              }));
    expectPartialFolder(issues, "a", "listed without a damaged record");
    expectPartialFolder(issues, "b/c", "listed without a damaged record");
    expectPartialFolder(issues, "d", "listed without unreadable records");
    expectIntactFolder(issues, "b");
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
