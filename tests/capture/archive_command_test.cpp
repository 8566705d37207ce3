/*
 * Checks the steps that come before a capture: making a file name from free text, refusing drives
 * and options that do not go together, and hashing samples that identify the source. The refusal
 * cases start from a drive that is accepted as it stands, change a few fields and compare the
 * whole message, so both the wording and the order of the checks are fixed here. The sample checks
 * use real files in a temporary folder, including one that is too small and one that does not
 * exist.
 */
#include "capture/archive_command.h"

#include <gtest/gtest.h>

#include <string>

#include "archive/digest.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

TEST(SanitizeForFilename, KeepsOnlyPortableCharacters) {
    // A blank becomes a hyphen, while dots, other punctuation and bytes outside ASCII are dropped:
    // "disk one.raw" gives "disk-oneraw". When nothing is left the result is "unknown", so a name
    // is never empty.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {{"Old laptop", "Old-laptop"},
                 {"host.example.org", "hostexampleorg"},
                 {"disk one.raw", "disk-oneraw"},
                 {"a_b-c", "a_b-c"},
                 {"", "unknown"},
                 {"\xc3\xa9\xc3\xa8!", "unknown"},
                 {"caf\xc3\xa9", "caf"}};
    for (const auto& c : cases) EXPECT_EQ(sanitizeForFilename(c.text), c.expected) << c.text;
}

// A drive that passes with default options, so a refusal in a case comes from what that case
// changed. The size is 2097152 whole sectors of 512 bytes.
DriveInfo sampleDrive() {
    DriveInfo d;
    d.number = 4;
    d.bus = "USB";
    d.sizeBytes = 1u << 30;
    d.sectorSize = 512;
    return d;
}

// Gives the refusal's message, or an empty string when the drive is accepted. Only ToolError is
// caught; another exception type escapes and fails the test.
std::string refusal(const DriveInfo& drive, const ArchiveOptions& options) {
    try {
        validateTargetDrive(drive, options);
    } catch (const ToolError& error) {
        return error.what();
    }
    return {};
}

TEST(ValidateTargetDrive, RefusesInItsOrder) {
    const struct {
        const char* name;
        // Plain function pointers are enough because the lambdas capture nothing.
        void (*drive)(DriveInfo&);
        void (*options)(ArchiveOptions&);
        std::string message;
    } cases[] = {
        {"fine", [](DriveInfo&) {}, [](ArchiveOptions&) {}, ""},
        {"unresponsive",
         [](DriveInfo& d) {
             // Both flags are set, and the message must be about the device not answering: that
             // check comes before the one for the system drive.
             d.unresponsive = true;
             d.isSystemDrive = true;
         },
         [](ArchiveOptions&) {}, "disk4 is not answering device queries; reconnect it and try again"},
        {"system", [](DriveInfo& d) { d.isSystemDrive = true; }, [](ArchiveOptions&) {},
         "refusing to archive the system drive (disk4). Pass --allow-system-drive to override."},
        {"system strict", [](DriveInfo& d) { d.isSystemDrive = true; },
         [](ArchiveOptions& o) { o.allowSystemDrive = true; },
         "a system drive cannot be locked and dismounted; use both --allow-system-drive and --consistency "
         "snapshot "
         "(Windows) or live"},
        {"system live", [](DriveInfo& d) { d.isSystemDrive = true; },
         [](ArchiveOptions& o) {
             // Allowing the system drive is not enough by itself, as the case above shows; the
             // consistency mode has to change too.
             o.allowSystemDrive = true;
             o.consistencyMode = SourceConsistencyMode::live;
         },
         ""},
        {"floppy snapshot", [](DriveInfo& d) { d.mediaKind = MediaKind::floppy; },
         [](ArchiveOptions& o) { o.consistencyMode = SourceConsistencyMode::snapshot; },
         "snapshot capture is unavailable for optical and floppy media; choose strict, best-effort or live"},
        {"optical 512", [](DriveInfo& d) { d.mediaKind = MediaKind::optical; }, [](ArchiveOptions&) {},
         "optical capture requires exposed 2048-byte data sectors; audio and raw track formats need a "
         "specialist "
         "disc-imaging tool"},
        {"optical odd chunk",
         [](DriveInfo& d) {
             // With 2048-byte sectors the optical check passes and the chunk check is reached. A
             // chunk of 3072 is one and a half sectors.
             d.mediaKind = MediaKind::optical;
             d.sectorSize = 2048;
         },
         [](ArchiveOptions& o) { o.chunkSizeBytes = 3072; },
         "chunk size must be a positive multiple of the source logical sector size"},
        {"empty image",
         [](DriveInfo& d) {
             // An image file gets the bare message, without the advice that is added for a
             // physical drive.
             d.bus = "ImageFile";
             d.sizeBytes = 0;
         },
         [](ArchiveOptions&) {}, "drive reports invalid geometry; cannot archive"},
        {"4 KiB sectors", [](DriveInfo& d) { d.sectorSize = 4096; }, [](ArchiveOptions&) {}, ""},
        {"chunk below a sector", [](DriveInfo& d) { d.sectorSize = 4096; },
         [](ArchiveOptions& o) { o.chunkSizeBytes = 2048; },
         "chunk size must be a positive multiple of the source logical sector size"},
    };
    for (const auto& c : cases) {
        // Drive and options are built anew for each case, so no change carries over to the next.
        DriveInfo drive = sampleDrive();
        ArchiveOptions options;
        c.drive(drive);
        c.options(options);
        EXPECT_EQ(refusal(drive, options), c.message) << c.name;
    }
    DriveInfo empty = sampleDrive();
    empty.sizeBytes = 0;
    // The same zero size on the USB sample drive. Only the first 48 characters, up to the blank
    // after the full stop, are compared, so the advice can be reworded freely.
    const std::string withAdvice = refusal(empty, ArchiveOptions{});
    EXPECT_EQ(withAdvice.substr(0, 48), "drive reports invalid geometry; cannot archive. ")
        << "a drive adds its advice";
}

TEST(SourceIdentitySamples, FirstAndLastStretchOfTheSource) {
    test::TempDir dir;
    std::string bytes(1u << 20, '\0');
    // i * 7 alone repeats every 256 bytes and would make all stretches equal. Adding i >> 12 sets
    // them apart: byte 0 is 0, while byte 983040 has the value 240, so swapped samples would be
    // noticed.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + (i >> 12));
    test::writeFile(dir / "disk.raw", bytes);
    DriveInfo drive;
    drive.bus = "ImageFile";
    drive.devicePath = dir / "disk.raw";
    drive.sizeBytes = bytes.size();
    drive.sectorSize = 512;
    drive.containerFormat = "raw";
    const CaptureSourceIdentity identity = sourceIdentityWithSamples(drive);
    EXPECT_EQ(identity.first_sample_sha256, Sha256::hashHex(bytes.data(), 65536));
    // 983040 is 1048576 - 65536, the start of the last sample.
    EXPECT_EQ(identity.last_sample_sha256, Sha256::hashHex(bytes.data() + 983040, 65536));
    EXPECT_EQ(identity.size_bytes, bytes.size());

    // 100 bytes are less than one sector, let alone a sample; both hashes stay empty and nothing
    // is thrown.
    test::writeFile(dir / "tiny.raw", std::string(100, 'x'));
    drive.devicePath = dir / "tiny.raw";
    drive.sizeBytes = 100;
    const CaptureSourceIdentity tiny = sourceIdentityWithSamples(drive);
    EXPECT_EQ(tiny.first_sample_sha256, "");
    EXPECT_EQ(tiny.last_sample_sha256, "");

    drive.devicePath = dir / "missing.raw";
    // The full size is restored so that the missing file, and not the small size, is what leaves
    // the sample empty.
    drive.sizeBytes = bytes.size();
    EXPECT_EQ(sourceIdentityWithSamples(drive).first_sample_sha256, "") << "an unreadable source only warns";
}

}  // namespace
}  // namespace tvn
