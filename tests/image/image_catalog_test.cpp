/*
 * Checks the catalogue of an image's files: how a filesystem tree becomes rows, what is kept when
 * something is damaged or a limit is reached, and how the text form is written and read back. The
 * walk's rules are tried on an in-memory reader handed to detail::catalogVolume. Other tests use a
 * real ext4 volume, plain and archived, and compare the serialized text, which covers rows, notes,
 * order and the partial flag at once. The last group runs small shell scripts as workers and looks
 * at what a refresh leaves in the archive directory.
 */
#include "image/image_catalog.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

#include "archive/chunk_fixture.h"
#include "archive/sha256_inventory.h"
#include "filesystems/file_image_source.h"
#include "image/archive_image_source.h"
#include "image/checked_archive_read.h"
#include "image/image_archive_fixture.h"
#include "image/registry.h"
#include "image/volumes.h"
#include "image/without_hints.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

// 64 lower-case hex digits, a form the serializer and the parser both accept; for tests where it
// does not matter which image the catalogue belongs to.
const std::string kSha(64, 'a');

// A reader over a tree given as paths, for the walk's rules.
class TreeReader : public FilesystemReader {
public:
    // What the reader answers for one path. The children are full paths, themselves keys of the
    // node map, and a listError that is not empty makes list throw it.
    struct Node {
        ImageFile file;
        std::vector<std::string> children;
        std::vector<ImageFile> streams;
        FileLayout layout;
        std::string listError;
    };
    // Keyed by path without a leading slash, the root being the empty string. A std::map keeps
    // references to its elements valid when others are added, which dir and file rely on: link may
    // insert the parent while they hold their own node.
    std::map<std::string, Node> nodes;
    std::vector<std::string> issues;
    // When set, find throws it for whatever path is asked, the root included.
    std::string findError;

    // The id is how the walk recognises a directory it is already inside, so give each directory
    // its own unless a cycle is what the test wants.
    Node& dir(const std::string& path, std::uint64_t id) {
        Node& n = nodes[path];
        n.file.path = path;
        n.file.directory = true;
        n.file.id = id;
        link(path);
        return n;
    }
    // A parent that was not added yet gets a bare node from link, with neither its directory flag
    // nor a link to its own parent, so add each folder with dir too.
    Node& file(const std::string& path, std::uint64_t size) {
        Node& n = nodes[path];
        n.file.path = path;
        n.file.size = size;
        link(path);
        return n;
    }

    ImageFile find(const std::string& path) override {
        if (!findError.empty()) throw ToolError(findError);
        // A path that was never added ends in std::out_of_range from at, not in a ToolError, so a
        // slip in a test's tree does not pass for a read error.
        return nodes.at(normalizeImagePath(path)).file;
    }
    std::vector<ImageFile> list(const ImageFile& directory) override {
        const Node& n = nodes.at(directory.path);
        if (!n.listError.empty()) throw ToolError(n.listError);
        std::vector<ImageFile> out;
        // Children come in the order the test added them, not sorted; the expected row orders
        // below depend on it.
        for (const std::string& child : n.children) out.push_back(nodes.at(child).file);
        return out;
    }
    FileLayout layout(const ImageFile& file) override { return nodes.at(file.path).layout; }
    std::vector<ImageFile> namedStreams(const ImageFile& file) override {
        return nodes.at(file.path).streams;
    }
    std::vector<BadRegion> allocatedRanges() override { return {}; }
    std::vector<std::string> volumeIssues() const override { return issues; }
    std::string name() const override { return "TreeFS"; }
    std::vector<ReceiptField> receiptFields(const ImageFile&) const override { return {}; }

private:
    // Enters the path in its parent's list: "docs/letter.txt" goes under "docs", and "docs" under
    // the root "". The root has no parent and is skipped. The search before the push keeps a path
    // that is added twice from being listed twice.
    void link(const std::string& path) {
        if (path.empty()) return;
        const auto slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
        auto& siblings = nodes[parent].children;
        if (std::find(siblings.begin(), siblings.end(), path) == siblings.end()) siblings.push_back(path);
    }
};

// Walks the tree as volume 2 under the default budget. The hash has to be filled in here, since
// serializeImageCatalog refuses a catalogue without a proper one.
ImageCatalog walk(TreeReader& reader) {
    ImageCatalog catalog;
    catalog.imageSha256 = kSha;
    detail::catalogVolume(catalog, reader, 2);
    return catalog;
}

TEST(ImageCatalog, WalksDepthFirstWithStreamsAfterTheirOwner) {
    TreeReader reader;
    reader.dir("", 2);
    reader.dir("docs", 10);
    TreeReader::Node& letter = reader.file("docs/letter.txt", 100);
    // The stream starts as a copy of its owner's record, so it keeps the owner's path and differs
    // in stream name and size alone.
    ImageFile stream = letter.file;
    stream.streamName = "Zone.Identifier";
    stream.size = 26;
    letter.streams = {stream};
    // Gaps are pairs of offset and length: 300 + 200 bytes of the 1000 are lost, hence the gap
    // total of 500 expected below. For gone.bin the one gap covers all 10 bytes, which goes with
    // the state missing.
    reader.file("docs/damaged.bin", 1000).layout = {
        {}, {}, {{0, 300}, {500, 200}}, FileState::partial, "some sectors lost"};
    reader.file("gone.bin", 10).layout = {{}, {}, {{0, 10}}, FileState::missing, "all sectors lost"};
    reader.file("odd.bin", 5).file.unsupportedReason = "compressed with an unknown method";
    reader.file("top.txt", 1);

    const ImageCatalog catalog = walk(reader);
    // One string per row, kind:path and then :stream where there is one. A folder's row stands
    // before its contents, and the whole of docs is done before gone.bin. The numbered entries
    // checked below follow this list, 4 being damaged.bin.
    std::vector<std::string> order;
    for (const auto& e : catalog.entries)
        order.push_back(e.kind + ":" + e.path + (e.stream.empty() ? "" : ":" + e.stream));
    EXPECT_EQ(order,
              (std::vector<std::string>{"directory:", "directory:docs", "file:docs/letter.txt",
                                        "stream:docs/letter.txt:Zone.Identifier", "file:docs/damaged.bin",
                                        "file:gone.bin", "file:odd.bin", "file:top.txt"}));
    EXPECT_EQ(catalog.entries[4].recoverability, FileState::partial);
    EXPECT_EQ(catalog.entries[4].gapBytes, 500u);
    EXPECT_EQ(catalog.entries[5].recoverability, FileState::missing);
    EXPECT_EQ(catalog.entries[6].recoverability, FileState::metadataOnly);
    EXPECT_EQ(catalog.entries[6].note, "compressed with an unknown method");
    EXPECT_EQ(catalog.entries[0].filesystem, "TreeFS");
    EXPECT_EQ(catalog.entries[0].volume, 2u);
    // The reader names no issue of its own here; the flag comes from the rows that are not intact.
    EXPECT_TRUE(catalog.partial);
    // What the builder writes, the parser reads back unchanged.
    const ImageCatalog parsed = parseImageCatalog(serializeImageCatalog(catalog));
    ASSERT_EQ(parsed.entries.size(), catalog.entries.size());
    EXPECT_EQ(parsed.entries[3].stream, "Zone.Identifier");
    EXPECT_EQ(parsed.entries[4].note, "some sectors lost");
    EXPECT_TRUE(parsed.partial);
}

TEST(ImageCatalog, CyclesDepthAndBadListingsBecomeMetadataOnly) {
    TreeReader reader;
    reader.dir("", 2);
    reader.dir("loop", 7);
    reader.dir("loop/again", 7);  // the same directory once more, below itself
    reader.dir("broken", 8).listError = "directory block unreadable";
    // Builds a chain of 65 nested folders. Their ids, 100 and then 102 to 165, are all different
    // and clash with neither 7 nor 8, so the chain can be cut by the depth limit but not by the
    // cycle rule.
    std::string deep = "d";
    reader.dir(deep, 100);
    for (int depth = 2; depth <= 65; ++depth) {
        deep += "/d";
        reader.dir(deep, 100 + depth);
    }
    const ImageCatalog catalog = walk(reader);
    std::map<std::string, ImageCatalogEntry> byPath;
    // The path alone is enough as a key because this tree has no streams.
    for (const auto& e : catalog.entries) byPath[e.path] = e;
    EXPECT_EQ(byPath["loop"].recoverability, FileState::intact);
    EXPECT_EQ(byPath["loop/again"].recoverability, FileState::metadataOnly);
    EXPECT_EQ(byPath["loop/again"].note, "aliased or cyclic catalog directory");
    EXPECT_EQ(byPath["broken"].note, "directory block unreadable");
    // The directory at depth 64 is listed; its child is not, and it says why.
    const std::string at64 = deep.substr(0, deep.size() - 2);
    // Asked before the lookup with [], which would itself add an empty row for a path that is not
    // there.
    ASSERT_TRUE(byPath.contains(at64));
    EXPECT_FALSE(byPath.contains(deep));
    EXPECT_EQ(byPath[at64].note, "image catalog depth exceeded");
    EXPECT_TRUE(catalog.partial);
    // Rows cut short by a cycle, a bad listing or the depth limit must still satisfy the parser's
    // rules, or one bad folder would make the whole catalogue unreadable.
    EXPECT_NO_THROW(parseImageCatalog(serializeImageCatalog(catalog)));
}

// A catalogue that reaches its limit, by entries or by bytes, keeps what it
// listed, names the folder it could not finish and is partial; a volume after
// it gets its own line; the text reads back.
TEST(ImageCatalog, ALimitKeepsWhatWasListedAndNamesTheUnfinishedFolder) {
    TreeReader reader;
    reader.dir("", 2);
    reader.dir("a", 10);
    reader.file("a/1", 1);
    reader.dir("a/b", 11);
    // The walk gives 25 rows: the root, a, a/1, a/b, the files f0 to f19, and z. A cut after 10
    // rows falls behind f5 and one after 7 rows behind f2, both inside a/b.
    for (int i = 0; i < 20; ++i) reader.file("a/b/f" + std::to_string(i), 1);
    reader.file("z", 1);
    const auto rowBytes = [](const ImageCatalog& full, std::size_t rows) {
        // The budget the first `rows` rows take in the text.
        ImageCatalog head = full;
        head.entries.resize(rows);
        // Issue rows would stand before the trailer too and be counted as entry bytes.
        head.issues.clear();
        head.partial = false;
        std::string text = serializeImageCatalog(head);
        // What lies between the header line and the trailer, newlines of the rows included. The
        // header takes 89 bytes and its newline, so with a trailer starting at byte 300 the result
        // is 300 - 89 - 1 = 210.
        return text.size() - text.find('\n') - 1 - (text.size() - text.rfind("complete"));
    };
    const ImageCatalog whole = walk(reader);
    ASSERT_EQ(whole.entries.size(), 25u);
    ASSERT_FALSE(whole.partial);
    // All bits set means no limit on that side, so that one limit at a time decides. The 3 bytes
    // beyond the seventh row are too few for an eighth, which must be dropped whole instead of
    // being cut. When the root itself is unfinished the message names "/" alone, as no folder lies
    // above it.
    const struct {
        const char* label;
        std::uint64_t entries;
        std::uint64_t bytes;
        std::size_t kept;
        std::string unfinished;
    } cases[] = {
        {"entries: inside a/b", 10, ~std::uint64_t{0}, 10, "/a/b and of the folders above it"},
        {"bytes: inside a/b", ~std::uint64_t{0}, rowBytes(whole, 7) + 3, 7,
         "/a/b and of the folders above it"},
        {"entries: none at all", 0, ~std::uint64_t{0}, 0, "/"},
        {"entries: the root only", 1, ~std::uint64_t{0}, 1, "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ImageCatalog catalog;
        catalog.imageSha256 = kSha;
        detail::CatalogBudget budget;
        budget.entries = c.entries;
        budget.bytes = c.bytes;
        detail::catalogVolume(catalog, reader, 2, budget);
        ASSERT_EQ(catalog.entries.size(), c.kept);
        // The kept rows are the beginning of the unlimited walk: a limit ends the list but does
        // not reorder it or leave holes.
        for (std::size_t i = 0; i < c.kept; ++i) EXPECT_EQ(catalog.entries[i].path, whole.entries[i].path);
        EXPECT_TRUE(catalog.partial);
        ASSERT_EQ(catalog.issues.size(), 1u);
        EXPECT_EQ(catalog.issues[0].volume, 2u);
        EXPECT_EQ(catalog.issues[0].path, "TreeFS");
        EXPECT_EQ(catalog.issues[0].message,
                  "image catalog size limit reached: the listing of " + c.unfinished + " is not finished");
        // A second volume has no room left: it says so too.
        detail::catalogVolume(catalog, reader, 3, budget);
        EXPECT_EQ(catalog.entries.size(), c.kept);
        ASSERT_EQ(catalog.issues.size(), 2u);
        EXPECT_EQ(catalog.issues[1].volume, 3u);
        // A catalogue cut by the limit, even one without a single entry, must still be accepted by
        // the parser.
        EXPECT_EQ(parseImageCatalog(serializeImageCatalog(catalog)).entries.size(), c.kept);
    }
}

TEST(ImageCatalog, AnInconsistentLayoutIsKeptAsMetadataOnly) {
    TreeReader reader;
    reader.dir("", 2);
    // Called intact and yet 4 of its bytes are a gap: state and gaps contradict each other.
    reader.file("a", 10).layout = {{}, {}, {{0, 4}}, FileState::intact, ""};
    // The gaps add up to 16 bytes in a file of 10, so no gap total can be given for it.
    reader.file("b", 10).layout = {{}, {}, {{0, 8}, {8, 8}}, FileState::partial, ""};
    const ImageCatalog catalog = walk(reader);
    // Entry 0 is the root, so a is entry 1 and b is entry 2.
    EXPECT_EQ(catalog.entries[1].recoverability, FileState::metadataOnly);
    EXPECT_EQ(catalog.entries[2].note, "invalid catalog gap total");
    EXPECT_NO_THROW(parseImageCatalog(serializeImageCatalog(catalog)));
}

// A folder's state is what its reader says of its listing once it is listed:
// partial with the reader's detail when the listing came through a failed
// check, its entries walked all the same; any other state than intact or
// partial is the reader's inconsistency.
TEST(ImageCatalog, AFolderTakesTheStateItsReaderGivesItsListing) {
    TreeReader reader;
    reader.dir("", 2).layout = {
        {}, {}, {}, FileState::partial, "read through leaf 9, which fails its checksum"};
    reader.dir("sound", 3);
    reader.file("sound/a.txt", 4);
    reader.dir("doubtful", 4).layout = {{}, {}, {}, FileState::partial, "listed without a damaged entry"};
    reader.file("doubtful/b.txt", 4);
    // A folder called missing although list would still return its child: the walk has to refuse
    // the state and leave the child out, as the last check shows.
    reader.dir("odd", 5).layout = {{}, {}, {}, FileState::missing, ""};
    reader.file("odd/c.txt", 4);
    const ImageCatalog catalog = walk(reader);
    std::map<std::string, ImageCatalogEntry> byPath;
    // The rows are taken from the parsed text, so this also shows that a partial folder with a gap
    // of 0 passes the parser's state rules.
    for (const ImageCatalogEntry& e : parseImageCatalog(serializeImageCatalog(catalog)).entries)
        byPath[e.path] = e;
    EXPECT_EQ(byPath.at("").recoverability, FileState::partial);
    EXPECT_EQ(byPath.at("").note, "read through leaf 9, which fails its checksum");
    EXPECT_EQ(byPath.at("sound").recoverability, FileState::intact);
    EXPECT_TRUE(byPath.at("sound").note.empty());
    EXPECT_EQ(byPath.at("doubtful").recoverability, FileState::partial);
    EXPECT_EQ(byPath.at("doubtful").note, "listed without a damaged entry");
    EXPECT_EQ(byPath.at("doubtful").kind, "directory");
    EXPECT_EQ(byPath.at("doubtful").gapBytes, 0u);
    // A partial folder's entries are its own: each keeps the state its layout gives.
    EXPECT_EQ(byPath.at("doubtful/b.txt").recoverability, FileState::intact);
    EXPECT_EQ(byPath.at("sound/a.txt").recoverability, FileState::intact);
    EXPECT_EQ(byPath.at("odd").recoverability, FileState::metadataOnly);
    EXPECT_EQ(byPath.at("odd").note, "filesystem reader reported an inconsistent folder state");
    EXPECT_FALSE(byPath.contains("odd/c.txt"));
}

TEST(ImageCatalog, AnImageOfNoKnownFilesystemGivesOneIssue) {
    // The vector is filled with zeros, in which neither a partition table nor a filesystem is
    // found; the image as a whole then counts as volume 1.
    test::MemoryImageSource source(std::vector<std::byte>(64 * 1024));
    const ImageCatalog catalog = buildImageCatalog(source, 512, kSha);
    EXPECT_TRUE(catalog.entries.empty());
    ASSERT_EQ(catalog.issues.size(), 1u);
    EXPECT_EQ(catalog.issues[0].volume, 1u);
    EXPECT_EQ(catalog.issues[0].path, "unsupported filesystem");
    EXPECT_EQ(catalog.issues[0].message,
              "unsupported filesystem; use whole-image extract or mounting for this volume");
    // The trailer holds the number of entries, not of issues, and then the partial flag: one issue
    // and no entry give 0 and 1.
    EXPECT_EQ(
        serializeImageCatalog(catalog),
        "tolvane-image-catalog-v1\t" + kSha +
            "\nissue\t1\tunsupported filesystem\tunsupported filesystem; use whole-image extract or mounting "
            "for this volume\ncomplete\t0\t1\n");
}

// What a reader names about its volume as a whole becomes the volume's issue
// rows, after its entries; also when its root cannot be found.
TEST(ImageCatalog, AReadersVolumeIssuesBecomeIssueRows) {
    TreeReader reader;
    reader.dir("", 2);
    reader.file("a.txt", 5);
    reader.issues = {"bitmap of group 0 is not used", "the log was not replayed"};
    const ImageCatalog catalog = walk(reader);
    EXPECT_EQ(catalog.entries.size(), 2u);
    EXPECT_TRUE(catalog.partial);
    ASSERT_EQ(catalog.issues.size(), 2u);
    EXPECT_EQ(catalog.issues[1].volume, 2u);
    EXPECT_EQ(catalog.issues[1].path, "TreeFS");
    EXPECT_EQ(catalog.issues[1].message, "the log was not replayed");
    EXPECT_EQ(parseImageCatalog(serializeImageCatalog(catalog)).issues.size(), 2u);

    TreeReader rootless;
    rootless.issues = {"the log was not replayed"};
    // find now throws before any row is made. The error has to reach the caller, but by then the
    // reader's issue must already stand in the catalogue, which the caller still holds.
    rootless.findError = "root inode is unreadable";
    ImageCatalog failed;
    failed.imageSha256 = kSha;
    EXPECT_THROW(detail::catalogVolume(failed, rootless, 1), ToolError);
    ASSERT_EQ(failed.issues.size(), 1u);
    EXPECT_EQ(failed.issues[0].message, "the log was not replayed");
}

// Files in 40 folders, made into an ext4 volume of 24 MiB by mkfs.ext4; its
// raw bytes.
std::string makeExtVolume(const std::filesystem::path& dir) {
    // Each folder gets 20 files of 2000 to 21000 bytes, 230000 bytes together, so the tree holds
    // 9.2 MB and fits the volume of 24 MiB. Files 0, 5, 10 and 15 go into inner, the other 16
    // beside it. Whoever raises these numbers has to watch the volume's size, the inode count
    // given to mkfs.ext4 and the row count expected below.
    for (int d = 0; d < 40; ++d) {
        const std::filesystem::path folder = dir / "tree" / ("folder " + std::to_string(d));
        std::filesystem::create_directories(folder / "inner");
        for (int f = 0; f < 20; ++f)
            test::writeFile(folder / (f % 5 == 0 ? "inner" : "") / ("file " + std::to_string(f)),
                            test::makeData(test::DataKind::random, 2000 + 1000 * f, 100 * d + f));
    }
    const std::filesystem::path image = dir / "ext4.img";
    // resize_file works on an existing file only, so an empty one is made first and then grown.
    test::writeFile(image, "");
    std::filesystem::resize_file(image, 24 << 20);
    // With -d mkfs.ext4 fills the volume from the directory itself, so nothing has to be mounted
    // and no root rights are needed; -F lets it work on a plain file.
    const test::CommandResult made = test::runCommand(
        {"mkfs.ext4", "-q", "-F", "-N", "2048", "-d", (dir / "tree").string(), image.string()});
    if (made.status != 0) throw std::runtime_error("mkfs.ext4 failed: " + made.err);
    return test::readFile(image);
}

// An ext4 volume archived in small frames: its reader announces the inode
// tables and directories before the walk, so each frame is decoded at most once
// and far less than by a walk that reads on demand, going back and forth; the
// rows are those read straight from the image.
TEST(ImageCatalog, AnExtVolumeInAnArchiveIsDecodedAheadFrameByFrame) {
    test::TempDir dir;
    const std::string raw = makeExtVolume(dir.path());
    // 24 MiB in chunks of 8 MiB make 3 chunks of 16 frames each.
    test::makeImageArchive(dir.path() / "archive", raw, {.chunkRawBytes = 8 << 20, .frameSpan = 512 * 1024});
    std::vector<std::byte> bytes(raw.size());
    std::memcpy(bytes.data(), raw.data(), raw.size());
    test::MemoryImageSource plain(std::move(bytes));
    const ImageCatalog straight = buildImageCatalog(plain, 512, kSha);
    // The root and lost+found, 40 folders with an inner folder each, and 800 files: 882 rows.
    ASSERT_EQ(straight.entries.size(), 2 + 40 * 2 + 40 * 20u);  // with lost+found
    ASSERT_FALSE(straight.partial);
    const std::string expected = serializeImageCatalog(straight);

    const ArchiveImageSourceOptions options{.pageBytes = 64 * 1024, .cacheBytes = 32 << 20};
    ArchiveImageSource hinted(dir.path() / "archive", options);
    EXPECT_EQ(serializeImageCatalog(buildImageCatalog(hinted, 512, kSha)), expected);
    // The bound is the size of the whole image; going back to frames already dropped from memory
    // would add to this count again.
    EXPECT_LE(hinted.bytesDecoded(), raw.size());
    EXPECT_LE(hinted.peakMemoryBytes(), hinted.cacheBytes());

    ArchiveImageSource onDemand(dir.path() / "archive", options);
    // The steps from discovery to walk are taken one by one here, because buildImageCatalog leaves
    // no place to put a wrapper between the reader and the walk.
    const VolumeDiscovery discovery = discoverImageVolumes(onDemand, 512);
    ASSERT_EQ(discovery.volumes.size(), 1u);
    const std::unique_ptr<FilesystemReader> reader = openFilesystem(onDemand, discovery.volumes[0]);
    test::WithoutHints unhinted(*reader);
    ImageCatalog walked;
    walked.imageSha256 = kSha;
    // The image holds a single volume, so it must be numbered 1 for the rows to match those from
    // buildImageCatalog.
    detail::catalogVolume(walked, unhinted, 1);
    EXPECT_EQ(serializeImageCatalog(walked), expected);
    // Decoders standing in several frames let even the walk on demand decode
    // each frame about once here; the hints never cost more.
    EXPECT_GE(onDemand.bytesDecoded(), hinted.bytesDecoded());
}

// The catalogue of an archive hashes its chunks beside the walk, yet gives
// exactly what a walk on a source that hashes each chunk first gives: the same
// rows for an intact archive, and for a damaged one the same rows, messages or
// error, whether the damage breaks frames the walk reads or only a chunk's hash.
TEST(ImageCatalog, AnArchiveCatalogueIsWhatAWalkOnHashedChunksGives) {
    test::TempDir dir;
    const std::string raw = makeExtVolume(dir.path());
    // Turns a run into one string, the catalogue's text or "error: " and the message, so that two
    // runs can be compared whether they succeed or fail. errorOf returns "(no error)" when nothing
    // was thrown.
    const auto outcome = [](const std::function<ImageCatalog()>& build) {
        std::string text;
        const std::string error = test::errorOf([&] { text = serializeImageCatalog(build()); });
        return error == "(no error)" ? text : "error: " + error;
    };
    enum class Damage { none, frame, seekTable };
    const struct {
        Damage damage;
        std::size_t chunk;
    } cases[] = {{Damage::none, 0}, {Damage::frame, 0}, {Damage::frame, 1}, {Damage::seekTable, 1}};
    for (const auto& c : cases) {
        const std::filesystem::path archive = dir.path() / "archive";
        // The damage stays in the files, so each case starts from a newly written archive.
        std::filesystem::remove_all(archive);
        const ArchiveManifest manifest =
            test::makeImageArchive(archive, raw, {.chunkRawBytes = 8 << 20, .frameSpan = 512 * 1024});
        const std::filesystem::path chunk = archive / manifest.chunks[c.chunk].filename;
        std::string bytes = test::readFile(chunk);
        // Inverting all bits gives a different byte whatever stood there. The manifest was written
        // before, so it still holds the hash of the undamaged chunk.
        if (c.damage == Damage::frame) bytes[1000] = static_cast<char>(~bytes[1000]);
        // The seek table's last byte ends its magic: the frames are found by a scan.
        if (c.damage == Damage::seekTable) bytes.back() = static_cast<char>(~bytes.back());
        test::writeFile(chunk, bytes);
        const std::string strict = outcome([&] {
            ArchiveImageSource source(archive);
            // The image hash goes into the header line, so it has to be the manifest's own; with
            // kSha the two texts would differ even for an intact archive.
            return buildImageCatalog(source, 512, manifest.raw_image_sha256);
        });
        const std::string label =
            std::to_string(static_cast<int>(c.damage)) + " in " + std::to_string(c.chunk);
        EXPECT_EQ(outcome([&] { return catalogArchiveImage(archive); }), strict) << label;
        // Compared in both directions: each damage must be reported, and the intact archive must
        // not be. Without this, two runs that both overlooked the damage would still agree.
        EXPECT_EQ(strict.find("image chunk is missing or damaged") != std::string::npos,
                  c.damage != Damage::none)
            << label << "\n"
            << strict.substr(0, 2000);
    }
}

// An archive of `raw` in chunks of 4 MiB; when damaged, the second chunk's
// seek-table magic is flipped, which only the chunk's hash sees.
std::filesystem::path checkedReadArchive(const test::TempDir& dir, const std::string& raw, bool damaged) {
    // Two directory names, so that both kinds can stand in one temporary directory.
    const std::filesystem::path archive = dir.path() / (damaged ? "damaged" : "intact");
    const ArchiveManifest manifest =
        test::makeImageArchive(archive, raw, {.chunkRawBytes = 4 << 20, .frameSpan = 1 << 20});
    if (damaged) {
        // The raw image must be longer than 4 MiB, or there is no second chunk to damage.
        const std::filesystem::path chunk = archive / manifest.chunks[1].filename;
        std::string bytes = test::readFile(chunk);
        bytes.back() = static_cast<char>(~bytes.back());
        test::writeFile(chunk, bytes);
    }
    return archive;
}

// The budget a caller gives the checked read is the one both of its sources
// keep: the one that hashes beside its reads and, after a failed hash, the
// strict one that reads again.
TEST(ImageCatalog, TheCheckedReadKeepsTheCallersBudgetOnBothRuns) {
    test::TempDir dir;
    // 6 MiB make one chunk of 4 MiB and one of 2 MiB, so the last byte, which the callback reads,
    // lies in the chunk that gets damaged.
    const std::string raw(6 << 20, 'x');
    for (const bool damaged : {false, true}) {
        const std::filesystem::path archive = checkedReadArchive(dir, raw, damaged);
        // Kept outside the callback, which may be run twice: each run adds the budget it was
        // given.
        std::vector<std::uint64_t> budgets;
        readArchiveImageChecked(
            archive,
            [&](ArchiveImageSource& source) {
                budgets.push_back(source.cacheBytes());
                std::byte byte{};
                // The strict run refuses the damaged chunk: what matters is its budget.
                test::errorOf([&] { source.readInto(raw.size() - 1, &byte, 1); });
            },
            96ull << 20);
        // Checks the number of runs together with the budgets: one value of 96 MiB for the intact
        // archive, two for the damaged one.
        EXPECT_EQ(budgets, std::vector<std::uint64_t>(damaged ? 2 : 1, 96ull << 20)) << damaged;
    }
}

// Whatever the first, unchecked run throws on a tampered chunk (a reader may
// meet its bytes with more than a ToolError), the hashes decide: a damaged
// chunk runs the read again on the strict source, an intact one lets the error
// through.
TEST(ImageCatalog, TheCheckedReadAsksTheHashesWhateverTheFirstRunThrows) {
    test::TempDir dir;
    const std::string raw(6 << 20, 'x');
    for (const bool damaged : {false, true}) {
        const std::filesystem::path archive = checkedReadArchive(dir, raw, damaged);
        int runs = 0;
        const std::string error = test::errorOf([&] {
            readArchiveImageChecked(archive, [&](ArchiveImageSource& source) {
                std::byte byte{};
                // Counted before the read, so that a run whose read throws is counted as well.
                ++runs;
                source.readInto(raw.size() - 1, &byte, 1);
                // Thrown on the first run only. Any error seen after a second run must therefore
                // come from the strict source, which refuses the damaged chunk in readInto.
                if (runs == 1) throw std::length_error("vector::_M_default_append");
            });
        });
        EXPECT_EQ(runs, damaged ? 2 : 1) << damaged;
        if (damaged)
            EXPECT_NE(error.find("image chunk is missing or damaged"), std::string::npos) << error;
        else
            EXPECT_NE(error.find("vector::_M_default_append"), std::string::npos) << error;
    }
}

TEST(ImageCatalogText, EscapesEveryByteThatCouldBreakARow) {
    ImageCatalog catalog;
    catalog.imageSha256 = kSha;
    // A tab cannot stand in a path (no host allows it in a name), but a note may hold one.
    catalog.entries.push_back({1, "FAT32", "b%c\xE9", "", "file", FileState::metadataOnly, "a\tb\nc", 3, 0});
    catalog.partial = true;
    const std::string text = serializeImageCatalog(catalog);
    // The percent sign is escaped too, as %25; otherwise a name that contains "%0A" would be read
    // back as a newline. The lone byte E9 is not valid UTF-8 and becomes %E9. The note is the last
    // field, so a newline follows it instead of a tab.
    EXPECT_NE(text.find("\tb%25c%E9\t"), std::string::npos) << text;
    EXPECT_NE(text.find("\ta%09b%0Ac\n"), std::string::npos) << text;
    const ImageCatalog parsed = parseImageCatalog(text);
    EXPECT_EQ(parsed.entries[0].path, "b%c\xE9");
    EXPECT_EQ(parsed.entries[0].note, "a\tb\nc");
    // The writer checks the hash as the parser does, so a catalogue with a bad identity fails
    // before there is any text.
    EXPECT_EQ(test::errorOf([&] {
                  serializeImageCatalog({"ABC", {}, {}, false});
              }),
              "image catalog requires an image SHA-256");
}

// Puts a valid header before the rows and ends each row with a newline. The trailer is added as
// given and must bring its own newline; an empty one leaves a text that stops after its last row.
std::string catalogText(const std::vector<std::string>& rows, const std::string& trailer) {
    std::string text = "tolvane-image-catalog-v1\t" + kSha + "\n";
    for (const auto& row : rows) text += row + "\n";
    return text + trailer;
}

TEST(ImageCatalogText, RefusesEverythingThatBreaksTheRules) {
    // Ten fields with tabs between them: the word entry, volume, filesystem, path, stream, kind,
    // size, state, gap and note. The stream and the note are empty here, hence the double tab and
    // the one at the end.
    const std::string fileRow = "entry\t1\tFAT32\ta.txt\t\tfile\t10\tintact\t0\t";
    // The message tells which check has to fire. The upper-case hash also lacks a trailer, so the
    // header must be checked first. The three state cases all have a size of 10: missing with a
    // gap of 9, partial with 10 and intact with 1 are refused, as a missing file must be all gap,
    // a partial one less than all, and an intact one none.
    const struct {
        const char* what;
        std::string text;
        const char* error;
    } cases[] = {
        {"empty", "", "empty image catalog"},
        {"bad header", "tolvane-image-catalog-v2\t" + kSha + "\ncomplete\t0\t0\n",
         "invalid image catalog header"},
        {"upper-case sha", "tolvane-image-catalog-v1\t" + std::string(64, 'A') + "\n",
         "invalid image catalog header"},
        {"no trailer", catalogText({fileRow}, ""), "incomplete image catalog"},
        {"line after trailer", catalogText({}, "complete\t0\t0\n\n"),
         "invalid image catalog trailer or row size"},
        {"count one short", catalogText({fileRow}, "complete\t0\t0\n"), "invalid image catalog completion"},
        {"bad partial flag", catalogText({}, "complete\t0\t2\n"), "invalid image catalog completion"},
        {"issue without partial", catalogText({"issue\t1\tx\ty"}, "complete\t0\t0\n"),
         "incomplete image catalog"},
        {"volume 0", catalogText({"entry\t0\tF\ta\t\tfile\t1\tintact\t0\t"}, "complete\t1\t0\n"),
         "invalid image catalog volume"},
        {"volume 257", catalogText({"issue\t257\tx\ty"}, "complete\t0\t1\n"), "invalid image catalog volume"},
        {"plus sign", catalogText({"entry\t1\tF\ta\t\tfile\t+1\tintact\t0\t"}, "complete\t1\t0\n"),
         "invalid image catalog number"},
        {"empty size", catalogText({"entry\t1\tF\ta\t\tfile\t\tintact\t0\t"}, "complete\t1\t0\n"),
         "invalid image catalog number"},
        {"lower-case escape", catalogText({"entry\t1\tF\ta%e9\t\tfile\t1\tintact\t0\t"}, "complete\t1\t0\n"),
         "invalid catalog escape"},
        {"truncated escape", catalogText({"entry\t1\tF\ta%E\t\tfile\t1\tintact\t0\t"}, "complete\t1\t0\n"),
         "truncated catalog escape"},
        {"NUL", catalogText({"entry\t1\tF\ta%00\t\tfile\t1\tintact\t0\t"}, "complete\t1\t0\n"),
         "NUL in image catalog"},
        {"missing with gap below size",
         catalogText({"entry\t1\tF\ta\t\tfile\t10\tmissing\t9\t"}, "complete\t1\t0\n"),
         "inconsistent image catalog recoverability"},
        {"partial all gap", catalogText({"entry\t1\tF\ta\t\tfile\t10\tpartial\t10\t"}, "complete\t1\t0\n"),
         "inconsistent image catalog recoverability"},
        {"intact with gap", catalogText({"entry\t1\tF\ta\t\tfile\t10\tintact\t1\t"}, "complete\t1\t0\n"),
         "inconsistent image catalog recoverability"},
        {"repeated path", catalogText({fileRow, fileRow}, "complete\t2\t0\n"),
         "inconsistent image catalog entry"},
        {"file at root", catalogText({"entry\t1\tF\t\t\tfile\t1\tintact\t0\t"}, "complete\t1\t0\n"),
         "inconsistent image catalog entry"},
        {"stream without name", catalogText({"entry\t1\tF\ta\t\tstream\t1\tintact\t0\t"}, "complete\t1\t0\n"),
         "inconsistent image catalog entry"},
        {"unknown kind", catalogText({"entry\t1\tF\ta\t\tlink\t1\tintact\t0\t"}, "complete\t1\t0\n"),
         "inconsistent image catalog entry"},
        {"leading slash", catalogText({"entry\t1\tF\t/a\t\tfile\t1\tintact\t0\t"}, "complete\t1\t0\n"),
         "use a relative image path, or / for the root"},
        {"traversal", catalogText({"entry\t1\tF\ta/../b\t\tfile\t1\tintact\t0\t"}, "complete\t1\t0\n"),
         "unsafe image path"},
        {"short row", catalogText({"entry"}, "complete\t0\t0\n"), "invalid image catalog row"},
        {"nine fields", catalogText({"entry\t1\tF\ta\t\tfile\t1\tintact\t0"}, "complete\t1\t0\n"),
         "invalid image catalog entry"},
    };
    // A text that is wrongly accepted fails here too: errorOf then gives "(no error)", which is
    // none of the expected messages.
    for (const auto& c : cases)
        EXPECT_EQ(test::errorOf([&] { parseImageCatalog(c.text); }), c.error) << c.what;
}

TEST(ImageCatalogText, AcceptsWhatTheRulesAllow) {
    // The first two rows share the path a without being a repeat, since the second names a stream.
    // The trailer counts the 4 entries and leaves the issue row out.
    const std::string text = catalogText(
        {"entry\t1\tF\ta\t\tfile\t0010\tintact\t0\t", "entry\t1\tF\ta\tx\tstream\t3\tmissing\t3\t",
         "entry\t1\tF\tb\t\tfile\t5\tmetadata-only\t0\tunreadable", "issue\t2\tunsupported filesystem\tno",
         // Read through metadata that failed a check: partial, with no gap.
         "entry\t1\tF\tc\t\tfile\t10\tpartial\t0\tread%20through%20a%20bad%20inode"},
        "complete\t4\t1\n");
    const ImageCatalog catalog = parseImageCatalog(text);
    EXPECT_EQ(catalog.entries.size(), 4u);
    // The size is written 0010: leading zeros are allowed and the number stays decimal.
    EXPECT_EQ(catalog.entries[0].size, 10u);
    EXPECT_EQ(catalog.entries[3].recoverability, FileState::partial);
    // The writer leaves spaces as they are, but the parser also decodes escapes that were not
    // needed.
    EXPECT_EQ(catalog.entries[3].note, "read through a bad inode");
    EXPECT_TRUE(catalog.partial);
    std::string crlf;
    // The same text with CRLF line ends must give the same number of entries, so the carriage
    // return may not end up in the last field or the trailer.
    for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(parseImageCatalog(crlf).entries.size(), 4u);
}

}  // namespace
}  // namespace tvn

namespace tvn {
namespace {

// An archive whose catalogue refresh runs a stand-in worker script.
class CatalogRefresh : public ::testing::Test {
protected:
    // The temporary directory is opened to other users because, when the tests run as root, the
    // worker runs as the test user and still has to reach its script. Without root there is no
    // user to change to, and caller_ stays empty.
    void SetUp() override {
        ::chmod(temp_.path().c_str(), 0755);
        manifest_ = test::makeImageArchive(dir_, std::string(64 * 1024, 'x'));
        if (tvn::test::runsAsRoot()) caller_.emplace(test::testUserSudoVariables());
    }
    // Members are destroyed in reverse order, so caller_, declared first, would outlive temp_.
    // Resetting it here ends it while the directory still exists.
    void TearDown() override { caller_.reset(); }

    // Writes an executable shell script with the given body. The running number gives each script
    // a file of its own, so one test can use several.
    std::filesystem::path worker(const std::string& body) {
        const std::filesystem::path script = temp_.path() / ("worker" + std::to_string(workers_++));
        test::writeFile(script, "#!/bin/sh\n" + body + "\n");
        ::chmod(script.c_str(), 0755);
        return script;
    }
    // A minimal valid catalogue: no entries, and one issue, which requires the partial flag 1. It
    // holds no percent sign, backslash or single quote, so the tests can pass it to printf inside
    // a quoted shell argument.
    std::string catalogOf(const std::string& sha) {
        return "tolvane-image-catalog-v1\t" + sha +
               "\nissue\t1\tunsupported filesystem\tnone\ncomplete\t0\t1\n";
    }

    std::optional<test::ScopedCaller> caller_;  // the workers run as the test user
    test::TempDir temp_;
    // Built from temp_, which must therefore stay declared before it.
    std::filesystem::path dir_ = temp_.path() / "archive";
    ArchiveManifest manifest_;
    int workers_ = 0;
};

TEST_F(CatalogRefresh, InstallsWhatTheWorkerPrintsAndReadsItBack) {
    const std::string text = catalogOf(manifest_.raw_image_sha256);
    test::writeFile(temp_.path() / "catalog.tsv", text);
    ::chmod((temp_.path() / "catalog.tsv").c_str(), 0644);
    // The worker only prints the file; it is made readable for everyone above because the worker
    // may run as another user.
    const ImageCatalog catalog =
        refreshImageCatalog(dir_, worker("cat '" + (temp_.path() / "catalog.tsv").string() + "'"), {});
    EXPECT_EQ(catalog.issues.size(), 1u);
    // What is installed is the worker's output byte for byte, not a text written anew from the
    // parsed catalogue.
    EXPECT_EQ(test::readFile(dir_ / kImageCatalogFilename), text);
    // Reading back also checks the file against the archive's checksum list, so the refresh must
    // have entered the new file there.
    EXPECT_EQ(readImageCatalog(dir_).issues[0].message, "none");
}

TEST_F(CatalogRefresh, AFailedRefreshLeavesTheArchiveAsItWas) {
    // A good catalogue is installed first, so that the failures below have something they could
    // spoil.
    ASSERT_NO_THROW(
        refreshImageCatalog(dir_, worker("printf '" + catalogOf(manifest_.raw_image_sha256) + "'"), {}));
    const std::string before = test::readFile(dir_ / kImageCatalogFilename);
    const std::string listBefore = test::readFile(dir_ / "MANIFEST.sha256");
    // Three kinds of failure: the worker's exit status, a well-formed catalogue of another image,
    // and output that is no catalogue at all.
    const struct {
        std::string body;
        std::string error;
    } cases[] = {
        {"exit 3", "unelevated image catalog worker failed (exit 3)"},
        {"printf '" + catalogOf(std::string(64, 'b')) + "'",
         "catalog worker returned the wrong image identity"},
        {"echo not a catalogue", "invalid image catalog header"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::errorOf([&] { refreshImageCatalog(dir_, worker(c.body), {}); }), c.error) << c.body;
        EXPECT_EQ(test::readFile(dir_ / kImageCatalogFilename), before);
        // The checksum list is compared as well: had it changed without the catalogue, the old
        // file would no longer match its entry.
        EXPECT_EQ(test::readFile(dir_ / "MANIFEST.sha256"), listBefore);
    }
}

TEST_F(CatalogRefresh, ReadsOnlyATrustedCatalogueOfItsOwnImage) {
    ASSERT_NO_THROW(
        refreshImageCatalog(dir_, worker("printf '" + catalogOf(manifest_.raw_image_sha256) + "'"), {}));
    const std::filesystem::path file = dir_ / kImageCatalogFilename;
    const std::string good = test::readFile(file);
    // The list still holds the hash of the text without the extra newline. The parser would refuse
    // a line after the trailer with another message, so this one shows that the hash is compared
    // before the text is parsed.
    test::writeFile(file, good + "\n");
    EXPECT_EQ(test::errorOf([&] { readImageCatalog(dir_); }).rfind("untrusted image catalog: ", 0), 0u);
    std::filesystem::remove(file);
    test::writeFile(dir_ / "elsewhere.tsv", good);
    // The link leads to the very bytes the list expects, so it is refused for being a link and not
    // for its content.
    std::filesystem::create_symlink("elsewhere.tsv", file);
    EXPECT_EQ(test::errorOf([&] { readImageCatalog(dir_); }), "invalid image catalog file");
    std::filesystem::remove(file);
    std::filesystem::remove(dir_ / "elsewhere.tsv");
    test::writeFile(file, catalogOf(std::string(64, 'c')));
    // With the list brought up to date the hash check passes, and what remains to stop this
    // well-formed catalogue is the comparison of its image hash with the manifest's.
    updateArchiveSha256(dir_, {kImageCatalogFilename});
    EXPECT_EQ(test::errorOf([&] { readImageCatalog(dir_); }), "image catalog belongs to another image");
}

}  // namespace
}  // namespace tvn
