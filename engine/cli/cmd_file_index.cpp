/*
 * Implements three commands around an archive's file list: one writes it, one prints it and one
 * searches the lists of many archives. The index pass changes the archive in place, so
 * indexArchive checks first, holds the earlier files open through KeptArchiveFiles, writes,
 * verifies, and puts the earlier files back if a step throws. Listing prefers files.sha256 and
 * falls back to the file catalog. Listing and searching collect plain text in LineOutput, while
 * porcelain events are emitted one by one and bypass that buffer.
 */
#include "cli/cmd_file_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "archive/archive_identity.h"
#include "archive/archive_status.h"
#include "archive/file_inventory.h"
#include "archive/manifest.h"
#include "archive/manifest_file.h"
#include "archive/rewrite_guard.h"
#include "archive/sha256_inventory.h"
#include "cli/option_readers.h"
#include "filesystems/reader.h"
#include "library/file_catalog.h"
#include "library/file_search.h"
#include "util/archive_file.h"
#include "util/cancel.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/system.h"
#include "util/text.h"
#include "verify/archive_verify.h"
#include "verify/repair_pass.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// 1048576 bytes. LineOutput tests this after adding a line, so its buffer can exceed the mark by
// the last line added.
constexpr std::size_t kOutputFlushBytes = 1 << 20;
// list-files' verdict for a list known to be incomplete.
constexpr int kPartialCatalogStatus = 1;

// The files an index pass replaces, held open from before the pass: every
// replacement is a rename, so the open descriptor keeps the earlier bytes, and a
// failure writes them back. Nothing is added to the archive folder meanwhile,
// where the checksum list update would refuse an unlisted file.
class KeptArchiveFiles {
public:
    // Records one entry per name, whether or not the file was there. An entry whose descriptor
    // stays closed means that the file did not exist before the pass, and restore() relies on that
    // to tell new files from replaced ones.
    KeptArchiveFiles(const fs::path& archive, const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            Kept kept;
            kept.path = archive / name;
            try {
                if (std::optional<FileDescriptor> fd = tryOpenArchiveFile(archive, name))
                    kept.fd = std::move(*fd);
            } catch (const ToolError& error) {
                throw ToolError(std::string(error.what()) + " before indexing");
            }
            // The device and inode in before identify the earlier file later on. The number cannot
            // be reused by a replacement while the descriptor is open, because the open file keeps
            // its inode.
            if (kept.fd.isOpen() && ::fstat(kept.fd.get(), &kept.before) != 0)
                throw ToolError("cannot inspect " + pathToUtf8(kept.path) + ": " +
                                std::generic_category().message(errno));
            kept_.push_back(std::move(kept));
        }
    }

    // Puts back every file that was replaced and removes every file that is new.
    // Best effort: the caller is already failing with the error that matters.
    void restore() noexcept {
        // Each entry is handled by itself, so one file that cannot be written back is logged and
        // the rest are still tried.
        for (Kept& kept : kept_) {
            struct stat now {};
            const bool present = ::lstat(kept.path.c_str(), &now) == 0;
            if (!kept.fd.isOpen()) {
                // There were no earlier bytes, so undoing the pass means removing the file.
                if (present) ::unlink(kept.path.c_str());
                continue;
            }
            // The name still leads to the earlier file, so no rename took place and there is
            // nothing to undo. A file that has vanished since fails this test too and is written
            // back from its descriptor.
            if (present && now.st_dev == kept.before.st_dev && now.st_ino == kept.before.st_ino) continue;
            try {
                writeBack(kept);
            } catch (const std::exception& error) {
                logWarn("could not restore " + pathToUtf8(kept.path) + ": " + error.what());
            }
        }
    }

private:
    struct Kept {
        fs::path path;
        FileDescriptor fd;
        struct stat before {};
    };

    // Copies the held bytes to a temporary file beside the target and renames it into place, so
    // the archive name never shows a half-written file. On failure the temporary file is removed,
    // because a stray name would be one more unlisted file in the archive.
    static void writeBack(const Kept& kept) {
        const fs::path temp = kept.path.string() + ".tolvane-restore." + std::to_string(currentProcessId());
        // O_EXCL makes an existing file of that name an error, so the copy never writes into
        // something that was already there.
        FileDescriptor out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!out.isOpen()) throwLastSystemError("creating " + pathToUtf8(temp));
        std::vector<char> block(1 << 16);
        bool ok = true;
        // Reads by explicit offset, so the descriptor's own position does not matter. A file of
        // 100000 bytes is read as 65536, then 34464, then 0 bytes; the 0 ends the loop with ok
        // still true, while a read error ends it with ok false. An interrupted read is repeated at
        // the same offset.
        for (off_t offset = 0; ok;) {
            const ssize_t n = ::pread(kept.fd.get(), block.data(), block.size(), offset);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            ok = writeFully(out.get(), block.data(), static_cast<std::size_t>(n)) == 0;
            offset += n;
        }
        // The data must be on disk before the rename, or a crash could leave the archive name
        // pointing at missing content. The close is checked as well, since some file systems
        // report a write error only there.
        if (!ok || ::fsync(out.get()) != 0 || !out.close()) {
            ::unlink(temp.c_str());
            throw ToolError("cannot write " + pathToUtf8(temp));
        }
        try {
            renameReplace(temp, kept.path, "restoring " + pathToUtf8(kept.path));
        } catch (...) {
            ::unlink(temp.c_str());
            throw;
        }
    }

    std::vector<Kept> kept_;
};

// Output of many lines goes out in large writes.
class LineOutput {
public:
    // The last lines are usually below the flush mark and go out here, on early returns and during
    // an exception too.
    ~LineOutput() { flush(); }
    void add(std::string_view text) {
        buffer_ += text;
        if (buffer_.size() >= kOutputFlushBytes) flush();
    }
    void flush() {
        std::cout.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        std::cout.flush();
        buffer_.clear();
    }

private:
    std::string buffer_;
};

// Runs the four phases of an index pass. Whatever fails before the files are held open has
// replaced nothing and needs no undoing; whatever fails afterwards is rolled back. The two
// counters are set as their phases finish.
void indexArchive(const fs::path& archive, const fs::path& root, const ArchiveManifest& manifest,
                  const ArchiveRewriteGuard& guard, std::uint64_t& filesIndexed,
                  std::uint64_t& filesChecked) {
    // The files whose checksum entries change. MANIFEST.sha256 is not named here because it is the
    // list being updated, but it is among the files kept for a rollback.
    const std::vector<std::string> updated{kFileInventoryFilename, kFileInventorySkippedFilename,
                                           kArchiveStatusFilename};
    // Comes before the chunk hashing, so an archive that does not pass this check fails before the
    // long work starts.
    requireArchiveSha256Updatable(archive, updated);

    logInfo("Checking chunk hashes before updating MANIFEST.sha256...");
    porcelain::emitPhase("chunk-check", 1, 4);
    const std::uint64_t chunkCount = manifest.chunks.size();
    std::uint64_t checked = 0;
    for (const ChunkRecord& chunk : manifest.chunks) {
        throwIfCancelled("chunk hash check");
        std::string reason;
        // The first chunk that does not match stops the pass, so MANIFEST.sha256 is never
        // refreshed over chunks that disagree with the manifest.
        if (!chunkMatchesManifest(archive, chunk, reason)) throw ToolError(reason);
        ++checked;
        // The percentage is a whole number: 1 of 3 chunks gives 33 and 3 of 3 gives 100. The
        // divisor cannot be 0 inside the loop, which runs only when there is a chunk.
        if (porcelain::enabled())
            porcelain::emitProgress("chunk-check", static_cast<double>(checked * 100 / chunkCount), checked,
                                    chunkCount);
    }

    // Must be taken before the first write below; taken later, it would hold the new files as if
    // they were the earlier ones.
    KeptArchiveFiles kept(archive, {kFileInventoryFilename, kFileInventorySkippedFilename,
                                    kArchiveStatusFilename, kArchiveSha256Filename});
    try {
        logInfo("Hashing files under mounted root " + pathToUtf8(root) + "...");
        porcelain::emitPhase("index", 2, 4);
        porcelain::ProgressThrottle throttle;
        filesIndexed = writeFilesSha256(root, archive, [&](std::uint64_t done, std::uint64_t total) {
            // An empty total would make the percentage a division by zero.
            if (!porcelain::enabled() || total == 0) return;
            const double pct = static_cast<double>(done) * 100.0 / static_cast<double>(total);
            if (throttle.shouldEmit(pct)) porcelain::emitProgress("index", pct, done, total);
        });
        logInfo("Wrote files.sha256 with " + std::to_string(filesIndexed) + " file(s)");
        // Written before the checksum list is updated, so that the list covers the new status file
        // as well as the new index.
        writeArchiveStatus(archive, "complete", "file index written");

        porcelain::emitPhase("sha256-list", 3, 4);
        updateArchiveSha256Guarded(archive, guard, updated);
        logInfo("Updated MANIFEST.sha256");

        porcelain::emitPhase("verify", 4, 4);
        // Still inside the try block, so an archive that fails its verify after the update gets
        // its earlier files back.
        filesChecked = runVerify(archive, false).filesChecked;
        logInfo("Verify OK: " + std::to_string(filesChecked) + " files");
    } catch (...) {
        // Catches everything, cancellation included, and passes the same exception on once the
        // files are back.
        kept.restore();
        throw;
    }
}

}  // namespace

int cmdIndexFiles(const Words& words) {
    if (words.size() < 4) throw ToolError("index-files requires <archive-dir> and <mounted-root>");
    if (words.size() > 4) throw ToolError("unknown argument: " + words[4]);
    const fs::path archive = utf8ToPath(words[2]);
    const fs::path root = utf8ToPath(words[3]);
    std::error_code ec;
    // An error while looking is treated like a missing manifest, since ec is not examined
    // separately.
    if (!fs::exists(archive / "manifest.toml", ec))
        throw ToolError("not an archive directory (no manifest.toml): " + pathToUtf8(archive));
    const ArchiveManifest manifest = readManifest(archive);
    const ArchiveRewriteGuard guard = prepareArchiveRewriteGuard(archive);
    openLogFile(archive);
    logInfo("=== File index pass on " + pathToUtf8(archive) + " ===");
    std::uint64_t filesIndexed = 0;
    std::uint64_t filesChecked = 0;
    try {
        indexArchive(archive, root, manifest, guard, filesIndexed, filesChecked);
    } catch (const std::exception& error) {
        // Logged before the log file is closed, so the reason can still reach it; the exception
        // then travels on to the caller.
        logError(std::string("File index failed; the archive's file index and status are unchanged: ") +
                 error.what());
        closeLogFile();
        throw;
    }
    closeLogFile();
    if (porcelain::enabled()) {
        porcelain::Event("result")
            .field("cmd", "index-files")
            .field("files_indexed", filesIndexed)
            .field("archive_files_checked", filesChecked)
            .emit();
    } else {
        std::cout << "files_indexed=" << filesIndexed << " archive_files_checked=" << filesChecked << "\n";
        std::cout.flush();
    }
    return kExitSuccess;
}

// Prints the archive's file list from files.sha256 when there is one, otherwise from the file
// catalog. An incomplete list is still printed in full, and only the status, 1 instead of 0, and
// the partial field of the event tell the difference.
int cmdListFiles(const Words& words) {
    if (words.size() != 3) throw ToolError("list-files requires an archive directory");
    const fs::path archive = utf8ToPath(words[2]);
    const std::string archiveText = pathToUtf8(archive);
    const ArchiveManifest manifest = readManifest(archive);
    const std::string id = archiveId(manifest);
    // Both sources share this event form. Entries of files.sha256 carry neither state nor volume,
    // so they are sent with an empty state and volume 0.
    const auto emitFile = [&](std::string_view path, std::string_view sha256, std::string_view state,
                              std::uint32_t volume) {
        porcelain::Event("file")
            .field("archive_id", id)
            .field("archive", archiveText)
            .field("path", std::string(path))
            .field("sha256", std::string(sha256))
            .field("state", std::string(state))
            .field("volume", std::uint64_t{volume})
            .emit();
    };
    const auto emitResult = [&](std::uint64_t files, bool partial) {
        porcelain::Event("result")
            .field("cmd", "list-files")
            .field("archive_id", id)
            .field("archive", archiveText)
            .field("files", files)
            .field("partial", partial)
            .emit();
    };
    LineOutput output;
    const fs::path inventoryPath = archive / kFileInventoryFilename;
    // Held open across both passes below, so they read the same file even if a rename replaces the
    // name in between.
    std::optional<FileDescriptor> inventory;
    try {
        inventory = tryOpenArchiveFile(archive, kFileInventoryFilename);
    } catch (const ToolError& error) {
        throw ToolError(std::string("failed to open files.sha256: ") + error.what());
    }
    if (inventory) {
        // Streamed, never held: the whole list is checked first, so nothing is
        // printed from a list that turns out to be bad, then printed.
        const bool partial = fileInventoryIsPartial(archive);
        std::uint64_t files = 0;
        // This pass only counts, and an exception from it leaves before the first line is printed.
        // The count goes into the closing result event.
        detail::visitFileInventory(inventory->get(), inventoryPath,
                                   [&](const FileInventoryEntryView&) { ++files; });
        detail::visitFileInventory(inventory->get(), inventoryPath, [&](const FileInventoryEntryView& entry) {
            if (porcelain::enabled()) {
                emitFile(entry.path, entry.sha256, {}, 0);
            } else {
                output.add(formatFileInventoryLine(entry.sha256, entry.path));
            }
        });
        if (porcelain::enabled()) emitResult(files, partial);
        return partial ? kPartialCatalogStatus : kExitSuccess;
    }
    // Unlike the streamed list, the catalog is held in memory as a whole, so its entry count is
    // known without a separate pass.
    const FileCatalog catalog = readFileCatalog(archive);
    for (const FileCatalogEntry& entry : catalog.entries) {
        if (porcelain::enabled()) {
            emitFile(entry.path, entry.sha256, entry.state, entry.volume);
        } else {
            output.add(formatFileInventoryLine(entry.sha256, entry.path));
        }
    }
    if (porcelain::enabled()) emitResult(catalog.entries.size(), catalog.partial);
    return catalog.partial ? kPartialCatalogStatus : kExitSuccess;
}

int cmdSearch(const Words& words) {
    std::vector<fs::path> roots;
    std::string query;
    // When both --path and --sha256 are given, the later one wins.
    FileSearchMode mode = FileSearchMode::automatic;
    FileSearchFilters filters;
    std::uint64_t limit = 0;
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (argEq(word, "--root")) {
            roots.push_back(requirePath(i, words.size(), words));
        } else if (argEq(word, "--query")) {
            query = requireString(i, words.size(), words);
        } else if (argEq(word, "--path")) {
            mode = FileSearchMode::path;
        } else if (argEq(word, "--sha256")) {
            mode = FileSearchMode::sha256;
        } else if (argEq(word, "--ext")) {
            filters.extension = requireString(i, words.size(), words);
        } else if (argEq(word, "--state")) {
            filters.state = requireString(i, words.size(), words);
            // Only this copy is lowered, for the check: "Intact" is accepted, and the filter keeps
            // it as typed.
            std::string lower = filters.state;
            for (char& c : lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (!fileStateNamed(lower))
                throw ToolError("--state must be intact, partial, missing, or metadata-only");
        } else if (argEq(word, "--archive")) {
            filters.archive = requireString(i, words.size(), words);
        } else if (argEq(word, "--limit")) {
            limit = requireU64(i, words.size(), words);
        } else {
            throw ToolError("unknown argument: " + word);
        }
    }
    // An empty --query value is refused just like a missing one.
    if (roots.empty() || query.empty()) throw ToolError("search requires --root and --query");
    // Set only when at least two roots are given; the entries left out come back in skipped and
    // decide the exit status at the end.
    filters.skipUnavailable = roots.size() >= 2;

    std::vector<std::string> skipped;
    const std::vector<ArchiveFileSearchMatch> matches =
        searchArchiveFiles(roots, query, mode, filters, &skipped);
    const std::uint64_t total = matches.size();
    // A limit of 0 means no limit. With 120 matches, a limit of 50 shows 50 and counts as
    // truncated, while 120 or 200 shows all 120 and does not.
    const bool truncated = limit != 0 && limit < total;
    const std::uint64_t shown = truncated ? limit : total;
    LineOutput output;
    for (std::uint64_t i = 0; i < shown; ++i) {
        const ArchiveFileSearchMatch& match = matches[i];
        if (porcelain::enabled()) {
            std::vector<std::string> replicas;
            for (const fs::path& copy : match.replicaDirs) replicas.push_back(pathToUtf8(copy));
            porcelain::Event event("file");
            event.field("archive_id", match.archiveId)
                .field("archive", pathToUtf8(match.archiveDir))
                .field("archive_label", match.archiveLabel)
                .field("replicas", replicas)
                .field("path", match.path)
                .field("sha256", match.sha256)
                .field("state", match.state)
                .field("volume", std::uint64_t{match.volume})
                .field("partial", match.partial);
            // The size is sent only for matches from an image catalog; leaving the field out keeps
            // other matches from appearing to have a known size.
            if (match.fromImageCatalog) event.field("size", match.size);
            event.emit();
            continue;
        }
        // The listing's own line form (escaped names included), then state and copy.
        std::string line = formatFileInventoryLine(match.sha256, match.path);
        // Takes off the line's newline so that the state and the archive can follow on the same
        // line.
        line.pop_back();
        // Without a hash the line still has the two separator characters, which are cut here. They
        // stand at the start, or at index 1 when a backslash marks an escaped name, so "  a.txt"
        // becomes "a.txt" and the backslash stays.
        if (match.sha256.empty()) line.erase(line.front() == '\\' ? 1 : 0, 2);
        // Intact files and files without a state get no mark, so only the exceptions stand out.
        if (!match.state.empty() && match.state != "intact") line += "  (" + match.state + ")";
        line += "  [" + pathToUtf8(match.archiveDir) + "]\n";
        output.add(line);
    }
    // Sends the matches out before the messages below; left to the destructor, they would follow
    // the notice about truncation.
    output.flush();
    if (porcelain::enabled()) {
        // Here matches is the number shown and total_matches the number found, so a reader can
        // tell how many the limit held back.
        porcelain::Event("result")
            .field("cmd", "search")
            .field("matches", shown)
            .field("total_matches", total)
            .field("truncated", truncated)
            .emit();
    } else if (truncated) {
        logInfo("Showing first " + std::to_string(limit) + " of " + std::to_string(total) +
                " matching files (pass --limit 0 to show all).");
    }
    // Every skipped entry was named as it was met; the status says the results leave them out.
    if (!skipped.empty()) {
        logError("Search skipped " + std::to_string(skipped.size()) +
                 " archive(s) or folder(s) it could not read; their files are not in these results");
        // The matches and the result event have already gone out, so a failure status here means
        // incomplete results, not absent ones.
        return kExitFailure;
    }
    return kExitSuccess;
}

}  // namespace tvn
