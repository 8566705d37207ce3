#pragma once

#include <filesystem>
#include <string>

#include "archive/capture_journal.h"
#include "capture/archive_options.h"
#include "capture/capture_services.h"
#include "sources/drive_info.h"

namespace tvn {

// The body of the archive command: picks and checks the source, checks the
// destination, creates, names, locks and marks the archive directory, writes the
// first journal and runs the checkpointed capture. Returns the archive
// directory. Refusals are ToolError; whatever the capture passes on
// (CancelledError included) leaves this unchanged. Nothing it creates is removed
// again when a later step fails.
std::filesystem::path runArchive(const ArchiveOptions& options, const CaptureServices& services);

// Whether a drive or image can be captured with these options; throws ToolError
// with the first failed check (an unresponsive drive, the system drive, optical
// and floppy limits, invalid geometry, a chunk size that is not a whole number of
// sectors). Also applied by resume to the source it reconnects to.
void validateTargetDrive(const DriveInfo& drive, const ArchiveOptions& options);

// The drive's identity with the SHA-256 of its first and last 64 KiB (whole
// sectors), read with 5 s time-outs; a sample that cannot be read is left empty
// with a warning. Never throws for read failures.
CaptureSourceIdentity sourceIdentityWithSamples(const DriveInfo& drive);

// ASCII letters, digits, '-' and '_' kept, blanks turned into '-', every other
// byte dropped; "unknown" when nothing is left.
std::string sanitizeForFilename(const std::string& text);

}  // namespace tvn
