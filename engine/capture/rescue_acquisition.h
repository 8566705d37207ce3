#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "archive/capture_journal.h"
#include "archive/digest.h"
#include "archive/zstd_encoder.h"
#include "capture/archive_options.h"
#include "capture/capture_checkpoints.h"
#include "sources/block_source.h"
#include "sources/drive_info.h"

namespace tvn {

class ChunkSink;

// Rescue reading: each chunk-sized range is read with a bounded number of passes
// (whole blocks, then 64 KiB pieces of the failed blocks, then single sectors
// from alternating directions) into a spool file, which is then compressed into
// one chunk, so every chunk still commits as a checkpoint with its range's
// rescue statistics.

// The spool of the range being rescued, in the archive directory. Resume and
// finalisation remove a leftover one.
inline constexpr std::string_view kRescueSpoolFilename = "capture-rescue.raw.partial";

struct RescueOptions {
    RescueMode mode = RescueMode::none;
    std::uint64_t blockBytes = 16777216;  // read size of the first pass
    std::uint64_t retryBytes = 65536;     // read size of the second pass
    std::uint32_t blockTimeoutMs = 60000;
    std::uint32_t sectorTimeoutMs = 10000;     // every read after the first pass
    std::uint32_t maxConsecutiveFailures = 0;  // unreadable first-pass blocks in a row that stop; 0 never
    std::function<void()> pauseHook;           // runs the capture's pause; may be empty
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;  // within the range; may be empty
};

// Reads [offset, offset + length) of `source` (through readAt only) into a fresh
// spool at spoolPath, created exclusively and never through a symbolic link,
// holding exactly the range with zeros where nothing could be read. Offset and
// length must be whole sectors, except that the range may end at the source end.
// Throws ToolError ("rescueRangeToFile requires a rescue mode", "invalid rescue
// source range", "rescue range must be sector-aligned", spool failures),
// SourceUnresponsiveError from the first pass's failure monitor,
// DeviceDisconnectedError for a vanished source, CancelledError.
RescueStats rescueRangeToFile(BlockSource& source, std::uint64_t offset, std::uint64_t length,
                              const std::filesystem::path& spoolPath, const RescueOptions& options);

// The rescue read loop of a capture, in place of the standard one: from
// `rawOffset` (the journal's raw_committed, with the sink's chunk open) to the
// drive end, one range per chunk; the statistics of each range wait in
// `pendingStats` for its chunk's checkpoint. On return everything is committed
// and `rawOffset` is the drive size. Failures leave the spool for resume.
void runRescueAcquisition(const std::filesystem::path& archiveDirectory, const DriveInfo& drive,
                          BlockSource& source, ZstdEncoder& encoder, ChunkSink& sink, Sha256& hasher,
                          CaptureJournal& journal, std::uint64_t& rawOffset, const ArchiveOptions& options,
                          std::optional<RescueStats>& pendingStats);

}  // namespace tvn
