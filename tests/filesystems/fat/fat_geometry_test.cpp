// Boot sectors written by hand: the cluster counts that decide FAT12, FAT16 and
// FAT32, and the geometry that open refuses.
#include <gtest/gtest.h>

#include "filesystems/drivers.h"
#include "filesystems/fat/fat_reader.h"
#include "filesystems/fat/fat_test_support.h"
#include "support/test_support.h"
#include "util/bytes.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::FileImageSource;

// Checks which volumes the FAT driver recognises and which the reader then opens or refuses, using
// hand-made boot sectors in otherwise almost empty images. A test case names just the Boot fields
// it changes; the defaults describe a FAT16 volume of 5000 one-sector clusters. writeBootImage
// derives the remaining sizes from those fields, and the image goes to the driver's probe, the
// FatReader constructor or both. The two answers are checked separately, because probe can say
// "FAT" for a volume whose geometry the constructor refuses.
struct Boot {
    // The boot sector has no field for this count. It only sizes the image, and the reader has to
    // work it out again from the total, the tables and the root directory.
    std::uint32_t clusters = 5000;
    bool fat32 = false;
    std::uint16_t bytesPerSector = 512;
    std::uint8_t sectorsPerCluster = 1;
    std::uint8_t fats = 2;
    std::int64_t rootEntries = -1;    // -1: 512 on FAT12/16, 0 on FAT32
    std::int64_t sectorsPerFat = -1;  // -1: enough for 32-bit entries
    bool sixteenBitFatSize = false;   // FAT32 layout with the 16-bit FAT size set too
    std::uint16_t version = 0;
    std::uint8_t flags = 0;
    std::uint32_t rootCluster = 2;
    std::int64_t imageSectorsDelta = 0;  // image shorter or longer than the volume
    std::uint8_t jump = 0xEB;
    std::uint64_t extraDataSectors = 0;  // data sectors beyond the whole clusters
    bool signature = true;               // 55 AA at 510
    std::uint8_t media = 0xF8;
    std::int16_t fatMedia = -1;  // the first FAT's first byte, its next bytes all ones; -1: the FAT left zero
};

// A sparse image holding only the boot sector described.
fs::path writeBootImage(const test::TempDir& dir, const Boot& b) {
    const std::uint64_t bps = b.bytesPerSector;
    const std::uint64_t reserved = b.fat32 ? 32 : 1;
    // Negative means "use the default", so that a case can still ask for an explicit 0, as "FAT16
    // without root entries" does.
    const std::uint64_t rootEntries = b.rootEntries >= 0 ? b.rootEntries : (b.fat32 ? 0 : 512);
    // Two entries come on top of the clusters because cluster numbers start at 2. Four bytes an
    // entry is ample for FAT12 and FAT16 too: 5000 clusters give 5002 * 4 = 20008 bytes, rounded
    // up to 40 sectors.
    const std::uint64_t spf =
        b.sectorsPerFat >= 0 ? b.sectorsPerFat : ((b.clusters + 2ull) * 4 + bps - 1) / bps;
    // The root directory takes 32 bytes an entry, rounded up to whole sectors. The defaults give 1
    // + 2 * 40 + 32 = 113, so data starts at sector 113 and the volume has 5113 sectors.
    const std::uint64_t firstData = reserved + b.fats * spf + (rootEntries * 32 + bps - 1) / bps;
    const std::uint64_t total =
        firstData + std::uint64_t{b.clusters} * b.sectorsPerCluster + b.extraDataSectors;
    std::vector<std::uint8_t> s(512);
    s[0] = b.jump;
    s[1] = 0x3C;
    s[2] = 0x90;
    storeLe16(&s[11], b.bytesPerSector);
    s[13] = b.sectorsPerCluster;
    storeLe16(&s[14], static_cast<std::uint16_t>(reserved));
    s[16] = b.fats;
    storeLe16(&s[17], static_cast<std::uint16_t>(rootEntries));
    // The total goes into one field and the other stays zero. A FAT16 volume of 65524 clusters
    // already needs the 32-bit one: 1 + 2 * 512 + 32 + 65524 = 66581 sectors.
    if (total < 65536 && !b.fat32)
        storeLe16(&s[19], static_cast<std::uint16_t>(total));
    else
        storeLe32(&s[32], static_cast<std::uint32_t>(total));
    if (b.fat32) {
        storeLe32(&s[36], static_cast<std::uint32_t>(spf));
        if (b.sixteenBitFatSize) storeLe16(&s[22], static_cast<std::uint16_t>(spf));
        s[40] = b.flags;
        storeLe16(&s[42], b.version);
        storeLe32(&s[44], b.rootCluster);
    } else {
        storeLe16(&s[22], static_cast<std::uint16_t>(spf));
    }
    s[21] = b.media;
    if (b.signature) {
        s[510] = 0x55;
        s[511] = 0xAA;
    }
    const fs::path image = dir / "boot.img";
    test::writeFile(image, std::string(s.begin(), s.end()));
    // Growing the 512-byte file leaves everything after the boot sector reading as zeros. A delta
    // of -1 drops the last sector while the boot sector still declares the full total.
    fs::resize_file(image, (total + b.imageSectorsDelta) * bps);
    // This must follow the resize, since the table starts beyond the bytes first written. Only the
    // first FAT is patched; read as 32-bit entries with media F8, the bytes are 0x0FFFFFF8 and
    // 0x0FFFFFFF.
    if (b.fatMedia >= 0)
        test::patchFile(image, reserved * bps,
                        {static_cast<std::uint8_t>(b.fatMedia), 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F});
    return image;
}

// Takes both sides of each limit: 4084 is the last FAT12 count and 65524 the last FAT16 one. The
// probe answers "FAT" for all three variants, so the reader's name is what tells them apart.
TEST(FatGeometry, ClusterCountDecidesTheVariant) {
    const struct {
        std::uint32_t clusters;
        bool fat32;
        const char* name;
    } cases[] = {
        {4084, false, "FAT12"}, {4085, false, "FAT16"}, {65524, false, "FAT16"}, {65525, true, "FAT32"}};
    for (const auto& c : cases) {
        test::TempDir dir;
        FileImageSource source(writeBootImage(dir, {.clusters = c.clusters, .fat32 = c.fat32}));
        EXPECT_EQ(fatDriver().probe(source, 0, source.size()), "FAT");
        EXPECT_EQ(FatReader(source, test::wholeImageVolume(source, "FAT")).name(), c.name) << c.clusters;
    }
}

TEST(FatGeometry, OpenRefusesContradictoryBootSectors) {
    // This comes to 20 sectors: (10004 + 511) / 512. One fewer holds 19 * 512 / 2 = 4864 entries,
    // too few for the 5002 that 5000 clusters need.
    const std::uint64_t fat16Entries = ((5000 + 2) * 2 + 511) / 512;
    // Several cases sit right at a limit. With 70000 clusters the last valid number is 70001, so
    // root cluster 70002 is one too far. Flags 0x82 select table 2 where only 0 and 1 exist. One
    // data sector with two-sector clusters makes a cluster count of zero.
    const struct {
        const char* what;
        Boot boot;
        const char* error;
    } cases[] = {
        {"FAT32 with a root entry count",
         {.clusters = 70000, .fat32 = true, .rootEntries = 512},
         "FAT variant contradicts its geometry"},
        {"FAT32 with a 16-bit FAT size",
         {.clusters = 70000, .fat32 = true, .sixteenBitFatSize = true},
         "FAT variant contradicts its geometry"},
        {"FAT32 version 1",
         {.clusters = 70000, .fat32 = true, .version = 1},
         "FAT variant contradicts its geometry"},
        {"FAT16 without root entries", {.rootEntries = 0}, "FAT variant contradicts its geometry"},
        {"volume longer than its image (cut short)", {.imageSectorsDelta = -1}, "(no error)"},
        {"three FATs", {.fats = 3}, "invalid FAT volume geometry"},
        {"no FAT size", {.sectorsPerFat = 0}, "invalid FAT volume geometry"},
        {"active FAT 2 of 2", {.clusters = 70000, .fat32 = true, .flags = 0x82}, "invalid active FAT index"},
        {"FAT32 root cluster 1",
         {.clusters = 70000, .fat32 = true, .rootCluster = 1},
         "invalid FAT cluster number"},
        {"FAT32 root cluster past the end",
         {.clusters = 70000, .fat32 = true, .rootCluster = 70002},
         "invalid FAT cluster number"},
        {"FAT one sector short",
         {.sectorsPerFat = static_cast<std::int64_t>(fat16Entries) - 1},
         "FAT is too short for its cluster count"},
        {"no whole cluster of data",
         {.clusters = 0, .sectorsPerCluster = 2, .extraDataSectors = 1},
         "invalid FAT cluster count"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        FileImageSource source(writeBootImage(dir, c.boot));
        // The probe accepts every case here, which shows that the refusal comes from opening the
        // volume. The image cut short is the exception that opens without an error.
        EXPECT_EQ(fatDriver().probe(source, 0, source.size()), "FAT") << c.what;
        EXPECT_EQ(errorOf([&] { FatReader r(source, test::wholeImageVolume(source, "FAT")); }), c.error)
            << c.what;
    }
}

TEST(FatGeometry, ProbeAnswersOnlyForFatBootSectors) {
    const struct {
        const char* what;
        Boot boot;
    } cases[] = {{"256-byte sectors", {.bytesPerSector = 256}},
                 {"no jump instruction", {.jump = 0x00}},
                 {"three sectors per cluster", {.sectorsPerCluster = 3}}};
    for (const auto& c : cases) {
        test::TempDir dir;
        FileImageSource source(writeBootImage(dir, c.boot));
        EXPECT_EQ(fatDriver().probe(source, 0, source.size()), "") << c.what;
        EXPECT_EQ(errorOf([&] { FatReader r(source, test::wholeImageVolume(source, "FAT")); }),
                  "this volume is not supported by the FAT reader")
            << c.what;
    }
    // One byte less than a boot sector. The probe answers that it is not FAT instead of throwing,
    // while opening the same source is an error.
    test::MemoryImageSource tiny(std::vector<std::byte>(511));
    EXPECT_EQ(fatDriver().probe(tiny, 0, tiny.size()), "");
    EXPECT_EQ(errorOf([&] { FatReader r(tiny, test::wholeImageVolume(tiny, "FAT")); }),
              "FAT metadata outside its volume");
    // An unreadable boot sector is an error of the probe, not "not FAT".
    test::MemoryImageSource unreadable(std::vector<std::byte>(4096), {{0, 1}});
    // The source is long enough this time, and a single unreadable byte at offset 0 is enough to
    // make the probe throw.
    EXPECT_EQ(errorOf([&] { fatDriver().probe(unreadable, 0, unreadable.size()); }),
              "filesystem metadata overlaps unreadable source bytes");
}

// Without the 55 AA signature, a boot sector is FAT's own only when its fields
// hold together and its first FAT begins with the media byte it names; the
// volume then opens, saying that nothing on it is intact.
TEST(FatGeometry, ABootSectorWithoutItsSignatureIsFatWhereItsFatBeginsAsItSays) {
    // The signature makes a difference for three FATs: with it the probe says "FAT" and opening
    // refuses the volume, without it the probe already says no. Media byte 0x12 fails even though
    // the table begins with the same byte.
    const struct {
        const char* what;
        Boot boot;
        bool fat;
    } cases[] = {
        {"FAT16, its FAT begun", {.signature = false, .fatMedia = 0xF8}, true},
        {"FAT32, its FAT begun",
         {.clusters = 70000, .fat32 = true, .signature = false, .fatMedia = 0xF8},
         true},
        {"FAT16, its FAT blank", {.signature = false}, false},
        {"FAT16, its FAT begun with another media byte", {.signature = false, .fatMedia = 0xF0}, false},
        {"FAT16, an invalid media byte", {.signature = false, .media = 0x12, .fatMedia = 0x12}, false},
        {"FAT16 with three FATs", {.fats = 3, .signature = false, .fatMedia = 0xF8}, false},
        {"no jump instruction", {.jump = 0x00, .signature = false, .fatMedia = 0xF8}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        FileImageSource source(writeBootImage(dir, c.boot));
        EXPECT_EQ(fatDriver().probe(source, 0, source.size()), c.fat ? "FAT" : "");
        if (!c.fat) continue;
        FatReader reader(source, test::wholeImageVolume(source, "FAT"));
        // The whole list is compared, so any further issue reported for these volumes would fail
        // the test too.
        EXPECT_EQ(reader.volumeIssues(),
                  std::vector<std::string>{
                      "FAT boot sector lacks its boot signature (55 AA at byte 510); its fields "
                      "hold together and the volume is read through them, and no file on it "
                      "is called intact"});
        // Even the root folder, where nothing is damaged, is held back from intact by the absent
        // signature.
        EXPECT_EQ(reader.layout(reader.find("/")).state, FileState::partial);
    }
}

TEST(FatGeometry, AllocationScanLimits) {
    // A FAT above the 8 MiB single-read limit is read in pieces; one above
    // 64 MiB is refused with the scan's own limit.
    const struct {
        std::uint32_t clusters;
        const char* error;
    } cases[] = {{2'200'000, "(no error)"}, {17'000'000, "FAT allocation map exceeds reader limit"}};
    for (const auto& c : cases) {
        test::TempDir dir;
        FileImageSource source(writeBootImage(dir, {.clusters = c.clusters, .fat32 = true}));
        // Built outside errorOf on purpose: opening has to succeed for both sizes, and only the
        // allocation scan may refuse the larger table.
        FatReader reader(source, test::wholeImageVolume(source, "FAT"));
        EXPECT_EQ(errorOf([&] { reader.allocatedRanges(); }), c.error) << c.clusters;
    }
}

}  // namespace
}  // namespace tvn
