/*
 * Carries an archive run from its options to the point where the checkpointed capture takes over.
 * runArchive picks and validates the source, checks the destination, creates the archive folder,
 * writes the first status and journal, and hands everything to executeCheckpointedCapture. The
 * checks on options, source, destination and map come before the folder is made, so a run they
 * refuse leaves no archive folder behind. The journal carries a source identity with hashes of the
 * first and last bytes, which resume matching can use. Refusals are thrown as ToolError;
 * conditions the run can live with are logged as warnings.
 */
#include "capture/archive_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "archive/archive_status.h"
#include "archive/digest.h"
#include "archive/manifest_signature.h"
#include "capture/capture_source_drive.h"
#include "capture/checkpointed_capture.h"
#include "capture/destination_checks.h"
#include "capture/user_file_access.h"
#include "sources/drive_advice.h"
#include "sources/drive_enumeration.h"
#include "sources/image_file_source.h"
#include "util/archive_folder.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/process.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// Upper limit for each of the two identity samples; smaller sources give shorter ones.
constexpr std::uint64_t kSampleBytes = 65536;
constexpr std::uint32_t kSampleTimeoutMs = 5000;

std::string diskName(const DriveInfo& drive) { return "disk" + std::to_string(drive.number); }

// Image files and numbered drives both pass validateTargetDrive before they are returned, so the
// callers after this work with a source whose geometry and chunk size have been checked.
DriveInfo chooseSource(const ArchiveOptions& options) {
    if (!options.sourceImage.empty()) {
        DriveInfo image;
        {
            // The inner block limits asUser to the description of the image; it is gone again
            // before validation.
            const InvokingUserFileAccess asUser;
            image = describeImageFile(options.sourceImage);
        }
        validateTargetDrive(image, options);
        return image;
    }
    const std::vector<DriveInfo> drives = enumerateDrives();
    const auto found = std::find_if(drives.begin(), drives.end(),
                                    [&](const DriveInfo& d) { return d.number == options.driveNumber; });
    if (found == drives.end())
        throw ToolError("physical drive " + std::to_string(options.driveNumber) + " not found");
    validateTargetDrive(*found, options);
    return *found;
}

// Goes through the findings in order and throws at the first that is neither advisory nor
// overridden; warnings for those before it have been logged by then. Each override covers only its
// own code, so allowLowSpace does not excuse a destination on the source.
void checkDestination(const ArchiveOptions& options, const DriveInfo& source) {
    const DestinationReport report =
        inspectDestination(options.outputDirectory, source.number, source.sizeBytes,
                           options.par2RedundancyPercent, options.chunkSizeBytes);
    std::vector<DestinationFinding> findings = destinationFindings(report);
    if (auto shared = sharedUsbControllerFinding(source.usbLink, report))
        findings.push_back(std::move(*shared));
    for (const DestinationFinding& finding : findings) {
        if (finding.advisory) {
            logWarn("Destination: " + finding.message);
        } else if ((finding.code == "destination-on-source" && options.allowDestinationOnSource) ||
                   (finding.code == "destination-space" && options.allowLowSpace)) {
            logWarn("Destination (overridden): " + finding.message);
        } else {
            std::string message = "destination check failed: " + finding.message;
            // Only the two codes that have an override get a hint; any other blocking finding has
            // no option to name.
            if (finding.code == "destination-on-source")
                message += ". Use --allow-destination-on-source to proceed anyway";
            if (finding.code == "destination-space") message += ". Use --allow-low-space to proceed anyway";
            throw ToolError(message);
        }
    }
}

// The state word of an existing archive folder's ARCHIVE_STATUS.txt ("failed",
// "interrupted", ...); empty when there is none to read.
std::string existingCaptureState(const fs::path& directory) {
    // symlink_status does not follow links, so a linked folder or status file gives an empty
    // state. ec is not examined, because an error yields a status that fails both type tests.
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(directory, ec)) ||
        !fs::is_regular_file(fs::symlink_status(directory / kArchiveStatusFilename, ec)))
        return {};
    std::ifstream in(directory / kArchiveStatusFilename, std::ios::binary);
    std::string line(256, '\0');
    in.getline(line.data(), static_cast<std::streamsize>(line.size()));
    // gcount includes the line feed that getline removed: "state=failed" plus its line feed counts
    // 13, the line is cut to 12 characters, and "failed" is returned. The lower bound of 0 covers
    // a file that could not be read.
    line.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount() - 1, 0)));
    constexpr std::string_view kState = "state=";
    return line.starts_with(kState) ? line.substr(kState.size()) : std::string();
}

// The archive folder is made inside the held output folder and held from that
// descriptor before anything is written: whoever may write to the output folder
// may put a link where the new folder was, and the run never follows it.
std::unique_ptr<ArchiveFolder> createArchiveDirectory(const ArchiveOptions& options,
                                                      const DriveInfo& source) {
    // Ten characters of the ISO timestamp are the date, so a second capture of the same drive on
    // the same machine and UTC day, with the same label, gets the same name and meets the existing
    // folder below.
    const std::string name = "archive-" + isoTimestampUtc().substr(0, 10) + "-" +
                             sanitizeForFilename(machineHostname()) + "-" +
                             sanitizeForFilename(options.label.empty() ? source.model : options.label) + "-" +
                             sanitizeForFilename(source.serial);
    const fs::path directory = options.outputDirectory / name;
    if (!options.outputDirectory.empty()) ensureDirectory(options.outputDirectory);
    // An empty output directory means the current one; open() needs "." for that, while the path
    // shown to the user stays the bare folder name.
    const fs::path out = options.outputDirectory.empty() ? fs::path(".") : options.outputDirectory;
    const FileDescriptor outFd(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!outFd.isOpen())
        throwLastSystemError("could not open the output folder " + pathToUtf8(options.outputDirectory));
    // mkdirat fails if the name is already taken, so creating the folder is also the test for an
    // earlier one, with no gap between the two.
    if (::mkdirat(outFd.get(), name.c_str(), 0755) != 0) {
        // Saved at once, because the calls below may overwrite errno before the last message uses
        // it.
        const int error = errno;
        if (const auto problem = existingArchiveDirectoryProblem(directory)) {
            porcelain::emitProblem(problem->code, problem->title, problem->detail, problem->steps);
            const std::string shown = pathToUtf8(directory);
            const std::string state = existingCaptureState(directory);
            // An unreadable state or "complete" gets the plain message, as there is nothing to
            // resume; any other state, such as "interrupted", gets the advice to resume.
            if (!state.empty() && state != "complete")
                throw ToolError("archive directory already exists: " + shown +
                                "; it holds an earlier capture " + "that did not finish (status " + state +
                                "). Retry it with `tolvane-cli resume " + shown +
                                "`, or remove that folder and run archive again");
            throw ToolError("archive directory already exists: " + shown);
        }
        throw ToolError("could not create the archive directory: " + pathToUtf8(directory) + ": " +
                        describeSystemError(static_cast<unsigned>(error)));
    }
    return std::make_unique<ArchiveFolder>(outFd.get(), name, directory);
}

// Describes a capture that has not copied anything: state initializing and zero bytes committed.
// Building it already reads the source, because sourceIdentityWithSamples takes its samples here.
CaptureJournal firstJournal(const ArchiveOptions& options, const DriveInfo& source) {
    CaptureJournal journal;
    journal.schema_version = 1;
    journal.archive_id = generateArchiveId();
    // One timestamp goes into both fields, so they are equal in a new journal.
    journal.created_utc = journal.updated_utc = isoTimestampUtc();
    journal.machine = machineHostname();
    journal.state = CaptureState::initializing;
    journal.state_detail = "capture initialized";
    journal.raw_committed = 0;
    journal.source = sourceIdentityWithSamples(source);
    recordArchiveOptions(options, source, journal);
    journal.consistency.effective_mode = "pending";
    return journal;
}

// asUser covers only the opening of an image file. It ends when this function returns, so the
// sample reads that follow run without it.
std::unique_ptr<BlockSource> openForSamples(const DriveInfo& drive) {
    if (isImageFileSource(drive)) {
        const InvokingUserFileAccess asUser;
        return openDriveSource(drive);
    }
    return openDriveSource(drive);
}

}  // namespace

// Keeps ASCII letters, digits, '-' and '_', turns spaces into '-' and drops the rest: "USB Disk
// #2" becomes "USB-Disk-2". Slashes and dots disappear, so a label or serial cannot add a path
// component. Text with nothing left becomes "unknown", which keeps each part of the folder name
// non-empty.
std::string sanitizeForFilename(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_';
        if (keep) out += c;
        if (c == ' ') out += '-';
    }
    return out.empty() ? "unknown" : out;
}

// Throws at the first rule the source breaks, so the order decides which message the user sees. An
// unresponsive drive is refused first, before its other properties are looked at.
void validateTargetDrive(const DriveInfo& drive, const ArchiveOptions& options) {
    if (drive.unresponsive)
        throw ToolError(diskName(drive) + " is not answering device queries; reconnect it and try again");
    if (drive.isSystemDrive) {
        // Two separate choices are needed for a system drive: the explicit permission, and a
        // consistency mode that does not rely on locking the volume.
        if (!options.allowSystemDrive)
            throw ToolError("refusing to archive the system drive (" + diskName(drive) +
                            "). Pass --allow-system-drive to override.");
        if (!allowsSystemDriveCapture(options.consistencyMode))
            throw ToolError(
                "a system drive cannot be locked and dismounted; use both --allow-system-drive and "
                "--consistency "
                "snapshot (Windows) or live");
    }
    const bool opticalOrFloppy =
        drive.mediaKind == MediaKind::optical || drive.mediaKind == MediaKind::floppy;
    if (opticalOrFloppy && options.consistencyMode == SourceConsistencyMode::snapshot)
        throw ToolError(
            "snapshot capture is unavailable for optical and floppy media; choose strict, best-effort or "
            "live");
    if (drive.mediaKind == MediaKind::optical && drive.sectorSize != 2048)
        throw ToolError(
            "optical capture requires exposed 2048-byte data sectors; audio and raw track formats need "
            "a specialist disc-imaging tool");
    // Must stay ahead of the chunk test, where a sector size of zero would be a division by zero.
    if (drive.sizeBytes == 0 || drive.sectorSize == 0) {
        std::string message = "drive reports invalid geometry; cannot archive";
        if (!isImageFileSource(drive)) {
            const std::string advice = emptyDriveAdvice(drive);
            if (!advice.empty()) message += ". " + advice;
        }
        throw ToolError(message);
    }
    // The first comparison catches a chunk size of 0, which the remainder test alone would accept.
    // With 512-byte sectors 1048576 passes, while 1000000 leaves a remainder and is refused.
    if (options.chunkSizeBytes < drive.sectorSize || options.chunkSizeBytes % drive.sectorSize != 0)
        throw ToolError("chunk size must be a positive multiple of the source logical sector size");
}

// Works on a best-effort basis: whatever goes wrong with the samples, the identity from
// captureSourceIdentity is still returned and the missing hash fields stay as they were.
CaptureSourceIdentity sourceIdentityWithSamples(const DriveInfo& drive) {
    CaptureSourceIdentity identity = captureSourceIdentity(drive);
    if (drive.sizeBytes == 0 || drive.sectorSize == 0) return identity;
    // A device size that is not a whole number of sectors would put the last sample at an
    // unaligned offset. Image files are exempt.
    if (!isImageFileSource(drive) && drive.sizeBytes % drive.sectorSize != 0) return identity;
    // Rounded down to whole sectors: a 1000-byte image with 512-byte sectors gives a sample of 512
    // bytes, and a source smaller than one sector gives 0 and is skipped below.
    const std::uint64_t length =
        std::min(drive.sizeBytes, kSampleBytes) / drive.sectorSize * drive.sectorSize;
    if (length == 0) return identity;
    try {
        const std::unique_ptr<BlockSource> source = openForSamples(drive);
        AlignedBuffer buffer(length, sourceBufferAlignment(drive.sectorSize));
        // Both samples share one buffer, so each is hashed before the next read overwrites it. A
        // short read counts as unavailable, since a hash of partial data would not match a later
        // full sample.
        const auto sample = [&](std::uint64_t offset, const char* which, std::string& field) {
            const RawReadResult result = source->readAt(offset, buffer.data(), length, kSampleTimeoutMs);
            if (result.ok && result.bytes == length) {
                field = Sha256::hashHex(buffer.data(), length);
            } else {
                logWarn(
                    std::string("Source ") + which +
                    " identity sample was unavailable; resume matching will rely on the remaining recorded "
                    "identity fields");
            }
        };
        sample(0, "first", identity.first_sample_sha256);
        // Ends exactly at the end of the source. When the source is no larger than the sample and
        // has whole sectors, both samples cover the same bytes and the hashes are equal.
        sample(drive.sizeBytes - length, "last", identity.last_sample_sha256);
    } catch (const std::exception& error) {
        // Reached when opening or reading throws; a first sample already stored is kept, and the
        // capture goes on.
        logWarn("Could not capture source identity samples for " + diskName(drive) + ": " + error.what());
    }
    return identity;
}

// The order of the steps is deliberate: what can be refused from options alone comes first, then
// the checks that need the source, and only then the folder and its files.
fs::path runArchive(const ArchiveOptions& options, const CaptureServices& services) {
    validateArchiveOptions(options);
    // The plan's worker runs as the invoking user: a root run that knows none
    // refuses here, before the archive folder it would leave behind is made.
    if (options.allocationPriority) requireInvokingUserForChildren();
    // Comes before chooseSource, which is the first step here to look into the image.
    if (!options.sourceImage.empty()) leaveRootForContainerImport(options.sourceImage);
    // A signer that cannot sign is refused before the source is read, which on a
    // failing drive may be the only read there is; checked with the rights and in
    // the folder that the signing at the end uses.
    if (!options.signer.empty()) checkManifestSigner(options.signer);
    const DriveInfo source = chooseSource(options);
    if (isImageFileSource(source)) {
        logInfo("Target: image file " + pathToUtf8(source.devicePath) + " (" + humanSize(source.sizeBytes) +
                ")");
    } else {
        logInfo("Target: " + diskName(source) + " " + source.model + " (" + humanSize(source.sizeBytes) +
                ")");
    }
    // The raw-bytes note about filesystems waits for the catalogue, which knows
    // which filesystems the image holds.
    for (const std::string& note : driveCapabilityNotes(source)) {
        // Leaves out just the filesystem note; every other capability note is logged now.
        if (note != filesystemPreservationNote()) logWarn("Drive note: " + note);
    }
    checkDestination(options, source);
    // A map that is not this image's is refused before the folder is made; the
    // capture reads it again when it imports the regions.
    if (!options.mapFile.empty()) (void)readDdrescueMapFor(options.mapFile, source.sizeBytes);

    // From here on a failure leaves a folder behind, which a later run with the same name will
    // find and report.
    const std::unique_ptr<ArchiveFolder> folder = createArchiveDirectory(options, source);
    const fs::path directory = folder->path();
    // folder is declared before scope and lock, so it is destroyed after both; all three stay
    // alive until the capture below has returned.
    const ArchiveFolderScope scope(*folder);
    // Taken before the first status and journal are written, so both are written under the lock.
    const CaptureLogLock lock(directory, false);
    // Written before the journal, whose preparation reads the source and may take time or fail;
    // the folder already shows an unfinished capture by then.
    writeArchiveStatus(directory, "in_progress", "checkpointed archive command started");
    CaptureJournal journal = firstJournal(options, source);
    // Stored before the capture starts, so the archive id and source identity are on disk before
    // any source data is committed.
    writeCaptureJournalAtomic(directory, journal);
    return executeCheckpointedCapture(directory, source, options, std::move(journal), false, services);
}

}  // namespace tvn
