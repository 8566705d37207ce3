/*
 * Checks how a recorded source identity is tied to a drive record: which values are taken over,
 * which may change before a match is lost, and what makes an identity strong. The first test
 * builds an identity from a DriveInfo and matches it against a renumbered copy of that drive, and
 * the second runs hand-made identities through a table.
 */
#include "capture/capture_source_drive.h"

#include <gtest/gtest.h>

#include <string>

#include "archive/capture_journal_fixture.h"

namespace tvn {
namespace {

TEST(CaptureSourceIdentity, IsTakenFromTheDriveRecordWithoutSamples) {
    DriveInfo drive;
    drive.number = 7;
    drive.devicePath = "/dev/sdg";
    drive.model = "ST2000DM008";
    drive.serial = "ZFL1ABCD";
    drive.bus = "SATA";
    drive.sizeBytes = 2000398934016;
    drive.sectorSize = 4096;
    const CaptureSourceIdentity identity = captureSourceIdentity(drive);
    EXPECT_EQ(identity.drive_number, 7);
    EXPECT_EQ(identity.device_path, "/dev/sdg");
    EXPECT_EQ(identity.model, "ST2000DM008");
    EXPECT_EQ(identity.serial, "ZFL1ABCD");
    EXPECT_EQ(identity.bus_type, "SATA");
    EXPECT_EQ(identity.size_bytes, 2000398934016u);
    EXPECT_EQ(identity.sector_size, 4096u);
    EXPECT_TRUE(identity.first_sample_sha256.empty() && identity.last_sample_sha256.empty());

    // Re-attached under another number and device: still the same source.
    CaptureSourceIdentity recorded = identity;
    DriveInfo again = drive;
    again.number = 12;
    again.devicePath = "/dev/sdk";
    // The text starts out non-empty, so the check after the match proves that a successful match
    // clears it.
    std::string why = "stale";
    EXPECT_TRUE(captureSourceMatches(recorded, again, &why));
    EXPECT_EQ(why, "");

    // A drive record carries no samples, so recorded fingerprints cannot be confirmed from it.
    recorded.first_sample_sha256 = test::sha256Of('a');
    EXPECT_FALSE(captureSourceMatches(recorded, again, &why));
    EXPECT_EQ(why, "source first-sample fingerprint was recorded but is unavailable on the current disk");
}

TEST(CaptureSourceIdentity, IsStrongWithARealSerialOrASample) {
    // Empty, all-zero and simple counting serials are weak by themselves, even with spaces around
    // them. One sample fingerprint of either kind is enough to outweigh that: "0" is weak alone
    // but strong with a first sample.
    const struct {
        const char* serial;
        bool firstSample;
        bool lastSample;
        bool strong;
    } cases[] = {
        {"WD-WCAT12345678", false, false, true},
        {"", false, false, false},
        {"0", false, false, false},
        {"000000000000", false, false, false},
        {"  0123456789ABCDEF ", false, false, false},
        {"0", true, false, true},
        {"", false, true, true},
    };
    for (const auto& c : cases) {
        CaptureSourceIdentity identity;
        identity.serial = c.serial;
        if (c.firstSample) identity.first_sample_sha256 = test::sha256Of('a');
        if (c.lastSample) identity.last_sample_sha256 = test::sha256Of('b');
        EXPECT_EQ(captureSourceHasStrongIdentity(identity), c.strong) << '"' << c.serial << '"';
    }
}

}  // namespace
}  // namespace tvn
