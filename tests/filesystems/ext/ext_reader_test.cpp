/*
 * Checks the ext reader against real file systems, with the e2fsprogs and Sleuth Kit command line
 * tools as independent witnesses. A source tree is written once and packed by the mkfs tools into
 * several ext variants; the tests then open an image, list it or lay out a file, and compare the
 * result with the source tree or with what debugfs, dumpe2fs or fls print. Tests that need damage
 * edit private copies in a temporary directory, because the shared images are used by many tests.
 * Expected messages are compared word for word, so rewording one in the reader means changing it
 * here too.
 */
#include "filesystems/ext/ext_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "filesystems/drivers.h"
#include "filesystems/ext/ext_fixture.h"
#include "util/bytes.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::FileImageSource;
using test::mustRun;

// Undoes the reader's name escaping: "%" and the two hex digits after it become one byte, so
// "a%3Ab" gives "a:b". A "%" with fewer than two characters after it is copied as it stands, while
// two characters that are not hex make std::stoi throw.
std::string decodePercent(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The source tree every image is made from, and the images, built once per run.
struct ExtImages {
    // Directory that sharedFixture returned; it holds the images and, under "src", the tree they
    // were packed from.
    fs::path dir;
    fs::path src;
    std::map<std::string, fs::path> images;  // by name: ext4, ext4-1k, ext3, ext2-1k, ...
};

// Fills a file with a repeatable pattern. The i * 131 term alone would repeat every 256 bytes and
// make all blocks alike; i / 977 shifts it as the file goes on, so neighbouring blocks differ and
// reading one in place of the other changes the hash. The seed sets files apart.
void writeBytes(const fs::path& p, std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xFF);
    test::writeFile(p, s);
}

// Declared ahead because the lambda in images() calls it.
void buildImages(const fs::path& dir);

// Builds the table on the first call and returns the same object from then on. It is never
// deleted, so references into it stay valid for the whole run.
const ExtImages& images() {
    static ExtImages* built = [] {
        auto* im = new ExtImages;
        im->dir = test::sharedFixture("ext-images-v1", [](const fs::path& dir) { buildImages(dir); });
        im->src = im->dir / "src";
        // These names must match the ones buildImages passes to make; the paths are put together
        // here without a look at whether the file exists.
        for (const char* name : {"ext4", "ext4-1k", "ext4-noextent", "ext3", "ext2-1k", "ext4-inline"})
            im->images[name] = im->dir / (std::string(name) + ".img");
        return im;
    }();
    return *built;
}

// Writes the source tree first and runs mkfs last, since "-d" copies the tree as it stands at that
// moment. Anything added to the tree after the make calls would be expected by the tests but
// absent from the images.
void buildImages(const fs::path& dir) {
    {
        const fs::path s = dir / "src";
        fs::create_directories(s / "deep/d1/d2/d3/d4/d5");
        test::writeFile(s / "a.txt", "hello\n");
        test::writeFile(s / "empty", "");
        // Sizes on both sides of a 4 KiB block edge: 4096 bytes fill one block exactly, and 4097
        // need a second block for a single byte.
        writeBytes(s / "one-block", 4096, 1);
        writeBytes(s / "block-plus-one", 4097, 2);
        // 307217 bytes: 76 blocks of 4 KiB, the last holding 17 bytes, or 301 blocks of 1 KiB. In
        // a block-mapped inode 12 direct pointers do not reach that far, and with 1 KiB blocks
        // neither do the 256 of the single indirect block (268 together), so double indirection is
        // read as well.
        writeBytes(s / "big.bin", 300 * 1024 + 17, 3);
        test::writeFile(s / "deep/d1/d2/d3/d4/d5/leaf.txt", "deep leaf\n");
        // This name and the ones below cover the escaping rules: valid UTF-8, a colon, a device
        // name, a trailing dot, upper case for the sort order, and a lone 0xE9 byte, which is not
        // valid UTF-8.
        test::writeFile(s / "r\xc3\xa9sum\xc3\xa9.txt", "utf8 name\n");
        test::writeFile(s / "a:b", "colon\n");
        test::writeFile(s / "con", "device name\n");
        test::writeFile(s / "trail.", "trailing dot\n");
        test::writeFile(s / "Upper", "upper\n");
        test::writeFile(s / "caf\xe9", "latin-1 name\n");
        fs::create_symlink("a.txt", s / "link");
        // A second name for the same inode; later tests rely on both names sharing one id and
        // failing together.
        fs::create_hard_link(s / "a.txt", s / "hard");
        {
            std::ofstream f(s / "sparse", std::ios::binary);
            // Seeking past the end before the first write leaves 1 MiB unwritten ahead of the 18
            // bytes of text, which is the hole the layout test looks for.
            f.seekp(1 << 20);
            f << "tail after a hole\n";
        }
        // One 4 KiB block of data for now; two of the images get it extended once they are made.
        writeBytes(s / "prealloc", 4096, 4);
        ::utimensat(AT_FDCWD, (s / "a.txt").c_str(),
                    std::array<timespec, 2>{timespec{0, 0}, timespec{-86400, 0}}.data(), 0);

        // Puts the shared options around the given ones: the tool stays first, "-q -F" follow it,
        // and source, image and size go last, as in "mkfs.ext4 -q -F -b 4096 -d src ext4.img 16M".
        // The arguments are taken by value because they are edited here.
        const auto make = [&](const std::string& name, std::vector<std::string> args,
                              const std::string& size) {
            const fs::path img = dir / (name + ".img");
            args.insert(args.begin() + 1, {"-q", "-F"});
            args.insert(args.end(), {"-d", s.string(), img.string(), size});
            mustRun(args);
        };
        make("ext4", {"mkfs.ext4", "-b", "4096"}, "16M");
        // Small blocks and no metadata checksums, so the reader also meets an ext4 volume that has
        // none to verify.
        make("ext4-1k", {"mkfs.ext4", "-b", "1024", "-O", "^metadata_csum"}, "16M");
        // Without extents the files are mapped through block pointers although the volume is made
        // by mkfs.ext4.
        make("ext4-noextent", {"mkfs.ext4", "-b", "4096", "-O", "^extent,^64bit"}, "16M");
        make("ext3", {"mkfs.ext3", "-b", "4096"}, "16M");
        make("ext2-1k", {"mkfs.ext2", "-b", "1024"}, "16M");
        // With inline_data small files live inside the inode and own no data block.
        make("ext4-inline", {"mkfs.ext4", "-b", "4096", "-I", "256", "-O", "inline_data"}, "16M");
        // Unwritten blocks inside the file's size read as zeros.
        for (const auto& name : {"ext4", "ext4-1k"}) {
            const std::string img = (dir / (std::string(name) + ".img")).string();
            // Allocates file blocks 2 to 5 without writing them. With 4 KiB blocks, block 0 keeps
            // its data and block 1 remains a hole, so one file holds all three kinds.
            mustRun({"debugfs", "-w", "-R", "fallocate /prealloc 2 5", img});
            // 24576 is 6 * 4096, the end of block 5; the size has to be raised so that the new
            // blocks count as part of the file.
            mustRun({"debugfs", "-w", "-R", "sif /prealloc size 24576", img});
        }
    }
}

// The tree as our reader sees it, with names decoded back to the stored bytes.
std::map<std::string, ImageFile> listing(ExtReader& reader) {
    std::map<std::string, ImageFile> all;
    test::walkTree(reader, reader.find(""), all);
    std::map<std::string, ImageFile> decoded;
    // Only the map key is decoded; the ImageFile is copied unchanged, so it can still be handed
    // back to the reader.
    for (auto& [path, f] : all) decoded[decodePercent(path)] = f;
    return decoded;
}

// Walks the source tree and looks up each path in the image, not the other way round. Entries that
// exist only in the image, such as the lost+found directory mkfs makes, therefore pass unnoticed
// here; the comparison with fls covers those.
TEST(ExtReader, ListsAndReadsEveryVariantLikeItsSourceTree) {
    const auto& im = images();
    for (const auto& [name, img] : im.images) {
        SCOPED_TRACE(name);
        FileImageSource source(img.string());
        // The probe gives one label for the whole family; telling ext2, ext3 and ext4 apart is
        // left to the reader's name().
        ASSERT_EQ(extDriver().probe(source, 0, source.size()), "ext2/3/4");
        ExtReader reader(source, test::wholeImage(img));
        const auto entries = listing(reader);
        std::size_t compared = 0;
        for (const auto& it : fs::recursive_directory_iterator(im.src)) {
            const std::string rel = it.path().lexically_relative(im.src).string();
            const auto found = entries.find(rel);
            ASSERT_NE(found, entries.end()) << rel;
            const ImageFile& f = found->second;
            // Tested before is_directory(), which follows links and would describe the target
            // instead. A link is listed with a reason, and asking for its layout must fail with
            // that same reason.
            if (it.is_symlink()) {
                EXPECT_EQ(f.unsupportedReason, "ext symbolic links and special files are not extracted");
                EXPECT_EQ(test::errorOf([&] { reader.layout(f); }), f.unsupportedReason);
                continue;
            }
            EXPECT_EQ(f.directory, it.is_directory()) << rel;
            if (it.is_directory()) continue;
            EXPECT_TRUE(f.unsupportedReason.empty()) << rel << ": " << f.unsupportedReason;
            const auto expected = test::fileBytes(it.path());
            const auto layout = reader.layout(f);
            EXPECT_EQ(layout.state, FileState::intact) << rel;
            std::uint64_t size = f.size;
            // Only these two images had the file extended, so their size differs from the source
            // file's. The expected content is the 4096 source bytes followed by 20480 zeros.
            if (rel == "prealloc" && (name == "ext4" || name == "ext4-1k")) {
                EXPECT_EQ(size, 24576u);
                auto padded = expected;
                padded.resize(24576);
                EXPECT_EQ(test::sha256Hex(test::readThroughLayout(source, layout, size)),
                          test::sha256Hex(padded));
                ++compared;
                continue;
            }
            EXPECT_EQ(size, expected.size()) << rel;
            EXPECT_EQ(test::sha256Hex(test::readThroughLayout(source, layout, size)),
                      test::sha256Hex(expected))
                << rel;
            ++compared;
        }
        // A floor that keeps the test from passing because hardly anything was compared; links and
        // directories do not count towards it.
        EXPECT_GE(compared, 14u);
        EXPECT_EQ(entries.at("hard").id, entries.at("a.txt").id);
        // One day before 1970. The on-disk seconds are 32 bits wide, so this checks the sign: read
        // as unsigned, the same bits would give 4294880896.
        EXPECT_EQ(entries.at("a.txt").modifiedUnixSeconds, -86400);
        EXPECT_EQ(reader.receiptFields(entries.at("a.txt"))[0].value, "-86400");
    }
}

// Compares the full sets of paths, so a name too many fails as surely as one missing.
TEST(ExtReader, AgreesWithFlsOnNamesAndDebugfsOnTheRoot) {
    const auto& im = images();
    for (const auto& [name, img] : im.images) {
        SCOPED_TRACE(name);
        FileImageSource source(img.string());
        ExtReader reader(source, test::wholeImage(img));
        std::set<std::string> ours;
        for (const auto& [path, f] : listing(reader)) ours.insert(path);
        std::set<std::string> theirs;
        std::istringstream out(mustRun({"fls", "-r", "-p", img.string()}));
        // Matches lines such as "r/r 12:", a tab and "a.txt", and captures the path after the tab.
        // The "*" with which fls marks deleted entries and the longer "12-1-2" form of the number
        // are allowed for.
        const std::regex line(R"(^\S+ \*?\s*[0-9]+(?:-[0-9]+-[0-9]+)?:\t(.*)$)");
        for (std::string l; std::getline(out, l);) {
            std::smatch m;
            // $OrphanFiles is a virtual directory that fls adds itself; it is not stored in the
            // image.
            if (std::regex_match(l, m, line) && m[1] != "$OrphanFiles") theirs.insert(m[1]);
        }
        EXPECT_EQ(ours, theirs);
    }
}

TEST(ExtReader, NamesItsVariantAndEscapesOnlyUnportableNames) {
    const auto& im = images();
    const std::map<std::string, std::string> expected{
        {"ext4", "ext4"}, {"ext4-1k", "ext4"}, {"ext3", "ext3"}, {"ext2-1k", "ext2"}};
    for (const auto& [image, fsName] : expected) {
        FileImageSource source(im.images.at(image).string());
        ExtReader reader(source, test::wholeImage(im.images.at(image)));
        EXPECT_EQ(reader.name(), fsName) << image;
    }
    FileImageSource source(im.images.at("ext4").string());
    ExtReader reader(source, test::wholeImage(im.images.at("ext4")));
    std::vector<std::string> names;
    // Entries of the root have no parent part, so here the path is the bare name in its escaped
    // form. One escaped character is enough to break up a reserved name: "con" becomes "%63on",
    // 0x63 being "c".
    for (const auto& f : reader.list(reader.find(""))) names.push_back(f.path);
    // Well-formed UTF-8 stays as stored; a Latin-1 byte is escaped.
    for (const char* n : {"r\xC3\xA9sum\xC3\xA9.txt", "a%3Ab", "%63on", "trail%2E", "caf%E9", "Upper"})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // The order goes by byte value, not by alphabet: "U" is 0x55 and "a" is 0x61.
    EXPECT_LT(std::find(names.begin(), names.end(), "Upper"), std::find(names.begin(), names.end(), "a.txt"));
    EXPECT_EQ(reader.find("deep/d1/d2/d3/d4/d5/leaf.txt").size, 10u);
    EXPECT_EQ(test::errorOf([&] { reader.find("deep/nothing"); }), "ext path not found: deep/nothing");
    EXPECT_EQ(test::errorOf([&] { reader.list(reader.find("a.txt")); }),
              "invalid or oversized ext directory: a.txt");
}

// Both kinds of missing data, never allocated and allocated but unwritten, must come out as
// extents flagged zero, so that a consumer does not read stale disk bytes for them.
TEST(ExtReader, HolesAndUnwrittenExtentsAreZeroExtents) {
    const auto& im = images();
    for (const auto& name : {"ext4", "ext2-1k"}) {
        FileImageSource source(im.images.at(name).string());
        ExtReader reader(source, test::wholeImage(im.images.at(name)));
        const auto layout = reader.layout(reader.find("sparse"));
        ASSERT_FALSE(layout.extents.empty());
        EXPECT_TRUE(layout.extents.front().zero) << name;
        // Half of the 1 MiB hole is enough to pass, so the test does not fix how a long hole is
        // divided.
        EXPECT_GE(layout.extents.front().length, 1u << 19) << name;
    }
    FileImageSource source(im.images.at("ext4").string());
    ExtReader reader(source, test::wholeImage(im.images.at("ext4")));
    const auto layout = reader.layout(reader.find("prealloc"));
    // The hole at block 1 and the unwritten blocks 2 to 5 are expected as a single zero extent: it
    // starts at 4096 and spans 5 * 4096 = 20480 bytes, up to the file's end at 24576.
    ASSERT_EQ(layout.extents.size(), 2u);
    EXPECT_FALSE(layout.extents[0].zero);
    EXPECT_TRUE(layout.extents[1].zero);
    EXPECT_EQ(layout.extents[1].fileOffset, 4096u);
    EXPECT_EQ(layout.extents[1].length, 20480u);
}

// Inline content has no place on a data block to point at, so the layout carries the bytes
// themselves and its extent list stays empty.
TEST(ExtReader, InlineFilesComeFromTheInode) {
    const auto& img = images().images.at("ext4-inline");
    FileImageSource source(img.string());
    ExtReader reader(source, test::wholeImage(img));
    const auto layout = reader.layout(reader.find("a.txt"));
    EXPECT_TRUE(layout.extents.empty());
    const std::string text(reinterpret_cast<const char*>(layout.residentData.data()),
                           layout.residentData.size());
    EXPECT_EQ(text, "hello\n");
}

// Rebuilds the expected ranges from the free lists dumpe2fs prints for each group, then requires
// the reader's ranges to match them exactly, boundaries included.
TEST(ExtReader, AllocatedRangesAreTheComplementOfDumpe2fsFreeBlocks) {
    const auto& img = images().images.at("ext2-1k");
    FileImageSource source(img.string());
    ExtReader reader(source, test::wholeImage(img));
    const auto ranges = reader.allocatedRanges();
    std::set<std::uint64_t> freeBlocks;
    std::istringstream out(mustRun({"dumpe2fs", img.string()}));
    // The leading white space is required on purpose: the group lists are indented, while the
    // superblock's own "Free blocks:" total starts at the margin and must not be taken for a block
    // number.
    const std::regex freeLine(R"(^\s+Free blocks: (.*)$)");
    for (std::string l; std::getline(out, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, freeLine)) continue;
        std::istringstream list(m[1].str());
        for (std::string item; std::getline(list, item, ',');) {
            std::uint64_t a = 0;
            std::uint64_t b = 0;
            // Ranges include both ends, so "12-15" frees four blocks. A lone number matches only
            // the first conversion and falls to the branch below; an empty list matches neither.
            if (std::sscanf(item.c_str(), " %lu-%lu", &a, &b) == 2) {
                for (auto x = a; x <= b; ++x) freeBlocks.insert(x);
            } else if (std::sscanf(item.c_str(), " %lu", &a) == 1) {
                freeBlocks.insert(a);
            }
        }
    }
    // This image has 1 KiB blocks, which makes 16384 of them in 16 MiB. Block 0 lies ahead of the
    // first group at this block size, so no free list names it and it counts as allocated.
    const std::uint64_t blocks = source.size() / 1024;
    std::vector<BadRegion> expected;
    for (std::uint64_t b = 0; b < blocks; ++b)
        if (!freeBlocks.count(b)) appendAllocatedRange(expected, b * 1024, 1024);
    EXPECT_EQ(ranges, expected);
}

// The walk's size hint is the superblock's count of inodes in use, as dumpe2fs
// reads it; every file listed has one of them.
TEST(ExtReader, TheWalkHintCountsTheInodesInUseAsDumpe2fsDoes) {
    for (const auto& [name, img] : images().images) {
        SCOPED_TRACE(name);
        FileImageSource source(img.string());
        ExtReader reader(source, test::wholeImage(img));
        // "-h" prints the superblock information alone, which keeps the per-group lines out of the
        // two searches.
        const std::string header = mustRun({"dumpe2fs", "-h", img.string()});
        std::smatch count;
        std::smatch free;
        ASSERT_TRUE(std::regex_search(header, count, std::regex(R"(Inode count:\s+([0-9]+))")));
        ASSERT_TRUE(std::regex_search(header, free, std::regex(R"(Free inodes:\s+([0-9]+))")));
        EXPECT_EQ(reader.walkEntriesHint(), std::stoull(count[1]) - std::stoull(free[1]));
        std::set<std::uint64_t> inodes;
        for (const auto& [path, f] : listing(reader)) inodes.insert(f.id);
        // An upper bound, not an equality: reserved inodes count as in use without being listed.
        // Collecting ids in a set counts a hard-linked file once.
        EXPECT_LE(inodes.size(), reader.walkEntriesHint());
    }
}

// Copies an image and changes one byte.
fs::path damaged(const test::TempDir& dir, const fs::path& img, std::uint64_t offset,
                 const std::string& name) {
    const fs::path copy = dir / name;
    // Overwriting is needed because the inode cases reuse one file name, and each must start from
    // the undamaged image.
    fs::copy_file(img, copy, fs::copy_options::overwrite_existing);
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    f.get(c);
    // The read moved the position on by one, and a file stream also needs a seek between reading
    // and writing.
    f.seekp(static_cast<std::streamoff>(offset));
    // XOR with a nonzero constant changes the byte whatever it held. The offset must lie inside
    // the image: past the end the read fails and this write does nothing.
    f.put(static_cast<char>(c ^ 0x5A));
    return copy;
}

// Byte position of a path's inode in the image, from the block and hex offset that debugfs prints:
// block 10, offset 0x0200 with 4096-byte blocks gives 40960 + 512 = 41472. The caller must pass
// the image's real block size.
std::uint64_t inodeOffset(const fs::path& img, const std::string& path, std::uint32_t blockSize) {
    const auto out = mustRun({"debugfs", "-R", "imap " + path, img.string()});
    std::smatch m;
    const std::regex re(R"(located at block ([0-9]+), offset (0x[0-9a-f]+))");
    if (!std::regex_search(out, m, re)) throw std::runtime_error("no imap for " + path);
    return std::stoull(m[1]) * blockSize + std::stoull(m[2], nullptr, 16);
}

// debugfs prints all block numbers of the file on a line, and std::stoull stops after the first.
// The result is a block number, which callers multiply by the block size to get an offset.
std::uint64_t firstBlockOf(const fs::path& img, const std::string& path) {
    return std::stoull(mustRun({"debugfs", "-R", "blocks " + path, img.string()}));
}

// Each block below damages one structure and checks two things: how much can still be read, and
// that the volume's issues name what was wrong. Metadata that fails its checksum but still makes
// sense is used; what cannot be trusted is listed with a reason.
TEST(ExtReader, DamageGivesItsReasonNeverACrash) {
    const auto& img = images().images.at("ext4");
    test::TempDir dir;
    {  // group descriptor 0 lies in block 1 of a 4 KiB volume; byte 12 is a free
       // count: the descriptor is still used, and named
        const auto copy = damaged(dir, img, 4096 + 12, "gd.img");
        FileImageSource source(copy.string());
        ExtReader reader(source, test::wholeImage(copy));
        // Finding a.txt needs the inode table address from this descriptor, so an intact layout
        // shows that the descriptor was used in spite of its checksum.
        EXPECT_EQ(reader.layout(reader.find("a.txt")).state, FileState::intact);
        EXPECT_EQ(reader.volumeIssues(),
                  (std::vector<std::string>{"ext group descriptor checksum mismatch (group 0)"}));
        // Allocation is held to a stricter rule than file reading: with a bad descriptor the call
        // fails instead of returning ranges that might be wrong.
        EXPECT_EQ(test::errorOf([&] { reader.allocatedRanges(); }), "ext group descriptor checksum mismatch");
    }
    // a.txt's inode, changed where only its checksum tells (its modification
    // time): used as found, and named; changed where its fields no longer hold
    // together (its mode, its extent root): listed and not read, and named.
    std::smatch number;
    // The expected message contains the inode number, which mkfs chose, so it is looked up and not
    // written down.
    const std::string stat = mustRun({"debugfs", "-R", "stat /a.txt", img.string()});
    ASSERT_TRUE(std::regex_search(stat, number, std::regex("Inode: ([0-9]+)")));
    // Offsets follow the on-disk inode. Byte 16 starts the modification time, which no other field
    // depends on. Byte 1 holds the file type in its upper half: 8 for a regular file becomes 13
    // after the XOR with 0x5A, which is no type. Byte 40 starts the extent header, whose magic
    // number no longer matches.
    const struct {
        const char* name;
        std::uint64_t at;  // within the inode
        // Empty where the file is still expected to be readable; that also decides whether its
        // content is compared.
        const char* reason;
        std::string issue;
    } inodeCases[] = {
        {"mtime", 16, "",
         "ext inode " + number.str(1) +
             " of a.txt fails its checksum; it is used as its type, links and block map are consistent"},
        {"mode", 1, "ext inode checksum mismatch",
         "ext entry a.txt cannot be read (ext inode checksum mismatch); it is listed and not read"},
        {"extent-magic", 40, "ext inode checksum mismatch",
         "ext entry a.txt cannot be read (ext inode checksum mismatch); it is listed and not read"},
    };
    for (const auto& c : inodeCases) {
        SCOPED_TRACE(c.name);
        const auto copy = damaged(dir, img, inodeOffset(img, "/a.txt", 4096) + c.at, "inode.img");
        FileImageSource source(copy.string());
        ExtReader reader(source, test::wholeImage(copy));
        const auto entries = reader.list(reader.find(""));
        const auto a = std::find_if(entries.begin(), entries.end(),
                                    [](const ImageFile& f) { return f.path == "a.txt"; });
        ASSERT_NE(a, entries.end());
        EXPECT_EQ(a->unsupportedReason, c.reason);
        EXPECT_FALSE(a->directory);
        const auto issues = reader.volumeIssues();
        // Searched for and not compared as a whole list, because "hard" names the same inode and
        // may add an issue of its own.
        EXPECT_NE(std::find(issues.begin(), issues.end(), c.issue), issues.end())
            << ::testing::PrintToString(issues);
        if (a->unsupportedReason.empty()) {
            EXPECT_TRUE(test::holdsSourceBytes(source, reader.layout(*a), images().src / "a.txt"));
        }
    }
    {  // the name length of d1 in the directory block of /deep: the record still
       // fits, so d1 is listed under the name it now holds, and the block named
        const auto copy = damaged(dir, img, firstBlockOf(img, "/deep") * 4096 + 30, "dir.img");
        FileImageSource source(copy.string());
        ExtReader reader(source, test::wholeImage(copy));
        // The records for "." and ".." take 12 bytes each, so d1's record starts at 24 and its
        // name length sits at 24 + 6 = 30. The XOR turns length 2 into 88: the name now runs on
        // into the bytes behind it, and only its beginning can be checked.
        const auto listed = reader.list(reader.find("deep"));
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_TRUE(listed[0].path.starts_with("deep/d1")) << listed[0].path;
        // Descending goes by the returned entry, whose inode number was not touched, so the odd
        // name does not hide what lies below.
        EXPECT_EQ(reader.list(listed[0]).size(), 1u);
        EXPECT_EQ(reader.volumeIssues(),
                  (std::vector<std::string>{"ext directory checksum mismatch in deep (directory block 0; its "
                                            "entries are listed as found)"}));
    }
    // Data blocks of big.bin (76 blocks, the last of 17 bytes) marked free: one,
    // a stretch across bitmap bytes, and the file's tail. The bitmap is a hint:
    // the file is read whole, with a note, and the bitmap is named.
    const struct { std::uint64_t first, count; } freed[] = {{1, 1}, {3, 18}, {60, 16}};
    for (const auto& f : freed) {
        // Each case needs its own name, since this copy does not overwrite an existing file.
        const fs::path copy = dir / ("freeb-" + std::to_string(f.first) + ".img");
        fs::copy_file(img, copy);
        const auto block = firstBlockOf(img, "/big.bin");
        // freeb alters the allocation bitmap only; the inode still maps the blocks and their data
        // stays in place.
        mustRun({"debugfs", "-w", "-R",
                 "freeb " + std::to_string(block + f.first) + " " + std::to_string(f.count), copy.string()});
        FileImageSource source(copy.string());
        ExtReader reader(source, test::wholeImage(copy));
        const auto layout = reader.layout(reader.find("big.bin"));
        EXPECT_EQ(layout.state, FileState::intact) << f.first;
        EXPECT_EQ(layout.detail, "ext data references unallocated blocks") << f.first;
        EXPECT_EQ(layout.gaps, (std::vector<BadRegion>{})) << f.first;
        EXPECT_TRUE(test::holdsSourceBytes(source, layout, images().src / "big.bin")) << f.first;
        EXPECT_EQ(reader.volumeIssues(),
                  (std::vector<std::string>{"ext block bitmap of group 0 marks blocks in use as free"}))
            << f.first;
    }
    {  // an unreadable capture range over a.txt's inode alone: the inodes beside it
       // in its table block (the root's among them) still read
        const std::uint64_t at = inodeOffset(img, "/a.txt", 4096);
        FileImageSource clean(img.string());
        // The second argument lists unreadable ranges as byte offset and length. 256 bytes is one
        // inode here, so its neighbours in the same block stay readable.
        FileImageSource source(img.string(), {{at, 256}});
        ExtReader expected(clean, test::wholeImage(img));
        ExtReader reader(source, test::wholeImage(img));
        const std::uint64_t a = expected.find("a.txt").id;
        const auto want = expected.list(expected.find(""));
        const auto got = reader.list(reader.find(""));
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].path, want[i].path);
            // Other entries must keep the reason they have in the clean image, which for the
            // symbolic link is not an empty one.
            EXPECT_EQ(got[i].unsupportedReason, got[i].id == a
                                                    ? "filesystem metadata overlaps unreadable source bytes"
                                                    : want[i].unsupportedReason)
                << got[i].path;
            if (got[i].id != a) {
                EXPECT_EQ(got[i].size, want[i].size) << got[i].path;
            }
        }
        // "hard" is a second name of a.txt's inode.
        const auto issues = reader.volumeIssues();
        // Compared as sets, so neither the order nor a repetition of the messages matters.
        EXPECT_EQ(std::set<std::string>(issues.begin(), issues.end()),
                  (std::set<std::string>{"ext entry a.txt cannot be read (filesystem metadata overlaps "
                                         "unreadable source bytes); it is listed and not read",
                                         "ext entry hard cannot be read (filesystem metadata overlaps "
                                         "unreadable source bytes); it is listed and not read"}));
    }
    {  // an unreadable capture range under file data
        const auto block = firstBlockOf(img, "/big.bin");
        FileImageSource source(img.string(), {{(block + 2) * 4096, 4096}});
        ExtReader reader(source, test::wholeImage(img));
        const auto layout = reader.layout(reader.find("big.bin"));
        EXPECT_EQ(layout.state, FileState::partial);
        // Gaps are given in file offsets, not image offsets: the third block of the file starts at
        // 2 * 4096 = 8192.
        EXPECT_EQ(layout.gaps, (std::vector<BadRegion>{{8192, 4096}}));
    }
}

TEST(ExtReader, RefusesVolumesItMustNotRead) {
    const auto& img = images().images.at("ext2-1k");
    test::TempDir dir;
    // Copies the image and applies the edit to both superblocks. The primary is at byte 1024; with
    // 1 KiB blocks and 8192 blocks to a group counted from block 1, group 1 and its copy start at
    // block 8193.
    const auto withSuperblock = [&](const std::string& name, auto edit) {
        const fs::path copy = dir / name;
        fs::copy_file(img, copy);
        std::string bytes = test::readFile(copy);
        // The primary and its copy in group 1 alike: a copy stands in for a
        // primary alone that cannot be used.
        for (const std::size_t at : {1024, 8193 * 1024})
            edit(reinterpret_cast<std::byte*>(bytes.data()) + at);
        test::writeFile(copy, bytes);
        return copy;
    };
    // The edits follow the superblock layout: 96 is the incompatible and 100 the read-only
    // compatible feature word, where OR adds one bit and keeps the rest. 24 is the block size as a
    // shift, so 7 would mean 1024 << 7 = 128 KiB, and 72 is the creator.
    const struct {
        const char* name;
        std::function<void(std::byte*)> edit;
        const char* message;
    } cases[] = {
        {"recovery", [](std::byte* s) { storeLe32(s + 96, loadLe32(s + 96) | 0x4); },
         "ext journal recovery is required; this reader does not replay journals"},
        {"metabg", [](std::byte* s) { storeLe32(s + 96, loadLe32(s + 96) | 0x10); },
         "ext filesystem uses unsupported incompatible features or bigalloc"},
        {"bigalloc", [](std::byte* s) { storeLe32(s + 100, loadLe32(s + 100) | 0x200); },
         "ext filesystem uses unsupported incompatible features or bigalloc"},
        {"blocksize", [](std::byte* s) { storeLe32(s + 24, 7); }, "unsupported ext block size"},
        {"creator", [](std::byte* s) { storeLe32(s + 72, 3); },
         "unsupported ext superblock or inode creator"},
    };
    for (const auto& c : cases) {
        const auto copy = withSuperblock(c.name, c.edit);
        FileImageSource source(copy.string());
        // The refusal must come from the constructor, so that no reader object ever exists for
        // such a volume.
        EXPECT_EQ(test::errorOf([&] { ExtReader r(source, test::wholeImage(copy)); }), c.message) << c.name;
    }
    FileImageSource source(img.string());
    // The superblock fills bytes 1024 to 2047, so a volume needs at least 2048 bytes; 2047 is one
    // short. The probe just declines, while building a reader on the same length is an error.
    EXPECT_EQ(extDriver().probe(source, 0, 2047), "");
    ImageVolume tooShort;
    tooShort.length = 2047;
    EXPECT_EQ(test::errorOf([&] { ExtReader r(source, tooShort); }), "ext read outside volume");
}

TEST(ExtReader, HashedDirectoryOfFiveThousandEntriesListsWhole) {
    test::TempDir dir;
    const fs::path src = dir / "src";
    fs::create_directories(src / "many");
    for (int i = 0; i < 5000; ++i) test::writeFile(src / "many" / ("entry-" + std::to_string(i)), "");
    const fs::path img = dir / "htree.img";
    mustRun({"mkfs.ext4", "-q", "-F", "-b", "1024", "-N", "6000", "-d", src.string(), img.string(), "16M"});
    // "-D" rebuilds the directories and gives a large one its hash index, with "-f" forcing the
    // pass on a clean volume. Exit status 1 means that changes were made, which is expected here.
    const auto fsck = test::runCommand({"e2fsck", "-fyD", img.string()});
    ASSERT_LE(fsck.status, 1) << fsck.out;
    // Proves that the directory really is indexed before the reader is tested on it: 0x1000 is the
    // index flag and 0x80000 says that it uses extents.
    ASSERT_NE(mustRun({"debugfs", "-R", "stat /many", img.string()}).find("Flags: 0x81000"),
              std::string::npos);
    FileImageSource source(img.string());
    ExtReader reader(source, test::wholeImage(img));
    const auto entries = reader.list(reader.find("many"));
    ASSERT_EQ(entries.size(), 5000u);
    std::set<std::string> names;
    for (const auto& e : entries) names.insert(e.path);
    // The entry count alone could hide a name listed twice in place of one that was lost; distinct
    // names rule that out.
    EXPECT_EQ(names.size(), 5000u);
    EXPECT_TRUE(names.count("many/entry-4999"));
}

// A scale test: 300 directories of 1000 empty files each, walked from the root to show that a
// large volume is not cut short.
TEST(ExtReader, AVolumeOfThreeHundredThousandFilesListsToTheEnd) {
    test::TempDir dir;
    const fs::path src = dir / "src";
    for (int d = 0; d < 300; ++d) {
        const fs::path sub = src / ("d" + std::to_string(d));
        fs::create_directories(sub);
        for (int i = 0; i < 1000; ++i) {
            // The file needs only to exist, so it is created and closed at once, which keeps the
            // number of open descriptors at one.
            const int fd = ::open((sub / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    const fs::path img = dir / "many.img";
    // "-N 301000" leaves room for 300000 files, the 300 directories, the root and the reserved
    // inodes.
    mustRun(
        {"mkfs.ext4", "-q", "-F", "-b", "4096", "-N", "301000", "-d", src.string(), img.string(), "1200M"});
    FileImageSource source(img.string());
    ExtReader reader(source, test::wholeImage(img));
    std::map<std::string, ImageFile> all;
    test::walkTree(reader, reader.find(""), all);
    std::size_t files = 0;
    for (const auto& [path, f] : all) {
        EXPECT_TRUE(f.unsupportedReason.empty()) << path << ": " << f.unsupportedReason;
        // Directories are left out of the count, so the total does not depend on lost+found or on
        // the 300 parents.
        files += f.directory ? 0 : 1;
    }
    EXPECT_EQ(files, 300'000u);
}

}  // namespace
}  // namespace tvn
