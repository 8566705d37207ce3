#include "sources/drive_info.h"

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "sources/unprivileged.h"
#include "support/test_support.h"

namespace tvn {
namespace {

TEST(MediaKind, KeyWordsRoundTripExactly) {
    const struct {
        MediaKind kind;
        const char* name;
    } cases[] = {{MediaKind::unknown, "unknown"},
                 {MediaKind::rotational, "rotational"},
                 {MediaKind::solidState, "solid-state"},
                 {MediaKind::optical, "optical"},
                 {MediaKind::floppy, "floppy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(mediaKindName(c.kind), c.name);
        EXPECT_EQ(parseMediaKind(c.name), c.kind) << c.name;
    }
    for (const char* text : {"Rotational", "solid_state", "ssd", "", " optical"})
        EXPECT_EQ(parseMediaKind(text), MediaKind::unknown) << text;
    EXPECT_EQ(mediaKindName(static_cast<MediaKind>(9)), "unknown");
}

TEST(UsbSpeed, NamesLabelsAndRates) {
    const struct {
        UsbSpeed speed;
        const char* name;
        const char* label;
        std::uint64_t rate;
    } cases[] = {{UsbSpeed::unknown, "unknown", "", 0},
                 {UsbSpeed::low, "low", "USB 1.1 low speed (1.5 Mb/s)", 100000},
                 {UsbSpeed::full, "full", "USB 1.1 (12 Mb/s)", 1000000},
                 {UsbSpeed::high, "high", "USB 2.0 (480 Mb/s)", 35000000},
                 {UsbSpeed::super, "super", "USB 3 (5 Gb/s)", 400000000},
                 {UsbSpeed::superPlus, "super-plus", "USB 3 (10 Gb/s or faster)", 900000000}};
    for (const auto& c : cases) {
        EXPECT_EQ(usbSpeedName(c.speed), c.name);
        EXPECT_EQ(parseUsbSpeed(c.name), c.speed) << c.name;
        EXPECT_EQ(usbSpeedLabel(c.speed), c.label) << c.name;
        EXPECT_EQ(usbPracticalReadBytesPerSecond(c.speed), c.rate) << c.name;
    }
    for (const char* text : {"superplus", "", "High", "super plus"})
        EXPECT_EQ(parseUsbSpeed(text), UsbSpeed::unknown) << text;
    const auto outside = static_cast<UsbSpeed>(6);
    EXPECT_EQ(usbSpeedName(outside), "unknown");
    EXPECT_EQ(usbSpeedLabel(outside), "");
    EXPECT_EQ(usbPracticalReadBytesPerSecond(outside), 0u);
}

TEST(UsbLink, SharesAControllerOnlyWhenTheFirstIsKnown) {
    UsbLink a, b;
    EXPECT_FALSE(sharesUsbController(a, b));  // both unknown is not "the same"
    b.controllerId = "pci-0000:00:14.0";
    EXPECT_FALSE(sharesUsbController(a, b));
    a.controllerId = "pci-0000:00:14.0";
    EXPECT_TRUE(sharesUsbController(a, b));
    b.controllerId = "pci-0000:00:0d.0";
    EXPECT_FALSE(sharesUsbController(a, b));
}

TEST(DriveInfo, FreshRecordAndCopies) {
    const DriveInfo fresh;
    EXPECT_EQ(fresh.number, -1);
    EXPECT_EQ(fresh.sectorSize, 512u);
    EXPECT_EQ(fresh.mediaKind, MediaKind::unknown);
    EXPECT_EQ(fresh.usbLink.speed, UsbSpeed::unknown);
    EXPECT_FALSE(fresh.usbLink.deviceSupportsFasterLink.has_value());
    EXPECT_TRUE(fresh.model.empty() && fresh.badRegions.empty());
    EXPECT_FALSE(fresh.isSystemDrive || fresh.unresponsive || fresh.systemDiskUnknown ||
                 fresh.serialIsPlaceholder);

    DriveInfo drive;
    drive.number = 7;
    drive.badRegions = {{512, 1024}, {8192, 512}};
    drive.usbLink = {UsbSpeed::high, false, "BOT", "pci-0000:00:14.0", 0x152d, 0x0578};
    drive.isSystemDrive = drive.unresponsive = drive.systemDiskUnknown = drive.serialIsPlaceholder = true;
    const DriveInfo copy = drive;
    EXPECT_EQ(copy, drive);
    EXPECT_EQ(copy.badRegions.size(), 2u);
    EXPECT_EQ(copy.usbLink.deviceSupportsFasterLink, std::optional<bool>(false));
}

TEST(RawDeviceAccess, NegativeOrUnknownNumbersAreNotReadable) {
    EXPECT_FALSE(rawDeviceReadableWithoutElevation(-1));
    EXPECT_FALSE(rawDeviceReadableWithoutElevation(-42));
    // diskseq numbers start at 1 and are never reused within a boot; 2^31-1 is not in use.
    EXPECT_FALSE(rawDeviceReadableWithoutElevation(2147483647));
}

TEST(RawDeviceAccess, FollowsTheDeviceModeOfALoopDisk) {
    test::TempDir dir;
    const auto backing = dir / "disk.img";
    test::writeFile(backing, std::string(1 << 20, '\0'));
    const auto attached = test::runCommand({"losetup", "-f", "--show", backing.string()});
    if (attached.status != 0) GTEST_SKIP() << "cannot attach a loop device: " << attached.err;
    const std::string device = attached.out.substr(0, attached.out.find('\n'));
    const std::string name = std::filesystem::path(device).filename().string();
    const std::string seq = test::readFile("/sys/block/" + name + "/diskseq");
    const int number = std::stoi(seq);
    EXPECT_TRUE(rawDeviceReadableWithoutElevation(number));
    {
        // /dev/loopN is root's and the disk group's only.
        test::RunUnprivileged user;
        EXPECT_FALSE(rawDeviceReadableWithoutElevation(number));
    }
    test::runCommand({"losetup", "-d", device});
    ASSERT_TRUE(test::loopDetachedWithin(name, number)) << device << " is still attached";
    EXPECT_FALSE(rawDeviceReadableWithoutElevation(number));  // numbers are never reused
}

}  // namespace
}  // namespace tvn
