#pragma once

#include <exception>
#include <filesystem>
#include <string>

#include "cli/command.h"

namespace tvn {

// sign <archive-dir> --cert <fingerprint>: signs a finished archive after the
// fact. Patches the [signature] declaration into manifest.toml, writes
// manifest.toml.p7s, updates both entries of MANIFEST.sha256 under a rewrite
// guard and proves the new signature. On any failure the three files are put
// back byte for byte. Returns 0; throws ToolError (an error of another kind
// that survives an exact rollback passes unchanged).
int cmdSign(const Words& words);

// signature <archive-dir> [--trusted <fingerprint>]... [--require]: reports the
// verdict of manifest.toml.p7s and checks the manifest's declaration against it.
// Returns 2 for an invalid signature, or an unsigned one with --require; else 0.
int cmdSignature(const Words& words);

// The state of one file before sign touches it.
struct ExactFileSnapshot {
    std::filesystem::path path;
    bool existed = false;  // any kind of directory entry counts
    std::string bytes;     // the exact contents; empty when it did not exist
};

// Takes the snapshot; throws ToolError when the entry cannot be inspected or read.
ExactFileSnapshot snapshotExactFile(const std::filesystem::path& path);

// The message of a captured exception: a standard exception's text, else
// "unknown non-standard exception".
std::string exceptionMessage(const std::exception_ptr& error);

}  // namespace tvn
