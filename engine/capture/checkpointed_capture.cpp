/*
 * Takes an archive folder, a source and a journal through a whole capture and leaves either a
 * finished archive or one marked with why it stopped. run() goes through start(), the first health
 * reading, the imaging and finalize(); the journal carries the state between them and is written
 * to disk at each step a resume must know about. finalize() writes the manifest first, since the
 * catalogue worker, the signature and the inventory all depend on its final bytes, and removes the
 * journal only once the inventory stands. Two pieces of reading run on threads beside the later
 * phases and are collected at the catalog and verify phases. Errors end up in run(), which records
 * them according to whether the journal still exists and throws them on.
 */
#include "capture/checkpointed_capture.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "archive/archive_status.h"
#include "archive/capture_journal.h"
#include "archive/digest.h"
#include "archive/manifest_file.h"
#include "archive/manifest_signature.h"
#include "archive/recovery_docs.h"
#include "archive/sha256_inventory.h"
#include "capture/capture_checkpoints.h"
#include "capture/capture_recovery.h"
#include "capture/provenance.h"
#include "capture/rescue_acquisition.h"
#include "capture/user_file_access.h"
#include "sources/ddrescue_map.h"
#include "sources/drive_advice.h"
#include "sources/drive_health.h"
#include "sources/drive_health_query.h"
#include "sources/image_file_source.h"
#include "sources/read_error_files.h"
#include "util/archive_folder.h"
#include "util/cancel.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/system.h"
#include "util/text.h"
#include "util/version.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// Sent with every phase line; the highest index finalize() passes is 8, for verify.
constexpr int kPhaseTotal = 8;
constexpr const char* kCatalogUnavailableFilename = "image-catalog-unavailable.txt";
constexpr const char* kCatalogFilename = "image-files.tsv";
constexpr const char* kManifestFilename = "manifest.toml";

// Looks, on every way out, that the archive is the invoking user's throughout.
class OwnershipCheck {
public:
    explicit OwnershipCheck(fs::path directory) : directory_(std::move(directory)) {}
    // Runs when run() is left by return or by exception. The object is declared outside run()'s
    // try block, so the check comes after the handlers have written their status and journal.
    ~OwnershipCheck() { checkOwnedByInvokingUser(directory_); }
    OwnershipCheck(const OwnershipCheck&) = delete;
    OwnershipCheck& operator=(const OwnershipCheck&) = delete;

private:
    fs::path directory_;
};

// A value made on a thread of its own while the capture goes on, joined on
// every way out (a capture that fails meanwhile waits for it; a cancel ends it).
// Without a maker nothing runs, and take() throws `without` (or gives an empty
// value when there is none).
template <typename T>
class BackgroundValue {
public:
    // An empty `make` leaves thread_ unstarted and puts `without` where a failure of the thread
    // would go, so take() needs no separate case for it. A null `without` means take() returns the
    // default T.
    BackgroundValue(std::function<T()> make, std::exception_ptr without = nullptr) {
        if (!make) {
            failure_ = without;
            return;
        }
        // The thread writes through `this`, so the object must stay at its address until the join.
        // No lock is needed, because value_ and failure_ are read only after join(), which orders
        // the thread's writes before the reads.
        thread_ = std::thread([this, make = std::move(make)] {
            try {
                value_ = make();
            } catch (...) {
                // An exception that left the thread function would end the process through
                // std::terminate, so it is kept here for take() to rethrow on the caller's thread.
                failure_ = std::current_exception();
            }
        });
    }
    ~BackgroundValue() {
        // Not joinable when no maker was given or take() has already joined. Destroying a
        // std::thread that is still joinable would terminate the process.
        if (thread_.joinable()) thread_.join();
    }
    // Declaring these deleted also keeps the compiler from adding moves, which would leave the
    // running thread writing to the old object.
    BackgroundValue(const BackgroundValue&) = delete;
    BackgroundValue& operator=(const BackgroundValue&) = delete;

    // Waits for the thread; its value, or what it threw.
    T take() {
        if (thread_.joinable()) thread_.join();
        if (failure_) std::rethrow_exception(failure_);
        // Moves the value out, so take() is meant to be called once; a second call would return
        // whatever the move left behind.
        return std::move(value_);
    }

private:
    // Value-initialised, because this is what take() returns when there was neither a maker nor a
    // `without` error.
    T value_{};
    std::exception_ptr failure_;
    std::thread thread_;
};

// The image file catalogue's worker, run while the capture finishes its
// recovery data and inventories: the worker reads only (the manifest and the
// chunks), and its result is installed at the catalogue phase.
std::function<CatalogInstall()> catalogWorker(const CaptureServices& services, const fs::path& dir) {
    // An empty function makes BackgroundValue start no thread, and the error handed in beside it
    // comes out of take() instead.
    if (!services.buildCatalog) return {};
    // `services` is held by reference and must outlive the worker; it does, because finalize()
    // joins the thread before it returns or throws. The folder is copied.
    return [&services, dir] { return services.buildCatalog(dir, executableDirectory() / "tolvane-cli"); };
}

// The final verify's reads of every file already final, made while the
// catalogue's worker still runs, each chunk checked against its recovery set
// in the same read; the verify after the catalogue is installed then reads
// only what came or changed since (the catalogue's own files). It
// only reads, and it decides nothing: whatever it could not confirm, the
// verify reads again and reports. The list is read here, before the
// catalogue's files are listed; when it cannot be, nothing is read ahead.
std::function<CheckedArchive()> earlyInventoryCheck(const fs::path& dir) {
    ArchiveSha256Map listed;
    try {
        // Read on the calling thread, before the worker starts, so the list cannot change under it
        // when the catalogue is installed. A ToolError here costs only the early pass: take() then
        // gives an empty CheckedArchive.
        listed = readArchiveSha256(dir);
    } catch (const ToolError&) {
        return {};
    }
    // The worker owns its copies of the folder path and the list, so it shares neither with the
    // capture's thread.
    return [dir, listed = std::move(listed)] { return checkArchiveAhead(dir, listed); };
}

// Advice sent with the "source-unresponsive" problem; each element is one step for the user.
const std::vector<std::string> kUnresponsiveSteps{
    "Unplug the drive, wait a few seconds, and plug it back in -- a different cable, port or enclosure if "
    "you "
    "have one. A USB bridge that has locked up needs its power removed to recover.",
    "Run `resume` on this archive directory to continue from the last committed chunk; nothing captured so "
    "far "
    "is lost.",
    "If it stops again at the same place after a power-cycle, the drive itself is failing there: try "
    "`--rescue "
    "gentle`, and if this is the only copy of something important, a recovery lab."};

// Advice sent with the "source-disconnected" problem.
const std::vector<std::string> kDisconnectedSteps{
    "Reconnect the drive -- try a different cable or port if it keeps dropping, and let it cool if it drops "
    "only "
    "after running a while.",
    "Run `resume` on this archive directory to continue from the last committed chunk; nothing captured so "
    "far "
    "is lost.",
    "Repeated drops under load usually mean the enclosure or USB bridge, not the disk itself."};

// One run over one archive folder. The source and the services are held by reference and must
// outlive it, while the journal is its own copy, changed in memory and put on disk by
// persistJournal().
class Capture {
public:
    Capture(fs::path dir, const DriveInfo& source, ArchiveOptions options, CaptureJournal journal,
            bool resuming, const CaptureServices& services)
        : dir_(std::move(dir)),
          source_(source),
          options_(std::move(options)),
          journal_(std::move(journal)),
          resuming_(resuming),
          services_(services) {}

    fs::path run();

private:
    void start();
    void recordHealthBefore();
    void recordHealthAfter(ArchiveManifest& manifest);
    void finalize(ImagingOutcome& outcome);
    void writeManifestAndFrameIndex(const ArchiveManifest& manifest, const ImagingOutcome& outcome);
    void completeStatusAndInventories(const ArchiveSha256Map& hashedAsWritten);
    void installCatalog(const ArchiveManifest& manifest, BackgroundValue<CatalogInstall>& catalog);
    void phase(const char* name, int index);
    // Reports with the value 0, since these points belong to phases and not to a chunk or a source
    // position. Does nothing without a hook.
    void point(std::string_view name) const {
        if (services_.faultPoint) services_.faultPoint(name, 0);
    }

    void recordCancel(const std::string& error);
    void recordLostSource(const std::string& error, const char* code, const char* title, const char* status,
                          const std::vector<std::string>& steps);
    void recordFailure(const std::string& error);
    bool writeFailedJournal(const std::string& error);

    fs::path dir_;
    const DriveInfo& source_;
    ArchiveOptions options_;
    // Passed by reference to capturePayload(), so after imaging it holds the chunks, read errors
    // and committed size from which finalize() builds the manifest.
    CaptureJournal journal_;
    bool resuming_;
    const CaptureServices& services_;
    // Set once the journal file is unlinked. From then on the error handlers must not persist the
    // journal, or a finished archive would have one again and look resumable.
    bool journalRemoved_ = false;
    std::optional<DriveHealthRecord> health_;  // set while health evidence is in use
};

constexpr std::uint32_t kHealthTimeoutMs = 5000;
constexpr const char* kDriveHealthFilename = "drive-health.toml";

// A check that is neither "match" nor "mismatch" logs nothing; buildCaptureManifest() leaves it as
// it was when the container declared no hash or none was computed. A mismatch is a warning and
// does not stop the capture.
void logDeclaredHashChecks(const ArchiveManifest& m) {
    auto report = [](const char* name, const std::string& declared, const std::string& check,
                     const std::string& computed) {
        if (check == "match")
            logInfo(std::string("The image container's ") + name + " matches the imported data: " + declared);
        else if (check == "mismatch")
            logWarn(std::string("The image container declares ") + name + " " + declared +
                    ", but the imported data hashes to " + computed +
                    "; the image is damaged or was altered after it was made (recorded in manifest.toml)");
    };
    report("MD5", m.source_md5, m.source_md5_check, m.source_md5_computed);
    report("SHA-1", m.source_sha1, m.source_sha1_check, m.source_sha1_computed);
}

// Assesses afresh on each write, since the record gains its `after` reading between the two calls.
// The code is stored in the caller's record, from which recordHealthAfter() takes it for the
// manifest.
void writeAssessedHealth(const fs::path& dir, DriveHealthRecord& record) {
    const DriveHealthAssessment assessment = assessDriveHealth(record);
    record.assessmentCode = assessment.code;
    record.assessmentDetail = assessment.detail;
    writeDriveHealth(dir, record);
}

std::string diskName(const DriveInfo& source) { return "disk" + std::to_string(source.number); }

// The phase line goes out before the fault point, so a test that stops the process there has
// already been sent the phase's name.
void Capture::phase(const char* name, int index) {
    porcelain::emitPhase(name, index, kPhaseTotal);
    point(std::string("phase:") + name);
}

void Capture::start() {
    logInfo(std::string(resuming_ ? "Resuming" : "Starting") + " archive " + journal_.archive_id + " from " +
            diskName(source_));
    if (resuming_) {
        std::uint64_t count = 0;
        // Errors already in the journal are sent again so that a listener to the resumed run has
        // the full list; the running count starts at 1. The return below skips the imports, which
        // would otherwise append the same regions to the journal a second time.
        for (const CaptureReadError& error : journal_.read_errors)
            porcelain::emitReadError(error.offset, error.length, ++count);
        return;
    }
    // The regions are gathered in the in-memory journal first and then saved with one write, which
    // is left out when there are none.
    for (const BadRegion& region : source_.badRegions)
        appendReadError(journal_, region, 0, "acquisition error recorded by the source image container");
    if (!source_.badRegions.empty())
        persistJournal(dir_, journal_, CaptureState::capturing,
                       "source container acquisition errors imported");
    if (!options_.mapFile.empty()) {
        // Throws before anything is appended if the map does not cover exactly the source's size,
        // so a map of another image leaves no regions in the journal.
        const DdrescueMap map = readDdrescueMapFor(options_.mapFile, source_.sizeBytes);
        const std::vector<BadRegion> regions = map.unreadableRegions();
        for (const BadRegion& region : regions)
            appendReadError(journal_, region, 0,
                            "recorded unreadable by the earlier tool (from its ddrescue map)");
        persistJournal(dir_, journal_, CaptureState::capturing, "ddrescue map imported");
        logInfo("Imported " + std::to_string(regions.size()) + " unreadable region(s) from " +
                pathToUtf8(options_.mapFile));
    }
    if (!options_.provenanceDirectory.empty()) copyProvenanceFolder(dir_, options_.provenanceDirectory);
}

void Capture::recordHealthBefore() {
    // health_ stays empty here, which also makes recordHealthAfter() return at once and leaves the
    // manifest's health fields unset.
    if (options_.skipDriveHealth || isImageFileSource(source_)) return;
    DriveHealthRecord record;
    // A resumed capture finds the file of its earlier run. Loading it keeps the first `before`
    // reading, which the test further down then does not replace, so the comparison spans the
    // whole capture and not just its last part.
    if (fs::exists(dir_ / kDriveHealthFilename)) record = readDriveHealth(dir_);
    record.mediaKind = source_.mediaKind;
    record.bus = source_.bus;
    // An unknown speed is stored as an empty string and not under the name of a speed.
    record.usbSpeed =
        source_.usbLink.speed == UsbSpeed::unknown ? std::string() : usbSpeedName(source_.usbLink.speed);
    record.usbTransport = source_.usbLink.transport;
    if (!record.before) record.before = captureDriveHealth(source_.number, kHealthTimeoutMs);
    writeAssessedHealth(dir_, record);
    // Set last, so health_ holds a record only after its file has been written without an error.
    health_ = std::move(record);
}

void Capture::recordHealthAfter(ArchiveManifest& manifest) {
    if (!health_) return;
    // Replaces an `after` reading that an earlier finalisation may have left in the loaded record.
    health_->after = captureDriveHealth(source_.number, kHealthTimeoutMs);
    writeAssessedHealth(dir_, *health_);
    manifest.source_health_file = kDriveHealthFilename;
    // Hashed after the rewrite above, so the manifest carries the hash of the file's final bytes.
    // Writing the health file again later would make that hash false.
    manifest.source_health_sha256 = hashFileSha256(dir_ / kDriveHealthFilename);
    manifest.source_health_assessment = driveHealthAssessmentName(health_->assessmentCode);
}

void Capture::writeManifestAndFrameIndex(const ArchiveManifest& manifest, const ImagingOutcome& outcome) {
    // Outside the try block: a manifest that cannot be written ends the capture, while the index
    // after it is optional.
    writeManifest(dir_, manifest);
    logInfo("Writing frame index...");
    const fs::path index = dir_ / kFrameIndexFilename;
    try {
        // Both handlers remove whatever was written of the index, so no partial one stays in the
        // archive. A cancel is caught separately because it must stop the capture, where another
        // ToolError only costs the index.
        writeFrameIndex(dir_, buildFrameIndex(dir_, manifest, outcome.framesByChunk, {}));
    } catch (const CancelledError&) {
        (void)unlinkInFolder(index);
        throw;
    } catch (const ToolError& error) {
        (void)unlinkInFolder(index);
        logWarn(
            std::string("could not write the optional frame index (") + error.what() +
            "). The archive is complete and verifiable without it; seeking into the image will decompress "
            "from the start of a chunk instead.");
    }
}

// MANIFEST.sha256 without the journal's line, so that removing the journal
// afterwards leaves the inventory true. Lines keep their order and bytes.
void unlistJournal(const fs::path& dir) {
    const fs::path list = dir / kArchiveSha256Filename;
    const std::string text = detail::readBinaryFile(list);
    // A line is 64 hex digits, two spaces and the file name, so the journal's line is exactly 64
    // characters longer than this suffix.
    const std::string suffix = std::string("  ") + std::string(kCaptureJournalFilename);
    std::string kept;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The end lies just past the newline, or at the end of the text when the last line has
        // none. For "A\nB" the lines are [0,2) and [2,3), so every byte is visited once and the
        // kept lines can be copied unchanged.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + start, end - start);
        std::string_view body = line;
        if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
        // The length is compared first, since substr(64) would throw on a body shorter than 64
        // characters. Requiring the exact length also spares a longer path that merely ends in the
        // journal's name.
        const bool isJournal = body.size() == 64 + suffix.size() && body.substr(64) == suffix;
        if (!isJournal) kept.append(line);
        start = end;
    }
    // Without a journal line nothing was dropped and the sizes agree, so the list is not
    // rewritten.
    if (kept.size() != text.size()) writeFileAtomically(list, kept, "MANIFEST.sha256");
}

// The status, the rescue map, the summary and the inventory are written while the
// journal still exists, so that a crash before the end can be resumed; the
// journal goes last.
void Capture::completeStatusAndInventories(const ArchiveSha256Map& hashedAsWritten) {
    (void)unlinkInFolder(dir_ / "capture.map");
    (void)unlinkInFolder(dir_ / kRescueSpoolFilename);

    std::string detail = options_.skipVerify ? "created with --skip-verify" : "created and ready for verify";
    if (journal_.options.skip_par2)
        detail += "; recovery data not built at capture (see tolvane-cli build-recovery --status)";
    // The status, the map and the summary come before the inventory, because changing a file after
    // its hash is listed would make the list false.
    writeArchiveStatus(dir_, "complete", detail);
    const std::string command = isImageFileSource(source_)
                                    ? std::string("tolvane-cli archive --from-image")
                                    : "tolvane-cli archive --drive " + std::to_string(source_.number);
    // The map covers the bytes committed to chunks, with the journal's read errors as its bad
    // regions.
    writeDdrescueMap(dir_ / "rescue.map", journal_.raw_committed, journalBadRegions(journal_), command);
    services_.writeSummary(dir_, readManifest(dir_));
    writeArchiveSha256(dir_, hashedAsWritten);
    point("inventory-written");
    // Must come before the journal's last write, which changes its bytes and so the hash listed
    // for it, and before its removal, which would leave the list naming a file that is gone.
    unlistJournal(dir_);
    point("journal-unlisted");
    // A stop between this write and the unlink leaves a journal that says the payload is complete.
    persistJournal(dir_, journal_, CaptureState::complete, "archive payload and recovery metadata complete");
    if (unlinkInFolder(captureJournalPath(dir_)) != 0)
        throw ToolError("failed to remove completed capture journal: " + describeSystemError(errno));
    journalRemoved_ = true;
    point("journal-removed");
}

void Capture::installCatalog(const ArchiveManifest& manifest, BackgroundValue<CatalogInstall>& catalog) {
    std::uint64_t total = 0;
    for (const ChunkRecord& chunk : manifest.chunks) total += chunk.raw_covered;
    try {
        // The first call waits for the worker and rethrows its failure; the second runs the
        // installation on this thread. Failures of both halves therefore reach the same handlers.
        const CatalogRefreshResult result = catalog.take()();
        // The catalogue gives no steps of its own here, so one line at 100 percent is sent with
        // the image's covered size as both done and total. An empty image sends none.
        if (porcelain::enabled() && total != 0) porcelain::emitProgress("catalog", 100.0, total, total);
        logInfo("Image catalog: " + std::to_string(result.entries) + " entries" +
                (result.partial ? "; some metadata unavailable" : ""));
        if (filesystemPreservationNoteApplies(result.filesystems))
            logWarn("Drive note: " + filesystemPreservationNote());
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& error) {
        logWarn(std::string("Optional image catalog unavailable: ") + error.what());
        // Without a catalogue nobody knows which filesystems the image holds.
        logWarn("Drive note: " + filesystemPreservationNote());
        // The writes in this handler are not guarded: if the note or its inventory line cannot be
        // written, the capture fails although the catalogue itself is optional.
        writeFileAtomically(
            dir_ / kCatalogUnavailableFilename,
            std::string("The disk image is preserved. File catalog generation did not complete: ") +
                error.what() + "\nRun index-image later from an ordinary user session.\n",
            "catalog status");
        // The full inventory was written in the sha256-list phase, so the note has to be added to
        // it afterwards.
        updateArchiveSha256(dir_, {kCatalogFilename, kCatalogUnavailableFilename});
    }
}

void Capture::finalize(ImagingOutcome& outcome) {
    phase("health", 3);
    ArchiveManifest manifest = buildCaptureManifest(journal_, outcome);
    logDeclaredHashChecks(manifest);
    recordHealthAfter(manifest);
    // The files are looked up on the physical drive by its number, so an image file source gets no
    // rows.
    if (!journal_.read_errors.empty() && !isImageFileSource(source_)) {
        for (const AffectedFile& file : mapBadRegionsToFiles(source_.number, journalBadRegions(journal_))) {
            ArchiveManifest::AffectedFileRecord row;
            row.volume = file.volume;
            row.path = file.path;
            row.file_size = file.size;
            std::vector<BadRegion> regions = file.regions;  // a region met by two extents is listed twice
            std::sort(regions.begin(), regions.end(), [](const BadRegion& a, const BadRegion& b) {
                return a.offset != b.offset ? a.offset < b.offset : a.length < b.length;
            });
            // std::unique drops only neighbours, hence the sort by offset and length. A region of
            // 4096 bytes listed for two extents then adds 4096 to bad_bytes and not 8192.
            regions.erase(std::unique(regions.begin(), regions.end()), regions.end());
            for (const BadRegion& region : regions) row.bad_bytes += region.length;
            manifest.affected_files.push_back(std::move(row));
        }
    }

    phase("manifest", 4);
    writeManifestAndFrameIndex(manifest, outcome);
    // From here on the manifest and the chunks are final: the catalogue's worker
    // reads the archived image beside the last chunk's recovery data, which
    // reads the compressed chunk. The worker trusts a manifest only as
    // MANIFEST.sha256 lists it; until the sha256-list phase writes the whole
    // list, the list names the manifest alone.
    writeFileAtomically(dir_ / kArchiveSha256Filename,
                        hashFileSha256(dir_ / kManifestFilename) + "  " + kManifestFilename + "\n",
                        "MANIFEST.sha256");
    BackgroundValue<CatalogInstall> catalog(
        catalogWorker(services_, dir_),
        std::make_exception_ptr(ToolError("the image file catalogue is not available in this build")));

    // Signing comes after the manifest's last write, since any later change to the manifest would
    // break the detached signature. Without a signer, a signature already in the folder is
    // removed, because it would not belong to the manifest just written.
    if (!options_.signer.empty()) {
        phase("signature", 5);
        signManifestDetached(dir_, options_.signer);
    } else {
        (void)unlinkInFolder(dir_ / kManifestSignatureFilename);
    }
    writeRecoveryDocs(dir_, findToolRoot());

    // The removed allocation-priority cache's blocks are freed only now: freeing them
    // holds up every sync made meanwhile, and the manifest phase syncs many small files.
    outcome.removedCacheFiles.closeInBackground();

    phase("par2", 4);
    // The chunks of this run and their sets were hashed as they were written:
    // the inventory takes those hashes, and the verify below reads them back.
    ArchiveSha256Map hashedAsWritten;
    // Chunks committed before a resume are not in framesByChunk, so no hash is passed on for them
    // as taken while writing.
    for (const ChunkRecord& chunk : journal_.chunks)
        if (outcome.framesByChunk.contains(chunk.filename)) hashedAsWritten[chunk.filename] = chunk.sha256;
    // finish() has to come before generateRecoveryRecords(), which skips the chunks it reports.
    // Without a pipeline the result is empty and every committed chunk's set is built below.
    const BuiltRecoverySets built =
        outcome.recovery ? outcome.recovery->finish(hashedAsWritten) : BuiltRecoverySets{};
    generateRecoveryRecords(dir_, journal_, built, &hashedAsWritten);

    phase("sha256-list", 6);
    completeStatusAndInventories(hashedAsWritten);
    // Every file but the catalogue's is final now, and the journal is gone.
    // The phases keep their order: the verify's progress is reported in its
    // own phase, by the pass that decides.
    BackgroundValue<CheckedArchive> early(options_.skipVerify ? nullptr : earlyInventoryCheck(dir_));

    phase("catalog", 7);
    installCatalog(manifest, catalog);

    phase("verify", 8);
    if (!options_.skipVerify) {
        if (!services_.verify) throw ToolError("no verifier was given to the capture");
        // Starts out empty, meaning nothing is confirmed yet, and stays so if the early pass fails
        // for a reason other than a cancel.
        CheckedArchive checked;
        try {
            checked = early.take();
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception&) {
            // The verify reads every file itself.
        }
        const CaptureVerifyCounts counts = services_.verify(dir_, checked);
        logInfo("Verify OK: " + std::to_string(counts.filesHashed) + " files, " +
                std::to_string(counts.par2Healthy) + "/" + std::to_string(counts.par2Sets) +
                " PAR2 sets healthy");
    }
}

// Returns the archive folder or rethrows the error it recorded. A cancel or a lost source is
// recorded as an interrupted capture, other errors as a failed one; the specific handlers must
// stand before the std::exception one to be reached. Each path closes the log only after its
// recording.
fs::path Capture::run() {
    openLogFile(dir_);
    const OwnershipCheck ownership(dir_);
    try {
        start();
        recordHealthBefore();
        ImagingOutcome outcome = capturePayload(dir_, source_, options_, journal_, services_);
        finalize(outcome);
        logInfo("Archive complete: " + pathToUtf8(dir_));
        closeLogFile();
        return dir_;
    } catch (const CancelledError& error) {
        recordCancel(error.what());
        closeLogFile();
        throw;
    } catch (const SourceUnresponsiveError& error) {
        recordLostSource(error.what(), "source-unresponsive", "The source drive stopped answering",
                         "the source drive stopped answering; reconnect or power-cycle it and resume",
                         kUnresponsiveSteps);
        closeLogFile();
        throw;
    } catch (const DeviceDisconnectedError& error) {
        recordLostSource(error.what(), "source-disconnected", "The source drive disconnected",
                         "the source drive disconnected; reconnect it and resume", kDisconnectedSteps);
        closeLogFile();
        throw;
    } catch (const std::exception& error) {
        recordFailure(error.what());
        closeLogFile();
        throw;
    }
}

// Recording is best effort: nothing here may replace the error being passed on.
bool Capture::writeFailedJournal(const std::string& error) {
    // The result tells the callers whether the stop reached the disk; they make their claims about
    // resuming depend on it.
    try {
        persistJournal(dir_, journal_, CaptureState::failed, error);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void Capture::recordCancel(const std::string& error) {
    // After the journal is gone, as when a cancel comes during the catalog or verify phase, the
    // "complete" status already written stays. If the journal could not be saved, the status does
    // not promise a resume either.
    if (journalRemoved_ || !writeFailedJournal(error)) return;
    try {
        writeArchiveStatus(dir_, "interrupted", "capture is resumable from its last committed chunk");
    } catch (const std::exception&) {
    }
}

void Capture::recordLostSource(const std::string& error, const char* code, const char* title,
                               const char* status, const std::vector<std::string>& steps) {
    // Only the status depends on the journal; the problem and its steps are sent to the user in
    // either case.
    if (!journalRemoved_ && writeFailedJournal(error)) {
        try {
            writeArchiveStatus(dir_, "interrupted", status);
        } catch (const std::exception&) {
        }
    }
    try {
        porcelain::emitProblem(code, title, error, steps);
    } catch (const std::exception&) {
    }
}

void Capture::recordFailure(const std::string& error) {
    // The && keeps writeFailedJournal() from creating a journal again once it has been removed.
    const bool journalWritten = !journalRemoved_ && writeFailedJournal(error);
    bool statusWritten = false;
    try {
        // Tried even without a journal, so a verify that fails at the end turns the "complete"
        // status into "failed".
        writeArchiveStatus(dir_, "failed", error);
        statusWritten = true;
    } catch (const std::exception&) {
    }
    // The capture state is announced only when both the journal and the status are on disk, so a
    // listener is not told of a failed capture that the folder does not show.
    if (journalRemoved_ || !journalWritten || !statusWritten) return;
    try {
        std::error_code ec;
        const fs::path absolute = fs::absolute(dir_, ec);
        porcelain::emitCaptureState("failed", pathToUtf8(ec ? dir_ : absolute), journal_.raw_committed,
                                    journal_.archive_id);
    } catch (const std::exception&) {
    }
}

}  // namespace

DdrescueMap readDdrescueMapFor(const fs::path& mapFile, std::uint64_t imageBytes) {
    DdrescueMap map;
    {
        // Only the read happens while this object lives; the block ends before the size check, so
        // the access it sets up does not extend to the rest of the capture.
        const InvokingUserFileAccess asUser;
        map = readDdrescueMap(mapFile);
    }
    // The sizes must be equal: for an image of 1000000 bytes, a map covering 999488 is refused,
    // and so is one covering 1000448.
    if (map.coveredBytes() != imageBytes)
        throw ToolError("the ddrescue map covers " + std::to_string(map.coveredBytes()) +
                        " bytes but the image is " + std::to_string(imageBytes) +
                        " bytes; it is not the map for this image");
    return map;
}

// Takes the options from the journal and not from the command line, so a resumed capture describes
// itself with the settings it was started with. It writes no files; finalize() adds the health
// fields and affected files to the result before saving it.
ArchiveManifest buildCaptureManifest(const CaptureJournal& j, const ImagingOutcome& outcome) {
    const CaptureStoredOptions& o = j.options;
    ArchiveManifest m;
    m.tool_name = kToolName;
    m.tool_version = kToolVersion;
    m.capture_date_utc = j.created_utc;
    m.machine = j.machine;
    m.archive_id = j.archive_id;
    m.label = o.label;
    m.host_os = hostOperatingSystem();
    m.physical_drive_number = j.source.drive_number;
    m.model = j.source.model;
    m.serial = j.source.serial;
    m.bus_type = j.source.bus_type;
    m.size_bytes = j.source.size_bytes;
    m.sector_size = j.source.sector_size;
    m.source_kind = o.source_image.empty() ? "physical-drive" : "image-file";
    if (!o.source_image.empty()) {
        m.source_image_path = displayText(o.source_image);
        m.container_format = o.source_image_format;
        m.disk_uuid = o.source_image_disk_uuid;
        m.creator = o.source_image_creator;
        m.physical_sector_size = o.source_image_physical_sector_size;
        m.source_md5 = o.source_image_md5;
        m.source_sha1 = o.source_image_sha1;
        // Needs both a declared and a computed hash; otherwise the check stays unset. The
        // comparison is of plain strings, so both must be in the same letter case to match.
        if (!m.source_md5.empty() && !outcome.rawMd5.empty()) {
            m.source_md5_check = outcome.rawMd5 == m.source_md5 ? "match" : "mismatch";
            m.source_md5_computed = outcome.rawMd5;
        }
        if (!m.source_sha1.empty() && !outcome.rawSha1.empty()) {
            m.source_sha1_check = outcome.rawSha1 == m.source_sha1 ? "match" : "mismatch";
            m.source_sha1_computed = outcome.rawSha1;
        }
        m.case_number = o.source_image_case_number;
        m.evidence_number = o.source_image_evidence_number;
        m.examiner = o.source_image_examiner;
        m.description = o.source_image_description;
        m.acquired_date = o.source_image_acquired_date;
        m.map_file = displayText(o.source_map);
    }
    m.compression = o.compression;
    m.compression_level = o.compression_level;
    m.compression_workers = o.compression_workers;
    m.compression_long_distance = o.compression_long_distance;
    m.chunk_size = o.chunk_size;
    m.frame_span_bytes = o.frame_span_bytes;
    m.image_base_name = o.image_base_name;
    m.raw_image_size = j.raw_committed;
    m.raw_image_sha256 = outcome.rawSha256;
    m.chunks = j.chunks;
    m.par2_redundancy_percent = o.par2_redundancy_percent;
    // Says what was asked for: the manifest is saved before the par2 phase has finished the sets.
    // A failure to build one ends the capture with an error.
    m.par2_generated = !o.skip_par2;
    m.consistency_requested = j.consistency.requested_mode;
    m.consistency_result = j.consistency.effective_mode;
    m.consistency_volumes = outcome.consistencyVolumes;
    // The values are matched to the record's fields by position, so the order here must follow the
    // record's declaration; several look alike in type, and a swap could compile unnoticed.
    for (const SnapshotRange& s : j.snapshots)
        m.consistency_snapshots.push_back({s.volume, s.mount_points, s.offset, s.length, s.source,
                                           s.taken_utc, s.from_raw_offset, s.bitlocker, s.detail});
    m.rescue_mode = j.rescue.mode;
    m.rescue_read_order = j.rescue.read_order;
    m.rescue_priority_cached_bytes = j.rescue.priority_cached_bytes;
    m.rescue_priority_failed_bytes = j.rescue.priority_failed_bytes;
    m.rescue_passes = j.rescue.completed_passes;
    m.rescue_recovered_bytes = j.rescue.bytes_recovered;
    m.rescue_final_bad_bytes = j.rescue.bytes_unrecoverable;
    m.rescue_timeouts = j.rescue.timeouts;
    // The manifest names its signature file before that file exists, because the signature is made
    // over the finished manifest.
    if (!o.signer_fingerprint.empty()) {
        m.signature_scheme = "cms-detached-v1";
        m.signature_file = kManifestSignatureFilename;
        m.signature_signer_fingerprint = normalizeCertificateFingerprint(o.signer_fingerprint);
    }
    for (const CaptureReadError& error : j.read_errors) m.read_errors.push_back({error.offset, error.length});
    m.notes = o.notes;
    m.provenance = {o.provenance_owner,     o.provenance_computer,     o.provenance_in_use_from,
                    o.provenance_in_use_to, o.provenance_why_archived, o.provenance_contents_summary};
    return m;
}

fs::path executeCheckpointedCapture(const fs::path& archiveDirectory, const DriveInfo& source,
                                    ArchiveOptions options, CaptureJournal journal, bool resuming,
                                    const CaptureServices& services) {
    // A root capture into a folder its user owns writes only through this descriptor.
    const ArchiveFolder folder(archiveDirectory);
    // Declared before the capture so that the folder and its scope outlast it, including the error
    // handlers and the ownership check that run as run() is left.
    const ArchiveFolderScope scope(folder);
    Capture capture(archiveDirectory, source, std::move(options), std::move(journal), resuming, services);
    return capture.run();
}

}  // namespace tvn
