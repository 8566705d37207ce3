#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace tvn {

// The HFS reader's own types, shared by its files.
namespace hfs {

// One extent descriptor: a run of allocation blocks.
struct Extent {
    std::uint32_t startBlock = 0;
    std::uint32_t blockCount = 0;
};

// One fork of a file or of a special file. `ends` is filled by resolve: the
// running allocated byte total after each extent, in logical order.
struct Fork {
    std::uint64_t logicalSize = 0;
    std::uint32_t totalBlocks = 0;
    std::vector<Extent> extents;
    std::vector<std::uint64_t> ends;
};

// One folder or file of the catalogue.
struct Node {
    std::uint32_t parent = 0;
    std::string nodeName;  // portable name, never empty
    std::string reason;    // unsupported reason; empty when extractable
    bool folder = false;
    Fork dataFork;
    Fork resourceFork;
    std::uint32_t modified = 0;  // seconds since 1904 as stored
};

// (file id, resource fork, fork-relative start block) of an overflow record.
using OverflowKey = std::tuple<std::uint32_t, bool, std::uint32_t>;

inline constexpr const char* kResourceForkStream = "com.apple.ResourceFork";

}  // namespace hfs

}  // namespace tvn
