#pragma once

#include <cstdint>
#include <filesystem>

#include "par2/create.h"
#include "util/read_only_file.h"

namespace tvn::par2 {

// Creation of a set from a file too large to hold with its recovery slices:
// the file is read a column at a time (the same byte range of every slice), and
// every recovery slice is computed over that column and written into its
// packet, so memory holds one column of the input and one of the output. The
// file is also read once front to back for its whole-file hash. The set is the
// same, byte for byte, as the one made from the file held whole. Private to the
// codec.

// Bytes creation from memory holds for a file of this shape: the file and two
// blocks of recovery slices.
std::uint64_t inMemoryCreationBytes(std::uint64_t fileBytes, std::uint64_t sliceSize,
                                    std::uint32_t recoverySlices);

// The widest column, a whole number of tiles and at least one, whose input and
// output columns fit in memoryLimit; never wider than the padded slice.
std::uint64_t columnWidthFor(std::uint64_t memoryLimit, std::uint64_t sourceSlices,
                             std::uint32_t recoverySlices, std::uint64_t padded, std::uint64_t tile);

// Makes the set of the open file `input` (at `path`, recorded under its file
// name) a column at a time within options.memoryLimit. Throws as create does.
void createInColumns(const ReadOnlyFile& input, const std::filesystem::path& path,
                     const std::filesystem::path& indexPath, const CreateOptions& options,
                     const ProgressFunction& progress);

}  // namespace tvn::par2
