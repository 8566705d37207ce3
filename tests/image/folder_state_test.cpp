// A folder, like a file, is intact only when every check on the way to its
// listing passed: volumes made by each format's own tool, damaged with one edit
// where a folder's records are read, and catalogued whole. Every folder an issue
// line names as read through a failed check, or listed without damaged records,
// is catalogued partial with a note; on the same volume undamaged, every folder
// is intact. Extracting the whole volume records and counts the same folders,
// with the same details.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "filesystems/fat/exfat_builder.h"
#include "filesystems/file_image_source.h"
#include "filesystems/hfs/hfs_fixture.h"
#include "image/file_extraction.h"
#include "image/image_catalog.h"
#include "image/registry.h"
#include "image/volumes.h"
#include "support/mtools_tree.h"
#include "support/test_support.h"
#include "util/bytes.h"

namespace tvn {
namespace folder_state {
namespace {

namespace fs = std::filesystem;

// Throws on a non-zero exit instead of recording a test failure, so a volume tool that fails stops
// the test there, with the tool's own output in the message, before a half-made image can be
// catalogued.
void mustRun(const std::vector<std::string>& argv) {
    const test::CommandResult r = test::runCommand(argv, {}, {"MTOOLS_SKIP_CHECK=1"});
    if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err + r.out);
}

// Returns exactly `length` bytes or throws: a range that runs past the end of the image sets the
// stream's fail bit, as does a file that did not open. Callers can therefore index the result up
// to `length` without checking it.
std::string readAt(const fs::path& image, std::uint64_t offset, std::size_t length) {
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string out(length, '\0');
    in.read(out.data(), static_cast<std::streamsize>(length));
    if (!in) throw std::runtime_error("cannot read " + image.string());
    return out;
}

void writeAt(const fs::path& image, std::uint64_t offset, const std::string& bytes) {
    // Opening for both input and output keeps the rest of the image; output alone would truncate
    // it to nothing. This mode does not create a missing file either, so a wrong path ends in the
    // throw below.
    std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot patch " + image.string());
}

void flipAt(const fs::path& image, std::uint64_t offset) {
    std::string byte = readAt(image, offset, 1);
    // XOR with a non-zero constant changes the byte whatever it held, so the damage is certain. A
    // second flip at the same offset would restore it.
    byte[0] = static_cast<char>(byte[0] ^ 0x5A);
    writeAt(image, offset, byte);
}

// Reads a little-endian number by starting at the highest byte and shifting down to the lowest.
// Bytes 00 02 with width 2 give 0x02, then 0x0200, which is 512. A field reaching beyond the
// string throws through at(), and width must be at most 8 or the high bytes are shifted out.
std::uint64_t le(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = value << 8 | static_cast<std::uint8_t>(bytes.at(at + i));
    return value;
}

fs::path sparseImage(const fs::path& dir, const std::string& name, std::uint64_t bytes) {
    const fs::path image = dir / name;
    // The file has to exist before resize_file can extend it. The added bytes read as zeros, so
    // the tools start from a blank volume.
    test::writeFile(image, "");
    fs::resize_file(image, bytes);
    return image;
}

// A folder of 150 files (several clusters or blocks of records), a small one,
// and a file at the top.
fs::path sourceTree(const fs::path& dir) {
    const fs::path src = dir / "src";
    fs::create_directories(src / "many");
    fs::create_directories(src / "d0ffx");
    // The long names are what make the folder big. On FAT each takes two long-name entries and a
    // short one, 96 bytes, so 150 files and the two dot entries need 14464 bytes: four clusters of
    // 4096, or 29 of 512.
    for (int i = 0; i < 150; ++i)
        test::writeFile(src / "many" / ("file number " + std::to_string(i) + ".txt"),
                        std::to_string(i) + "\n");
    // Three short names keep this folder's records within one block, which
    // breakDirectoryBlockChecksum counts on when it damages a single block.
    for (int i = 0; i < 3; ++i) test::writeFile(src / "d0ffx" / ("f" + std::to_string(i)), "small\n");
    test::writeFile(src / "top.txt", "top\n");
    return src;
}

// `options` are placed after the FAT width and before the image path, which is how each row picks
// its cluster size. The tree is copied in only after formatting, since mkfs.fat makes an empty
// volume.
fs::path makeFat(const fs::path& dir, const std::string& bits, std::uint64_t bytes,
                 const std::vector<std::string>& options) {
    const fs::path src = sourceTree(dir);
    const fs::path image = sparseImage(dir, "fat.img", bytes);
    std::vector<std::string> mkfs{"mkfs.fat", "-F", bits};
    mkfs.insert(mkfs.end(), options.begin(), options.end());
    mkfs.push_back(image.string());
    mustRun(mkfs);
    test::copyTreeIntoFat(image, {src / "many", src / "d0ffx", src / "top.txt"});
    return image;
}

// The first sectors of the second FAT zeroed: every chain whose entries lie
// there disagrees between the two copies.
void zeroSecondFatStart(const fs::path& image, std::uint64_t sectors) {
    const std::string boot = readAt(image, 0, 512);
    // These are the boot sector's fields for bytes per sector, reserved sectors and sectors per
    // FAT.
    const std::uint64_t sectorBytes = le(boot, 11, 2);
    const std::uint64_t reserved = le(boot, 14, 2);
    std::uint64_t fatSectors = le(boot, 22, 2);
    // FAT32 leaves the 16-bit FAT size at zero and keeps the real one in a 32-bit field at offset
    // 36; FAT12 uses the 16-bit field.
    if (fatSectors == 0) fatSectors = le(boot, 36, 4);
    // The second copy follows the first directly. With 512-byte sectors, 1 reserved sector and 6
    // sectors per FAT it starts at 7 * 512 = 3584. The first copy is left whole, so the chains can
    // still be followed there.
    writeAt(image, (reserved + fatSectors) * sectorBytes, std::string(sectors * sectorBytes, '\0'));
}

// Fills `built` as well as returning the image, because the exFAT row's damage step looks up a
// folder's entry set offset in it. This has to run before that step.
fs::path makeExfat(const fs::path& dir, test::ExfatBuilt& built) {
    std::vector<test::ExfatNode> many;
    for (int i = 0; i < 150; ++i)
        many.push_back(
            {.name = "file number " + std::to_string(i) + ".txt", .data = std::to_string(i) + "\n"});
    const fs::path image = dir / "exfat.img";
    built = test::buildExfat(image,
                             {{.name = "many", .directory = true, .children = many},
                              {.name = "d0ffx", .directory = true, .children = {{.name = "f0", .data = "x"}}},
                              {.name = "top.txt", .data = "top\n"}});
    return image;
}

fs::path makeBtrfs(const fs::path& dir) {
    const fs::path src = sourceTree(dir);
    const fs::path image = sparseImage(dir, "btrfs.img", 128ull << 20);
    // Single metadata means each tree leaf is written once, with no duplicate elsewhere on the
    // volume.
    mustRun(test::mkfsBtrfs({"-q", "-f", "-m", "single", "--rootdir", src.string(), image.string()}));
    return image;
}

// Every leaf of the default file tree gets a wrong checksum (one byte of it
// changed): its items are read as found.
void breakFileTreeLeaves(const fs::path& image) {
    // The superblock lies at 64 KiB, and its filesystem id at offset 32 is repeated at the same
    // offset in every tree block's header. That is how the scan below recognises tree blocks.
    const std::string super = readAt(image, 65536, 4096);
    const std::string fsid = super.substr(32, 16);
    const std::uint64_t size = fs::file_size(image);
    int broken = 0;
    // Steps by 4096 from 1 MiB, past the first superblock. Larger tree blocks are still found, as
    // they start on such a boundary, and their later pieces fail the header test.
    for (std::uint64_t at = 1 << 20; at + 4096 <= size; at += 4096) {
        const std::string header = readAt(image, at, 101);
        // Keeps blocks with this volume's id, owner 5 (the default file tree) and level 0, which
        // marks a leaf. The level is byte 100, hence the 101 bytes read.
        if (header.substr(32, 16) != fsid || le(header, 88, 8) != 5 || header[100] != 0) continue;
        // The first bytes of a tree block hold its stored checksum, so this flip leaves the items
        // themselves unchanged.
        flipAt(image, at);
        ++broken;
    }
    // Without this, a scan that matched nothing would hand on an undamaged image as the damaged
    // one.
    if (broken == 0) throw std::runtime_error("no leaf of the file tree found");
}

fs::path makeExt(const fs::path& dir) {
    const fs::path src = sourceTree(dir);
    const fs::path image = sparseImage(dir, "ext4.img", 24ull << 20);
    // The metadata_csum feature gives directory blocks a checksum tail, and the fixed 4096-byte
    // block size is what breakDirectoryBlockChecksum multiplies by.
    mustRun(
        {"mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "metadata_csum", "-d", src.string(), image.string()});
    return image;
}

// The checksum in the tail of d0ffx's one directory block.
void breakDirectoryBlockChecksum(const fs::path& image) {
    const test::CommandResult blocks = test::runCommand({"debugfs", "-R", "blocks /d0ffx", image.string()});
    if (blocks.status != 0) throw std::runtime_error("debugfs failed: " + blocks.err);
    // debugfs prints the folder's block numbers and stoull takes the first, throwing if there is
    // none.
    const std::uint64_t block = std::stoull(blocks.out);
    // The checksum fills the last four bytes of the block, so its final byte is changed and the
    // records stay as they were. For block 1500 that is 6144000 + 4095 = 6148095.
    flipAt(image, block * 4096 + 4096 - 1);
}

fs::path makeHfsPlus(const fs::path& dir) {
    const std::vector<std::byte> bytes = test::plusVolume(false);
    const fs::path image = dir / "plus.img";
    // The explicit size matters: a volume image is full of zero bytes, and a string built from the
    // pointer alone would end at the first.
    test::writeFile(image, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return image;
}

fs::path makeIso(const fs::path& dir) {
    const fs::path src = sourceTree(dir);
    const fs::path image = dir / "disc.iso";
    // Rock Ridge adds the original names beside the upper-case ones of the primary tree. This is
    // why the lookup below seeks MANY while the catalogue path is many.
    mustRun({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-o", image.string(), src.string()});
    return image;
}

// The second block of the primary tree's records of many, as an unreadable
// stretch of the image.
std::vector<BadRegion> unreadableRecordsOfMany(const fs::path& image) {
    // The primary volume descriptor is in sector 16, and the root's 34-byte directory record is at
    // offset 156 in it. In a directory record, offset 2 holds the first block and offset 10 the
    // length in bytes.
    const std::string root = readAt(image, 16 * 2048 + 156, 34);
    const std::string records = readAt(image, le(root, 2, 4) * 2048, le(root, 10, 4));
    // Each record starts with its own length, which is the step to the next; a zero length marks
    // the padding after the last record in a block.
    for (std::size_t at = 0; at < records.size() && records[at] != 0;
         at += static_cast<std::uint8_t>(records[at])) {
        const std::size_t nameLength = static_cast<std::uint8_t>(records[at + 32]);
        if (records.substr(at + 33, nameLength) != "MANY") continue;
        // A listing shorter than two full blocks would leave the region below partly or wholly
        // outside the folder's records.
        if (le(records, at + 10, 4) < 2 * 2048)
            throw std::runtime_error("the records of many fill one block");
        // Only the second block is lost, so the folder can still be opened and partly listed. With
        // a first block of 200 the region starts at 409600 + 2048 = 411648 and is 2048 bytes long.
        return {{le(records, at + 2, 4) * 2048 + 2048, 2048}};
    }
    throw std::runtime_error("no record of many in the root");
}

// One kind of damage to one kind of volume. `make` builds the image in the directory it is given,
// `damage` edits it in place, and `unreadable` is asked for regions after that. An empty `tools`
// list means the row needs no outside program to build its volume. The last two members have
// defaults, so rows may leave them out.
struct Row {
    const char* name;
    std::vector<std::string> tools;
    std::function<fs::path(const fs::path&)> make;
    std::function<void(const fs::path&)> damage;
    // A catalogue path without a leading slash; the empty string is the root.
    std::string damagedFolder;  // partial after the damage, its note starting so
    std::string note;
    // Stretches of the damaged image its source cannot read.
    std::function<std::vector<BadRegion>(const fs::path&)> unreadable = nullptr;
    // The damage is the whole volume's: its line names the root, and every
    // folder is partial with the note.
    bool everyFolder = false;
};

// The folders issue lines name as listed through a failed check or without
// damaged records, as catalogue paths.
std::vector<std::string> foldersNamed(const ImageCatalog& catalog) {
    // The patterns must follow the wording of the issue messages. If a message is reworded its
    // folder drops out of the result, and the check on the row's damaged folder fails unless the
    // row sets everyFolder.
    static const std::regex unverified("^\\S+ entry (.*) is read through .*; it is not called intact$");
    static const std::regex skipped("^damaged \\S+ directory entry in (.*) \\(entry \\d+ skipped: .*\\)$");
    static const std::regex unreadable("^unreadable \\S+ directory records in (.*) \\(bytes .*\\)$");
    static const std::regex firstSkipped(
        "^.* directory records were skipped \\(first: in /(.*) at volume bytes? .*\\)$");
    static const std::regex checksum("^\\S+ directory checksum mismatch in (.*) \\(directory block .*\\)$");
    std::vector<std::string> paths;
    for (const ImageCatalogIssue& issue : catalog.issues) {
        std::smatch m;
        // The chain stops at the first pattern that matches, so `m` still holds that pattern's
        // capture when the path is taken from it.
        if (!std::regex_match(issue.message, m, unverified) && !std::regex_match(issue.message, m, skipped) &&
            !std::regex_match(issue.message, m, unreadable) &&
            !std::regex_match(issue.message, m, checksum) &&
            !std::regex_match(issue.message, m, firstSkipped))
            continue;
        std::string path = m[1];
        while (!path.empty() && path.front() == '/') path.erase(0, 1);
        // Issue lines can name files too, so a path is kept only if the catalogue has a directory
        // there. Once its slash is stripped the root is an empty path, which matches the root's
        // entry. A folder named by two lines is listed twice, which does no harm as the result is
        // only searched.
        for (const ImageCatalogEntry& e : catalog.entries)
            if (e.kind == "directory" && e.path == path) paths.push_back(path);
    }
    return paths;
}

// The folders a whole-volume extraction into `out` records as not intact, with
// their details, and how many it counts.
struct ExtractedFolders {
    std::map<std::string, std::string> partial;
    std::uint64_t counted = 0;
};

// Collects the same facts by two routes: the count from the extraction's return value and the
// folders from the report it writes in `out`. The test can then hold each against the catalogue.
ExtractedFolders extractWholeVolume(ImageSource& source, const fs::path& out) {
    const VolumeDiscovery found = discoverImageVolumes(source, 512);
    // The whole-volume claim only holds if there is one volume, so none, several or an unreadable
    // one is an error here.
    if (found.volumes.size() != 1 || !filesystemReadable(found.volumes[0]))
        throw std::runtime_error("the image holds no one readable volume");
    const ImageVolume& volume = found.volumes[0];
    const std::unique_ptr<FilesystemReader> reader = openFilesystem(source, volume);
    ExtractedFolders folders;
    folders.counted =
        extractImageFiles(source, *reader, reader->find("/"), out, std::string(64, 'a'), volume, true)
            .incompleteFolders;
    // jq reads the report, so the extraction above must have finished. For each folder that is not
    // intact it prints two raw lines, path then detail.
    const test::CommandResult records = test::runCommand(
        {"jq", "-r", "select(.kind == \"directory\" and .state != \"intact\") | .path, .detail",
         (out / "extraction-report.ndjson").string()});
    if (records.status != 0) throw std::runtime_error("jq failed: " + records.err);
    std::istringstream lines(records.out);
    // Lines are consumed in pairs. The root's path is an empty line, which getline still reads
    // successfully, so it gets the empty key just as in the catalogue.
    for (std::string path, detail; std::getline(lines, path) && std::getline(lines, detail);)
        folders.partial[path] = detail;
    return folders;
}

// Each row runs twice, undamaged as the control and then damaged. Each run compares three accounts
// of the same volume: the folder entries, the issue lines and a full extraction.
TEST(FolderState, AFolderListedThroughAFailedCheckIsPartialAndAnUndamagedOneIntact) {
    // Shared by reference between the exFAT row's make and damage steps, and filled anew by each
    // make. It is declared before the rows so that it outlives the lambdas holding it.
    test::ExfatBuilt exfat;
    const std::vector<Row> rows = {
        {"FAT12, the first three sectors of the second FAT zeroed",
         {"mkfs.fat", "mcopy"},
         [](const fs::path& d) {
             // Clusters of 8 sectors spread many over several clusters. Three zeroed sectors are
             // 1536 bytes, or 1024 entries of 12 bits. The root of a FAT12 volume is a fixed area
             // with no chain, so the row expects many, not the root.
             return makeFat(d, "12", 8ull << 20, {"-s", "8"});
         },
         [](const fs::path& i) { zeroSecondFatStart(i, 3); },
         "many",
         "read through a FAT chain whose two copies disagree"},
        {"FAT32, the first sector of the second FAT zeroed",
         {"mkfs.fat", "mcopy"},
         [](const fs::path& d) {
             // On FAT32 the root is a cluster chain too, by default from cluster 2. One 512-byte
             // sector holds the entries of clusters 0 to 127, so the root's own chain is hit and
             // the row expects the empty path.
             return makeFat(d, "32", 40ull << 20, {"-s", "1"});
         },
         [](const fs::path& i) { zeroSecondFatStart(i, 1); },
         "",
         "read through a FAT chain whose two copies disagree"},
        {"exFAT, a folder's entry set failing its checksum",
         {},
         [&](const fs::path& d) { return makeExfat(d, exfat); },
         // A byte of the set's creation time: the set still describes the folder.
         [&](const fs::path& i) { flipAt(i, exfat.entrySet.at("d0ffx") + 8); },
         "d0ffx",
         "read through an entry set that fails its checksum"},
        {"Btrfs, the file tree's leaves failing their checksums",
         {"mkfs.btrfs"},
         makeBtrfs,
         breakFileTreeLeaves,
         "",
         "read through the tree leaf at logical address "},
        {"ext4, a directory block failing its checksum",
         {"mkfs.ext4", "debugfs"},
         makeExt,
         breakDirectoryBlockChecksum,
         "d0ffx",
         "read through ext directory block 0, which fails its checksum"},
        {"ISO 9660, a block of a folder's records unreadable",
         {"xorriso"},
         makeIso,
         [](const fs::path&) {},
         "many",
         "listed without the ISO 9660 directory records in its unreadable bytes",
         unreadableRecordsOfMany},
        {"HFS+, the primary volume header unreadable",
         {},
         makeHfsPlus,
         [](const fs::path&) {},
         "Docs",
         "read through the alternate volume header, as the primary cannot be read",
         [](const fs::path&) {
             // The primary HFS+ volume header is the 512 bytes at offset 1024; the alternate near
             // the end of the volume stays readable.
             return std::vector<BadRegion>{{1024, 512}};
         },
         true},
    };
    // Rows whose tools are missing are left out, and named when the rest pass.
    std::string missing;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Finds the first tool that is not installed; only that one is named for the row, even if
        // more are missing.
        const auto tool = std::find_if(row.tools.begin(), row.tools.end(),
                                       [](const std::string& t) { return !test::haveTool(t); });
        if (tool != row.tools.end()) {
            missing +=
                std::string(missing.empty() ? "" : "; ") + row.name + ": " + *tool + " is not installed";
            continue;
        }
        for (const bool damaged : {false, true}) {
            SCOPED_TRACE(damaged ? "damaged" : "undamaged");
            // A new directory for each pass, so the damaged image is built from scratch and
            // nothing extracted earlier is in the way.
            test::TempDir dir;
            const fs::path image = row.make(dir.path());
            if (damaged) row.damage(image);
            // Opened after the damage is written. Unreadable regions are worked out from the image
            // itself and applied only in the damaged pass; the bytes stay in the file and the
            // source refuses to read them.
            test::FileImageSource source(
                image.string(), damaged && row.unreadable ? row.unreadable(image) : std::vector<BadRegion>{});
            const ImageCatalog catalog = buildImageCatalog(source, 512, std::string(64, 'a'));
            std::string issues;
            for (const ImageCatalogIssue& issue : catalog.issues) issues += issue.message + "\n";
            SCOPED_TRACE(issues);
            // The checks below use the catalogue after a round trip through its serialized form,
            // so a state or note lost in writing or parsing fails the test as well.
            const ImageCatalog parsed = parseImageCatalog(serializeImageCatalog(catalog));
            ASSERT_EQ(parsed.entries.size(), catalog.entries.size());
            bool foundDamaged = false;
            const std::vector<std::string> named = foldersNamed(catalog);
            for (const ImageCatalogEntry& e : parsed.entries) {
                if (e.kind != "directory") continue;
                const bool isNamed = std::find(named.begin(), named.end(), e.path) != named.end();
                // In the control pass every folder must be intact, and the note is printed to show
                // why one is not.
                if (!damaged) {
                    EXPECT_EQ(e.recoverability, FileState::intact) << "/" << e.path << ": " << e.note;
                    continue;
                }
                if (isNamed) {
                    EXPECT_EQ(e.recoverability, FileState::partial) << "/" << e.path;
                    EXPECT_FALSE(e.note.empty()) << "/" << e.path;
                }
                if (row.everyFolder) {
                    EXPECT_EQ(e.recoverability, FileState::partial) << "/" << e.path;
                    EXPECT_EQ(e.note, row.note) << "/" << e.path;
                }
                if (e.path == row.damagedFolder) {
                    foundDamaged = true;
                    EXPECT_TRUE(isNamed || row.everyFolder) << "/" << e.path << " is named by an issue line";
                    EXPECT_EQ(e.recoverability, FileState::partial) << "/" << e.path;
                    // Compared as a prefix because some notes go on with details that vary, such
                    // as the logical address of a Btrfs leaf. Rows with everyFolder had the full
                    // note compared above.
                    EXPECT_EQ(e.note.substr(0, row.note.size()), row.note) << "/" << e.path;
                }
            }
            if (damaged) {
                // The checks on the damaged folder run only when its entry turns up, so a
                // catalogue that dropped it altogether would pass without this.
                EXPECT_TRUE(foundDamaged) << "/" << row.damagedFolder << " is catalogued";
            }
            std::map<std::string, std::string> catalogued;
            for (const ImageCatalogEntry& e : parsed.entries)
                if (e.kind == "directory" && e.recoverability == FileState::partial)
                    catalogued[e.path] = e.note;
            const ExtractedFolders extracted = extractWholeVolume(source, dir / "out");
            // The extraction side holds every folder that is not intact and this side only the
            // partial ones, so a folder in some third state shows up as a difference. In the
            // undamaged pass both maps must be empty.
            EXPECT_EQ(extracted.partial, catalogued);
            EXPECT_EQ(extracted.counted, catalogued.size());
        }
    }
    if (!missing.empty()) GTEST_SKIP() << missing;
}

}  // namespace
}  // namespace folder_state
}  // namespace tvn
