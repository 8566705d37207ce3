#pragma once

#include <cstdint>
#include <string>

namespace tvn {

// One committed chunk file of an archive, as the manifest, the capture journal and
// the capture's chunk sink record it.
struct ChunkRecord {
    std::string filename;               // relative to the archive directory, forward slashes
    std::uint64_t compressed_size = 0;  // exact length of the chunk file, seek table included
    std::uint64_t raw_covered = 0;      // raw image bytes the chunk decodes to
    std::string sha256;                 // of the whole chunk file, 64 lowercase hex digits
};

}  // namespace tvn
