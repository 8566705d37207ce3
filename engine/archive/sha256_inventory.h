#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/rewrite_guard.h"

namespace tvn {

// MANIFEST.sha256: one "hash  path" line (the coreutils checksum format) for every
// regular file of the archive directory, in every subdirectory, except the root
// MANIFEST.sha256 and archive.log. Lines are in path order: component by component,
// bytes compared unsigned. Every write replaces the list atomically or leaves it as it
// was. Paths read from the list must be plain relative paths inside the archive, and
// the directory walk refuses symbolic links that lead out of the archive.
// All failures are ToolError.

inline constexpr const char* kArchiveSha256Filename = "MANIFEST.sha256";

// Path text to hash text, ordered by plain byte comparison of the paths.
using ArchiveSha256Map = std::map<std::string, std::string>;

// The longest line the list can hold: a hash, two blanks, the longest plain
// relative path and a carriage return.
inline constexpr std::size_t kMaxArchiveSha256LineBytes = 64 + 2 + 32767 + 1;
// Far more files than an archive holds; a list that names more is refused
// before it is held in memory.
inline constexpr std::uint64_t kMaxArchiveSha256Entries = 1000000;

// Streams MANIFEST.sha256 without holding it: calls `visit` with every line
// that is not empty (its line feed and one carriage return removed) and its
// number, counting from 1. The list is opened without following a link or
// waiting on a FIFO (openArchiveFile). Refuses a line longer than
// kMaxArchiveSha256LineBytes and more than kMaxArchiveSha256Entries lines,
// naming the line. Returns false, visiting nothing, when the list does not
// exist. Throws ToolError; `visit` may throw to stop.
// `bytesSha256`, when given, receives the SHA-256 of exactly the bytes read.
bool visitArchiveSha256Lines(
    const std::filesystem::path& archiveDirectory,
    const std::function<void(std::string_view line, std::uint64_t lineNumber)>& visit,
    std::string* bytesSha256 = nullptr);

// Writes the whole list from the files present.
void writeArchiveSha256(const std::filesystem::path& archiveDirectory);
// The same, where the files named in `hashedAsWritten` (relative paths) take the
// hash given rather than being read again: the SHA-256 the caller took of the
// bytes as it wrote them. Only files nothing can have changed since belong there.
void writeArchiveSha256(const std::filesystem::path& archiveDirectory,
                        const ArchiveSha256Map& hashedAsWritten);
// The same, under a rewrite guard taken at the start of the command.
void writeArchiveSha256Guarded(const std::filesystem::path& archiveDirectory,
                               const ArchiveRewriteGuard& guard);

// Tolerant reader: a later duplicate wins, hash characters are not checked. Refuses a
// malformed line and a path that is not a plain relative path, naming the line.
ArchiveSha256Map readArchiveSha256(const std::filesystem::path& archiveDirectory);

// Adds or replaces entries for files the caller has just written and hashed itself.
// `listSha256` is the SHA-256 of MANIFEST.sha256 as the caller last read it.
void addArchiveSha256Entries(const std::filesystem::path& archiveDirectory,
                             const std::vector<std::pair<std::string, std::string>>& entries,
                             std::string_view listSha256);

// Re-hashes the named files (plain relative paths) and drops the named files that are
// gone, keeping every other entry. Stops, sending the user to verify, at any file that
// is present but unlisted, or listed but gone, that was not named.
void updateArchiveSha256(const std::filesystem::path& archiveDirectory,
                         const std::vector<std::string>& paths);
// Every check of the update, without hashing the named files or writing.
void requireArchiveSha256Updatable(const std::filesystem::path& archiveDirectory,
                                   const std::vector<std::string>& paths);
// The update under a rewrite guard.
void updateArchiveSha256Guarded(const std::filesystem::path& archiveDirectory,
                                const ArchiveRewriteGuard& guard, const std::vector<std::string>& paths);

// Which version of a file was read: a file rewritten in place or replaced since
// has another (a write moves its change time, a replacement is another inode).
struct ArchiveFileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const ArchiveFileStamp&) const = default;
};

// A listed file an earlier pass read whole and found matching its listed hash.
struct CheckedArchiveFile {
    std::string sha256;
    ArchiveFileStamp stamp;  // as the file stood before and after that read
};
// Path text to what the pass found.
using CheckedArchiveFiles = std::map<std::string, CheckedArchiveFile>;

// The reads of a verify made ahead of it, while other work still runs: every
// file of `listed` (MANIFEST.sha256 as the caller read it) is hashed, and those
// that match are returned. A file that differs, is gone, cannot be read or
// changed while it was read is left out, for the verify to read again and
// report. Throws CancelledError on cancel.
CheckedArchiveFiles checkArchiveFiles(const std::filesystem::path& archiveDirectory,
                                      const ArchiveSha256Map& listed);

// A recovery set an earlier pass found intact, checked in the same read as the
// SHA-256 of the file it protects.
struct CheckedRecoverySet {
    std::string protectedFile;  // path text of the file the set protects
    // Every file of the set and the protected file, as they stood before and
    // after the set was checked; each is also in the pass's files, so stamped.
    std::map<std::string, ArchiveFileStamp> files;
};

// What an earlier pass found: the listed files that matched, and the recovery
// sets found intact (base set path text to what was read).
struct CheckedArchive {
    CheckedArchiveFiles files;
    std::map<std::string, CheckedRecoverySet> intactSets;
};

// checkArchiveFiles, where a listed file with a listed recovery set
// "<file>.par2" beside it is also checked against that set in the same read,
// as verify checks a set whose files the inventory has just vouched for. A set
// the pass could not find intact is left out, for the verify to check and
// report. With an external recovery engine named, no set is checked.
CheckedArchive checkArchiveAhead(const std::filesystem::path& archiveDirectory,
                                 const ArchiveSha256Map& listed);

// Whether the set `setRelative` (a base set's path text) is one `early` found
// intact, and it and the file it protects are still the very files read then:
// the same set files, none rewritten or replaced.
bool recoverySetStillAsChecked(const std::filesystem::path& archiveDirectory, const std::string& setRelative,
                               const CheckedArchive& early);

// Re-hashes every listed file and refuses unlisted ones; an unlisted ".par2" file is
// given up to 5 seconds to be listed by a concurrent recovery build. Calls `progress`
// (when set) with (bytes done, bytes total) after each file; returns the files checked.
// A listed file found in `alreadyChecked` under the same hash, and still the
// version that was read then, is taken as checked without being read again; a
// file rewritten or listed with another hash since is read.
std::uint64_t verifyArchiveSha256(const std::filesystem::path& archiveDirectory,
                                  const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                  const CheckedArchiveFiles* alreadyChecked = nullptr);

namespace detail {

// One file found below an archive directory.
struct ArchiveFile {
    std::string relative;  // generic UTF-8, relative to the archive directory
    std::filesystem::path path;
    // What a special file (named pipe, device node, socket) is, for a walk that
    // includes them ("a named pipe"); empty for a regular file. Never opened.
    std::string specialKind;
};

// Whether a walk yields the special files it meets (to report them) or leaves
// them out.
enum class SpecialFiles { leftOut, included };

// "a named pipe", "a device node" or "a socket"; "a special file" otherwise.
std::string describeSpecialFile(unsigned mode);

// The inventory's path order: component by component, bytes unsigned, so "d/e"
// sorts before "d-e".
bool pathOrderLess(const std::string& a, const std::string& b);

// Every regular file below the archive directory (hidden files included) in path
// order, leaving out the names skip accepts; with SpecialFiles::included the
// special files too, marked by their kind. The walk goes through descriptors
// and never follows a link: a symbolic link anywhere in the archive stops it
// with a ToolError naming it, as does a folder it cannot read.
std::vector<ArchiveFile> walkArchiveFiles(const std::filesystem::path& archiveDirectory,
                                          const std::function<bool(std::string_view)>& skip,
                                          SpecialFiles specials = SpecialFiles::leftOut);

}  // namespace detail

}  // namespace tvn
