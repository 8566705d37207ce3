#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tvn {

// The detached signature of an archive's manifest: manifest.toml.p7s, one DER
// CMS SignedData (RFC 5652) over the exact bytes of manifest.toml, SHA-256,
// one signer, the signer's certificate only. Trust is never taken from
// certificate chains: a good signature is trusted only when the caller lists
// the signer's fingerprint.

inline constexpr const char* kManifestSignatureFilename = "manifest.toml.p7s";

enum class ManifestSignatureVerdict { Unsigned = 0, ValidUntrusted = 1, Trusted = 2, Invalid = 3 };

// "unsigned", "valid-untrusted", "trusted", "invalid"; any other value is "invalid".
const char* manifestSignatureVerdictName(ManifestSignatureVerdict verdict);

struct ManifestSignatureResult {
    ManifestSignatureVerdict verdict = ManifestSignatureVerdict::Unsigned;
    // The next three are filled only for valid-untrusted and trusted.
    std::string subject;        // the signer certificate's subject, UTF-8
    std::string signer_sha1;    // normalised SHA-1 fingerprint of the signer certificate
    std::string signer_sha256;  // normalised SHA-256 fingerprint
    std::string detail;         // one sentence that explains the verdict
};

// The one reading of a typed or stored fingerprint: an optional "sha1:",
// "sha-1:", "sha256:" or "sha-256:" prefix (any case), hexadecimal digits with
// optional blanks, '-' and ':' between them; returns 40 or 64 lowercase digits.
// Throws ToolError.
std::string normalizeCertificateFingerprint(std::string_view fingerprint);

// Signs archiveDirectory/manifest.toml with the identity whose certificate has
// this fingerprint (any accepted form) from the user's identities folder, and
// replaces manifest.toml.p7s atomically. Nothing is written unless the whole
// signature was made. Throws ToolError.
void signManifestDetached(const std::filesystem::path& archiveDirectory, std::string_view fingerprint);

// Whether signManifestDetached could sign with this fingerprint now: the same
// lookup, so the same refusals in the same words (a malformed fingerprint, no
// or several certificates with it, a key that is missing, refused, unreadable
// or not the certificate's). Reads no archive; throws ToolError.
void checkManifestSigner(std::string_view fingerprint);

// Checks manifest.toml.p7s against the current manifest.toml. Every finding
// about the signature is a verdict with its detail; throws ToolError only when
// a file cannot be inspected or read, or OpenSSL cannot allocate. A bad entry of
// the trusted list throws only once a valid signature reaches it.
ManifestSignatureResult verifyManifestDetached(const std::filesystem::path& archiveDirectory,
                                               const std::vector<std::string>& trustedFingerprints);

namespace detail {
// signManifestDetached with an explicit identities folder.
void signManifestDetachedFrom(const std::filesystem::path& archiveDirectory, std::string_view fingerprint,
                              const std::filesystem::path& identitiesDirectory);
// True when one entry of the list, normalised, equals either fingerprint.
bool explicitlyTrusted(const std::string& signerSha1, const std::string& signerSha256,
                       const std::vector<std::string>& trustedFingerprints);
// The whole file; refuses files above 4294967295 bytes. Throws ToolError.
std::string readBinaryFile(const std::filesystem::path& path);
}  // namespace detail

}  // namespace tvn
