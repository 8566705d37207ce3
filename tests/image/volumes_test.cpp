/*
 * Tests partition discovery and volume identity by checking the code's answers against other
 * tools' answers. Where a tool can make the image, a bash script builds it in a TempDir and the
 * expected extents, names and ids come from sfdisk, mmls, partx or blkid; for damage and exact
 * limits, the helpers in the middle write MBR, EBR and GPT bytes into a vector. Either image is
 * wrapped in a source and passed to imageVolumes, discoverImageVolumes or populateVolumeIdentity,
 * and the volumes are usually reduced to Extents for comparison. Tool failures are recorded as
 * test failures, except that the 4096-byte loop device test skips itself when losetup refuses.
 */
#include "image/volumes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

#include "filesystems/file_image_source.h"
#include "image/image_catalog.h"
#include "support/test_support.h"
#include "util/bytes.h"

namespace tvn {
namespace {

using test::FileImageSource;
using test::MemoryImageSource;
using test::TempDir;

// start and length in bytes
using Extents = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Keeps the order of the volumes, so comparing two Extents checks the order of discovery as well
// as the bounds.
Extents extentsOf(const std::vector<ImageVolume>& volumes) {
    Extents out;
    for (const ImageVolume& v : volumes) out.emplace_back(v.offset, v.length);
    return out;
}

// pipefail makes a failure early in a pipe count, such as sfdisk failing in front of jq.
// ADD_FAILURE is used because ASSERT macros need a function that returns void; it does not stop
// the test, so callers go on with whatever output there was.
std::string shell(const std::string& script) {
    const test::CommandResult r = test::runCommand({"bash", "-c", "set -euo pipefail; " + script});
    if (r.status != 0) ADD_FAILURE() << script << ": " << r.err;
    return r.out;
}

// The data partitions mmls lists (no tables, gaps or extended containers).
Extents mmlsExtents(const std::string& image, std::uint64_t unit) {
    // The path goes between single quotes, so it must not contain one itself. The same holds for
    // every script built in these tests.
    std::istringstream lines(shell("mmls -b " + std::to_string(unit) + " '" + image + "'"));
    Extents out;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index, slot, description;
        std::uint64_t start = 0, end = 0, length = 0;
        // Headings and blank lines have no number in the third field, so the extraction fails and
        // they are skipped. Streams read decimal by default, so zero-padded sector numbers are not
        // taken as octal.
        if (!(fields >> index >> slot >> start >> end >> length)) continue;
        std::getline(fields, description);
        // Tables are marked Meta and gaps have a dashed slot, but an Apple map lists itself and
        // its free space as ordinary slots, which only the description tells apart.
        if (slot == "Meta" || slot.starts_with("---") ||
            description.find("Apple_partition_map") != std::string::npos ||
            description.find("Apple_Free") != std::string::npos)
            continue;
        out.emplace_back(start * unit, length * unit);
    }
    return out;
}

// sfdisk's view: start, size, and for GPT the name and unique GUID, per data partition.
struct SfdiskPartition {
    // Both are in sectors, as sfdisk prints them; the tests multiply by 512 before comparing.
    std::uint64_t start = 0, size = 0;
    std::string name, uuid;
};
std::vector<SfdiskPartition> sfdiskPartitions(const std::string& image) {
    // Dropping type 5 removes the extended container, which is not a volume. The empty-string
    // defaults keep four tab-separated fields on each line even when a partition has no uuid or
    // name, so the parsing below stays aligned.
    std::istringstream lines(shell("sfdisk --json '" + image +
                                   "' | jq -r '.partitiontable.partitions[] | select(.type != \"5\") | "
                                   "\"\\(.start)\\t\\(.size)\\t\\(.uuid // \"\")\\t\\(.name // \"\")\"'"));
    std::vector<SfdiskPartition> out;
    std::string line;
    while (std::getline(lines, line)) {
        SfdiskPartition p;
        std::istringstream fields(line);
        std::string start, size;
        std::getline(fields, start, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, p.uuid, '\t');
        std::getline(fields, p.name);
        // stoull throws on an empty field, so broken sfdisk output fails the test here instead of
        // being compared as zero.
        p.start = std::stoull(start);
        p.size = std::stoull(size);
        // Volume GUIDs are expected in lower case, whatever case sfdisk prints. The cast to
        // unsigned char is needed because tolower is undefined for negative char values.
        for (char& c : p.uuid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.push_back(p);
    }
    return out;
}

// Two primaries and three logical partitions give five volumes. The container at sector 10240 has
// no size, so it takes the rest of the disk and leaves room for the chain inside it.
TEST(ImageVolumes, MbrWithAnExtendedChainMatchesSfdiskAndMmls) {
    TempDir dir;
    const std::string image = (dir / "mbr.img").string();
    shell("truncate -s 32M '" + image +
          "'; printf 'label: dos\\nstart=2048, size=4096, type=83\\n"
          "start=6144, size=4096, type=7\\nstart=10240, type=5\\nstart=12288, size=2048, type=83\\n"
          "size=2048, type=b\\nsize=2048, type=83\\n' | sfdisk -q '" +
          image + "'");
    FileImageSource source(image);
    const std::vector<ImageVolume> volumes = imageVolumes(source, 512);
    ASSERT_EQ(volumes.size(), 5u);
    Extents expected;
    for (const SfdiskPartition& p : sfdiskPartitions(image))
        expected.emplace_back(p.start * 512, p.size * 512);
    EXPECT_EQ(extentsOf(volumes), expected);
    EXPECT_EQ(extentsOf(volumes), mmlsExtents(image, 512));
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        // Numbers count volumes, not table slots: the container sits in the third slot, yet the
        // first logical partition, at sector 12288, is volume 3.
        EXPECT_EQ(volumes[i].number, i + 1);
        EXPECT_EQ(volumes[i].partitionScheme, "MBR");
        // The partitions hold only zeros. They must still be listed, with this text in place of a
        // filesystem name.
        EXPECT_EQ(volumes[i].filesystem, "unsupported filesystem");
        EXPECT_TRUE(volumes[i].partitionName.empty() && volumes[i].partitionGuid.empty());
    }
}

TEST(ImageVolumes, GptNamesAndGuidsMatchSfdisk) {
    TempDir dir;
    const std::string image = (dir / "gpt.img").string();
    // The second name has two characters outside ASCII. GPT stores names as UTF-16, so this checks
    // the conversion to UTF-8 as well as the plain copy.
    shell("truncate -s 32M '" + image +
          "'; sgdisk -n 1:2048:+4M -c '1:EFI system' -t 1:ef00 "
          "-n 2:0:+8M -c '2:Daten \xC3\xBC\xC3\xA9' -n 3:0:0 '" +
          image + "' >/dev/null");
    FileImageSource source(image);
    const std::vector<ImageVolume> volumes = imageVolumes(source, 512);
    const std::vector<SfdiskPartition> expected = sfdiskPartitions(image);
    // Has to be fatal, since the loop indexes both vectors with one counter.
    ASSERT_EQ(volumes.size(), expected.size());
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        EXPECT_EQ(volumes[i].offset, expected[i].start * 512);
        EXPECT_EQ(volumes[i].length, expected[i].size * 512);
        EXPECT_EQ(volumes[i].partitionScheme, "GPT");
        EXPECT_EQ(volumes[i].partitionName, expected[i].name);
        EXPECT_EQ(volumes[i].partitionGuid, expected[i].uuid);
    }
    EXPECT_EQ(extentsOf(volumes), mmlsExtents(image, 512));
    // Written at 512 and opened as a 4096-byte disk: the header is found at 512.
    EXPECT_EQ(extentsOf(imageVolumes(source, 4096)), extentsOf(volumes));
}

TEST(ImageVolumes, GptOnA4096ByteSectorDisk) {
    TempDir dir;
    const std::string image = (dir / "gpt4k.img").string();
    shell("truncate -s 32M '" + image + "'");
    // sgdisk takes the sector size from the device it writes to, so a plain file would get a
    // 512-byte layout. A loop device with 4096-byte sectors is needed to get the header at byte
    // 4096.
    const test::CommandResult attach = test::runCommand({"losetup", "--show", "-f", "-b", "4096", image});
    if (attach.status != 0) GTEST_SKIP() << "no loop devices with 4096-byte sectors here: " << attach.err;
    // losetup prints the device name with a newline, which must go before the name is put into the
    // quoted commands below.
    const std::string loop = attach.out.substr(0, attach.out.find('\n'));
    // The only output that reaches the result is the GUID line from sgdisk -i 2, with its prefix
    // cut off by sed; the output of the partitioning step is discarded.
    const std::string guid =
        shell("sgdisk -n 1:256:+4M -c '1:first one' -n 2:0:+8M -c 2:zwei '" + loop +
              "' >/dev/null; sgdisk -i 2 '" + loop + "' | sed -n 's/^Partition unique GUID: //p'");
    // A failing sgdisk only records a failure in shell(), so control still gets here and the loop
    // device is released. The detach also comes before the image file is read back directly.
    test::runCommand({"losetup", "-d", loop});
    FileImageSource source(image);
    const std::vector<ImageVolume> volumes = imageVolumes(source, 4096);
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(extentsOf(volumes), mmlsExtents(image, 4096));
    // Sector 256 of 4096 bytes is byte 1048576. Taken as 512-byte sectors it would come out as
    // 131072, so this catches a wrong unit even if mmls were given the same one.
    EXPECT_EQ(volumes[0].offset, 256u * 4096);
    EXPECT_EQ(volumes[0].partitionName, "first one");
    EXPECT_EQ(volumes[1].partitionName, "zwei");
    std::string lower = guid.substr(0, guid.find('\n'));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(volumes[1].partitionGuid, lower);
}

// The map has an entry for itself besides the two partitions made here, and that entry must not
// become a volume, hence exactly two.
TEST(ImageVolumes, AppleMapMatchesPartedAndMmls) {
    TempDir dir;
    const std::string image = (dir / "apm.img").string();
    shell("truncate -s 16M '" + image + "'; parted -s '" + image +
          "' mklabel mac mkpart alpha 1MiB 5MiB mkpart beta 5MiB 9MiB 2>/dev/null");
    FileImageSource source(image);
    const std::vector<ImageVolume> volumes = imageVolumes(source, 512);
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(extentsOf(volumes), mmlsExtents(image, 512));
    EXPECT_EQ(volumes[0].partitionName, "alpha");
    EXPECT_EQ(volumes[1].partitionName, "beta");
    EXPECT_EQ(volumes[1].partitionScheme, "APM");
    // 10240 * 512 is 5 MiB, the start given to parted for beta.
    EXPECT_EQ(volumes[1].offset, 10240u * 512);
}

TEST(ImageVolumes, HybridIsoMatchesSfdisk) {
    TempDir dir;
    const std::string d = dir.path().string();
    // The partition offset is in 2048-byte blocks, so block 16 puts the first partition at sector
    // 64 and not at 0, where it would cover its own table. The FAT image is appended behind the
    // ISO data as partition 2.
    shell("mkdir '" + d + "/tree'; echo hello > '" + d + "/tree/a.txt'; truncate -s 2M '" + d +
          "/efi.img'; mkfs.vfat -n EFIPART '" + d + "/efi.img' >/dev/null; xorriso -as mkisofs -o '" + d +
          "/hybrid.iso' -V HYBRID -partition_offset 16 -append_partition 2 0xef '" + d + "/efi.img' '" + d +
          "/tree' 2>/dev/null");
    FileImageSource source(d + "/hybrid.iso");
    const std::vector<ImageVolume> volumes = imageVolumes(source, 512);
    Extents expected;
    for (const SfdiskPartition& p : sfdiskPartitions(d + "/hybrid.iso"))
        expected.emplace_back(p.start * 512, p.size * 512);
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(extentsOf(volumes), expected);
    EXPECT_EQ(extentsOf(volumes), mmlsExtents(d + "/hybrid.iso", 512));
}

// --- hand-made tables -------------------------------------------------------

struct MbrEntry {
    // The numbers are written as given, so start counts from whatever the table's reader counts
    // from: the disk for an MBR, the record or the container for an extended boot record.
    std::uint8_t type;
    std::uint32_t start, count;
};

// Writes a partition table into the sector at byte `at`, which must lie wholly inside the image.
// There is room for four entries: 446 + 4 * 16 is 510, where the signature begins. Bytes of slots
// without an entry keep what they held, as do the boot flag and CHS fields.
void putMbr(std::vector<std::byte>& image, std::uint64_t at, const std::vector<MbrEntry>& entries) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::byte* e = image.data() + at + 446 + 16 * i;
        e[4] = std::byte{entries[i].type};
        storeLe32(e + 8, entries[i].start);
        storeLe32(e + 12, entries[i].count);
    }
    image[at + 510] = std::byte{0x55};
    image[at + 511] = std::byte{0xAA};
}

// All other bytes are zero, so each partition is empty unless a test writes into it.
std::vector<std::byte> mbrImage(std::uint64_t size, const std::vector<MbrEntry>& entries) {
    std::vector<std::byte> image(size);
    putMbr(image, 0, entries);
    return image;
}

// A GPT at 512-byte sectors with `count` one-sector partitions from the first
// usable LBA on.
std::vector<std::byte> gptImage(std::uint32_t count, std::uint64_t firstOverride = 0,
                                std::uint64_t lastOverride = 0) {
    // Four 128-byte entries fill one 512-byte sector, so the count is rounded up to a multiple of
    // four to make the table end on a sector boundary. A count of 1 gives 128 slots, and 300 stays
    // 300.
    const std::uint32_t slots = std::max<std::uint32_t>(128, (count + 3) / 4 * 4);
    std::vector<std::byte> image(1 << 20);
    // The protective MBR: one 0xEE entry from sector 1 over the remaining 2047 of the image's 2048
    // sectors.
    putMbr(image, 0, {{0xEE, 1, (1 << 20) / 512 - 1}});
    // The table starts at LBA 2 and takes slots / 4 sectors: 128 slots end before LBA 34, 300
    // slots before LBA 77.
    const std::uint64_t firstUsable = 2 + slots / 4;
    std::byte* table = image.data() + 2 * 512;
    for (std::uint32_t i = 0; i < count; ++i) {
        // A type GUID that is not all zero marks the slot as used, so one byte is enough. The
        // unique GUID is just i + 1, which keeps the partitions distinct and easy to predict.
        std::byte* e = table + 128 * i;
        e[0] = std::byte{0xAF};
        storeLe32(e + 16, i + 1);
        // First and last LBA are both inclusive, so equal values mean one sector. The overrides
        // touch only the first entry, and 0 means no override, so LBA 0 cannot be asked for.
        storeLe64(e + 32, i == 0 && firstOverride ? firstOverride : firstUsable + i);
        storeLe64(e + 40, i == 0 && lastOverride ? lastOverride : firstUsable + i);
    }
    // The header is at LBA 1. No backup header or table is written, and the field for the backup's
    // LBA stays 0.
    std::byte* h = image.data() + 512;
    std::memcpy(h, "EFI PART", 8);
    storeLe32(h + 8, 0x10000);
    storeLe32(h + 12, 92);
    storeLe64(h + 24, 1);
    storeLe64(h + 40, firstUsable);
    storeLe64(h + 48, (1 << 20) / 512 - 34);
    storeLe64(h + 72, 2);
    storeLe32(h + 80, slots);
    storeLe32(h + 84, 128);
    // Must be stored before the header's own checksum is taken, because that one covers bytes 0 to
    // 91 and this field is at 88.
    storeLe32(h + 88,
              static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(table), 128 * slots)));
    // GPT defines the header checksum with its own field counted as zero. The field at 16 has not
    // been written yet when crc32 runs, so it needs no clearing.
    storeLe32(h + 16, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(h), 92)));
    return image;
}

// For tables bad enough that imageVolumes throws; the result is compared with the exact message.
// The image is taken by value, so a case's bytes stay unchanged.
std::string volumesError(std::vector<std::byte> image, std::uint32_t sectorSize = 512,
                         std::vector<BadRegion> gaps = {}) {
    MemoryImageSource source(std::move(image), std::move(gaps));
    return test::errorOf([&] { imageVolumes(source, sectorSize); });
}

TEST(ImageVolumes, WholeImageWithoutATableIsOneVolume) {
    // The odd 100 bytes at the end do not make a whole sector, so the volume is 5120 bytes long
    // and not 5220.
    MemoryImageSource source(std::vector<std::byte>(10 * 512 + 100));
    const std::vector<ImageVolume> volumes = imageVolumes(source, 512);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].number, 1u);
    EXPECT_EQ(volumes[0].offset, 0u);
    EXPECT_EQ(volumes[0].length, 10u * 512);
    EXPECT_EQ(volumes[0].filesystem, "unsupported filesystem");
    EXPECT_EQ(volumes[0].partitionScheme, "");
}

TEST(ImageVolumes, RefusesBadTables) {
    std::vector<std::byte> badHeaderCrc = gptImage(2);
    // Byte 16 of the header is the stored checksum itself, so everything else in the table stays
    // valid and only the checksum can be the complaint.
    badHeaderCrc[512 + 16] ^= std::byte{1};
    std::vector<std::byte> badTableCrc = gptImage(2);
    // Byte 100 of the first entry lies in its name. The header is not touched, so its checksum
    // passes and the one over the entry table fails.
    badTableCrc[1024 + 100] ^= std::byte{1};
    std::vector<std::byte> badRevision = gptImage(2);
    // Turns revision 0x00010000 into 0x00020000 without updating the checksum. The expected
    // message therefore also fixes an order: the revision is checked before the checksum.
    badRevision[512 + 10] = std::byte{2};
    // In the overlap case the first partition covers sectors 64 to 163 and the second starts at
    // 163, so a single shared sector is enough. The empty table still has its boot signature,
    // which makes it an error, while an image without a signature is one whole volume.
    const struct {
        const char* what;
        std::vector<std::byte> image;
        std::uint32_t sectorSize;
        const char* error;
    } cases[] = {
        {"empty entries", mbrImage(1 << 20, {}), 512, "no readable partitions found"},
        {"sector size", mbrImage(1 << 20, {}), 1024, "unsupported partition sector size"},
        {"tiny image", std::vector<std::byte>(100), 512, "partition outside image bounds"},
        {"overlap", mbrImage(1 << 20, {{0x83, 64, 100}, {0x83, 163, 10}}), 512,
         "overlapping image partitions"},
        {"extended start 0", mbrImage(1 << 20, {{0x05, 0, 100}}), 512, "invalid extended partition"},
        {"gpt header crc", badHeaderCrc, 512, "GPT header checksum mismatch"},
        {"gpt table crc", badTableCrc, 512, "GPT entry table checksum mismatch"},
        {"gpt revision", badRevision, 512, "invalid GPT header"},
        {"gpt last below first", gptImage(1, 100, 99), 512, "invalid GPT partition bounds"},
        {"gpt 300 entries", gptImage(300), 512, "too many partitions"},
    };
    for (const auto& c : cases) EXPECT_EQ(volumesError(c.image, c.sectorSize), c.error) << c.what;
}

TEST(ImageVolumes, SingleSectorGptPartitionAndA512ByteTableOnA4096ByteDisk) {
    MemoryImageSource gpt(gptImage(1));
    const std::vector<ImageVolume> volumes = imageVolumes(gpt, 512);
    ASSERT_EQ(volumes.size(), 1u);
    // With 128 slots the first usable LBA is 34; first and last are both 34, which gives a length
    // of one sector.
    EXPECT_EQ(volumes[0].offset, 34u * 512);
    EXPECT_EQ(volumes[0].length, 512u);
    // The first GUID group is stored little-endian, so the bytes 01 00 00 00 print as 00000001.
    EXPECT_EQ(volumes[0].partitionGuid, "00000001-0000-0000-0000-000000000000");
    EXPECT_EQ(extentsOf(imageVolumes(gpt, 4096)), extentsOf(volumes));

    // An MBR written with 512-byte sectors whose partitions reach past half the image.
    MemoryImageSource mbr(mbrImage(1 << 20, {{0x83, 1500, 100}}));
    // In 4096-byte units the partition would start at byte 6144000, far past the 1048576-byte
    // image. In 512-byte units it ends at 819200 and fits, so the smaller unit must be chosen
    // although 4096 was asked for.
    const std::vector<ImageVolume> corrected = imageVolumes(mbr, 4096);
    ASSERT_EQ(corrected.size(), 1u);
    EXPECT_EQ(corrected[0].offset, 1500u * 512);
}

// An extended partition at sector 64 holding `records` logical partitions, each
// one sector behind its record; `linkBackAt` makes that record link to the first.
std::vector<std::byte> ebrChain(int records, int linkBackAt = -1) {
    // Record i sits at sector 64 + 2 * i with its partition in the next sector. The container's
    // 400 sectors have room for 200 records, so the longest chain used here stays inside it and
    // its length is the only thing at issue.
    const std::uint32_t extStart = 64;
    const std::uint32_t extCount = 2 * 200;
    std::vector<std::byte> image = mbrImage(1 << 20, {{0x05, extStart, extCount}});
    for (int i = 0; i < records; ++i) {
        const std::uint32_t record = extStart + 2 * i;
        // The two entries count from different places: the logical partition from its own record,
        // the link from the start of the container. That is why this start is 1 in every record
        // while the link grows with i.
        std::vector<MbrEntry> entries{{0x83, 1, 1}};
        // A link start of 0 is the container's own start, so the chain returns to the record at
        // sector 64.
        if (i == linkBackAt)
            entries.push_back({0x05, 0, 2});
        else if (i + 1 < records)
            entries.push_back({0x05, 2 * static_cast<std::uint32_t>(i + 1), 2});
        putMbr(image, std::uint64_t{record} * 512, entries);
    }
    return image;
}

// Puts volume number and message in one string, so a single comparison checks both, along with the
// count and order of the issues.
std::vector<std::string> issueTexts(const VolumeDiscovery& found) {
    std::vector<std::string> out;
    for (const VolumeIssue& issue : found.issues)
        out.push_back(std::to_string(issue.volume) + ": " + issue.message);
    return out;
}

// A damaged chain of extended boot records ends there: the logical partitions
// read before it are kept, and the damage is an issue.
TEST(ImageVolumes, ADamagedExtendedChainKeepsWhatWasReadBeforeIt) {
    // 128 records is the longest chain accepted, and it must be read to the end. The last record
    // is at sector 318 and its partition at 319.
    MemoryImageSource longest(ebrChain(128));
    const std::vector<ImageVolume> volumes = imageVolumes(longest, 512);
    ASSERT_EQ(volumes.size(), 128u);
    EXPECT_EQ(volumes[127].offset, (64u + 2 * 127 + 1) * 512);

    std::vector<std::byte> badSignature = ebrChain(3);
    // Sector 66 holds the second record; clearing one of the two signature bytes makes it invalid.
    badSignature[66 * 512 + 510] = std::byte{0};
    // In each case the issue carries the number of the last volume kept. Record 129 would be at
    // sector 64 + 2 * 128 = 320, so 128 volumes remain. The loop is noticed only after the fourth
    // record, so four remain. The unreadable byte is at offset 10 of its record, outside the
    // entries and the signature, and still ends the chain.
    const struct {
        const char* what;
        std::vector<std::byte> image;
        std::vector<BadRegion> gaps;
        std::size_t volumes;
        std::string issue;
    } cases[] = {
        {"129 records",
         ebrChain(129),
         {},
         128,
         "128: extended partition at sector 64: invalid or cyclic EBR chain at sector 320; the logical "
         "partitions after it are not read"},
        {"a loop",
         ebrChain(5, 3),
         {},
         4,
         "4: extended partition at sector 64: invalid or cyclic EBR chain at sector 64; the logical "
         "partitions after it are not read"},
        {"bad signature",
         badSignature,
         {},
         1,
         "1: extended partition at sector 64: invalid EBR signature at sector 66; the logical partitions "
         "after it are not read"},
        {"unreadable record",
         ebrChain(3),
         {{66 * 512 + 10, 1}},
         1,
         "1: extended partition at sector 64: filesystem metadata overlaps unreadable source bytes at sector "
         "66; the logical partitions after it are not read"},
    };
    for (const auto& c : cases) {
        MemoryImageSource source(c.image, c.gaps);
        const VolumeDiscovery found = discoverImageVolumes(source, 512);
        EXPECT_EQ(found.volumes.size(), c.volumes) << c.what;
        EXPECT_EQ(issueTexts(found), std::vector<std::string>{c.issue}) << c.what;
    }
    // An invalid logical entry is left out; the chain goes on past it.
    std::vector<std::byte> badLogical = ebrChain(3);
    // Gives the second record's logical entry a container type. Its link is intact, so the record
    // at sector 68 is still reached: sectors 65 and 69 are listed and 67 is missing.
    badLogical[66 * 512 + 446 + 4] = std::byte{0x05};
    MemoryImageSource source(badLogical);
    const VolumeDiscovery found = discoverImageVolumes(source, 512);
    EXPECT_EQ(extentsOf(found.volumes), (Extents{{65 * 512, 512}, {69 * 512, 512}}));
    EXPECT_EQ(issueTexts(found), std::vector<std::string>{"1: invalid logical partition in the extended boot "
                                                          "record at sector 66; it is left out"});
}

// An extended boot record whose second entry describes a second logical
// partition, not the link: read as libblkid (partx) and mmls read it, with a
// FAT volume in that partition whose files are catalogued.
TEST(ImageVolumes, ASecondLogicalPartitionInOneRecordIsReadAsThePeersReadIt) {
    TempDir dir;
    const std::string image = (dir / "ebr.img").string();
    // sfdisk puts the record for the logical partition at the container's start, sector 4096. The
    // FAT image is 1 MiB, or 2048 sectors, and goes to sector 8192, which no entry describes yet.
    // Without conv=notrunc, dd would cut the disk image off behind it.
    shell("truncate -s 16M '" + image +
          "'; printf 'label: dos\nstart=2048, size=2048, type=83\nstart=4096, type=5\n"
          "start=6144, size=2048, type=83\n' | sfdisk -q '" +
          image + "'; truncate -s 1M '" + dir.path().string() + "/fat.img'; mkfs.vfat '" +
          dir.path().string() + "/fat.img' >/dev/null; echo inside > '" + dir.path().string() +
          "/a.txt'; mcopy -i '" + dir.path().string() + "/fat.img' '" + dir.path().string() +
          "/a.txt' ::a.txt; dd if='" + dir.path().string() + "/fat.img' of='" + image +
          "' bs=512 seek=8192 conv=notrunc status=none");
    // Entry 2 of the record at sector 4096: type 0x0B, 4096 sectors on, 2048 long.
    std::string bytes = test::readFile(image);
    // The first entry of a record is at 446 and each is 16 bytes long, so the second is at 462.
    const std::size_t entry = 4096 * 512 + 462;
    bytes[entry + 4] = '\x0b';
    // Counted from the record, 4096 + 4096 gives sector 8192, where dd put the FAT volume.
    // Counting from the container gives the same here, since this record is the container's first.
    storeLe32(reinterpret_cast<std::byte*>(bytes.data()) + entry + 8, 4096);
    storeLe32(reinterpret_cast<std::byte*>(bytes.data()) + entry + 12, 2048);
    test::writeFile(image, bytes);

    FileImageSource source(image);
    const VolumeDiscovery found = discoverImageVolumes(source, 512);
    Extents partx;
    std::istringstream lines(shell("partx -g -o START,SECTORS,TYPE '" + image + "'"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::uint64_t start = 0, sectors = 0;
        std::string type;
        fields >> start >> sectors >> type;
        // partx lists the container as a partition of its own; volumes do not include it.
        if (type != "0x5") partx.emplace_back(start * 512, sectors * 512);
    }
    EXPECT_EQ(extentsOf(found.volumes), partx);
    EXPECT_EQ(extentsOf(found.volumes), mmlsExtents(image, 512));
    ASSERT_EQ(found.volumes.size(), 3u);
    EXPECT_EQ(found.volumes[2].filesystem, "FAT");
    EXPECT_EQ(issueTexts(found),
              std::vector<std::string>{
                  "3: extended boot record at sector 4096 describes a second logical partition "
                  "where the link to the next record belongs; it is read as Windows and Linux "
                  "read it"});

    const ImageCatalog catalog = buildImageCatalog(source, 512, std::string(64, 'a'));
    // Goes through the serialized form and back, so the checks below cover writer and parser as
    // well as the catalog that was built.
    const ImageCatalog parsed = parseImageCatalog(serializeImageCatalog(catalog));
    EXPECT_TRUE(parsed.partial);
    ASSERT_EQ(parsed.issues.size(), 3u);  // the odd record, and volumes 1 and 2 hold no filesystem
    EXPECT_EQ(parsed.issues[0].volume, 3u);
    EXPECT_EQ(parsed.issues[0].path, "FAT");
    EXPECT_EQ(parsed.issues[0].message, found.issues[0].message);
    // The size is 7 because echo adds a newline to the six letters of "inside". Finding the file
    // shows that the volume was really opened at the offset taken from the odd entry.
    const bool listed =
        std::any_of(parsed.entries.begin(), parsed.entries.end(), [](const ImageCatalogEntry& e) {
            return e.volume == 3 && e.path == "a.txt" && e.size == 7 && e.recoverability == FileState::intact;
        });
    EXPECT_TRUE(listed);
}

// A capture cut short: the partition it ends in is kept up to the image's end,
// one wholly beyond it is left out, and both are issues; the same for GPT,
// whose header still describes the whole disk.
TEST(ImageVolumes, PartitionsOfAnImageCutShortAreClipped) {
    TempDir dir;
    const std::string mbr = (dir / "mbr.img").string();
    // The table is written for 16 MiB and the file cut afterwards to 7 MiB, or 14336 sectors. The
    // second partition should end at 18432, so 4096 sectors or 2097152 bytes of it are missing;
    // the third starts at 20480, past the end.
    shell("truncate -s 16M '" + mbr +
          "'; printf 'label: dos\nstart=2048, size=8192, type=83\nstart=10240, size=8192, type=83\n"
          "start=20480, size=4096, type=83\n' | sfdisk -q '" +
          mbr + "'; truncate -s 7M '" + mbr + "'");
    FileImageSource mbrSource(mbr);
    const VolumeDiscovery cut = discoverImageVolumes(mbrSource, 512);
    EXPECT_EQ(extentsOf(cut.volumes),
              (Extents{{2048 * 512, 8192 * 512}, {10240 * 512, (14336 - 10240) * 512}}));
    // The partition that was left out has no volume number of its own, so its issue carries that
    // of the last volume kept, 2.
    EXPECT_EQ(
        issueTexts(cut),
        (std::vector<std::string>{
            "2: partition reaches 2097152 bytes past the end of the image; its missing tail reads as "
            "unreadable sectors",
            "2: MBR partition at sector 20480 lies wholly beyond the end of the image; nothing of it was "
            "captured"}));

    const std::string gpt = (dir / "gpt.img").string();
    // The cut also takes away the backup header at the end of the disk, so the primary one has to
    // be enough. At 9 MiB the image ends at sector 18432, inside the second partition, which
    // starts at 10240.
    shell("truncate -s 16M '" + gpt + "'; sgdisk -n 1:2048:+4M -n 2:0:+8M '" + gpt +
          "' >/dev/null; truncate -s 9M '" + gpt + "'");
    FileImageSource gptSource(gpt);
    const VolumeDiscovery gptCut = discoverImageVolumes(gptSource, 512);
    EXPECT_EQ(extentsOf(gptCut.volumes),
              (Extents{{2048 * 512, 4 << 20}, {10240 * 512, (18432 - 10240) * 512}}));
    ASSERT_EQ(gptCut.issues.size(), 1u);
    EXPECT_EQ(gptCut.issues[0].volume, 2u);
}

// An xorriso -hfsplus hybrid (an Apple partition map before ISO 9660 and HFS+)
// cut by one sector: its last entry ends past the image and is clipped, as
// mmls lists it, instead of the whole map being dropped.
TEST(ImageVolumes, AnAppleMapOfAnImageCutShortIsClipped) {
    TempDir dir;
    const std::string d = dir.path().string(), image = d + "/hfsplus.iso";
    shell("mkdir '" + d + "/tree'; echo hello > '" + d +
          "/tree/a.txt'; xorriso -as mkisofs -quiet -hfsplus -o '" + image + "' '" + d +
          "/tree' 2>/dev/null");
    const auto whole = std::filesystem::file_size(image);
    shell("truncate -s " + std::to_string(whole - 512) + " '" + image + "'");
    FileImageSource source(image);
    const VolumeDiscovery cut = discoverImageVolumes(source, 512);
    const Extents listed = mmlsExtents(image, 512);
    // Without this, an empty list from mmls would agree with finding no Apple volumes at all.
    ASSERT_FALSE(listed.empty());
    Extents clipped;
    // mmls gives the lengths the map states, so they are cut here to what the file still holds.
    // The subtraction is unsigned and relies on each partition starting before the new end.
    for (auto [offset, length] : listed) clipped.emplace_back(offset, std::min(length, whole - 512 - offset));
    // The map's volumes come first; the ISO 9660 volume of the whole image follows.
    std::vector<ImageVolume> apm;
    for (const ImageVolume& v : cut.volumes)
        if (v.partitionScheme == "APM") apm.push_back(v);
    EXPECT_EQ(extentsOf(apm), clipped);
    // Fatal, because the next check indexes into the vector.
    ASSERT_EQ(apm.size(), 3u);
    EXPECT_EQ(apm[1].filesystem, "HFS+");
    EXPECT_EQ(issueTexts(cut),
              (std::vector<std::string>{
                  "3: partition reaches 512 bytes past the end of the image; its missing tail reads as "
                  "unreadable sectors"}));
}

TEST(ImageVolumes, EncryptedPartitionsAreNamed) {
    std::vector<std::byte> image = mbrImage(1 << 20, {{0x83, 64, 100}, {0x07, 200, 100}});
    // Each format is known by its magic: LUKS at the very start of the partition, BitLocker at
    // byte 3 of the boot sector, where other volumes keep their OEM name. Nothing else is written,
    // so the magic alone must be enough.
    std::memcpy(image.data() + 64 * 512, "LUKS\xBA\xBE", 6);
    std::memcpy(image.data() + 200 * 512 + 3, "-FVE-FS-", 8);
    MemoryImageSource source(image);
    const std::vector<ImageVolume> volumes = imageVolumes(source, 512);
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[0].filesystem, "LUKS (encrypted; not opened)");
    EXPECT_EQ(volumes[1].filesystem, "BitLocker (encrypted; not opened)");
}

// --- identity ---------------------------------------------------------------

// What blkid reads of a filesystem image: the label and the UUID, or empty.
std::pair<std::string, std::string> blkid(const std::string& image) {
    const auto value = [&](const char* tag) {
        // blkid exits with an error when it finds nothing, and `|| true` turns that into an empty
        // value. Otherwise shell() would record a failure for a missing tag.
        std::string out = shell("blkid -p -s " + std::string(tag) + " -o value '" + image + "' || true");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    return {value("LABEL"), value("UUID")};
}

TEST(VolumeIdentity, LabelsAndSerialsMatchBlkid) {
    TempDir dir;
    // NTFS and exFAT keep their labels outside the boot sector, so only their
    // serials are read.
    const struct {
        const char* filesystem;
        const char* make;  // $I is the image
        // False means the label must stay empty, even though the tool was given one.
        bool label;
        // False means the UUID is not compared at all, unlike the label, which is then required to
        // be empty.
        bool uuid;
    } cases[] = {
        {"FAT", "truncate -s 8M $I; mkfs.vfat -n 'MY DISK' -i 1A2B3C4D $I", true, true},
        {"FAT", "truncate -s 40M $I; mkfs.vfat -F 32 -n BIG32 $I", true, true},
        {"exFAT", "truncate -s 8M $I; mkfs.exfat -L Camera $I", false, true},
        {"NTFS", "truncate -s 8M $I; mkntfs -q -F -Q -L Windows $I", false, true},
        {"ext2/3/4", "truncate -s 8M $I; mkfs.ext4 -q -L home -U 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 $I",
         true, true},
        {"XFS", "truncate -s 320M $I; mkfs.xfs -q -L xfsdata $I", true, true},
        {"Btrfs", "truncate -s 128M $I; bash $B -q -L 'pool one' $I", true, true},
        {"ISO 9660", "mkdir -p $I.d; echo x > $I.d/x; genisoimage -quiet -V ISO_LABEL -o $I $I.d", true,
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string image = (dir / ("fs" + std::to_string(n++) + ".img")).string();
        std::string script = c.make;
        for (std::size_t at; (at = script.find("$I")) != std::string::npos;)
            script.replace(at, 2, "'" + image + "'");
        if (const std::size_t at = script.find("$B"); at != std::string::npos)
            script.replace(at, 2, "'" + test::mkfsBtrfsScript() + "'");
        // The redirection applies only to the last command of the script, which is the one that
        // makes the filesystem.
        shell(script + " >/dev/null 2>&1");
        const auto [label, uuid] = blkid(image);
        FileImageSource source(image);
        ImageVolume volume;
        // The filesystem is set by hand, so this tests only the reading of the identity and does
        // not depend on discovery recognising the image.
        volume.filesystem = c.filesystem;
        volume.length = source.size();
        populateVolumeIdentity(source, volume);
        if (c.label) {
            EXPECT_EQ(volume.volumeLabel, label) << c.make;
            // Makes sure blkid really found a label; two empty strings would otherwise count as a
            // match. The UUID has the same guard below.
            EXPECT_FALSE(label.empty()) << c.make;
        } else {
            EXPECT_EQ(volume.volumeLabel, "") << c.make;
        }
        if (c.uuid) {
            EXPECT_EQ(volume.volumeUuid, uuid) << c.make;
            EXPECT_FALSE(uuid.empty()) << c.make;
        }
    }
}

// A FAT12 volume made by mkfs.fat, its boot sector's serial and label then
// set to what the test names (labels mkfs.fat would not write).
std::vector<std::byte> fatBootSector(std::uint32_t serial, const char (&label)[12]) {
    // Built once, on the first call, and kept as bytes after the temporary directory is gone; each
    // call then changes its own copy.
    static const std::vector<std::byte> made = [] {
        TempDir dir;
        const std::string image = (dir / "fat12.img").string();
        test::mustRun({"truncate", "-s", "1440K", image});
        test::mustRun({"mkfs.fat", "-F", "12", image});
        const std::string bytes = test::readFile(image);
        const auto* first = reinterpret_cast<const std::byte*>(bytes.data());
        return std::vector<std::byte>(first, first + bytes.size());
    }();
    std::vector<std::byte> volume = made;
    // A FAT12/16 layout: the extended signature sits at 38.
    volume[38] = std::byte{0x29};
    // The serial takes bytes 39 to 42 and the label the 11 bytes from 43. The array parameter
    // makes the compiler insist on 11 characters plus the final NUL, and that NUL is not copied.
    storeLe32(volume.data() + 39, serial);
    std::memcpy(volume.data() + 43, label, 11);
    return volume;
}

TEST(VolumeIdentity, FatLabelsThatMeanNothingAreLeftEmpty) {
    // "NO NAME" is what FAT tools write when there is no label, so it counts as none. The byte
    // 0xC9 is not valid UTF-8 on its own, and here the whole label is dropped, not just that byte.
    // A control character and padding are only trimmed away, and a serial of 0 gives no id.
    const struct {
        std::uint32_t serial;
        char label[12];
        const char* expectedLabel;
        const char* expectedUuid;
    } cases[] = {
        {0x1A2B3C4D, "NO NAME    ", "", "1A2B-3C4D"},
        {0x1A2B3C4D, "           ", "", "1A2B-3C4D"},
        {0x1A2B3C4D, "CAF\xC9       ", "", "1A2B-3C4D"},
        {0, "  DATA  \x01  ", "DATA", ""},
    };
    for (const auto& c : cases) {
        MemoryImageSource source(fatBootSector(c.serial, c.label));
        ImageVolume volume;
        volume.filesystem = "FAT";
        volume.length = source.size();
        populateVolumeIdentity(source, volume);
        EXPECT_EQ(volume.volumeLabel, c.expectedLabel) << c.label;
        EXPECT_EQ(volume.volumeUuid, c.expectedUuid) << c.label;
    }
    // Unreadable metadata leaves the identity as it was.
    MemoryImageSource unreadable(fatBootSector(1, "LABEL      "), {{40, 1}});
    ImageVolume volume;
    volume.filesystem = "FAT";
    volume.length = unreadable.size();
    // The unreadable byte 40 is inside the serial, while the label from byte 43 on could still be
    // read. The old label must survive all the same, so a failed read may not leave a half-updated
    // identity.
    volume.volumeLabel = "before";
    populateVolumeIdentity(unreadable, volume);
    EXPECT_EQ(volume.volumeLabel, "before");
}

TEST(VolumeIdentity, FormatsSerialsUuidsAndLabels) {
    // The high 16 bits come first, and a serial of zero means there is none.
    EXPECT_EQ(formatVolumeSerial32(0x1A2B3C4D), "1A2B-3C4D");
    EXPECT_EQ(formatVolumeSerial32(0), "");
    std::byte uuid[16] = {};
    EXPECT_EQ(formatBeUuid(uuid), "");
    // The bytes are printed in the order they are stored, so the last byte is the last pair of
    // digits. GPT GUIDs differ: their first groups are stored little-endian.
    uuid[15] = std::byte{0xAB};
    EXPECT_EQ(formatBeUuid(uuid), "00000000-0000-0000-0000-0000000000ab");
    // Covers an overlong encoding, a surrogate, a sequence cut off at the end, an invisible
    // direction mark and a C1 control; each is removed while the text around it stays. Some
    // literals are split because a hex escape takes in every hex digit after it, so \x80 followed
    // directly by A would be read as one escape. The NUL case needs an explicit length, or the
    // string would end at "ab".
    const struct {
        std::string bytes;
        std::size_t max;
        std::string expected;
    } labels[] = {
        {"  Data\x01 ", 16, "Data"},
        {"\xC0\x80"
         "A",
         16, "A"},
        {"\xED\xA0\x80"
         "B",
         16, "B"},
        {"caf\xC3\xA9", 16, "caf\xC3\xA9"},
        {"caf\xC3", 16, "caf"},
        {"a\xE2\x80\x8E"
         "b\xC2\x85",
         16, "ab"},
        {"abcdef", 3, "abc"},
        {std::string("ab\0cd", 5), 16, "ab"},
        {"\xF0\x9F\x92\xBE disk", 16, "\xF0\x9F\x92\xBE disk"},
    };
    // The length passed is the smaller of the field size and the bytes present, so short strings
    // are not read past their end, and a limit of 3 turns "abcdef" into "abc".
    for (const auto& c : labels)
        EXPECT_EQ(sanitizeVolumeLabel(reinterpret_cast<const std::byte*>(c.bytes.data()),
                                      std::min(c.max, c.bytes.size())),
                  c.expected)
            << c.bytes;
}

}  // namespace
}  // namespace tvn
