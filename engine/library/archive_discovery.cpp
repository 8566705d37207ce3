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

void offerCandidate(const std::filesystem::path& candidate, Found& found) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(candidate / "manifest.toml", ec);
    if (status.type() == std::filesystem::file_type::not_found) return;
    if (ec)
        throw ToolError("cannot inspect archive candidate " + pathToUtf8(candidate) + ": " + ec.message());
    if (!std::filesystem::is_regular_file(status)) return;
    std::filesystem::path canonical = canonicalDirectory(candidate, "archive candidate");
    PathKey key = directoryKey(canonical);
    found.emplace(std::move(key), std::move(canonical));
}

}  // namespace

std::vector<std::filesystem::path> discoverArchives(const std::vector<std::filesystem::path>& roots) {
    Found found;
    for (const std::filesystem::path& given : roots) {
        const std::filesystem::path root = canonicalDirectory(given, "archive root");
        offerCandidate(root, found);
        std::error_code ec;
        std::filesystem::directory_iterator it(root, ec);
        if (ec == std::errc::permission_denied) continue;
        if (ec) throw ToolError("cannot enumerate archive root " + pathToUtf8(root) + ": " + ec.message());
        for (const std::filesystem::directory_iterator end; it != end;) {
            const std::filesystem::path candidate = root / it->path().filename();
            std::error_code typeError;
            const std::filesystem::file_status status = std::filesystem::status(candidate, typeError);
            if (typeError)
                throw ToolError("cannot inspect child of archive root " + pathToUtf8(root) + ": " +
                                typeError.message());
            if (std::filesystem::is_directory(status)) offerCandidate(candidate, found);
            it.increment(ec);
            if (ec)
                throw ToolError("error enumerating archive root " + pathToUtf8(root) + ": " + ec.message());
        }
    }
    // The map is ordered by key already.
    std::vector<std::filesystem::path> archives;
    archives.reserve(found.size());
    for (auto& [key, path] : found) archives.push_back(std::move(path));
    return archives;
}

}  // namespace tvn
