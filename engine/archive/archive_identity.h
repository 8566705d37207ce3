#pragma once

#include <string>

namespace tvn {

struct ArchiveManifest;

// The one identity of an archive across all of its copies: the SHA-256 of a
// canonical text made of the raw image size and hash, the compression, chunk size
// and image base name, and every canonical chunk (name, size, coverage, hash), as
// 64 lowercase hexadecimal characters. Labels, notes, capture time, provenance and
// signatures do not enter it. Throws the ToolError of lowercaseHex ("archive raw
// image SHA-256") and of canonicalChunks; touches no file.
std::string archiveId(const ArchiveManifest& manifest);

}  // namespace tvn
