#include "verify/repair_pass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "archive/archive_confinement.h"
#include "archive/archive_status.h"
#include "archive/digest.h"
#include "archive/frame_index.h"
#include "archive/manifest.h"
#include "archive/manifest_file.h"
#include "archive/rewrite_guard.h"
#include "archive/sha256_inventory.h"
#include "par2/par2_engine.h"
#include "util/archive_folder.h"
#include "util/cancel.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/system.h"
#include "util/text.h"
#include "verify/archive_verify.h"
#include "verify/replica.h"
#include "verify/summary_text.h"

namespace tvn {
namespace {

constexpr int kPhaseCount = 4;

// Keeps ARCHIVE_STATUS.txt and MANIFEST.sha256 in step while the pass changes
// the archive: every status written is entered in the list at once, and the
// files the pass changed are entered when it fails, so a later verify reports
// the archive's real state rather than a mismatch the repair caused.
class ArchiveBookkeeping {
public:
    ArchiveBookkeeping(std::filesystem::path archive, ArchiveRewriteGuard guard)
        : archive_(std::move(archive)), guard_(std::move(guard)) {}

    const ArchiveRewriteGuard& guard() const { return guard_; }

    void noteChanged(const std::filesystem::path& file) { changed_.insert(relativeName(file)); }
    void noteRemoved(const std::filesystem::path& file) {
        changed_.insert(relativeName(file));
        removed_.insert(relativeName(file));
    }

    void writeStatus(std::string_view state, std::string_view detail) {
        writeArchiveStatus(archive_, state, detail);
        relist({kArchiveStatusFilename});
    }

    // After a full rewrite the list holds every file as it is now.
    void listRewritten() {
        changed_.clear();
        removed_.clear();
        refreshGuard();
    }

    // Never throws: the pass is already failing with its own error.
    void recordFailure(const std::string& message) {
        try {
            writeArchiveStatus(archive_, "failed", "repair failed: " + message);
        } catch (const std::exception&) {
            return;  // the old status and its list entry still agree
        }
        changed_.insert(kArchiveStatusFilename);
        try {
            relist(changed_);
        } catch (const std::exception& error) {
            logWarn(std::string("could not bring MANIFEST.sha256 up to date after "
                                "the failed repair: ") +
                    error.what());
        }
    }

private:
    void refreshGuard() { guard_.priorListSha256 = hashFileSha256(archive_ / kArchiveSha256Filename); }

    std::string relativeName(const std::filesystem::path& file) const {
        return genericPathUtf8(file.lexically_relative(archive_));
    }

    // Enters the named files as they are now: changed and new files with their
    // hashes, and files this pass removed dropped. A named file that is absent
    // without this pass having removed it keeps its entry, so the loss still
    // shows. Dropping needs a list that agrees with the archive otherwise; when
    // it does not, the files present are still entered.
    void relist(const std::set<std::string>& names) {
        std::vector<std::pair<std::string, std::string>> present;
        std::vector<std::string> update;
        bool dropsSome = false;
        for (const std::string& name : names) {
            std::error_code ec;
            if (std::filesystem::is_regular_file(archive_ / utf8ToPath(name), ec)) {
                present.emplace_back(name, hashFileSha256(archive_ / utf8ToPath(name)));
                update.push_back(name);
            } else if (removed_.count(name) != 0) {
                dropsSome = true;
                update.push_back(name);
            }
        }
        if (dropsSome) {
            try {
                updateArchiveSha256Guarded(archive_, guard_, update);
                refreshGuard();
                return;
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError&) {
                // Falls back to entering the files that are present.
            }
        }
        if (present.empty()) return;
        detail::requireRewriteGuardStillHolds(archive_, guard_);
        addArchiveSha256Entries(archive_, present, guard_.priorListSha256);
        refreshGuard();
    }

    std::filesystem::path archive_;
    ArchiveRewriteGuard guard_;
    std::set<std::string> changed_;
    std::set<std::string> removed_;  // files this pass deleted
};

// The regular files of chunk `name`'s recovery set in `directory`: ".par2"
// files whose names start with name + ".".
bool isSetMember(const std::filesystem::directory_entry& entry, const std::string& name,
                 std::error_code& ec) {
    const std::string fileName = pathToUtf8(entry.path().filename());
    if (entry.path().extension() != ".par2" || fileName.rfind(name + ".", 0) != 0) return false;
    return entry.is_regular_file(ec);
}

// Why the set of `name` no longer matches the list as it stood before the
// repair; empty when every member matches.
std::string staleSetReason(const std::filesystem::path& archive, const std::filesystem::path& recoveryDir,
                           const std::string& name) {
    std::error_code ec;
    std::filesystem::directory_iterator it(recoveryDir, ec);
    if (ec) return "cannot enumerate recovery directory: " + ec.message();
    const std::string fileName = pathToUtf8(utf8ToPath(name).filename());
    bool anyMember = false;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return "cannot enumerate recovery directory: " + ec.message();
        std::error_code typeError;
        if (!isSetMember(*it, fileName, typeError)) {
            if (typeError) return "cannot inspect PAR2 set member: " + typeError.message();
            continue;
        }
        const std::filesystem::path relative = it->path().lexically_relative(archive);
        if (relative.empty()) return "cannot resolve PAR2 member path: " + pathToUtf8(it->path());
        std::string reason;
        if (!archiveFileMatchesStoredSha256(archive, relative, reason))
            return genericPathUtf8(relative) + ": " + reason;
        anyMember = true;
    }
    if (ec) return "cannot enumerate recovery directory: " + ec.message();
    return anyMember ? std::string() : "no PAR2 set members found";
}

void removeSetFiles(const std::filesystem::path& recoveryDir, const std::string& name,
                    ArchiveBookkeeping& bookkeeping) {
    std::error_code ec;
    if (!std::filesystem::is_directory(recoveryDir, ec)) return;
    std::vector<std::filesystem::path> stale;
    std::filesystem::directory_iterator it(recoveryDir, ec);
    const std::string fileName = pathToUtf8(utf8ToPath(name).filename());
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (isSetMember(*it, fileName, typeError)) stale.push_back(it->path());
    }
    for (const std::filesystem::path& file : stale) {
        const int error = unlinkInFolder(file);
        bookkeeping.noteRemoved(file);
        if (error != 0 && error != ENOENT)
            throwSystemError(static_cast<unsigned>(error),
                             "failed to remove stale PAR2 file " + pathToUtf8(file));
    }
}

void noteSetFiles(const std::filesystem::path& recoveryDir, const std::string& name,
                  ArchiveBookkeeping& bookkeeping) {
    std::error_code ec;
    std::filesystem::directory_iterator it(recoveryDir, ec);
    const std::string fileName = pathToUtf8(utf8ToPath(name).filename());
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (isSetMember(*it, fileName, typeError)) bookkeeping.noteChanged(it->path());
    }
}

constexpr const char* kManifestFilename = "manifest.toml";

// Chunks get recovery sets named after them beside them, so only plain names
// (no folder part) are repaired, and none may be a link.
void requireRepairableNames(const std::filesystem::path& archive, const ArchiveManifest& manifest) {
    for (const ChunkRecord& chunk : manifest.chunks) {
        if (!isPlainArchiveFileName(chunk.filename))
            throw ToolError("manifest.toml names the chunk '" + chunk.filename +
                            "', which has a folder part; repair only works on chunks named plainly");
        requireNoLinkInsideArchive(archive, chunk.filename, "chunk");
    }
}

// What the repair regenerates itself: the chunks, their recovery files, the
// frame index, the status file and the two survival documents (restored by the
// rewrite guard). Everything else listed must keep its listed bytes.
bool ownedByRepair(const std::filesystem::path& archive, const std::filesystem::path& recoveryDir,
                   const ArchiveManifest& manifest, const std::string& name) {
    if (name == kArchiveStatusFilename || name == kFrameIndexFilename || name == "RECOVERY.md" ||
        name == "README.txt")
        return true;
    std::string prefix = genericPathUtf8(recoveryDir.lexically_relative(archive));
    prefix = prefix.empty() || prefix == "." ? std::string() : prefix + "/";
    for (const ChunkRecord& chunk : manifest.chunks) {
        if (name == chunk.filename) return true;
        if (name.size() > 5 && name.ends_with(".par2") && name.starts_with(prefix + chunk.filename + "."))
            return true;
    }
    return false;
}

// Copies `source` into the archive as `target` through an exclusive temporary
// beside it; true when the copy has the promised hash and replaced the target.
bool copyListedFile(const std::filesystem::path& source, const std::filesystem::path& target,
                    const std::string& sha256) {
    const FileDescriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.isOpen()) return false;
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const std::filesystem::path temporary =
        target.parent_path() /
        utf8ToPath("." + pathToUtf8(target.filename()) + ".repair-" + std::to_string(::getpid()));
    FileDescriptor out = openInFolder(temporary, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!out.isOpen()) throwLastSystemError("cannot create " + pathToUtf8(temporary));
    struct RemoveUnlessKept {
        const std::filesystem::path& path;
        bool keep = false;
        ~RemoveUnlessKept() {
            if (!keep) (void)unlinkInFolder(path);
        }
    } cleanup{temporary};
    Sha256 hash;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        throwIfCancelled("restoring a listed file from a copy");
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        hash.update(buffer.data(), static_cast<std::size_t>(n));
        if (const int error = writeFully(out.get(), buffer.data(), static_cast<std::size_t>(n)); error != 0)
            throwSystemError(static_cast<unsigned>(error), "write failed on " + pathToUtf8(temporary));
    }
    if (hash.finalizeHex() != sha256) return false;
    if (::fsync(out.get()) != 0) throwLastSystemError("cannot flush " + pathToUtf8(temporary));
    if (!out.close()) throwLastSystemError("cannot close " + pathToUtf8(temporary));
    renameReplace(temporary, target, "cannot replace " + pathToUtf8(target));
    cleanup.keep = true;
    return true;
}

// A listed file the repair does not own must hold the bytes the list as it was
// promises; else a copy of the archive that holds them supplies them, or the
// repair stops naming the file rather than entering edited bytes in the list.
// True when a copy supplied the file.
bool ensureListedBytes(const std::filesystem::path& archive, const std::string& name,
                       const std::string& sha256, const std::vector<std::filesystem::path>& replicas) {
    requireNoLinkInsideArchive(archive, name, "listed file");
    const std::filesystem::path path = archive / utf8ToPath(name);
    std::string why;
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    if (!std::filesystem::exists(status)) {
        why = "it is missing";
    } else if (!std::filesystem::is_regular_file(status)) {
        why = "it is not a regular file";
    } else {
        try {
            const std::string actual = hashArchiveFileSha256(archive, utf8ToPath(name));
            if (actual == sha256) return false;
            why = "its SHA-256 is " + actual + ", the list says " + sha256;
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& error) {
            why = error.what();
        }
    }
    for (const std::filesystem::path& replica : replicas) {
        try {
            requireNoLinkInsideArchive(replica, name, "listed file");
            createFoldersInFolder(path.parent_path());
            if (copyListedFile(replica / utf8ToPath(name), path, sha256)) {
                logInfo("Restored " + name + " from replica " + pathToUtf8(replica) +
                        " (it did not match MANIFEST.sha256)");
                return true;
            }
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& error) {
            logWarn("Replica " + pathToUtf8(replica) + " cannot supply " + name + ": " + error.what());
        }
    }
    throw ToolError(
        name + " does not match MANIFEST.sha256 (" + why +
        "). Repair does not rewrite this file or enter changed bytes in the list: run repair with "
        "--replica <copy of this archive> holding the listed " +
        name + ", or put it back by hand");
}

// The lists of the copies given with --replica, read once each when first needed.
class ReplicaLists {
public:
    explicit ReplicaLists(const std::vector<std::filesystem::path>& replicas) : replicas_(replicas) {
        lists_.resize(replicas.size());
    }

    std::size_t size() const { return replicas_.size(); }
    const std::filesystem::path& replica(std::size_t i) const { return replicas_[i]; }
    // The copy's list; empty (with a warning) when it cannot be read.
    const ArchiveSha256Map& list(std::size_t i) {
        if (!lists_[i]) {
            try {
                lists_[i] = readArchiveSha256(replicas_[i]);
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError& error) {
                logWarn("Replica " + pathToUtf8(replicas_[i]) +
                        " has no usable MANIFEST.sha256: " + error.what());
                lists_[i].emplace();
            }
        }
        return *lists_[i];
    }

private:
    const std::vector<std::filesystem::path>& replicas_;
    std::vector<std::optional<ArchiveSha256Map>> lists_;
};

// A file that the archive's list does not name, or names nowhere though every
// archive lists it: a copy whose own list holds it supplies its bytes, which
// then enter this list; otherwise the repair stops naming the file, so that an
// edited or added file never becomes part of the archive's promise.
enum class Listing { required, unlisted };

void requireListedOrFromCopy(const std::filesystem::path& archive, const std::string& name,
                             ArchiveSha256Map& listed, ReplicaLists& replicas, Listing listing) {
    requireNoLinkInsideArchive(archive, name, "unlisted file");
    const std::filesystem::path path = archive / utf8ToPath(name);
    for (std::size_t i = 0; i < replicas.size(); ++i) {
        const std::filesystem::path& replica = replicas.replica(i);
        try {
            const ArchiveSha256Map& list = replicas.list(i);
            const auto entry = list.find(name);
            if (entry == list.end()) continue;
            requireNoLinkInsideArchive(replica, name, "listed file");
            createFoldersInFolder(path.parent_path());
            if (copyListedFile(replica / utf8ToPath(name), path, entry->second)) {
                logInfo("Restored " + name + " from replica " + pathToUtf8(replica) +
                        " (MANIFEST.sha256 did not list it)");
                listed[name] = entry->second;
                return;
            }
            logWarn("Replica " + pathToUtf8(replica) + " cannot supply " + name +
                    ": its copy does not match its own list");
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& error) {
            logWarn("Replica " + pathToUtf8(replica) + " cannot supply " + name + ": " + error.what());
        }
    }
    if (listing == Listing::unlisted)
        throw ToolError(name +
                        " is in the archive but MANIFEST.sha256 does not list it, and repair did not "
                        "write it. Repair does not enter such a file in the list: run repair with "
                        "--replica <copy of this archive> whose list holds it, or remove it by hand if it "
                        "does not belong");
    throw ToolError(
        "MANIFEST.sha256 does not list " + name +
        ", which every archive lists: the list has been cut or edited. Repair does not rebuild it "
        "from the files: run repair with --replica <copy of this archive> whose list holds it, or "
        "put MANIFEST.sha256 back by hand");
}

// Whether `text` is one or more runs of digits joined by single dots.
bool isDottedNumber(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '.' ? text[i + 1] == '.' : (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

// A file an interrupted repair leaves behind: `<name>.partial` of a chunk or
// recovery file it rewrites, `<name>.tolvane-tmp.<pid>.<n>` of a file it writes
// whole (a durable writer's temporary, its process gone), or `.<name>.repair-<digits>` of a file it copies
// from a replica, where
// `<name>` is listed or its own (only its own for `.partial`), or
// `.tvn-repair-<digits>-<digits>.tmp` of a chunk it copies from a replica.
bool isLeftoverOfRepair(const std::string& relative, const std::function<bool(const std::string&)>& owned,
                        const std::function<bool(const std::string&)>& rewritten) {
    constexpr std::string_view kPartial = ".partial";
    constexpr std::string_view kTemporary = ".tolvane-tmp.";
    constexpr std::string_view kCopy = ".repair-";
    constexpr std::string_view kReplicaCopy = ".tvn-repair-";
    if (relative.ends_with(kPartial) && relative.size() > kPartial.size())
        return rewritten(relative.substr(0, relative.size() - kPartial.size()));
    if (relative.find(kTemporary) != std::string::npos) {
        const std::size_t slash = relative.rfind('/');
        const std::size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
        const std::optional<WriterTemporary> temporary =
            parseWriterTemporary(std::string_view(relative).substr(nameAt));
        return temporary && owned(relative.substr(0, nameAt) + std::string(temporary->target));
    }
    if (relative.starts_with(kReplicaCopy) && relative.ends_with(".tmp")) {
        // .tvn-repair-<pid>-<n>.tmp beside the chunks: a chunk copied from a replica.
        const std::string_view middle =
            std::string_view(relative).substr(kReplicaCopy.size(), relative.size() - kReplicaCopy.size() - 4);
        const std::size_t dash = middle.find('-');
        return dash != std::string_view::npos && isDottedNumber(middle.substr(0, dash)) &&
               isDottedNumber(middle.substr(dash + 1)) && middle.find('.') == std::string_view::npos;
    }
    const std::size_t slash = relative.rfind('/');
    const std::size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t copyAt = relative.rfind(kCopy);
    if (relative.size() > nameAt + 1 && relative[nameAt] == '.' && copyAt != std::string::npos &&
        copyAt > nameAt + 1 && isDottedNumber(std::string_view(relative).substr(copyAt + kCopy.size())))
        return owned(relative.substr(0, nameAt) + relative.substr(nameAt + 1, copyAt - nameAt - 1));
    return false;
}

bool isListOrLog(std::string_view relative) {
    return relative == kArchiveSha256Filename || relative == "archive.log";
}

class RepairPass {
public:
    RepairPass(const std::filesystem::path& archive, const ArchiveManifest& manifest,
               const std::vector<std::filesystem::path>& replicas, ArchiveBookkeeping& bookkeeping)
        : archive_(archive),
          manifest_(manifest),
          replicas_(replicas),
          bookkeeping_(bookkeeping),
          recoveryDir_(Par2::recoveryDirectory(archive)) {
        result_.replicasChecked = replicas.size();
    }

    RepairPassResult run(bool skipVerify) {
        bookkeeping_.writeStatus("repairing", "repair command started");
        logInfo("Manifest loaded: " + std::to_string(manifest_.chunks.size()) + " chunks, raw image " +
                humanSize(manifest_.raw_image_size));
        checkChunks();
        maintainRecoverySets();
        rebuildFrameIndex();

        logInfo("Writing MANIFEST.sha256...");
        porcelain::emitPhase("sha256-list", 3, kPhaseCount);
        writeArchiveSha256Guarded(archive_, bookkeeping_.guard());
        bookkeeping_.listRewritten();
        logInfo("Wrote MANIFEST.sha256");

        porcelain::emitPhase("verify", 4, kPhaseCount);
        if (!skipVerify) {
            logInfo("Running verify pass...");
            const VerifySummary summary = runVerify(archive_, false);
            logInfo("Verify OK: " + std::to_string(summary.filesChecked) + " files, " +
                    std::to_string(summary.par2Healthy) + "/" + std::to_string(summary.par2Sets) +
                    " PAR2 sets healthy");
        }
        bookkeeping_.writeStatus("complete", "repair completed");
        return result_;
    }

private:
    void checkChunks() {
        logInfo("Checking chunk file integrity...");
        porcelain::emitPhase("chunk-check", 1, kPhaseCount);
        const std::size_t count = manifest_.chunks.size();
        for (std::size_t i = 0; i < count; ++i) {
            throwIfCancelled("chunk integrity check");
            checkChunk(manifest_.chunks[i]);
            porcelain::emitProgress(
                "chunk-check", static_cast<double>(i + 1) * 100.0 / static_cast<double>(count), i + 1, count);
        }
        logInfo("Chunks: " + std::to_string(result_.chunksOk) + " already OK, " +
                std::to_string(result_.chunksRepairedPar2) + " repaired");
    }

    void checkChunk(const ChunkRecord& chunk) {
        std::string reason;
        if (chunkMatchesManifest(archive_, chunk, reason)) {
            ++result_.chunksOk;
            return;
        }
        if (!replicas_.empty() && restoreFromReplicas(chunk, reason)) return;

        const std::filesystem::path indexFile = recoveryDir_ / utf8ToPath(chunk.filename + ".par2");
        // Any surviving file of the set will do: every recovery volume repeats the index packets.
        const std::filesystem::path setFile = Par2::recoverySetFile(recoveryDir_, chunk.filename);
        if (setFile.empty())
            throw ToolError(reason + "; this chunk has no recovery data yet (no " +
                            pathToUtf8(indexFile.filename()) +
                            "), so it can only be restored from a copy: run repair "
                            "again with --replica <copy of "
                            "this archive>");
        if (setFile != indexFile)
            logWarn("the PAR2 index file " + pathToUtf8(indexFile.filename()) +
                    " is missing; repairing from the surviving recovery volume " +
                    pathToUtf8(setFile.filename()));
        logWarn(reason + "; attempting PAR2 repair for " + chunk.filename);
        bookkeeping_.noteChanged(archive_ / utf8ToPath(chunk.filename));
        if (std::string why; !Par2::repair(setFile, &why))
            throw ToolError("PAR2 repair failed for " + chunk.filename + ": " + why);
        if (!chunkMatchesManifest(archive_, chunk, reason))
            throw ToolError("chunk " + chunk.filename + " still invalid after PAR2 repair: " + reason);
        logInfo("Repaired chunk " + chunk.filename);
        ++result_.chunksRepairedPar2;
    }

    // True when a copy supplied the chunk and it now matches the manifest.
    bool restoreFromReplicas(const ChunkRecord& chunk, std::string& reason) {
        try {
            bookkeeping_.noteChanged(archive_ / utf8ToPath(chunk.filename));
            const ReplicaRepairResult restored =
                repairArchiveChunkFromReplicas(archive_, chunk.filename, replicas_);
            if (restored.restored && chunkMatchesManifest(archive_, chunk, reason)) {
                ++result_.chunksFromReplicas;
                logInfo("Restored chunk " + chunk.filename + " from replica " +
                        pathToUtf8(restored.sourceReplica));
                return true;
            }
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& error) {
            logWarn("Replica recovery unavailable for " + chunk.filename + ": " + error.what() +
                    "; falling back to PAR2");
        }
        return false;
    }

    void maintainRecoverySets() {
        logInfo("Checking PAR2 recovery records (redundancy " +
                std::to_string(manifest_.par2_redundancy_percent) + "%)...");
        porcelain::emitPhase("par2", 2, kPhaseCount);
        porcelain::ProgressThrottle throttle;
        const std::size_t count = manifest_.chunks.size();
        for (std::size_t k = 0; k < count; ++k) {
            throwIfCancelled("PAR2 maintenance");
            const ChunkRecord& chunk = manifest_.chunks[k];
            if (setCanStay(chunk)) {
                ++result_.par2Skipped;
            } else {
                createSet(chunk, k, count, throttle);
                ++result_.par2Created;
            }
            porcelain::emitProgress("par2", static_cast<double>(k + 1) * 100.0 / static_cast<double>(count),
                                    k + 1, count);
        }
        logInfo("PAR2: " + std::to_string(result_.par2Created) + " created, " +
                std::to_string(result_.par2Skipped) + " already present");
    }

    bool setCanStay(const ChunkRecord& chunk) {
        const std::filesystem::path indexFile = recoveryDir_ / utf8ToPath(chunk.filename + ".par2");
        std::error_code ec;
        if (!std::filesystem::exists(indexFile, ec) || ec) return false;
        if (!Par2::hasRecoveryVolume(recoveryDir_, chunk.filename)) {
            logWarn("Existing PAR2 set has no recovery volume; regenerating " + chunk.filename);
            return false;
        }
        const std::string stale = staleSetReason(archive_, recoveryDir_, chunk.filename);
        if (!stale.empty()) {
            logWarn(
                "Existing PAR2 set no longer matches the pre-repair checksum "
                "list; regenerating " +
                chunk.filename + ": " + stale);
            return false;
        }
        logInfo("Verifying existing PAR2 for " + chunk.filename + "...");
        if (Par2::verify(indexFile)) return true;
        logWarn("Existing PAR2 set is unhealthy; regenerating " + chunk.filename);
        return false;
    }

    void createSet(const ChunkRecord& chunk, std::size_t k, std::size_t count,
                   porcelain::ProgressThrottle& throttle) {
        removeSetFiles(recoveryDir_, chunk.filename, bookkeeping_);
        logInfo("Generating PAR2 for " + chunk.filename + " (" + humanSize(chunk.compressed_size) + ")...");
        const std::filesystem::path indexDir = (recoveryDir_ / utf8ToPath(chunk.filename)).parent_path();
        bookkeeping_.noteChanged(recoveryDir_ / utf8ToPath(chunk.filename + ".par2"));
        try {
            Par2::create(indexDir, {archive_ / utf8ToPath(chunk.filename)}, manifest_.par2_redundancy_percent,
                         [&](double percent) {
                             const double overall = (percent / 100.0 + static_cast<double>(k)) * 100.0 /
                                                    static_cast<double>(count);
                             if (throttle.shouldEmit(overall))
                                 porcelain::emitProgress("par2", overall, k, count);
                         });
        } catch (...) {
            noteSetFiles(recoveryDir_, chunk.filename, bookkeeping_);
            throw;
        }
        noteSetFiles(recoveryDir_, chunk.filename, bookkeeping_);
    }

    void rebuildFrameIndex() {
        const std::filesystem::path index = archive_ / std::string(kFrameIndexFilename);
        bookkeeping_.noteRemoved(index);
        try {
            writeFrameIndex(archive_, buildFrameIndex(archive_, manifest_));
            logInfo("Rebuilt frame index");
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& error) {
            (void)unlinkInFolder(index);
            logWarn(std::string("could not rebuild the optional frame index (") + error.what() +
                    "). It has been removed rather than left disagreeing with the "
                    "archive; the archive remains "
                    "complete without it.");
        }
    }

    const std::filesystem::path& archive_;
    const ArchiveManifest& manifest_;
    const std::vector<std::filesystem::path>& replicas_;
    ArchiveBookkeeping& bookkeeping_;
    const std::filesystem::path recoveryDir_;
    RepairPassResult result_;
};

}  // namespace

bool chunkMatchesManifest(const std::filesystem::path& archive, const ChunkRecord& record,
                          std::string& reason) {
    reason.clear();
    const std::filesystem::path path = archive / utf8ToPath(record.filename);
    std::error_code ec;
    // Not followed: a link planted in place of a chunk must not be read, not even
    // for its size.
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        reason = "missing chunk file: " + record.filename;
        return false;
    }
    if (!std::filesystem::is_regular_file(status)) {
        reason = "chunk " + record.filename +
                 " is not a regular file (a link or other special file is never read)";
        return false;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        reason = "cannot stat chunk " + record.filename + ": " + ec.message();
        return false;
    }
    if (size != record.compressed_size) {
        reason = chunkSizeMismatch(record.filename, record.compressed_size, size);
        return false;
    }
    if (record.sha256.empty()) {
        reason = "chunk " + record.filename + " has no SHA-256 in manifest";
        return false;
    }
    std::string actual;
    try {
        actual = hashFileSha256(path);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        reason = error.what();
        return false;
    }
    if (actual != record.sha256) {
        reason = "chunk " + record.filename + " SHA-256 mismatch: manifest says " + record.sha256 +
                 " but file hashes to " + actual;
        return false;
    }
    return true;
}

namespace {

RepairPassResult repairHeldFolder(const std::filesystem::path& archive,
                                  const std::vector<std::filesystem::path>& replicas, bool skipVerify) {
    std::vector<std::filesystem::path> copies{archive};
    copies.insert(copies.end(), replicas.begin(), replicas.end());
    // Copies of another archive are refused before anything is written, the lock's file included.
    if (!replicas.empty()) validateArchiveReplicas(copies);
    // A folder that is no archive gets no lock file, nor anything else.
    requireArchiveList(archive);
    // A second repair (or a capture, or a recovery build) of this archive waits its turn.
    std::optional<CaptureLogLock> lock;
    try {
        lock.emplace(archive, false);
    } catch (const ToolError& error) {
        if (std::string_view(error.what()) == "another capture is using this archive directory")
            throw ToolError("another repair, capture or recovery build is using this archive: " +
                            pathToUtf8(archive));
        throw;
    }
    ArchiveBookkeeping bookkeeping(archive, prepareArchiveRewriteGuard(archive));
    ArchiveSha256Map listed = readArchiveSha256(archive);
    ReplicaLists replicaLists(replicas);
    // The manifest decides what the chunks must be, so it is trusted only with the
    // bytes the list promises; a copy that supplied them is checked again.
    bool manifestFromCopy = false;
    if (listed.count(kManifestFilename) == 0) {
        requireListedOrFromCopy(archive, kManifestFilename, listed, replicaLists, Listing::required);
        manifestFromCopy = true;
    }
    if (ensureListedBytes(archive, kManifestFilename, listed.at(kManifestFilename), replicas))
        manifestFromCopy = true;
    if (manifestFromCopy && !replicas.empty()) validateArchiveReplicas(copies);
    const ArchiveManifest manifest = readFinishedManifest(archive);
    requireRepairableNames(archive, manifest);
    const std::filesystem::path recoveryDir = Par2::recoveryDirectory(archive);
    // Repair enters in the list only what it writes itself: every other file
    // must already be listed, or come listed from a copy.
    for (const char* name : {kArchiveStatusFilename, kArchiveSummaryFilename})
        if (listed.count(name) == 0)
            requireListedOrFromCopy(archive, name, listed, replicaLists, Listing::required);
    const auto rewritten = [&](const std::string& name) {
        return ownedByRepair(archive, recoveryDir, manifest, name);
    };
    const auto listedOrOwned = [&](const std::string& name) {
        return name == kArchiveSha256Filename || listed.count(name) != 0 || rewritten(name);
    };
    std::vector<std::string> leftovers;
    for (const detail::ArchiveFile& file :
         detail::walkArchiveFiles(archive, isListOrLog, detail::SpecialFiles::included)) {
        if (!file.specialKind.empty()) {
            // Never opened: a listed one fails its check below, anything else is refused here.
            if (listed.count(file.relative) == 0)
                requireListedOrFromCopy(archive, file.relative, listed, replicaLists, Listing::unlisted);
            continue;
        }
        if (listedOrOwned(file.relative) || isTemporaryOfARunningWriter(file.relative)) continue;
        // The walk yields regular files only, and the removal goes through the
        // held folder without following a link.
        if (isLeftoverOfRepair(file.relative, listedOrOwned, rewritten)) {
            if (const int error = unlinkInFolder(file.path); error != 0 && error != ENOENT)
                throwSystemError(static_cast<unsigned>(error),
                                 "cannot remove " + file.relative + ", left by an interrupted repair");
            leftovers.push_back(file.relative);
            continue;
        }
        requireListedOrFromCopy(archive, file.relative, listed, replicaLists, Listing::unlisted);
    }
    for (const auto& [name, sha256] : listed) {
        if (!ownedByRepair(archive, recoveryDir, manifest, name))
            ensureListedBytes(archive, name, sha256, replicas);
    }
    openLogFile(archive);
    logInfo("=== Repair pass on " + pathToUtf8(archive) + " ===");
    for (const std::string& name : leftovers) logInfo("Removed " + name + ", left by an interrupted repair");
    try {
        RepairPass pass(archive, manifest, replicas, bookkeeping);
        RepairPassResult result = pass.run(skipVerify);
        logInfo("Repair complete: " + pathToUtf8(archive));
        closeLogFile();
        return result;
    } catch (const std::exception& error) {
        bookkeeping.recordFailure(error.what());
        closeLogFile();
        throw;
    }
}

}  // namespace

RepairPassResult runRepairPass(const std::filesystem::path& archive,
                               const std::vector<std::filesystem::path>& replicas, bool skipVerify) {
    // Every write of the pass goes through this descriptor: the archive's owner
    // may swap the folder for a link while a root repair runs.
    const ArchiveFolder folder(archive);
    const ArchiveFolderScope scope(folder);
    try {
        return repairHeldFolder(archive, replicas, skipVerify);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        // A folder swapped mid-run shows first as files gone missing or wrong
        // (a check by name looks through the link): that is not the cause.
        folder.requireStillNamed();
        throw;
    }
}

}  // namespace tvn
