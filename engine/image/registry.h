#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filesystems/reader.h"

namespace tvn {

// The driver registry: every filesystem family in its fixed probe order. The
// encrypted-volume driver comes first, so an encrypted volume is never parsed by
// a reader that would also accept its first sector; exFAT and NTFS come before FAT.

// The registry, built once on first call (safe against concurrent first calls)
// and shared for the life of the process.
const std::vector<const FilesystemDriver*>& filesystemDrivers();

// Recognises BitLocker and LUKS volumes; it never opens them.
const FilesystemDriver& encryptedVolumeDriver();

// The first driver whose names hold exactly `name` (byte comparison), or null.
const FilesystemDriver* driverNamed(const std::string& name);

// What the probes found in a byte range.
struct ProbeResult {
    FilesystemProbe outcome = FilesystemProbe::unsupported;
    const FilesystemDriver* driver = nullptr;  // set exactly when recognised
    std::string name;                          // the driver's answer; empty unless recognised
    std::vector<std::string> notes;            // see ImageVolume::probeNotes
    // Readings that hold together beside the chosen one, where nothing
    // settled which came last: see ImageVolume::otherReadings.
    std::vector<std::pair<const FilesystemDriver*, std::string>> otherReadings;
};

// Recognises [offset, offset + length) in two passes over the registry:
// 1. Every driver's own signature (`probe`). One answer is the volume. Where
//    several answer (a volume made over another without wiping it), those a
//    driver `carries` by design drop out; of the rest, the one whose reader
//    opens and lists its root is taken, and where several do, the one whose
//    signature no other's allocated space covers (the newer, written over the
//    other); else the first in registry order. A note names each other
//    signature and why it was passed over.
// 2. Only when no driver's own signature answered: each driver's copies
//    (`probeCopy`). One answer names the volume; several are weighed as
//    signatures are. Without one, the first fault a driver gives is a note,
//    or else, where probes met unreadable bytes, a note naming their formats.
// Of several that hold together and were not found written over, the first;
// those nothing set apart from it are named in otherReadings. Each other
// signature's note says what was established of it and no more.
// Unrecognised: unreadableMetadata when some probe could not read its
// metadata, else unsupported. Throws "volume outside image bounds"; a probe's
// or reader's own ToolError never escapes, a cancellation always does.
ProbeResult probeRange(ImageSource& source, std::uint64_t offset, std::uint64_t length);

// probeRange over the given drivers in their order instead of the registry's.
ProbeResult probeRangeWith(const std::vector<const FilesystemDriver*>& drivers, ImageSource& source,
                           std::uint64_t offset, std::uint64_t length);

// Probes the volume's own range and records the outcome in it: `probe`, `driver`,
// the text `filesystem` and `probeNotes`. Throws as probeRange.
void probeVolume(ImageSource& source, ImageVolume& volume);

// The text of a probe outcome: the driver's answer, "unsupported filesystem" or
// "unreadable filesystem metadata".
std::string probeText(const ProbeResult& result);

// probeText of probeRange.
std::string probeFilesystem(ImageSource& source, std::uint64_t offset, std::uint64_t length);

// True when the volume's driver can open a reader.
bool filesystemReadable(const ImageVolume& volume);

// The reader of a volume, opened by the driver its probe recorded. Throws
// "filesystem driver returned no reader", or the volume's filesystem text + "; use
// whole-image extract or mounting for this volume" when no driver opens it; the
// opener's own errors pass through. A volume with foreign ranges is read
// through a source that counts them as unreadable.
std::unique_ptr<FilesystemReader> openFilesystem(ImageSource& source, const ImageVolume& volume);

}  // namespace tvn
