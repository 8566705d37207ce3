#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "capture/allocation_plan.h"
#include "capture/priority_cache_source.h"

// The priority cache's layout on disk: its pieces, its index lines and the names
// of its files. Shared by the cache's own sources only.
namespace tvn::priority_cache {

inline constexpr std::uint64_t kPieceBytes = 16ull << 20;
inline constexpr const char* kIndexTag = "tolvane-priority-cache-v1";
inline constexpr const char* kIndexName = "index.txt";

// The plan's ranges cut into 16 MiB pieces (offset to length), checked against the source.
std::map<std::uint64_t, std::uint64_t> pieces(const AllocationPlan& plan, std::uint64_t sourceSize,
                                              std::uint32_t sectorSize);

bool isCacheIdentity(std::string_view id);
bool isSourceLabel(std::string_view label);

// A record as its index line (and its receipt line): offset, length, state, hash,
// time and source, ending in a newline.
std::string recordLine(std::uint64_t offset, const PriorityCacheSource::Record& r);

// The range file that holds the piece at `offset`.
std::filesystem::path rangeFilePath(const std::filesystem::path& directory, std::uint64_t offset);

}  // namespace tvn::priority_cache
