#include "archive/archive_file_limits.h"

#include <sys/stat.h>

#include <string>
#include <utility>

#include "archive/archive_status.h"
#include "archive/frame_index.h"
#include "archive/manifest_file.h"
#include "par2/set_reader.h"
#include "util/errors.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

// The guides are the engine's built-in copies, tens of kilobytes each.
constexpr std::uint64_t kMaxGuideBytes = std::uint64_t{4} << 20;
// The summary restates fields of the manifest, with a few lines of its own.
constexpr std::uint64_t kMaxSummaryBytes = 2 * kMaxManifestBytes;
// An index file holds one copy of each metadata packet; its slice checksums
// take 20 bytes for each of at most 32768 slices.
constexpr std::uint64_t kMaxPar2IndexBytes = std::uint64_t{64} << 20;

// "<name>.par2" but not a volume "<name>.vol<first>+<count>.par2".
bool isPar2IndexName(std::string_view relative) {
    const std::string name(relative);
    return name.size() > 5 && name.ends_with(".par2") && par2::setStem(name) + ".par2" == name;
}

}  // namespace

std::optional<std::uint64_t> archiveFileSizeLimit(std::string_view relative) {
    static const std::pair<std::string_view, std::uint64_t> kBounded[] = {
        {kArchiveStatusFilename, kMaxArchiveStatusBytes},
        {"SUMMARY.txt", kMaxSummaryBytes},
        {"RECOVERY.md", kMaxGuideBytes},
        {"README.txt", kMaxGuideBytes},
        {"manifest.toml", kMaxManifestBytes},
        {kFrameIndexFilename, kMaxFrameIndexBytes},
        {"image-files.tsv", kMaxImageCatalogBytes},
    };
    for (const auto& [name, limit] : kBounded)
        if (relative == name) return limit;
    if (isPar2IndexName(relative)) return kMaxPar2IndexBytes;
    return std::nullopt;
}

namespace {

void requireWithin(int fd, std::optional<std::uint64_t> limit, const std::filesystem::path& shown) {
    if (!limit) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) throwLastSystemError("cannot inspect " + pathToUtf8(shown));
    if (static_cast<std::uint64_t>(st.st_size) > *limit)
        throw ToolError(pathToUtf8(shown) + " is larger than " + std::to_string(*limit) +
                        " bytes, more than this file ever holds");
}

}  // namespace

void requireArchiveFileWithinLimit(int fd, std::string_view relative, const std::filesystem::path& shown) {
    requireWithin(fd, archiveFileSizeLimit(relative), shown);
}

void requireArchiveFileWithinLimit(int fd, const std::filesystem::path& archiveDirectory,
                                   std::string_view relative, const std::filesystem::path& shown) {
    std::optional<std::uint64_t> limit = archiveFileSizeLimit(relative);
    if (relative == kFrameIndexFilename) {
        // An index a few frames long is never gigabytes: refused before a byte is hashed or read.
        try {
            limit = frameIndexSizeBound(readManifest(archiveDirectory));
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
        }
    }
    requireWithin(fd, limit, shown);
}

}  // namespace tvn
