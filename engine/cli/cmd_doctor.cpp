/*
 * Examines the machine item by item before a capture and folds the blocking results into one
 * verdict. runDoctor parses the options, then calls the checks in a fixed order, each of which
 * prints its own item either as terminal text or as porcelain events. The drive list is read once
 * and shared by the destination check, the drive count and the selected drive's item, so they
 * describe the same moment. Checks that can block return false, and the verdict only ever moves
 * from true to false.
 */
#include "cli/cmd_doctor.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "capture/destination_checks.h"
#include "cli/option_readers.h"
#include "par2/par2_engine.h"
#include "sources/drive_advice.h"
#include "sources/drive_enumeration.h"
#include "util/durable.h"
#include "util/elevation.h"
#include "util/errors.h"
#include "util/porcelain.h"
#include "util/text.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kLowSpaceBytes = 10737418240;  // 10 GiB
constexpr std::uint64_t kGib = 1073741824;
// The largest count whose size in bytes fits 64 bits: 17179869183 * 1073741824 =
// 18446744072635809792. One more would be exactly 2^64 and wrap to 0.
constexpr std::uint64_t kMaxChunkSizeGib = 17179869183;

struct DoctorOptions {
    // A negative number means no drive was selected; checkDestination and runDoctor both test for
    // that.
    std::int32_t drive = -1;
    fs::path destination;
    // Records that --out appeared, so the destination items do not depend on what the path
    // contains.
    bool destinationGiven = false;
    std::uint64_t chunkSizeBytes = 4 * kGib;
    int redundancy = 100;
};

DoctorOptions parseDoctorOptions(const Words& words) {
    DoctorOptions o;
    const std::size_t count = words.size();
    for (std::size_t i = 2; i < count; ++i) {
        const std::string word = words[i];
        if (word == "--drive") {
            o.drive = requireInt(i, count, words);
        } else if (word == "--out") {
            o.destination = requirePath(i, count, words);
            o.destinationGiven = true;
        } else if (word == "--chunk-size-gib") {
            const std::uint64_t gib = requireU64(i, count, words);
            // Checked before the multiplication below, since a wrapped product could look like a
            // valid size. An accepted 4 becomes 4294967296 bytes.
            if (gib == 0 || gib > kMaxChunkSizeGib) throw ToolError("--chunk-size-gib is out of range");
            o.chunkSizeBytes = gib * kGib;
        } else if (word == "--par2-redundancy") {
            o.redundancy = requireInt(i, count, words);
            if (o.redundancy < 1 || o.redundancy > 100)
                throw ToolError("--par2-redundancy must be between 1 and 100");
        } else {
            throw ToolError("unknown argument: " + word);
        }
    }
    return o;
}

std::string privilegeRequiredDetail() {
    return "archive, resume, drive-health, inspect, mount, and unmount require root privileges (run with "
           "sudo)";
}

// What is missing for a password prompt, one line each: a warning for this
// terminal's sudo, a note for the desktop app's pkexec; none when both work.
std::vector<std::string> missingPromptLines(const AdministratorPrompts& prompts) {
    std::vector<std::string> lines;
    if (!prompts.sudo)
        lines.push_back(
            "WARN sudo is not installed, so these commands cannot ask for an administrator password at a "
            "terminal: install it (apt install sudo) or run them as root");
    // The agent is considered only when pkexec is installed, so a computer lacking both gets just
    // the pkexec line. The list therefore holds two lines at most.
    if (!prompts.pkexec)
        lines.push_back(
            "NOTE the desktop app asks for the administrator password through pkexec, which is not "
            "installed: "
            "install it (apt install pkexec polkitd)");
    else if (!prompts.polkitAgent)
        lines.push_back(
            "NOTE no polkit authentication agent is running in this session, so the desktop app cannot show "
            "its password prompt: install the one for your desktop (for example policykit-1-gnome or "
            "lxpolkit) and log in again");
    return lines;
}

// When the process is elevated and the invoking user is known, that user's id is used instead of
// the process's own. For a user with id 1000 running through sudo, getuid() would give 0, and the
// answer would describe root instead of the person who sees the prompts.
AdministratorPrompts livePrompts() {
    const InvokingUser& user = invokingUser();
    const std::uint32_t uid =
        isRunningElevated() && user.known ? user.uid : static_cast<std::uint32_t>(::getuid());
    return detectAdministratorPrompts(uid);
}

// The nearest existing ancestor of the path (the path itself when it exists); the
// current directory for an empty path.
fs::path measuredPath(const fs::path& path) {
    std::error_code ec;
    if (path.empty()) return fs::current_path(ec);
    // Made absolute first so the walk upwards has real parents to visit; a bare relative name
    // would run out of them at once.
    fs::path current = fs::absolute(path, ec);
    if (ec) return path;
    while (!current.empty()) {
        const fs::file_status status = fs::status(current, ec);
        // An entry whose status cannot be read is passed over just like a missing one. For
        // /mnt/disk/new/archive with only /mnt/disk present, the walk stops at /mnt/disk.
        if (!ec && status.type() != fs::file_type::not_found) break;
        fs::path parent = current.parent_path();
        // The root directory is its own parent, so without this test the loop would never end
        // there.
        if (parent == current) break;
        current = std::move(parent);
    }
    return current;
}

// One space item; false only when the space could not be queried.
bool printSpaceCheck(const std::string& label, const fs::path& path, std::ostream& out) {
    // An output folder may not exist yet, and a space query on a missing path fails, so the
    // nearest existing ancestor is measured and is also the path reported.
    const fs::path measured = measuredPath(path);
    std::error_code ec;
    const fs::space_info space = fs::space(measured, ec);
    if (porcelain::enabled()) {
        porcelain::Event event("check");
        event.field("name", label + "_space");
        if (ec) {
            event.field("ok", false).field("path", pathToUtf8(measured)).field("detail", ec.message());
        } else {
            // Low space is a caution: the item stays ok and the function still returns true. The
            // comparison is strict, so exactly 10 GiB free is not low.
            event.field("ok", true)
                .field("path", pathToUtf8(measured))
                .field("available_bytes", static_cast<std::uint64_t>(space.available))
                .field("low", space.available < kLowSpaceBytes);
        }
        event.emit();
    } else if (ec) {
        out << label << "_space=error path=" << pathToUtf8(measured) << " detail=" << ec.message() << "\n";
    } else {
        out << label << "_space_available=" << humanSize(space.available) << " path=" << pathToUtf8(measured)
            << "\n";
        if (space.available < kLowSpaceBytes) out << "WARN " << label << " free space is low\n";
    }
    // Still the result of the space query, since nothing after it writes to ec.
    return !ec;
}

// The destination item and its findings; false when one of them blocks a capture.
bool checkDestination(const DoctorOptions& o, const std::vector<DriveInfo>& drives,
                      const sysdisk::Roots& roots, std::ostream& out) {
    // These stay at zero and at the default link when no drive was selected or its number is not
    // in the list, so the destination is still examined. A missing number is reported later by
    // checkSelectedDrive.
    std::uint64_t size = 0;
    UsbLink link;
    if (o.drive >= 0) {
        const auto found = std::find_if(drives.begin(), drives.end(),
                                        [&](const DriveInfo& d) { return d.number == o.drive; });
        if (found != drives.end()) {
            size = found->sizeBytes;
            link = found->usbLink;
        }
    }
    const DestinationReport report =
        inspectDestination(o.destination, o.drive, size, o.redundancy, o.chunkSizeBytes, roots);
    std::vector<DestinationFinding> findings = destinationFindings(report);
    // This finding depends on the source's link as well as on the destination, so it is made
    // separately. It must join the list before blocking is computed, or it could not affect the
    // verdict.
    if (auto shared = sharedUsbControllerFinding(link, report, roots)) findings.push_back(std::move(*shared));
    // One finding that is not advisory is enough to block; with only advisory findings, or none,
    // the destination passes.
    const bool blocking =
        std::any_of(findings.begin(), findings.end(), [](const auto& f) { return !f.advisory; });
    // Both outputs read the first backing disk, and calling front() on an empty list is undefined,
    // so the list is tested here as well as the flag.
    const bool diskShown = report.diskKnown && !report.backingDisks.empty();

    if (porcelain::enabled()) {
        porcelain::Event event("check");
        event.field("name", "destination")
            .field("ok", !blocking)
            .field("path", pathToUtf8(o.destination))
            .field("writable", report.writable)
            .field("remote", report.remote)
            .field("filesystem", report.filesystem)
            .field("disk_known", report.diskKnown)
            .field("shares_disk_with_source", report.sharesDiskWithSource);
        if (diskShown) event.field("disk_number", static_cast<int>(report.backingDisks.front()));
        // Figures that are not known are left out instead of being sent as zero, which a reader
        // could take for a full disk or an empty archive.
        if (report.freeKnown) event.field("free_bytes", report.freeBytes);
        if (report.estimateKnown) event.field("estimated_archive_bytes", report.estimatedArchiveBytes);
        event.emit();
        // Each finding gets its own event after the destination's. An advisory one is marked ok,
        // so a reader that looks only at ok agrees with the verdict.
        for (const auto& finding : findings)
            porcelain::Event("check")
                .field("name", "destination:" + finding.code)
                .field("ok", finding.advisory)
                .field("advisory", finding.advisory)
                .field("detail", finding.message)
                .emit();
    } else {
        out << "destination=" << pathToUtf8(o.destination) << " writable=" << (report.writable ? 1 : 0);
        if (!report.filesystem.empty()) out << " fs=" << report.filesystem;
        if (diskShown) {
            out << " disk=" << report.backingDisks.front();
        } else {
            out << " disk=unknown";
        }
        if (report.freeKnown) out << " free=" << humanSize(report.freeBytes);
        if (report.estimateKnown) out << " estimate=" << humanSize(report.estimatedArchiveBytes);
        out << "\n";
        for (const auto& finding : findings)
            out << (finding.advisory ? "NOTE " : "FAIL ") << finding.message << "\n";
    }
    return !blocking;
}

// The selected drive's item; false when it is missing or unresponsive.
bool checkSelectedDrive(std::int32_t number, const std::vector<DriveInfo>& drives, std::ostream& out) {
    const auto found =
        std::find_if(drives.begin(), drives.end(), [&](const DriveInfo& d) { return d.number == number; });
    // Must return before found is dereferenced below, because the end iterator refers to no drive.
    if (found == drives.end()) {
        if (porcelain::enabled()) {
            porcelain::Event("check")
                .field("name", "drive")
                .field("ok", false)
                .field("number", static_cast<int>(number))
                .field("detail", "drive not found")
                .emit();
        } else {
            out << "drive=" << number << " status=missing\n";
        }
        return false;
    }
    const DriveInfo& d = *found;
    const std::vector<std::string> notes = driveCapabilityNotes(d);
    // The event carries the separate pieces of advice as well as the notes, while the terminal
    // shows only the notes, one per line.
    if (porcelain::enabled()) {
        porcelain::Event("check")
            .field("name", "drive")
            .field("ok", !d.unresponsive)
            .field("number", static_cast<int>(d.number))
            .field("size_bytes", d.sizeBytes)
            .field("sector_size", static_cast<std::uint64_t>(d.sectorSize))
            .field("bus", d.bus)
            .field("model", d.model)
            .field("media", mediaKindName(d.mediaKind))
            .field("retention_advice", flashRetentionAdvice(isFlashMedia(d), std::nullopt))
            .field("usb_speed", usbSpeedName(d.usbLink.speed))
            .field("usb_transport", d.usbLink.transport)
            .field("usb_advice", usbLinkAdvice(d))
            .field("empty_advice", emptyDriveAdvice(d))
            .field("adapter_advice", sataAdapterAdvice(d))
            .field("notes", notes)
            .emit();
    } else {
        out << "drive=" << d.number << " size=" << humanSize(d.sizeBytes) << " sector_size=" << d.sectorSize
            << " bus=" << d.bus << " model=" << d.model;
        if (d.usbLink.speed != UsbSpeed::unknown) out << " usb_speed=" << usbSpeedName(d.usbLink.speed);
        if (!d.usbLink.transport.empty()) out << " usb_transport=" << d.usbLink.transport;
        out << "\n";
        for (const auto& note : notes) out << "NOTE " << note << "\n";
    }
    // Notes never fail the item; only a drive marked unresponsive does.
    return !d.unresponsive;
}

}  // namespace

void reportAdministratorAccess(bool elevated, const AdministratorPrompts& prompts, std::ostream& out) {
    // The terminal shows the prompt lines only to a user without root, who needs them. The event
    // carries the prompt flags in both cases.
    if (!porcelain::enabled()) {
        out << "admin=" << (elevated ? 1 : 0) << "\n";
        if (!elevated) {
            out << "WARN " << privilegeRequiredDetail() << "\n";
            for (const std::string& line : missingPromptLines(prompts)) out << line << "\n";
        }
        return;
    }
    porcelain::Event("check")
        .field("name", "admin")
        .field("ok", elevated)
        .field("detail", elevated ? std::string() : privilegeRequiredDetail())
        .field("sudo", prompts.sudo)
        .field("pkexec", prompts.pkexec)
        .field("polkit_agent", prompts.polkitAgent)
        .emit();
}

int runDoctor(const Words& words, const DoctorEnvironment& environment, std::ostream& out) {
    // Parsed before the first output, so a wrong option throws without leaving half a report
    // behind.
    const DoctorOptions o = parseDoctorOptions(words);
    const bool terminal = !porcelain::enabled();
    // Cleared by a failed space query, a blocking destination finding, or a selected drive that is
    // missing or unresponsive. Lacking root, low space and an empty drive list are reported but
    // leave it alone.
    bool verdict = true;
    if (terminal) out << "doctor\n";

    // The prompts are looked up even when running as root, because the porcelain event includes
    // them regardless.
    reportAdministratorAccess(
        isRunningElevated(),
        environment.administratorPrompts ? environment.administratorPrompts() : livePrompts(), out);

    const Par2EngineInfo engine = Par2::engineInfo();
    if (terminal) {
        out << "par2=ok attested=" << (engine.attested ? 1 : 0) << " path=" << engine.path
            << " sha256=" << engine.sha256 << " authenticode=" << engine.authenticode << "\n";
        if (!engine.detail.empty()) out << "NOTE " << engine.detail << "\n";
    } else {
        porcelain::Event("check")
            .field("name", "par2")
            .field("ok", true)
            .field("path", engine.path)
            .field("sha256", engine.sha256)
            .field("authenticode", engine.authenticode)
            .field("attested", engine.attested)
            .field("user_override", engine.user_override)
            .field("detail", engine.detail)
            .emit();
    }

    // An empty callback selects the live enumeration. The list must be read before the destination
    // check, which takes the source's size and USB link from it.
    const std::vector<DriveInfo> drives =
        environment.enumerateDrives ? environment.enumerateDrives() : enumerateDrives();

    std::error_code ec;
    fs::path temporary = environment.temporaryDirectory;
    if (temporary.empty()) temporary = fs::temp_directory_path(ec);
    // The check is called first and its result tested afterwards, so an earlier failure never
    // keeps a later item from being printed.
    if (!printSpaceCheck("temp", temporary, out)) verdict = false;

    if (o.destinationGiven) {
        if (!printSpaceCheck("output", o.destination, out)) verdict = false;
        if (!checkDestination(o, drives, environment.roots, out)) verdict = false;
    }

    if (terminal) {
        out << "drives_found=" << drives.size() << "\n";
    } else {
        porcelain::Event("check")
            .field("name", "drives")
            .field("ok", !drives.empty())
            .field("count", static_cast<std::uint64_t>(drives.size()))
            .emit();
    }

    // With no drive selected the terminal gets a hint, porcelain gets no drive item, and the
    // verdict is unchanged.
    if (o.drive < 0) {
        if (terminal) out << "NOTE pass --drive N for selected-drive cautions\n";
    } else if (!checkSelectedDrive(o.drive, drives, out)) {
        verdict = false;
    }

    if (terminal) {
        out << "doctor_ok=" << (verdict ? 1 : 0) << "\n";
    } else {
        porcelain::Event("result").field("cmd", "doctor").field("ok", verdict).emit();
    }
    out.flush();
    // The exit status follows the same verdict that was just printed, so a script can rely on
    // either.
    return verdict ? kExitSuccess : kExitFailure;
}

// A default environment leaves its callbacks and temporary folder empty, which makes runDoctor use
// the live machine.
int cmdDoctor(const Words& words) { return runDoctor(words, DoctorEnvironment{}, std::cout); }

}  // namespace tvn
