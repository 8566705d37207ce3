#pragma once

#include <string>
#include <string_view>

#include "archive/manifest_signature.h"

namespace tvn {

// The [signature] table of manifest.toml: scheme, file and signer_fingerprint,
// each a one-line TOML basic string. The detached signature itself lies beside
// the manifest (manifest_signature.h).

inline constexpr const char* kManifestSignatureScheme = "cms-detached-v1";

// Returns the manifest text with a [signature] table that declares this signer
// (fingerprint in any accepted form, stored normalised), changing no other byte:
// values of an existing table are replaced in place, missing keys are inserted
// before the next table header, and a missing table is appended at the end with
// the text's own line endings. Refuses, with a ToolError, every layout that
// makes the place of the declaration ambiguous; reads and writes no file.
std::string patchManifestSignatureDeclaration(std::string_view manifestText, std::string_view fingerprint);

// Checks that what the manifest declares (values of its [signature] table, empty
// when absent) agrees with the verified signature file. A manifest that declares
// nothing passes whatever the result says: this checks the binding only, and a
// caller must still fail on an invalid verdict, declared or not. Throws
// ToolError on disagreement.
void validateManifestSignatureBinding(std::string_view declaredScheme, std::string_view declaredFile,
                                      std::string_view declaredFingerprint,
                                      const ManifestSignatureResult& result);

}  // namespace tvn
