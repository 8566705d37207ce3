#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>

#include "archive/archive_confinement.h"
#include "archive/archive_status.h"
#include "archive/canonical_chunks.h"
#include "archive/capture_journal.h"
#include "archive/digest.h"
#include "archive/manifest_file.h"
#include "archive/recovery_coverage.h"
#include "archive/sha256_inventory.h"
#include "par2/par2_engine.h"
#include "util/archive_folder.h"
#include "util/cancel.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/invoking_user_access.h"
#include "util/log.h"
#include "util/read_only_file.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

std::string systemMessage(int errorNumber) { return describeSystemError(static_cast<unsigned>(errorNumber)); }

std::string skipReasonOf(const std::filesystem::path& archive) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(captureJournalPath(archive), ec)))
        return "the capture has not finished (a capture journal is present); finish it with resume first";
    const std::string state = archiveStatusState(archive);
    if (state != "complete")
        return "ARCHIVE_STATUS.txt says state=" + (state.empty() ? std::string("(missing)") : state) +
               ", not complete";
    return {};
}

// The hidden sibling folder each set is built in before it moves into the archive.
std::filesystem::path stagingFolderFor(const std::filesystem::path& archive) {
    const std::filesystem::path path = lexicalAbsolutePath(archive);
    const std::filesystem::path parent = path.parent_path();
    if (!path.has_relative_path() || path.filename().empty() || parent.empty() || parent == path)
        throw ToolError("build-recovery builds each set in a folder beside the archive, and " +
                        pathToUtf8(path) +
                        " is the root of a drive or share. Move the archive into a folder of its own first.");
    // Appended piece by piece: g++ 12 misreads "." + text as an overlapping copy (-Wrestrict).
    std::string name = ".";
    name += pathToUtf8(path.filename());
    name += ".recovery-staging";
    return parent / utf8ToPath(name);
}

void removeTree(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Empties a held folder through its descriptor, each folder below it entered
// from its parent's without following a link: nothing is reached by a name
// that could lead elsewhere.
void emptyHeldFolder(int folderFd, int depth = 0) {
    const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return;
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        ::close(listFd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        if (::unlinkat(folderFd, name.c_str(), 0) == 0 || errno != EISDIR || depth > 64) continue;
        const FileDescriptor inner(
            ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner.isOpen()) continue;
        emptyHeldFolder(inner.get(), depth + 1);
        (void)::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR);
    }
}

// The hidden folder beside the archive that one set is built in: made
// exclusively (a link or file planted under its name is refused, not
// followed), held open and written through /proc/self/fd, and removed through
// its descriptors. Its name is removed only while it still leads to the folder
// made: one the archive's owner renamed away is left empty, for that user to
// remove, and a folder or link swapped in under the name is not touched.
class StagingFolder {
public:
    explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
    ~StagingFolder() { remove(); }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    // Clears what an earlier run left under the name and makes the folder
    // afresh, private to this user; returns the path that reaches it through
    // its descriptor.
    std::filesystem::path create() {
        remove();
        removeTree(path_);
        parent_.reset(::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent_.isOpen())
            throw ToolError("cannot open " + pathToUtf8(path_.parent_path()) + ": " + systemMessage(errno));
        const std::string name = path_.filename().native();
        if (::mkdirat(parent_.get(), name.c_str(), 0700) != 0)
            throw ToolError("cannot create " + pathToUtf8(path_) + ": " + systemMessage(errno));
        fd_.reset(::openat(parent_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!fd_.isOpen() || ::fstat(fd_.get(), &st) != 0 || st.st_uid != fileSystemUidInForce() ||
            (st.st_mode & 0077) != 0) {
            fd_.reset();
            throw ToolError("cannot use the staging folder " + pathToUtf8(path_) +
                            ": it changed while it was being created");
        }
        return std::filesystem::path("/proc/self/fd") / std::to_string(fd_.get());
    }

    void remove() {
        if (!fd_.isOpen()) return;
        emptyHeldFolder(fd_.get());
        struct stat held {};
        struct stat named {};
        const std::string name = path_.filename().native();
        if (::fstat(fd_.get(), &held) == 0 &&
            ::fstatat(parent_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            (void)::unlinkat(parent_.get(), name.c_str(), AT_REMOVEDIR);
        fd_.reset();
        parent_.reset();
    }

private:
    std::filesystem::path path_;
    FileDescriptor parent_;
    FileDescriptor fd_;
};

// Reads the chunk whole after checking its size against the manifest; throws
// ToolError with the per-chunk problem text (without the chunk name).
std::vector<std::uint8_t> readChunk(const std::filesystem::path& archive, const ChunkRecord& record) {
    const std::filesystem::path path = archive / utf8ToPath(record.filename);
    const std::string shown = pathToUtf8(path);
    // Opened without following links and checked before its size is looked at:
    // a link planted in place of a chunk is never read.
    const FileDescriptor fd = openInFolder(path, O_RDONLY | O_NONBLOCK);
    if (!fd.isOpen()) {
        if (errno == ELOOP) throw ToolError(shown + " is a symbolic link; a chunk must be a regular file");
        throw ToolError("cannot size " + shown + ": " + systemMessage(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw ToolError("cannot size " + shown + ": " + systemMessage(errno));
    if (!S_ISREG(st.st_mode)) throw ToolError(shown + " is not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size != record.compressed_size)
        throw ToolError(record.filename + " is " + std::to_string(size) + " bytes; the manifest records " +
                        std::to_string(record.compressed_size));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    const ReadOutcome read = readFullyAt(fd.get(), bytes.data(), bytes.size(), 0);
    if (read.error != 0) throw ToolError("read failed on " + shown + ": " + systemMessage(read.error));
    if (read.bytes != bytes.size()) throw ToolError("short read on " + shown);
    return bytes;
}

// Removes the chunk's recovery files (and their temporaries) that MANIFEST.sha256
// does not list: what an interrupted earlier build left behind.
void removeUnlistedLeftovers(const std::filesystem::path& archive, const std::filesystem::path& directory,
                             const std::string& chunk, const ArchiveSha256Map& listed) {
    std::vector<std::filesystem::path> doomed;
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    if (!ec) {
        for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            const std::filesystem::path& path = it->path();
            const std::string name = pathToUtf8(path.filename());
            if (!name.starts_with(chunk + ".")) continue;
            const bool isPartial = name.size() > 8 && name.ends_with(".partial");
            if (path.extension() != ".par2" && !isPartial) continue;
            if (listed.contains(genericPathUtf8(path.lexically_relative(archive)))) continue;
            doomed.push_back(path);
        }
    }
    for (const std::filesystem::path& path : doomed) {
        const int error = unlinkInFolder(path);
        if (error != 0 && error != ENOENT)
            throw ToolError("cannot remove the incomplete recovery file " + pathToUtf8(path) + ": " +
                            systemMessage(error));
    }
}

void syncDirectory(const std::filesystem::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Moves the written set into the recovery directory in writing order and returns
// its MANIFEST.sha256 entries. A failed move takes this chunk's moved files out
// again and throws.
std::vector<std::pair<std::string, std::string>> moveSetIntoArchive(const std::filesystem::path& archive,
                                                                    const std::filesystem::path& directory,
                                                                    StagingFolder& staging,
                                                                    const Par2::WrittenFiles& written) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::filesystem::path> moved;
    for (const auto& [source, sha256] : written) {
        const std::filesystem::path target = directory / source.filename();
        if (const int error = renameInFolders(source, target); error != 0) {
            const std::string message = systemMessage(error);
            for (const std::filesystem::path& path : moved) (void)unlinkInFolder(path);
            staging.remove();
            throw ToolError("cannot move " + pathToUtf8(source.filename()) + " into the archive: " + message);
        }
        moved.push_back(target);
        entries.emplace_back(genericPathUtf8(target.lexically_relative(archive)), sha256);
    }
    syncDirectory(directory);
    return entries;
}

}  // namespace

BuildRecoveryOutcome buildRecoveryData(const std::filesystem::path& archiveFolder,
                                       const BuildRecoveryProgress& progress) {
    BuildRecoveryOutcome outcome;
    const std::filesystem::path& archive = archiveFolder;
    // Every write of the build goes through this descriptor: the archive's owner
    // may swap the folder for a link while a root build runs.
    const ArchiveFolder folder(archive);
    const ArchiveFolderScope scope(folder);
    outcome.skipReason = skipReasonOf(archive);
    if (!outcome.skipReason.empty()) return outcome;

    std::optional<CaptureLogLock> lock;
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(archive / kArchiveLogFilename, ec))) {
        try {
            lock.emplace(archive, true);
        } catch (const ToolError& error) {
            if (std::string_view(error.what()) != "another capture is using this archive directory") throw;
            outcome.skipReason = "another build-recovery or capture is using this archive";
            return outcome;
        }
    }

    const std::filesystem::path staging = stagingFolderFor(archive);
    const ArchiveManifest manifest = readManifest(archive);
    // A manifest that lists no chunk holds no image to protect: never "complete".
    if (manifest.chunks.empty()) throw ToolError(kNoImageChunksMessage);
    // Each set is named after its chunk and moved in beside the others: only plain
    // chunk names, and nothing is touched before every name has passed.
    for (const ChunkRecord& record : manifest.chunks) {
        if (!isPlainArchiveFileName(record.filename))
            throw ToolError(
                "manifest.toml names the chunk '" + record.filename +
                "', which has a folder part; recovery data is only built for chunks named plainly");
    }
    const std::filesystem::path directory = Par2::recoveryDirectory(archive);
    outcome.before = recoveryCoverage(archive);
    std::map<std::string, const ChunkRecord*> records;
    for (const ChunkRecord& record : manifest.chunks) records.emplace(record.filename, &record);

    const std::uint64_t total = outcome.before.missing.size();
    std::uint64_t done = 0;
    if (progress) progress(0, total);
    // Removed however the build of the archive ends.
    StagingFolder stagingFolder(staging);
    const std::filesystem::path listPath = archive / kArchiveSha256Filename;

    for (const std::string& chunk : outcome.before.missing) {
        throwIfCancelled("building recovery data");
        const ChunkRecord& record = *records.at(chunk);
        const ArchiveSha256Map listed = readArchiveSha256(archive);
        const std::string listSha256 = hashFileSha256(listPath);

        std::vector<std::uint8_t> bytes;
        try {
            bytes = readChunk(archive, record);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& error) {
            outcome.problems.push_back(chunk + ": " + error.what());
            continue;
        }
        const std::string sha256 = Sha256::hashHex(bytes.data(), bytes.size());
        const auto entry = listed.find(chunk);
        if (sha256 != record.sha256 || entry == listed.end() || entry->second != sha256) {
            outcome.problems.push_back(
                chunk +
                ": does not match its recorded SHA-256; recovery data was not built from "
                "it. Run verify, then repair (with --replica if this archive has a copy).");
            continue;
        }

        removeUnlistedLeftovers(archive, directory, chunk, listed);
        const std::filesystem::path held = stagingFolder.create();
        Par2::WrittenFiles written;
        Par2::createFromBytes(held, chunk, bytes, manifest.par2_redundancy_percent, {}, &written);
        std::vector<std::uint8_t>().swap(bytes);

        const auto entries = moveSetIntoArchive(archive, directory, stagingFolder, written);
        stagingFolder.remove();
        try {
            addArchiveSha256Entries(archive, entries, listSha256);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            // Something else rewrote the list meanwhile: merge into the list as it now stands.
            addArchiveSha256Entries(archive, entries, hashFileSha256(listPath));
        }
        ++outcome.setsBuilt;
        ++done;
        if (progress) progress(done, total);
    }
    // Counted in the folder built into, not in whatever its name leads to now.
    outcome.after = recoveryCoverage(std::filesystem::path("/proc/self/fd") / std::to_string(folder.fd()));
    try {
        folder.requireStillNamed();
    } catch (const ToolError&) {
        outcome.problems.push_back(
            "the archive folder was moved or replaced while recovery data was built; the coverage shown is "
            "that of the folder this command opened, which no longer has this name");
    }
    return outcome;
}

}  // namespace tvn
