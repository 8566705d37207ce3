/*
 * Searches each given root and its direct subfolders for archive folders, recognised by a regular
 * manifest.toml. findArchives walks the roots and passes each root and the directories found in it
 * to offerCandidate, which puts accepted folders into a shared map and problems into the shared
 * skipped list. The map's key order gives the result its order, so nothing is sorted afterwards.
 * discoverArchives runs the same search to its end and then turns the first recorded problem into
 * an exception.
 */
#include "library/archive_discovery.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "archive/archive_path_keys.h"
#include "util/errors.h"
#include "util/text.h"

namespace tvn {
namespace {

using Found = std::map<PathKey, std::filesystem::path>;

void offerCandidate(const std::filesystem::path& candidate, Found& found,
                    std::vector<SkippedArchiveEntry>& skipped) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(candidate / "manifest.toml", ec);
    // This test must come before the one on ec: a missing file can set ec as well, and a folder
    // without a manifest is no archive rather than a problem to record.
    if (status.type() == std::filesystem::file_type::not_found) return;
    if (ec) {
        skipped.push_back(
            {candidate, "cannot inspect archive candidate " + pathToUtf8(candidate) + ": " + ec.message()});
        return;
    }
    if (!std::filesystem::is_regular_file(status)) return;
    try {
        std::filesystem::path canonical = canonicalDirectory(candidate, "archive candidate");
        PathKey key = directoryKey(canonical);
        // emplace keeps an entry that is already there, so with roots /a and /a/b the folder b is
        // listed once, from the walk of /a.
        found.emplace(std::move(key), std::move(canonical));
    } catch (const ToolError& error) {
        skipped.push_back({candidate, error.what()});
    }
}

}  // namespace

ArchiveDiscovery findArchives(const std::vector<std::filesystem::path>& roots) {
    Found found;
    ArchiveDiscovery discovery;
    std::vector<SkippedArchiveEntry>& skipped = discovery.skipped;
    for (const std::filesystem::path& given : roots) {
        const std::filesystem::path root = canonicalDirectory(given, "archive root");
        offerCandidate(root, found, skipped);
        std::error_code ec;
        std::filesystem::directory_iterator it(root, ec);
        // The root itself was offered above, so a root that cannot be listed can still be found as
        // an archive.
        if (ec == std::errc::permission_denied) continue;
        if (ec) throw ToolError("cannot enumerate archive root " + pathToUtf8(root) + ": " + ec.message());
        for (const std::filesystem::directory_iterator end; it != end;) {
            const std::filesystem::path candidate = root / it->path().filename();
            std::error_code typeError;
            const std::filesystem::file_status status = std::filesystem::status(candidate, typeError);
            if (typeError) {
                // A dangling link, a link loop: named, and the others are still looked at.
                skipped.push_back({candidate, "cannot inspect " + pathToUtf8(candidate) +
                                                  " in archive root " + pathToUtf8(root) + ": " +
                                                  typeError.message()});
            } else if (std::filesystem::is_directory(status)) {
                offerCandidate(candidate, found, skipped);
            }
            it.increment(ec);
            // The listing failed here, not one entry: what was found so far stays, and the next
            // root is tried.
            if (ec) {
                skipped.push_back(
                    {root, "error enumerating archive root " + pathToUtf8(root) + ": " + ec.message()});
                break;
            }
        }
    }
    // The map is ordered by key already.
    discovery.archives.reserve(found.size());
    for (auto& [key, path] : found) discovery.archives.push_back(std::move(path));
    return discovery;
}

std::vector<std::filesystem::path> discoverArchives(const std::vector<std::filesystem::path>& roots) {
    ArchiveDiscovery discovery = findArchives(roots);
    if (!discovery.skipped.empty()) throw ToolError(discovery.skipped.front().reason);
    return std::move(discovery.archives);
}

}  // namespace tvn
