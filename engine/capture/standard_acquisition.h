#pragma once

#include <cstdint>
#include <filesystem>

#include "archive/capture_journal.h"
#include "archive/digest.h"
#include "archive/zstd_encoder.h"
#include "sources/block_source.h"
#include "sources/drive_info.h"

namespace tvn {

class ChunkSink;

// Read size of the capture loops: one aligned buffer of this size is read, hashed
// and compressed without copying.
inline constexpr std::uint64_t kCaptureBlockBytes = 16777216;

// The ordinary read loop of a capture: reads `source` from its position (the
// journal's raw_committed, which `rawOffset` holds) to the end of the drive in
// 16 MiB blocks, hashes every byte into `hasher`, compresses it into the sink's
// open chunk with frames of the sink's span, commits a chunk whenever it holds the
// chunk size, and pauses at a committed chunk when asked. On return every byte to
// the source end is committed and `rawOffset` is the drive size. A run of the
// journal's max_consecutive_block_failures unreadable blocks throws
// SourceUnresponsiveError (never for an image container, whose unreadable
// stretches are damaged data); CancelledError, DeviceDisconnectedError and the
// sink's and compressor's errors pass through, leaving the open chunk to the
// sink's destructor.
void runStandardAcquisition(const std::filesystem::path& archiveDirectory, const DriveInfo& drive,
                            BlockSource& source, ZstdEncoder& encoder, ChunkSink& sink, Sha256& hasher,
                            CaptureJournal& journal, std::uint64_t& rawOffset);

}  // namespace tvn
