/*
 * Checks copies of an archive against their manifests and restores a chunk of one archive from
 * another copy with the same archive ID. Both the validation and the repair resolve each folder,
 * refuse a folder given twice and compare archive IDs before they look at that folder's chunk
 * data. Validation collects bad chunks in a report, while repair tries its sources in the order
 * given until one yields the wanted bytes. Those bytes go into a temporary beside the target, are
 * checked there and only then renamed over it, so a failed copy leaves the old chunk as it was.
 * The one piece of shared state is the process-wide counter that numbers the temporaries.
 */
#include "verify/replica.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "archive/archive_identity.h"
#include "archive/archive_path_keys.h"
#include "archive/digest.h"
#include "archive/manifest.h"
#include "archive/manifest_file.h"
#include "util/archive_file.h"
#include "util/archive_folder.h"
#include "util/cancel.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

constexpr int kRepairTemporaryAttempts = 128;
// One MiB (1,048,576 bytes) per read. A cancel is looked for before each read, so this also bounds
// how much is copied after one is requested.
constexpr std::size_t kCopyBytes = std::size_t{1} << 20;

// Atomic so that repairs running on several threads of one process draw different numbers.
std::atomic<std::uint64_t> sequence{0};

// The folder as the filesystem knows it, so that one folder reached under two
// names (a bind mount, a case-insensitive volume) is still recognised.
using FolderIdentity = std::pair<dev_t, ino_t>;

// No value when stat fails. Callers then rely on the path key alone, so an absent identity must
// never be treated as equal to another.
std::optional<FolderIdentity> folderIdentity(const std::filesystem::path& directory) {
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) return std::nullopt;
    return FolderIdentity{st.st_dev, st.st_ino};
}

struct CopyIdentity {
    std::filesystem::path directory;  // canonical
    std::string archiveId;
    std::vector<CanonicalChunk> chunks;
};

// Stores the directory as it is given, so the caller must pass one that canonicalDirectory has
// already resolved.
CopyIdentity readCopy(const std::filesystem::path& directory) {
    const ArchiveManifest manifest = readManifest(directory);
    return {directory, archiveId(manifest), canonicalChunks(manifest)};
}

// The second case arises when a parent in the path is a plain file: the chunk cannot exist there,
// so it counts as missing and not as unreadable.
bool isNotFound(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

ChunkInspection problem(ReplicaChunkProblem kind, std::string detail) {
    return {false, kind, std::move(detail)};
}

void writeAll(int fd, const char* data, std::size_t size) {
    if (writeFully(fd, data, size) != 0) throw ToolError("writing repair temporary");
}

// The chunk comes from the source's own manifest. Its filename may be spelled differently from the
// target's, since the two are matched by path key, so the source file has to be opened by this
// name.
struct Source {
    std::filesystem::path directory;
    CanonicalChunk chunk;
};

// Copies one source's chunk into a temporary beside the target and moves it into
// place when it has the target's size and hash. Returns the bytes copied, or no
// value with `failure` set when this source changed under the copy.
std::optional<std::uint64_t> copyFromSource(const Source& source, const CanonicalChunk& wanted,
                                            const std::filesystem::path& targetPath, std::string& failure) {
    const std::filesystem::path sourcePath = safeArchiveMemberPath(source.directory, source.chunk.filename);
    // The copy's chunk is opened as every archive file is: no link on the way, no FIFO.
    FileDescriptor in;
    try {
        in = openArchiveFile(source.directory, utf8ToPath(source.chunk.filename));
    } catch (const ToolError& error) {
        throw ToolError("opening replica chunk read-only: " + pathToUtf8(sourcePath) + " (" + error.what() +
                        ")");
    }
    // From here on, each early return or exception lets the temporary's destructor close and
    // delete the partial copy.
    RepairTemporary temporary = createRepairTemporary(targetPath);
    struct stat st {};
    // The temporary is created with mode 0600, so the source's permission bits are carried over; a
    // source with 0644 gives a chunk with 0644. The mask drops the setuid, setgid and sticky bits.
    // A failure is ignored and leaves the tighter mode.
    if (::fstat(in.get(), &st) == 0) ::fchmod(temporary.fd(), st.st_mode & 0777);

    std::vector<char> buffer(kCopyBytes, '\0');
    std::uint64_t copied = 0;
    for (;;) {
        throwIfCancelled("replica chunk repair");
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw ToolError("reading replica chunk");
        if (got == 0) break;
        const auto count = static_cast<std::size_t>(got);
        writeAll(temporary.fd(), buffer.data(), count);
        if (__builtin_add_overflow(copied, count, &copied))
            throw ToolError("replica chunk size overflows uint64");
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the chunk's
    // name on a file whose contents were never written.
    temporary.finishWriting();

    // The source passed its inspection earlier but may have changed since, so the copy is judged
    // by the target manifest's values. The size comes first because it needs no further reading.
    if (copied != wanted.compressedSize) {
        failure = pathToUtf8(source.directory) + ": source changed size while being copied";
        return std::nullopt;
    }
    // Hashes the temporary itself and not the bytes as they were read, so damage done while
    // writing is caught as well.
    if (hashFileSha256(temporary.path()) != wanted.sha256) {
        failure = pathToUtf8(source.directory) + ": source changed content while being copied";
        return std::nullopt;
    }
    // The temporary is released only after the rename succeeds. If the rename throws, the
    // destructor still deletes the file.
    renameReplace(temporary.path(), targetPath, "atomically replacing replica chunk");
    temporary.release();
    return copied;
}

}  // namespace

RepairTemporary::~RepairTemporary() {
    if (fd_ >= 0) ::close(fd_);
    if (armed_ && !path_.empty()) (void)unlinkInFolder(path_);
}

// Takes the descriptor and the duty to delete away from the source object, so exactly one of the
// two closes and unlinks.
RepairTemporary::RepairTemporary(RepairTemporary&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      armed_(std::exchange(other.armed_, false)) {}

void RepairTemporary::finishWriting() {
    if (fd_ < 0) return;
    // The descriptor is given up before anything can fail, so the destructor cannot close it a
    // second time. The file is closed even when the sync fails, and either failure is reported. A
    // second call does nothing.
    const int fd = std::exchange(fd_, -1);
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!synced || !closed) throw ToolError("writing repair temporary");
}

// The temporary sits in the target's own folder because a rename is atomic only within one
// filesystem. A name looks like ".tvn-repair-4242-0.tmp" for process 4242 and counter 0.
RepairTemporary createRepairTemporary(const std::filesystem::path& targetChunk) {
    const std::filesystem::path folder = targetChunk.parent_path();
    for (int attempt = 0; attempt < kRepairTemporaryAttempts; ++attempt) {
        const std::uint64_t number = sequence.fetch_add(1);
        const std::filesystem::path candidate =
            folder /
            (".tvn-repair-" + std::to_string(currentProcessId()) + "-" + std::to_string(number) + ".tmp");
        // O_EXCL makes creation fail if the name exists, for example as a leftover from an earlier
        // process with the same ID. The loop then goes on with the next number, and any other
        // error ends it at once.
        const int fd = openInFolder(candidate, O_WRONLY | O_CREAT | O_EXCL, 0600).release();
        if (fd >= 0) return RepairTemporary(candidate, fd);
        if (errno == EEXIST) continue;
        throwLastSystemError("creating target-local repair temporary: " + pathToUtf8(candidate));
    }
    throw ToolError("could not allocate a unique repair temporary file");
}

// Compares resolved path components and not text. For the directory /a/b, /a/b/c gives "c" and is
// inside, while /a/bc gives "../bc" and is not. The directory itself gives "." and counts as
// inside.
bool pathIsWithin(const std::filesystem::path& path, const std::filesystem::path& directory) {
    std::error_code ec;
    const std::filesystem::path relative = std::filesystem::relative(path, directory, ec);
    if (ec || relative.empty() || relative.has_root_directory()) return false;
    for (const auto& part : relative)
        if (part == "..") return false;
    return true;
}

// Resolves only the parent folder, which need not exist yet, so a linked subfolder leading out of
// the archive is refused. The last component is not resolved: the caller must check whether the
// member itself is a link. Expects a canonical archive directory.
std::filesystem::path safeArchiveMemberPath(const std::filesystem::path& archiveDirectory,
                                            std::string_view name) {
    const std::string relative = safeRelativePath(name, "archive member path");
    std::filesystem::path member = archiveDirectory / utf8ToPath(relative);
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::weakly_canonical(member.parent_path(), ec);
    if (ec || !pathIsWithin(parent, archiveDirectory))
        throw ToolError("archive member path escapes the archive: " + relative);
    return member;
}

// Returns a reference into the given vector, which must outlive its use. Names are compared by
// path key, so spellings that share a key find the same chunk.
const CanonicalChunk& findChunk(const std::vector<CanonicalChunk>& chunks, std::string_view name) {
    const std::string wanted = safeRelativePath(name, "requested chunk filename");
    const PathKey key = relativePathKey(wanted);
    for (const CanonicalChunk& chunk : chunks)
        if (relativePathKey(chunk.filename) == key) return chunk;
    throw ToolError("chunk is not listed in the target manifest: " + wanted);
}

// Runs from the cheapest check to the dearest, so a chunk of 900 bytes where 1000 are recorded is
// reported without being hashed. File problems come back as a result and not as an exception,
// which lets callers go on to the next chunk or source.
ChunkInspection inspectChunk(const std::filesystem::path& archiveDirectory, const CanonicalChunk& chunk) {
    std::filesystem::path path;
    std::filesystem::file_status status;
    std::error_code ec;
    try {
        path = safeArchiveMemberPath(archiveDirectory, chunk.filename);
        // Does not follow a link at the chunk's own name, so a symlink fails the regular file test
        // below even when it points to a good chunk.
        status = std::filesystem::symlink_status(path, ec);
    } catch (const std::exception& error) {
        return problem(ReplicaChunkProblem::unusable, error.what());
    }
    if (ec) {
        if (isNotFound(ec)) return problem(ReplicaChunkProblem::missing, "chunk is missing");
        return problem(ReplicaChunkProblem::unusable, "cannot inspect chunk: " + ec.message());
    }
    if (!std::filesystem::exists(status)) return problem(ReplicaChunkProblem::missing, "chunk is missing");
    if (!std::filesystem::is_regular_file(status))
        return problem(ReplicaChunkProblem::unusable, "chunk is not a direct regular file");
    const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
    if (ec || !pathIsWithin(resolved, archiveDirectory))
        return problem(ReplicaChunkProblem::unusable, "chunk resolves outside the archive directory");
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return problem(ReplicaChunkProblem::unusable, "cannot read chunk size: " + ec.message());
    if (size != chunk.compressedSize)
        return problem(ReplicaChunkProblem::sizeMismatch, "expected " + std::to_string(chunk.compressedSize) +
                                                              " bytes, found " + std::to_string(size));
    std::string digest;
    try {
        digest = hashFileSha256(path);
    } catch (const CancelledError&) {
        // A cancel must stop the whole run and not be recorded as one unusable chunk.
        throw;
    } catch (const std::exception& error) {
        return problem(ReplicaChunkProblem::unusable, error.what());
    }
    if (digest != chunk.sha256)
        return problem(ReplicaChunkProblem::hashMismatch, "expected " + chunk.sha256 + ", found " + digest);
    // The problem kind is only a filler here and has no meaning while ok is true.
    return {true, ReplicaChunkProblem::missing, {}};
}

ReplicaValidationReport validateArchiveReplicas(const std::vector<std::filesystem::path>& archives) {
    if (archives.empty()) throw ToolError("replica validation requires at least one archive");
    ReplicaValidationReport report;
    std::set<PathKey> seenKeys;
    std::set<FolderIdentity> seenFolders;
    std::vector<CanonicalChunk> reference;
    for (const std::filesystem::path& given : archives) {
        const std::filesystem::path directory = canonicalDirectory(given, "replica archive");
        const std::optional<FolderIdentity> identity = folderIdentity(directory);
        // Two tests, because one folder can be reached under different paths: the key catches
        // equal paths, the device and inode pair catches the rest.
        if (!seenKeys.insert(directoryKey(directory)).second ||
            (identity && !seenFolders.insert(*identity).second))
            throw ToolError("duplicate replica directory: " + pathToUtf8(directory));
        CopyIdentity copy = readCopy(directory);
        // The first archive sets the ID and the chunk list for all the others. The list stays
        // valid for them because a copy with another ID is refused before its chunks are
        // inspected.
        if (report.members.empty()) {
            report.archiveId = copy.archiveId;
            reference = std::move(copy.chunks);
        } else if (copy.archiveId != report.archiveId) {
            throw ToolError("replica archive ID mismatch for " + pathToUtf8(directory) + " (expected " +
                            report.archiveId + ", found " + copy.archiveId + ")");
        }
        ReplicaMemberReport member;
        member.directory = directory;
        for (const CanonicalChunk& chunk : reference) {
            ++member.chunksChecked;
            ChunkInspection inspection = inspectChunk(directory, chunk);
            if (!inspection.ok)
                member.issues.push_back({chunk.filename, inspection.problem, std::move(inspection.detail)});
        }
        report.members.push_back(std::move(member));
    }
    return report;
}

ReplicaRepairResult repairArchiveChunkFromReplicas(const std::filesystem::path& target, std::string_view name,
                                                   const std::vector<std::filesystem::path>& replicas) {
    if (replicas.empty()) throw ToolError("replica repair requires at least one source archive");
    const std::filesystem::path targetDir = canonicalDirectory(target, "target archive");
    const CopyIdentity targetCopy = readCopy(targetDir);
    // Refers into targetCopy, which therefore has to stay alive and unchanged until the function
    // returns.
    const CanonicalChunk& chunk = findChunk(targetCopy.chunks, name);
    const PathKey targetKey = directoryKey(targetDir);
    const std::optional<FolderIdentity> targetFolder = folderIdentity(targetDir);

    std::vector<Source> sources;
    std::set<PathKey> seenKeys;
    std::set<FolderIdentity> seenFolders;
    for (const std::filesystem::path& given : replicas) {
        const std::filesystem::path directory = canonicalDirectory(given, "source replica");
        const PathKey key = directoryKey(directory);
        const std::optional<FolderIdentity> identity = folderIdentity(directory);
        // A source that is the target under another name would offer the damaged chunk as its own
        // replacement.
        if (key == targetKey || (identity && targetFolder && *identity == *targetFolder))
            throw ToolError("target archive cannot also be a repair source");
        if (!seenKeys.insert(key).second || (identity && !seenFolders.insert(*identity).second))
            throw ToolError("duplicate repair source replica: " + pathToUtf8(directory));
        const CopyIdentity copy = readCopy(directory);
        if (copy.archiveId != targetCopy.archiveId)
            throw ToolError("repair source archive ID mismatch for " + pathToUtf8(directory) + " (expected " +
                            targetCopy.archiveId + ", found " + copy.archiveId + ")");
        // The chunk is copied into the list because the manifest data it comes from ends with this
        // loop pass.
        sources.push_back({directory, findChunk(copy.chunks, chunk.filename)});
    }

    ReplicaRepairResult result;
    result.archiveId = targetCopy.archiveId;
    result.chunk = chunk.filename;
    // Reached only after all sources have been accepted, so an unsuitable replica is an error even
    // when the target chunk is healthy. For a healthy chunk nothing is written, and restored,
    // sourceReplica and bytesCopied are left as they were initialised.
    if (inspectChunk(targetDir, chunk).ok) return result;

    const std::filesystem::path targetPath = safeArchiveMemberPath(targetDir, chunk.filename);
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::symlink_status(targetPath, ec);
    if (ec && !isNotFound(ec)) throw ToolError("cannot inspect repair target: " + ec.message());
    // A missing target is fine, as the rename creates it. A folder, link or other special file in
    // its place is left alone.
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw ToolError("refusing to replace a non-regular repair target: " + pathToUtf8(targetPath));

    std::vector<std::string> failures;
    for (const Source& source : sources) {
        const ChunkInspection inspection = inspectChunk(source.directory, source.chunk);
        if (!inspection.ok) {
            failures.push_back(pathToUtf8(source.directory) + ": " + inspection.detail);
            continue;
        }
        std::string failure;
        // A copy that fails the size or hash check adds its reason and the next source is tried.
        // An exception, such as a cancel or a write error, ends the repair instead.
        if (const auto copied = copyFromSource(source, chunk, targetPath, failure)) {
            result.sourceReplica = source.directory;
            result.bytesCopied = *copied;
            result.restored = true;
            return result;
        }
        failures.push_back(std::move(failure));
    }
    // Gives the reason for each source in the order tried, so the caller can see why none of them
    // served.
    std::string message = "no healthy same-ID replica contains chunk " + chunk.filename;
    for (const std::string& failure : failures) message += "; " + failure;
    throw ToolError(message);
}

}  // namespace tvn
