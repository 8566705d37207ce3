/*
 * Checks the text report on a drive's partition table, filesystem signatures, spot samples and
 * last MiB without needing a real device. The helpers build a disk image in a byte vector;
 * FakeDrive pairs it with a DriveInfo and passes inspectionReport or spotCheck a factory that
 * opens fake sources over it. Expectations compare exact pieces of the report, so a change in
 * wording or spacing breaks them. inspectLdmTail is also called directly, with small buffers that
 * put a record at an awkward place in the tail.
 */
#include "sources/drive_examination.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fake_block_source.h"
#include "util/errors.h"

namespace tvn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A drive whose bytes are content followed by zeros, read through fake sources.
struct FakeDrive {
    DriveInfo info;
    Bytes content;
    std::vector<test::FakeBlockSource::Region> faults;
    // Lets a test tell whether a reader was opened at all.
    int opens = 0;

    // The size is independent of the bytes: the 2 GB drive below has 1 MiB of content, and one
    // damaged GPT case cuts such an image to 600 bytes.
    FakeDrive(std::uint64_t size, std::uint32_t sector, Bytes bytes = {}) : content(std::move(bytes)) {
        info.number = 4;
        info.model = "Fake Disk";
        info.serial = "S123";
        info.bus = "SATA";
        info.sizeBytes = size;
        info.sectorSize = sector;
        // Keeps content non-empty: a drive given no bytes passes on a single zero.
        if (content.empty()) content.push_back(0);
    }
    InspectionReaderFactory opener() {
        // Captures this, so the factory must not outlive the drive.
        return [this](const DriveInfo& d) -> std::unique_ptr<BlockSource> {
            ++opens;
            return std::make_unique<test::FakeBlockSource>(d.sizeBytes, d.sectorSize, faults, content);
        };
    }
    std::string report(int samples = 0, bool tail = false) {
        return inspectionReport(info, samples, tail, opener());
    }
};

// Little endian, as MBR and GPT store their numbers: 2048 becomes 00 08 00 00. Nothing checks
// bounds, so the buffer must already reach at + 4.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(Bytes& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Copies embedded zero bytes too and adds no terminator; b must already be large enough.
void putText(Bytes& b, std::size_t at, const std::string& text) {
    std::memcpy(b.data() + at, text.data(), text.size());
}

// Fills the first of the four 16-byte entries, which starts at byte 446; start and length count
// sectors.
Bytes mbrDisk(std::uint8_t boot, std::uint8_t type, std::uint32_t start, std::uint32_t length) {
    Bytes b(1024 * 1024, 0);
    b[446] = boot;
    b[446 + 4] = type;
    put32(b, 446 + 8, start);
    put32(b, 446 + 12, length);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

// A protective MBR and a GPT header at LBA 1 whose entry array starts at LBA 2.
Bytes gptDisk(std::uint32_t sector, std::uint32_t entries, std::uint32_t entrySize,
              std::uint64_t entriesLba = 2) {
    // The header's revision, size and checksums stay zero; the listings expected below appear
    // without them.
    Bytes b(1024 * 1024, 0);
    b[446 + 4] = 0xEE;
    b[510] = 0x55;
    b[511] = 0xAA;
    putText(b, sector, "EFI PART");
    put64(b, sector + 72, entriesLba);
    put32(b, sector + 80, entries);
    put32(b, sector + 84, entrySize);
    return b;
}

// The Linux filesystem type GUID as stored (mixed endian) and a UTF-16LE name.
void gptEntry(Bytes& b, std::size_t at, std::uint64_t first, std::uint64_t last, const std::u16string& name) {
    // The first three groups are stored little endian, so AF 3D C6 0F prints as 0fc63daf; the last
    // eight bytes keep their order.
    const std::uint8_t linux[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                    0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
    std::memcpy(b.data() + at, linux, 16);
    // Both LBAs are inclusive: 2048 to 4095 is 2048 sectors.
    put64(b, at + 32, first);
    put64(b, at + 40, last);
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Low byte first. A 128-byte entry has room for 36 code units after offset 56; a longer
        // name would run into the next entry.
        b[at + 56 + 2 * i] = static_cast<std::uint8_t>(name[i]);
        b[at + 57 + 2 * i] = static_cast<std::uint8_t>(name[i] >> 8);
    }
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(DriveInspection, HeaderAndMbrPartitionWithItsTypeName) {
    FakeDrive drive(2000000000ull, 512, mbrDisk(0x80, 0x0C, 2048, 1000000));
    const std::string report = drive.report();
    // rfind with position 0 matches only at the start, so this pins how the report opens.
    // 2000000000 / 2^30 gives the 1.86 GiB.
    EXPECT_EQ(report.rfind("\n=== Drive Inspection ===\n\nDrive:   disk4\nModel:   Fake Disk\nSerial:  S123\n"
                           "Bus:     SATA\nSize:    1.86 GiB (2000000000 bytes)\nSector:  512 bytes\n\n"
                           "Read 131072 bytes from head of device.\n\n--- Partition table ---\n",
                           0),
              0u)
        << report;
    // 1000000 sectors of 512 bytes are 488.28 MiB, and LBA 2048 is byte 1048576.
    EXPECT_TRUE(contains(report,
                         "  MBR signature: 0x55AA present\n"
                         "  MBR[0]: type=0x0c (FAT32 (LBA))  startLBA=2048  size=488.28 MiB\n"
                         "          boot=0x80  startByte=1048576\n"
                         "\n--- Filesystem signatures"))
        << report;

    // A type without a known name is printed as the bare number; 100 sectors make 50 KiB.
    FakeDrive unnamed(1 << 20, 512, mbrDisk(0, 0x42, 63, 100));
    EXPECT_TRUE(contains(unnamed.report(), "  MBR[0]: type=0x42  startLBA=63  size=50.00 KiB\n"))
        << unnamed.report();

    // A boot flag alone does not make an entry: 0x80 is set, but type, start and length are 0, so
    // the slot counts as zero.
    FakeDrive empty(1 << 20, 512, mbrDisk(0x80, 0, 0, 0));
    EXPECT_TRUE(contains(empty.report(),
                         "  MBR signature: 0x55AA present\n  (all 4 MBR partition entries are zero)\n"))
        << empty.report();
}

TEST(DriveInspection, GptEntriesKeepTheirIndicesAtEitherSectorSize) {
    for (const std::uint32_t sector : {512u, 4096u}) {
        Bytes b = gptDisk(sector, 128, 128);
        // LBA 2 is byte 1024 or 8192 here. Slot 1 stays zero to show that skipping it does not
        // renumber slot 2.
        gptEntry(b, 2 * sector, 2048, 4095, u"root");
        gptEntry(b, 2 * sector + 2 * 128, 4096, 4095 + 20480, u"caf\u00e9");
        FakeDrive drive(64 << 20, sector, b);
        const std::string report = drive.report();
        SCOPED_TRACE(sector);
        EXPECT_TRUE(contains(report,
                             "  GPT header present at LBA 1 ('EFI PART' magic)\n"
                             "  Protective MBR present at LBA 0 (expected)\n"
                             "  GPT: 128 entries, entrySize=128, entriesLBA=2\n"
                             "  GPT[0]: 0fc63daf-8483-4772-8e79-3d69d8477de4\n"
                             "          type=Linux filesystem\n"))
            << report;
        EXPECT_TRUE(contains(report, "  GPT[2]: 0fc63daf-8483-4772-8e79-3d69d8477de4\n")) << report;
        EXPECT_FALSE(contains(report, "GPT[1]"));
        EXPECT_FALSE(contains(report, "MBR[0]")) << "with a GPT header the MBR entries are not listed";
        // U+00E9 lies outside ASCII and comes out as one question mark.
        EXPECT_TRUE(contains(report, "name=\"caf?\"\n")) << report;
        // The sector count is the same in both rounds: 2048 * 512 is 1 MiB, 2048 * 4096 is 8 MiB.
        const std::string size = sector == 512 ? "1.00 MiB" : "8.00 MiB";
        EXPECT_TRUE(contains(report, "          firstLBA=2048  size=" + size + "  name=\"root\"\n"))
            << report;
    }
}

TEST(DriveInspection, DamagedGptHeadersAreReportedNotRaised) {
    // LBA 2^60 times 512 is 2^69, too large for 64 bits. LBA 1000 is byte 512000, past the 131072
    // bytes read. A 600-byte drive leaves 88 bytes from offset 512, fewer than the 92 of a GPT
    // header. Entry sizes 100 and 4104 are refused, while other tests here rely on 128 and 4096
    // being accepted.
    const struct {
        const char* label;
        Bytes bytes;
        std::uint64_t size;
        std::string line;
    } cases[] = {
        {"entry size 100", gptDisk(512, 128, 100), 1 << 20,
         "  WARN: invalid GPT partition entry size; skipping entries\n"},
        {"entry size 4104", gptDisk(512, 128, 4104), 1 << 20,
         "  WARN: invalid GPT partition entry size; skipping entries\n"},
        {"overflowing LBA", gptDisk(512, 128, 128, 1ull << 60), 1 << 20,
         "  WARN: GPT partition entry offset overflows uint64_t\n"},
        {"array far away", gptDisk(512, 128, 128, 1000), 1 << 20,
         "  (partition entry array starts beyond 128 KiB read)\n"},
        {"no entries", gptDisk(512, 128, 128), 1 << 20, "  (no non-empty GPT partition entries in range)\n"},
        {"cut header", gptDisk(512, 128, 128), 600, "  GPT header truncated in first 128 KiB read\n"},
    };
    for (const auto& c : cases) {
        FakeDrive drive(c.size, 512, c.bytes);
        const std::string report = drive.report();
        EXPECT_TRUE(contains(report, c.line)) << c.label << "\n" << report;
        // The bracket matters: the summary line "GPT: 128 entries" may appear, but no listed entry
        // may.
        EXPECT_FALSE(contains(report, "GPT[")) << c.label;
    }
    Bytes noMbr = gptDisk(512, 4, 128);
    // Clears one signature byte and leaves the 0xEE entry, so the warning must depend on the
    // signature, not on the partition type.
    noMbr[510] = 0;
    FakeDrive drive(1 << 20, 512, noMbr);
    EXPECT_TRUE(contains(drive.report(), "  WARN: GPT present but no protective MBR signature\n"));
}

TEST(DriveInspection, WideEntriesAreCutToThoseThatFitTheHead) {
    Bytes b = gptDisk(512, 128, 4096);
    // Entry 30 covers bytes 123904 to 127999 and is the last to fit in 131072; entry 31 would end
    // at 132096. Entry 30's last LBA, 99, is below its first, 100, so it is listed without a size.
    gptEntry(b, 1024 + 30 * 4096, 100, 99, u"last that fits");
    gptEntry(b, 1024 + 31 * 4096, 300, 400, u"beyond");  // entry 31 straddles the end of the head
    FakeDrive drive(1 << 20, 512, b);
    const std::string report = drive.report();
    EXPECT_TRUE(contains(report,
                         "  (partition entry array extends beyond 128 KiB read — showing only entries that "
                         "fit)\n"))
        << report;
    EXPECT_TRUE(contains(report, "  GPT[30]: ")) << report;
    EXPECT_TRUE(contains(report, "size=(invalid LBA range)  name=\"last that fits\"")) << report;
    EXPECT_FALSE(contains(report, "GPT[31]"));
}

TEST(DriveInspection, SignaturesAtTheirStandardOffsets) {
    // Texts with an embedded zero byte are passed as std::string with an explicit length, because
    // a plain literal would end at the zero.
    const auto with = [](std::initializer_list<std::pair<std::size_t, std::string>> parts) {
        Bytes b(1 << 20, 0);
        for (const auto& [at, text] : parts) putText(b, at, text);
        return b;
    };
    // SWAPSPACE2 fills the last 10 bytes of a 16384-byte page, hence 16374. UDF descriptors lie
    // 2048 bytes apart with the identifier one byte in, so the one at 0x8800 is reported as
    // 0x8801. Of the two LABELONE copies, the one at sector 1 must be named. The bytes \x01 and
    // CD001 are separate literals because the hex escape would otherwise swallow the characters
    // after it.
    const struct {
        Bytes bytes;
        std::string line;
    } cases[] = {
        {with({{3, "EXFAT   "}}), "  exFAT        OEM ID 'EXFAT   ' @offset 3\n"},
        {with({{54, "FAT16   "}}), "  FAT16        filesystem type 'FAT16   ' @offset 0x36\n"},
        {with({{0, std::string("LUKS\xba\xbe\x00\x02", 8)}}), "  LUKS         magic 'LUKS' @0, version=2\n"},
        {with({{0, "XFSB"}}), "  XFS          magic 'XFSB' @offset 0\n"},
        {with({{0x10040, "_BHRfS_M"}}), "  btrfs        magic '_BHRfS_M' @offset 0x10040\n"},
        {with({{0x400, "HX"}}), "  HFSX         magic 'HX' @offset 0x400\n"},
        {with({{0x400, "H+"}}), "  HFS+         magic 'H+' @offset 0x400\n"},
        {with({{32, "NXSB"}}), "  APFS         container magic 'NXSB' @offset 32\n"},
        {with({{512, "LABELONE"}, {1536, "LABELONE"}}), "  LVM2 PV      'LABELONE' @sector 1\n"},
        {with({{16374, "SWAPSPACE2"}}), "  Linux swap   'SWAPSPACE2' @offset 16374 (page 16384)\n"},
        // Recognition sequence after an ISO 9660 descriptor, which is passed over.
        {with({{0x8000,
                "\x01"
                "CD001"},
               {0x8800, std::string("\0BEA01", 6)},
               {0x9000, std::string("\0NSR02", 6)}}),
         "  UDF          volume recognition 'BEA01' @offset 0x8801, 'NSR02' @offset 0x9001\n"},
    };
    for (const auto& c : cases) {
        FakeDrive drive(1 << 20, 512, c.bytes);
        const std::string report = drive.report();
        // Joining the heading to the line demands that this finding comes first, so a false match
        // listed before it fails the case as well.
        EXPECT_TRUE(contains(report, "--- Filesystem signatures (whole-disk scan) ---\n" + c.line)) << report;
    }
    // A terminating TEA01 before any NSR ends the UDF scan without a finding.
    FakeDrive tea(1 << 20, 512,
                  with({{0x8000, std::string("\0BEA01", 6)},
                        {0x8800, std::string("\0TEA01", 6)},
                        {0x9000, std::string("\0NSR03", 6)}}));
    // BEA01 alone is not enough for a finding, and the NSR03 one descriptor after TEA01 must not
    // be reached.
    EXPECT_TRUE(contains(tea.report(), "  None detected at standard offsets.\n"));
}

TEST(DriveInspection, HeadDumpAndZeroVerdicts) {
    Bytes b(1 << 20, 0);
    // Eleven bytes are non-zero, spaces included, which leaves 4085 of 4096 zero: the 99.7% below.
    // Bytes eb and 90 are not printable and show as dots.
    putText(b, 0, "\xeb\x52\x90NTFS    ");
    FakeDrive ntfs(1 << 20, 512, b);
    const std::string report = ntfs.report();
    EXPECT_TRUE(contains(report,
                         "\n--- Sector 0, bytes 0..63 ---\n"
                         "  eb 52 90 4e 54 46 53 20 20 20 20 00 00 00 00 00 \n"
                         "  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \n"
                         "  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \n"
                         "  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \n"
                         "  \n"
                         "  \".R.NTFS    .....................................................\"\n\n"
                         "Zero-fill ratio in first 4 KiB: 99.7%\n"))
        << report;
    EXPECT_TRUE(contains(report, "  NTFS         OEM ID 'NTFS    ' @offset 3\n"));
    EXPECT_FALSE(contains(report, "essentially zero")) << "a signature was found";

    FakeDrive blank(1 << 20, 512);
    EXPECT_TRUE(contains(blank.report(),
                         "Zero-fill ratio in first 4 KiB: 100.0%\nDrive head is essentially zero — "
                         "likely blank, TRIMed, or freshly secure-erased.\n"));
    // With just the two signature bytes set, 4094 of 4096 are zero, which rounds to 100.0%; the
    // blank verdict must stay away all the same.
    FakeDrive signedOnly(1 << 20, 512, mbrDisk(0, 0, 0, 0));
    EXPECT_FALSE(contains(signedOnly.report(), "essentially zero"));
}

TEST(DriveInspection, SpotCheckSamplesEvenlyOnSectorBoundaries) {
    FakeDrive drive(1000000000ull, 512);
    // Sample i of n starts at i * size / (n + 1), rounded down to a sector: 250000000 / 512 is
    // 488281.25, and 488281 * 512 is 249999872.
    const auto samples = spotCheck(drive.info, 3, drive.opener());
    const std::vector<SpotSample> expected{
        {249999872, 131072, 131072}, {499999744, 131072, 131072}, {749999616, 131072, 131072}};
    EXPECT_EQ(samples, expected);

    // Half of 204800 is 102400, and 131072 bytes from there would pass the end, so the start
    // becomes 204800 - 131072 = 73728.
    FakeDrive small(200 * 1024, 512);  // the one sample is moved back to fit
    EXPECT_EQ(spotCheck(small.info, 1, small.opener()), (std::vector<SpotSample>{{73728, 131072, 131072}}));
    EXPECT_TRUE(spotCheck(drive.info, 0, drive.opener()).empty());
    // The three-sample call opened the one reader counted here.
    EXPECT_EQ(drive.opens, 1) << "no reader for no samples";

    Bytes data(2 * 1024 * 1024 + 8, 0);
    // One non-zero byte inside the sample at 2 MiB. 131071 of 131072 zero bytes still print as
    // 100.00%, so the NON-ZERO tag must not be derived from the rounded percentage.
    data[2 * 1024 * 1024 + 7] = 1;
    FakeDrive mixed(4 * 1024 * 1024, 512, std::move(data));
    const std::string report = mixed.report(3);
    EXPECT_TRUE(contains(report,
                         "\n--- Spot-check: 3 samples of 128 KiB across the device ---\n"
                         "  offset=1048576        (1.00 MiB)  zero=100.00% [ALL ZERO]\n"
                         "  offset=2097152        (2.00 MiB)  zero=100.00% [NON-ZERO DATA]\n"
                         "  offset=3145728        (3.00 MiB)  zero=100.00% [ALL ZERO]\n"
                         "Spot-check summary: 2/3 samples fully zero.\n"
                         "Drive contains non-zero data beyond the head — archive it if contents matter.\n"))
        << report;

    // The drive is exactly one sample long. No samples are taken although 4 are requested, and the
    // summary has to cope with 0/0.
    FakeDrive tiny(128 * 1024, 512);
    EXPECT_TRUE(contains(tiny.report(4),
                         "Spot-check summary: 0/0 samples fully zero.\n"
                         "The drive head and all sampled regions appear zero-filled."));
}

TEST(DriveInspection, TailFindsTheDynamicDiskPrivateRegion) {
    const std::uint64_t size = 8 << 20;
    Bytes b(size, 0);
    // Three sectors before the end, at 8388608 - 1536 = 8387072; the distance of 1536 bytes prints
    // as 0.00 MiB. The tail itself starts at 7340032.
    const std::uint64_t privhead = size - 3 * 512;
    putText(b, privhead, "PRIVHEAD");
    // The record's text fields at offsets 48, 112, 176 and 240 come back as disk, host and group
    // GUID and group name.
    putText(b, privhead + 48, "4b5a1c1e-8c1a-11e0-9d5e-000c29a1b2c3");
    putText(b, privhead + 112, "6c1b2d3e-8c1a-11e0-9d5e-000c29a1b2c3");
    putText(b, privhead + 176, "7d2c3e4f-8c1a-11e0-9d5e-000c29a1b2c3");
    putText(b, privhead + 240, "WIN-ARCHIVE-Dg0");
    putText(b, size - 1024 * 1024 + 512, "TOCBLOCK");
    putText(b, size - 1024 * 1024 + 1024 + 3, "VMDB");  // not on a sector boundary
    FakeDrive drive(size, 512, b);
    const std::string report = drive.report(0, true);
    EXPECT_TRUE(contains(report,
                         "\n--- Tail inspection (last 1 MiB) ---\n"
                         "Read 1048576 bytes from tail (disk offset 7340032 onwards).\n\n"
                         "Windows LDM scan (dynamic disk private region):\n"
                         "  PRIVHEAD copies found: 1\n"
                         "  TOCBLOCK copies found: 1\n"
                         "  VMDB copies found:     0\n"
                         "  First PRIVHEAD at disk offset 8387072 (0.00 MiB from end)\n"
                         "  Disk GUID:       4b5a1c1e-8c1a-11e0-9d5e-000c29a1b2c3\n"
                         "  Host GUID:       6c1b2d3e-8c1a-11e0-9d5e-000c29a1b2c3\n"
                         "  Disk Group GUID: 7d2c3e4f-8c1a-11e0-9d5e-000c29a1b2c3\n"
                         "  Disk Group Name: WIN-ARCHIVE-Dg0\n\n"))
        << report;

    std::ostringstream cut;
    // The search steps by sector from the start of the buffer, not by disk offset: 768 is a
    // multiple of 256, while 5000 + 768 = 5768 is not. From 768 only 256 bytes remain.
    Bytes tail(1024, 0);
    putText(tail, 768, "PRIVHEAD");  // its 304-byte record would run past the tail
    inspectLdmTail(cut, tail, 5000, 256);
    EXPECT_TRUE(contains(cut.str(),
                         "  First PRIVHEAD at disk offset 5768 (0.00 MiB from end)\n"
                         "  PRIVHEAD truncated — not enough bytes in tail buffer to parse full record.\n"))
        << cut.str();
    std::ostringstream none;
    Bytes offGrid(1024, 0);
    // Offset 1 is off the 512-byte grid, so this copy must not be counted.
    putText(offGrid, 1, "PRIVHEAD");
    inspectLdmTail(none, offGrid, 0, 512);
    EXPECT_TRUE(contains(none.str(), "  PRIVHEAD copies found: 0\n")) << none.str();
    EXPECT_TRUE(contains(none.str(), "  No LDM PRIVHEAD magic in last 1 MiB"));
}

TEST(DriveInspection, AVanishingDriveEndsTheInspection) {
    FakeDrive drive(64 << 20, 512);
    // Three samples on 64 MiB start at 16, 32 and 48 MiB, so the head and the first sample are
    // read before the second meets the fault. The exception must leave report() instead of
    // becoming a line of text.
    drive.faults.push_back({32 << 20, 1 << 20, test::FakeBlockSource::Fault::vanishing});
    EXPECT_THROW(drive.report(3), DeviceDisconnectedError);
}

}  // namespace
}  // namespace tvn
