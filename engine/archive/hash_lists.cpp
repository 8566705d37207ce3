#include "archive/hash_lists.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "archive/archive_confinement.h"
#include "archive/rewrite_guard.h"
#include "archive/sha256_inventory.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/text.h"

namespace tvn {
namespace {

bool isRootListOrLog(std::string_view relative) {
    return relative == "MANIFEST.sha1" || relative == "MANIFEST.sha256" || relative == "MANIFEST.md5" ||
           relative == "archive.log";
}

// A root file "MANIFEST." + anything: one of the archive's own lists.
bool isRootListFile(std::string_view path) {
    return path.rfind("MANIFEST.", 0) == 0 && path.find('/') == std::string_view::npos;
}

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

std::string readTextFile(const std::filesystem::path& path, const std::string& description) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ToolError("cannot read " + description + ": " + pathToUtf8(path));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw ToolError("cannot read " + description + ": " + pathToUtf8(path));
    return bytes;
}

HashListing parseListing(std::string_view text, HashAlgorithm algorithm, const std::string& source) {
    const std::size_t hexLength = hashHexLength(algorithm);
    const std::string name(hashAlgorithmName(algorithm));
    HashListing listing;
    std::uint64_t lineNumber = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        const std::string where = source + " line " + std::to_string(lineNumber);
        if (line.size() < hexLength + 2) throw ToolError(where + ": expected '<" + name + " hex>  <path>'");
        std::string hash(line.substr(0, hexLength));
        bool hex = line[hexLength] == ' ';
        for (char& c : hash) {
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) hex = false;
        }
        if (!hex) throw ToolError(where + ": not a " + name + " listing");
        std::size_t pathStart = hexLength + 1;
        if (line[pathStart] == '*' || line[pathStart] == ' ') ++pathStart;
        std::string path(line.substr(pathStart));
        std::replace(path.begin(), path.end(), '\\', '/');
        while (path.rfind("./", 0) == 0) path.erase(0, 2);
        if (!path.empty() && path.back() == '\r') path.pop_back();
        if (path.empty()) throw ToolError(where + ": no path");
        listing[std::move(path)] = std::move(hash);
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
    const std::string text = renderArchiveHashList(archiveDirectory, algorithm);
    bool wrote = false;
    try {
        const ArchiveRewriteGuard guard = prepareArchiveRewriteGuard(archiveDirectory);
        writeFileAtomically(listPath, text, listName);
        wrote = true;
        updateArchiveSha256Guarded(archiveDirectory, guard, {listName});
        stored = true;
    } catch (const ToolError& error) {
        // An unlisted list would make the next verify fail on an extra file.
        bool listed = false;
        if (wrote) {
            try {
                listed = readArchiveSha256(archiveDirectory).count(listName) != 0;
            } catch (const ToolError&) {
                listed = false;
            }
            std::error_code ec;
            if (!listed) std::filesystem::remove(listPath, ec);
        }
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
    return parseListing(readTextFile(path, "hash listing"), algorithm, pathToUtf8(path.filename()));
}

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
    std::error_code ec;
    std::string archiveText;
    if (!std::filesystem::is_regular_file(listPath, ec)) {
        if (algorithm == HashAlgorithm::sha256)
            throw ToolError("archive has no MANIFEST.sha256: " + pathToUtf8(archiveDirectory));
        archiveText =
            createArchiveList(archiveDirectory, algorithm, result.createdList, result.listNotStored);
    } else {
        archiveText = readTextFile(listPath, listName);
    }
    const HashListing archive = parseListing(archiveText, algorithm, listName);
    const HashListing provider = readHashListing(listingPath, algorithm);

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
        return paths.front() + (paths.size() >= 2 ? ", ..." : "");
    };
    if (result.mismatched.empty() && result.missing.empty()) {
        text += "all " + std::to_string(result.matched) + " files match";
    } else {
        const std::uint64_t total = result.matched + result.mismatched.size() + result.missing.size();
        text += std::to_string(result.matched) + " of " + std::to_string(total) + " files match";
        if (!result.mismatched.empty())
            text += "; " + std::to_string(result.mismatched.size()) + " differ (" +
                    firstOf(result.mismatched) + ")";
        if (!result.missing.empty())
            text += "; " + std::to_string(result.missing.size()) + " missing at the provider (" +
                    firstOf(result.missing) + ")";
    }
    if (!result.unknown.empty())
        text += "; " + std::to_string(result.unknown.size()) + " listed file(s) are not part of this archive";
    return text + ".";
}

}  // namespace tvn
