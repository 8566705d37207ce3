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

// The filesystem in [offset, offset + length): the first probe answer in registry
// order; else "unreadable filesystem metadata" when some probe could not read its
// metadata, else "unsupported filesystem". Throws "volume outside image bounds";
// a probe's own ToolError never escapes, a cancellation always does.
std::string probeFilesystem(ImageSource& source, std::uint64_t offset, std::uint64_t length);

// False for "unsupported filesystem" and "unreadable filesystem metadata".
bool filesystemIdentified(const std::string& name);

// True when a registered driver of that name can open a reader.
bool filesystemReadable(const std::string& name);

// The reader of a volume. Throws "filesystem driver returned no reader", or the
// volume's filesystem text + "; use whole-image extract or mounting for this
// volume" when no driver opens it; the opener's own errors pass through.
std::unique_ptr<FilesystemReader> openFilesystem(ImageSource& source, const ImageVolume& volume);

inline constexpr const char* kUnsupportedFilesystem = "unsupported filesystem";
inline constexpr const char* kUnreadableFilesystemMetadata = "unreadable filesystem metadata";

}  // namespace tvn
