/*
 * Translates capture modes to their key words and back through one table, tells which modes may
 * read the running system's drive, and supplies the fixed sentences on snapshot reads. The
 * snapshot mode is parsed and allowed like the others. It is refused only when
 * VolumeSnapshotSet::create is called, which throws whatever its arguments.
 */
#include "sources/consistency_mode.h"

#include <array>
#include <utility>

#include "util/errors.h"

namespace tvn {
namespace {

// Both directions use this table, so a name that is printed can be parsed again. A mode without a
// row would print as "unknown" and could not be selected.
constexpr std::array<std::pair<SourceConsistencyMode, const char*>, 4> kModes{{
    {SourceConsistencyMode::strict, "strict"},
    {SourceConsistencyMode::bestEffort, "best-effort"},
    {SourceConsistencyMode::live, "live"},
    {SourceConsistencyMode::snapshot, "snapshot"},
}};

}  // namespace

std::string sourceConsistencyModeName(SourceConsistencyMode mode) {
    for (const auto& [value, name] : kModes) {
        if (value == mode) return name;
    }
    return "unknown";
}

// The comparison is exact, including case: "live" is accepted, while "Live" and an empty text
// throw.
SourceConsistencyMode parseSourceConsistencyMode(std::string_view text) {
    for (const auto& [value, name] : kModes) {
        if (text == name) return value;
    }
    throw ToolError("unsupported source consistency mode: " + std::string(text));
}

// The other two modes try to unmount what they capture, which a running system cannot allow for
// its own volumes.
bool allowsSystemDriveCapture(SourceConsistencyMode mode) {
    return mode == SourceConsistencyMode::live || mode == SourceConsistencyMode::snapshot;
}

std::unique_ptr<VolumeSnapshotSet> VolumeSnapshotSet::create(const DriveInfo& /*drive*/,
                                                             const Options& /*options*/) {
    throw ToolError(
        "snapshot consistency is not available on Linux. To archive this computer's own drive, start it from "
        "a "
        "live system (for example a USB stick) and archive it from there, as the user guide describes; or "
        "use "
        "--consistency live and accept that files may change during the capture.");
}

std::string snapshotConsistencySentence() {
    return "Each volume was read from its own shadow copy, so its files are consistent as of that snapshot; "
           "the "
           "disk as a whole is not one instant, and the space outside the volumes was read live.";
}

std::string bitLockerReadSentence(bool readUnlocked) {
    if (readUnlocked) {
        return "A BitLocker volume was read through its unlocked snapshot, so the archive holds its files in "
               "the "
               "clear, not the encrypted bytes the disk holds.";
    }
    return "A BitLocker volume was read raw from the disk, so the archive holds it encrypted, exactly as the "
           "disk "
           "does; the recovery key is needed to read its files.";
}

}  // namespace tvn
