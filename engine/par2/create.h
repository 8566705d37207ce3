#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tvn::par2 {

// Creation of the PAR 2.0 recovery set of one file: the index file (Main, File
// Description, slice checksums, Creator) and recovery volumes of 1, 2, 4, … slices,
// each a copy of the index followed by its Recovery Slice packets.

struct CreateOptions {
    std::uint64_t sliceSize = 0;  // nonzero multiple of 4
    std::int32_t redundancyPercent = 100;
    std::uint32_t recoverySliceCount = 0;  // 0: derived from redundancyPercent
    std::uint32_t threads = 1;             // 0 counts as 1
    // Bytes a creation from a file may hold for the file and its recovery slices;
    // past it the file is read a column at a time. 0: no limit.
    std::uint64_t memoryLimit = 0;
};

struct WrittenFile {
    std::filesystem::path path;
    std::string sha256;  // 64 lowercase hexadecimal digits
};

// Called on the calling thread with the fraction of the recovery computation
// done (0 to 1, never decreasing). An exception it throws ends the creation and
// reaches the caller unchanged, before any file of the set is written.
using ProgressFunction = std::function<void(double)>;

// The Creator text of every set this codec writes.
const std::string& creatorText();

// Builds the set for `bytes`, recorded under `fileName` (a bare name), with the
// index file at `indexPath` and the volumes beside it. When `written` is given,
// one entry per file written is appended: the index first, then each volume.
// Throws ToolError (texts in the implementation) or std::bad_alloc.
void createFromBytes(std::span<const std::uint8_t> bytes, const std::string& fileName,
                     const std::filesystem::path& indexPath, const CreateOptions& options,
                     const ProgressFunction& progress, std::vector<WrittenFile>* written = nullptr);

// Creates the set of the file under its own file name: from the file read whole
// when that fits options.memoryLimit, otherwise a column at a time (the same
// set, byte for byte). `written` is filled as by createFromBytes when the file
// was read whole, and left untouched otherwise.
void create(const std::filesystem::path& file, const std::filesystem::path& indexPath,
            const CreateOptions& options, const ProgressFunction& progress,
            std::vector<WrittenFile>* written = nullptr);

// The volume names of a set of `recoverySlices` slices for the index stem
// (index file name without ".par2"): stem.volF+C.par2 with runs 1, 2, 4, …
struct VolumePlan {
    std::string fileName;
    std::uint32_t firstExponent = 0;
    std::uint32_t count = 0;
};
std::vector<VolumePlan> planVolumes(const std::string& stem, std::uint32_t recoverySlices);

}  // namespace tvn::par2
