#include "capture/resume_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "archive/archive_status.h"
#include "archive/capture_reconcile.h"
#include "archive/manifest_signature.h"
#include "capture/archive_command.h"
#include "capture/capture_source_drive.h"
#include "capture/checkpointed_capture.h"
#include "capture/chunk_sink.h"
#include "capture/user_file_access.h"
#include "sources/drive_enumeration.h"
#include "sources/image_file_source.h"
#include "util/archive_folder.h"
#include "util/durable.h"
#include "util/elevation.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

CaptureJournal readCheckedJournal(const fs::path& dir, const ResumeOptions& options) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(captureJournalPath(dir), ec)) &&
        archiveStatusState(dir) == "complete" && fs::exists(fs::symlink_status(dir / "manifest.toml", ec)))
        throw ToolError("the archive in " + pathToUtf8(dir) + " is complete; there is no capture to resume");
    CaptureJournal journal = readCaptureJournal(dir);
    if (journal.state == CaptureState::complete) throw ToolError("the capture is already complete");
    if (!options.retryArchiveId.empty() &&
        (journal.state != CaptureState::failed || journal.archive_id != options.retryArchiveId))
        throw ToolError("this directory no longer contains the matching failed capture");
    return journal;
}

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

DriveInfo findImageSource(const CaptureJournal& journal, const ResumeOptions& resume,
                          const ArchiveOptions& options) {
    DriveInfo image;
    {
        const InvokingUserFileAccess asUser;
        image = describeImageFile(utf8ToPath(journal.source.device_path));
    }
    if (image.sizeBytes != journal.source.size_bytes)
        throw ToolError("the image file is " + std::to_string(image.sizeBytes) +
                        " bytes but the capture was of " + std::to_string(journal.source.size_bytes) +
                        " bytes; refusing to resume from a different file");
    std::string why;
    if (!resumeSourceMatches(journal.source, image, &why)) {
        if (!resume.allowSourceMismatch)
            throw ToolError("image source identity changed: " + why +
                            "; refusing to combine it with earlier captured bytes");
        logWarn("Resuming despite changed image source: " + why);
    }
    validateTargetDrive(image, options);
    return image;
}

// The folder an archive folder was made in, as a capture's --out names it.
fs::path outputFolderOf(fs::path archive) {
    if (!archive.has_filename()) archive = archive.parent_path();
    const fs::path parent = archive.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Resume has no --allow-system-drive, so the archive command's refusal, which
// names that option, would send the user nowhere: a system drive the options
// do not allow is refused with what the user can do instead.
void checkResumedDrive(const DriveInfo& drive, const CaptureJournal& journal, const ResumeOptions& resume,
                       const ArchiveOptions& options) {
    if (drive.isSystemDrive && !options.allowSystemDrive) {
        const std::string number = std::to_string(drive.number);
        const std::string why =
            journal.options.allow_system_drive
                ? "its capture journal is not root's own, and only a capture that root started itself, "
                  "not for a user, may be resumed on the system drive"
                : "the capture was not started with --allow-system-drive";
        throw ToolError("refusing to resume the capture of the system drive (disk" + number + "): " + why +
                        ". Start the capture again instead: `tolvane-cli archive --drive " + number +
                        " --allow-system-drive --consistency live --out " +
                        pathToUtf8(outputFolderOf(resume.archiveDirectory)) + "`");
    }
    validateTargetDrive(drive, options);
}

DriveInfo findDriveSource(const CaptureJournal& journal, const ResumeOptions& resume,
                          const ArchiveOptions& options) {
    if (resume.allowSourceMismatch && resume.driveNumber < 0)
        throw ToolError("--allow-source-mismatch requires an explicit --drive");
    if (!resume.allowSourceMismatch && !captureSourceHasStrongIdentity(journal.source))
        throw ToolError(
            "capture journal has no strong source identifier (serial number or readable source fingerprint); "
            "use "
            "--drive N --allow-source-mismatch to choose the source explicitly");
    const std::vector<DriveInfo> drives = enumerateDrives();
    if (resume.driveNumber < 0) {
        std::vector<const DriveInfo*> candidates;
        for (const DriveInfo& drive : drives)
            if (!drive.unresponsive && resumeSourceMatches(journal.source, drive, nullptr))
                candidates.push_back(&drive);
        if (candidates.empty())
            throw ToolError("no connected physical drive matches the capture journal source identity");
        if (candidates.size() > 1)
            throw ToolError("multiple drives match the capture journal; pass --drive N to select one");
        checkResumedDrive(*candidates.front(), journal, resume, options);
        return *candidates.front();
    }
    const auto found = std::find_if(drives.begin(), drives.end(),
                                    [&](const DriveInfo& d) { return d.number == resume.driveNumber; });
    if (found == drives.end())
        throw ToolError("physical drive " + std::to_string(resume.driveNumber) + " not found");
    if (resume.allowSourceMismatch) {
        logWarn("source identity mismatch override is active");
    } else {
        std::string why;
        if (!resumeSourceMatches(journal.source, *found, &why))
            throw ToolError("refusing to resume from a different source: " + why);
    }
    checkResumedDrive(*found, journal, resume, options);
    return *found;
}

void removeEarlierRecoveryFiles(const fs::path& dir, const CaptureJournal& journal) {
    std::uint64_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!isCommittedChunkRecoveryFile(name, journal) || !it->is_regular_file(ec) || it->is_symlink(ec))
            continue;
        if (::unlink(it->path().c_str()) != 0)
            throw ToolError("failed to remove earlier recovery file " + pathToUtf8(it->path()) + ": " +
                            describeSystemError(static_cast<unsigned>(errno)));
        ++removed;
    }
    if (ec) throw ToolError("cannot list the archive directory " + pathToUtf8(dir) + ": " + ec.message());
    if (removed != 0)
        logInfo("Removed " + std::to_string(removed) +
                " recovery file(s) from the earlier attempt; they are rebuilt at finalization");
}

// "<name>.tolvane-tmp.<pid>.<n>": a metadata file whose durable write was cut short.
bool isInterruptedWrite(const std::string& name) { return parseWriterTemporary(name).has_value(); }

// Removes the temporaries of metadata writes a killed run left at the top level
// and in specs/; the finalisation writes those files again whole.
void removeInterruptedWrites(const fs::path& dir) {
    std::uint64_t removed = 0;
    for (const fs::path& folder : {dir, dir / "specs"}) {
        std::error_code ec;
        // A specs "folder" that is a link leads out of the archive: nothing is removed there.
        if (fs::is_symlink(fs::symlink_status(folder, ec))) continue;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!isInterruptedWrite(name) || it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
            if (::unlink(it->path().c_str()) != 0)
                throw ToolError("failed to remove incomplete capture artifact " + pathToUtf8(it->path()) +
                                ": " + describeSystemError(static_cast<unsigned>(errno)));
            ++removed;
        }
    }
    if (removed != 0)
        logWarn("Removed " + std::to_string(removed) + " interrupted metadata write(s) before resume");
}

// The first line of ARCHIVE_STATUS.txt, without its line end.
std::string firstStatusLine(const fs::path& dir) {
    std::string text;
    try {
        text = readArchiveStatusText(dir);
    } catch (const ToolError&) {
        return {};
    }
    return text.substr(0, text.find('\n'));
}

// A journal only root could have written: root's file in a folder of root's that
// no one else can change. Any other may have been edited by the folder's owner.
// Judged on the folder held, so a folder swapped after the journal was read
// cannot pass for root's.
bool journalIsRootsOwn(const ArchiveFolder& held, const fs::path& dir) {
    struct stat folder {};
    struct stat journal {};
    return ::fstat(held.fd(), &folder) == 0 && S_ISDIR(folder.st_mode) && folder.st_uid == 0 &&
           (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           ::fstatat(held.fd(), captureJournalPath(dir).filename().c_str(), &journal, AT_SYMLINK_NOFOLLOW) ==
               0 &&
           S_ISREG(journal.st_mode) && journal.st_uid == 0;
}

}  // namespace

bool resumeSourceMatches(const CaptureSourceIdentity& recorded, const DriveInfo& drive, std::string* why) {
    std::string reason;
    bool matches = false;
    if (!captureSourceHasStrongIdentity(recorded)) {
        reason = "the capture journal has no serial number or readable source fingerprint";
    } else {
        CaptureSourceIdentity withoutSamples = recorded;
        withoutSamples.first_sample_sha256.clear();
        withoutSamples.last_sample_sha256.clear();
        matches = captureSourceMatches(withoutSamples, drive, &reason);
        if (matches && (!recorded.first_sample_sha256.empty() || !recorded.last_sample_sha256.empty()))
            matches = captureSourceMatches(recorded, sourceIdentityWithSamples(drive), &reason);
    }
    if (why != nullptr) *why = matches ? std::string() : reason;
    return matches;
}

bool isCommittedChunkRecoveryFile(const std::string& name, const CaptureJournal& journal) {
    std::string_view rest = name;
    constexpr std::string_view kPartial = ".partial";
    constexpr std::string_view kPar2 = ".par2";
    if (rest.ends_with(kPartial)) rest.remove_suffix(kPartial.size());
    if (rest.size() <= kPar2.size() || !rest.ends_with(kPar2)) return false;
    rest.remove_suffix(kPar2.size());
    const std::size_t vol = rest.rfind(".vol");
    if (vol != std::string_view::npos) {
        const std::string_view counts = rest.substr(vol + 4);
        const std::size_t plus = counts.find('+');
        if (plus != std::string_view::npos && allDigits(counts.substr(0, plus)) &&
            allDigits(counts.substr(plus + 1)))
            rest = rest.substr(0, vol);
    }
    for (const ChunkRecord& chunk : journal.chunks)
        if (chunk.filename == rest) return true;
    return false;
}

void validateRetryDirectory(const fs::path& dir, const CaptureJournal& journal) {
    const CaptureStoredOptions& o = journal.options;
    if (o.image_base_name != kCaptureImageBaseName)
        throw ToolError("failed capture has an unexpected image name");
    std::set<std::string> allowed{"archive.log",       "capture-state.toml", "ARCHIVE_STATUS.txt",
                                  "drive-health.toml", "capture.map",        "capture-rescue.raw.partial"};
    if (o.allocation_priority) {
        allowed.insert("allocation-order.txt");
        allowed.insert("allocation-acquisitions.txt");
    }
    for (std::size_t i = 0; i < journal.chunks.size(); ++i) {
        if (journal.chunks[i].filename != captureChunkName(kCaptureImageBaseName, i + 1))
            throw ToolError("failed capture has an unexpected chunk name");
        allowed.insert(journal.chunks[i].filename);
    }
    const CaptureTransaction& t = journal.transaction;
    if (t.active) {
        const std::string expected = captureChunkName(kCaptureImageBaseName, journal.chunks.size() + 1);
        if (t.sequence != journal.chunks.size() + 1 || t.final_filename != expected ||
            t.partial_filename != expected + ".partial")
            throw ToolError("failed capture has an unexpected chunk transaction");
        allowed.insert(t.final_filename);
        allowed.insert(t.partial_filename);
    }

    const auto unexpected = [](const fs::path& path) {
        return ToolError("unexpected artifact in failed capture: " + pathToUtf8(path));
    };
    const auto requireOrdinaryFile = [&](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
            throw unexpected(path);
    };
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
    if (ec) throw ToolError("cannot list the archive directory " + pathToUtf8(dir) + ": " + ec.message());
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw ToolError("cannot list the archive directory " + pathToUtf8(dir) + ": " + ec.message());
        const fs::path path = it->path();
        const fs::path relative = path.lexically_relative(dir);
        const std::string top = relative.begin()->string();
        if (it->is_symlink(ec)) throw unexpected(path);
        if (it.depth() == 0) {
            if (top == "provenance") {
                if (!it->is_directory(ec)) throw unexpected(path);
            } else if (top == "capture-priority-cache" || top.starts_with("allocation-broker-")) {
                // A worker run that failed leaves its broker folder for the completed capture to remove.
                if (!o.allocation_priority || !it->is_directory(ec)) throw unexpected(path);
            } else if (allowed.count(top) != 0 ||
                       (!o.skip_par2 && isCommittedChunkRecoveryFile(top, journal))) {
                requireOrdinaryFile(path);
            } else {
                throw unexpected(path);
            }
            continue;
        }
        if (top == "provenance") {
            if (!it->is_directory(ec)) requireOrdinaryFile(path);
            continue;
        }
        const std::string name = path.filename().string();
        if (top.starts_with("allocation-broker-")) {
            const std::string_view response = "allocation-response.bin.";
            const bool responseFile = name == "allocation-response.partial" ||
                                      (name.starts_with(response) && name.size() > response.size() &&
                                       allDigits(std::string_view(name).substr(response.size())));
            if (it.depth() != 1 || !responseFile) throw unexpected(path);
            requireOrdinaryFile(path);
            continue;
        }
        // Inside capture-priority-cache: its index and range files, nothing deeper.
        const bool rangeFile = name.starts_with("range-") && name.ends_with(".raw") &&
                               allDigits(std::string_view(name).substr(6, name.size() - 10));
        if (it.depth() != 1 || (name != "index.txt" && !rangeFile)) throw unexpected(path);
        requireOrdinaryFile(path);
    }
    if (ec) throw ToolError("cannot list the archive directory " + pathToUtf8(dir) + ": " + ec.message());
    if (firstStatusLine(dir) != "state=failed") throw ToolError("retry requires the failed archive status");
}

fs::path resumeArchive(const ResumeOptions& resume, const CaptureServices& services) {
    const fs::path& dir = resume.archiveDirectory;
    if (dir.empty()) throw ToolError("resume requires an archive directory");
    const bool retry = !resume.retryArchiveId.empty();
    if (retry) {
        if (resume.allowSourceMismatch || resume.driveNumber >= 0 || !resume.signer.empty())
            throw ToolError("archive retry uses the original capture settings");
        if (isLinkOrReparsePoint(dir) || isLinkOrReparsePoint(captureJournalPath(dir)))
            throw ToolError("capture resume requires an ordinary archive directory and journal");
    }
    if (const CaptureJournal first = readCheckedJournal(dir, resume); first.source.bus_type == "ImageFile")
        leaveRootForContainerImport(utf8ToPath(first.source.device_path));
    // Every read and write of the resume from here on, the journal it goes by
    // included, reaches the folder through the descriptor held.
    const ArchiveFolder folder(dir);
    const ArchiveFolderScope scope(folder);
    const CaptureLogLock lock(dir, retry);
    CaptureJournal journal = readCheckedJournal(dir, resume);
    if (retry) validateRetryDirectory(dir, journal);

    ArchiveOptions options = archiveOptionsFromJournal(journal);
    if (!resume.signer.empty()) options.signer = resume.signer;
    // As a new capture does: the signer, given now or kept in the journal, is
    // checked before the source is read and before the journal changes.
    if (!options.signer.empty()) checkManifestSigner(options.signer);
    // Its owner may have edited it: root then images the drive it identifies only as a new
    // capture without --allow-system-drive would, never the system drive.
    if (journal.source.bus_type != "ImageFile" && isRunningElevated() && !journalIsRootsOwn(folder, dir))
        options.allowSystemDrive = false;
    const DriveInfo source = journal.source.bus_type == "ImageFile"
                                 ? findImageSource(journal, resume, options)
                                 : findDriveSource(journal, resume, options);

    const CaptureReconcileResult reconciled = reconcileCaptureArtifacts(dir, journal, !retry);
    if (!reconciled.removedArtifacts.empty())
        logWarn("Removed " + std::to_string(reconciled.removedArtifacts.size()) +
                " incomplete capture artifact(s) before resume");
    if (!retry) removeInterruptedWrites(dir);
    removeEarlierRecoveryFiles(dir, journal);

    if (!resume.signer.empty()) {
        journal.options.signer_fingerprint = resume.signer;
        journal.updated_utc = isoTimestampUtc();
        writeCaptureJournalAtomic(dir, journal);
    }
    return executeCheckpointedCapture(dir, source, std::move(options), std::move(journal), true, services);
}

}  // namespace tvn
