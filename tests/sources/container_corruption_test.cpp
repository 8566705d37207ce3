/*
 * Builds VHD and VHDX images with qemu-img, changes chosen bytes in a copy held in memory, writes
 * that copy out and compares the reader's error text with the expected reason. The byte helpers at
 * the top locate fields and rewrite them, and the checksum helpers reseal a structure so that the
 * check behind the checksum is the one reached. The table-driven tests pass their cases through
 * runCases, which relies on outcome to open the image and read it to its end. Images are created
 * and edited first and opened under RunUnprivileged, because the reader refuses to work as root.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "sources/block_source.h"
#include "sources/container_image.h"
#include "sources/image_fixture.h"
#include "sources/unprivileged.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

using test::runTool;

// Damaged copies of images made by qemu-img: each case edits the bytes (and
// fixes the structure's checksum where the damage is meant to pass it) and names
// the reason the reader must give.

std::uint32_t be32(const std::string& s, std::size_t at) {
    // Each char goes through uint8_t first: where char is signed, a byte such as 0xFF would
    // otherwise widen to 0xFFFFFFFF and spoil the bits above it.
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint8_t(s[at + 3]);
}
std::uint64_t be64(const std::string& s, std::size_t at) {
    return (std::uint64_t{be32(s, at)} << 32) | be32(s, at + 4);
}
void putBe32(std::string& s, std::size_t at, std::uint32_t v) {
    // The highest byte goes first: for 0x00020000 the shifts 24, 16, 8 and 0 store 00 02 00 00.
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
std::uint64_t le64(const std::string& s, std::size_t at) {
    std::uint64_t v = 0;
    // Starts at the last byte, the most significant one in little-endian order, and shifts it up
    // as the lower ones follow.
    for (int i = 7; i >= 0; --i) v = (v << 8) | std::uint8_t(s[at + i]);
    return v;
}
void putLe32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
void putLe64(std::string& s, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// The VHD checksum: ones' complement of the byte sum without the checksum field.
void fixVhdChecksum(std::string& s, std::size_t start, std::size_t length, std::size_t field) {
    // The field offset is relative to start. For a footer, length 512 and field 64 leave out bytes
    // 64 to 67, so the old checksum doesn't affect the new one and it need not be cleared first.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (i < field || i >= field + 4) sum += std::uint8_t(s[start + i]);
    }
    putBe32(s, start + field, ~sum);
}

std::uint32_t crc32c(const std::string& s, std::size_t start, std::size_t length) {
    // Bitwise CRC-32C with the reflected Castagnoli polynomial: the register starts as all ones,
    // takes each byte at its low end and is inverted on return.
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= std::uint8_t(s[start + i]);
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0x82F63B78 ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}
void fixVhdxChecksum(std::string& s, std::size_t start, std::size_t length) {
    // The checksum sits at offset 4 inside the range it covers and is defined with that field as
    // zero, so it must be cleared before the sum is taken. Swapping these two lines would mix the
    // old checksum into the new one.
    putLe32(s, start + 4, 0);
    putLe32(s, start + 4, crc32c(s, start, length));
}

struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* message;  // nullptr: the image still opens and reads
};

// Returns the error text, or an empty string if the image opens and reads to its end. Reading
// everything matters because a fault may only show when a block is fetched, not at opening. The
// path must be one the reader recognises as a container, as a raw file gives a null source.
std::string outcome(const std::filesystem::path& path) {
    try {
        const auto source = openContainerImage(path);
        AlignedBuffer buffer(16u << 20, 4096);
        while (source->read(buffer.data(), buffer.size()) != 0) {
        }
        return "";
    } catch (const ToolError& e) {
        return e.what();
    }
}

// Each case starts from the same intact bytes, so damage doesn't add up from one case to the next.
// The copy keeps the image's extension, which lets the reader still treat it as that format when
// the damage has removed its signature. The unprivileged guard ends with each pass, so the next
// copy is written under the test's own identity.
void runCases(const test::TempDir& dir, const std::filesystem::path& image, const std::vector<Case>& cases) {
    const std::string original = test::readFile(image);
    for (const Case& c : cases) {
        std::string bytes = original;
        c.damage(bytes);
        const auto damaged = dir / (std::string("damaged") + image.extension().string());
        test::writeFile(damaged, bytes);
        test::RunUnprivileged user(dir.path());
        EXPECT_EQ(outcome(damaged), c.message ? std::string("image container: ") + c.message : "") << c.name;
    }
}

// The same dynamic disk is given three bad endings, and each must still yield the raw bytes, both
// through qemu-img and through our reader. This works because a dynamic VHD repeats its footer at
// offset 0.
TEST(VhdCorruption, ADynamicDiskWithoutASoundTrailingFooterReadsThroughItsCopyAsQemuImgDoes) {
    test::TempDir dir;
    const auto raw = test::makeExt4Image(dir, 8u << 20, 200000);
    const std::string rawBytes = test::readFile(raw);
    const auto vhd = dir / "disk.vhd";
    runTool(
        {"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "force_size=on", raw.string(), vhd.string()});
    const std::string original = test::readFile(vhd);
    const std::size_t footer = original.size() - 512;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"damaged",
         [&] {
             std::string s = original;
             // Byte 70 lies in the disk's UUID, at 68 to 83, so the signature and sizes stay valid
             // and only the checksum can tell.
             s[footer + 70] ^= 0x55;
             return s;
         }()},
        {"zeroed", original.substr(0, footer) + std::string(512, '\0')},
        {"missing", original.substr(0, footer)},
    };
    for (const auto& c : cases) {
        const auto path = dir / (std::string(c.name) + ".vhd");
        test::writeFile(path, c.bytes);
        const auto converted = dir / (std::string(c.name) + ".raw");
        // The conversion runs before the guard below, as it has to create a file in the test
        // folder.
        runTool({"qemu-img", "convert", "-f", "vpc", "-O", "raw", path.string(), converted.string()});
        EXPECT_TRUE(test::readFile(converted) == rawBytes) << c.name << ": qemu-img reads it";
        test::RunUnprivileged user(dir.path());
        EXPECT_EQ(outcome(path), "") << c.name;
        // Opened a second time because outcome reports only that the image can be read, not what
        // came out of it.
        const auto source = openContainerImage(path);
        ASSERT_TRUE(source) << c.name;
        EXPECT_EQ(containerImageFormat(*source), "vhd-dynamic");
        EXPECT_EQ(source->size(), rawBytes.size());
        AlignedBuffer buffer(rawBytes.size(), 4096);
        ASSERT_EQ(source->read(buffer.data(), rawBytes.size()), rawBytes.size());
        EXPECT_EQ(std::memcmp(buffer.data(), rawBytes.data(), rawBytes.size()), 0) << c.name;
    }

    // A fixed disk has no copy: its footer is still needed.
    const auto fixed = dir / "fixed.vhd";
    runTool({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=fixed", raw.string(),
             fixed.string()});
    std::string bytes = test::readFile(fixed);
    // The same byte as in the dynamic case, but here nothing can stand in for the footer, so the
    // damage is fatal.
    bytes[bytes.size() - 512 + 70] ^= 0x55;
    test::writeFile(fixed, bytes);
    test::RunUnprivileged user(dir.path());
    EXPECT_EQ(outcome(fixed), "image container: VHD metadata checksum mismatch");
}

TEST(VhdCorruption, DamagedStructuresGiveTheirReasons) {
    test::TempDir dir;
    const auto raw = test::makeExt4Image(dir, 8u << 20, 200000);
    const auto vhd = dir / "disk.vhd";
    runTool(
        {"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "force_size=on", raw.string(), vhd.string()});
    const std::size_t fileSize = std::filesystem::file_size(vhd);
    const std::size_t footer = fileSize - 512;
    const std::string original = test::readFile(vhd);
    // The offsets are followed as a reader would: the footer copy at offset 0 holds the dynamic
    // header's position at byte 16, and that header holds the block table's position at 16 and its
    // entry count at 28.
    const std::size_t header = be64(original, 16);
    const std::size_t table = be64(original, header + 16);
    const std::uint32_t entries = be32(original, header + 28);
    const std::size_t second = entries - 1;  // any block besides block 0
    // 0xFFFFFFFF marks a block without storage. The later edits of entry 0 and of the sector
    // bitmap need a block that is really in the file, and the next check makes sure that the
    // second block is a different one.
    ASSERT_NE(be32(original, table), 0xFFFFFFFFu) << "block 0 holds the superblock";
    ASSERT_GT(entries, 1u);
    // Reseals the 1024-byte header after the edit, with its checksum at 36. Without that, a block
    // size of 3 MiB, for example, would be reported as a checksum mismatch instead of an
    // unsupported size.
    auto headerEdit = [header](std::function<void(std::string&)> edit) {
        return [header, edit](std::string& s) {
            edit(s);
            fixVhdChecksum(s, header, 1024, 36);
        };
    };
    // Applies the edit to both footers and reseals them, so neither the checksum nor the
    // comparison of the two hides the field under test. In the odd size case, byte 55 is the
    // lowest byte of the big-endian size at 48 to 55; setting it to 1 gives a size that is no
    // multiple of 512.
    auto footerEdit = [footer](std::function<void(std::string&, std::size_t)> edit) {
        return [footer, edit](std::string& s) {
            for (const std::size_t at : {std::size_t{0}, footer}) {
                edit(s, at);
                fixVhdChecksum(s, at, 512, 64);
            }
        };
    };
    // Cases without headerEdit or footerEdit leave the checksum stale on purpose. When only the
    // leading footer is changed, the sound trailing one is used and the reason is the
    // disagreement, not the checksum.
    runCases(
        dir, vhd,
        {
            {"intact", [](std::string&) {}, nullptr},
            // A damaged trailing footer of a dynamic disk is read through its copy
            // at offset 0 (tested against qemu-img below); the copy must be sound.
            {"damaged footer", [&](std::string& s) { s[footer + 50] ^= 1; }, nullptr},
            {"damaged footer and copy",
             [&](std::string& s) {
                 s[footer + 50] ^= 1;
                 s[50] ^= 1;
             },
             "VHD metadata checksum mismatch"},
            {"damaged footer cookie and copy",
             [&](std::string& s) {
                 // The capital letter breaks the signature and, with it, the checksum; the
                 // expected text shows that the signature is judged first.
                 s[footer] = 'C';
                 s[0] = 'C';
             },
             "VHD footer signature missing"},
            {"footers disagree", [](std::string& s) { s[100] ^= 1; },
             "VHD leading and trailing footers disagree"},
            {"differencing disk", footerEdit([](std::string& s, std::size_t at) { putBe32(s, at + 60, 4); }),
             "only fixed and dynamic VHD supported; parent/differencing disks must be flattened first"},
            {"odd logical size", footerEdit([](std::string& s, std::size_t at) { s[at + 55] = 1; }),
             "invalid VHD logical size"},
            {"damaged dynamic header", [&](std::string& s) { s[header + 100] ^= 1; },
             "VHD metadata checksum mismatch"},
            {"block size not a power of two",
             headerEdit([&](std::string& s) { putBe32(s, header + 32, 3 << 20); }),
             "unsupported VHD block size"},
            {"huge block table", headerEdit([&](std::string& s) { putBe32(s, header + 28, 0xFFFFFFFF); }),
             "VHD BAT exceeds 16 MiB budget or omits logical blocks"},
            {"table short of the disk", headerEdit([&](std::string& s) { putBe32(s, header + 28, 1); }),
             "VHD BAT exceeds 16 MiB budget or omits logical blocks"},
            {"table beyond the file", headerEdit([&](std::string& s) {
                 // The position is one 64-bit field written as two halves. 0x7FFFFE00 is 2 GiB
                 // less 512, still a multiple of the sector size, so only the range is wrong.
                 putBe32(s, header + 16, 0);
                 putBe32(s, header + 20, 0x7FFFFE00);
             }),
             "metadata or data range exceeds file or read budget"},
            {"parent disk", headerEdit([&](std::string& s) { s[header + 40] = 1; }),
             "VHD parent identity not supported"},
            {"block entry past the end", [&](std::string& s) { putBe32(s, table, 0x00FFFFF0); },
             "VHD payload exceeds file"},
            {"two blocks in one place",
             [&](std::string& s) { putBe32(s, table + 4 * second, be32(s, table)); },
             "VHD metadata or payload ranges overlap"},
            {"block over the block table",
             [&](std::string& s) { putBe32(s, table, static_cast<std::uint32_t>(table / 512)); },
             "VHD metadata or payload ranges overlap"},
        });

    // A sector whose bitmap bit is clear reads as zeros, whatever the file holds there.
    std::string bytes = original;
    // A stored block begins with its sector bitmap, here one sector long, and its data follows 512
    // bytes later. Bits run from the top of each byte, so the mask 0x3F clears those of sectors 0
    // and 1.
    const std::size_t block0 = std::size_t{be32(bytes, table)} * 512;
    bytes[block0] = static_cast<char>(std::uint8_t(bytes[block0]) & 0x3F);  // sectors 0 and 1 of block 0
    // An ext4 superblock starts at byte 1024, so the two sectors before it may well be zero on the
    // raw disk too. With junk there, zeros can only come from obeying the bitmap.
    std::memset(bytes.data() + block0 + 512, 0x77, 1024);                   // the file holds junk there
    const auto edited = dir / "bitmap.vhd";
    test::writeFile(edited, bytes);
    const std::string rawBytes = test::readFile(raw);
    test::RunUnprivileged user(dir.path());
    const auto source = openContainerImage(edited);
    // Filled with ones so that bytes the read leaves untouched can't pass for zeros.
    std::string got(4096, '\1');
    ASSERT_TRUE(source->readAt(0, got.data(), 4096, 0).ok);
    EXPECT_EQ(got.substr(0, 1024), std::string(1024, '\0'));
    EXPECT_EQ(got.substr(1024), rawBytes.substr(1024, 3072));
}

// A fixed image shorter than its footer declares is read (its tail unreadable);
// one longer is not.
TEST(VhdCorruption, FixedImageIsNoLongerThanDiskAndFooter) {
    test::TempDir dir;
    const auto raw = test::makeExt4Image(dir, 4u << 20, 1000);
    const auto vhd = dir / "disk.vhd";
    runTool({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=fixed,force_size=on",
             raw.string(), vhd.string()});
    const std::size_t footer = std::filesystem::file_size(vhd) - 512;
    // The inserted sector pushes the footer back unchanged: it is still the last 512 bytes and its
    // checksum holds, but the data before it is now 512 bytes longer than the size it declares.
    // The other two cases reseal the footer, so the version or the flags are judged on their own.
    runCases(dir, vhd,
             {
                 {"one sector longer", [&](std::string& s) { s.insert(footer, 512, '\0'); },
                  "invalid fixed VHD layout"},
                 {"newer version",
                  [&](std::string& s) {
                      putBe32(s, footer + 12, 0x00020000);
                      fixVhdChecksum(s, footer, 512, 64);
                  },
                  "unsupported VHD version"},
                 {"feature flags",
                  [&](std::string& s) {
                      putBe32(s, footer + 8, 4);
                      fixVhdChecksum(s, footer, 512, 64);
                  },
                  "unsupported VHD feature flags"},
             });
}

TEST(VhdxCorruption, DamagedStructuresGiveTheirReasons) {
    test::TempDir dir;
    const auto raw = test::makeExt4Image(dir, 8u << 20, 200000);
    const auto vhdx = dir / "disk.vhdx";
    runTool({"qemu-img", "convert", "-f", "raw", "-O", "vhdx", "-o", "block_size=1M", raw.string(),
             vhdx.string()});
    const std::string original = test::readFile(vhdx);
    constexpr std::size_t kHeader1 = 64 * 1024, kHeader2 = 128 * 1024;
    constexpr std::size_t kRegions1 = 192 * 1024, kRegions2 = 256 * 1024;
    // The BAT region: the region entry whose GUID starts 66 77 c2 2d.
    std::size_t bat = 0;
    // A region table has a 16-byte head and then 32-byte entries: the GUID first, the region's
    // file offset at 16 and its flags at 28.
    for (std::size_t i = 0; i < 2; ++i) {
        const std::size_t entry = kRegions1 + 16 + 32 * i;
        if (original.compare(entry, 4, "\x66\x77\xc2\x2d") == 0) bat = le64(original, entry + 16);
    }
    ASSERT_NE(bat, 0u);
    // The low three bits of an entry are its state. The scan has no limit of its own and ends
    // because an image that holds a filesystem has at least one stored block.
    std::size_t present = 0;  // first payload entry in state 6 (fully present)
    while ((le64(original, bat + 8 * present) & 7) != 6) ++present;
    // Of the two headers, the one with the higher sequence number is current. Damaging it must
    // make the reader fall back to the other.
    const std::size_t currentHeader =
        le64(original, kHeader1 + 8) > le64(original, kHeader2 + 8) ? kHeader1 : kHeader2;
    // Changes both headers and reseals their 4096 bytes, otherwise the reader could reject one for
    // its checksum and use the other. Writing sequence number 9 into both, for instance, leaves
    // neither of them newer.
    auto headersEdit = [&](std::function<void(std::string&, std::size_t)> edit) {
        return [edit](std::string& s) {
            for (const std::size_t at : {kHeader1, kHeader2}) {
                edit(s, at);
                fixVhdxChecksum(s, at, 4096);
            }
        };
    };
    // Replaces the entry of one stored block. No checksum is renewed, as the block table has none.
    auto batEntry = [&](std::uint64_t value) {
        return [=](std::string& s) { putLe64(s, bat + 8 * present, value); };
    };
    // Bits 0 to 2 are the state, bits 3 to 19 are reserved and the bits from 20 up give the offset
    // in MiB. So 1<<40 with state 6 points to 1 TiB, 1<<20 to 1 MiB, plain 6 to offset 0, and
    // 0x100 sets a reserved bit.
    const std::uint64_t entry = le64(original, bat + 8 * present);
    runCases(
        dir, vhdx,
        {
            {"intact", [](std::string&) {}, nullptr},
            {"first region table damaged", [](std::string& s) { s[kRegions1 + 40] ^= 1; }, nullptr},
            {"bad region table checksums",
             [](std::string& s) {
                 // One damaged table is tolerated, as the case before shows, so both must be
                 // broken to get an error.
                 s[kRegions1 + 40] ^= 1;
                 s[kRegions2 + 40] ^= 1;
             },
             "both VHDX region tables are corrupt"},
            {"region tables disagree",
             [](std::string& s) {
                 // Offset 16 + 28 is the flags field of the first entry.
                 s[kRegions2 + 16 + 28] ^= 1;  // both valid, but the "required" flags differ
                 fixVhdxChecksum(s, kRegions2, 64 * 1024);
             },
             "VHDX region tables disagree"},
            {"current header damaged", [&](std::string& s) { s[currentHeader + 200] ^= 1; }, nullptr},
            {"both headers damaged",
             [](std::string& s) {
                 s[kHeader1 + 200] ^= 1;
                 s[kHeader2 + 200] ^= 1;
             },
             "both VHDX headers are corrupt"},
            {"equal sequence numbers",
             headersEdit([](std::string& s, std::size_t at) { putLe64(s, at + 8, 9); }),
             "VHDX headers have no current sequence"},
            {"active log", headersEdit([](std::string& s, std::size_t at) { s[at + 48] = 1; }),
             "VHDX has an active log; close or repair it with its originating tool before import"},
            {"version 2", headersEdit([](std::string& s, std::size_t at) { s[at + 66] = 2; }),
             "unsupported VHDX version"},
            {"identifier", [](std::string& s) { s[0] = 'V'; }, "VHDX identifier missing"},
            {"truncated", [](std::string& s) { s.resize((1 << 20) - 1); }, "truncated VHDX header region"},
            {"block entry past the end", batEntry((std::uint64_t{1} << 40) | 6), "VHDX payload outside file"},
            {"partially present block", batEntry((entry & ~std::uint64_t{7}) | 7),
             "unsupported VHDX payload state"},
            {"reserved bits", batEntry(entry | 0x100), "reserved VHDX BAT bits set"},
            {"block over the header region", batEntry(6), "VHDX payload outside file"},
            {"block over the metadata", batEntry((std::uint64_t{1} << 20) | 6),
             "VHDX metadata or payload ranges overlap"},
            {"zero block reads as zeros", batEntry(2), nullptr},
        });
}

}  // namespace
}  // namespace tvn
