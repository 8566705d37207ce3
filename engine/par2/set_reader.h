#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "par2/packets.h"
#include "par2/verify.h"

namespace tvn::par2 {

// The codec's reading side, shared by verification and repair.

struct LoadedSet {
    Id16 setId{};  // of the accepted Main packet; zero until one is accepted
    std::uint64_t sliceSize = 0;
    std::vector<Id16> recoverableFileIds;
    std::vector<Id16> nonRecoverableFileIds;                            // kept, never checked
    std::map<Id16, FileDescriptionPacket> descriptions;                 // first copy read wins
    std::map<Id16, IfscPacket> sliceChecksums;                          // first copy read wins
    std::map<std::uint32_t, std::vector<std::uint8_t>> recoverySlices;  // by exponent
    std::string creator;
    std::uint64_t damagedPackets = 0;
    bool haveMain = false;
};

// The name a set's files share: the file name without ".par2" and, for a
// recovery volume, without its ".volA+B" part ("x.vol00+01.par2" gives "x").
std::string setStem(const std::string& fileName);

// The set file and the regular files beside it named after the set's stem: the
// index (stem + ".par2") and the volumes (stem, ".vol", anything, ".par2"), in
// listing order, so any one file of a set finds the others. Throws ToolError "no PAR2
// files found for " + path, "PAR2 set has no readable main packet: " + path, a
// reader's or a parser's error.
LoadedSet loadSet(const std::filesystem::path& setFile);

// The number of slices of a described file. Throws ToolError when it exceeds
// what PAR 2.0 can number, so no caller sizes anything from a forged length.
std::uint64_t describedSliceCount(const LoadedSet& set, const FileDescriptionPacket& description);

// Checks one data file; the set must hold a description for `fileId`. Throws
// ToolError for a description whose name is not a plain file name, or when an
// existing file cannot be read. `contents` (when given) receives the bytes read.
FileStatus checkFile(const LoadedSet& set, const Id16& fileId, const std::filesystem::path& dataFolder,
                     std::vector<std::uint8_t>* contents = nullptr);

}  // namespace tvn::par2
