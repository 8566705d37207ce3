// Damage the ext reader reads past: allocation bitmaps and group descriptors
// that fail their checks are hints, a damaged hashed index falls back to the
// directory's blocks in order, and a bad record or unreadable block of a
// directory loses only the names it held. Each case names its damage as a
// volume issue.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "filesystems/driver_probe.h"
#include "filesystems/drivers.h"
#include "filesystems/ext/ext_fixture.h"
#include "filesystems/ext/ext_reader.h"
#include "util/bytes.h"

namespace tvn {
// Named: in a unity build the other tests' helpers share the anonymous namespace.
namespace ext_hints {
namespace {

namespace fs = std::filesystem;
using test::FileImageSource;
using test::mustRun;

constexpr std::uint64_t kBlock = 1024;
constexpr int kManyFiles = 600;

// One source tree, three images of it: ext4 with checksums and hashed indexes
// (e2fsck -D builds them), ext2 likewise without checksums, and ext4 whose
// directories stay linear as mkfs writes them; two of 16 MiB, whose second
// group holds a copy of the superblock: ext4 without a journal, and with one;
// and ext4 of 16 MiB in 4 KiB blocks: one group, no copy of its superblock.
fs::path fixture() {
    return test::sharedFixture("ext-hints-v3", [](const fs::path& dir) {
        const fs::path src = dir / "src";
        fs::create_directories(src / "many");
        fs::create_directories(src / "small");
        for (int i = 0; i < kManyFiles; ++i)
            test::writeFile(src / "many" / ("name-" + std::to_string(i) + ".txt"),
                            "file " + std::to_string(i));
        for (const char* name : {"a.txt", "b.txt", "c.txt"})
            test::writeFile(src / "small" / name, std::string(name) + " in small\n");
        std::string big(100'000, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
        test::writeFile(src / "big.bin", big);
        for (const auto& [name, mkfs] : {std::pair{"csum", "mkfs.ext4"}, std::pair{"plain", "mkfs.ext2"},
                                         std::pair{"linear", "mkfs.ext4"}}) {
            const fs::path image = dir / (std::string(name) + ".img");
            mustRun({mkfs, "-q", "-F", "-b", "1024", "-d", src.string(), image.string(), "8M"});
            if (std::string(name) != "linear") mustRun({"e2fsck", "-fyD", image.string()});
        }
        mustRun({"mkfs.ext4", "-q", "-F", "-O", "^has_journal", "-b", "1024", "-d", src.string(),
                 (dir / "two-groups.img").string(), "16M"});
        mustRun({"mkfs.ext4", "-q", "-F", "-b", "1024", "-d", src.string(), (dir / "journaled.img").string(),
                 "16M"});
        mustRun({"mkfs.ext4", "-q", "-F", "-b", "4096", "-d", src.string(), (dir / "one-group.img").string(),
                 "16M"});
    });
}

fs::path copyOf(const test::TempDir& dir, const std::string& image, const std::string& name) {
    const fs::path copy = dir / (name + ".img");
    fs::copy_file(fixture() / (image + ".img"), copy);
    return copy;
}

std::uint64_t number(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) throw std::runtime_error("no " + pattern);
    return std::stoull(m[1]);
}

// The block holding block `n` of a file.
std::uint64_t directoryBlock(const fs::path& image, const std::string& path, std::size_t n) {
    return std::stoull(mustRun({"debugfs", "-R", "bmap " + path + " " + std::to_string(n), image.string()}));
}

void editBytes(const fs::path& image, std::uint64_t offset, const std::string& bytes) {
    std::string all = test::readFile(image);
    all.replace(offset, bytes.size(), bytes);
    test::writeFile(image, all);
}

// The names in use in one directory block, as its records chain; with `from`
// and `to`, those whose record header or name meets bytes [from, to) of it.
std::set<std::string> namesInBlock(const fs::path& image, std::uint64_t block, std::uint64_t from = 0,
                                   std::uint64_t to = kBlock) {
    const std::string all = test::readFile(image);
    std::set<std::string> names;
    for (std::uint64_t at = 0; at + 8 <= kBlock;) {
        const auto* r = reinterpret_cast<const std::byte*>(all.data() + block * kBlock + at);
        const std::uint16_t length = loadLe16(r + 4);
        const bool meets = at < to && at + 8 + static_cast<std::uint8_t>(r[6]) > from;
        if (meets && loadLe32(r) != 0 && static_cast<std::uint8_t>(r[6]) != 0)
            names.insert(std::string(reinterpret_cast<const char*>(r + 8), static_cast<std::uint8_t>(r[6])));
        if (length < 8) break;
        at += length;
    }
    names.erase(".");
    names.erase("..");
    return names;
}

// The file paths the peer lists under `prefix` (deleted or not: it reads no
// bitmap either), lost+found and its orphans aside.
std::set<std::string> flsFiles(const fs::path& image, const std::string& prefix = "") {
    std::set<std::string> names = test::flsPaths(image, {"-F"});
    std::erase_if(
        names, [&](const std::string& p) { return !p.starts_with(prefix) || p.starts_with("lost+found"); });
    return names;
}

struct Walked {
    std::map<std::string, ImageFile> entries;
    std::map<std::string, std::string> failures;  // folders that could not be listed
    std::vector<std::string> issues;
};

// Opens the image (with capture gaps), walks it whole and checks every listed
// file against the source tree: listed files hold the source's bytes, intact
// or, with `unverified`, partial without gaps and with that detail.
Walked walkImage(const fs::path& image, std::vector<BadRegion> gaps = {},
                 const std::string& unverified = "") {
    FileImageSource source(image.string(), std::move(gaps));
    ExtReader reader(source, test::wholeImage(image));
    Walked out;
    test::walkTree(reader, reader.find(""), out.entries, &out.failures);
    for (const auto& [path, entry] : out.entries) {
        if (entry.directory || path.starts_with("lost+found")) continue;
        EXPECT_EQ(entry.unsupportedReason, "") << path;
        if (!entry.unsupportedReason.empty()) continue;
        const FileLayout layout = reader.layout(entry);
        EXPECT_EQ(layout.state, unverified.empty() ? FileState::intact : FileState::partial) << path;
        if (!unverified.empty()) {
            EXPECT_EQ(layout.detail, unverified) << path;
        }
        EXPECT_EQ(layout.gaps, std::vector<BadRegion>{}) << path;
        EXPECT_TRUE(test::holdsSourceBytes(source, layout, fixture() / "src" / path)) << path;
    }
    out.issues = reader.volumeIssues();
    return out;
}

std::set<std::string> sourceFiles() {
    std::set<std::string> files;
    const fs::path src = fixture() / "src";
    for (const auto& it : fs::recursive_directory_iterator(src))
        if (it.is_regular_file()) files.insert(it.path().lexically_relative(src).string());
    return files;
}

std::set<std::string> listedFiles(const Walked& walked) {
    std::set<std::string> files;
    for (const auto& [path, entry] : walked.entries)
        if (!entry.directory && !path.starts_with("lost+found")) files.insert(path);
    return files;
}

bool hasIssue(const Walked& walked, const std::string& text) {
    return std::find(walked.issues.begin(), walked.issues.end(), text) != walked.issues.end();
}

// Walks a damaged image (with capture gaps) and checks that every file of the
// source tree is listed and read whole, as the peer lists them (it reads the
// image without the gaps), and that `issue` (unless empty) is named; with
// `unverified`, every file is partial with that detail.
void expectEveryFileRead(const fs::path& image, const std::vector<BadRegion>& gaps, const std::string& issue,
                         const std::string& unverified = "") {
    Walked walked;
    try {
        walked = walkImage(image, gaps, unverified);
    } catch (const ToolError& e) {
        ADD_FAILURE() << e.what();
        return;
    }
    EXPECT_EQ(walked.failures, (std::map<std::string, std::string>{}));
    EXPECT_EQ(listedFiles(walked), sourceFiles());
    EXPECT_EQ(listedFiles(walked), flsFiles(image));
    if (!issue.empty()) {
        EXPECT_TRUE(hasIssue(walked, issue)) << ::testing::PrintToString(walked.issues);
    }
}

// The digest of every file of the tree as the peer reads it: debugfs dumps the
// image whole, with the capture gaps' bytes zeroed as a reader of the capture
// sees them.
std::map<std::string, std::string> debugfsFiles(const fs::path& image, const std::vector<BadRegion>& gaps) {
    test::TempDir dir;
    const fs::path copy = dir / "peer.img";
    fs::copy_file(image, copy);
    for (const BadRegion& gap : gaps) editBytes(copy, gap.offset, std::string(gap.length, '\0'));
    fs::create_directories(dir / "out");
    mustRun({"debugfs", "-R", "rdump / " + (dir / "out").string(), copy.string()});
    std::map<std::string, std::string> files;
    for (const auto& it : fs::recursive_directory_iterator(dir / "out"))
        if (it.is_regular_file())
            files[it.path().lexically_relative(dir / "out").string()] =
                test::sha256Hex(test::fileBytes(it.path()));
    std::erase_if(files, [](const auto& f) { return f.first.starts_with("lost+found"); });
    return files;
}

std::map<std::string, std::string> sourceDigests() {
    std::map<std::string, std::string> files;
    for (const std::string& path : sourceFiles())
        files[path] = test::sha256Hex(test::fileBytes(fixture() / "src" / path));
    return files;
}

// Damaged bitmaps and descriptors: every file is still read whole, as the peer
// lists it, and the damage is one issue of the volume.
TEST(ExtHints, BitmapsAndDescriptorsThatFailAreHints) {
    const fs::path clean = fixture() / "csum.img";
    const std::string stats = mustRun({"debugfs", "-R", "stats", clean.string()});
    const std::uint64_t blockBitmap = number(stats, R"(Group  0: block bitmap at ([0-9]+))");
    const std::uint64_t inodeBitmap = number(stats, R"(Group  0: .*inode bitmap at ([0-9]+))");
    const std::uint64_t inodeTable = number(stats, R"(Group  0: .*inode table at ([0-9]+))");
    const std::string smallInode =
        std::to_string(number(mustRun({"debugfs", "-R", "stat /small", clean.string()}), "Inode: ([0-9]+)"));
    const std::string smallAt = mustRun({"debugfs", "-R", "imap /small", clean.string()});
    const std::uint64_t smallOffset = number(smallAt, "located at block ([0-9]+)") * kBlock +
                                      std::stoull(smallAt.substr(smallAt.find("offset ") + 7), nullptr, 16);
    const struct {
        const char* name;
        std::function<void(const fs::path&)> damage;
        std::vector<BadRegion> gaps;
        std::string issue;  // empty: a state mkfs may leave, not named
    } cases[] = {
        {"block-bitmap-checksum",
         [&](const fs::path& p) { test::flipByte(p, blockBitmap * kBlock + 700, 0x5A); },
         {},
         "ext block bitmap of group 0 is not used: ext bitmap checksum mismatch"},
        {"inode-bitmap-checksum",
         [&](const fs::path& p) { test::flipByte(p, inodeBitmap * kBlock + 200, 0x5A); },
         {},
         "ext inode bitmap of group 0 is not used: ext bitmap checksum mismatch"},
        {"block-bitmap-unreadable",
         [](const fs::path&) {},
         {{blockBitmap * kBlock, 512}},
         "ext block bitmap of group 0 is not used: filesystem metadata overlaps unreadable source bytes"},
        // The bitmap checks out but has the inode table free: the volume
        // opened on nothing before.
        {"inode-table-freed",
         [&](const fs::path& p) {
             mustRun({"debugfs", "-w", "-R", "freeb " + std::to_string(inodeTable) + " 16", p.string()});
         },
         {},
         "ext block bitmap of group 0 marks blocks in use as free"},
        {"file-inode-freed",
         [](const fs::path& p) {
             mustRun({"debugfs", "-w", "-R", "freei /small/b.txt", p.string()});
         },
         {},
         "ext inode bitmap of group 0 marks inodes in use as free"},
        {"file-blocks-freed",
         [](const fs::path& p) {
             const std::string block = mustRun({"debugfs", "-R", "blocks /big.bin", p.string()});
             mustRun(
                 {"debugfs", "-w", "-R", "freeb " + block.substr(0, block.find(' ')) + " 40", p.string()});
         },
         {},
         "ext block bitmap of group 0 marks blocks in use as free"},
        // The descriptor places no block bitmap at all.
        {"block-bitmap-missing",
         [](const fs::path& p) {
             mustRun({"debugfs", "-w", "-R", "set_bg 0 block_bitmap 0", p.string()});
             mustRun({"debugfs", "-w", "-R", "set_bg 0 checksum calc", p.string()});
         },
         {},
         "ext block bitmap of group 0 is not used: invalid ext bitmap block"},
        // Flags that say the group's bitmap was never written: every inode
        // free, or every block.
        {"inode-bitmap-uninit",
         [](const fs::path& p) {
             mustRun({"debugfs", "-w", "-R", "set_bg 0 flags 1", p.string()});
             mustRun({"debugfs", "-w", "-R", "set_bg 0 checksum calc", p.string()});
         },
         {},
         "ext inode bitmap of group 0 marks inodes in use as free"},
        {"block-bitmap-uninit",
         [](const fs::path& p) {
             mustRun({"debugfs", "-w", "-R", "set_bg 0 flags 2", p.string()});
             mustRun({"debugfs", "-w", "-R", "set_bg 0 checksum calc", p.string()});
         },
         {},
         ""},
        // Group descriptor 0 lies in block 2 of a 1 KiB volume; byte 12 is a
        // free count.
        {"descriptor-checksum",
         [](const fs::path& p) { test::flipByte(p, 2 * kBlock + 12, 0x5A); },
         {},
         "ext group descriptor checksum mismatch (group 0)"},
        // A folder's inode that fails only its checksum (a byte of its
        // generation): its mode, extent root and links hold together.
        {"folder-inode-checksum",
         [&](const fs::path& p) { test::flipByte(p, smallOffset + 100, 0x5A); },
         {},
         "ext inode " + smallInode +
             " of small fails its checksum; it is used as its type, links and block map are consistent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path image = copyOf(dir, "csum", c.name);
        c.damage(image);
        expectEveryFileRead(image, c.gaps, c.issue);
    }
}

// An unreadable group descriptor table: its backup copy in group 1 places the
// same inode tables and bitmaps, so every file is still read whole.
TEST(ExtHints, AnUnreadableDescriptorTableFallsBackToItsBackup) {
    for (const char* mkfs : {"mkfs.ext4", "mkfs.ext2"}) {
        SCOPED_TRACE(mkfs);
        test::TempDir dir;
        const fs::path image = dir / "two-groups.img";
        // 16 MiB of 1 KiB blocks: two groups, the second holding the backup.
        mustRun({mkfs, "-q", "-F", "-b", "1024", "-d", (fixture() / "src").string(), image.string(), "16M"});
        ASSERT_NE(mustRun({"debugfs", "-R", "stats", image.string()}).find("Group  1:"), std::string::npos);
        // The primary table is block 2 of a volume of 1 KiB blocks.
        const Walked walked = walkImage(image, {{2 * kBlock, 512}});
        EXPECT_EQ(walked.failures, (std::map<std::string, std::string>{}));
        EXPECT_EQ(listedFiles(walked), sourceFiles());
        EXPECT_TRUE(hasIssue(walked,
                             "filesystem metadata overlaps unreadable source bytes (group descriptor 0; "
                             "its backup copy was used)"))
            << ::testing::PrintToString(walked.issues);
    }
}

// A primary superblock that fails its checksum (a byte of its unused tail, or
// of the checksum itself, or a flag whose change left the checksum stale) or
// cannot be read: the volume opens through the copy in group 1 and every file
// is read whole, as the peer lists them, yet not called intact; the primary is
// named. Where no copy checks out (a volume of one group has none), a
// primary whose fields hold together and are readable is used: with metadata
// checksums its files are read whole yet not called intact, as the peer reads
// them. Where its fields do not hold and none can be settled, or the journal
// holds changes not yet written in place, the volume is refused as before.
TEST(ExtHints, AnUnusablePrimarySuperblockIsReadThroughItsCopyOrAlone) {
    constexpr std::uint64_t kPrimary = 1024;
    // Group 1 starts at block 8,193 of a volume of 1 KiB blocks.
    constexpr std::uint64_t kCopy = 8193 * kBlock;
    const std::string viaCopy = "; the volume was read through its copy at byte " + std::to_string(kCopy) +
                                ", and no file on it is called intact";
    const std::string copyDetail = "read through a copy of the ext superblock";
    const std::string checksum =
        "ext primary superblock is unusable (ext superblock checksum mismatch)" + viaCopy;
    const std::string unreadable =
        "ext primary superblock is unusable (filesystem metadata overlaps unreadable source bytes)" + viaCopy;
    const std::string alone =
        "ext superblock fails its checksum and no copy of it checks out; the volume is read through it as "
        "its "
        "fields hold together, and no file on it is called intact";
    const std::string unreadTail =
        "ext superblock has unreadable bytes (volume bytes 1536 to 2048) only in fields this reader does not "
        "use";
    const std::string aloneUnread = unreadTail +
                                    ", so its checksum cannot be checked, and no copy of it checks out; the "
                                    "volume is read through it and no file on it is called intact";
    const std::string failsChecksum = "read through an ext superblock that fails its checksum";
    const std::string uncheckable = "read through an ext superblock whose checksum cannot be checked";
    const char* recovery = "ext journal recovery is required; this reader does not replay journals";
    // The journal's superblock, and a mark there that the journal holds changes.
    const std::uint64_t journal =
        std::stoull(mustRun({"debugfs", "-R", "bmap <8> 0", (fixture() / "journaled.img").string()})) *
        kBlock;
    const auto journalInUse = [&](const fs::path& p) {
        editBytes(p, journal + 28, std::string("\0\0\0\1", 4));
    };
    const auto flip = [](std::uint64_t at, unsigned char mask = 0x5A) {
        return [at, mask](const fs::path& p) { test::flipByte(p, at, mask); };
    };
    // Two bytes of s_kbytes_written, which nothing reads.
    const auto kbytesWritten = [](const fs::path& p) {
        test::flipByte(p, 1402, 0x5A);
        test::flipByte(p, 1403, 0xA5);
    };
    const struct {
        const char* name;
        const char* image;
        std::function<void(const fs::path&)> damage;
        std::vector<BadRegion> gaps;
        std::string issue;       // with every file read
        std::string unverified;  // and, unless empty, not called intact but this
        std::string refusal;     // or this, and nothing read
        bool peerOpens = true;   // debugfs opens the image (without the magic it needs its copy named)
    } cases[] = {
        {"tail-byte", "two-groups", flip(1908), {}, checksum, copyDetail, ""},
        {"checksum-field", "two-groups", flip(kPrimary + 1020), {}, checksum, copyDetail, ""},
        {"first-sector-unreadable",
         "two-groups",
         flip(0),
         {{kPrimary, 512}},
         unreadable,
         copyDetail,
         "",
         false},
        {"second-sector-unreadable",
         "two-groups",
         flip(0),
         {{kPrimary + 512, 512}},
         unreadable,
         copyDetail,
         ""},
        {"journal-empty", "journaled", flip(1908), {}, checksum, copyDetail, ""},
        // The needs-recovery flag of a primary that fails its checksum (set
        // alone, or with every other incompatible feature) is not taken: the
        // journal is empty, and the copy is read.
        {"primary-needs-recovery", "journaled", flip(kPrimary + 96, 0x04), {}, checksum, copyDetail, ""},
        {"incompat-ones",
         "journaled",
         [](const fs::path& p) { editBytes(p, kPrimary + 96, std::string(4, '\xFF')); },
         {},
         checksum,
         copyDetail,
         "",
         false},
        // No copy checks out either: the primary stands alone.
        {"copy-too",
         "two-groups",
         [&](const fs::path& p) {
             test::flipByte(p, 1908, 0x5A);
             test::flipByte(p, kCopy + 884, 0x5A);
         },
         {},
         alone,
         failsChecksum,
         ""},
        // One group: no copy at all.
        {"one-group-kbytes-written", "one-group", kbytesWritten, {}, alone, failsChecksum, ""},
        {"one-group-1k-kbytes-written", "csum", kbytesWritten, {}, alone, failsChecksum, ""},
        {"one-group-second-sector-unreadable",
         "one-group",
         flip(0),
         {{kPrimary + 512, 512}},
         aloneUnread,
         uncheckable,
         ""},
        // Without metadata checksums, the fields read are all there is to check.
        {"one-group-ext2-second-sector-unreadable",
         "plain",
         flip(0),
         {{kPrimary + 512, 512}},
         unreadTail + "; the volume is read through it",
         "",
         ""},
        // Unreadable bytes over fields the reader uses, or fields that no
        // longer hold together and are not settled (the block size, the inode
        // size): the primary's fault stands.
        {"one-group-first-sector-unreadable",
         "one-group",
         flip(0),
         {{kPrimary, 512}},
         "",
         "",
         "filesystem metadata overlaps unreadable source bytes"},
        {"one-group-block-size",
         "one-group",
         flip(kPrimary + 24, 0x07),
         {},
         "",
         "",
         "ext superblock checksum mismatch"},
        {"one-group-inode-size",
         "one-group",
         flip(kPrimary + 88, 0x01),
         {},
         "",
         "",
         "ext superblock checksum mismatch"},
        // The primary says the journal needs replaying, and its checksum (or,
        // without metadata checksums, nothing) says otherwise: the copies never do.
        {"primary-needs-recovery-checksum-good",
         "journaled",
         [](const fs::path& p) {
             mustRun({"debugfs", "-w", "-R", "feature needs_recovery", p.string()});
         },
         {},
         "",
         "",
         recovery},
        {"one-group-ext2-needs-recovery", "plain", flip(kPrimary + 96, 0x04), {}, "", "", recovery},
        {"journal-in-use",
         "journaled",
         [&](const fs::path& p) {
             journalInUse(p);
             test::flipByte(p, 1908, 0x5A);
         },
         {},
         "",
         "",
         recovery},
        // Whether the journal holds changes cannot be told: the primary's fault stands.
        {"journal-unreadable",
         "journaled",
         flip(1908),
         {{journal, 512}},
         "",
         "",
         "ext superblock checksum mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path image = copyOf(dir, c.image, c.name);
        // flip(0) changes a byte of the boot block, which nothing reads.
        c.damage(image);
        FileImageSource source(image.string(), c.gaps);
        if (!c.refusal.empty()) {
            EXPECT_EQ(test::errorOf([&] { ExtReader r(source, test::wholeImage(image)); }), c.refusal);
            continue;
        }
        EXPECT_EQ(test::recognisedBy(extDriver(), source, 0, source.size()), "ext2/3/4");
        expectEveryFileRead(image, c.gaps, c.issue, c.unverified);
        if (c.peerOpens) {
            const auto peer = debugfsFiles(image, c.gaps);
            EXPECT_EQ(peer.size(), sourceFiles().size());
            EXPECT_TRUE(peer == sourceDigests());
        }
    }
}

// A damaged hashed index (its count, its checksum, an unreadable sector of a
// leaf) falls back to reading the directory's blocks in order: only the names
// on the unreadable sector are lost.
TEST(ExtHints, ADamagedIndexFallsBackToTheBlocksInOrder) {
    const struct {
        const char* name;
        const char* image;
        std::uint64_t offsetInRoot;  // a byte of the index root to change, or none
        int change;                  // added to it
        int unreadable;              // a directory block whose second sector is in a capture gap
                                     // (0 the root, 2 a leaf), or -1
        const char* issue;
    } cases[] = {
        // The high byte of the root's count (after ".", ".." and the root info).
        {"root-count", "plain", 35, 0x5A, -1,
         "invalid ext directory index count in many; its blocks were read in order instead"},
        // A count one short still checks out: the last leaf is reached only by
        // reading the blocks.
        {"root-count-short", "plain", 34, -1, -1,
         "ext directory index of many does not reach directory block "},
        {"root-checksum", "csum", 44, 0x5A, -1,
         "ext directory index checksum mismatch in many; its blocks were read in order instead"},
        {"root-unreadable", "csum", 0, 0, 0,
         "filesystem metadata overlaps unreadable source bytes in many; its blocks were read in order "
         "instead"},
        {"leaf-unreadable", "csum", 0, 0, 2, "unreadable ext directory records in many (bytes "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path image = copyOf(dir, c.image, c.name);
        ASSERT_NE(mustRun({"debugfs", "-R", "htree many", image.string()}).find("Root node dump"),
                  std::string::npos);
        std::vector<BadRegion> gaps;
        std::set<std::string> expected = sourceFiles();
        if (c.offsetInRoot != 0) {
            const std::uint64_t at = directoryBlock(image, "/many", 0) * kBlock + c.offsetInRoot;
            const std::string all = test::readFile(image);
            editBytes(image, at, std::string(1, static_cast<char>(all.at(at) + c.change)));
        }
        if (c.unreadable >= 0) {
            const std::uint64_t block = directoryBlock(image, "/many", c.unreadable);
            gaps.push_back({block * kBlock + 512, 512});
            for (const std::string& name : namesInBlock(image, block, 512, kBlock))
                expected.erase("many/" + name);
            if (c.unreadable != 0) {
                ASSERT_LT(expected.size(), sourceFiles().size());
            }
        }
        const Walked walked = walkImage(image, gaps);
        EXPECT_EQ(walked.failures, (std::map<std::string, std::string>{}));
        EXPECT_EQ(listedFiles(walked), expected);
        const bool named = std::any_of(walked.issues.begin(), walked.issues.end(),
                                       [&](const std::string& i) { return i.starts_with(c.issue); });
        EXPECT_TRUE(named) << ::testing::PrintToString(walked.issues);
    }
}

// A bad record loses itself: its siblings in the block, and the other blocks,
// are listed as the peer lists them; an unreadable block loses its own names.
TEST(ExtHints, ABadDirectoryRecordOrBlockLosesOnlyItsNames) {
    const struct {
        const char* name;
        const char* image;
        std::size_t block;     // of /many
        std::size_t record;    // whose record length is overwritten, or
        bool blockUnreadable;  // the block lies in a capture gap
        const char* issue;     // a prefix
        int sector = -1;       // or only this 512-byte sector of the block does
    } cases[] = {
        {"ext2-record", "plain", 3, 2, false,
         "invalid ext directory record in many (directory block 3, bytes "},
        {"ext4-record", "csum", 3, 4, false,
         "invalid ext directory record in many (directory block 3, bytes "},
        {"linear-first-block", "linear", 0, 0, true,
         "filesystem metadata overlaps unreadable source bytes in many (directory block 0 skipped)"},
        // One sector of a block of two: the records on the other still list.
        {"linear-first-sector", "linear", 3, 0, true,
         "unreadable ext directory records in many (bytes 3072 to ", 0},
        {"linear-last-sector", "linear", 3, 0, true, "unreadable ext directory records in many (bytes ", 1},
        {"ext4-indexed-first-sector", "csum", 3, 0, true,
         "unreadable ext directory records in many (bytes 3072 to ", 0},
        {"ext2-indexed-last-sector", "plain", 3, 0, true, "unreadable ext directory records in many (bytes ",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path image = copyOf(dir, c.image, c.name);
        const std::uint64_t block = directoryBlock(image, "/many", c.block);
        std::set<std::string> expected = sourceFiles();
        std::vector<BadRegion> gaps;
        std::string lost;
        if (c.blockUnreadable) {
            const std::uint64_t from = c.sector < 0 ? 0 : 512 * static_cast<std::uint64_t>(c.sector);
            const std::uint64_t to = c.sector < 0 ? kBlock : from + 512;
            gaps.push_back({block * kBlock + from, to - from});
            for (const std::string& name : namesInBlock(image, block, from, to))
                expected.erase("many/" + name);
            if (c.sector >= 0) {
                ASSERT_FALSE(namesInBlock(image, block, kBlock - to, kBlock - from).empty());
            }
        } else {
            // Four bytes over the record's length and name length: that
            // record is lost, nothing else.
            const std::string all = test::readFile(image);
            std::uint64_t at = 0;
            for (std::size_t i = 0; i < c.record; ++i)
                at += loadLe16(reinterpret_cast<const std::byte*>(all.data() + block * kBlock + at + 4));
            const auto* r = reinterpret_cast<const std::byte*>(all.data() + block * kBlock + at);
            lost = std::string(reinterpret_cast<const char*>(r + 8), static_cast<std::uint8_t>(r[6]));
            editBytes(image, block * kBlock + at + 4, std::string("\x03\x00\xF1\x09", 4));
            expected.erase("many/" + lost);
        }
        const Walked walked = walkImage(image, gaps);
        EXPECT_EQ(walked.failures, (std::map<std::string, std::string>{}));
        EXPECT_EQ(listedFiles(walked), expected) << lost;
        const bool named = std::any_of(walked.issues.begin(), walked.issues.end(),
                                       [&](const std::string& i) { return i.starts_with(c.issue); });
        EXPECT_TRUE(named) << ::testing::PrintToString(walked.issues);
        if (!c.blockUnreadable) {
            std::set<std::string> many;
            for (const std::string& path : listedFiles(walked))
                if (path.starts_with("many/")) many.insert(path);
            EXPECT_EQ(many, flsFiles(image, "many/"));
        }
    }
}

}  // namespace
}  // namespace ext_hints
}  // namespace tvn
