#include "filesystems/btrfs/btrfs_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <sstream>

#include "filesystems/btrfs/btrfs_fixture.h"
#include "filesystems/btrfs/btrfs_internal.h"
#include "filesystems/driver_probe.h"
#include "filesystems/drivers.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::FileImageSource;
using test::mustRun;

// A file's bytes as extraction writes them, decoders included.
std::vector<std::byte> extract(ImageSource& source, const FileLayout& layout, std::uint64_t size) {
    std::vector<std::byte> out(layout.residentData);
    for (const auto& e : layout.extents) {
        if (out.size() != e.fileOffset) throw std::runtime_error("non-contiguous layout");
        if (e.zero || e.unavailable) {
            out.resize(out.size() + e.length);
        } else if (e.decoder) {
            const auto bytes = e.decoder->read(0, e.length);
            out.insert(out.end(), bytes.begin(), bytes.end());
        } else {
            const auto bytes = source.read(e.imageOffset, e.length, true);
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
    }
    out.resize(size);
    for (const auto& g : layout.gaps)
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(g.offset),
                  out.begin() + static_cast<std::ptrdiff_t>(g.offset + g.length), std::byte{0});
    return out;
}

// Every entry of the volume keyed by its stored path.
std::map<std::string, ImageFile> listing(BtrfsReader& reader) {
    std::map<std::string, ImageFile> all;
    test::walkTree(reader, reader.find(""), all);
    std::map<std::string, ImageFile> decoded;
    for (auto& [path, f] : all) decoded[test::decodePercent(path)] = f;
    return decoded;
}

// What `btrfs restore` writes: relative path to SHA-256 (empty for directories).
// `mirror` picks the superblock copy it reads (0 the primary).
std::map<std::string, std::string> restored(const fs::path& image, bool snapshots, int mirror = 0) {
    test::TempDir out;
    std::vector<std::string> argv{"btrfs", "restore"};
    if (snapshots) argv.push_back("-s");
    if (mirror != 0) argv.insert(argv.end(), {"-u", std::to_string(mirror)});
    argv.insert(argv.end(), {image.string(), out.path().string()});
    mustRun(argv);
    std::map<std::string, std::string> files;
    for (const auto& it : fs::recursive_directory_iterator(out.path())) {
        const std::string rel = it.path().lexically_relative(out.path()).string();
        files[rel] = it.is_directory() ? "" : test::sha256Hex(test::fileBytes(it.path()));
    }
    return files;
}

// `readThrough`: the detail every entry of a volume read through a superblock
// copy carries, none being intact; empty for a volume whose entries are intact.
void expectAgreesWithRestore(const fs::path& image, bool snapshots, int mirror = 0,
                             const std::string& readThrough = {}) {
    FileImageSource source(image.string());
    ASSERT_EQ(test::recognisedBy(btrfsDriver(), source, 0, source.size()), "Btrfs");
    BtrfsReader reader(source, test::wholeImage(image));
    const auto ours = listing(reader);
    std::map<std::string, std::string> extracted;
    for (const auto& [path, f] : ours) {
        if (!f.unsupportedReason.empty()) {
            const bool expected =
                f.unsupportedReason == "Btrfs symbolic links are not extracted" ||
                f.unsupportedReason == "Btrfs special files (devices, pipes, sockets) are not extracted" ||
                (path == "lzo.txt" && f.unsupportedReason == "Btrfs LZO-compressed file is not supported");
            EXPECT_TRUE(expected) << path << ": " << f.unsupportedReason;
            if (path == "lzo.txt") extracted[path] = "(lzo)";
            continue;
        }
        if (f.directory) {
            extracted[path] = "";
            continue;
        }
        const auto layout = reader.layout(f);
        EXPECT_EQ(layout.state, readThrough.empty() ? FileState::intact : FileState::partial) << path;
        EXPECT_EQ(layout.detail, readThrough) << path;
        extracted[path] = test::sha256Hex(extract(source, layout, f.size));
    }
    auto theirs = restored(image, snapshots, mirror);
    if (theirs.contains("lzo.txt")) theirs["lzo.txt"] = "(lzo)";
    EXPECT_EQ(extracted, theirs);
}

TEST(BtrfsReader, AgreesWithBtrfsRestoreOnEveryVariant) {
    const auto& im = test::btrfsImages();
    for (const char* name : {"crc32c", "xxhash-4k", "sha256-64k", "mixed", "dup", "single-meta"}) {
        SCOPED_TRACE(name);
        expectAgreesWithRestore(im.image(name), false);
    }
    if (const auto& kernel = test::btrfsKernelImages(); kernel.noMount.empty()) {
        SCOPED_TRACE("compressed");
        expectAgreesWithRestore(kernel.image("compressed"), true);
    }
}

TEST(BtrfsReader, ListsEntriesAsTheSourceTreeHoldsThem) {
    const auto& im = test::btrfsImages();
    FileImageSource source(im.image("crc32c").string());
    BtrfsReader reader(source, test::wholeImage(im.image("crc32c")));
    const auto all = listing(reader);
    EXPECT_EQ(all.at("hard").id, all.at("a.txt").id);
    EXPECT_NE(all.at("hard").id, all.at("empty").id);
    EXPECT_EQ(all.at("a.txt").modifiedUnixSeconds, -86400);
    EXPECT_EQ(reader.receiptFields(all.at("a.txt")).at(0).value, "-86400");
    EXPECT_EQ(all.at("link").unsupportedReason, "Btrfs symbolic links are not extracted");
    EXPECT_EQ(test::errorOf([&] { reader.layout(all.at("link")); }),
              "Btrfs symbolic links are not extracted");
    EXPECT_EQ(all.at("fifo").unsupportedReason,
              "Btrfs special files (devices, pipes, sockets) are not extracted");
    EXPECT_EQ(all.at("big.bin").size, 300u * 1024 + 17);

    std::vector<std::string> names;
    for (const auto& f : reader.list(reader.find("/"))) names.push_back(f.path);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Well-formed UTF-8 stays as stored; a Latin-1 byte is escaped.
    for (const char* n :
         {"r\xC3\xA9sum\xC3\xA9.txt", "a%3Ab", "%63on", "trail%2E", "caf%E9", "100%25", "Upper"})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    EXPECT_EQ(reader.find("deep/d1/d2/d3/d4/d5/leaf.txt").size, 10u);
    EXPECT_EQ(reader.find("r\xC3\xA9sum\xC3\xA9.txt").size, 18u);
    EXPECT_EQ(reader.name(), "Btrfs");

    std::string chain = "chain";  // 64 levels below the root
    for (int i = 0; i < 63; ++i) chain += "/x";
    const struct {
        std::string path;
        std::string message;
    } refusals[] = {
        {"deep/nothing", "Btrfs path not found: deep/nothing"},
        {"a.txt/b", "path is not a directory: a.txt"},
        {"../a.txt", "unsafe image path"},
        {chain + "/x", "filesystem path is too deep"},
    };
    EXPECT_TRUE(reader.find(chain).directory);
    for (const auto& r : refusals)
        EXPECT_EQ(test::errorOf([&] { reader.find(r.path); }), r.message) << r.path;
    ImageFile stranger;
    stranger.id = 1'000'000;
    EXPECT_EQ(test::errorOf([&] { reader.layout(stranger); }), "unknown Btrfs entry identity");
    stranger.directory = true;
    EXPECT_EQ(test::errorOf([&] { reader.list(stranger); }), "unknown Btrfs entry identity: /");
}

TEST(BtrfsReader, InlineSparseAndAdjacentExtentsLayOutCompactly) {
    const auto& im = test::btrfsImages();
    FileImageSource source(im.image("crc32c").string());
    BtrfsReader reader(source, test::wholeImage(im.image("crc32c")));
    const auto small = reader.layout(reader.find("inline-3000"));
    EXPECT_EQ(small.residentData.size(), 3000u);
    EXPECT_TRUE(small.extents.empty());
    EXPECT_EQ(small.state, FileState::intact);

    const auto big = reader.layout(reader.find("big.bin"));
    ASSERT_EQ(big.extents.size(), 1u);
    EXPECT_EQ(big.extents[0].length, 300u * 1024 + 17);
    EXPECT_TRUE(reader.layout(reader.find("deep")).extents.empty());
}

// Extent-tree and chunk-tree keys as `btrfs inspect-internal dump-tree` prints them,
// mapped through its chunk items: the allocation our reader must report.
std::vector<BadRegion> allocationFromDumpTree(const fs::path& image, std::uint64_t sector,
                                              std::uint64_t node) {
    struct Mapped {
        std::uint64_t logical, length;
        std::vector<std::uint64_t> stripes;
    };
    std::vector<Mapped> chunks;
    std::vector<std::uint64_t> chunkBlocks;
    {
        std::istringstream out(
            mustRun({"btrfs", "inspect-internal", "dump-tree", "-t", "chunk", image.string()}));
        const std::regex item(R"(key \(FIRST_CHUNK_TREE CHUNK_ITEM ([0-9]+)\))");
        const std::regex length(R"(^\s+length ([0-9]+) owner)");
        const std::regex stripe(R"(^\s+stripe [0-9]+ devid [0-9]+ offset ([0-9]+))");
        const std::regex block(R"(^(?:leaf|node) ([0-9]+) (?:items|level))");
        for (std::string l; std::getline(out, l);) {
            std::smatch m;
            if (std::regex_search(l, m, item))
                chunks.push_back({std::stoull(m[1]), 0, {}});
            else if (std::regex_search(l, m, length))
                chunks.back().length = std::stoull(m[1]);
            else if (std::regex_search(l, m, stripe))
                chunks.back().stripes.push_back(std::stoull(m[1]));
            else if (std::regex_search(l, m, block))
                chunkBlocks.push_back(std::stoull(m[1]));
        }
    }
    std::vector<BadRegion> ranges;
    const auto add = [&](std::uint64_t logical, std::uint64_t length) {
        for (const auto& c : chunks) {
            if (logical < c.logical || logical >= c.logical + c.length) continue;
            for (const auto s : c.stripes) {
                const std::uint64_t start = (logical - c.logical + s) / sector * sector;
                const std::uint64_t end = (logical - c.logical + s + length + sector - 1) / sector * sector;
                ranges.push_back({start, end - start});
            }
            return;
        }
        throw std::runtime_error("unmapped " + std::to_string(logical));
    };
    ranges.push_back({65'536, 4'096});
    if (fs::file_size(image) >= (64u << 20) + 4'096) ranges.push_back({64u << 20, 4'096});
    for (const auto b : chunkBlocks) add(b, node);
    std::istringstream out(
        mustRun({"btrfs", "inspect-internal", "dump-tree", "-t", "extent", image.string()}));
    const std::regex key(R"(key \(([0-9]+) (EXTENT_ITEM|METADATA_ITEM) ([0-9]+)\))");
    for (std::string l; std::getline(out, l);) {
        std::smatch m;
        if (std::regex_search(l, m, key))
            add(std::stoull(m[1]), m[2] == "METADATA_ITEM" ? node : std::stoull(m[3]));
    }
    return unionAllocatedRanges(ranges);
}

TEST(BtrfsReader, AllocatedRangesAgreeWithTheExtentTreeDump) {
    const auto& im = test::btrfsImages();
    for (const char* name : {"crc32c", "xxhash-4k", "sha256-64k", "mixed", "dup"}) {
        SCOPED_TRACE(name);
        FileImageSource source(im.image(name).string());
        btrfs::Filesystem reader(source, test::wholeImage(im.image(name)));
        const auto ranges = reader.allocatedRanges();
        EXPECT_EQ(ranges, allocationFromDumpTree(im.image(name), reader.sectorSize(), reader.nodeSize()));
        ASSERT_FALSE(ranges.empty());
        EXPECT_EQ(ranges.front().offset, 65'536u);
    }
}

// The volume offset of a tree block's copies, through the reader's chunk table.
std::vector<std::uint64_t> copiesOf(btrfs::Filesystem& reader, std::uint64_t logical) {
    const auto& c = reader.chunk(logical, reader.nodeSize(), 0x6, "tree block");
    std::vector<std::uint64_t> out;
    for (const auto s : c.stripes) out.push_back(logical - c.logicalStart + s);
    return out;
}

TEST(BtrfsReader, CompressedFilesSubvolumesAndSnapshots) {
    const auto& im = test::btrfsKernelImages();
    if (!im.noMount.empty()) GTEST_SKIP() << im.noMount;
    FileImageSource source(im.image("compressed").string());
    BtrfsReader reader(source, test::wholeImage(im.image("compressed")));
    btrfs::Filesystem internals(source, test::wholeImage(im.image("compressed")));
    EXPECT_EQ(reader.browseNote(),
              "Btrfs subvolumes and snapshots are listed as directories and extract as full copies.");
    const auto all = listing(reader);
    std::string lines;
    for (int i = 0; i < 20000; ++i) lines += "line " + std::to_string(i) + " of a compressible file\n";
    std::string abc;
    for (int i = 0; i < 1000; ++i) abc += "abc";
    const std::map<std::string, std::string> written{{"zstd.txt", lines}, {"zlib.txt", lines}};
    for (const auto& [name, content] : written) {
        SCOPED_TRACE(name);
        const auto layout = reader.layout(all.at(name));
        ASSERT_FALSE(layout.extents.empty());
        for (const auto& e : layout.extents) EXPECT_TRUE(e.decoder) << e.fileOffset;
        EXPECT_EQ(layout.state, FileState::intact);
        const auto bytes = extract(source, layout, all.at(name).size);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), content);
        const auto& first = layout.extents.front();
        EXPECT_EQ(test::errorOf([&] { first.decoder->read(1, first.length); }),
                  "Btrfs decoder request lies outside its extent");
    }
    // A compressed inline extent is decoded into the resident bytes.
    const auto inlined = reader.layout(all.at("small-zstd.txt"));
    EXPECT_TRUE(inlined.extents.empty());
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(inlined.residentData.data()), inlined.residentData.size()),
        abc);

    // A hole between two extents up to a size past the last; a preallocated tail.
    const auto sparse = reader.layout(all.at("sparse"));
    ASSERT_EQ(sparse.extents.size(), 4u);
    EXPECT_TRUE(sparse.extents[1].zero);
    EXPECT_EQ(sparse.extents[1].fileOffset, 4096u);
    EXPECT_EQ(sparse.extents[1].length, 8192u);
    EXPECT_FALSE(sparse.extents[2].zero);
    EXPECT_TRUE(sparse.extents[3].zero);
    EXPECT_EQ(sparse.extents[3].fileOffset + sparse.extents[3].length, 20000u);
    const auto prealloc = reader.layout(all.at("prealloc"));
    ASSERT_EQ(prealloc.extents.size(), 2u);
    EXPECT_FALSE(prealloc.extents[0].zero);
    EXPECT_TRUE(prealloc.extents[1].zero);
    EXPECT_EQ(prealloc.extents[1].length, 65536u - 4096);
    EXPECT_EQ(all.at("lzo.txt").unsupportedReason, "Btrfs LZO-compressed file is not supported");
    EXPECT_EQ(test::errorOf([&] { reader.layout(all.at("lzo.txt")); }),
              "Btrfs LZO-compressed file is not supported");

    ASSERT_TRUE(all.at("vol").directory);
    ASSERT_TRUE(all.at("snap").directory);
    EXPECT_TRUE(all.at("vol").unsupportedReason.empty());
    EXPECT_NE(all.at("vol/inside.txt").id, all.at("snap/inside.txt").id);
    EXPECT_TRUE(all.contains("snap/later.txt"));
    EXPECT_FALSE(all.contains("vol/later.txt"));
    EXPECT_TRUE(reader.layout(all.at("vol")).extents.empty());

    {  // the ROOT_REF of "vol", edited and checksummed again
        test::TempDir dir;
        const auto img = im.image("compressed");
        const std::string sb = test::readFile(img).substr(65'536, 4'096);
        const std::uint64_t rootBlock = loadLe64(sb.data() + 80);
        ASSERT_EQ(static_cast<int>(sb[198]), 0) << "the root tree of the small volume is one leaf";
        const auto editRef = [&](const std::string& name, const std::function<void(std::byte*)>& edit) {
            fs::path copy = img;
            int edited = 0;
            for (const auto at : copiesOf(internals, rootBlock)) {
                copy = test::editedCopy(dir.path(), copy, name + std::to_string(at) + ".img", at,
                                        internals.nodeSize(), [&](std::byte* b) {
                                            for (std::uint32_t i = 0; i < loadLe32(b + 96); ++i) {
                                                const std::byte* key = b + 101 + 25 * i;
                                                if (static_cast<std::uint8_t>(key[8]) != 156) continue;
                                                std::byte* ref = b + 101 + loadLe32(key + 17);
                                                if (std::memcmp(ref + 18, "vol", 3) != 0) continue;
                                                edit(ref);
                                                ++edited;
                                            }
                                            storeLe32(b, crc32c(b + 32, internals.nodeSize() - 32));
                                        });
            }
            EXPECT_GE(edited, 1);
            return copy;
        };
        {  // naming "vol" differently, it no longer confirms the link: an empty directory
            const auto copy = editRef("ref", [](std::byte* ref) { ref[18] = std::byte{'V'}; });
            FileImageSource damaged(copy.string());
            BtrfsReader r(damaged, test::wholeImage(copy));
            const auto vol = r.find("vol");
            EXPECT_TRUE(vol.directory);
            EXPECT_TRUE(vol.unsupportedReason.empty());
            EXPECT_EQ(vol.size, 0u);
            EXPECT_TRUE(r.list(vol).empty());
            EXPECT_TRUE(r.layout(vol).extents.empty());
            EXPECT_EQ(r.list(r.find("snap")).size(), 3u);
        }
        {  // with a name of no bytes it cannot be read: that entry is passed over, with its line
            const auto copy = editRef("empty", [](std::byte* ref) { storeLe16(ref + 16, 0); });
            FileImageSource damaged(copy.string());
            BtrfsReader r(damaged, test::wholeImage(copy));
            std::set<std::string> top;
            for (const auto& f : r.list(r.find(""))) top.insert(f.path);
            EXPECT_FALSE(top.contains("vol"));
            EXPECT_TRUE(top.contains("snap"));
            EXPECT_TRUE(top.contains("zstd.txt"));
            const auto issues = r.volumeIssues();
            EXPECT_TRUE(std::any_of(issues.begin(), issues.end(), [](const std::string& line) {
                return line.starts_with("damaged Btrfs directory entry in / (entry ") &&
                       line.ends_with(" skipped: invalid Btrfs root reference)");
            })) << ::testing::PrintToString(issues);
        }
    }

    FileImageSource other(im.image("default-vol").string());
    btrfs::Filesystem defaulted(other, test::wholeImage(im.image("default-vol")));
    EXPECT_GE(defaulted.defaultSubvolume(), 256u);
    std::set<std::string> top;
    for (const auto& f : defaulted.list(defaulted.find(""))) top.insert(f.path);
    EXPECT_EQ(top, (std::set<std::string>{"inside.txt", "plain.bin"}));
}

TEST(BtrfsReader, DamageGivesTheReadersAnswerNeverACrash) {
    const auto& im = test::btrfsImages();
    test::TempDir dir;
    const auto flip = [](std::byte* b) { b[0] ^= std::byte{0x5A}; };
    {  // single metadata: the root directory's leaf fails its checksum
        const auto img = im.image("single-meta");
        FileImageSource source(img.string());
        btrfs::Filesystem reader(source, test::wholeImage(img));
        const auto copies = copiesOf(reader, reader.tree(5).block);
        ASSERT_EQ(copies.size(), 1u);
        const auto copy = test::editedCopy(dir.path(), img, "leaf.img", copies[0] + 300, 1, flip);
        FileImageSource damaged(copy.string());
        EXPECT_EQ(test::errorOf([&] { BtrfsReader r(damaged, test::wholeImage(copy)); }),
                  "Btrfs tree block checksum mismatch");
    }
    {  // DUP metadata: a damaged or unreadable first copy is read from the second
        const auto img = im.image("crc32c");
        FileImageSource source(img.string());
        btrfs::Filesystem reader(source, test::wholeImage(img));
        const auto copies = copiesOf(reader, reader.tree(5).block);
        ASSERT_EQ(copies.size(), 2u);
        const auto one = test::editedCopy(dir.path(), img, "dup1.img", copies[0] + 300, 1, flip);
        FileImageSource first(one.string());
        BtrfsReader survived(first, test::wholeImage(one));
        EXPECT_EQ(survived.find("a.txt").size, 6u);
        FileImageSource gap(img.string(), {{copies[0] + 4096, 512}});
        BtrfsReader aroundGap(gap, test::wholeImage(img));
        EXPECT_EQ(aroundGap.find("a.txt").size, 6u);
        const auto both = test::editedCopy(dir.path(), one, "dup2.img", copies[1] + 300, 1, flip);
        FileImageSource neither(both.string());
        EXPECT_EQ(test::errorOf([&] { BtrfsReader r(neither, test::wholeImage(both)); }),
                  "Btrfs tree block checksum mismatch");
        FileImageSource gapAndDamage(one.string(), {{copies[1], 512}});
        EXPECT_EQ(test::errorOf([&] { BtrfsReader r(gapAndDamage, test::wholeImage(one)); }),
                  "filesystem metadata overlaps unreadable source bytes");
    }
    {  // an inline file whose inode records more bytes than its inline item holds
        const auto img = im.image("single-meta");
        FileImageSource source(img.string());
        btrfs::Filesystem reader(source, test::wholeImage(img));
        // The leaf that holds the inode of size 3,000, below a root of level 0 or 1.
        const std::uint32_t nodeSize = reader.nodeSize();
        const std::string bytes = test::readFile(img);
        const auto holdsInode = [&](std::uint64_t at) {
            const char* b = bytes.data() + at;
            for (std::uint32_t i = 0; i < loadLe32(b + 96); ++i) {
                const char* key = b + 101 + 25 * i;
                if (static_cast<std::uint8_t>(key[8]) == 1 &&
                    loadLe64(b + 101 + loadLe32(key + 17) + 16) == 3'000)
                    return true;
            }
            return false;
        };
        std::vector<std::uint64_t> leaf = copiesOf(reader, reader.tree(5).block);
        ASSERT_LE(reader.tree(5).level, 1);
        if (reader.tree(5).level == 1) {
            const char* root = bytes.data() + leaf[0];
            for (std::uint32_t i = 0; i < loadLe32(root + 96); ++i) {
                const auto child = copiesOf(reader, loadLe64(root + 101 + 33 * i + 17));
                if (holdsInode(child[0])) leaf = child;
            }
        }
        ASSERT_TRUE(holdsInode(leaf[0]));
        int edited = 0;
        const auto copy =
            test::editedCopy(dir.path(), img, "inline.img", leaf[0], nodeSize, [&](std::byte* b) {
                for (std::uint32_t i = 0; i < loadLe32(b + 96); ++i) {
                    const std::byte* key = b + 101 + 25 * i;
                    std::byte* item = b + 101 + loadLe32(key + 17);
                    if (static_cast<std::uint8_t>(key[8]) == 1 && loadLe64(item + 16) == 3'000) {
                        storeLe64(item + 16, 5'000);
                        ++edited;
                    }
                }
                storeLe32(b, crc32c(b + 32, nodeSize - 32));
            });
        ASSERT_EQ(edited, 1);
        FileImageSource damaged(copy.string());
        BtrfsReader r(damaged, test::wholeImage(copy));
        const auto layout = r.layout(r.find("inline-3000"));
        EXPECT_EQ(layout.state, FileState::intact);
        EXPECT_EQ(layout.residentData.size(), 3'000u);
        ASSERT_EQ(layout.extents.size(), 1u);
        EXPECT_TRUE(layout.extents[0].zero);
        EXPECT_EQ(layout.extents[0].fileOffset, 3'000u);
        EXPECT_EQ(layout.extents[0].length, 2'000u);
    }
    {  // big.bin's EXTENT_ITEM records another length: its data is not confirmed
        const auto img = im.image("single-meta");
        FileImageSource source(img.string());
        btrfs::Filesystem reader(source, test::wholeImage(img));
        ASSERT_EQ(reader.tree(2).level, 0) << "the extent tree of the small volume is one leaf";
        const auto leaf = copiesOf(reader, reader.tree(2).block);
        const std::uint32_t nodeSize = reader.nodeSize();
        const auto copy =
            test::editedCopy(dir.path(), img, "extent.img", leaf[0], nodeSize, [&](std::byte* b) {
                const std::uint32_t items = loadLe32(b + 96);
                for (std::uint32_t i = 0; i < items; ++i) {
                    std::byte* key = b + 101 + 25 * i;
                    if (static_cast<std::uint8_t>(key[8]) == 168 && loadLe64(key + 9) == 311'296)
                        storeLe64(key + 9, 311'296 + 4'096);
                }
                storeLe32(b, crc32c(b + 32, nodeSize - 32));
            });
        FileImageSource damaged(copy.string());
        // Searched per file, or looked up among the extents a whole-volume walk gathers.
        for (const bool wholeVolume : {false, true}) {
            SCOPED_TRACE(wholeVolume ? "after willWalk" : "searched");
            BtrfsReader r(damaged, test::wholeImage(copy));
            if (wholeVolume) r.willWalk(r.find(""));
            const auto big = r.layout(r.find("big.bin"));
            EXPECT_EQ(big.state, FileState::missing);
            EXPECT_EQ(big.detail, "Btrfs file data references an unallocated extent");
            EXPECT_EQ(big.gaps, (std::vector<BadRegion>{{0, 300 * 1024 + 17}}));
            ASSERT_EQ(big.extents.size(), 1u);
            EXPECT_TRUE(big.extents[0].unavailable);
            EXPECT_EQ(r.layout(r.find("one-block")).state, FileState::intact);
        }
    }
    {  // a system chunk whose stripe reaches past the device
        const auto img = im.image("crc32c");
        const auto copy = test::superblockEdited(dir.path(), img, "stripe.img", [](std::byte* s) {
            storeLe64(s + 811 + 17 + 48 + 8, loadLe64(s + 209) - 4096);
        });
        FileImageSource source(copy.string());
        EXPECT_EQ(test::errorOf([&] { BtrfsReader r(source, test::wholeImage(copy)); }),
                  "Btrfs chunk stripe lies outside the device");
    }
    {  // DUP data: the copy without capture gaps is chosen; with gaps on both, the first
        const auto img = im.image("dup");
        FileImageSource plain(img.string());
        BtrfsReader reader(plain, test::wholeImage(img));
        const auto layout = reader.layout(reader.find("big.bin"));
        ASSERT_EQ(layout.extents.size(), 1u);
        const std::uint64_t at = layout.extents[0].imageOffset;
        FileImageSource gapFirst(img.string(), {{at + 8192, 4096}});
        BtrfsReader r1(gapFirst, test::wholeImage(img));
        const auto second = r1.layout(r1.find("big.bin"));
        EXPECT_EQ(second.state, FileState::intact);
        ASSERT_EQ(second.extents.size(), 1u);
        EXPECT_NE(second.extents[0].imageOffset, at);
        const std::uint64_t other = second.extents[0].imageOffset;
        FileImageSource gapBoth(img.string(), {{at + 8192, 4096}, {other, 4096}});
        BtrfsReader r2(gapBoth, test::wholeImage(img));
        const auto partial = r2.layout(r2.find("big.bin"));
        EXPECT_EQ(partial.state, FileState::partial);
        EXPECT_EQ(partial.extents.at(0).imageOffset, at);
        EXPECT_EQ(partial.gaps, (std::vector<BadRegion>{{8192, 4096}}));
    }
}

// The listing of every entry as a path to (size, directory) pairs, for comparing
// a damaged volume with the volume it was made from.
std::map<std::string, std::pair<std::uint64_t, bool>> shape(BtrfsReader& reader,
                                                            std::map<std::string, std::string>* failures) {
    std::map<std::string, ImageFile> all;
    test::walkTree(reader, reader.find(""), all, failures);
    std::map<std::string, std::pair<std::uint64_t, bool>> out;
    for (const auto& [path, f] : all) out[path] = {f.size, f.directory};
    return out;
}

// The shape of an undamaged image, to compare its damaged copies with.
std::map<std::string, std::pair<std::uint64_t, bool>> pristineShape(const fs::path& image) {
    FileImageSource source(image.string());
    BtrfsReader reader(source, test::wholeImage(image));
    return shape(reader, nullptr);
}

// A primary superblock that is damaged (its checksum, its magic, a field that
// cannot hold with its checksum made good), unreadable or older than its
// mirror: the volume is recognised through the mirror once its own signature
// fails, and read through it with one line, nothing on it called intact.
TEST(BtrfsReader, ADamagedPrimarySuperblockIsReadThroughItsMirror) {
    const auto& im = test::btrfsImages();
    const auto img = im.image("crc32c");
    test::TempDir dir;
    const auto expected = pristineShape(img);
    constexpr std::uint64_t kMirror = 64ull << 20;
    const auto flipAt = [&](const fs::path& from, const std::string& name, std::uint64_t at) {
        return test::editedCopy(dir.path(), from, name, at, 1, [](std::byte* b) { b[0] ^= std::byte{1}; });
    };
    const auto primaryBad = flipAt(img, "primary.img", 65'536 + 4'000);
    const auto wiped = test::editedCopy(dir.path(), img, "wiped.img", 65'536 + 64, 8,
                                        [](std::byte* b) { std::fill(b, b + 8, std::byte{0}); });
    const auto newerMirror = test::editedCopy(dir.path(), img, "newer.img", kMirror, 4'096, [](std::byte* s) {
        storeLe64(s + 72, loadLe64(s + 72) + 1);
        storeLe32(s, crc32c(s + 32, 4'096 - 32));
    });
    const auto made = [&](const std::string& name, const std::function<void(std::byte*)>& edit) {
        return test::superblockEdited(dir.path(), img, name, edit);
    };
    const std::string readThrough = "read through the Btrfs superblock copy at byte 67108864";
    const struct {
        const char* name;
        fs::path image;
        std::vector<BadRegion> gaps;
        const char* fault;  // what the issue line says of the primary
        bool ownProbe;      // the primary still answers the driver's own probe
    } cases[] = {
        {"checksum", primaryBad, {}, "Btrfs superblock checksum mismatch", false},
        {"magic wiped", wiped, {}, "Btrfs superblock lacks its magic number", false},
        {"unreadable", img, {{65'536, 512}}, "filesystem metadata overlaps unreadable source bytes", false},
        {"older", newerMirror, {}, "generation", true},
        {"node size, checksum made good",
         made("node.img", [](std::byte* s) { storeLe32(s + 148, 3000); }),
         {},
         "unsupported Btrfs sector or node size",
         true},
        {"own address, checksum made good",
         made("bytenr.img", [](std::byte* s) { storeLe64(s + 48, 0); }),
         {},
         "Btrfs superblock records the wrong address",
         true},
        {"root level, checksum made good",
         made("level.img", [](std::byte* s) { s[198] = std::byte{8}; }),
         {},
         "Btrfs root level exceeds 7",
         true},
        {"chunk array size, checksum made good",
         made("array.img", [](std::byte* s) { storeLe32(s + 160, 0); }),
         {},
         "Btrfs system chunk array is empty",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileImageSource source(c.image.string(), c.gaps);
        std::string own;
        try {
            own = btrfsDriver().probe(source, 0, source.size());
        } catch (const ToolError& e) {
            own = e.what();
        }
        EXPECT_EQ(own == "Btrfs", c.ownProbe) << own;
        ASSERT_EQ(test::recognisedBy(btrfsDriver(), source, 0, source.size()), "Btrfs");
        BtrfsReader reader(source, test::wholeImage(c.image));
        std::map<std::string, ImageFile> all;
        test::walkTree(reader, reader.find(""), all);
        std::map<std::string, std::pair<std::uint64_t, bool>> listed;
        for (const auto& [path, f] : all) listed[path] = {f.size, f.directory};
        EXPECT_EQ(listed, expected);
        all[""] = reader.find("");
        for (const auto& [path, f] : all) {
            if (!f.unsupportedReason.empty()) continue;
            const FileLayout layout = reader.layout(f);
            EXPECT_EQ(layout.state, FileState::partial) << path;
            EXPECT_EQ(layout.detail, readThrough) << path;
        }
        const auto issues = reader.volumeIssues();
        ASSERT_EQ(issues.size(), 1u);
        EXPECT_EQ(issues[0].rfind("Btrfs primary superblock is unusable (" + std::string(c.fault), 0), 0u)
            << issues[0];
        EXPECT_NE(issues[0].find("; the volume was read through its copy at byte 67108864"),
                  std::string::npos)
            << issues[0];
        EXPECT_NE(reader.browseNote().find(issues[0]), std::string::npos);
    }
    // The peer reads the same files through the same mirror.
    expectAgreesWithRestore(primaryBad, false, 1, readThrough);
    expectAgreesWithRestore(wiped, false, 1, readThrough);

    // No copy serves: a lost volume whose line says what failed and that no
    // copy could be read, and a reader that refuses with the primary's fault.
    const auto bothBad = flipAt(primaryBad, "both.img", kMirror + 4'000);
    const auto bothWiped = test::editedCopy(dir.path(), wiped, "both-wiped.img", kMirror + 64, 8,
                                            [](std::byte* b) { std::fill(b, b + 8, std::byte{0}); });
    // The mirror holds together, but the trees it places are gone (a volume
    // formatted over without wiping leaves such a mirror behind).
    std::uint64_t chunkRoot = 0;
    std::vector<std::uint64_t> chunkRootCopies;
    {
        FileImageSource plain(img.string());
        btrfs::Filesystem internals(plain, test::wholeImage(img));
        chunkRoot = loadLe64(test::readFile(img).data() + 65'536 + 88);
        const auto& c = internals.chunk(chunkRoot, internals.nodeSize(), 0x6, "tree block");
        for (const auto stripe : c.stripes) chunkRootCopies.push_back(chunkRoot - c.logicalStart + stripe);
    }
    fs::path overwritten = wiped;
    for (const std::uint64_t at : chunkRootCopies)
        overwritten = test::editedCopy(dir.path(), overwritten, "overwritten-" + std::to_string(at) + ".img",
                                       at, 4096, [](std::byte* b) { std::fill(b, b + 4096, std::byte{0}); });
    ImageVolume small = test::wholeImage(primaryBad);
    small.length = kMirror;
    const struct {
        const char* name;
        fs::path image;
        ImageVolume volume;
        std::string fault;  // the copy probe's line; empty: no Btrfs is left to name
        std::string refusal;
    } lost[] = {
        {"both checksums", bothBad, test::wholeImage(bothBad),
         "Btrfs primary superblock is unusable (Btrfs superblock checksum mismatch); no copy of it could be "
         "read (its copy at byte 67108864: Btrfs superblock checksum mismatch)",
         "Btrfs superblock checksum mismatch"},
        {"no mirror in the volume", primaryBad, small,
         "Btrfs primary superblock is unusable (Btrfs superblock checksum mismatch); no copy of it could be "
         "read (the volume is too small to hold one)",
         "Btrfs superblock checksum mismatch"},
        {"the trees the mirror places are gone", overwritten, test::wholeImage(overwritten),
         "Btrfs primary superblock is unusable (Btrfs superblock lacks its magic number); its copy at byte "
         "67108864 holds together, but the volume it describes cannot be opened (Btrfs tree block checksum "
         "mismatch)",
         "Btrfs tree block checksum mismatch"},
        {"no magic in any copy", bothWiped, test::wholeImage(bothWiped), "", "this volume is not Btrfs"},
    };
    for (const auto& c : lost) {
        SCOPED_TRACE(c.name);
        FileImageSource source(c.image.string());
        EXPECT_EQ(btrfsDriver().probe(source, 0, c.volume.length), "");
        const CopyProbe copy = btrfsDriver().probeCopy(source, 0, c.volume.length);
        EXPECT_EQ(copy.name, "");
        EXPECT_EQ(copy.fault, c.fault);
        EXPECT_EQ(test::errorOf([&] { BtrfsReader r(source, c.volume); }), c.refusal);
    }
}

TEST(BtrfsReader, ALeafThatFailsItsChecksumIsUsedOrNamed) {
    const auto& im = test::btrfsImages();
    const auto img = im.image("single-meta");
    test::TempDir dir;
    const auto expected = pristineShape(img);
    FileImageSource plain(img.string());
    btrfs::Filesystem internals(plain, test::wholeImage(img));
    ASSERT_EQ(internals.tree(5).level, 1);
    const std::string bytes = test::readFile(img);
    // The leaves below the root, as (logical address, volume offset), and where
    // each object's inode, inode reference and each entry's directory items lie:
    // which leaf holds which items follows the source tree's inode numbers.
    const char* rootNode = bytes.data() + copiesOf(internals, internals.tree(5).block)[0];
    std::vector<std::pair<std::uint64_t, std::uint64_t>> leaves;
    std::map<std::uint64_t, std::size_t> inodeLeaf;
    std::map<std::uint64_t, std::uint64_t> parentOf;
    std::map<std::uint64_t, std::set<std::size_t>> indexLeaves;
    // (folder, inode an entry locates): the leaves of its index item, and of its name item
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::set<std::size_t>> entryIndexLeaves,
        entryNameLeaves;
    for (std::uint32_t i = 0; i < loadLe32(rootNode + 96); ++i) {
        const std::uint64_t logical = loadLe64(rootNode + 101 + 33 * i + 17);
        leaves.emplace_back(logical, copiesOf(internals, logical)[0]);
        const char* b = bytes.data() + leaves.back().second;
        for (std::uint32_t k = 0; k < loadLe32(b + 96); ++k) {
            const char* key = b + 101 + 25 * k;
            const std::uint64_t objectid = loadLe64(key);
            const char* data = b + 101 + loadLe32(key + 17);
            const std::uint32_t size = loadLe32(key + 21);
            switch (static_cast<std::uint8_t>(key[8])) {
                case 1:
                    inodeLeaf[objectid] = i;
                    break;
                case 12:
                    parentOf.try_emplace(objectid, loadLe64(key + 9));
                    break;
                case 84:  // names whose hashes collide share one item
                    for (std::uint32_t p = 0; p + 30 <= size;
                         p += 30 + loadLe16(data + p + 25) + loadLe16(data + p + 27))
                        entryNameLeaves[{objectid, loadLe64(data + p)}].insert(i);
                    break;
                case 96:
                    indexLeaves[objectid].insert(i);
                    entryIndexLeaves[{objectid, loadLe64(data)}].insert(i);
                    break;
                default:
                    break;
            }
        }
    }
    // Whether some folder has an entry whose index item and name item both lie
    // in leaf i, while the folder's inode and everything on its path from the
    // root lie elsewhere: a listing then reaches that folder and has that entry
    // from the leaf alone (a name item read elsewhere confirms an index item).
    const auto holds = [&](std::size_t i, std::uint64_t objectid) {
        const auto index = indexLeaves.find(objectid);
        return inodeLeaf.at(objectid) == i || (index != indexLeaves.end() && index->second.contains(i));
    };
    const auto onlyThere = [&](std::size_t i, std::uint64_t folder) {
        for (const auto& [entry, in] : entryIndexLeaves) {
            if (entry.first != folder || !in.contains(i)) continue;
            const auto named = entryNameLeaves.find(entry);
            if (named == entryNameLeaves.end() || named->second == std::set<std::size_t>{i}) return true;
        }
        return false;
    };
    const auto reachesLeaf = [&](std::size_t i) {
        for (const auto& [folder, in] : indexLeaves) {
            if (!in.contains(i) || inodeLeaf.at(folder) == i || !onlyThere(i, folder)) continue;
            std::uint64_t above = parentOf.at(folder);
            while (!holds(i, above) && above != 256) above = parentOf.at(above);
            if (!holds(i, above)) return true;
        }
        return false;
    };
    // A leaf a listing reaches, not the first (it holds the root folder's inode).
    // The folder "wide" holds more names than one leaf.
    std::size_t chosen = 0;
    for (std::size_t i = 1; i < leaves.size() && chosen == 0; ++i)
        if (reachesLeaf(i)) chosen = i;
    ASSERT_NE(chosen, 0u);
    const auto [leaf, leafAt] = leaves[chosen];
    const std::string where = "Btrfs tree block at logical address " + std::to_string(leaf);
    const auto hasIssue = [](const std::vector<std::string>& issues, const std::string& pattern) {
        const std::regex re(pattern);
        return std::any_of(issues.begin(), issues.end(),
                           [&](const std::string& s) { return std::regex_match(s, re); });
    };
    {  // only the checksum fails, the header and items check out: every entry is listed, and named
        const auto copy = test::editedCopy(dir.path(), img, "sum.img", leafAt, 1,
                                           [](std::byte* b) { b[0] ^= std::byte{0x5A}; });
        FileImageSource source(copy.string());
        BtrfsReader reader(source, test::wholeImage(copy));
        std::map<std::string, std::string> failures;
        EXPECT_EQ(shape(reader, &failures), expected);
        EXPECT_TRUE(failures.empty());
        const auto issues = reader.volumeIssues();
        EXPECT_TRUE(hasIssue(issues, "Btrfs tree leaf at logical address " + std::to_string(leaf) +
                                         " fails its checksum; its items are used as found"));
        EXPECT_TRUE(hasIssue(issues, "Btrfs entry .+ is read through the tree leaf at logical address " +
                                         std::to_string(leaf) +
                                         ", which fails its checksum; it is not called intact"));
    }
    {  // an impossible item count: the item table is read past it, and every entry is listed
        const auto copy = test::editedCopy(dir.path(), img, "count.img", leafAt + 96, 4,
                                           [](std::byte* b) { storeLe32(b, 0xFFFF); });
        FileImageSource source(copy.string());
        BtrfsReader reader(source, test::wholeImage(copy));
        std::map<std::string, std::string> failures;
        EXPECT_EQ(shape(reader, &failures), expected);
        EXPECT_TRUE(failures.empty());
        EXPECT_TRUE(
            hasIssue(reader.volumeIssues(), "Btrfs tree leaf at logical address " + std::to_string(leaf) +
                                                " fails its checksum and records 65535 items; the [0-9]+ "
                                                "items its item table holds together are used as found"
                                                // after the items, a slot's stale bytes
                                                "(, others may be lost)?"));
    }
    {  // the leaf cannot be used: the folders around it list, and what it held is named
        const auto copy =
            test::editedCopy(dir.path(), img, "table.img", leafAt + 96, 5 + 25, [](std::byte* b) {
                storeLe32(b, 0xFFFF);
                std::fill(b + 5, b + 30, std::byte{0xEE});  // the first item header
            });
        FileImageSource source(copy.string());
        BtrfsReader reader(source, test::wholeImage(copy));
        std::map<std::string, std::string> failures;
        const auto listed = shape(reader, &failures);
        EXPECT_TRUE(failures.empty()) << failures.begin()->first << ": " << failures.begin()->second;
        EXPECT_LT(listed.size(), expected.size());
        EXPECT_TRUE(listed.contains("a.txt"));
        const auto issues = reader.volumeIssues();
        EXPECT_TRUE(hasIssue(issues, where + " cannot be used \\(Btrfs tree block checksum mismatch\\)"));
        EXPECT_TRUE(hasIssue(issues, "entries of .+ in " + where +
                                         " are not listed \\(Btrfs tree block checksum mismatch\\)"));
    }
}

// A volume of 300 empty folders in one folder, single metadata: their naming
// items fill some 33 KiB of leaves, their inode items twice that, so some
// folder's inode item lies in a leaf none of its naming items do, whatever
// inode numbers the source tree gets.
fs::path manyFoldersImage() {
    const fs::path dir = test::sharedFixture("btrfs-many-folders-v1", [](const fs::path& out) {
        const fs::path src = out / "src";
        for (int i = 0; i < 300; ++i) fs::create_directories(src / "many" / ("folder-" + std::to_string(i)));
        const fs::path img = out / "many-folders.img";
        mustRun({"truncate", "-s", "128M", img.string()});
        mustRun(test::mkfsBtrfs(
            {"-q", "-f", "-m", "single", "-d", "single", "--rootdir", src.string(), img.string()}));
    });
    return dir / "many-folders.img";
}

// Damages the checksum of each leaf of the default tree (but the first, which
// holds the root folder's own items) that holds the inode item of an entry
// whose name items all lie in other leaves (its index item may lie in either:
// a name item that passes its checks then confirms it), and checks that each
// such entry lists and is read through that leaf, with a line that names it.
// Notes in `fileSeen` and `folderSeen` which kinds were met.
void expectInodeLeafEntriesNotIntact(const fs::path& img, bool& fileSeen, bool& folderSeen) {
    test::TempDir dir;
    const auto expected = pristineShape(img);
    FileImageSource plain(img.string());
    btrfs::Filesystem internals(plain, test::wholeImage(img));
    ASSERT_EQ(internals.tree(5).level, 1);
    const std::string bytes = test::readFile(img);
    const char* rootNode = bytes.data() + copiesOf(internals, internals.tree(5).block)[0];
    // The leaves below the root as (logical address, volume offset); the leaf
    // of each inode item; the leaves of the name items that locate each
    // object; and each folder's entries (its index items), to name objects by path.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> leaves;
    std::map<std::uint64_t, std::size_t> inodeLeaf;
    std::map<std::uint64_t, std::set<std::size_t>> nameLeaves;
    std::map<std::uint64_t, std::vector<std::pair<std::string, std::uint64_t>>> entriesOf;
    for (std::uint32_t i = 0; i < loadLe32(rootNode + 96); ++i) {
        const std::uint64_t logical = loadLe64(rootNode + 101 + 33 * i + 17);
        leaves.emplace_back(logical, copiesOf(internals, logical)[0]);
        const char* b = bytes.data() + leaves.back().second;
        for (std::uint32_t k = 0; k < loadLe32(b + 96); ++k) {
            const char* key = b + 101 + 25 * k;
            const std::uint64_t objectid = loadLe64(key);
            const char* data = b + 101 + loadLe32(key + 17);
            const std::uint32_t size = loadLe32(key + 21);
            switch (static_cast<std::uint8_t>(key[8])) {
                case 1:
                    inodeLeaf[objectid] = i;
                    break;
                case 84:  // names whose hashes collide share one item
                    for (std::uint32_t p = 0; p + 30 <= size;
                         p += 30 + loadLe16(data + p + 25) + loadLe16(data + p + 27))
                        nameLeaves[loadLe64(data + p)].insert(i);
                    break;
                case 96:
                    entriesOf[objectid].emplace_back(std::string(data + 30, loadLe16(data + 27)),
                                                     loadLe64(data));
                    break;
                default:
                    break;
            }
        }
    }
    std::map<std::string, std::uint64_t> objectOf;  // stored path to inode
    std::vector<std::pair<std::uint64_t, std::string>> folders{{256, ""}};
    while (!folders.empty()) {
        const auto [folder, path] = folders.back();
        folders.pop_back();
        for (const auto& [name, object] : entriesOf[folder]) {
            const std::string child = path.empty() ? name : path + "/" + name;
            if (objectOf.emplace(child, object).second && entriesOf.contains(object))
                folders.emplace_back(object, child);
        }
    }
    ASSERT_EQ(objectOf.size(), expected.size());
    std::map<std::size_t, std::set<std::string>> cases;  // leaf to stored paths
    for (const auto& [path, object] : objectOf)
        if (const std::size_t i = inodeLeaf.at(object); i != 0 && !nameLeaves.at(object).contains(i))
            cases[i].insert(path);
    for (const auto& [i, paths] : cases) {
        const auto [leaf, leafAt] = leaves[i];
        const std::string through =
            "the tree leaf at logical address " + std::to_string(leaf) + ", which fails its checksum";
        SCOPED_TRACE(through);
        const auto copy = test::editedCopy(dir.path(), img, "sum.img", leafAt, 1,
                                           [](std::byte* b) { b[0] ^= std::byte{0x5A}; });
        FileImageSource source(copy.string());
        BtrfsReader reader(source, test::wholeImage(copy));
        std::map<std::string, ImageFile> all;
        std::map<std::string, std::string> failures;
        test::walkTree(reader, reader.find(""), all, &failures);
        EXPECT_TRUE(failures.empty());
        std::map<std::string, std::pair<std::uint64_t, bool>> listed;
        for (const auto& [path, f] : all) listed[path] = {f.size, f.directory};
        EXPECT_EQ(listed, expected);
        std::map<std::string, FileLayout> layouts;  // by the reader's path
        for (const auto& [path, f] : all)
            if (paths.contains(test::decodePercent(path)) && f.unsupportedReason.empty())
                layouts[path] = reader.layout(f);
        const auto issues = reader.volumeIssues();
        for (const auto& [path, layout] : layouts) {
            SCOPED_TRACE(path);
            (all.at(path).directory ? folderSeen : fileSeen) = true;
            EXPECT_EQ(layout.state, FileState::partial);
            EXPECT_EQ(layout.detail, "read through " + through);
            // The line names the entry while the list has room for it; the
            // mark outlives the list's limit.
            if (issues.size() < VolumeIssueList::kMax) {
                const std::string line =
                    "Btrfs entry " + path + " is read through " + through + "; it is not called intact";
                EXPECT_TRUE(std::find(issues.begin(), issues.end(), line) != issues.end()) << line;
            }
        }
    }
}

// An entry whose own inode item lies in a leaf that fails its checksum, its
// directory items lying in leaves that pass theirs, is read through that leaf:
// directory items that confirm each other vouch for its name, not for its
// size, mode or extents. Every such leaf is tried, whichever entries the
// source tree's inode numbers put there; the fixtures hold files ("wide") and
// folders ("many") whose inode items lie apart on any layout.
TEST(BtrfsReader, AnEntryWhoseInodeItemLiesInALeafThatFailsItsChecksumIsNotIntact) {
    bool fileSeen = false;
    bool folderSeen = false;
    for (const fs::path& img : {test::btrfsImages().image("single-meta"), manyFoldersImage()}) {
        SCOPED_TRACE(img.filename().string());
        expectInodeLeafEntriesNotIntact(img, fileSeen, folderSeen);
    }
    EXPECT_TRUE(fileSeen);
    EXPECT_TRUE(folderSeen);
}

// Reading a file needs its own tree and the chunk tree, not the extent tree:
// an extent-tree leaf that cannot be used, or that fails its checksum, leaves
// the allocation of what it covers unknown, an issue line and not a loss. Every
// file comes out as `btrfs restore` writes it from the damaged image, and the
// allocated ranges, which only the extent tree gives, stay refused where it
// cannot be read.
TEST(BtrfsReader, AnExtentTreeThatCannotBeUsedOnlyLeavesAllocationUnknown) {
    const auto& im = test::btrfsImages();
    const auto img = im.image("single-meta");
    test::TempDir dir;
    FileImageSource plain(img.string());
    btrfs::Filesystem internals(plain, test::wholeImage(img));
    ASSERT_EQ(internals.tree(2).level, 0) << "the extent tree of the small volume is one leaf";
    const std::uint64_t leaf = internals.tree(2).block;
    const std::uint64_t leafAt = copiesOf(internals, leaf).at(0);
    const std::uint32_t nodeSize = internals.nodeSize();
    const std::string leafText = std::to_string(leaf);
    // The item of big.bin's extent, at its key's length.
    std::uint64_t bigItem = 0;
    std::uint32_t leafItems = 0;
    {
        const std::string bytes = test::readFile(img).substr(leafAt, nodeSize);
        leafItems = loadLe32(bytes.data() + 96);
        for (std::uint32_t i = 0; i < loadLe32(bytes.data() + 96); ++i) {
            const char* key = bytes.data() + 101 + 25 * i;
            if (static_cast<std::uint8_t>(key[8]) == 168 && loadLe64(key + 9) == 311'296)
                bigItem = 101 + 25 * i;
        }
    }
    ASSERT_NE(bigItem, 0u);
    const struct {
        const char* name;
        std::uint64_t at;                   // within the leaf
        std::size_t length;                 // bytes edited there
        std::vector<BadRegion> unreadable;  // within the leaf
        std::string reason;
        std::string allocationError;  // what allocatedRanges says, empty when it answers
    } cases[] = {
        // The item that no longer fits is lost; the others hold together and are used.
        {"an item size",
         101 + 25 * 3 + 21,
         1,
         {},
         "Btrfs tree leaf at logical address " + leafText + " fails its checksum",
         "Btrfs tree leaf at logical address " + leafText + " fails its checksum and lost items"},
        {"an unreadable sector",
         0,
         0,
         {{4'096, 512}},
         "filesystem metadata overlaps unreadable source bytes",
         "filesystem metadata overlaps unreadable source bytes"},
        {"a key, the checksum failing",
         bigItem + 9,
         1,
         {},
         "Btrfs tree leaf at logical address " + leafText + " fails its checksum",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto copy = test::editedCopy(dir.path(), img, "extent.img", leafAt + c.at, c.length,
                                           [](std::byte* b) { b[0] ^= std::byte{0x10}; });
        std::vector<BadRegion> gaps;
        for (const auto& g : c.unreadable) gaps.push_back({leafAt + g.offset, g.length});
        const auto theirs = restored(copy, false);
        for (const bool wholeVolume : {false, true}) {
            SCOPED_TRACE(wholeVolume ? "after willWalk" : "searched");
            FileImageSource source(copy.string(), gaps);
            BtrfsReader reader(source, test::wholeImage(copy));
            if (wholeVolume) reader.willWalk(reader.find(""));
            std::map<std::string, std::string> ours;
            for (const auto& [path, f] : listing(reader)) {
                if (f.directory) {
                    ours[path] = "";
                } else if (f.unsupportedReason.empty()) {
                    try {
                        const auto layout = reader.layout(f);
                        EXPECT_EQ(layout.state, FileState::intact) << path << ": " << layout.detail;
                        ours[path] = test::sha256Hex(extract(source, layout, f.size));
                    } catch (const ToolError& e) {
                        ADD_FAILURE() << path << ": " << e.what();
                    }
                }
            }
            EXPECT_EQ(ours, theirs);
            EXPECT_EQ(ours["big.bin"], test::sha256Hex(test::fileBytes(im.src / "big.bin")));
            const auto issues = reader.volumeIssues();
            // Every file's extent item held: the leaf's own line names the loss.
            const std::string line =
                c.allocationError.ends_with("lost items")
                    ? c.reason + "; " + std::to_string(leafItems - 1) + " of its " +
                          std::to_string(leafItems) +
                          " items hold together and are used as found, the others are lost"
                    : "Btrfs extent tree cannot confirm the allocation of some file data (" + c.reason +
                          "); that data is read where the files' trees place it";
            EXPECT_NE(std::find(issues.begin(), issues.end(), line), issues.end())
                << ::testing::PrintToString(issues);
            if (!c.allocationError.empty()) {
                EXPECT_EQ(test::errorOf([&] { reader.allocatedRanges(); }), c.allocationError);
            }
        }
    }
}

TEST(BtrfsReader, RefusesVolumesItMustNotRead) {
    const auto& im = test::btrfsImages();
    const auto img = im.image("crc32c");
    test::TempDir dir;
    // Fields that say the superblock does not hold together are refused only
    // when every copy of it says so (else the copy is read: see
    // ADamagedPrimarySuperblockIsReadThroughItsMirror): their rows edit the
    // mirror at 64 MiB too. What a superblock that holds together describes
    // is refused from the primary alone.
    const std::set<std::string> damage = {"node-size",   "root-dir",     "bytenr",    "array-2049",
                                          "array-empty", "five-stripes", "root-level"};
    const struct {
        const char* name;
        std::function<void(std::byte*)> edit;
        const char* message;
    } cases[] = {
        {"image-dump", [](std::byte* s) { storeLe64(s + 56, loadLe64(s + 56) | (1ull << 33)); },
         "Btrfs metadata-only image (btrfs-image dump): file data was not captured"},
        {"conversion", [](std::byte* s) { storeLe64(s + 56, loadLe64(s + 56) | (1ull << 35)); },
         "Btrfs volume is mid-way through an interrupted btrfstune conversion and is not readable"},
        {"unknown-incompat", [](std::byte* s) { storeLe64(s + 188, loadLe64(s + 188) | 0x8000); },
         "Btrfs uses unknown incompatible features"},
        {"zoned", [](std::byte* s) { storeLe64(s + 188, loadLe64(s + 188) | 0x1000); },
         "zoned Btrfs is not supported"},
        {"node-size", [](std::byte* s) { storeLe32(s + 148, 3000); },
         "unsupported Btrfs sector or node size"},
        {"devices", [](std::byte* s) { storeLe64(s + 136, 2); },
         "Btrfs filesystem spans 2 devices; one disk image holds only one of them"},
        {"no-devices", [](std::byte* s) { storeLe64(s + 136, 0); },
         "multi-device Btrfs is not readable from one disk image"},
        {"root-dir", [](std::byte* s) { storeLe64(s + 128, 7); }, "Btrfs root directory object is not 6"},
        {"bytenr", [](std::byte* s) { storeLe64(s + 48, 0); }, "Btrfs superblock records the wrong address"},
        {"array-2049", [](std::byte* s) { storeLe32(s + 160, 2049); },
         "Btrfs system chunk array exceeds 2048 bytes"},
        {"array-empty", [](std::byte* s) { storeLe32(s + 160, 0); }, "Btrfs system chunk array is empty"},
        {"raid0", [](std::byte* s) { storeLe64(s + 811 + 17 + 24, loadLe64(s + 811 + 17 + 24) | 0x8); },
         "striped Btrfs profiles (RAID0, RAID10, RAID5, RAID6) span several devices and are not readable "
         "from "
         "one image"},
        {"five-stripes", [](std::byte* s) { storeLe16(s + 811 + 17 + 44, 5); },
         "truncated Btrfs system chunk array"},
        {"root-level", [](std::byte* s) { s[198] = std::byte{8}; }, "Btrfs root level exceeds 7"},
        {"alternate-id", [](std::byte* s) { storeLe64(s + 56, loadLe64(s + 56) | (1ull << 36)); },
         "(no error)"},
        {"incompat-16", [](std::byte* s) { storeLe64(s + 188, loadLe64(s + 188) | 0x10000); }, "(no error)"},
    };
    for (const auto& c : cases) {
        auto copy = test::superblockEdited(dir.path(), img, std::string(c.name) + ".img", c.edit);
        if (damage.contains(c.name))
            copy = test::superblockEdited(dir.path(), copy, std::string(c.name) + "-both.img", c.edit,
                                          64ull << 20);
        FileImageSource source(copy.string());
        EXPECT_EQ(test::errorOf([&] { BtrfsReader r(source, test::wholeImage(copy)); }), c.message) << c.name;
    }
    {
        // 16 MiB: no mirror to fall back on.
        const auto copy = test::editedCopy(dir.path(), im.image("mixed"), "sum.img", 65'536 + 4'000, 1,
                                           [](std::byte* b) { b[0] ^= std::byte{1}; });
        FileImageSource source(copy.string());
        EXPECT_EQ(btrfsDriver().probe(source, 0, source.size()), "");
        EXPECT_EQ(test::errorOf([&] { BtrfsReader r(source, test::wholeImage(copy)); }),
                  "Btrfs superblock checksum mismatch");
    }
    {
        FileImageSource source(im.image("blake2").string());
        EXPECT_EQ(btrfsDriver().probe(source, 0, source.size()), "Btrfs");
        EXPECT_EQ(test::errorOf([&] { BtrfsReader r(source, test::wholeImage(im.image("blake2"))); }),
                  "Btrfs BLAKE2 checksums are not supported");
    }
    FileImageSource source(img.string());
    EXPECT_EQ(btrfsDriver().probe(source, 0, 69'631), "");
    ImageVolume small;
    small.length = 69'631;
    EXPECT_EQ(test::errorOf([&] { BtrfsReader r(source, small); }),
              "volume is too small for a Btrfs superblock");
    // A volume cut short after its superblock opens as far as it can be read.
    small.length = 69'632;
    EXPECT_EQ(test::errorOf([&] { BtrfsReader r(source, small); }), "Btrfs read outside its volume");
    // CRC-32C covers its first four bytes only; the rest of the checksum field is free.
    const auto loose = test::editedCopy(dir.path(), img, "loose.img", 65'536 + 4, 28,
                                        [](std::byte* b) { std::fill(b, b + 28, std::byte{0xEE}); });
    FileImageSource looseSource(loose.string());
    EXPECT_EQ(btrfsDriver().probe(looseSource, 0, looseSource.size()), "Btrfs");
}

}  // namespace
}  // namespace tvn
