/*
 * Searches small archives in temporary folders by name, path or SHA-256 and checks which files
 * match, in what order, and which copy of an archive each match names. A search finds the archives
 * below the roots, treats folders with the same archive ID as copies of one archive, reconciles
 * their file lists, then filters and ranks the files. The tests set the ID through the seed given
 * to makeSmallArchive and write files.sha256 or image-files.tsv afterwards. Problems stop the
 * search unless skipUnavailable is set or the caller passes a list to record them in.
 */
#include "library/file_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_identity.h"
#include "library/catalog_fixture.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::TempDir;
using test::writeFile;

// Keeps the order of the matches, so the comparisons below check the ranking as well.
std::vector<std::string> pathsOf(const std::vector<ArchiveFileSearchMatch>& matches) {
    std::vector<std::string> paths;
    for (const ArchiveFileSearchMatch& match : matches) paths.push_back(match.path);
    return paths;
}

// Passes no list for skipped archives, so a problem throws unless the filters ask to skip it.
// Tests that read the reasons call searchArchiveFiles themselves.
std::vector<ArchiveFileSearchMatch> search(const std::vector<fs::path>& roots, const std::string& query,
                                           FileSearchMode mode = FileSearchMode::automatic,
                                           FileSearchFilters filters = {}) {
    return searchArchiveFiles(roots, query, mode, filters);
}

TEST(FileSearch, RanksNameMatchesBeforePathMatches) {
    TempDir dir;
    test::makeSmallArchive(dir / "a", 1);
    test::writeInventory(dir / "a", {"Report.PDF", "old-report.pdf", "report.pdf.bak", "report.pdf/notes.txt",
                                     "tax-2019.xls", "2019/tax.xls", "unrelated.txt"});
    // From best to worst: the whole name equals the query, apart from case; the name starts with
    // it; the name contains it; only a folder in the path matches.
    EXPECT_EQ(
        pathsOf(search({dir.path()}, "report.pdf")),
        (std::vector<std::string>{"Report.PDF", "report.pdf.bak", "old-report.pdf", "report.pdf/notes.txt"}));
    // The words are looked for separately and both must occur. tax-2019.xls has both in its name;
    // 2019/tax.xls needs its folder for one of them, so it comes second.
    EXPECT_EQ(pathsOf(search({dir.path()}, "tax 2019")),
              (std::vector<std::string>{"tax-2019.xls", "2019/tax.xls"}));
}

TEST(FileSearch, OrdersByDepthThenPathThenArchive) {
    TempDir dir;
    const auto first = test::makeSmallArchive(dir / "one", 1);
    const auto second = test::makeSmallArchive(dir / "two", 2);
    test::writeInventory(dir / "one", {"a.txt", "docs/a.txt", "docs/b.txt"});
    test::writeInventory(dir / "two", {"a.txt"});
    // Each name contains ".txt" in the same way, so the rank is a tie and depth decides: a.txt
    // comes before docs/a.txt. The two a.txt are equal in path too, which leaves the archive ID.
    const auto matches = search({dir.path()}, ".txt");
    ASSERT_EQ(pathsOf(matches), (std::vector<std::string>{"a.txt", "a.txt", "docs/a.txt", "docs/b.txt"}));
    const std::string idOne = archiveId(first.manifest);
    const std::string idTwo = archiveId(second.manifest);
    // Which seed gives the smaller ID is not known beforehand, hence min and max.
    EXPECT_EQ(matches[0].archiveId, std::min(idOne, idTwo));
    EXPECT_EQ(matches[1].archiveId, std::max(idOne, idTwo));
}

// Names a Windows volume could not hold are still names on the disks archived here.
TEST(FileSearch, FindsEveryLegitimateNameAndKeepsCaseVariantsApart) {
    TempDir dir;
    test::makeSmallArchive(dir / "a", 1);
    const std::vector<std::string> names = {"src/a.h",   "src/A.h", "what?.txt", "c:d*e\"f<g>h|i.txt",
                                            "trailing.", "space ",  "aux.c",     "new\nline.txt"};
    // The name with a line feed has to survive being written to and read back from a list that is
    // itself made of lines.
    test::writeInventory(dir / "a", names);
    // Both names fold to the same text, so the exact path breaks the tie: 'A' (0x41) sorts before
    // 'a' (0x61), although the list has them the other way round.
    EXPECT_EQ(pathsOf(search({dir.path()}, "a.h")), (std::vector<std::string>{"src/A.h", "src/a.h"}));
    for (const char* name : {"what?", "c:d*e\"f<g>h|i", "trailing.", "space ", "aux.c", "new\nline"})
        EXPECT_EQ(search({dir.path()}, name).size(), 1u) << name;
}

// Names are folded by Unicode lower-casing (which maps some letters outside ASCII
// to ASCII ones and expands none); only names that are not UTF-8 fall back to
// lowering their ASCII bytes. A single inventory is matched while it is read and
// copies go through reconciliation: both ways give the same answers.
TEST(FileSearch, FoldsNamesBeyondAsciiAlikeForOneCopyOrSeveral) {
    // The cases below refer to these names by index, so a name inserted in the middle would shift
    // their expected results.
    const std::vector<std::string> names = {
        "\u00C4pfel.TXT",  // a case variant of the next
        "\u00E4pfel.TXT",
        "\u00E4pfel.txt.bak",
        "zebra.txt",
        "caf\xE9.txt",                  // Latin-1, not UTF-8
        "\u212Aelvin.dat",              // KELVIN SIGN, lower-cased to k
        "\u039F\u0394\u039F\u03A3.md",  // Greek capitals
        "Stra\u00DFe.doc",
        "dir/\u00C4PFEL.txt/notes",  // a folder named like the file
    };
    // Paths are expected in exact order. For ".TXT" the names sort as c, z, then U+00E4; names[0]
    // and names[1] fold to the same text and are told apart by their unfolded form.
    const struct {
        const char* query;
        std::vector<std::string> paths;
    } cases[] = {
        // Ranks 0, 0 (the exact path breaks the tie), 1, then the folder match (4).
        {"\u00C4PFEL.txt", {names[0], names[1], names[2], names[8]}},
        // Rank 2 in the folded paths' code point order, then the folder match.
        {".TXT", {names[4], names[3], names[0], names[1], names[2], names[8]}},
        {"kelvin", {names[5]}},
        {"CAF", {names[4]}},
        {"\u03BF\u03B4\u03BF\u03C3.MD", {names[6]}},
        {"STRA\u00DFE", {names[7]}},
        {"strasse", {}},  // lower-casing does not expand the sharp s
    };
    for (const bool copies : {false, true}) {
        TempDir dir;
        test::makeSmallArchive(dir / "a", 1);
        test::writeInventory(dir / "a", names);
        if (copies) {
            // The same seed gives the same archive ID, so b is a second copy and not a second
            // archive. The matches must stay the same, and only replicaDirs grows from one folder
            // to two.
            test::makeSmallArchive(dir / "b", 1);
            test::writeInventory(dir / "b", names);
        }
        for (const auto& c : cases) {
            const auto matches = search({dir.path()}, c.query);
            EXPECT_EQ(pathsOf(matches), c.paths) << c.query << (copies ? " (two copies)" : "");
            for (const ArchiveFileSearchMatch& match : matches)
                EXPECT_EQ(match.replicaDirs.size(), copies ? 2u : 1u);
        }
    }
}

TEST(FileSearch, Sha256QueriesMatchHashesInEitherCase) {
    TempDir dir;
    test::makeSmallArchive(dir / "a", 1);
    test::writeInventory(dir / "a", {"x/photo.jpg", "other.jpg"});
    // inventoryText lists each path with the hash of "content of " plus that path, so the hash can
    // be worked out here without any real file.
    std::string upper = test::contentSha("content of x/photo.jpg");
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(pathsOf(search({dir.path()}, upper)), std::vector<std::string>{"x/photo.jpg"});
    // In path mode the 64 digits are ordinary text, and neither path contains them.
    EXPECT_TRUE(search({dir.path()}, upper, FileSearchMode::path).empty());
    // In SHA-256 mode a query of the wrong length is an error, not a search without matches.
    EXPECT_EQ(errorOf([&] { search({dir.path()}, "abc", FileSearchMode::sha256); }),
              "archive search SHA-256 must be exactly 64 hexadecimal characters");
    EXPECT_EQ(errorOf([&] { search({dir.path()}, ""); }), "archive search query is empty");
    // A query must be valid UTF-8, although a listed name need not be.
    EXPECT_EQ(errorOf([&] { search({dir.path()}, "bad\xFF"); }), "UTF-8 text is not valid UTF-8");
}

TEST(FileSearch, ReconcilesCopiesOfOneArchive) {
    TempDir dir;
    test::makeSmallArchive(dir / "r1" / "disk", 5, "");
    // Same seed as the first copy but another label: folder name and label do not keep copies
    // apart.
    test::makeSmallArchive(dir / "r2" / "disk copy", 5, "Family PC");
    test::writeInventory(dir / "r1" / "disk", {"a.txt", "b.txt"});
    test::writeInventory(dir / "r2" / "disk copy", {"a.txt", "b.txt"});
    auto matches = search({dir / "r1", dir / "r2"}, "a.txt");
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].replicaDirs, (std::vector<fs::path>{dir / "r1" / "disk", dir / "r2" / "disk copy"}));
    // The first root's copy stands for the archive, but its label is empty, so the label comes
    // from the second copy.
    EXPECT_EQ(matches[0].archiveDir, dir / "r1" / "disk");
    EXPECT_EQ(matches[0].archiveLabel, "Family PC");
    EXPECT_FALSE(matches[0].partial);

    // A partial subset changes nothing; a partial list with a file of its own fails.
    test::writeInventory(dir / "r2" / "disk copy", {"b.txt"}, true);
    matches = search({dir / "r1", dir / "r2"}, ".txt");
    EXPECT_EQ(pathsOf(matches), (std::vector<std::string>{"a.txt", "b.txt"}));
    // One complete list is enough for the matches not to count as partial, even beside a partial
    // copy.
    EXPECT_FALSE(matches[0].partial);
    // Taken from a search that succeeds, since the ones below throw and their messages contain
    // this ID.
    const std::string id = matches[0].archiveId;
    // c.txt is missing from the complete list of the first copy, so the partial list can no longer
    // be a subset of it.
    test::writeInventory(dir / "r2" / "disk copy", {"b.txt", "c.txt"}, true);
    EXPECT_EQ(errorOf([&] {
                  search({dir / "r1", dir / "r2"}, "x");
              }),
              "a partial replica catalog contains files absent from a complete catalog for archive " + id);

    // Each list is set against a complete one of a.txt and b.txt. The first has one file instead
    // of two; the second has two, but c.txt in place of b.txt; the third has the same paths with
    // another hash for b.txt.
    const struct {
        std::string inventory;
        std::string message;
    } conflicts[] = {
        {test::inventoryText({"a.txt"}),
         "complete replica file catalogs have different file sets for archive " + id},
        {test::inventoryText({"a.txt", "c.txt"}),
         "complete replica file catalogs disagree for c.txt (archive " + id + ")"},
        {test::inventoryText({"a.txt"}) + std::string(64, 'f') + "  b.txt\n",
         "replica file catalogs disagree for b.txt (archive " + id + ")"},
    };
    // Without its skipped list the second copy counts as complete. Were it still partial, the list
    // with a.txt alone would be an accepted subset and raise no conflict.
    fs::remove(dir / "r2" / "disk copy" / "files.skipped.txt");
    for (const auto& c : conflicts) {
        writeFile(dir / "r2" / "disk copy" / "files.sha256", c.inventory);
        EXPECT_EQ(errorOf([&] { search({dir / "r1", dir / "r2"}, "x"); }), c.message);
    }
}

// A hit names the copy whose catalogue holds it, not the first copy found.
TEST(FileSearch, AHitNamesTheCopyThatAnswered) {
    TempDir dir;
    test::makeSmallArchive(dir / "r1" / "disk", 5);
    test::makeSmallArchive(dir / "r2" / "disk", 5);
    test::makeSmallArchive(dir / "r3" / "disk", 5);
    // The copy in r1 gets no file list at all, r2 a partial one and r3 a complete one, so each
    // plays a different part in the answer.
    test::writeInventory(dir / "r2" / "disk", {"a.txt"}, true);
    test::writeInventory(dir / "r3" / "disk", {"a.txt", "b.txt"});
    const auto matches = search({dir / "r1", dir / "r2", dir / "r3"}, ".txt");
    ASSERT_EQ(pathsOf(matches), (std::vector<std::string>{"a.txt", "b.txt"}));
    // a.txt is listed in r2 and r3 and is credited to r2, the earlier root. b.txt is listed only
    // in r3.
    EXPECT_EQ(matches[0].archiveDir, dir / "r2" / "disk");
    EXPECT_EQ(matches[1].archiveDir, dir / "r3" / "disk");
    // The copy without a list still counts as a copy.
    for (const auto& match : matches) EXPECT_EQ(match.replicaDirs.size(), 3u);
}

TEST(FileSearch, ImageCataloguesServeOnlyArchivesWithoutInventories) {
    TempDir dir;
    const auto a = test::makeSmallArchive(dir / "a", 1);
    const auto copy = test::makeSmallArchive(dir / "a-copy", 1);
    const auto b = test::makeSmallArchive(dir / "b", 2);
    test::writeImageCatalogFile(dir / "a", a, {{1, "Photos/beach.jpg", "intact", 10}});
    // The inventory of one copy rules out the image catalogue of the other. Otherwise this archive
    // would also answer with volume-1/Photos/beach.jpg.
    test::writeInventory(dir / "a-copy", {"Photos/beach.jpg"});
    test::writeImageCatalogFile(
        dir / "b", b, {{1, "Photos/beach.jpg", "missing", 10}, {1, "Photos/hill.jpg", "partial", 10}});
    auto matches = search({dir.path()}, "beach");
    ASSERT_EQ(matches.size(), 2u);
    // Told apart by their source, so the checks do not depend on which match ranks first.
    const ArchiveFileSearchMatch& fromInventory = matches[0].fromImageCatalog ? matches[1] : matches[0];
    const ArchiveFileSearchMatch& fromCatalog = matches[0].fromImageCatalog ? matches[0] : matches[1];
    EXPECT_EQ(fromInventory.path, "Photos/beach.jpg");
    EXPECT_EQ(fromInventory.replicaDirs.size(), 2u);
    EXPECT_EQ(fromCatalog.path, "volume-1/Photos/beach.jpg");
    EXPECT_EQ(fromCatalog.state, "missing");
    EXPECT_EQ(fromCatalog.size, 10u);

    FileSearchFilters filters;
    // State names are compared without regard to case. Files from an inventory pass as intact,
    // while archive b has only a missing and a partial file, so one match is left.
    filters.state = "Intact";
    EXPECT_EQ(pathsOf(search({dir.path()}, "jpg", FileSearchMode::automatic, filters)),
              std::vector<std::string>{"Photos/beach.jpg"});
    filters.state = "missing";
    EXPECT_EQ(pathsOf(search({dir.path()}, "jpg", FileSearchMode::automatic, filters)),
              std::vector<std::string>{"volume-1/Photos/beach.jpg"});
}

TEST(FileSearch, FiltersByExtensionAndArchive) {
    TempDir dir;
    // Both labels are empty, so the archive filter further down can match only on the folder name.
    test::makeSmallArchive(dir / "USB-Backup", 1, "");
    test::makeSmallArchive(dir / "other", 2, "");
    test::writeInventory(dir / "USB-Backup", {"a/b.pdf", "x.tar.gz", "x.gz", "PDF"});
    test::writeInventory(dir / "other", {"c.pdf"});
    FileSearchFilters filters;
    filters.extension = "PDF";
    // A query of one blank holds no words and lets each file through, which leaves the extension
    // to decide. Case is ignored, and the file named just PDF is left out because it has no
    // extension.
    EXPECT_EQ(pathsOf(search({dir.path()}, " ", FileSearchMode::path, filters)),
              (std::vector<std::string>{"c.pdf", "a/b.pdf"}));
    // The leading dot is optional, and an extension may have several parts. x.gz ends in only the
    // last of them and is dropped.
    filters.extension = ".tar.gz";
    EXPECT_EQ(pathsOf(search({dir.path()}, "x", FileSearchMode::path, filters)),
              std::vector<std::string>{"x.tar.gz"});
    filters.extension.clear();
    // Part of the name in either case is enough: "usb" selects USB-Backup, and c.pdf in the other
    // archive disappears.
    filters.archive = "usb";
    // With the extension filter cleared, the file named PDF is back, and first, as its whole name
    // equals the query.
    EXPECT_EQ(pathsOf(search({dir.path()}, "pdf", FileSearchMode::path, filters)),
              (std::vector<std::string>{"PDF", "a/b.pdf"}));
}

TEST(FileSearch, SkipsWhatIsUnavailableOnlyWhenAsked) {
    TempDir dir;
    test::makeSmallArchive(dir / "root" / "good", 1);
    test::writeInventory(dir / "root" / "good", {"found.txt"});
    fs::create_directories(dir / "root" / "broken");
    // Discovery goes by the presence of manifest.toml, so this folder is taken for an archive and
    // fails only when its manifest is read.
    writeFile(dir / "root" / "broken" / "manifest.toml", "not a manifest");
    FileSearchFilters skip;
    skip.skipUnavailable = true;
    // Two problems are passed over in one search: a root that does not exist and an archive with a
    // bad manifest.
    EXPECT_EQ(pathsOf(search({dir / "missing", dir / "root"}, "found", FileSearchMode::automatic, skip)),
              std::vector<std::string>{"found.txt"});
    // Skipping needs something left to search. With no usable root the error is thrown after all,
    // so that an empty result cannot be mistaken for "not found".
    EXPECT_NE(errorOf([&] {
                  search({dir / "missing"}, "found", FileSearchMode::automatic, skip);
              }).find("archive root cannot be inspected: "),
              std::string::npos);
    EXPECT_NE(errorOf([&] { search({dir / "root"}, "found"); }), "(no error)");
    // When each root fails, the error of the first one given is reported.
    EXPECT_EQ(
        errorOf([&] {
            search({dir / "missing", dir / "gone"}, "x", FileSearchMode::automatic, skip);
        }),
        "archive root cannot be inspected: " + (dir / "missing").string() + ": No such file or directory");
}

// One archive that cannot be searched (a catalogue with a NUL byte or a 2 MiB
// line, a FIFO in place of the catalogue, a dangling link among the archives)
// is named and left out; every other archive is still searched.
TEST(FileSearch, OneBadArchiveIsNamedAndTheOthersAreSearched) {
    TempDir dir;
    test::makeSmallArchive(dir / "good", 1);
    test::writeInventory(dir / "good", {"report.pdf"});
    test::makeSmallArchive(dir / "nul", 2);
    // The NUL is added as a string of length 1, because inside a literal it would end the text
    // there.
    writeFile(dir / "nul" / "files.sha256",
              test::contentSha("x") + "  report" + std::string(1, '\0') + ".pdf\n");
    test::makeSmallArchive(dir / "long", 3);
    // 2 << 20 is 2097152 bytes, well beyond what one line may hold.
    writeFile(dir / "long" / "files.sha256", test::contentSha("x") + "  " + std::string(2 << 20, 'r') + "\n");
    test::makeSmallArchive(dir / "fifo", 4);
    ASSERT_EQ(::mkfifo((dir / "fifo" / "files.sha256").c_str(), 0600), 0);
    fs::create_symlink(dir / "nowhere", dir / "dangling");

    std::vector<std::string> skipped;
    // With a list to record them in, problems become entries of skipped and the search goes on.
    const auto matches = searchArchiveFiles({dir.path()}, "report", FileSearchMode::automatic, {}, &skipped);
    ASSERT_EQ(pathsOf(matches), std::vector<std::string>{"report.pdf"});
    EXPECT_EQ(matches[0].archiveDir, fs::canonical(dir / "good"));
    ASSERT_EQ(skipped.size(), 4u);
    // The reasons are joined into one text, so the checks do not assume an order among them.
    std::string all;
    for (const std::string& reason : skipped) all += reason + "\n";
    // One fragment for each planted fault, in the order dangling, nul, long, fifo. The dangling
    // link is known by its path, the others by what is wrong with their list.
    const std::vector<std::string> expected{(fs::canonical(dir.path()) / "dangling").string(),
                                            "files.sha256 line 1 path contains a control character",
                                            "files.sha256 line 1 is too long", "it is not an ordinary file"};
    for (const std::string& named : expected)
        EXPECT_NE(all.find(named), std::string::npos) << named << "\n" << all;
    // Without a place to record them, such problems still stop the search.
    EXPECT_NE(errorOf([&] { search({dir.path()}, "report"); }), "(no error)");
}

// A hostile catalogue in one copy costs that copy alone: the archive's other
// copies are still searched, and the bad one is named.
TEST(FileSearch, AnUnreadableCopyLeavesItsArchiveToTheOtherCopies) {
    TempDir dir;
    test::makeSmallArchive(dir / "r1" / "disk", 7);
    test::makeSmallArchive(dir / "r2" / "disk", 7);
    test::makeSmallArchive(dir / "r3" / "disk", 7);
    // The bad list sits in the first root, so the search has to get past it to reach the sound
    // copies.
    writeFile(dir / "r1" / "disk" / "files.sha256",
              test::contentSha("x") + "  report" + std::string(1, '\0') + ".pdf\n");
    test::writeInventory(dir / "r2" / "disk", {"report.pdf", "notes.txt"});
    test::writeInventory(dir / "r3" / "disk", {"report.pdf", "notes.txt"});

    std::vector<std::string> skipped;
    const auto matches = searchArchiveFiles({dir / "r1", dir / "r2", dir / "r3"}, "report",
                                            FileSearchMode::automatic, {}, &skipped);
    ASSERT_EQ(pathsOf(matches), std::vector<std::string>{"report.pdf"});
    // The unreadable copy is still counted among the archive's copies.
    EXPECT_EQ(matches[0].replicaDirs.size(), 3u);
    // The archive's files are all here: the unreadable copy is warned about, not
    // reported as a skipped archive, and the hit names the copy that answered.
    EXPECT_TRUE(skipped.empty());
    EXPECT_EQ(matches[0].archiveDir, fs::canonical(dir / "r2") / "disk");

    // With no other catalogue to answer, the archive's files are really missing: reported.
    fs::remove(dir / "r2" / "disk" / "files.sha256");
    // Now r2 and r3 have no list and the only one left, in r1, cannot be read.
    fs::remove(dir / "r3" / "disk" / "files.sha256");
    EXPECT_TRUE(searchArchiveFiles({dir / "r1", dir / "r2", dir / "r3"}, "report", FileSearchMode::automatic,
                                   {}, &skipped)
                    .empty());
    // skipped was checked to be empty before this call, so the single entry comes from it.
    ASSERT_EQ(skipped.size(), 1u);
    // The reason names both the folder of the copy and the fault in its list, which is what a user
    // needs to find it.
    EXPECT_NE(skipped[0].find("unreadable copy " + (fs::canonical(dir / "r1") / "disk").string()),
              std::string::npos)
        << skipped[0];
    EXPECT_NE(skipped[0].find("files.sha256 line 1 path contains a control character"), std::string::npos)
        << skipped[0];
    test::writeInventory(dir / "r2" / "disk", {"report.pdf", "notes.txt"});

    // Sound copies that contradict each other still cost the whole archive.
    test::writeInventory(dir / "r3" / "disk", {"report.pdf"});
    // Drops the entry of the previous call, so that the count below belongs to the next one.
    skipped.clear();
    // Both readable copies list report.pdf, yet neither answers: r2 has two files and r3 one, both
    // lists count as complete, and nothing tells which is right. The search returns no match and
    // records the conflict instead of throwing.
    EXPECT_TRUE(searchArchiveFiles({dir / "r1", dir / "r2", dir / "r3"}, "report", FileSearchMode::automatic,
                                   {}, &skipped)
                    .empty());
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].find("complete replica file catalogs have different file sets"), std::string::npos)
        << skipped[0];
}

}  // namespace
}  // namespace tvn
