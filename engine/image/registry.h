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
};

// The first probe answer over [offset, offset + length) in registry order; else
// unreadableMetadata when some probe could not read its metadata, else
// unsupported. Throws "volume outside image bounds"; a probe's own ToolError never
// escapes, a cancellation always does.
ProbeResult probeRange(ImageSource& source, std::uint64_t offset, std::uint64_t length);

// Probes the volume's own range and records the outcome in it: `probe`, `driver`
// and the text `filesystem`. Throws as probeRange.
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
// opener's own errors pass through.
std::unique_ptr<FilesystemReader> openFilesystem(ImageSource& source, const ImageVolume& volume);

}  // namespace tvn
