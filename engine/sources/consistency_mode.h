#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sources/drive_info.h"

namespace tvn {

// How hard a capture keeps its source still while reading it.
enum class SourceConsistencyMode {
    strict,      // claim and unmount everything; any failure stops the capture
    bestEffort,  // the same attempts; failures are recorded and the capture goes on
    live,        // no claims, no unmounts; files may change while read
    snapshot,    // per-volume point-in-time snapshots; not available on this platform
};

// "strict", "best-effort", "live", "snapshot"; "unknown" for anything else.
std::string sourceConsistencyModeName(SourceConsistencyMode mode);
// Exactly one of the four key words; otherwise ToolError
// "unsupported source consistency mode: " + text.
SourceConsistencyMode parseSourceConsistencyMode(std::string_view text);
// Whether a drive that hosts the running system may be captured in this mode.
bool allowsSystemDriveCapture(SourceConsistencyMode mode);

// The per-volume snapshots a snapshot capture would read through.
class VolumeSnapshotSet {
public:
    struct Options {
        bool readBitLockerUnlocked = false;  // read BitLocker volumes through their unlocked snapshot
        std::uint64_t fromRawOffset = 0;     // where the capture goes on; 0 for a fresh one
    };

    virtual ~VolumeSnapshotSet() = default;

    // This platform offers no volume snapshots: always throws ToolError with the
    // sentence that tells the user what to do instead.
    static std::unique_ptr<VolumeSnapshotSet> create(const DriveInfo& drive, const Options& options);
};

// The fixed sentences the archive summary and report print about snapshot reads.
std::string snapshotConsistencySentence();
std::string bitLockerReadSentence(bool readUnlocked);

}  // namespace tvn
