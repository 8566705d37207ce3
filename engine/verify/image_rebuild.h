#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/errors.h"
#include "util/output_file.h"

namespace tvn {

// One stretch of the image that could not be decoded and is zeros in the output.
struct SalvageGap {
    std::string chunk;            // the chunk's filename as the manifest records it
    std::uint64_t frame = 0;      // the frame's position in its chunk, from 0
    std::uint64_t rawOffset = 0;  // absolute offset in the raw image
    std::uint64_t rawLength = 0;
    std::string reason;
};

// The outcome of a salvage rebuild.
struct SalvageReport {
    std::uint64_t chunksDamaged = 0;
    std::uint64_t framesDecoded = 0;
    std::uint64_t framesLost = 0;
    std::uint64_t bytesLost = 0;
    bool imageHashMatches = false;
    std::vector<SalvageGap> gaps;  // chunk order, then frame order
    std::filesystem::path gapsFile;
};

// The gap list's path: the output's path with ".salvage-gaps.txt" appended;
// where that name is longer than the folder takes, the output's name is cut
// short to fit, with a checksum of it, as nameWithSuffix does.
std::filesystem::path salvageGapsPath(const std::filesystem::path& output);

// What the user passes to replace an existing output.
inline constexpr const char* kReplaceOutputOption = "--replace";

// Rebuilds the raw image of an archive into output, checking size and SHA-256
// against the manifest. The output (and the gap list) is created as OutputFile
// does: an existing file is refused unless `existing` is replace, a link there
// is never written through, and a failure leaves nothing of the run behind. A
// root run reads the archive with the invoking user's rights. A
// null report is normal mode: any bad chunk fails the call. With a report,
// chunks whose file no longer matches its recorded hash are taken frame by
// frame, lost frames become zeros at their own offsets, and the gap list is
// written beside the output. Throws ToolError, CancelledError.
std::filesystem::path decompressArchive(const std::filesystem::path& archive,
                                        const std::filesystem::path& output, SalvageReport* report,
                                        ExistingOutput existing);

// How a rebuild writes runs of zeros: in full, or as holes (SparseWriter) where
// they cover whole blocks of the output.
enum class ZeroBlocks { written, holes };

// A write to the rebuilt image failed because its filesystem is full (ENOSPC)
// or the user's quota is spent (EDQUOT); the text is that of any failed write.
class ImageOutputFullError : public ToolError {
public:
    using ToolError::ToolError;
};

// The mount's rebuild: the same into an output already open for writing (it is
// truncated first), with its blocks of zeros left as holes, so the output takes
// room only for the image's data. outputPath names it in messages and gives the
// gap list its path (report->gapsFile). With a report the gap list is not
// written here: its text is returned for the caller to write through the folder
// it holds; empty without one. The archive is read with the invoking user's
// rights. Throws ImageOutputFullError, ToolError, CancelledError.
std::string decompressArchiveToDescriptor(const std::filesystem::path& archive, int outputFd,
                                          const std::filesystem::path& outputPath, SalvageReport* report);

// The extract back-end: decompressArchive, in salvage mode when asked (with a report
// of its own when the caller passes none), then the "Extracted raw image" line.
void runExtract(const std::filesystem::path& archive, const std::filesystem::path& output, bool salvage,
                SalvageReport* report, ExistingOutput existing);

}  // namespace tvn
