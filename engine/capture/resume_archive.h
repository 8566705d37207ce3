#pragma once

#include <filesystem>
#include <string>

#include "archive/capture_journal.h"
#include "capture/archive_options.h"
#include "capture/capture_services.h"
#include "sources/drive_info.h"

namespace tvn {

// The body of the resume command: continues an interrupted capture from its last
// committed chunk, or, with a retry archive ID, restarts a failed one after
// proving its directory holds only what that capture made. Re-reads the journal
// under the capture lock, rebuilds the options from it, finds and proves the
// source, removes what an interrupted run left half done and runs the
// checkpointed capture as a resume. Returns the archive directory. Refusals are
// ToolError raised before the capture starts (only the reconciliation and the
// removal of earlier recovery files may already have removed files).
std::filesystem::path resumeArchive(const ResumeOptions& options, const CaptureServices& services);

// Whether a connected drive or image is the recorded source: the identity must be
// strong, match field by field and, when fingerprints were recorded, match them
// again on fresh samples. A mismatch gives false with the reason in `why`.
bool resumeSourceMatches(const CaptureSourceIdentity& recorded, const DriveInfo& drive, std::string* why);

// True for the PAR2 files of a committed chunk C: C.par2, C.volA+B.par2 and
// either with ".partial" appended.
bool isCommittedChunkRecoveryFile(const std::string& name, const CaptureJournal& journal);

// Throws ToolError unless the directory holds only what the failed capture of
// this journal made, every file regular with one link, and its status says failed.
void validateRetryDirectory(const std::filesystem::path& archiveDirectory, const CaptureJournal& journal);

}  // namespace tvn
