/*
 * Checks what an APFS reader reports when a container is damaged, cut short or uses features it
 * does not decode. The tests start from a shared prebuilt image or have the builder make a small
 * one, then either change the builder's state before it is written or patch raw bytes into a copy.
 * The result is opened through apfs::Filesystem, for checkpoints, objects and allocation data, or
 * through ApfsReader, for paths, listings and layouts. An image is written or patched before the
 * source that reads it is opened. Expectations are exact messages, states and block counts, so
 * they depend on the reader's wording and on the builder's block layout alike.
 */
#include <gtest/gtest.h>

#include <map>

#include "filesystems/apfs/apfs_fixture.h"
#include "filesystems/driver_probe.h"
#include "filesystems/drivers.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::ApfsBuilder;
using test::errorOf;
using test::FileImageSource;

// Covers the source up to its end; the start is left at ImageVolume's default. A test that needs a
// container cut short sets its own smaller length instead.
ImageVolume wholeVolume(const ImageSource& source) {
    ImageVolume volume;
    volume.length = source.size();
    return volume;
}

// A small container: one volume "Small" with a file and a folder, in 2,048 blocks.
fs::path smallImage(const std::string& name,
                    const std::function<void(ApfsBuilder&, std::uint32_t)>& extra = {}) {
    const auto dir = test::processScratch() / "apfs-small";
    fs::create_directories(dir);
    const auto image = dir / name;
    { std::ofstream(image.string()).put('\0'); }
    // The file has to exist before this call, so the line above creates it, or truncates one left
    // by an earlier run, and closes it again.
    ApfsBuilder::format(image, 2048);
    ApfsBuilder b(image);
    const auto slot = b.addVolume("Small");
    const auto sub = b.mkdir(slot, 2, "dir");
    b.addFile(slot, 2, "a.txt", "hello\n");
    b.addFile(slot, sub, "b.bin", test::patterned(20'000, 5));
    // The hook runs after the standard contents are in place and before write(), so it can add
    // entries or edit volume superblocks in memory and have them go out with the rest. Volumes it
    // adds come after "Small", which keeps index 0.
    if (extra) extra(b, slot);
    b.write();
    return image;
}

// Overwrites bytes of an image file.
void patch(const fs::path& image, std::uint64_t offset, const std::string& bytes) {
    // Opening for both reading and writing keeps the rest of the file; std::ios::out alone would
    // truncate it. Checksums are not recomputed, so a patch inside a checksummed block also makes
    // that block fail its check, which several tests rely on.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(ApfsCheckpoints, DamagedNewestCheckpointOpensFromThePreviousOne) {
    const auto image = test::damagedCopy(test::apfsImages().data, "newest-damaged.img");
    // The newest checkpoint is a map at descriptor position 2 and its superblock
    // copy at 3 (blocks 3 and 4); break the copy.
    patch(image, 4 * 4096 + 100, "broken");
    FileImageSource source(image.string());
    apfs::Filesystem container(source, wholeVolume(source));
    // With the copy in block 4 unusable, the reader settles on the older pair: transaction 1,
    // whose map is in block 1. That is still a validated checkpoint, so fellBack() stays false and
    // allocation data remains available.
    EXPECT_EQ(container.checkpointTransaction(), 1u);
    EXPECT_FALSE(container.fellBack());
    EXPECT_EQ(container.checkpointMaps(), std::vector<std::uint64_t>{1});
    ApfsReader reader(source, wholeVolume(source));
    EXPECT_EQ(reader.browseNote().find("Using the superblock copy"), std::string::npos);
    EXPECT_EQ(reader.find("Second/Readme").size, 14u);
    EXPECT_FALSE(reader.allocatedRanges().empty());
}

TEST(ApfsCheckpoints, NothingValidatesFallsBackToBlockZero) {
    const auto image = test::damagedCopy(test::apfsImages().data, "all-damaged.img");
    // Blocks 1 to 4 hold the maps and superblocks of both checkpoints, so damaging all four leaves
    // only the superblock at block 0 to open from.
    for (std::uint64_t block = 1; block <= 4; ++block) patch(image, block * 4096 + 64, "xxxxxxxx");
    FileImageSource source(image.string());
    EXPECT_TRUE(apfs::Filesystem(source, wholeVolume(source)).fellBack());
    ApfsReader reader(source, wholeVolume(source));
    EXPECT_EQ(reader.browseNote(),
              "Using the superblock copy at block 0; the checkpoint area did not validate. Each top-level "
              "folder is "
              "one APFS volume of the container; snapshots are not shown.");
    // Asked twice because the failure has to repeat: a second call must not return an empty or
    // half-built map left behind by the first.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(errorOf([&] { reader.allocatedRanges(); }),
                  "APFS checkpoint area did not validate; the allocation map is unavailable");
    // Read whole, but through a superblock whose checkpoint did not validate and
    // with no allocation map to check its blocks against: not intact, and named.
    const auto file = reader.find("Data (volume 0)/docs/big.bin");
    const auto layout = reader.layout(file);
    EXPECT_EQ(layout.state, FileState::partial);
    // The state is partial although no byte is missing. Partial here means the source of the
    // metadata could not be confirmed, so code that looks only at gaps would miss it; the detail
    // text carries the reason.
    EXPECT_TRUE(layout.gaps.empty());
    EXPECT_EQ(layout.detail,
              "read through the container superblock copy at block 0, as no checkpoint validates");
    EXPECT_TRUE(test::apfsContents(source, layout, file.size) == test::patterned(300'000, 1));
    EXPECT_EQ(
        reader.volumeIssues(),
        std::vector<std::string>{"APFS entry / is read through the container superblock copy at block 0, as "
                                 "no checkpoint validates; it is not called intact"});
}

// Block 0 overwritten or failing a check: the container superblock copies in
// the checkpoint area stand in for it (the container is recognised by them
// once no format's own signature answers), and every file is read, none called
// intact, with a line naming what was used. With the checkpoint area broken
// too, block 0's fault refuses the container, and where block 0 still bears
// the magic the copy probe says what failed.
TEST(ApfsContainer, ABrokenContainerSuperblockIsStoodInForByItsCheckpoints) {
    const auto good = smallImage("refuse-base.img");
    const std::string magicKept =
        "APFS container superblock at block 0 does not hold together, and no copy of it in the checkpoint "
        "area could be read";
    // The patches leave the stored checksum stale, so the magic and block-size rows also pin the
    // order of the checks: magic first, then block size, then checksum. The fault is empty in the
    // rows where the magic itself is gone, since block 0 then no longer looks like APFS.
    const struct {
        std::uint64_t offset;
        std::string bytes;
        std::string error;
        std::string fault;  // the copy probe's, with the checkpoint area broken too
    } cases[] = {
        {32, "XXXX", "APFS container magic is missing", ""},
        {0, std::string(4096, '\0'), "APFS container magic is missing", ""},
        {36, std::string("\x00\x08\x00\x00", 4), "APFS block size is not supported", magicKept},
        {36, std::string("\x00\x18\x00\x00", 4), "APFS block size is not supported", magicKept},
        {100, "z", "APFS container superblock checksum mismatch", magicKept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error + " at " + std::to_string(c.offset));
        // Each row starts again from the good image, so damage from one row does not carry over
        // into the next.
        const auto image = test::damagedCopy(good, "refuse.img");
        patch(image, c.offset, c.bytes);
        {
            // The source and reader live only in this inner scope, so both are gone before the
            // same image is patched again below.
            FileImageSource source(image.string());
            // The driver's own probe looks at block 0 and gives no answer, even in the rows that
            // keep the magic. Recognition on the next line therefore has to come from the
            // checkpoint copies.
            EXPECT_EQ(apfsDriver().probe(source, 0, source.size()), "");
            EXPECT_EQ(test::recognisedBy(apfsDriver(), source, 0, source.size()), "APFS");
            ApfsReader reader(source, wholeVolume(source));
            ASSERT_EQ(reader.volumeIssues().size(), 1u);
            EXPECT_EQ(reader.volumeIssues()[0],
                      "APFS container superblock at block 0 is unusable (" + c.error +
                          "); the container was read through the checkpoint superblock at block 2, and no "
                          "file on it is called intact");
            const std::string detail =
                "read through a checkpoint superblock, as the container superblock at block 0 is unusable";
            // Folders are checked as well as files: the doubt about block 0 applies to the whole
            // container, so a folder must not be reported intact either.
            for (const char* path : {"Small", "Small/dir"}) {
                const FileLayout folder = reader.layout(reader.find(path));
                EXPECT_EQ(folder.state, FileState::partial) << path;
                EXPECT_EQ(folder.detail, detail) << path;
            }
            const std::map<std::string, std::string> files{{"Small/a.txt", "hello\n"},
                                                           {"Small/dir/b.bin", test::patterned(20'000, 5)}};
            for (const auto& [path, contents] : files) {
                const ImageFile file = reader.find(path);
                const FileLayout layout = reader.layout(file);
                EXPECT_EQ(layout.state, FileState::partial) << path;
                EXPECT_EQ(layout.detail, detail) << path;
                EXPECT_TRUE(test::apfsContents(source, layout, file.size) == contents) << path;
            }
        }
        for (std::uint64_t block = 1; block <= 4; ++block) patch(image, block * 4096 + 64, "xxxxxxxx");
        FileImageSource source(image.string());
        EXPECT_EQ(test::recognisedBy(apfsDriver(), source, 0, source.size()), "");
        // The copy probe is a pointer that can be null, and the next line calls through it, so
        // this has to stop the test rather than just record a failure.
        ASSERT_NE(apfsDriver().probeCopy, nullptr);
        EXPECT_EQ(apfsDriver().probeCopy(source, 0, source.size()).fault, c.fault);
        // With no copy left to stand in, the constructor throws the plain reason block 0 was
        // refused, without the longer wording of the copy probe.
        EXPECT_EQ(errorOf([&] { ApfsReader(source, wholeVolume(source)); }), c.error);
    }
    // A volume shorter than the block count is a container cut short: it opens.
    FileImageSource source(good.string());
    // 1024 blocks are 4 MiB, half of the 2048 blocks the superblock declares.
    EXPECT_EQ(apfsDriver().probe(source, 0, 1024 * 4096), "APFS");
    ImageVolume shorter;
    shorter.length = 1024 * 4096;
    EXPECT_EQ(errorOf([&] { ApfsReader(source, shorter); }), "(no error)");
}

TEST(ApfsVolumes, UnreadableVolumesAreListedWithTheirReason) {
    const auto image = smallImage("reasons.img", [](ApfsBuilder& b, std::uint32_t) {
        const auto encrypted = b.addVolume("Locked");
        // The edits below go through the builder before write(), unlike patch(), so each volume is
        // refused for the property being tested and not for a checksum mismatch.
        b.volumeSuperblock(encrypted)[264] = std::byte{0};  // unencrypted flag clear
        const auto sealed = b.addVolume("System");
        // The flag is ORed in so that the other bits of this byte keep their values.
        b.volumeSuperblock(sealed)[56] |= std::byte{0x20};
        const auto unnamed = b.addVolume("x");
        // Clears the whole 256-byte name field. A volume with no usable name is listed by its
        // index instead: Small is 0, Locked 1, System 2, so this one becomes "volume 3".
        std::memset(b.volumeSuperblock(unnamed) + 704, 0, 256);
    });
    FileImageSource source(image.string());
    ApfsReader reader(source, wholeVolume(source));
    const auto root = reader.list(reader.find(""));
    // An unreadable volume still takes a place in the root listing, in the order of creation. The
    // size is asserted because the lines below index up to root[3].
    ASSERT_EQ(root.size(), 4u);
    EXPECT_EQ(root[0].path, "Small");
    EXPECT_EQ(root[0].unsupportedReason, "");
    EXPECT_EQ(root[1].path, "Locked");
    EXPECT_EQ(root[1].unsupportedReason, "APFS encrypted volume; not opened");
    EXPECT_EQ(root[2].unsupportedReason,
              "APFS sealed system volumes use hashed B-trees that this reader does not read");
    EXPECT_EQ(root[3].path, "volume 3");
    EXPECT_EQ(root[3].unsupportedReason, "unrepresentable APFS name");
    // Listing the volume and looking up a path inside it both throw the reason shown in the root
    // listing, so a caller does not mistake a refused volume for an empty one or a missing path.
    EXPECT_EQ(errorOf([&] { reader.list(root[1]); }), "APFS encrypted volume; not opened");
    EXPECT_EQ(errorOf([&] { reader.find("Locked/anything"); }), "APFS encrypted volume; not opened");
}

TEST(ApfsLayout, FreeBlocksAndCaptureGapsBecomeGaps) {
    const auto image = smallImage("free.img");
    FileImageSource intact(image.string());
    ApfsReader reader(intact, wholeVolume(intact));
    const auto file = reader.find("Small/dir/b.bin");
    const auto layout = reader.layout(file);
    ASSERT_EQ(layout.extents.size(), 1u);
    // The 20,000 bytes of b.bin need five 4096-byte blocks, and they lie in one extent, so the
    // block numbers are first to first + 4.
    const std::uint64_t first = layout.extents[0].imageOffset / 4096;

    // A capture gap over the file's second block.
    FileImageSource gapped(image.string(), {{(first + 1) * 4096, 4096}});
    ApfsReader gapReader(gapped, wholeVolume(gapped));
    // The file entry came from the intact reader. It can be passed to the other readers here
    // because their images hold the same tree.
    const auto partial = gapReader.layout(file);
    EXPECT_EQ(partial.state, FileState::partial);
    ASSERT_EQ(partial.gaps.size(), 1u);
    // Gap offsets count from the start of the file, not of the image: the second block begins at
    // byte 4096 of b.bin wherever it is stored.
    EXPECT_EQ(partial.gaps[0].offset, 4096u);
    EXPECT_EQ(partial.gaps[0].length, 4096u);

    // The space manager says the first two of its five blocks are free.
    const auto freed = test::damagedCopy(image, "freed.img");
    // Block 28 of this layout holds the allocation bitmap, one bit per block, set when allocated.
    // Block 35, for example, would be bit 3 of byte 4. The byte is read afresh on each pass
    // because both blocks may share it, and a stale value would undo the first change.
    for (const std::uint64_t block : {first, first + 1}) {
        char byte = 0;
        {
            std::ifstream in(freed, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(28 * 4096 + block / 8));
            in.read(&byte, 1);
        }
        patch(freed, 28 * 4096 + block / 8, std::string(1, static_cast<char>(byte & ~(1 << (block % 8)))));
    }
    FileImageSource source(freed.string());
    ApfsReader freeReader(source, wholeVolume(source));
    const auto halfFree = freeReader.layout(file);
    EXPECT_EQ(halfFree.state, FileState::partial);
    EXPECT_EQ(halfFree.detail, "APFS data references unallocated blocks");
    ASSERT_FALSE(halfFree.extents.empty());
    EXPECT_TRUE(halfFree.extents[0].unavailable);
    // The two freed blocks are merged into one unavailable extent of 2 * 4096 = 8192 bytes at the
    // front of the file.
    EXPECT_EQ(halfFree.extents[0].length, 8192u);
    // Only the bitmap was changed, so the chunk's recorded free count is now two too low. The full
    // allocation map is refused for that, while layout() above still answers for a single file.
    EXPECT_EQ(errorOf([&] { freeReader.allocatedRanges(); }),
              "APFS chunk bitmap disagrees with its free count");
}

TEST(ApfsSpaceManager, ReadsChunkInfoThroughAddressBlocks) {
    const auto dir = test::processScratch() / "apfs-small";
    fs::create_directories(dir);
    const auto image = dir / "address-blocks.img";
    { std::ofstream(image.string()).put('\0'); }
    // The third argument makes the builder put address blocks between the space manager and its
    // chunk-info blocks, adding a level the reader has to follow.
    ApfsBuilder::format(image, 2048, true);
    {
        ApfsBuilder b(image);
        const auto slot = b.addVolume("Small");
        b.addFile(slot, 2, "a.txt", "hello\n");
        b.write();
    }
    FileImageSource source(image.string());
    apfs::Filesystem reader(source, wholeVolume(source));
    const auto ranges = reader.allocatedRanges();
    // Blocks are handed out from the front without holes, so the allocation map collapses to one
    // range starting at block 0.
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].offset, 0u);
    // Block 0, both checkpoint areas, the object map, chunk-info, bitmap and
    // address blocks, then the volume's six blocks and the file's one.
    EXPECT_EQ(ranges[0].length, (30u + 7u) * 4096);
    const auto info = reader.chunkInfo(0);
    EXPECT_EQ(info.blockCount, 2048u);
    // 30 container blocks and 7 volume and file blocks make 37 in use, leaving 2011 of 2048 free.
    // One chunk describes the whole container, so index 1 below is already out of range.
    EXPECT_EQ(info.freeCount, 2048u - 37u);
    EXPECT_EQ(errorOf([&] { reader.chunkInfo(1); }), "APFS block lies outside the allocation map");
}

TEST(ApfsLayout, CompressionTypesWithoutDecoderCarryReasons) {
    const auto image = smallImage("types.img", [](ApfsBuilder& b, std::uint32_t slot) {
        b.addCompressed(slot, 2, "lzfse", "payload", 11);
        b.addCompressed(slot, 2, "type9", "payload", 9);
    });
    FileImageSource source(image.string());
    ApfsReader reader(source, wholeVolume(source));
    const auto lzfse = reader.find("Small/lzfse");
    // The size is that of the uncompressed "payload", 7 bytes, and is known even though the
    // contents cannot be decoded. find() succeeds and carries the reason; only layout() throws it.
    EXPECT_EQ(lzfse.size, 7u);
    EXPECT_EQ(lzfse.unsupportedReason, "APFS LZVN/LZFSE compressed file is not supported");
    EXPECT_EQ(errorOf([&] { reader.layout(lzfse); }), "APFS LZVN/LZFSE compressed file is not supported");
    EXPECT_EQ(reader.find("Small/type9").unsupportedReason,
              "APFS compressed file uses unsupported compression type 9");
}

TEST(ApfsLayout, EmbeddedResourceForkIsDecodedIntoResidentBytes) {
    // Compression type 4 works in 64 KiB pieces, so this length gives 15 full ones and a last one
    // of 48,960 bytes, exercising both the piece table and a short tail.
    const std::string big(1'032'000, 'k');
    const auto image = smallImage("embedded-fork.img", [&](ApfsBuilder& b, std::uint32_t slot) {
        b.addCompressed(slot, 2, "inline4", big, 4, false, true);
        b.addCompressed(slot, 2, "raw4", "short and stored", 4, true, true);
    });
    FileImageSource source(image.string());
    ApfsReader reader(source, wholeVolume(source));
    const auto file = reader.find("Small/inline4");
    EXPECT_EQ(file.size, big.size());
    const auto layout = reader.layout(file);
    // Decoded contents are held in the layout itself, so having no extents is correct here and
    // does not mean an empty or unreadable file.
    EXPECT_TRUE(layout.extents.empty());
    EXPECT_EQ(layout.state, FileState::intact);
    EXPECT_TRUE(test::apfsContents(source, layout, file.size) == big);
    EXPECT_EQ(test::apfsContents(source, reader.layout(reader.find("Small/raw4")), 16), "short and stored");
}

TEST(ApfsTrees, DamagedTreeNodeFailsItsListing) {
    const auto image = smallImage("tree.img");
    FileImageSource intact(image.string());
    apfs::Filesystem reader(intact, wholeVolume(intact));
    // The file-system root is the volume's fourth block after the omap blocks.
    const auto& volume = reader.volumes().at(0);
    const auto broken = test::damagedCopy(image, "tree-broken.img");
    // The intact reader supplies the block number of the tree root. Writing into that block
    // without renewing its checksum makes the node fail when it is read.
    patch(broken, volume.treeRoot * 4096 + 200, "junk");
    FileImageSource source(broken.string());
    ApfsReader damaged(source, wholeVolume(source));
    const auto root = damaged.list(damaged.find(""));
    // The container still opens and the volume stays listed; the tree's fault is attached to that
    // entry instead of failing the listing of the root.
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].unsupportedReason, "APFS object checksum mismatch");
}

TEST(ApfsTrees, ObjectCacheStillChecksEveryRequest) {
    const auto image = smallImage("cache.img");
    FileImageSource source(image.string());
    apfs::Filesystem reader(source, wholeVolume(source));
    const auto& volume = reader.volumes().at(0);
    // This first request succeeds, so the next two ask for a block that has already been read. A
    // cache keyed by block number alone would return it and let the wrong type or identifier
    // through.
    EXPECT_NO_THROW(reader.object(volume.treeRoot, 2, volume.treeId));
    EXPECT_EQ(errorOf([&] { reader.object(volume.treeRoot, 3, volume.treeId); }),
              "APFS object has an unexpected type");
    EXPECT_EQ(errorOf([&] { reader.object(volume.treeRoot, 2, volume.treeId + 1); }),
              "APFS object identifier does not match its reference");
    // Block 2047 is the last of 2048, so a read of two blocks from there runs one past the end.
    EXPECT_EQ(errorOf([&] { reader.readBlocks(2047, 2); }), "APFS object lies outside its container");
}

// Catalogues of older archives name non-ASCII files with every byte from 0x80
// escaped; find takes that spelling too, and only where no name matches exactly.
TEST(ApfsPaths, OlderEscapedSpellingFindsTheUtf8Name) {
    const auto image = smallImage("names.img", [](ApfsBuilder& b, std::uint32_t slot) {
        // A \x escape takes in every hex digit that follows it. These names work because "s" and
        // "." are not hex digits; a letter from a to f right after \xa9 would need the literal
        // split. The three files have different sizes, 3, 8 and 6 bytes, which is how the checks
        // below tell which one was found.
        b.addFile(slot, 2, "r\xc3\xa9sum\xc3\xa9.txt", "cv\n");
        b.addFile(slot, 2, "r%C3%A9.txt", "literal\n");
        b.addFile(slot, 2, "r\xc3\xa9.txt", "utf-8\n");
    });
    FileImageSource source(image.string());
    ApfsReader reader(source, wholeVolume(source));
    EXPECT_EQ(reader.find("Small/r\xc3\xa9sum\xc3\xa9.txt").size, 3u);
    const ImageFile older = reader.find("Small/r%C3%A9sum%C3%A9.txt");
    EXPECT_EQ(older.path, "Small/r\xc3\xa9sum\xc3\xa9.txt");
    EXPECT_EQ(older.size, 3u);
    // A stored '%' is listed escaped, so the two spellings never meet.
    EXPECT_EQ(reader.find("Small/r%25C3%25A9.txt").size, 8u);
    // This finds the 6-byte UTF-8 file and not the 8-byte one whose stored name is literally
    // r%C3%A9.txt, as that one answers only to its %25 spelling.
    EXPECT_EQ(reader.find("Small/r%C3%A9.txt").size, 6u);
    // The unescaped form is tried as a whole name, not a prefix, so dropping the last letter finds
    // nothing. The error quotes the path as it was asked for.
    EXPECT_EQ(errorOf([&] { reader.find("Small/r%C3%A9sum%C3%A9.tx"); }),
              "APFS path not found; use the spelling returned by browse: Small/r%C3%A9sum%C3%A9.tx");
}

}  // namespace
}  // namespace tvn
