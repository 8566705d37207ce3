#include "archive/sha256_inventory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "archive/archive_confinement.h"
#include "archive/archive_file_limits.h"
#include "archive/digest.h"
#include "par2/par2_engine.h"
#include "par2/verify.h"
#include "util/archive_file.h"
#include "util/archive_folder.h"
#include "util/cancel.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/folder_walk.h"
#include "util/line_reader.h"
#include "util/number_text.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

constexpr std::size_t kMaxHashThreads = 8;

[[noreturn]] void throwWalkError(const std::filesystem::path& directory, const std::error_code& ec) {
    throw ToolError("cannot list the archive directory " + pathToUtf8(directory) + ": " + ec.message());
}

}  // namespace

namespace detail {

bool pathOrderLess(const std::string& a, const std::string& b) {
    auto rank = [](char c) {
        return c == '/' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(c)) + 1u;
    };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return rank(x) < rank(y); });
}

std::string describeSpecialFile(unsigned mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device node";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

std::vector<ArchiveFile> walkArchiveFiles(const std::filesystem::path& archiveDirectory,
                                          const std::function<bool(std::string_view)>& skip,
                                          SpecialFiles specials) {
    // Inside a bound archive folder the walk starts from its descriptor, and the
    // paths it gives keep the folder's own name, never one resolved through a
    // link put in its place, so that what is done with them goes through the
    // folder held too.
    FileDescriptor folder;
    std::filesystem::path root;
    const ArchiveFolder* bound = boundArchiveFolder();
    const auto inside = bound != nullptr ? bound->relativeOf(archiveDirectory) : std::nullopt;
    if (inside) {
        root = archiveDirectory.lexically_normal();
        if (const int error = bound->openFolderBelow(*inside, folder); error != 0)
            throwWalkError(root, std::error_code(error, std::generic_category()));
    } else {
        std::error_code ec;
        root = std::filesystem::canonical(archiveDirectory, ec);
        if (ec) throwWalkError(archiveDirectory, ec);
        folder.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!folder.isOpen()) throwWalkError(root, std::error_code(errno, std::generic_category()));
    std::vector<ArchiveFile> files;
    walkFolderTree(
        folder.get(),
        [&](const FolderWalkEntry& entry) {
            if (S_ISDIR(entry.status.st_mode)) return;
            const std::string relative(entry.relative);
            if (skip(relative)) return;
            if (S_ISLNK(entry.status.st_mode))
                throw ToolError(
                    "refusing to follow the symbolic link " + relative + " in the archive directory " +
                    pathToUtf8(root) +
                    ": an archive holds its files themselves; replace the link with the file it names");
            if (S_ISREG(entry.status.st_mode))
                files.push_back({relative, root / utf8ToPath(relative), {}});
            else if (specials == SpecialFiles::included)
                files.push_back(
                    {relative, root / utf8ToPath(relative), describeSpecialFile(entry.status.st_mode)});
        },
        [&](std::string_view relative, int error) {
            throwWalkError(relative.empty() ? root : root / utf8ToPath(relative),
                           std::error_code(error, std::generic_category()));
        });
    std::sort(files.begin(), files.end(), [](const ArchiveFile& a, const ArchiveFile& b) {
        return pathOrderLess(a.relative, b.relative);
    });
    return files;
}

}  // namespace detail

namespace {

using detail::ArchiveFile;
using detail::pathOrderLess;

// The list, the log, and the temporary of a write still running beside this
// one: none is listed.
bool isInventoryOrLog(std::string_view relative) {
    return relative == kArchiveSha256Filename || relative == "archive.log" ||
           isTemporaryOfARunningWriter(relative);
}

constexpr const char* kRecoveryGuideName = "RECOVERY.md";
constexpr const char* kReadmeName = "README.txt";

std::string unsafeListedPath(std::uint64_t lineNumber, const std::string& path) {
    return "MANIFEST.sha256 line " + std::to_string(lineNumber) + " lists '" + path +
           "', which is not a plain relative path inside the archive";
}

std::string renderArchiveSha256(const ArchiveSha256Map& entries) {
    std::vector<const ArchiveSha256Map::value_type*> ordered;
    ordered.reserve(entries.size());
    for (const auto& entry : entries) ordered.push_back(&entry);
    std::sort(ordered.begin(), ordered.end(),
              [](const auto* a, const auto* b) { return pathOrderLess(a->first, b->first); });
    std::string text;
    for (const auto* entry : ordered) {
        text += entry->second;
        text += "  ";
        text += entry->first;
        text += '\n';
    }
    return text;
}

// The list is the archive's own file: a link planted under its name is never
// followed (a root run would read, and quote in its errors, a file elsewhere).
std::filesystem::path listPath(const std::filesystem::path& archiveDirectory) {
    std::filesystem::path path = archiveDirectory / kArchiveSha256Filename;
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)))
        throw ToolError("refusing to use " + pathToUtf8(path) + ": it is a symbolic link");
    return path;
}

// A file of the archive opened through openArchiveFile: no link in its name or
// in a folder on its way is followed.
FileDescriptor openArchiveMember(const std::filesystem::path& archiveDirectory, const std::string& relative) {
    const std::filesystem::path name = utf8ToPath(relative);
    std::optional<FileDescriptor> fd;
    try {
        fd = tryOpenArchiveFile(archiveDirectory, name);
    } catch (const ToolError& error) {
        throw ToolError(std::string("failed to open for hashing: ") + error.what());
    }
    if (!fd) throw ToolError("failed to open for hashing: " + pathToUtf8(archiveDirectory / name));
    return std::move(*fd);
}

std::string hashArchiveMember(const std::filesystem::path& archiveDirectory, const std::string& relative) {
    return hashArchiveFileSha256(archiveDirectory, utf8ToPath(relative));
}

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

ArchiveFileStamp stampOf(int fd, const std::string& relative) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw ToolError("cannot read the status of " + relative + ": " +
                        describeSystemError(static_cast<unsigned>(errno)));
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// The size of a listed file without following a link; 0 when it cannot be found.
std::uint64_t listedFileSize(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

void writeList(const std::filesystem::path& archiveDirectory, const std::string& text) {
    writeFileAtomically(listPath(archiveDirectory), text, "MANIFEST.sha256");
}

// Calls work(i) for every file index on up to kMaxHashThreads threads, the
// largest files first, so one big chunk does not end the pass alone. work
// records its own failures and never throws; it may set stop to end the pass.
void forEachLargestFirst(const std::vector<std::uint64_t>& sizes,
                         const std::function<void(std::size_t)>& work, const std::atomic<bool>& stop) {
    std::vector<std::size_t> order(sizes.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t k = next.fetch_add(1); k < order.size() && !stop; k = next.fetch_add(1))
            work(order[k]);
    };
    const std::size_t helpers = std::min<std::size_t>({kMaxHashThreads, usableProcessors(), order.size()});
    std::vector<std::jthread> threads;
    try {
        for (std::size_t t = 1; t < helpers; ++t) threads.emplace_back(run);
    } catch (const std::system_error&) {
        // Fewer threads only means a slower pass.
    }
    run();
}

// The SHA-256 of every file, hashed on several threads, largest first: one
// thread reading a chunk and its recovery files in turn was most of the end of
// a capture. Every file is tried, so the failure thrown is the first one in
// list order.
// Files named in `known` take the hash given and are not read.
std::vector<std::string> hashFilesInParallel(const std::filesystem::path& archiveDirectory,
                                             const std::vector<ArchiveFile>& files,
                                             const ArchiveSha256Map* known = nullptr) {
    std::vector<std::uint64_t> sizes(files.size());
    std::vector<std::string> hashes(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (known != nullptr)
            if (const auto given = known->find(files[i].relative); given != known->end()) {
                hashes[i] = given->second;
                continue;
            }
        sizes[i] = listedFileSize(files[i].path);
    }
    std::vector<std::exception_ptr> failures(files.size());
    const std::atomic<bool> never{false};
    forEachLargestFirst(
        sizes,
        [&](std::size_t i) {
            if (!hashes[i].empty()) return;
            try {
                hashes[i] = hashArchiveMember(archiveDirectory, files[i].relative);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        },
        never);
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
    return hashes;
}

// The whole list written from the files present, with the guard's checks when given.
void writeWholeList(const std::filesystem::path& archiveDirectory, const ArchiveRewriteGuard* guard,
                    const ArchiveSha256Map* known = nullptr) {
    if (guard != nullptr) detail::requireRewriteGuardStillHolds(archiveDirectory, *guard);
    const std::vector<ArchiveFile> files = detail::walkArchiveFiles(archiveDirectory, isInventoryOrLog);
    const std::vector<std::string> hashes = hashFilesInParallel(archiveDirectory, files, known);
    std::string text;
    bool sawGuide = false;
    bool sawReadme = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ArchiveFile& file = files[i];
        const std::string& hash = hashes[i];
        if (guard != nullptr) {
            const std::string* promise = nullptr;
            if (file.relative == kRecoveryGuideName) {
                sawGuide = true;
                promise = &guard->recoveryGuideSha256;
            } else if (file.relative == kReadmeName) {
                sawReadme = true;
                promise = &guard->readmeSha256;
            }
            if (promise != nullptr && hash != *promise)
                throw ToolError("refusing to replace MANIFEST.sha256 because protected " + file.relative +
                                " changed while the new inventory was being built");
        }
        text += hash;
        text += "  ";
        text += file.relative;
        text += '\n';
    }
    if (guard != nullptr) {
        if (!sawGuide || !sawReadme)
            throw ToolError(
                "refusing to replace MANIFEST.sha256 because a protected RECOVERY.md or README.txt "
                "disappeared "
                "while the new inventory was being built");
        if (hashFileSha256(listPath(archiveDirectory)) != guard->priorListSha256)
            throw ToolError(
                "refusing to replace MANIFEST.sha256 because the prior checksum list changed while the new "
                "inventory was being built");
    }
    writeList(archiveDirectory, text);
}

enum class UpdateMode { write, dryRun };

void updateEntries(const std::filesystem::path& archiveDirectory, const std::vector<std::string>& paths,
                   const ArchiveRewriteGuard* guard, UpdateMode mode) {
    std::set<std::string> named;
    for (const std::string& path : paths) {
        if (!isPlainArchivePath(path))
            throw ToolError("cannot update MANIFEST.sha256 for '" + path +
                            "': not a plain archive-relative path");
        if (path == "archive.log" || path == kArchiveSha256Filename)
            throw ToolError("cannot update MANIFEST.sha256 for '" + path +
                            "': the checksum list never covers it");
        named.insert(path);
    }
    if (guard != nullptr) detail::requireRewriteGuardStillHolds(archiveDirectory, *guard);

    ArchiveSha256Map listed;
    std::string bytesSha256;
    const bool present = visitArchiveSha256Lines(
        archiveDirectory,
        [&](std::string_view line, std::uint64_t lineNumber) {
            const std::string number = std::to_string(lineNumber);
            if (line.size() < 67 || line[64] != ' ' || line[65] != ' ')
                throw ToolError("cannot update MANIFEST.sha256: malformed line " + number);
            if (!isSha256Hex(line.substr(0, 64)))
                throw ToolError("cannot update MANIFEST.sha256: line " + number +
                                " is not a lowercase SHA-256");
            const std::string path(line.substr(66));
            if (!isPlainArchivePath(path))
                throw ToolError("cannot update " + unsafeListedPath(lineNumber, path));
            if (!listed.emplace(path, line.substr(0, 64)).second)
                throw ToolError("cannot update MANIFEST.sha256: it lists " + path + " twice");
        },
        &bytesSha256);
    if (!present)
        throw ToolError("cannot update MANIFEST.sha256: it is missing or unreadable in " +
                        pathToUtf8(archiveDirectory));
    if (guard != nullptr && bytesSha256 != guard->priorListSha256)
        throw ToolError(
            "refusing to replace MANIFEST.sha256 because the prior checksum list changed during this "
            "operation");

    ArchiveSha256Map updated;
    for (const ArchiveFile& file : detail::walkArchiveFiles(archiveDirectory, isInventoryOrLog)) {
        if (named.count(file.relative) != 0) {
            updated[file.relative] = mode == UpdateMode::dryRun
                                         ? std::string()
                                         : hashArchiveMember(archiveDirectory, file.relative);
        } else if (const auto found = listed.find(file.relative); found != listed.end()) {
            updated[file.relative] = found->second;
        } else {
            throw ToolError("refusing to update MANIFEST.sha256: " + file.relative +
                            " is in the archive but not in its checksum list, and this operation did not "
                            "write it. Run verify on the archive to see what changed.");
        }
    }
    for (const auto& [path, hash] : listed) {
        if (updated.count(path) == 0 && named.count(path) == 0)
            throw ToolError("refusing to update MANIFEST.sha256: it lists " + path +
                            ", which is no longer in the archive, and this operation did not remove it. Run "
                            "verify on the archive to see what changed.");
    }
    if (mode == UpdateMode::dryRun) return;

    if (guard != nullptr) {
        const struct {
            const char* name;
            const std::string& promise;
        } documents[] = {{kRecoveryGuideName, guard->recoveryGuideSha256},
                         {kReadmeName, guard->readmeSha256}};
        for (const auto& d : documents) {
            const auto found = updated.find(d.name);
            if (found == updated.end())
                throw ToolError(std::string("refusing to replace MANIFEST.sha256 because protected ") +
                                d.name + " disappeared while the new inventory was being built");
            if (found->second != d.promise)
                throw ToolError(std::string("refusing to replace MANIFEST.sha256 because protected ") +
                                d.name + " changed while the new inventory was being built");
        }
    }
    const std::string text = renderArchiveSha256(updated);
    if (hashFileSha256(listPath(archiveDirectory)) != bytesSha256)
        throw ToolError("refusing to replace MANIFEST.sha256 because it changed while it was being updated");
    writeList(archiveDirectory, text);
}

struct ListedFile {
    std::string sha256;
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t lineNumber = 0;
};

// Every line of MANIFEST.sha256 in list order, sized as the files stand now;
// `total` receives the sum of the sizes.
std::vector<ListedFile> readListedFiles(const std::filesystem::path& archiveDirectory, std::uint64_t& total) {
    std::vector<ListedFile> listedFiles;
    total = 0;
    const bool present =
        visitArchiveSha256Lines(archiveDirectory, [&](std::string_view line, std::uint64_t lineNumber) {
            if (line.size() < 66 || line.find("  ") != 64)
                throw ToolError("malformed MANIFEST.sha256 line: " + std::string(line));
            ListedFile file;
            file.sha256 = line.substr(0, 64);
            file.path = line.substr(66);
            if (!isPlainArchivePath(file.path)) throw ToolError(unsafeListedPath(lineNumber, file.path));
            file.lineNumber = lineNumber;
            file.size = listedFileSize(archiveDirectory / utf8ToPath(file.path));
            total += file.size;
            listedFiles.push_back(std::move(file));
        });
    if (!present) throw ToolError("MANIFEST.sha256 not found in " + pathToUtf8(archiveDirectory));
    return listedFiles;
}

std::vector<std::uint64_t> sizesOf(const std::vector<ListedFile>& files) {
    std::vector<std::uint64_t> sizes(files.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) sizes[i] = files[i].size;
    return sizes;
}

// True when an earlier pass read this very version of the file and found the
// hash it is listed with now. A stamp taken within the same clock tick as a
// write could miss that write; nothing in a finished archive is written then.
bool stillChecked(const std::filesystem::path& archiveDirectory, const ListedFile& file,
                  const CheckedArchiveFiles& alreadyChecked) {
    const auto found = alreadyChecked.find(file.path);
    if (found == alreadyChecked.end() || found->second.sha256 != file.sha256) return false;
    try {
        const FileDescriptor fd = openArchiveMember(archiveDirectory, file.path);
        return stampOf(fd.get(), file.path) == found->second.stamp;
    } catch (const ToolError&) {
        return false;  // read again, and reported there
    }
}

// The list as another process may just have extended it; empty when it cannot be
// read or no longer agrees with what this verify checked.
ArchiveSha256Map currentAgreeingList(const std::filesystem::path& archiveDirectory,
                                     const std::vector<ListedFile>& checked) {
    try {
        ArchiveSha256Map current = readArchiveSha256(archiveDirectory);
        for (const ListedFile& file : checked) {
            const auto found = current.find(file.path);
            if (found == current.end() || found->second != file.sha256) return {};
        }
        return current;
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

void writeArchiveSha256(const std::filesystem::path& archiveDirectory) {
    writeWholeList(archiveDirectory, nullptr);
}

void writeArchiveSha256(const std::filesystem::path& archiveDirectory,
                        const ArchiveSha256Map& hashedAsWritten) {
    writeWholeList(archiveDirectory, nullptr, &hashedAsWritten);
}

void writeArchiveSha256Guarded(const std::filesystem::path& archiveDirectory,
                               const ArchiveRewriteGuard& guard) {
    writeWholeList(archiveDirectory, &guard);
}

bool visitArchiveSha256Lines(const std::filesystem::path& archiveDirectory,
                             const std::function<void(std::string_view, std::uint64_t)>& visit,
                             std::string* bytesSha256) {
    (void)listPath(archiveDirectory);
    const std::optional<FileDescriptor> fd = tryOpenArchiveFile(archiveDirectory, kArchiveSha256Filename);
    if (!fd) return false;
    const std::string shown = pathToUtf8(archiveDirectory / kArchiveSha256Filename);
    // Its own buffer: a caller may read another list while this one is read.
    LineReader reader(fd->get(), shown, kMaxArchiveSha256LineBytes, LineReader::Buffer::own);
    std::optional<Sha256> hash;
    if (bytesSha256 != nullptr) {
        hash.emplace();
        reader.observeBytes([&](const char* data, std::size_t size) { hash->update(data, size); });
    }
    std::uint64_t lineNumber = 0;
    std::uint64_t entries = 0;
    for (;;) {
        bool tooLong = false;
        std::optional<std::string_view> line = reader.next(tooLong);
        ++lineNumber;
        if (tooLong)
            throw ToolError("MANIFEST.sha256 line " + std::to_string(lineNumber) + " is longer than " +
                            std::to_string(kMaxArchiveSha256LineBytes) +
                            " bytes, more than any listed file needs: " + shown);
        if (!line) break;
        if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
        if (line->empty()) continue;
        if (++entries > kMaxArchiveSha256Entries)
            throw ToolError("MANIFEST.sha256 lists more than " + std::to_string(kMaxArchiveSha256Entries) +
                            " files, more than an archive holds: " + shown);
        visit(*line, lineNumber);
    }
    if (hash) *bytesSha256 = hash->finalizeHex();
    return true;
}

ArchiveSha256Map readArchiveSha256(const std::filesystem::path& archiveDirectory) {
    ArchiveSha256Map entries;
    const bool present =
        visitArchiveSha256Lines(archiveDirectory, [&](std::string_view line, std::uint64_t lineNumber) {
            if (line.size() < 67 || line[64] != ' ' || line[65] != ' ')
                throw ToolError("malformed MANIFEST.sha256 line " + std::to_string(lineNumber));
            std::string path(line.substr(66));
            if (!isPlainArchivePath(path)) throw ToolError(unsafeListedPath(lineNumber, path));
            entries[std::move(path)] = line.substr(0, 64);
        });
    if (!present) throw ToolError("cannot read " + pathToUtf8(archiveDirectory / kArchiveSha256Filename));
    return entries;
}

void addArchiveSha256Entries(const std::filesystem::path& archiveDirectory,
                             const std::vector<std::pair<std::string, std::string>>& entries,
                             std::string_view listSha256) {
    const std::filesystem::path file = listPath(archiveDirectory);
    if (hashFileSha256(file) != listSha256)
        throw ToolError("MANIFEST.sha256 changed while recovery data was being built");
    ArchiveSha256Map map = readArchiveSha256(archiveDirectory);
    for (const auto& [path, hash] : entries) {
        if (hash.size() != 64) throw ToolError("invalid SHA-256 for " + path);
        if (!isPlainArchivePath(path))
            throw ToolError("cannot add '" + path +
                            "' to MANIFEST.sha256: not a plain archive-relative path");
        map[path] = hash;
    }
    const std::string text = renderArchiveSha256(map);
    if (hashFileSha256(file) != listSha256)
        throw ToolError("MANIFEST.sha256 changed while recovery data was being built");
    writeList(archiveDirectory, text);
}

void updateArchiveSha256(const std::filesystem::path& archiveDirectory,
                         const std::vector<std::string>& paths) {
    updateEntries(archiveDirectory, paths, nullptr, UpdateMode::write);
}

void requireArchiveSha256Updatable(const std::filesystem::path& archiveDirectory,
                                   const std::vector<std::string>& paths) {
    updateEntries(archiveDirectory, paths, nullptr, UpdateMode::dryRun);
}

void updateArchiveSha256Guarded(const std::filesystem::path& archiveDirectory,
                                const ArchiveRewriteGuard& guard, const std::vector<std::string>& paths) {
    updateEntries(archiveDirectory, paths, &guard, UpdateMode::write);
}

namespace {

// The stamps of a set's files (path text to stamp) as they stand now; nullopt
// when one cannot be opened as an archive file.
std::optional<std::map<std::string, ArchiveFileStamp>> stampSetFiles(
    const std::filesystem::path& archiveDirectory, const std::string& setRelative) {
    const std::filesystem::path relative = utf8ToPath(setRelative);
    std::map<std::string, ArchiveFileStamp> stamps;
    try {
        for (const std::filesystem::path& file : par2::setFiles(archiveDirectory / relative)) {
            const std::string member =
                pathToUtf8((relative.parent_path() / file.filename()).generic_string());
            const FileDescriptor fd = openArchiveMember(archiveDirectory, member);
            stamps.emplace(member, stampOf(fd.get(), member));
        }
    } catch (const ToolError&) {
        return std::nullopt;
    }
    return stamps;
}

// The listed file's SHA-256 from one read, which also checks it against its
// recovery set when one is listed beside it; `set` receives the set when it was
// found intact and none of its files changed while it was checked.
std::string hashCheckingRecoverySet(const std::filesystem::path& archiveDirectory,
                                    const ArchiveSha256Map& listed, const std::string& path, int fd,
                                    std::optional<CheckedRecoverySet>& set) {
    const std::filesystem::path shown = archiveDirectory / utf8ToPath(path);
    const std::string setRelative = path + ".par2";
    if (!listed.contains(setRelative) || !Par2::engineInfo().path.empty())
        return hashOpenFileSha256(fd, shown);
    const auto before = stampSetFiles(archiveDirectory, setRelative);
    if (!before) return hashOpenFileSha256(fd, shown);
    std::optional<bool> intact;
    const std::string actual = hashOpenFileSha256(fd, shown, [&](std::uint64_t size, const auto& sink) {
        intact = par2::checkWhileReading(archiveDirectory / utf8ToPath(setRelative),
                                         pathToUtf8(shown.filename()), fd, size, sink);
        return size;
    });
    if (intact == true && stampSetFiles(archiveDirectory, setRelative) == before)
        set = CheckedRecoverySet{path, *before};
    return actual;
}

CheckedArchive checkListedFiles(const std::filesystem::path& archiveDirectory, const ArchiveSha256Map& listed,
                                bool withRecoverySets) {
    std::vector<ListedFile> files;
    files.reserve(listed.size());
    for (const auto& [path, hash] : listed) {
        if (!isPlainArchivePath(path)) continue;  // the verify refuses it
        ListedFile file;
        file.sha256 = hash;
        file.path = path;
        file.size = listedFileSize(archiveDirectory / utf8ToPath(path));
        files.push_back(std::move(file));
    }
    std::vector<std::optional<CheckedArchiveFile>> found(files.size());
    std::vector<std::optional<CheckedRecoverySet>> sets(files.size());
    std::exception_ptr cancelled;
    std::atomic<bool> stop{false};
    forEachLargestFirst(
        sizesOf(files),
        [&](std::size_t i) {
            const ListedFile& file = files[i];
            try {
                throwIfCancelled("archive verification");
                const FileDescriptor fd = openArchiveMember(archiveDirectory, file.path);
                const ArchiveFileStamp before = stampOf(fd.get(), file.path);
                std::optional<CheckedRecoverySet> set;
                const std::string actual =
                    withRecoverySets
                        ? hashCheckingRecoverySet(archiveDirectory, listed, file.path, fd.get(), set)
                        : hashOpenFileSha256(fd.get(), archiveDirectory / utf8ToPath(file.path));
                if (actual == file.sha256 && stampOf(fd.get(), file.path) == before) {
                    found[i] = CheckedArchiveFile{actual, before};
                    if (set) {
                        set->files.emplace(file.path, before);
                        sets[i] = std::move(set);
                    }
                }
            } catch (const CancelledError&) {
                if (!stop.exchange(true)) cancelled = std::current_exception();
            } catch (const std::exception&) {
                // Left for the verify to read again and report.
            }
        },
        stop);
    if (cancelled) std::rethrow_exception(cancelled);
    CheckedArchive checked;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (found[i]) checked.files[files[i].path] = std::move(*found[i]);
    // A set counts only when each of its files matched its listed hash in the
    // very version the set was checked against.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!sets[i]) continue;
        const bool allMatched =
            std::all_of(sets[i]->files.begin(), sets[i]->files.end(), [&](const auto& file) {
                const auto match = checked.files.find(file.first);
                return match != checked.files.end() && match->second.stamp == file.second;
            });
        if (allMatched) checked.intactSets.emplace(files[i].path + ".par2", std::move(*sets[i]));
    }
    return checked;
}

}  // namespace

CheckedArchiveFiles checkArchiveFiles(const std::filesystem::path& archiveDirectory,
                                      const ArchiveSha256Map& listed) {
    return checkListedFiles(archiveDirectory, listed, false).files;
}

CheckedArchive checkArchiveAhead(const std::filesystem::path& archiveDirectory,
                                 const ArchiveSha256Map& listed) {
    return checkListedFiles(archiveDirectory, listed, true);
}

bool recoverySetStillAsChecked(const std::filesystem::path& archiveDirectory, const std::string& setRelative,
                               const CheckedArchive& early) {
    const auto set = early.intactSets.find(setRelative);
    if (set == early.intactSets.end()) return false;
    std::optional<std::map<std::string, ArchiveFileStamp>> now = stampSetFiles(archiveDirectory, setRelative);
    if (!now) return false;
    try {
        const std::string& file = set->second.protectedFile;
        now->emplace(file, stampOf(openArchiveMember(archiveDirectory, file).get(), file));
    } catch (const ToolError&) {
        return false;
    }
    return *now == set->second.files;
}

std::uint64_t verifyArchiveSha256(const std::filesystem::path& archiveDirectory,
                                  const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                  const CheckedArchiveFiles* alreadyChecked) {
    std::uint64_t total = 0;
    const std::vector<ListedFile> listedFiles = readListedFiles(archiveDirectory, total);
    std::set<std::string> listedPaths;
    for (const ListedFile& file : listedFiles) listedPaths.insert(file.path);

    // Files are hashed on several threads, largest first, and judged in list
    // order, so the first failure reported is the one a pass in order meets.
    // One thread hashing a chunk and its recovery files in turn took as long as
    // decompressing the whole image.
    struct Outcome {
        bool hashed = false;
        std::string actual;
        std::exception_ptr failure;
    };
    std::vector<Outcome> outcomes(listedFiles.size());
    std::atomic<bool> stop{false};
    forEachLargestFirst(
        sizesOf(listedFiles),
        [&](std::size_t i) {
            Outcome& outcome = outcomes[i];
            try {
                throwIfCancelled("archive verification");
                if (alreadyChecked != nullptr &&
                    stillChecked(archiveDirectory, listedFiles[i], *alreadyChecked)) {
                    outcome.actual = listedFiles[i].sha256;
                    outcome.hashed = true;
                    return;
                }
                outcome.actual = hashArchiveMember(archiveDirectory, listedFiles[i].path);
                outcome.hashed = true;
            } catch (...) {
                outcome.failure = std::current_exception();
                stop = true;
            }
        },
        stop);

    std::uint64_t done = 0;
    std::uint64_t checked = 0;
    for (std::size_t i = 0; i < listedFiles.size(); ++i) {
        const ListedFile& file = listedFiles[i];
        const Outcome& outcome = outcomes[i];
        if (outcome.failure) std::rethrow_exception(outcome.failure);
        // Left unread only because another file failed; that failure is thrown below.
        if (!outcome.hashed) continue;
        if (outcome.actual != file.sha256)
            throw ToolError("SHA-256 mismatch for " + file.path + " (expected " + file.sha256 + ", got " +
                            outcome.actual + ")");
        done += file.size;
        if (progress) progress(done, total);
        ++checked;
    }
    for (const Outcome& outcome : outcomes)
        if (outcome.failure) std::rethrow_exception(outcome.failure);

    std::optional<ArchiveSha256Map> current;
    for (const ArchiveFile& file :
         detail::walkArchiveFiles(archiveDirectory, isInventoryOrLog, detail::SpecialFiles::included)) {
        if (listedPaths.count(file.relative) != 0) continue;
        if (!file.specialKind.empty())
            throw ToolError("extra file not listed in MANIFEST.sha256: " + file.relative + " (" +
                            file.specialKind + ", which an archive never holds)");
        if (!current || current->count(file.relative) == 0)
            current = currentAgreeingList(archiveDirectory, listedFiles);
        const bool isRecoveryFile = file.path.extension() == ".par2";
        // A recovery build in another process writes its files first and lists them after.
        for (int attempt = 0; isRecoveryFile && current->count(file.relative) == 0 && attempt < 20;
             ++attempt) {
            throwIfCancelled("archive verification");
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            current = currentAgreeingList(archiveDirectory, listedFiles);
        }
        const auto found = current->find(file.relative);
        if (found == current->end())
            throw ToolError("extra file not listed in MANIFEST.sha256: " + file.relative +
                            (isRecoveryFile ? " (an unlisted recovery file: build-recovery was probably "
                                              "interrupted while adding it; running build-recovery again "
                                              "replaces it)"
                                            : ""));
        throwIfCancelled("archive verification");
        if (hashArchiveMember(archiveDirectory, file.relative) != found->second)
            throw ToolError("SHA-256 mismatch for " + file.relative + " (listed while this verify ran)");
        ++checked;
    }
    return checked;
}

}  // namespace tvn
