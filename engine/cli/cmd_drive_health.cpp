#include "cli/cmd_drive_health.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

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

}  // namespace

int cmdDriveHealth(const Words& words) {
    const DriveHealthOptions options = parseDriveHealthOptions(words);
    const int number = *options.drive;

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
