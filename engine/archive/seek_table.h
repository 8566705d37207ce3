#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace tvn {

// The seek table at the end of every chunk file: a Zstandard skippable frame in
// the seekable format (version 0.1) that lists each data frame's compressed and
// decompressed size. Ordinary decoders skip it; seekable readers jump with it.

// One data frame of a chunk.
struct SeekTableEntry {
    std::uint32_t compressedSize = 0;    // bytes of the frame in the chunk file
    std::uint32_t decompressedSize = 0;  // raw bytes the frame decodes to

    bool operator==(const SeekTableEntry&) const = default;
};

inline constexpr std::uint32_t kSeekTableSkippableMagic = 0x184D2A5E;
inline constexpr std::uint32_t kSeekableMagic = 0x8F92EAB1;
// Bytes of a table without checksums: 8 per entry plus this.
inline constexpr std::uint64_t kSeekTableFixedBytes = 17;

// The table's bytes: skippable header, 8-byte entries without checksums, footer
// (frame count, descriptor 0, seekable magic). Throws ToolError "seek table would
// need more than 4 GiB" when the frame's length field cannot hold the entries.
std::vector<std::byte> renderSeekTable(std::span<const SeekTableEntry> entries);

// Reads the table from the tail of a chunk (bytes that end where the chunk ends).
// No value when the tail does not end in the seekable magic: a chunk without a
// table is valid. Entries with checksums (descriptor bit 7) are accepted and the
// checksums skipped. Throws ToolError for a table whose fields disagree.
std::optional<std::vector<SeekTableEntry>> parseSeekTable(std::span<const std::byte> tail);

// The same, read from the end of a chunk file; reads only the table's bytes.
// Throws ToolError when the file cannot be opened or read.
std::optional<std::vector<SeekTableEntry>> readSeekTable(const std::filesystem::path& chunkPath);

}  // namespace tvn
