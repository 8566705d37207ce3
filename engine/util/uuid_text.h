#pragma once

#include <string>

namespace tvn {

// How the 16 bytes of a UUID lie on disk: in text order (RFC 4122, ext, XFS,
// Btrfs, VHD) or with the first three fields little-endian (GPT, VHDX, EWF).
enum class UuidLayout { textOrder, mixedEndian };

// The 16 bytes at `bytes` as lower-case 8-4-4-4-12 text.
std::string uuidText(const void* bytes, UuidLayout layout);

// Whether all 16 bytes are zero (the nil UUID, which formats say means "none").
bool uuidIsNil(const void* bytes);

}  // namespace tvn
