/*
 * Gathers facts about the place an archive would be written and turns them into coded findings.
 * inspectDestination walks up to an existing ancestor, has inspectDestinationHost fill a
 * DestinationReport from filesystem statistics, the disk layer and a write probe, then adds what
 * depends on the source: a shared disk, the size estimate and the chunk limit. destinationFindings
 * and sharedUsbControllerFinding work from that finished report, so the inspection must come
 * first. A fact that could not be learned keeps its default with its known flag false, and the
 * findings say so instead of guessing.
 */
#include "capture/destination_checks.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "sources/drive_advice.h"
#include "sources/sysdisk/whole_disk.h"
#include "sources/usb_link_query.h"
#include "util/durable.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// fs::status follows links, so a dangling link is reported as missing. A lookup error gives false
// instead of an exception.
bool pathExists(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

// The Linux names of FAT filesystems in the mount table.
bool isFatType(const std::string& type) { return type == "vfat" || type == "msdos" || type == "fat"; }

// Writes "tolvane\0", syncs, closes and removes; 0 or the first error number.
// The probe never follows a link and never reuses a file it did not create,
// since the folder may belong to another user while the engine runs as root.
int runWriteProbe(const fs::path& folder) {
    // The process id keeps two engines that probe the same folder at once from fighting over one
    // name.
    const fs::path probe = folder / (".tolvane-write-probe-" + std::to_string(currentProcessId()) + ".tmp");
    // O_EXCL with O_CREAT fails with EEXIST when the name is taken, even by a dangling link; that
    // error is what leads to the single retry below.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(probe.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        // A probe left by an earlier process of the same id: removing a name never
        // touches what a link would point to.
        ::unlink(probe.c_str());
        fd = ::open(probe.c_str(), flags, 0600);
    }
    if (fd < 0) return errno;
    static constexpr char kText[] = "tolvane";  // written with its terminating zero byte
    // Only the first failure is kept, but the later steps still run, so the descriptor is closed
    // and the probe removed after a failed write too.
    int firstError = writeFully(fd, kText, sizeof kText);
    // A write can succeed into the page cache alone; the sync brings out errors that appear only
    // when the data reaches the device.
    if (firstError == 0 && ::fsync(fd) != 0) firstError = errno;
    // The call stands first in the condition on purpose: with firstError tested first, an earlier
    // failure would skip the close and leak the descriptor.
    if (::close(fd) != 0 && firstError == 0) firstError = errno;
    if (::unlink(probe.c_str()) != 0 && firstError == 0) firstError = errno;
    return firstError;
}

// Opens both file-size findings; it makes sense only when fileSizeLimit is not 0.
std::string limitSentence(const DestinationReport& report) {
    return report.filesystem + " limits one file to " + humanSize(report.fileSizeLimit);
}

}  // namespace

std::uint64_t conservativeArchiveBytes(std::uint64_t sourceBytes, int percent) {
    const std::uint64_t p = static_cast<std::uint64_t>(std::clamp(percent, 0, 1000));
    if (sourceBytes == 0) return 0;
    // Whole hundreds and the remainder are scaled apart so that sourceBytes * p is never formed.
    // For 1050 bytes at 5 percent: 1050 + 5 * 10 + (5 * 50) / 100 = 1102.
    return sourceBytes + p * (sourceBytes / 100) + (p * (sourceBytes % 100)) / 100;
}

namespace detail {

fs::path existingAncestor(const fs::path& path) {
    std::error_code ec;
    // A relative path is resolved against the working directory so the walk can continue above its
    // first component. If that fails, the path is walked as given and may run down to empty.
    fs::path current = fs::absolute(path, ec);
    if (ec) current = path;
    while (true) {
        // With only /mnt/usb present, /mnt/usb/new/run takes two steps up and returns /mnt/usb. An
        // empty result tells the caller that nothing was found.
        if (current.empty() || pathExists(current)) return current;
        fs::path parent = current.parent_path();
        // The parent of the root is the root itself, so this test ends the loop there.
        if (parent == current) return current;
        current = std::move(parent);
    }
}

// Each lookup stands alone: when one fails, its fields stay as they were and the next still runs.
// The report must therefore arrive fresh, since the known flags are only ever raised here.
void inspectDestinationHost(const fs::path& ancestor, const fs::path& destination, DestinationReport& report,
                            const sysdisk::Roots& roots) {
    struct statvfs stats {};
    if (::statvfs(ancestor.c_str(), &stats) == 0) {
        // Block counts are in units of f_frsize, and the cast widens before multiplying. f_bavail
        // leaves out blocks reserved for root, so an engine running as root still reports the
        // smaller figure.
        report.freeBytes = static_cast<std::uint64_t>(stats.f_frsize) * stats.f_bavail;
        report.totalBytes = static_cast<std::uint64_t>(stats.f_frsize) * stats.f_blocks;
        report.freeKnown = true;
    }
    const sysdisk::BackingDisks backing = sysdisk::wholeDisksBackingPath(ancestor, roots);
    report.remote = backing.remote;
    std::string type = backing.filesystemType;
    if (type.empty()) {
        // Without a mount-table answer the kernel's magic still tells FAT apart.
        struct statfs kernelStats {};
        if (::statfs(ancestor.c_str(), &kernelStats) == 0 && kernelStats.f_type == MSDOS_SUPER_MAGIC)
            type = "vfat";
    }
    // Other filesystems keep a limit of 0, which the later checks read as no limit.
    if (isFatType(type)) {
        report.filesystem = "FAT (msdos)";
        report.fileSizeLimit = kFatFileSizeLimit;
    } else {
        report.filesystem = type;
    }
    // An incomplete disk list is dropped, because a source drive missing from it would pass as not
    // shared. With diskKnown false the user is asked to confirm instead.
    if (!report.remote && backing.complete) {
        report.backingDisks = backing.wholeDisks;
        std::sort(report.backingDisks.begin(), report.backingDisks.end());
        report.diskKnown = !report.backingDisks.empty();
    }

    // The probe goes where the first new directory would be made: for a missing /mnt/usb/new that
    // is /mnt/usb. An existing destination that is a plain file fails the directory test below.
    const fs::path probeFolder = pathExists(destination) ? destination : existingAncestor(destination);
    std::error_code ec;
    if (probeFolder.empty() || !fs::is_directory(probeFolder, ec)) {
        report.writeError = "destination is not an existing directory";
        return;
    }
    const int error = runWriteProbe(probeFolder);
    if (error == 0) {
        report.writable = true;
    } else {
        report.writeError = describeSystemError(static_cast<unsigned>(error));
    }
}

}  // namespace detail

DestinationReport inspectDestination(const fs::path& destination, std::int32_t sourceDrive,
                                     std::uint64_t sourceBytes, int recoveryPercent,
                                     std::uint64_t chunkSizeBytes, const sysdisk::Roots& roots) {
    DestinationReport report;
    report.path = destination;
    const fs::path ancestor = detail::existingAncestor(destination);
    // The untouched report then yields three findings: not writable, disk unknown and space
    // unknown.
    if (ancestor.empty()) return report;
    detail::inspectDestinationHost(ancestor, destination, report, roots);
    // False also covers the unknown case, so sharesDiskWithSource must be read together with
    // diskKnown.
    if (sourceDrive >= 0 && report.diskKnown)
        report.sharesDiskWithSource = std::find(report.backingDisks.begin(), report.backingDisks.end(),
                                                sourceDrive) != report.backingDisks.end();
    if (sourceBytes != 0) {
        report.estimatedArchiveBytes = conservativeArchiveBytes(sourceBytes, recoveryPercent);
        report.estimateKnown = true;
    }
    // The zero test comes first because 0 means unlimited. A 4 GiB chunk is 4294967296 bytes, one
    // more than FAT's 4294967295, so it already counts as too large.
    report.chunkTooLarge = report.fileSizeLimit != 0 && report.fileSizeLimit < chunkSizeBytes;
    return report;
}

// Works from the report alone and looks nothing up. The second value in each finding is the
// advisory flag, so false marks the blocking ones.
std::vector<DestinationFinding> destinationFindings(const DestinationReport& r) {
    std::vector<DestinationFinding> findings;
    if (r.sharesDiskWithSource)
        findings.push_back(
            {"destination-on-source", false,
             "the destination is on the same physical disk as the source. The capture would write to the "
             "drive "
             "it is reading, which changes the drive during capture, competes with it for every read, and "
             "loses the archive along with the source if that drive fails"});
    if (!r.writable) {
        std::string message = "the destination could not be written to";
        if (!r.writeError.empty()) message += ": " + r.writeError;
        findings.push_back({"destination-not-writable", false, message});
    }
    // Free space equal to the estimate passes. When free space is unknown this is skipped and the
    // last finding covers it.
    if (r.estimateKnown && r.freeKnown && r.freeBytes < r.estimatedArchiveBytes)
        findings.push_back(
            {"destination-space", false,
             "free space " + humanSize(r.freeBytes) + " is below the conservative estimate " +
                 humanSize(r.estimatedArchiveBytes) +
                 " for this capture. Compression will usually beat that estimate, but a drive full of "
                 "photographs or video will not, and running out mid-capture wastes the whole run"});
    // The two file-size findings exclude each other: a limit below the chunk size blocks, any
    // other limit only warns about extraction.
    if (r.chunkTooLarge) {
        findings.push_back(
            {"destination-chunk-too-large", false,
             limitSentence(r) +
                 ", which is smaller than this capture's chunk size. Chunks usually compress well below "
                 "their "
                 "raw size, but an incompressible stretch of the source will not, and the capture would fail "
                 "partway through. Lower --chunk-size-gib or use an NTFS or exFAT destination"});
    } else if (r.fileSizeLimit != 0) {
        findings.push_back({"destination-file-size-limit", true,
                            limitSentence(r) +
                                ". Capture fits within that, but extracting the whole image writes a single "
                                "file the size of "
                                "the source drive, so that will need an NTFS or exFAT destination"});
    }
    // A remote destination always lands here, since the inspection never sets diskKnown for one.
    if (!r.diskKnown)
        findings.push_back(
            {"destination-disk-unknown", true,
             r.remote
                 ? "NAS and other network destinations are supported, but Tolvane cannot tell which "
                   "physical disk holds this share. Confirm it is not the source drive shared back to this "
                   "machine"
                 : "Tolvane could not determine which physical disk holds the destination, so it cannot "
                   "confirm the destination is not the source drive. Confirm this yourself"});
    if (!r.freeKnown)
        findings.push_back(
            {"destination-space-unknown", true, "free space at the destination could not be determined"});
    return findings;
}

std::optional<DestinationFinding> sharedUsbControllerFinding(const UsbLink& sourceLink,
                                                             const DestinationReport& report,
                                                             const sysdisk::Roots& roots) {
    // A destination on the source disk already has its own blocking finding, so the controller
    // advice would add nothing.
    if (sourceLink.controllerId.empty() || !report.diskKnown || report.sharesDiskWithSource)
        return std::nullopt;
    for (const std::int32_t disk : report.backingDisks) {
        const std::optional<UsbLink> link = queryUsbLink(disk, roots);
        // A disk whose link cannot be read is passed over, so another backing disk can still
        // match. The first one with advice ends the search.
        if (!link) continue;
        std::string advice = sharedUsbControllerAdvice(sourceLink, *link);
        if (!advice.empty())
            return DestinationFinding{"destination-shares-usb-controller", true, std::move(advice)};
    }
    return std::nullopt;
}

// Looks at the name itself without following a link, unlike pathExists above, which would call a
// dangling link free.
std::optional<ArchiveDirectoryProblem> existingArchiveDirectoryProblem(const fs::path& directory) {
    const fs::file_status status = fs::symlink_status(directory);  // throws for errors other than absence
    if (!fs::exists(status)) return std::nullopt;
    return ArchiveDirectoryProblem{
        "archive-directory-already-exists",
        "The archive destination already exists",
        "Tolvane will not overwrite or add files to the existing path: " + pathToUtf8(directory),
        {"Return to Create archive and enter a different Archive name, then try again.",
         "Or choose a different Save location.",
         "If the existing folder is an interrupted capture, open Archives and use Resume instead."}};
}

}  // namespace tvn
