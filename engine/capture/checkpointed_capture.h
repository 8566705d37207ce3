#pragma once

#include <cstdint>
#include <filesystem>

#include "archive/capture_journal.h"
#include "archive/manifest.h"
#include "capture/archive_options.h"
#include "capture/capture_services.h"
#include "capture/imaging_payload.h"
#include "sources/ddrescue_map.h"
#include "sources/drive_info.h"

namespace tvn {

// The common body of a new and a resumed capture: from a created, locked
// directory with its journal to a complete, verified archive. It imports the
// read errors known before reading, copies the provenance folder, runs the
// imaging payload and then the finalisation phases (health, manifest and frame
// index, signature, recovery data, status and inventories, catalogue, verify).
// On failure it records why in the journal, ARCHIVE_STATUS.txt and porcelain
// events, leaves the archive resumable where it can, and passes the error on.
// Every way out hands the directory to the invoking user. Returns the directory.
std::filesystem::path executeCheckpointedCapture(const std::filesystem::path& archiveDirectory,
                                                 const DriveInfo& source, ArchiveOptions options,
                                                 CaptureJournal journal, bool resuming,
                                                 const CaptureServices& services);

// The ddrescue map `mapFile`, read with the invoking user's rights; throws
// ToolError when it does not cover exactly the `imageBytes` of the image it is
// given with, or cannot be read.
DdrescueMap readDdrescueMapFor(const std::filesystem::path& mapFile, std::uint64_t imageBytes);

// The manifest of a finished capture from its journal and the imaging outcome.
// Health evidence and affected files are filled by the caller.
ArchiveManifest buildCaptureManifest(const CaptureJournal& journal, const ImagingOutcome& outcome);

}  // namespace tvn
