/*
 * Compares a storage provider's hash listing with the archive's own list of the same algorithm,
 * and makes the MD5 or SHA-1 list when the archive has none. Both sides pass through
 * addListingLine, so hashes and paths are normalised alike before the two maps are compared by
 * path. A list created during a check is first rendered in memory, then stored under a rewrite
 * guard and entered in MANIFEST.sha256. If that storing fails, the rendered text still serves the
 * comparison. describeRemoteCheck turns the resulting counts and paths into one sentence.
 */
#include "archive/hash_lists.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "archive/archive_confinement.h"
#include "archive/rewrite_guard.h"
#include "archive/sha256_inventory.h"
#include "util/archive_file.h"
#include "util/archive_folder.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/invoking_user_access.h"
#include "util/line_reader.h"
#include "util/text.h"

namespace tvn {
namespace {

// Matches the whole relative path, so a file such as "sub/archive.log" is still hashed and
// compared.
bool isRootListOrLog(std::string_view relative) {
    return relative == "MANIFEST.sha1" || relative == "MANIFEST.sha256" || relative == "MANIFEST.md5" ||
           relative == "archive.log";
}

// A root file "MANIFEST." + anything: one of the archive's own lists.
bool isRootListFile(std::string_view path) {
    // Wider than isRootListOrLog: MANIFEST.sha256 may list MANIFEST.md5, and a provider without
    // that file must not be reported as missing it.
    return path.rfind("MANIFEST.", 0) == 0 && path.find('/') == std::string_view::npos;
}

// Hashes every file the walk yields and keeps the walk's order. The text is complete before a
// caller writes it, so a file that cannot be hashed leaves no partial list.
std::string renderArchiveHashList(const std::filesystem::path& archiveDirectory, HashAlgorithm algorithm) {
    if (algorithm == HashAlgorithm::sha256)
        throw ToolError("MANIFEST.sha256 is written by the archive itself");
    std::string text;
    for (const auto& file : detail::walkArchiveFiles(archiveDirectory, isRootListOrLog)) {
        text += hashFileHex(file.path, algorithm);
        text += "  ";
        text += file.relative;
        text += '\n';
    }
    return text;
}

// Parses one line into the listing and throws with the source and line number when it is
// malformed. Comments and blank lines add nothing but still count in the numbering.
void addListingLine(HashListing& listing, std::string_view line, std::uint64_t lineNumber,
                    HashAlgorithm algorithm, const std::string& source) {
    const std::size_t hexLength = hashHexLength(algorithm);
    const std::string name(hashAlgorithmName(algorithm));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return;
    const std::string where = source + " line " + std::to_string(lineNumber);
    // Two more characters than the hash are needed: a separator and at least one for the path. An
    // MD5 line therefore has at least 34 characters, which also keeps the index at pathStart below
    // in range.
    if (line.size() < hexLength + 2) throw ToolError(where + ": expected '<" + name + " hex>  <path>'");
    std::string hash(line.substr(0, hexLength));
    bool hex = line[hexLength] == ' ';
    for (char& c : hash) {
        // Folding to lower case lets the comparison use plain string equality.
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) hex = false;
    }
    if (!hex) throw ToolError(where + ": not a " + name + " listing");
    std::size_t pathStart = hexLength + 1;
    // For MD5 the path starts at index 33, or at 34 when index 33 holds the second space or the
    // "*" of the binary form.
    if (line[pathStart] == '*' || line[pathStart] == ' ') ++pathStart;
    std::string path(line.substr(pathStart));
    // Backslashes go first, so that ".\a" becomes "./a" and then loses its prefix like any other
    // path.
    std::replace(path.begin(), path.end(), '\\', '/');
    while (path.rfind("./", 0) == 0) path.erase(0, 2);
    if (!path.empty() && path.back() == '\r') path.pop_back();
    if (path.empty()) throw ToolError(where + ": no path");
    // A path already listed may still be replaced at the limit, because that does not enlarge the
    // map.
    if (listing.size() >= kMaxArchiveSha256Entries && listing.count(path) == 0)
        throw ToolError(source + " lists more than " + std::to_string(kMaxArchiveSha256Entries) +
                        " files, more than an archive holds");
    listing[std::move(path)] = std::move(hash);
}

// The in-memory counterpart of readListing. A last line without a newline ends at the end of the
// text, and a final newline adds no extra line.
HashListing parseListing(std::string_view text, HashAlgorithm algorithm, const std::string& source) {
    HashListing listing;
    std::uint64_t lineNumber = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        addListingLine(listing, text.substr(start, end - start), ++lineNumber, algorithm, source);
        start = end + 1;
    }
    return listing;
}

// A listing read line by line, never whole: a list of any size costs only its entries.
HashListing readListing(int fd, const std::filesystem::path& path, HashAlgorithm algorithm,
                        const std::string& source) {
    HashListing listing;
    LineReader reader(fd, pathToUtf8(path), kMaxArchiveSha256LineBytes, LineReader::Buffer::own);
    for (std::uint64_t lineNumber = 1;; ++lineNumber) {
        bool tooLong = false;
        const std::optional<std::string_view> line = reader.next(tooLong);
        // Tested before the end of the list, so an overlong line is reported and cannot pass for
        // the end.
        if (tooLong)
            throw ToolError(source + " line " + std::to_string(lineNumber) + " is longer than " +
                            std::to_string(kMaxArchiveSha256LineBytes) +
                            " bytes, more than any listed file needs");
        if (!line) break;
        addListingLine(listing, *line, lineNumber, algorithm, source);
    }
    return listing;
}

// The archive's list of a non-SHA-256 algorithm, created now. Stored and entered
// in MANIFEST.sha256 when the archive can take it; otherwise nothing stays behind
// and the reason is returned in `notStored`.
std::string createArchiveList(const std::filesystem::path& archiveDirectory, HashAlgorithm algorithm,
                              bool& stored, std::string& notStored) {
    const std::string listName = hashListFilename(algorithm);
    const std::filesystem::path listPath = archiveDirectory / listName;
    // Rendered outside the try block: a failure to hash the files ends the check, while a failure
    // to store the list only fills notStored.
    const std::string text = renderArchiveHashList(archiveDirectory, algorithm);
    bool wrote = false;
    try {
        const ArchiveRewriteGuard guard = prepareArchiveRewriteGuard(archiveDirectory);
        writeFileAtomically(listPath, text, listName);
        // From here on a failure has to clean up. An error before this point must not remove a
        // file this call did not write.
        wrote = true;
        updateArchiveSha256Guarded(archiveDirectory, guard, {listName});
        stored = true;
    } catch (const ToolError& error) {
        // An unlisted list would make the next verify fail on an extra file.
        bool listed = false;
        if (wrote) {
            try {
                // The update can throw after its entry is already in place. MANIFEST.sha256 itself
                // decides whether the new list stays.
                listed = readArchiveSha256(archiveDirectory).count(listName) != 0;
            } catch (const ToolError&) {
                // An unreadable MANIFEST.sha256 counts as not listing the file, so the list is
                // removed.
                listed = false;
            }
            if (!listed) (void)unlinkInFolder(listPath);
        }
        // A cancel arrives here as a ToolError too. It is passed on, but only after the cleanup
        // above.
        if (dynamic_cast<const CancelledError*>(&error) != nullptr) throw;
        if (listed) {
            stored = true;
        } else {
            notStored = error.what();
        }
    }
    return text;
}

}  // namespace

std::string hashListFilename(HashAlgorithm algorithm) {
    return "MANIFEST." + std::string(hashAlgorithmName(algorithm));
}

HashListing readHashListing(const std::filesystem::path& path, HashAlgorithm algorithm) {
    FileDescriptor fd;
    {
        // A file the user names is read with the user's own rights.
        const InvokingUserFileAccess asUser;
        // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test
        // below then refuses it.
        fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    }
    struct stat st {};
    if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw ToolError("cannot read hash listing: " + pathToUtf8(path));
    return readListing(fd.get(), path, algorithm, pathToUtf8(path.filename()));
}

// SHA-256 is refused by renderArchiveHashList before anything is written. This call does not enter
// the list in MANIFEST.sha256.
void writeArchiveHashList(const std::filesystem::path& archiveDirectory, HashAlgorithm algorithm) {
    const std::string listName = hashListFilename(algorithm);
    const std::string text = renderArchiveHashList(archiveDirectory, algorithm);
    writeFileAtomically(archiveDirectory / listName, text, listName);
}

RemoteCheckResult checkRemoteListing(const std::filesystem::path& archiveDirectory,
                                     const std::filesystem::path& listingPath, HashAlgorithm algorithm) {
    RemoteCheckResult result;
    result.algorithm = algorithm;
    const std::string listName = hashListFilename(algorithm);
    const std::filesystem::path listPath = archiveDirectory / listName;
    HashListing archive;
    if (std::optional<FileDescriptor> stored = tryOpenArchiveFile(archiveDirectory, listName)) {
        archive = readListing(stored->get(), listPath, algorithm, listName);
    } else {
        if (algorithm == HashAlgorithm::sha256)
            throw ToolError("archive has no MANIFEST.sha256: " + pathToUtf8(archiveDirectory));
        // The fresh text goes through the same parser as a stored list, so the comparison does not
        // depend on which way the hashes came.
        archive = parseListing(
            createArchiveList(archiveDirectory, algorithm, result.createdList, result.listNotStored),
            algorithm, listName);
    }
    const HashListing provider = readHashListing(listingPath, algorithm);

    // With a, b and c in the archive and a (same hash), b (another hash) and d at the provider,
    // matched is 1, b is mismatched, c is missing and d is unknown.
    for (const auto& [path, hash] : archive) {
        const auto found = provider.find(path);
        if (found != provider.end()) {
            if (found->second == hash) {
                ++result.matched;
            } else {
                result.mismatched.push_back(path);
            }
        } else if (!isRootListFile(path)) {
            result.missing.push_back(path);
        }
    }
    // The archive's own lists and its log are part of it though no MD5 or SHA-1
    // list covers them.
    for (const auto& [path, hash] : provider)
        if (archive.count(path) == 0 && !isRootListOrLog(path)) result.unknown.push_back(path);
    return result;
}

std::string describeRemoteCheck(const RemoteCheckResult& result, std::string_view date) {
    std::string text = "Checked from the provider's " + std::string(hashAlgorithmName(result.algorithm)) +
                       " hashes on " + std::string(date) + ": ";
    const auto firstOf = [](const std::vector<std::string>& paths) {
        // Needs a non-empty list; both uses below test for that first.
        return paths.front() + (paths.size() >= 2 ? ", ..." : "");
    };
    if (result.mismatched.empty() && result.missing.empty()) {
        text += "all " + std::to_string(result.matched) + " files match";
    } else {
        // Unknown files stay out of the total. With 7 matched, 2 mismatched and 1 missing the text
        // reads "7 of 10 files match; 2 differ (...); 1 missing at the provider (...)".
        const std::uint64_t total = result.matched + result.mismatched.size() + result.missing.size();
        text += std::to_string(result.matched) + " of " + std::to_string(total) + " files match";
        if (!result.mismatched.empty())
            text += "; " + std::to_string(result.mismatched.size()) + " differ (" +
                    firstOf(result.mismatched) + ")";
        if (!result.missing.empty())
            text += "; " + std::to_string(result.missing.size()) + " missing at the provider (" +
                    firstOf(result.missing) + ")";
    }
    // Added to either result, since extra files at the provider do not stop the archive's own
    // files from all matching.
    if (!result.unknown.empty())
        text += "; " + std::to_string(result.unknown.size()) + " listed file(s) are not part of this archive";
    return text + ".";
}

}  // namespace tvn
