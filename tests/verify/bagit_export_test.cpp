/*
 * Exports small archives with exportBag and examines the bag from outside: its files are read
 * again, recounted and checked with sha256sum, and the returned result is compared with that. The
 * shared fixture gives each test a fresh archive folder and a bag path that does not exist yet;
 * most tests need no more than a minimal manifest in the folder. The helpers at the top turn bag
 * files back into lines, paths and counts. The two swap tests replace the bag folder at a fixed
 * moment of the export and skip themselves where the system does not allow that.
 */
#include "verify/bagit_export.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "archive/digest.h"
#include "archive/manifest_file.h"
#include "support/event_gates.h"
#include "support/test_support.h"
#include "verify/archive_fixture.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runCommand;
using test::TempDir;
using test::writeFile;

// A final newline adds no empty line, so "a\nb\n" gives two lines and the size can be compared
// with a count of entries. A carriage return stays in its line.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The payload path a manifest line names, decoded as a bag reader decodes it.
std::string decodeManifestPath(const std::string& encoded) {
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        // The bound lets an escape end the string: in "%0A" i + 2 is 2, below the size of 3.
        // Decoding is a single pass, so "%250A" becomes "%0A" and is not decoded again into a line
        // break.
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            out += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += encoded[i];
        }
    }
    return out;
}

// Bytes and files under data/, counted as a bag validator counts them.
std::pair<std::uint64_t, std::uint64_t> payloadOxum(const fs::path& bag) {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(bag / "data")) {
        // Folders are walked but not counted. The pair is returned bytes first, the order in which
        // Payload-Oxum writes them, as in "2048.1" for one file of 2048 bytes.
        if (!entry.is_regular_file()) continue;
        bytes += entry.file_size();
        files += 1;
    }
    return {bytes, files};
}

std::string bagInfoValue(const fs::path& bag, const std::string& key) {
    // Matching the key with its colon and space keeps a longer key with the same beginning from
    // being taken. A missing key gives "(absent)", which then appears in the failed comparison.
    for (const std::string& line : linesOf(readFile(bag / "bag-info.txt")))
        if (line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
    return "(absent)";
}

// A manifest as small as an archive's can be: one chunk listed (its file need not exist).
ArchiveManifest withAChunk(ArchiveManifest manifest) {
    // The manifest is taken by value, so callers keep theirs unchanged and can pass {} for one
    // with default fields.
    manifest.chunks.push_back({"image.000.zst", 1, 1, std::string(64, '0')});
    manifest.raw_image_size = 1;
    return manifest;
}

class BagExport : public ::testing::Test {
protected:
    // Members are built in this order, so temp must stay first: the other two take their paths
    // from it. The archive folder is created at once, while bag remains a path, because exportBag
    // refuses one that exists.
    TempDir temp;
    fs::path archive = [this] {
        fs::create_directories(temp / "archive");
        return temp / "archive";
    }();
    fs::path bag = temp / "bag";
};

TEST_F(BagExport, FixtureArchiveBagChecksWithSha256sum) {
    const test::FixtureArchive fixture = test::makeFixtureArchive(archive);
    // These entries try the walk and the naming: a space, a leading dot, a folder without files,
    // and a folder whose name begins a sibling file's name.
    writeFile(archive / "notes with spaces.txt", "hello");
    writeFile(archive / ".hidden", "h");
    fs::create_directories(archive / "empty");
    fs::create_directories(archive / "a");
    writeFile(archive / "a" / "b", "inner");
    writeFile(archive / "a.txt", "beside");

    const BagExportResult result = exportBag(archive, bag);
    EXPECT_EQ(result.bagDirectory, bag);
    EXPECT_TRUE(result.skippedLinks.empty());

    // The paths in both lists are relative to the bag, hence the cd. With --strict a badly formed
    // line fails the check too, where sha256sum would otherwise just warn.
    const auto check = runCommand({"sh", "-c",
                                   "cd \"$1\" && sha256sum --strict -c manifest-sha256.txt && "
                                   "sha256sum --strict -c tagmanifest-sha256.txt",
                                   "sh", bag.string()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    const auto [bytes, files] = payloadOxum(bag);
    EXPECT_EQ(result.payloadBytes, bytes);
    EXPECT_EQ(result.payloadFiles, files);
    EXPECT_EQ(bagInfoValue(bag, "Payload-Oxum"), std::to_string(bytes) + "." + std::to_string(files));
    EXPECT_FALSE(fs::exists(bag / "data" / "empty"));
    EXPECT_EQ(readFile(bag / "data" / fixture.chunkName(0)), readFile(archive / fixture.chunkName(0)));

    EXPECT_EQ(readFile(bag / "bagit.txt"), "BagIt-Version: 1.0\nTag-File-Character-Encoding: UTF-8\n");
    const std::vector<std::string> tags = linesOf(readFile(bag / "tagmanifest-sha256.txt"));
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0].substr(64), "  bagit.txt");
    EXPECT_EQ(tags[1].substr(64), "  bag-info.txt");
    EXPECT_EQ(tags[2].substr(64), "  manifest-sha256.txt");

    // Element-wise order: a directory's contents before a sibling that extends its name.
    const std::string manifest = readFile(bag / "manifest-sha256.txt");
    // Comparing whole path strings would put a.txt first, because '.' (0x2E) sorts before '/'
    // (0x2F). By elements, "a" is compared with "a.txt" and comes first as its prefix.
    EXPECT_LT(manifest.find("  data/a/b\n"), manifest.find("  data/a.txt\n"));
    EXPECT_NE(manifest.find("  data/.hidden\n"), std::string::npos);
    // The fixture carries PAR2 sets, so the description may say so.
    EXPECT_NE(bagInfoValue(bag, "External-Description").find("PAR2 recovery data"), std::string::npos);
    EXPECT_EQ(bagInfoValue(bag, "External-Identifier"), fixture.manifest.archive_id);
    EXPECT_EQ(bagInfoValue(bag, "Internal-Sender-Identifier"), "fixture disk");
}

TEST_F(BagExport, OddNamesAreEncodedInTheManifestAndKeptOnDisk) {
    ArchiveManifest manifest;
    manifest.capture_date_utc = "2024-01-02T03:04:05Z";
    writeManifest(archive, withAChunk(manifest));
    // The last name holds a literal percent sign followed by 0A. Left as it is, a reader would
    // decode it into a line break and look for another file, so the percent sign itself has to be
    // escaped.
    const std::vector<std::string> names{"100% done", "line\nfeed", "carriage\rreturn", "plain %0A"};
    for (const std::string& name : names) writeFile(archive / name, "content of " + name);

    exportBag(archive, bag);
    const std::string text = readFile(bag / "manifest-sha256.txt");
    EXPECT_NE(text.find("  data/100%25 done\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  data/line%0Afeed\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  data/carriage%0Dreturn\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  data/plain %250A\n"), std::string::npos) << text;
    // Every line decodes to a file in the bag whose hash it holds.
    const std::vector<std::string> lines = linesOf(text);
    // The extra line is manifest.toml. A line break written unescaped would split an entry and
    // raise this count.
    ASSERT_EQ(lines.size(), names.size() + 1);
    for (const std::string& line : lines) {
        ASSERT_GT(line.size(), 66u);
        // A line is 64 hex digits, two spaces and the path, so the path starts at 66 and already
        // includes "data/".
        const fs::path file = bag / decodeManifestPath(line.substr(66));
        ASSERT_TRUE(fs::is_regular_file(file)) << line;
        EXPECT_EQ(hashFileSha256(file), line.substr(0, 64)) << line;
    }
    for (const std::string& name : names) EXPECT_EQ(readFile(bag / "data" / name), "content of " + name);
}

TEST_F(BagExport, OnlyManifestGivesFourInfoLinesWithoutRecoveryClaim) {
    ArchiveManifest manifest;
    manifest.capture_date_utc = "2024-01-02T03:04:05Z";
    manifest.size_bytes = 2048;
    writeManifest(archive, withAChunk(manifest));
    const std::uint64_t size = fs::file_size(archive / "manifest.toml");

    const BagExportResult result = exportBag(archive, bag);
    EXPECT_EQ(result.payloadFiles, 1u);
    EXPECT_EQ(result.payloadBytes, size);
    const std::vector<std::string> info = linesOf(readFile(bag / "bag-info.txt"));
    // With no label, owner or reason in the manifest, their lines are left out and four remain.
    // The indexes below rely on this count.
    ASSERT_EQ(info.size(), 4u);
    EXPECT_EQ(info[0].rfind("Bag-Software-Agent: tolvane-cli 2.5.1 <https://", 0), 0u) << info[0];
    EXPECT_EQ(info[0].back(), '>');
    // The date is that of the day the test runs, so just the length of the line is compared, with
    // a sample date of the same shape.
    EXPECT_EQ(info[1].size(), std::string("Bagging-Date: 2024-01-01").size());
    EXPECT_EQ(info[2], "Payload-Oxum: " + std::to_string(size) + ".1");
    EXPECT_EQ(info[3],
              "External-Description: Tolvane archive of a whole drive: unknown model, 2.00 KiB, captured "
              "2024-01-02T03:04:05Z. A raw image in zstd chunks with SHA-256; RECOVERY.md inside describes "
              "reassembly with ordinary tools.");
}

TEST_F(BagExport, MultiLineValuesStayOnOneLine) {
    ArchiveManifest manifest;
    manifest.label = "two\nlines";
    // Each line break character becomes one space, so "\r\n" leaves two. Kept as it is, it would
    // end the value early and start a line of its own.
    manifest.provenance.owner = "Ada\r\nLovelace";
    manifest.provenance.why_archived = "estate\nof a friend";
    manifest.model = "WDC\nWD5000";
    writeManifest(archive, withAChunk(manifest));
    exportBag(archive, bag);
    EXPECT_EQ(bagInfoValue(bag, "Internal-Sender-Identifier"), "two lines");
    EXPECT_EQ(bagInfoValue(bag, "Source-Organization"), "Ada  Lovelace");
    EXPECT_EQ(bagInfoValue(bag, "Internal-Sender-Description"), "estate of a friend");
    // find must return the length of the opening words, which proves that the model follows them
    // directly and that its line break became a space.
    EXPECT_EQ(bagInfoValue(bag, "External-Description").find("WDC WD5000, "),
              std::string("Tolvane archive of a whole drive: ").size());
}

TEST_F(BagExport, LinksAreFollowedOnlyInsideTheArchive) {
    ArchiveManifest manifest;
    writeManifest(archive, withAChunk(manifest));
    writeFile(temp / "id_ed25519", "PRIVATE KEY");
    fs::create_directories(temp / "outside-dir");
    writeFile(temp / "outside-dir" / "secret", "PRIVATE");
    writeFile(archive / "real.txt", "real");
    fs::create_directories(archive / "sub");
    fs::create_symlink("../real.txt", archive / "sub" / "inner-link");
    fs::create_symlink(temp / "id_ed25519", archive / "key-link");
    fs::create_symlink("../id_ed25519", archive / "relative-key-link");
    fs::create_symlink(temp / "outside-dir", archive / "dir-out");
    // This link stays inside the archive and is skipped all the same, because it names a folder.
    // Of the six links here just inner-link, which leads to a file inside, is copied, as that
    // file's content.
    fs::create_symlink("sub", archive / "dir-in");
    fs::create_symlink("missing", archive / "dangling");

    const BagExportResult result = exportBag(archive, bag);
    EXPECT_EQ(readFile(bag / "data" / "sub" / "inner-link"), "real");
    EXPECT_FALSE(fs::is_symlink(bag / "data" / "sub" / "inner-link"));
    // symlink_status looks at the name itself, so a link copied as a link is noticed even when its
    // target is missing.
    for (const char* name : {"key-link", "relative-key-link", "dir-out", "dir-in", "dangling"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(bag / "data" / name))) << name;
    const std::string listed = [&] {
        std::string all;
        for (const std::string& s : result.skippedLinks) all += s + "\n";
        return all;
    }();
    EXPECT_EQ(result.skippedLinks.size(), 5u) << listed;
    EXPECT_NE(listed.find("key-link: link leads out of the archive folder"), std::string::npos) << listed;
    EXPECT_NE(listed.find("dangling: link does not resolve"), std::string::npos) << listed;
    EXPECT_EQ(readFile(bag / "manifest-sha256.txt").find("PRIVATE"), std::string::npos);
    const auto check = runCommand(
        {"sh", "-c", "cd \"$1\" && sha256sum --strict -c manifest-sha256.txt", "sh", bag.string()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST_F(BagExport, RefusalsWriteNothing) {
    fs::create_directories(archive);
    EXPECT_EQ(test::errorOf([&] { exportBag(archive, bag); }),
              "not a completed archive (no manifest.toml): " + archive.string());
    EXPECT_FALSE(fs::exists(bag));

    writeManifest(archive, withAChunk({}));
    fs::create_symlink(temp / "nowhere", bag);  // a dangling link is still something there
    EXPECT_EQ(test::errorOf([&] { exportBag(archive, bag); }),
              "bag directory already exists: " + bag.string());
    // Removes the link itself, so the next export starts with a free path; the one after it then
    // meets a real bag.
    fs::remove(bag);

    exportBag(archive, bag);
    EXPECT_EQ(test::errorOf([&] { exportBag(archive, bag); }),
              "bag directory already exists: " + bag.string());
}

TEST_F(BagExport, BagInsideTheArchiveDoesNotCopyItself) {
    writeManifest(archive, withAChunk({}));
    writeFile(archive / "chunk", "data");
    const BagExportResult result = exportBag(archive, archive / "bag");
    // The two files are manifest.toml and chunk. The bag grows inside the folder being walked, so
    // its own files must be left out of both the count and the list.
    EXPECT_EQ(result.payloadFiles, 2u);
    EXPECT_EQ(linesOf(readFile(archive / "bag" / "manifest-sha256.txt")).size(), 2u);
}

// The bag folder's owner swaps it for a link mid-export: the export's open of
// a payload file waits (a permission event) until the swap is made, so the
// swap lands after the bag is made and before its files are written, every
// time. The export stops and says so, and nothing goes where the link leads.
TEST_F(BagExport, ABagFolderSwappedWhileWrittenStopsTheExportWithTheReason) {
    writeManifest(archive, withAChunk({}));
    writeFile(archive / "notes.txt", "notes");
    fs::create_directories(temp / "elsewhere");
    // The gate must stand before the export starts. Its action runs when notes.txt is opened, at
    // which point the bag folder exists under its first name and can be renamed.
    test::OpenGate swap(archive / "notes.txt", [&] {
        fs::rename(bag, temp / "bag.moved");
        fs::create_directory_symlink(temp / "elsewhere", bag);
    });
    if (!swap.available()) GTEST_SKIP() << "this kernel or user offers no fanotify permission events";
    const std::string error = test::errorOf([&] { exportBag(archive, bag); });
    // Without the swap the comparisons below would prove nothing, so the test ends here if it did
    // not happen.
    ASSERT_TRUE(swap.acted());
    EXPECT_EQ(error,
              "stopped: " + bag.string() +
                  " no longer leads to the bag folder this command made (it was moved or replaced while "
                  "the export ran); nothing more is written");
    EXPECT_TRUE(fs::is_empty(temp / "elsewhere"));
    EXPECT_FALSE(fs::exists(temp / "bag.moved" / "data" / "notes.txt"));
}

// The bag folder's owner swaps it for a link the moment it is made, before the
// export opens it (the export waits, traced, at the return of its mkdir): the
// folder the link leads to receives nothing.
TEST_F(BagExport, ABagFolderSwappedBetweenItsMakingAndItsOpeningReceivesNothing) {
    writeManifest(archive, withAChunk({}));
    writeFile(archive / "notes.txt", "notes");
    fs::create_directories(temp / "elsewhere");
    bool swapped = false;
    const auto swapOnceMade = [&] {
        // The action runs after each traced call that makes a folder, so it waits until the bag
        // itself exists and then acts once. symlink_status keeps a link to a folder from passing
        // as the folder.
        if (swapped || !fs::is_directory(fs::symlink_status(bag))) return;
        fs::rename(bag, temp / "bag.moved");
        fs::create_directory_symlink(temp / "elsewhere", bag);
        swapped = true;
    };
    // The export runs in a child process whose memory the parent does not see, so the message
    // comes back through a file.
    const fs::path reported = temp / "error.txt";
    // A folder can be made through either system call, so both are watched; some architectures
    // have no SYS_mkdir, hence the condition.
    std::vector<long> makeFolder{SYS_mkdirat};
#ifdef SYS_mkdir
    makeFolder.push_back(SYS_mkdir);
#endif
    const std::optional<int> status = test::runPausingAfterCalls(
        [&] {
            writeFile(reported, test::errorOf([&] { exportBag(archive, bag); }));
            return 0;
        },
        makeFolder, swapOnceMade);
    if (!status) GTEST_SKIP() << "this system refuses to trace a child process";
    ASSERT_EQ(*status, 0);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(readFile(reported), "cannot open the bag folder " + bag.string() +
                                      ": it was replaced by something else as it was made");
    EXPECT_TRUE(fs::is_empty(temp / "elsewhere"));
    // Not even the folder the export made itself receives a file, since the export stops before it
    // writes.
    EXPECT_TRUE(fs::is_empty(temp / "bag.moved"));
}

TEST(BagManifestPath, EncodesPercentAndLineBreaksOnly) {
    // The space and the slash stay as they are, and so do the bytes of non-ASCII letters, in
    // keeping with the UTF-8 encoding that bagit.txt declares.
    EXPECT_EQ(bagit::encodeManifestPath("a b/c%d\ne\rf"), "a b/c%25d%0Ae%0Df");
    EXPECT_EQ(bagit::encodeManifestPath("ünï"), "ünï");
}

}  // namespace
}  // namespace tvn
