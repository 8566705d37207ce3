/*
 * Indexes the regular files below a mounted root into the archive's files.sha256, and formats and
 * parses the lines of that list. The walk finishes first and yields a sorted file list; each file
 * is then hashed, and its line goes through a memory buffer into a staging file. Once all lines
 * are staged, they are copied to a temporary name inside the archive folder, flushed and renamed
 * over the old index. Entries that could not be read are collected along the way and end up in
 * files.skipped.txt, which is updated only after the index is in place.
 */
#include "archive/file_inventory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "archive/digest.h"
#include "util/archive_folder.h"
#include "util/cancel.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/log.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyBlockBytes = 65536;
// Finished lines gather in memory up to about 1 MiB before they are written, which saves a system
// call per file.
constexpr std::size_t kStagingFlushBytes = 1 << 20;

// Keeps tokens of one process apart even when two are made in the same nanosecond; atomic, so
// threads may ask at once.
std::atomic<std::uint64_t> tempCounter{0};

// The staging file's token: "<nanoseconds>.<n>".
std::string temporaryToken() {
    // The clock value serves only to make names differ, not to tell the time. Should a name exist
    // already, the exclusive create refuses it.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "." +
           std::to_string(tempCounter++);
}

struct IndexedFile {
    fs::path path;         // the walk path: the root as typed joined with the names below it
    std::string relative;  // name bytes joined with '/'
};

struct PendingDirectory {
    fs::path path;
    std::string relative;  // empty for the root
};

// `files` is sorted at the end of the walk. `skipped` stays in the order of discovery, and the
// hashing loop appends its unreadable files to it.
struct Walk {
    std::vector<IndexedFile> files;
    std::vector<std::string> skipped;
};

// Lines of files.skipped.txt are one entry each, whatever the names hold.
void skip(Walk& walk, std::string line, std::string_view warningPrefix) {
    // Escaped before both uses, so a line break inside a file name can split neither the log line
    // nor the list entry.
    line = escapeControlCharacters(line);
    logWarn(std::string(warningPrefix) + line);
    walk.skipped.push_back(std::move(line));
}

// The root has an empty prefix, so its entries get no leading slash: "a" stays "a", and "b" below
// it becomes "a/b".
std::string joinRelative(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "/" + name;
}

// Keeps the folders still to visit on its own stack, so the depth of the tree does not use up the
// call stack. Links are not followed, so a link back to a parent cannot make the walk circle.
Walk walkMountedRoot(const fs::path& root) {
    Walk walk;
    std::vector<PendingDirectory> stack{{root, {}}};
    while (!stack.empty()) {
        throwIfCancelled("file indexing");
        // Taken out by value, because the push_back below may reallocate the stack and would
        // invalidate a reference into it.
        const PendingDirectory directory = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(directory.path, ec);
        if (ec) {
            // An unreadable root must be an error, or it would look like an empty tree. An
            // unreadable folder below it costs only its own content and is listed as skipped.
            if (directory.relative.empty())
                throw ToolError("failed to enumerate mounted root " + pathToUtf8(root) + ": " + ec.message());
            skip(walk, "enumeration error for " + pathToUtf8(directory.path) + ": " + ec.message(),
                 "skipping filesystem directory: ");
            continue;
        }
        // When an increment fails, the iterator becomes the end iterator and `ec` keeps the error,
        // which is why `ec` is tested after the loop. Errors of single entries use their own
        // variable so that they don't disturb it.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            throwIfCancelled("file indexing");
            const fs::directory_entry& entry = *it;
            const fs::path& path = entry.path();
            std::error_code statError;
            // Describes the entry itself and not what a link points to, so a link to a regular
            // file is not indexed as a file.
            const fs::file_status status = entry.symlink_status(statError);
            if (statError) {
                skip(walk, "stat error for " + pathToUtf8(path) + ": " + statError.message(),
                     "skipping filesystem entry: ");
                continue;
            }
            const std::string relative = joinRelative(directory.relative, path.filename().native());
            if (fs::is_regular_file(status)) {
                walk.files.push_back({path, relative});
            } else if (fs::is_directory(status)) {
                stack.push_back({path, relative});
            } else if (fs::is_symlink(status)) {
                // A link is never followed; one that leads to a folder is named, since
                // a whole tree may lie behind it.
                std::error_code targetError;
                // For a dangling link the status is "not found", so this is false and no line is
                // written.
                if (fs::is_directory(fs::status(path, targetError)))
                    skip(walk, "directory reparse point skipped: " + pathToUtf8(path),
                         "skipping directory reparse point: ");
            }
        }
        if (ec)
            skip(walk, "enumeration error in " + pathToUtf8(directory.path) + ": " + ec.message(),
                 "skipping remaining entries in directory: ");
    }
    // Sorts by the bytes of the relative path, which makes the index independent of the order in
    // which the file system lists names. Note that "a.b" comes before "a/b", since '.' is the
    // smaller byte.
    std::sort(walk.files.begin(), walk.files.end(),
              [](const IndexedFile& a, const IndexedFile& b) { return a.relative < b.relative; });
    return walk;
}

// Decides by the path from root to archive. For root /mnt/img, the archive /mnt/img/out gives
// "out" and is refused, as is the root itself, which gives "."; /srv/a gives "../../srv/a", and
// the ".." shows that it lies outside.
void requireArchiveOutsideRoot(const fs::path& root, const fs::path& archive) {
    const auto normal = [](const fs::path& p) {
        std::error_code ec;
        // Resolves links in the part of the path that exists, so an archive reached through a link
        // is compared by its real place. If that fails, the absolute path is used as written.
        fs::path canonical = fs::weakly_canonical(p, ec);
        if (ec) canonical = fs::absolute(p, ec);
        return canonical.lexically_normal();
    };
    const fs::path relative = normal(archive).lexically_relative(normal(root));
    if (relative.empty() || relative.has_root_path()) return;
    for (const fs::path& component : relative)
        if (component == "..") return;
    throw ToolError("archive directory must not be inside mounted root when writing files.sha256");
}

// Removes the staging file and the archive's temporary copy on every way out
// until the copy has been moved into place.
class TemporaryFiles {
public:
    // An empty path means there is nothing to remove. The writer therefore clears each path once
    // the file is gone, renamed or was never its own.
    ~TemporaryFiles() {
        if (!staging.empty()) unlinkInFolder(staging);
        if (!copy.empty()) unlinkInFolder(copy);
    }
    fs::path staging;
    fs::path copy;
};

fs::path temporaryFolder(const fs::path& archive) {
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    return ec || folder.empty() ? archive : folder;
}

// Private files in folders others may write: never through a planted link or name.
FileDescriptor createExclusive(const fs::path& path, mode_t mode) {
    return openInFolder(path, O_WRONLY | O_CREAT | O_EXCL, mode);
}

// lstat does not follow a link, so only a non-empty regular file under the index name counts as an
// index worth keeping.
bool existingIndexCounts(const fs::path& archive) {
    struct stat st {};
    return ::lstat((archive / kFileInventoryFilename).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_size > 0;
}

std::string renderSkipped(const std::vector<std::string>& skipped) {
    std::string text =
        "Some mounted filesystem entries were not indexed.\n"
        "files.sha256 is a partial file-level index.\n\n";
    for (const std::string& line : skipped) text += line + "\n";
    return text;
}

// Copies the staged list into the archive's temporary copy; returns the bytes copied.
std::uint64_t copyStaged(const fs::path& staging, int target, std::uint64_t staged) {
    if (staged == 0) return 0;
    // The staging descriptor was write-only and is closed by now, so the file is opened again by
    // name; O_NOFOLLOW refuses a link in its place.
    const FileDescriptor source(::open(staging.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.isOpen()) throw ToolError("failed to reopen staged files.sha256 for commit");
    std::vector<char> block(kCopyBlockBytes);
    std::uint64_t copied = 0;
    for (;;) {
        const ssize_t n = ::read(source.get(), block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ToolError("error reading staged files.sha256");
        }
        if (n == 0) break;
        if (writeFully(target, block.data(), static_cast<std::size_t>(n)) != 0)
            throw ToolError("error copying staged files.sha256 into archive");
        copied += static_cast<std::uint64_t>(n);
    }
    return copied;
}

}  // namespace

// A name holding a backslash or line break gets a leading backslash on the whole line as a marker,
// and those characters are escaped. A newline between "a" and "b" is thus written as a backslash
// and an "n", so each entry stays on one line.
std::string formatFileInventoryLine(std::string_view sha256, std::string_view path) {
    const bool escaped = path.find_first_of("\\\n\r") != std::string_view::npos;
    std::string line;
    line.reserve(sha256.size() + path.size() + 4);
    if (escaped) line += '\\';
    line += sha256;
    line += "  ";
    if (!escaped) {
        line += path;
    } else {
        for (char c : path) {
            if (c == '\\') {
                line += "\\\\";
            } else if (c == '\n') {
                line += "\\n";
            } else if (c == '\r') {
                line += "\\r";
            } else {
                line += c;
            }
        }
    }
    line += '\n';
    return line;
}

// The inverse of formatFileInventoryLine, for a line without its final newline. Returns nothing
// when the layout or an escape is wrong.
std::optional<FileInventoryLine> parseFileInventoryLine(std::string_view line) {
    const bool escaped = !line.empty() && line.front() == '\\';
    // The marker must go before the fixed offsets apply: 64 hash characters, two spaces, and the
    // path from offset 66.
    if (escaped) line.remove_prefix(1);
    if (line.size() < 67 || line[64] != ' ' || line[65] != ' ') return std::nullopt;
    FileInventoryLine parsed{line.substr(0, 64), {}};
    const std::string_view path = line.substr(66);
    if (!escaped) {
        parsed.path.assign(path);
        return parsed;
    }
    parsed.path.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '\\') {
            parsed.path += path[i];
            continue;
        }
        // Steps on to the character after the backslash. A backslash at the very end has none, so
        // the line is refused.
        if (++i == path.size()) return std::nullopt;
        switch (path[i]) {
            case '\\':
                parsed.path += '\\';
                break;
            case 'n':
                parsed.path += '\n';
                break;
            case 'r':
                parsed.path += '\r';
                break;
            default:
                return std::nullopt;
        }
    }
    return parsed;
}

// Returns the number of files hashed, which is lower than the number found when some were skipped.
// The old index stays untouched until the rename, so a failure before that leaves it as it was.
std::uint64_t writeFilesSha256(const fs::path& mountedRoot, const fs::path& archiveDirectory,
                               const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
    std::error_code ec;
    if (!fs::is_directory(mountedRoot, ec))
        throw ToolError("mounted root is not a directory: " + pathToUtf8(mountedRoot));
    if (!fs::exists(archiveDirectory / "manifest.toml", ec))
        throw ToolError("archive directory lacks manifest.toml: " + pathToUtf8(archiveDirectory));
    // Runs before the walk; an archive below the root would otherwise have its own files indexed.
    requireArchiveOutsideRoot(mountedRoot, archiveDirectory);

    // The list is complete before the staging file is created, so that file cannot appear in its
    // own index.
    Walk walk = walkMountedRoot(mountedRoot);

    TemporaryFiles temporary;
    temporary.staging =
        temporaryFolder(archiveDirectory) / ("tolvane-files-sha256-" + temporaryToken() + ".tmp");
    FileDescriptor staging = createExclusive(temporary.staging, 0600);
    if (!staging.isOpen()) {
        const std::string message =
            "failed to open staging file for files.sha256: " + pathToUtf8(temporary.staging);
        temporary.staging.clear();  // not ours: O_EXCL refused it
        throw ToolError(message);
    }
    std::string pending;
    std::uint64_t staged = 0;
    std::uint64_t hashed = 0;
    const std::uint64_t total = walk.files.size();
    const auto flushPending = [&] {
        if (writeFully(staging.get(), pending.data(), pending.size()) != 0)
            throw ToolError("error writing files.sha256");
        pending.clear();
    };
    for (std::uint64_t i = 0; i < total; ++i) {
        throwIfCancelled("file indexing");
        const IndexedFile& file = walk.files[i];
        try {
            // The hash is finished before `pending` changes, so a file that cannot be read leaves
            // no partial line behind.
            const std::string line = formatFileInventoryLine(hashFileSha256(file.path), file.relative);
            pending += line;
            staged += line.size();
            ++hashed;
            if (pending.size() >= kStagingFlushBytes) flushPending();
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& error) {
            skip(walk, "unreadable file " + file.relative + ": " + error.what(),
                 "skipping unreadable file during indexing: ");
        }
        // Skipped files count too, so the progress reaches `total` in every completed run.
        if (progress) progress(i + 1, total);
    }
    flushPending();
    if (!staging.close()) throw ToolError("error closing staged files.sha256");

    // Five files found and none hashed is a failure. With no files found, an empty index is
    // written, unless entries were skipped and a usable index already exists.
    if (hashed == 0 && (total > 0 || (!walk.skipped.empty() && existingIndexCounts(archiveDirectory))))
        throw ToolError("no files could be hashed from mounted root " + pathToUtf8(mountedRoot) +
                        "; aborting so any existing files.sha256 is preserved");

    const fs::path target = archiveDirectory / kFileInventoryFilename;
    // The durable writer's own temporary name: a repair beside this run knows it
    // as the file of a running writer, and once this process is gone as a leftover.
    FileDescriptor copy;
    // Only a name that is already taken leads to another attempt with a new one; other errors
    // would most likely repeat, so they end the loop.
    for (int attempt = 0; attempt < 100 && !copy.isOpen(); ++attempt) {
        temporary.copy = archiveDirectory / nextWriterTemporaryName(kFileInventoryFilename);
        FileDescriptor made = createExclusive(temporary.copy, 0644);
        if (!made.isOpen() && errno != EEXIST) break;
        copy = std::move(made);
    }
    if (!copy.isOpen()) {
        temporary.copy.clear();  // not ours: O_EXCL refused it
        throw ToolError("failed to prepare files.sha256 for commit");
    }
    const std::uint64_t copied = copyStaged(temporary.staging, copy.get(), staged);
    if (!copy.close()) throw ToolError("error writing files.sha256 into archive");
    if (copied != staged) throw ToolError("staged files.sha256 size mismatch during commit");
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    flushFileToStableStorage(temporary.copy);
    renameReplace(temporary.copy, target, "committing files.sha256");
    // Cleared only after the rename succeeded; if it throws, the path is still set and the
    // destructor removes the copy.
    temporary.copy.clear();
    unlinkInFolder(temporary.staging);
    temporary.staging.clear();

    // A complete run removes the list of an earlier partial one, which would otherwise describe
    // the new index wrongly. That no such list exists is the normal case and no error.
    const fs::path skippedPath = archiveDirectory / kFileInventorySkippedFilename;
    if (!walk.skipped.empty()) {
        writeFileAtomically(skippedPath, renderSkipped(walk.skipped), kFileInventorySkippedFilename);
    } else if (unlinkInFolder(skippedPath) != 0 && errno != ENOENT) {
        throw ToolError("failed to remove stale files.skipped.txt: " +
                        std::generic_category().message(errno));
    }
    return hashed;
}

}  // namespace tvn
