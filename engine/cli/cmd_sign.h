#pragma once

#include "cli/command.h"

namespace tvn {

// signature <archive-dir> [--trusted <fingerprint>]... [--require]: reports the
// verdict of manifest.toml.p7s and checks the manifest's declaration against it.
// Returns 2 for an invalid signature, or an unsigned one with --require; else 0.
int cmdSignature(const Words& words);

}  // namespace tvn
