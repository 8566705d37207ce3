#include "cli/cmd_drive_health.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "archive/capture_journal.h"
#include "archive/sha256_inventory.h"
#include "cli/option_readers.h"
#include "sources/drive_enumeration.h"
#include "sources/drive_health.h"
#include "sources/drive_health_query.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/porcelain.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

constexpr std::uint32_t kHealthQueryTimeoutMs = 5000;

struct DriveHealthOptions {
    std::optional<int> drive;
    std::filesystem::path out;
};

DriveHealthOptions parseDriveHealthOptions(const Words& words) {
    DriveHealthOptions options;
    const std::size_t count = words.size();
    for (std::size_t i = 2; i < count; ++i) {
        if (argEq(words[i], "--drive")) {
            options.drive = requireInt(i, count, words);
        } else if (argEq(words[i], "--out")) {
            options.out = requirePath(i, count, words);
        } else {
            throw ToolError("unknown argument: " + words[i]);
        }
    }
    if (!options.drive || *options.drive < 0) throw ToolError("drive-health requires --drive N");
    return options;
}

// An archive's drive-health.toml is the capture's own evidence, linked from the
// manifest by its SHA-256 and listed in MANIFEST.sha256: a new snapshot written
// there would destroy it and break the archive's checks. A folder holding any
// of the files below is an archive, finished or still being captured.
void refuseArchiveFolder(const std::filesystem::path& out) {
    const std::filesystem::path marks[] = {kArchiveSha256Filename, "manifest.toml", kCaptureJournalFilename};
    for (const std::filesystem::path& mark : marks) {
        std::error_code ec;
        const std::filesystem::file_status status = std::filesystem::symlink_status(out / mark, ec);
        if (status.type() == std::filesystem::file_type::none)
            throwSystemError(static_cast<unsigned>(ec.value()), "cannot check " + pathToUtf8(out / mark));
        if (std::filesystem::exists(status))
            throw ToolError(pathToUtf8(out) + " is an archive folder (it holds " + pathToUtf8(mark) +
                            "), and drive-health.toml there is the capture's own health evidence; give "
                            "drive-health --out another folder");
    }
}

}  // namespace

int cmdDriveHealth(const Words& words) {
    const DriveHealthOptions options = parseDriveHealthOptions(words);
    const int number = *options.drive;
    if (!options.out.empty()) refuseArchiveFolder(options.out);

    DriveHealthRecord record;
    const auto drives = enumerateDrives();
    const auto drive = std::find_if(drives.begin(), drives.end(),
                                    [number](const DriveInfo& d) { return d.number == number; });
    if (drive != drives.end()) {
        record.mediaKind = drive->mediaKind;
        record.bus = drive->bus;
        if (drive->usbLink.speed != UsbSpeed::unknown) record.usbSpeed = usbSpeedName(drive->usbLink.speed);
        record.usbTransport = drive->usbLink.transport;
    }
    record.before = captureDriveHealth(number, kHealthQueryTimeoutMs);
    const DriveHealthAssessment assessment = assessDriveHealth(record);
    record.assessmentCode = assessment.code;
    record.assessmentDetail = assessment.detail;

    std::string output;
    if (!options.out.empty()) {
        ensureDirectory(options.out);
        writeDriveHealth(options.out, record);
        output = pathToUtf8(options.out / "drive-health.toml");
    }

    const DriveHealthSnapshot& snapshot = *record.before;
    const std::string ata = driveHealthQueryStatusName(snapshot.ataStatus);
    const std::string nvme = driveHealthQueryStatusName(snapshot.nvmeStatus);
    const std::string verdict = driveHealthAssessmentName(record.assessmentCode);
    if (porcelain::enabled()) {
        porcelain::Event("result")
            .field("cmd", "drive-health")
            .field("drive", number)
            .field("ata_status", ata)
            .field("nvme_status", nvme)
            .field("predict_failure_known", snapshot.predictFailureKnown)
            .field("predict_failure", snapshot.predictFailure)
            .field("smart_attributes", static_cast<std::uint64_t>(snapshot.smartAttributes.size()))
            .field("assessment", verdict)
            .field("output", output)
            .emit();
    } else {
        std::cout << "drive=" << number << " ata_status=" << ata << " nvme_status=" << nvme
                  << " assessment=" << verdict << "\n";
        std::cout.flush();
    }
    return 0;
}

}  // namespace tvn
