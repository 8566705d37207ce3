#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "archive/digest.h"

namespace tvn {

// The optional MD5 and SHA-1 lists of an archive (MANIFEST.md5, MANIFEST.sha1) and
// the check of a storage provider's hash listing against the archive's list of the
// same algorithm. The lists have the form of MANIFEST.sha256: "hex  path" lines in
// path order for every regular file of the archive except the root MANIFEST.md5,
// MANIFEST.sha1, MANIFEST.sha256 and archive.log; once written, a list is itself
// listed in MANIFEST.sha256. All failures are ToolError.

// Path text to lowercase hex digest, in byte order of the paths.
using HashListing = std::map<std::string, std::string>;

struct RemoteCheckResult {
    HashAlgorithm algorithm = HashAlgorithm::sha256;
    bool createdList = false;  // the archive had no list for the algorithm; this check stored one
    std::uint64_t matched = 0;
    std::vector<std::string> mismatched;  // in both listings, hashes differ
    std::vector<std::string> missing;     // in the archive's list, not at the provider
    std::vector<std::string> unknown;     // at the provider, not part of this archive
    // Why a list the archive lacked could not be stored (a read-only copy, for
    // instance); the comparison then used hashes computed during the check.
    std::string listNotStored;
};

// "MANIFEST." + the algorithm's name.
std::string hashListFilename(HashAlgorithm algorithm);

// Reads a listing in the coreutils format: "hex  path", "hex *path" or "hex path";
// upper-case hex, backslashes, leading "./" and carriage returns are accepted,
// empty lines and lines starting with "#" skipped, a repeated path keeps the later
// hash. Messages begin with the listing's file name and name the line.
HashListing readHashListing(const std::filesystem::path& path, HashAlgorithm algorithm);

// Writes MANIFEST.md5 or MANIFEST.sha1 atomically from the files present (links
// to regular files inside the archive included, linked folders not entered, a link
// out of the archive refused). SHA-256 is refused: MANIFEST.sha256 belongs to the
// archive itself.
void writeArchiveHashList(const std::filesystem::path& archiveDirectory, HashAlgorithm algorithm);

// Compares the provider's listing with the archive's list of the algorithm. A
// missing MD5 or SHA-1 list is created and entered in MANIFEST.sha256 under a
// rewrite guard; when it cannot be stored, nothing stays behind and the comparison
// uses the hashes computed for it (see listNotStored). An archive without
// MANIFEST.sha256 fails for SHA-256.
RemoteCheckResult checkRemoteListing(const std::filesystem::path& archiveDirectory,
                                     const std::filesystem::path& listingPath, HashAlgorithm algorithm);

// One sentence for the log, e.g. "Checked from the provider's md5 hashes on
// 2024-05-01: 4 of 5 files match; 1 differ (a/b.bin)."
std::string describeRemoteCheck(const RemoteCheckResult& result, std::string_view date);

}  // namespace tvn
