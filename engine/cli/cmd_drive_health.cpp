#include "cli/cmd_drive_health.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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
#include "util/file_descriptor.h"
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

// The deepest folder of `out` that exists now ("." for a relative name with
// none), opened O_PATH as the caller would reach it: a link in the name is the
// caller's own choice.
FileDescriptor openDeepestExistingFolder(const std::filesystem::path& out) {
    std::filesystem::path folder = out;
    for (;;) {
        const std::filesystem::path shown = folder.empty() ? std::filesystem::path(".") : folder;
        FileDescriptor fd(::open(shown.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (fd.isOpen()) return fd;
        if ((errno != ENOENT && errno != ENOTDIR) || folder.empty() || folder == folder.parent_path())
            throwLastSystemError("cannot check " + pathToUtf8(shown));
        folder = folder.parent_path();
    }
}

// Where an open folder really is, for messages; `fallback` when the kernel does not say.
std::filesystem::path realPathOf(int fd, const std::filesystem::path& fallback) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec || !path.is_absolute() ? lexicalAbsolutePath(fallback) : path;
}

// An archive's drive-health.toml is the capture's own evidence, linked from the
// manifest by its SHA-256 and listed in MANIFEST.sha256, and any other file in
// an archive's tree fails its verify: a snapshot written into an archive, or
// into any folder below one, breaks the archive's checks. A folder holding any
// of the files below is an archive, finished or still being captured. The walk
// goes up from the deepest folder of `out` that exists, through each "..",
// never following a link.
void refuseFolderInArchive(const std::filesystem::path& out) {
    const std::string marks[] = {kArchiveSha256Filename, "manifest.toml",
                                 std::string(kCaptureJournalFilename)};
    FileDescriptor folder = openDeepestExistingFolder(out);
    struct stat outStatus {};
    const bool outExists = ::stat(out.c_str(), &outStatus) == 0;
    std::filesystem::path named = realPathOf(folder.get(), out);
    for (;;) {
        struct stat here {};
        if (::fstat(folder.get(), &here) != 0) throwLastSystemError("cannot check " + pathToUtf8(named));
        for (const std::string& mark : marks) {
            struct stat markStatus {};
            if (::fstatat(folder.get(), mark.c_str(), &markStatus, AT_SYMLINK_NOFOLLOW) == 0) {
                if (outExists && outStatus.st_dev == here.st_dev && outStatus.st_ino == here.st_ino)
                    throw ToolError(pathToUtf8(out) + " is an archive folder (it holds " + mark +
                                    "), and drive-health.toml there is the capture's own health evidence; "
                                    "give drive-health --out another folder");
                throw ToolError(pathToUtf8(out) + " lies inside the archive folder " + pathToUtf8(named) +
                                " (it holds " + mark +
                                "), and a file there that MANIFEST.sha256 does not list fails the archive's "
                                "verify; give drive-health --out a folder outside every archive");
            }
            if (errno != ENOENT) throwLastSystemError("cannot check " + pathToUtf8(named / mark));
        }
        FileDescriptor parent(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent.isOpen()) throwLastSystemError("cannot check the folder above " + pathToUtf8(named));
        struct stat above {};
        if (::fstat(parent.get(), &above) != 0) throwLastSystemError("cannot check " + pathToUtf8(named));
        if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) return;  // the root
        folder = std::move(parent);
        named = named.parent_path();
    }
}

}  // namespace

int cmdDriveHealth(const Words& words) {
    const DriveHealthOptions options = parseDriveHealthOptions(words);
    const int number = *options.drive;
    if (!options.out.empty()) refuseFolderInArchive(options.out);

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
        // Again for what the name leads to now, after the query's wait.
        refuseFolderInArchive(options.out);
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
