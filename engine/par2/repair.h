#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tvn::par2 {

// Repair of the data files one PAR 2.0 set protects.

struct RepairReport {
    bool success = false;  // repaired, or nothing to repair
    std::uint64_t slicesRecovered = 0;
    std::vector<std::string> repairedFiles;  // names of the files rewritten, in Main packet order
    std::string summary;                     // one sentence for logs
};

// Rebuilds the damaged and missing slices of the set's recoverable files from
// its recovery slices and rewrites a file (whole, through a temporary file) only
// after every file of the set matches its recorded MD5. A file whose slices are
// all good but whose length differs from its description gets its described
// length back. `progress` (may be empty) receives fractions from 0 to 1. Throws
// ToolError when the set cannot be used or a file cannot be read or written; a
// repair that cannot be done is reported with `success` false.
RepairReport repair(const std::filesystem::path& setFile, const std::filesystem::path& dataFolder,
                    const std::function<void(double)>& progress);

// Bytes of known slices that `repair` reads, folds into its sums and writes out
// at a time: the files are streamed, never held whole.
inline constexpr std::uint64_t kRepairWindowBytes = std::uint64_t{32} << 20;

// `repair` with windows of `windowBytes` (at least one slice each), so small
// files can take the paths of large ones.
RepairReport repairInWindows(const std::filesystem::path& setFile, const std::filesystem::path& dataFolder,
                             const std::function<void(double)>& progress, std::uint64_t windowBytes);

}  // namespace tvn::par2
