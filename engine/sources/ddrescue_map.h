#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sources/block_source.h"

namespace tvn {

// GNU ddrescue mapfiles, read (an imported image's --map) and written (the
// rescue.map of a finished capture).

// One block of a map. Status: '?' not tried, '*' failed and not trimmed,
// '/' failed and not scraped, '-' bad sector, '+' finished.
struct DdrescueBlock {
    std::uint64_t pos = 0;
    std::uint64_t size = 0;  // never 0 once parsed
    char status = '?';

    bool operator==(const DdrescueBlock&) const = default;
};

// A parsed map: the blocks start at 0, follow each other without gap or overlap,
// and there is at least one.
struct DdrescueMap {
    std::uint64_t currentPos = 0;
    char currentStatus = '+';
    std::vector<DdrescueBlock> blocks;

    // Every block not finished ('+'), merged where one starts at the end of the last.
    std::vector<BadRegion> unreadableRegions() const;
    // End of the last block; 0 when there are none.
    std::uint64_t coveredBytes() const;
};

// Largest mapfile readDdrescueMap accepts (64 MiB).
inline constexpr std::uint64_t kDdrescueMapSizeLimit = 67108864;

// Throws ToolError "cannot read ddrescue map: " + path, "ddrescue map is
// implausibly large: " + path, or a parse error.
DdrescueMap readDdrescueMap(const std::filesystem::path& path,
                            std::uint64_t sizeLimit = kDdrescueMapSizeLimit);
// Throws ToolError at the first malformed line, naming its 1-based number.
DdrescueMap parseDdrescueMap(std::string_view text);

// A map of an image of imageSize bytes with the given regions bad and everything
// else finished. Regions are sorted; overlapping or touching ones are merged, and
// anything beyond the image is cut off.
std::string renderDdrescueMap(std::uint64_t imageSize, const std::vector<BadRegion>& regions,
                              std::string_view commandLine);
// Writes renderDdrescueMap durably (complete or not at all).
void writeDdrescueMap(const std::filesystem::path& path, std::uint64_t imageSize,
                      const std::vector<BadRegion>& regions, std::string_view commandLine);

}  // namespace tvn
