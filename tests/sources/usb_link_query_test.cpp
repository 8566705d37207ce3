/*
 * Checks how queryUsbLink reads a disk's USB link out of a sysfs tree, and how sharesUsbController
 * compares two of its results. Each test builds its own SysfsFixture, fills it with the sample
 * machine, changes or adds nodes where the case needs it, and only then queries by disk number
 * through the fixture's roots. No state passes from one test to the next, and no real USB hardware
 * is read.
 */
#include <gtest/gtest.h>

#include "sources/usb_link_query.h"
#include "sysfs_fixture.h"

namespace tvn {
namespace {

using test::SysfsFixture;
namespace sample = test::sample;

// Relative to the fixture's sys/devices. The tests that overwrite attributes here then query
// sample::kUsbBot, so this path must stay that disk's USB device in the sample machine.
const std::string kBotDevice = "pci0000:00/0000:00:14.0/usb1/1-3";

TEST(UsbLinkQuery, UasAndBotDisksOnOneController) {
    SysfsFixture f;
    test::buildSampleMachine(f);
    const auto uas = queryUsbLink(sample::kUsbUas, f.roots());
    // ASSERT rather than EXPECT: the lines below dereference the optional, so the test has to stop
    // here when it is empty.
    ASSERT_TRUE(uas.has_value());
    EXPECT_EQ(uas->speed, UsbSpeed::super);
    EXPECT_EQ(uas->transport, "UASP");
    EXPECT_EQ(uas->vendorId, 0x152D);
    EXPECT_EQ(uas->productId, 0x0578);
    EXPECT_EQ(uas->controllerId, "pci-0000:00:14.0");
    EXPECT_FALSE(uas->deviceSupportsFasterLink.has_value());

    const auto bot = queryUsbLink(sample::kUsbBot, f.roots());
    ASSERT_TRUE(bot.has_value());
    EXPECT_EQ(bot->speed, UsbSpeed::high);
    EXPECT_EQ(bot->transport, "BOT");
    EXPECT_EQ(bot->vendorId, 0x0781);
    EXPECT_TRUE(sharesUsbController(*uas, *bot)) << "the USB 2 and USB 3 buses of one xHCI share it";
}

TEST(UsbLinkQuery, DisksNotOnUsbAndBadNumbersGiveNothing) {
    SysfsFixture f;
    test::buildSampleMachine(f);
    for (const int number :
         {sample::kSata, sample::kNvme, sample::kSd, sample::kLoop, sample::kRootLv, -1, 999})
        EXPECT_FALSE(queryUsbLink(number, f.roots()).has_value()) << number;
}

// The last column is false only where a low or full speed link meets a declared 1.10. The same 12
// with 2.00 gives no answer, and so does 480 with 1.10.
TEST(UsbLinkQuery, SpeedTableAndDeclaredVersion) {
    const struct {
        const char* speed;
        const char* version;
        UsbSpeed expected;
        std::optional<bool> fasterLink;
    } cases[] = {
        {"1.5", " 1.10", UsbSpeed::low, false},
        {"12", " 1.10", UsbSpeed::full, false},
        {"12", " 2.00", UsbSpeed::full, std::nullopt},
        {"480", " 1.10", UsbSpeed::high, std::nullopt},
        {"5000", " 3.20", UsbSpeed::super, std::nullopt},
        {"10000", " 3.20", UsbSpeed::superPlus, std::nullopt},
        {"20000", " 3.20", UsbSpeed::superPlus, std::nullopt},
        {"0", " 2.00", UsbSpeed::unknown, std::nullopt},
        {"", "", UsbSpeed::unknown, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new tree for each row, so that attributes written for one case cannot reach the next.
        SysfsFixture f;
        test::buildSampleMachine(f);
        const auto device = f.sys() / "devices" / kBotDevice;
        SysfsFixture::attr(device, "speed", std::string(c.speed) + "\n");
        SysfsFixture::attr(device, "version", std::string(c.version) + "\n");
        const auto link = queryUsbLink(sample::kUsbBot, f.roots());
        ASSERT_TRUE(link.has_value()) << c.speed;
        EXPECT_EQ(link->speed, c.expected) << c.speed;
        EXPECT_EQ(link->deviceSupportsFasterLink, c.fasterLink) << c.speed << c.version;
    }
}

TEST(UsbLinkQuery, OutOfRangeIdsStayZero) {
    // Read as hexadecimal, 10000 is 65536, one more than a 16-bit USB id can hold, and zz is no
    // number. The link must still be returned, with the vendor id 0.
    for (const char* id : {"0000", "10000", "zz"}) {
        SysfsFixture f;
        test::buildSampleMachine(f);
        SysfsFixture::attr(f.sys() / "devices" / kBotDevice, "idVendor", std::string(id) + "\n");
        const auto link = queryUsbLink(sample::kUsbBot, f.roots());
        ASSERT_TRUE(link.has_value());
        EXPECT_EQ(link->vendorId, 0) << id;
    }
}

TEST(UsbLinkQuery, DisksOnDifferentControllersDoNotShare) {
    SysfsFixture f;
    test::buildSampleMachine(f);
    // A second controller beside the sample's 0000:00:14.0; the two PCI addresses are what tell
    // the controller ids apart below.
    const std::string xhci = "pci0000:00/0000:00:0d.0";
    f.device(xhci, "pci");
    f.device(xhci + "/usb3", "usb", {{"idVendor", "1d6b"}, {"speed", "10000"}});
    f.device(xhci + "/usb3/3-1", "usb", {{"idVendor", "0bc2"}, {"idProduct", "2322"}, {"speed", "10000"}});
    const auto iface = f.device(xhci + "/usb3/3-1/3-1:1.0", "usb");
    f.driver(iface, "usb", "uas");
    const auto scsi = f.device(xhci + "/usb3/3-1/3-1:1.0/host9/target9:0:0/9:0:0:0", "scsi",
                               {{"vendor", "Seagate "}, {"model", "Expansion       "}, {"scsi_level", "7"}});
    // The 40 here is the number queried below.
    f.disk(xhci + "/usb3/3-1/3-1:1.0/host9/target9:0:0/9:0:0:0/block",
           {"sde", 8, 64, 40, 1000, 512, false, 1, scsi});
    const auto other = queryUsbLink(40, f.roots());
    const auto first = queryUsbLink(sample::kUsbUas, f.roots());
    ASSERT_TRUE(other && first);
    EXPECT_EQ(other->controllerId, "pci-0000:00:0d.0");
    EXPECT_EQ(other->speed, UsbSpeed::superPlus);
    EXPECT_FALSE(sharesUsbController(*first, *other));
}

}  // namespace
}  // namespace tvn
