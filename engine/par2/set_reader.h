#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "par2/packets.h"
#include "par2/verify.h"

namespace tvn::par2 {

// The codec's reading side, shared by verification and repair.

// Where an intact Recovery Slice packet lies: the file (an index into
// LoadedSet::files), the packet's start and its whole length.
struct RecoveryLocation {
    std::size_t fileIndex = 0;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

// The bytes of a data file as read.
struct FileContents {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint64_t size = 0;
};

struct LoadedSet {
    std::vector<std::filesystem::path> files;  // the set's files, in reading order
    Id16 setId{};                              // of the accepted Main packet; zero until one is accepted
    std::uint64_t sliceSize = 0;
    std::vector<Id16> recoverableFileIds;
    std::vector<Id16> nonRecoverableFileIds;                             // kept, never checked
    std::map<Id16, FileDescriptionPacket> descriptions;                  // first copy read wins
    std::map<Id16, IfscPacket> sliceChecksums;                           // first copy read wins
    std::map<std::uint32_t, RecoveryLocation> recoveryLocations;         // by exponent; first copy read wins
    std::multimap<std::uint32_t, RecoveryLocation> otherRecoveryCopies;  // later copies, in reading order
    std::set<std::uint32_t> recoveryExponents;  // every intact recovery slice of the set, kept or not
    std::string creator;
    std::uint64_t damagedPackets = 0;
    bool haveMain = false;
};

// The name a set's files share: the file name without ".par2" and, for a
// recovery volume, without its ".volA+B" part ("x.vol00+01.par2" gives "x").
std::string setStem(const std::string& fileName);

// Reads the data of the recovery slice with this exponent (set.sliceSize bytes)
// into `out` and checks its packet again, trying each copy read in turn. False
// when the set has no such slice of the slice size, or no copy is intact where
// it was found.
// Throws ToolError when its file cannot be opened or read.
bool readRecoveryData(const LoadedSet& set, std::uint32_t exponent, std::uint8_t* out);

// The number of slices of a described file. Throws ToolError when it exceeds
// what PAR 2.0 can number, so no caller sizes anything from a forged length.
std::uint64_t describedSliceCount(const LoadedSet& set, const FileDescriptionPacket& description);

struct CheckedSet {
    LoadedSet set;
    std::vector<FileStatus> files;       // one per recoverable file, in Main packet order
    std::vector<FileContents> contents;  // with keepContents: the bytes read, one per file
};

// Reads the set that `setFile` belongs to and checks every recoverable file in
// `dataFolder`. The set's files are the set file and the regular files beside it
// named after the set's stem: the index (stem + ".par2") and the volumes (stem,
// ".vol", anything, ".par2"), so any one file of a set finds the others; links
// are not members. Packets are read in a bounded stream and hashed on several
// threads but taken in file order, so the set read is that of one pass through
// the files; when the set file describes every file, the data files are checked
// while the other files are hashed. Recovery slice data are not kept:
// readRecoveryData reads them again. Throws ToolError "no PAR2 files found for "
// + path, "PAR2 set has no readable main packet: " + path, `undescribedFile` when
// the Main packet names a file with no description, a reader's or a parser's
// error, for a description whose name is not a plain file name, or when an
// existing data file cannot be read.

CheckedSet loadAndCheckSet(const std::filesystem::path& setFile, const std::filesystem::path& dataFolder,
                           bool keepContents, const std::string& undescribedFile,
                           RecoveryCheck recoveryCheck = RecoveryCheck::whenRead);

}  // namespace tvn::par2
