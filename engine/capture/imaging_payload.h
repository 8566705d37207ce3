#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/capture_journal.h"
#include "archive/frame_index.h"
#include "archive/manifest.h"
#include "capture/archive_options.h"
#include "capture/capture_recovery.h"
#include "capture/capture_services.h"
#include "capture/priority_cache_source.h"
#include "sources/drive_info.h"

namespace tvn {

// The raw-imaging stage of one archive or resume run: replays what earlier runs
// committed, holds the source still, reads it into committed, checkpointed chunks
// with recovery data built in the background, and hands finalisation the facts
// it writes.

struct ImagingOutcome {
    std::string rawSha256;  // of the whole raw image, earlier runs' bytes replayed
    // Of the whole raw image too, computed only when the source image declares
    // that hash (an E01 set's acquisition MD5 and SHA-1); empty otherwise.
    std::string rawMd5;
    std::string rawSha1;
    // What the source guard did with each volume, as manifest rows (none for an
    // image file).
    std::vector<ArchiveManifest::VolumeConsistencyRecord> consistencyVolumes;
    WrittenFrameMap framesByChunk;  // chunks committed in this run
    // The background recovery data of this run (null when none runs), still
    // building the last chunk's set: finalisation finishes it when it needs the
    // sets, so the steps before overlap that set.
    std::unique_ptr<CaptureRecovery> recovery;
    // The removed allocation-priority cache's files, held so that the caller
    // chooses when their blocks are freed.
    RemovedFiles removedCacheFiles;
};

// Updates the journal and writes it at every step. Throws ToolError (also
// CancelledError, SourceUnresponsiveError, DeviceDisconnectedError); every chunk
// committed before a failure stays with its journal checkpoint.
ImagingOutcome capturePayload(const std::filesystem::path& archiveDirectory, const DriveInfo& source,
                              const ArchiveOptions& options, CaptureJournal& journal,
                              const CaptureServices& services);

}  // namespace tvn
