#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace tvn::par2 {

// Whole-file reading and durable replacement for the codec's set and data files.

// The file's bytes. Throws ToolError "cannot open ", "cannot size " or
// "short read on " followed by the path.
std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& path);

// Writes the pieces, in order, then `trailingZeros` zero bytes, to the target path
// with ".partial" appended (created exclusively, never through a link), syncs it
// to stable storage and renames it over the target. A failed rename removes the
// temporary file. Throws ToolError "cannot write ", "failed while writing " or
// "cannot replace ".
void writeWholeFile(const std::filesystem::path& path, std::span<const std::span<const std::uint8_t>> pieces,
                    std::uint64_t trailingZeros = 0);
void writeWholeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace tvn::par2
