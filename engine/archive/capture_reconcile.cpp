/*
 * Brings an archive directory and its journal back into agreement after an interrupted capture. It
 * validates the journal, checks the committed chunks on disk before removing anything, rolls back
 * an open transaction, optionally sweeps up leftovers, and rewrites the journal last. Because of
 * that order, a run that stops during removal leaves the transaction recorded on disk, and the
 * next run can repeat the work, with files already gone being tolerated.
 */
#include "archive/capture_reconcile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/archive_folder.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/text.h"

namespace tvn {
namespace {

bool isAsciiDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// "capture-state.toml.tolvane-tmp.<pid>.<counter>": an interrupted durable write.
bool isDurableWriterTemporary(std::string_view name) {
    const std::optional<WriterTemporary> temporary = parseWriterTemporary(name);
    return temporary && temporary->target == kCaptureJournalFilename;
}

// A chunk file, finished or partial: base + ".part" + at least four digits, with an
// optional ".partial" suffix. Recovery files (".par2") and other bases do not match.
bool isChunkLeftover(std::string_view name, std::string_view base) {
    if (!name.starts_with(base) || !name.substr(base.size()).starts_with(".part")) return false;
    std::string_view rest = name.substr(base.size() + 5);
    constexpr std::string_view kPartial = ".partial";
    // The suffix has eight characters, so nine guarantees something is left before it. For base
    // "image.img.zst", the name "image.img.zst.part0001.partial" reduces to "0001" and matches;
    // ".part001" has too few digits, and ".part0001.par2" contains other characters.
    if (rest.size() >= 9 && rest.ends_with(kPartial)) rest.remove_suffix(kPartial.size());
    return rest.size() >= 4 && isAsciiDigits(rest);
}

bool isLeftover(std::string_view name, std::string_view base) {
    return name.starts_with(std::string(kCaptureJournalFilename) + ".tmp.") ||
           isDurableWriterTemporary(name) || isChunkLeftover(name, base);
}

void removeArtifact(const std::filesystem::path& directory, const std::string& name,
                    CaptureReconcileResult& result) {
    // Checked before the join, so a name holding a separator, or "..", cannot point outside the
    // directory.
    if (!isSafeFilename(name)) throw ToolError("refusing to remove unsafe capture artifact name");
    const std::filesystem::path path = directory / utf8ToPath(name);
    if (unlinkInFolder(path) != 0) {
        // A file that is already gone counts as success but is not listed, so removedArtifacts
        // holds only what this run deleted.
        if (errno == ENOENT) return;
        throw ToolError("failed to remove incomplete capture artifact " + name + ": " + std::strerror(errno));
    }
    result.removedArtifacts.push_back(name);
}

}  // namespace

CaptureReconcileResult reconcileCaptureArtifacts(const std::filesystem::path& archiveDirectory,
                                                 CaptureJournal& journal, bool scanDirectory) {
    validateCaptureJournal(journal);
    CaptureReconcileResult result;

    std::unordered_set<std::string> committed;
    for (const ChunkRecord& chunk : journal.chunks) {
        const std::filesystem::path path = archiveDirectory / utf8ToPath(chunk.filename);
        struct stat st {};
        // Only presence, file type and size are compared here; the chunk's hash is not recomputed.
        // Any stat failure is reported as a missing chunk.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            throw ToolError("committed capture chunk is missing: " + chunk.filename);
        if (static_cast<std::uint64_t>(st.st_size) != chunk.compressed_size)
            throw ToolError("committed capture chunk size differs: " + chunk.filename);
        committed.insert(chunk.filename);
        ++result.checkedChunks;
    }

    CaptureTransaction& transaction = journal.transaction;
    if (transaction.active) {
        removeArtifact(archiveDirectory, transaction.partial_filename, result);
        if (!committed.contains(transaction.final_filename))
            removeArtifact(archiveDirectory, transaction.final_filename, result);
        // Resets every field, as validation refuses an inactive transaction with leftover values.
        // The reference makes this change the caller's journal; its chunks and committed byte
        // count stay as they are, so the resume offset does not move.
        transaction = CaptureTransaction{};
        result.transactionRolledBack = true;
    }

    if (scanDirectory) {
        std::error_code ec;
        std::filesystem::directory_iterator it(archiveDirectory, ec);
        if (ec)
            throw ToolError(std::string("failed to enumerate capture directory: ") +
                            std::strerror(ec.value()));
        // Names first, removals after, so the listing never sees its own changes.
        // Advancing may throw filesystem_error: a listing that breaks midway is unexpected.
        std::vector<std::string> leftovers;
        for (; it != std::filesystem::directory_iterator(); ++it) {
            std::error_code statusError;
            const std::filesystem::file_status status = it->status(statusError);
            // Entries whose status cannot be read, and those that are not regular files, such as
            // directories, are left alone even if the name matches.
            if (statusError || !std::filesystem::is_regular_file(status)) continue;
            std::string name = pathToUtf8(it->path().filename());
            if (!committed.contains(name) && isLeftover(name, journal.options.image_base_name))
                leftovers.push_back(std::move(name));
        }
        for (const std::string& name : leftovers) removeArtifact(archiveDirectory, name, result);
    }

    // Sweeping leftovers alone changes nothing the journal records, so only a rollback causes a
    // new timestamp and a rewrite.
    if (result.transactionRolledBack) {
        journal.updated_utc = isoTimestampUtc();
        writeCaptureJournalAtomic(archiveDirectory, journal);
        result.journalRewritten = true;
    }
    return result;
}

}  // namespace tvn
