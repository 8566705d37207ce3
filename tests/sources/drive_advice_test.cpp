/*
 * Pins the sentences shown to a user about a drive: link speed and reading time, USB adapters,
 * empty drives, doubtful serial numbers, flash retention and filesystems. The functions tested
 * take a filled DriveInfo, a UsbLink or plain values and return text or a yes or no; empty text
 * means there is nothing to say. driveCapabilityNotes gathers such sentences into an ordered list
 * and also looks at sysfs, which a fixture provides. Long texts are often checked by their
 * beginning only, with rfind from position 0.
 */
#include <gtest/gtest.h>

#include "sources/drive_advice.h"
#include "sysfs_fixture.h"

namespace tvn {
namespace {

// Both constants begin with a space because they are appended directly to the sentence before
// them.
const std::string kUsb3Sentence =
    " If the enclosure or adapter is USB 3, a USB 3 port (often blue, or marked SS) and a USB 3 cable with "
    "no hub in "
    "between would read it several times faster.";
const std::string kOldHubSentence =
    " Some small devices only support USB 1.1, but on a drive or card reader this usually means an old hub, "
    "a worn "
    "cable or a loose plug somewhere in the path. Plug it into a port directly on the computer and look "
    "again.";

// Only the fields that the link advice needs are set. Tests add the media kind, ids or flags that
// they are about.
DriveInfo usbDrive(std::uint64_t size, UsbSpeed speed) {
    DriveInfo d;
    d.number = 900;
    d.bus = "USB";
    d.sizeBytes = size;
    d.usbLink.speed = speed;
    return d;
}

TEST(UsbLinkAdvice, ReadTimeEstimatesAcrossMinutesHoursAndDays) {
    // At 35 MB/s, 500 GB takes about 14286 s, or 3.97 hours, shown as 4. 2 TB comes to 15.9 hours,
    // shown as 16, and 8 TB to 63.5 hours, which is shown as 3 days. 64 MB at 1.0 MB/s takes 64 s,
    // about one minute. A size of zero leaves out the time but keeps the advice on the port, and
    // links of USB 3 speed or unknown speed get no text.
    const struct {
        std::uint64_t size;
        UsbSpeed speed;
        std::string expected;
    } cases[] = {
        {500000000000ull, UsbSpeed::high,
         "Connected at USB 2.0 (480 Mb/s), which limits reading to about 35 MB/s. Reading this whole drive "
         "takes "
         "about 4 hours at that rate." +
             kUsb3Sentence},
        {2000000000000ull, UsbSpeed::high,
         "Connected at USB 2.0 (480 Mb/s), which limits reading to about 35 MB/s. Reading this whole drive "
         "takes "
         "about 16 hours at that rate." +
             kUsb3Sentence},
        {8000000000000ull, UsbSpeed::high,
         "Connected at USB 2.0 (480 Mb/s), which limits reading to about 35 MB/s. Reading this whole drive "
         "takes "
         "about 3 days at that rate." +
             kUsb3Sentence},
        {64000000ull, UsbSpeed::full,
         "Connected at USB 1.1 (12 Mb/s), which reads at about 1.0 MB/s at best. Reading this whole drive "
         "takes "
         "about 1 minutes at that rate." +
             kOldHubSentence},
        {0, UsbSpeed::high,
         "Connected at USB 2.0 (480 Mb/s), which limits reading to about 35 MB/s." + kUsb3Sentence},
        {500000000000ull, UsbSpeed::super, ""},
        {500000000000ull, UsbSpeed::superPlus, ""},
        {500000000000ull, UsbSpeed::unknown, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(usbLinkAdvice(usbDrive(c.size, c.speed)), c.expected) << c.size;
}

TEST(UsbLinkAdvice, SlowDeviceThatCannotGoFasterSaysSoAndUnresponsiveOrFloppySayNothing) {
    auto stick = usbDrive(0, UsbSpeed::low);
    // With this flag off the closing sentence changes: advice to try another port would be useless
    // to a device that cannot go faster.
    stick.usbLink.deviceSupportsFasterLink = false;
    EXPECT_EQ(
        usbLinkAdvice(stick),
        "Connected at USB 1.1 low speed (1.5 Mb/s), which reads at about 0.1 MB/s at best. This device only "
        "supports USB 1.1, so another port or cable will not make it faster.");
    auto late = usbDrive(1000, UsbSpeed::high);
    // Each of these two would get advice by its speed and size; the flag here and the media kind
    // below silence it.
    late.unresponsive = true;
    EXPECT_EQ(usbLinkAdvice(late), "");
    auto floppy = usbDrive(1474560, UsbSpeed::full);
    floppy.mediaKind = MediaKind::floppy;
    EXPECT_EQ(usbLinkAdvice(floppy), "");
}

TEST(ReadSpeedSummary, SaysWhichSideSetThePace) {
    UsbLink high;
    high.speed = UsbSpeed::high;
    high.transport = "UASP";
    // 10 GB in 400 s is 25 MB/s, which counts as below what the link can carry. The 28 MB/s
    // further down already counts as the link's limit, so the boundary for USB 2.0 lies between
    // the two.
    EXPECT_EQ(
        readSpeedSummary(10000000000ull, 400, high),
        "Average read speed 25 MB/s over USB 2.0 (480 Mb/s) UASP: the drive or its adapter set the pace, not "
        "the link.");
    high.transport = "BOT";
    EXPECT_EQ(
        readSpeedSummary(28000000, 1.0, high),
        "Average read speed 28 MB/s over USB 2.0 (480 Mb/s) BOT: the connection was the limit; a faster port "
        "would have finished sooner.");
    UsbLink super;
    super.speed = UsbSpeed::super;
    // The link is the limit here too, but at USB 3 the sentence does not suggest a faster port.
    EXPECT_EQ(readSpeedSummary(320000000, 1.0, super),
              "Average read speed 320 MB/s over USB 3 (5 Gb/s): the connection was the limit.");
    // Without a known link speed there is nothing to compare with, so only the average remains.
    // Low rates keep one decimal.
    EXPECT_EQ(readSpeedSummary(5000000, 1.0, UsbLink{}), "Average read speed 5.0 MB/s.");
    // No bytes or no time gives no rate; the second case would otherwise divide by zero.
    EXPECT_EQ(readSpeedSummary(0, 1.0, high), "");
    EXPECT_EQ(readSpeedSummary(100, 0.0, high), "");
}

TEST(SharedUsbControllerAdvice, OnlyForAKnownSharedController) {
    UsbLink a, b;
    // Two links without a known controller compare equal, yet that must not count as sharing one.
    EXPECT_EQ(sharedUsbControllerAdvice(a, b), "");
    a.controllerId = b.controllerId = "pci-0000:00:14.0";
    EXPECT_EQ(sharedUsbControllerAdvice(a, b).rfind(
                  "The source drive and the archive destination are on the same USB "
                  "controller",
                  0),
              0u);
    b.controllerId = "pci-0000:00:0d.0";
    EXPECT_EQ(sharedUsbControllerAdvice(a, b), "");
}

TEST(SataAdapter, IdTableDecidesBeforeTheModelName) {
    // The first row is refused by its ids although the model mentions SATA, and 04FC:0C16 is
    // refused although ASMT is in the model. With both ids zero the model decides, in either
    // letter case: jms578 passes. A bus other than USB rules a drive out, whatever the model says.
    const struct {
        const char* bus;
        std::uint16_t vendor, product;
        const char* model;
        bool adapter;
    } cases[] = {
        {"USB", 0x152D, 0x0583, "USB-SATA bridge", false},
        {"USB", 0x152D, 0x0578, "", true},
        {"USB", 0, 0, "jms578", true},
        {"USB", 0, 0, "JMS583 NVMe", false},
        {"SATA", 0, 0, "ASMT 2115", false},
        {"USB", 0x04FC, 0x0C15, "", true},
        {"USB", 0x04FC, 0x0C16, "ASMT", false},
        {"USB", 0x174C, 0x2362, "", false},
        {"USB", 0x174C, 0x1153, "", true},
        {"USB", 0x2109, 0x0711, "", true},
        {"USB", 0x0781, 0x5567, "SanDisk Cruzer Blade", false},
        {"USB", 0, 0, "Generic SATA to USB", true},
    };
    for (const auto& c : cases) {
        DriveInfo d;
        d.bus = c.bus;
        d.usbLink.vendorId = c.vendor;
        d.usbLink.productId = c.product;
        d.model = c.model;
        EXPECT_EQ(isLikelySataToUsbAdapter(d), c.adapter) << c.model << " " << c.vendor;
    }
    // The same vendor id marks a drive as an adapter in the next test, so it is the optical kind
    // that decides here.
    DriveInfo optical;
    optical.bus = "USB";
    optical.usbLink.vendorId = 0x152D;
    optical.mediaKind = MediaKind::optical;
    EXPECT_FALSE(isLikelySataToUsbAdapter(optical));
}

TEST(EmptyDriveAdvice, PicksTheSentenceForTheKindOfDevice) {
    DriveInfo adapter = usbDrive(0, UsbSpeed::super);
    // The vendor id is enough to choose the adapter text; no product id or model is set.
    adapter.usbLink.vendorId = 0x152D;
    EXPECT_EQ(emptyDriveAdvice(adapter).rfind(
                  "This looks like a SATA-to-USB adapter, but it reports a size of zero", 0),
              0u);
    DriveInfo reader = usbDrive(0, UsbSpeed::high);
    reader.removable = true;
    const std::string readerText = emptyDriveAdvice(reader);
    EXPECT_EQ(readerText.rfind(
                  "The device reports a size of zero. For a card reader that means no card is inserted", 0),
              0u);
    // The searched words span the join between two parts of the advice, so a missing space would
    // show up.
    EXPECT_NE(readerText.find("rather than a hub or a front-panel port. If the drive clicks"),
              std::string::npos);
    DriveInfo optical;
    optical.mediaKind = MediaKind::optical;
    EXPECT_EQ(
        emptyDriveAdvice(optical),
        "The drive reports no disc. Insert one, wait for the drive to stop spinning up, and look again.");
    // A single byte counts as a disc being present, which ends the advice.
    optical.sizeBytes = 1;
    EXPECT_EQ(emptyDriveAdvice(optical), "");
    // The two texts exclude each other by size, so a drive is not given both. With 1000 bytes the
    // same adapter gets the adapter text.
    EXPECT_EQ(sataAdapterAdvice(adapter), "") << "size zero gets the empty-drive text instead";
    adapter.sizeBytes = 1000;
    EXPECT_EQ(sataAdapterAdvice(adapter).rfind(
                  "This drive appears to be connected through a SATA-to-USB adapter.", 0),
              0u);
}

TEST(PlaceholderSerial, JudgesTheTrimmedUpperCasedText) {
    // Repetition alone does not decide: seven letters A pass as a real serial and eight do not,
    // while ffff is refused at four. The run AAAABBBBCCCC is found even inside other characters.
    // The padded serial shows that surrounding white space does not make a good one fail.
    const struct {
        const char* serial;
        bool placeholder;
    } cases[] = {
        {"   ", true},
        {"0000000000000000", true},
        {"ffff", true},
        {"AAAAAAAA", true},
        {"AAAAAAA", false},
        {"xAAAABBBBCCCCx", true},
        {"0123456789ab", true},
        {"123456789012", true},
        {"1234567890123456", true},
        {"\tWD-WCC6Y1234567\n", false},
        {"S5GXNF0R123456", false},
        {"0", true},
    };
    for (const auto& c : cases) EXPECT_EQ(isPlaceholderSerial(c.serial), c.placeholder) << c.serial;
}

TEST(FlashRetention, EnduranceSentence) {
    // Media that is not flash gets no text, even when a wear figure is given.
    EXPECT_EQ(flashRetentionAdvice(false, 50u), "");
    const std::string base = flashRetentionAdvice(true, std::nullopt);
    EXPECT_EQ(base.rfind("Flash memory keeps its contents only while it is powered from time to time.", 0),
              0u);
    EXPECT_EQ(flashRetentionAdvice(true, 42u),
              base + " This drive reports 42% of its rated write endurance used.");
    // The used share can exceed 100 percent. The sentence then says all of it, so that no odd
    // figure such as 130% is shown.
    EXPECT_EQ(flashRetentionAdvice(true, 130u), base +
                                                    " This drive reports all of its rated write endurance "
                                                    "used, so its retention is at its shortest.");
    // The NVMe bus is enough when the kind is unknown, but a drive known to be rotational is not
    // flash, whatever its bus.
    EXPECT_TRUE(isFlashMedia(MediaKind::unknown, "NVMe"));
    EXPECT_TRUE(isFlashMedia(MediaKind::solidState, "SATA"));
    EXPECT_FALSE(isFlashMedia(MediaKind::rotational, "nvme"));
}

TEST(DriveCapabilityNotes, UnresponsiveDriveStopsAtTheDeadlineNote) {
    test::SysfsFixture f;
    DriveInfo d = usbDrive(1000, UsbSpeed::high);
    d.unresponsive = true;
    // This flag, like the slow link, could give rise to a note of its own; the count of one shows
    // that nothing is added after the deadline note.
    d.isSystemDrive = true;
    const auto notes = driveCapabilityNotes(d, f.roots());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("device did not answer queries within the enumeration deadline", 0), 0u);
}

TEST(DriveCapabilityNotes, RaidDiskNamesBothPhysicalDisksAndNotesComeInOrder) {
    test::SysfsFixture f;
    test::buildSampleMachine(f);
    DriveInfo raid;
    // The number ties this otherwise nearly empty DriveInfo to the RAID device in the sample
    // machine, where the disks beneath it are looked up.
    raid.number = test::sample::kRaid;
    raid.bus = "Virtual";
    raid.sizeBytes = 1;
    const auto notes = driveCapabilityNotes(raid, f.roots());
    const std::string dev = f.roots().dev.string();
    // The paths use the fixture's own device folder. The note contains this list twice: once for
    // what carries the device and once for what to archive instead.
    const std::string stores = "disk 12 (" + dev + "/nvme0n1), disk 23 (" + dev + "/sdd)";
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0],
              "synthesized disk: a device-mapper or RAID device carried by " + stores +
                  ". Archiving it captures the device's bytes only; to preserve the whole physical drive, "
                  "including its partition table and any other volumes, archive " +
                  stores + " instead");
    EXPECT_EQ(notes[1], "virtual disk: archive captures the exposed virtual disk, not whatever provides it");
    EXPECT_EQ(notes[2].rfind("FileVault/APFS/HFS+/exFAT/NTFS and unsupported filesystems", 0), 0u);

    DriveInfo stick = usbDrive(64000000, UsbSpeed::high);
    stick.number = test::sample::kUsbBot;
    stick.removable = true;
    stick.mediaKind = MediaKind::solidState;
    // Both flags are set on purpose: the third note must be the one saying that the system disk
    // could not be determined.
    stick.systemDiskUnknown = true;
    stick.isSystemDrive = true;
    const auto stickNotes = driveCapabilityNotes(stick, f.roots());
    // Seven notes are counted and the first six are checked in order, so a new note or a change of
    // order has to be reflected here.
    ASSERT_EQ(stickNotes.size(), 7u);
    EXPECT_EQ(stickNotes[0].rfind("Removable media is captured", 0), 0u);
    EXPECT_EQ(stickNotes[1].rfind("Connected at USB 2.0", 0), 0u);
    EXPECT_EQ(stickNotes[2].rfind("could not determine which disk hosts Linux", 0), 0u);
    EXPECT_EQ(stickNotes[3], "removable drive: confirm power/cable stability before long archive runs");
    EXPECT_EQ(stickNotes[4].rfind("USB bridge: the model and serial shown", 0), 0u);
    // No wear figure is known for this stick, so the text must equal the one without an endurance
    // sentence.
    EXPECT_EQ(stickNotes[5], flashRetentionAdvice(true, std::nullopt));
}

TEST(DriveAdvice, TheRawBytesNoteConcernsEncryptedAppleMicrosoftAndUnknownFilesystems) {
    // One matching entry is enough: ext4 with NTFS applies, ext4 alone with FAT32 and ISO 9660
    // does not. The two encrypted entries, and those for unsupported or unreadable filesystems,
    // are descriptions rather than names, so rewording them where they are produced can affect
    // this decision.
    const struct {
        std::vector<std::string> filesystems;
        bool applies;
    } cases[] = {
        {{}, false},
        {{"ext4", "FAT32", "ISO 9660"}, false},
        {{"ext4", "NTFS"}, true},
        {{"exFAT"}, true},
        {{"HFS+"}, true},
        {{"HFSX"}, true},
        {{"APFS"}, true},
        {{"LUKS (encrypted; not opened)"}, true},
        {{"BitLocker (encrypted; not opened)"}, true},
        {{"XFS", "unsupported filesystem"}, true},
        {{"unreadable filesystem metadata"}, true},
    };
    for (const auto& c : cases) {
        // Joins the list only to identify the row when a check fails.
        std::string names;
        for (const auto& n : c.filesystems) names += n + ";";
        EXPECT_EQ(filesystemPreservationNoteApplies(c.filesystems), c.applies) << names;
    }
    EXPECT_EQ(
        filesystemPreservationNote().rfind("FileVault/APFS/HFS+/exFAT/NTFS and unsupported filesystems", 0),
        0u);
}

}  // namespace
}  // namespace tvn
