/*
 * Signs an archive's manifest.toml with a detached CMS signature through OpenSSL, and checks such
 * a signature against the manifest's exact bytes. Signing reads the manifest, finds the one
 * identity with the requested fingerprint, digests the bytes into a CMS message and writes its DER
 * form beside the manifest. Checking decodes that message, runs the manifest through the message's
 * digest chain, verifies the first signer and then compares its fingerprints with the caller's
 * trusted list. Both directions read files and normalize fingerprints through the same helpers. A
 * bad signature comes back as an Invalid verdict, while a file that cannot be read throws
 * ToolError. Signing must follow the last write of the manifest, since any changed byte breaks the
 * match.
 */
#include "archive/manifest_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#include <openssl/cms.h>
#include <openssl/err.h>

#include "archive/openssl_holders.h"
#include "archive/signing_identity.h"
#include "util/archive_file.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/read_only_file.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

constexpr const char* kManifestFilename = "manifest.toml";
// Inclusive: readBinaryFile accepts a file of exactly this many bytes and refuses one byte more,
// for the manifest and the signature alike.
constexpr std::uint64_t kLargestCmsInput = 4294967295ULL;

// The outcome for signer 0 of a decoded message.
enum class SignerStatus { Valid, InvalidSignature, SignerCertificateNotFound };

const char* signerStatusName(SignerStatus status) {
    switch (status) {
        case SignerStatus::Valid:
            return "valid";
        case SignerStatus::InvalidSignature:
            return "invalid-signature";
        case SignerStatus::SignerCertificateNotFound:
            return "signer-certificate-not-found";
    }
    // Reached only by a value outside the enum, because the switch covers each enumerator.
    return "unknown";
}

// A fixed ASCII set, so the result does not change with the locale as std::isspace can.
bool isFingerprintBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Only the text is lowered, so the prefix must be passed in lower case: "SHA256:ab" matches
// "sha256:", but a prefix "SHA256:" would match nothing.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Sets the verdict and the reason only; subject and fingerprints keep their defaults, so no signer
// is presented for a signature that failed.
ManifestSignatureResult invalidResult(std::string detail) {
    ManifestSignatureResult result;
    result.verdict = ManifestSignatureVerdict::Invalid;
    result.detail = std::move(detail);
    return result;
}

// A read-only memory BIO over a copy of the bytes, fed in slices because BIO
// lengths are int; at its end it reports end of data rather than "retry".
BioHolder memoryBio(std::string_view bytes, std::string_view step) {
    BioHolder bio(BIO_new(BIO_s_mem()));
    if (!bio) throw ToolError(securityError(step));
    // 1 GiB fits in an int, which keeps the casts below exact. A 2.5 GiB input goes in as slices
    // of 1, 1 and 0.5 GiB, and an empty one skips the loop and leaves an empty BIO.
    constexpr std::size_t kSlice = std::size_t{1} << 30;
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t slice = std::min(kSlice, bytes.size() - done);
        if (BIO_write(bio.get(), bytes.data() + done, static_cast<int>(slice)) != static_cast<int>(slice))
            throw ToolError(securityError(step));
        done += slice;
    }
    // A writable memory BIO returns -1 when drained by default, which the digest loop in
    // verifyManifestDetached would take for a read error; 0 ends that loop normally.
    BIO_set_mem_eof_return(bio.get(), 0);
    return bio;
}

// Where the file system says a path is; nullopt-like false when it does not exist.
bool pathExists(const std::filesystem::path& path, std::string_view inspectFailure) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    // Tested before the error code, because a missing file may set that code too and must count as
    // absent, not as a failure to inspect.
    if (status.type() == std::filesystem::file_type::not_found) return false;
    if (ec)
        throw ToolError(std::string(inspectFailure) + describeSystemError(static_cast<unsigned>(ec.value())));
    return true;
}

// Signer 0 against the content that the digest chain carries.
SignerStatus checkFirstSigner(CMS_SignerInfo* signer, BIO* contentChain) {
    // Borrowed from the message, as get0 calls do, so it must not be freed here. It stays null
    // unless CMS_set1_signers_certs found a match earlier.
    X509* certificate = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, &certificate, nullptr, nullptr);
    if (certificate == nullptr) return SignerStatus::SignerCertificateNotFound;
    // The attribute count is -1 when the signer has no signed attributes. With attributes, the
    // signature covers them and is checked here, and the content check below compares their
    // message digest with the chain's. Without them, the content check verifies the signature over
    // the content directly. OpenSSL returns 0 for a mismatch and may return a negative value for
    // an error, so both count as failure.
    if (CMS_signed_get_attr_count(signer) >= 0 && CMS_SignerInfo_verify(signer) <= 0)
        return SignerStatus::InvalidSignature;
    if (CMS_SignerInfo_verify_content(signer, contentChain) <= 0) return SignerStatus::InvalidSignature;
    return SignerStatus::Valid;
}

}  // namespace

const char* manifestSignatureVerdictName(ManifestSignatureVerdict verdict) {
    switch (verdict) {
        case ManifestSignatureVerdict::Unsigned:
            return "unsigned";
        case ManifestSignatureVerdict::ValidUntrusted:
            return "valid-untrusted";
        case ManifestSignatureVerdict::Trusted:
            return "trusted";
        case ManifestSignatureVerdict::Invalid:
            return "invalid";
    }
    // A value outside the enum reads as invalid, never as a passing verdict.
    return "invalid";
}

// Reduces the usual spellings of a fingerprint to bare lower-case hex, so that callers can compare
// with plain string equality. For example, " SHA-1:AB:CD..." loses its outer blanks, then the
// prefix, then the colons, and begins "abcd". Throws ToolError on any other character or a wrong
// digit count.
std::string normalizeCertificateFingerprint(std::string_view text) {
    while (!text.empty() && isFingerprintBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isFingerprintBlank(text.back())) text.remove_suffix(1);
    // Must come after the trimming, since the prefix is looked for only at the very start. Left in
    // place, its "s" would be refused as a non-hexadecimal character. At most one prefix is
    // removed.
    for (const std::string_view prefix : {"sha1:", "sha-1:", "sha256:", "sha-256:"}) {
        if (startsWithIgnoringCase(text, prefix)) {
            text.remove_prefix(prefix.size());
            break;
        }
    }
    std::string digits;
    digits.reserve(64);
    for (const char c : text) {
        if (isFingerprintBlank(c) || c == '-' || c == ':') continue;
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
        } else if (c >= 'a' && c <= 'f') {
            digits.push_back(c);
        } else if (c >= 'A' && c <= 'F') {
            digits.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            throw ToolError("certificate fingerprint contains a non-hexadecimal character");
        }
    }
    // Counted after separators are dropped: a SHA-1 value written as 20 colon-separated pairs has
    // 59 characters but 40 digits. The count, not the prefix, later decides which hash is
    // compared.
    if (digits.size() != 40 && digits.size() != 64)
        throw ToolError("certificate fingerprint must contain 40 SHA-1 or 64 SHA-256 hexadecimal digits");
    return digits;
}

void signManifestDetached(const std::filesystem::path& archiveDirectory, std::string_view fingerprint) {
    detail::signManifestDetachedFrom(archiveDirectory, fingerprint, signingIdentitiesDirectory());
}

// Goes from cheap checks to costly ones, and returns at the first that fails. Unsigned is given
// only when the signature file is absent. A malformed entry in the trusted list can still throw
// after the signature itself has verified.
ManifestSignatureResult verifyManifestDetached(const std::filesystem::path& archiveDirectory,
                                               const std::vector<std::string>& trustedFingerprints) {
    const std::filesystem::path signaturePath = archiveDirectory / kManifestSignatureFilename;
    const std::filesystem::path manifestPath = archiveDirectory / kManifestFilename;
    if (!pathExists(signaturePath, "failed to inspect detached signature: ")) {
        ManifestSignatureResult result;
        result.verdict = ManifestSignatureVerdict::Unsigned;
        result.detail = "No manifest.toml.p7s detached signature is present.";
        return result;
    }
    if (!pathExists(manifestPath, "failed to inspect manifest.toml: "))
        return invalidResult("A detached signature is present but manifest.toml is missing.");
    const std::string manifest = detail::readBinaryFile(manifestPath);
    const std::string signature = detail::readBinaryFile(signaturePath);
    if (signature.empty()) return invalidResult("manifest.toml.p7s is empty.");

    // OpenSSL's error queue belongs to the thread, so entries left by earlier calls are dropped
    // before a failure here is described.
    ERR_clear_error();
    // The decoder advances this pointer past what it parsed, which is how trailing bytes are
    // found: with a 1500-byte file and a 1496-byte message, 4 bytes are reported and the file is
    // refused.
    const auto* cursor = reinterpret_cast<const unsigned char*>(signature.data());
    CmsHolder cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(signature.size())));
    if (!cms) return invalidResult(securityError("parsing manifest.toml.p7s as CMS"));
    const auto consumed =
        static_cast<std::size_t>(cursor - reinterpret_cast<const unsigned char*>(signature.data()));
    if (consumed != signature.size())
        return invalidResult("decoding manifest.toml.p7s as CMS failed: " +
                             std::to_string(signature.size() - consumed) + " bytes follow the CMS message.");
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return invalidResult("decoding manifest.toml.p7s as CMS failed: the message is not CMS SignedData.");

    ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
    if (content == nullptr) return invalidResult(securityError("reading the CMS encapsulated content"));
    // A null inner pointer is the normal detached case. Embedded content is tolerated when it
    // equals the manifest byte for byte; the digest below is taken over the manifest file either
    // way.
    if (*content != nullptr) {
        const int length = ASN1_STRING_length(*content);
        const unsigned char* bytes = ASN1_STRING_get0_data(*content);
        // The sizes are compared first so that memcmp never reads past the shorter buffer, and two
        // empty contents count as equal without calling it.
        if (length < 0 || static_cast<std::size_t>(length) != manifest.size() ||
            (length > 0 && std::memcmp(bytes, manifest.data(), manifest.size()) != 0))
            return invalidResult(
                "manifest.toml.p7s embeds signed content that differs from the current manifest.toml bytes; "
                "Tolvane signatures are detached and cover manifest.toml itself.");
    }

    // Counted before the content is attached: a message without signers has no
    // digest to attach it to.
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (signers == nullptr) return invalidResult(securityError("counting CMS signers"));
    if (sk_CMS_SignerInfo_num(signers) <= 0)
        return invalidResult("manifest.toml.p7s is a CMS message without a signature.");

    // The digest BIOs that CMS_dataInit pushes end in the manifest's BIO, which
    // the chain then owns.
    BioHolder detached = memoryBio(manifest, "buffering manifest.toml for the CMS check");
    BIO* chainStart = CMS_dataInit(cms.get(), detached.get());
    if (chainStart == nullptr)
        return invalidResult(securityError("attaching manifest.toml as the detached CMS content"));
    // Released only after success: on failure the holder still has to free the BIO, and after
    // success the chain frees it, so keeping both owners would free it twice.
    detached.release();
    BioHolder chain(chainStart);
    // The bytes read are thrown away; pulling them through the chain is what feeds the digests.
    // The loop must reach the end before checkFirstSigner, or the digest would cover only part of
    // the manifest.
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const int n = BIO_read(chain.get(), buffer.data(), static_cast<int>(buffer.size()));
        if (n == 0) break;
        if (n < 0) return invalidResult(securityError("digesting manifest.toml against the CMS signature"));
    }

    // Finds each signer's certificate among the message's own certificates; a
    // signer without one is reported by its status below.
    (void)CMS_set1_signers_certs(cms.get(), nullptr, 0);
    ERR_clear_error();
    // Index 0 exists because an empty signer list was refused above. The verdict rests on this
    // signer alone.
    CMS_SignerInfo* firstSigner = sk_CMS_SignerInfo_value(signers, 0);
    const SignerStatus status = checkFirstSigner(firstSigner, chain.get());
    ERR_clear_error();
    switch (status) {
        case SignerStatus::Valid:
            break;
        case SignerStatus::InvalidSignature:
            return invalidResult(
                "The CMS signature does not match the current manifest.toml bytes or was not produced by the "
                "embedded signer certificate.");
        // Reached for SignerCertificateNotFound, where the message carries no certificate matching
        // the signer.
        default:
            return invalidResult(std::string("OpenSSL reported CMS signer status ") +
                                 signerStatusName(status) + " instead of a verified signature.");
    }

    X509* certificate = nullptr;
    CMS_SignerInfo_get0_algs(firstSigner, nullptr, &certificate, nullptr, nullptr);
    if (certificate == nullptr)
        return invalidResult("The CMS signature verified without exposing a signer certificate.");
    // The signer's details are filled in for both passing verdicts, so a caller can show who
    // signed even when the fingerprint is not on the list.
    ManifestSignatureResult result;
    result.subject = certificateSubject(*certificate);
    result.signer_sha1 = certificateSha1(*certificate);
    result.signer_sha256 = certificateSha256(*certificate);
    if (detail::explicitlyTrusted(result.signer_sha1, result.signer_sha256, trustedFingerprints)) {
        result.verdict = ManifestSignatureVerdict::Trusted;
        result.detail =
            "The exact manifest.toml bytes have a valid CMS signature and the signer fingerprint matched the "
            "explicit trusted list.";
    } else {
        result.verdict = ManifestSignatureVerdict::ValidUntrusted;
        result.detail =
            "The exact manifest.toml bytes have a valid CMS signature, but the signer fingerprint was not in "
            "the "
            "explicit trusted list. No certificate-chain trust was inferred.";
    }
    return result;
}

namespace {

// The one lookup of a signing identity, shared by the early check and the
// signing itself: the fingerprint read, the one certificate with it found, its
// key loaded and matched to it, in a CMS encoder that waits for the content.
CmsHolder signerReadyToSign(std::string_view fingerprint, const std::filesystem::path& identitiesDirectory) {
    // Normalized before the folder is read, so a malformed fingerprint fails first and the
    // comparison below is between strings of one form.
    const std::string wanted = normalizeCertificateFingerprint(fingerprint);
    const std::string where = identitiesDirectory.empty()
                                  ? std::string("the signing identities folder (no home directory is known)")
                                  : "the signing identities folder " + pathToUtf8(identitiesDirectory);

    std::vector<SigningIdentity> identities = copyAllSigningIdentities(identitiesDirectory);
    // Points into the identities vector, which must therefore stay unchanged until the key is
    // loaded and the signer added.
    const SigningIdentity* chosen = nullptr;
    std::size_t matches = 0;
    for (const SigningIdentity& identity : identities) {
        // The length picks the hash: 40 digits are compared with SHA-1, and the only other length
        // normalization lets through, 64, with SHA-256.
        const std::string actual = wanted.size() == 40 ? certificateSha1(*identity.certificate)
                                                       : certificateSha256(*identity.certificate);
        if (actual != wanted) continue;
        // Keeps counting after the first hit, so that a certificate present twice gives 2 and is
        // refused below instead of one copy being picked by folder order.
        if (matches++ == 0) chosen = &identity;
    }
    if (matches == 0) throw ToolError("no certificate with fingerprint " + wanted + " exists in " + where);
    if (matches > 1) throw ToolError("more than one certificate in " + where + " has fingerprint " + wanted);

    const EvpPkeyHolder key = loadIdentityPrivateKey(*chosen);
    ERR_clear_error();
    // CMS_PARTIAL leaves the message open so the signer can be added now and the content at
    // CMS_final. CMS_BINARY stops OpenSSL from translating line endings, which would make the
    // digest differ from the file's bytes.
    CmsHolder cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_DETACHED | CMS_BINARY));
    if (!cms) throw ToolError(securityError("creating the CMS encoder"));
    // The signer's certificate is the only one the message carries: no chain is
    // added. The message holds its own references to the certificate and key.
    if (CMS_add1_signer(cms.get(), chosen->certificate.get(), key.get(), EVP_sha256(), CMS_BINARY) == nullptr)
        throw ToolError(securityError("adding the signing identity to the CMS encoder"));
    return cms;
}

}  // namespace

// Runs the same lookup and key loading as signing and discards the encoder, so a bad fingerprint
// or unusable key shows up as a ToolError before any manifest is needed. Nothing is written.
void checkManifestSigner(std::string_view fingerprint) {
    (void)signerReadyToSign(fingerprint, signingIdentitiesDirectory());
}

namespace detail {

// Does the signing for a given identities folder; signManifestDetached passes the default one. The
// manifest must already be in place, since its bytes are read once here and those are what gets
// signed.
void signManifestDetachedFrom(const std::filesystem::path& archiveDirectory, std::string_view fingerprint,
                              const std::filesystem::path& identitiesDirectory) {
    const std::string manifest = readBinaryFile(archiveDirectory / kManifestFilename);
    CmsHolder cms = signerReadyToSign(fingerprint, identitiesDirectory);
    BioHolder content = memoryBio(manifest, "digesting manifest.toml for the CMS signature");
    // Digests the content and produces the signature, finishing the message that CMS_PARTIAL left
    // open.
    requireSuccess(CMS_final(cms.get(), content.get(), nullptr, CMS_DETACHED | CMS_BINARY),
                   "creating detached CMS signature (certificate may lack an accessible private key)");

    // With a null output the encoder only returns the length, which sizes the buffer for the
    // second call.
    const int length = i2d_CMS_ContentInfo(cms.get(), nullptr);
    if (length <= 0) {
        ERR_clear_error();
        throw ToolError("OpenSSL returned an empty detached CMS signature");
    }
    std::string der(static_cast<std::size_t>(length), '\0');
    // A separate pointer, because the encoder moves it past the bytes it writes.
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_CMS_ContentInfo(cms.get(), &out) != length) {
        ERR_clear_error();
        throw ToolError("OpenSSL returned an empty detached CMS signature");
    }
    // The last step, so any failure above leaves an existing signature file as it was.
    writeFileAtomically(archiveDirectory / kManifestSignatureFilename, der, "detached manifest signature");
}

// Expects the signer's fingerprints as bare lower-case hex, the form entries are normalized to.
// Entries are read in order up to the first match, so a malformed one throws only if it is
// reached. An empty list trusts no one.
bool explicitlyTrusted(const std::string& signerSha1, const std::string& signerSha256,
                       const std::vector<std::string>& trustedFingerprints) {
    for (const std::string& entry : trustedFingerprints) {
        const std::string normalized = normalizeCertificateFingerprint(entry);
        if (normalized == signerSha1 || normalized == signerSha256) return true;
    }
    return false;
}

std::string readBinaryFile(const std::filesystem::path& path) {
    const std::string shown = pathToUtf8(path);
    // An archive's own file: never through a link planted under its name.
    std::optional<FileDescriptor> opened;
    try {
        // A bare file name has an empty parent path, so the current directory stands in for it.
        opened = tryOpenArchiveFile(path.has_parent_path() ? path.parent_path() : ".", path.filename());
    } catch (const ToolError& error) {
        throw ToolError("failed to open file for reading: " + shown + " (" + error.what() + ")");
    }
    if (!opened) throw ToolError("failed to open file for reading: " + shown);
    const int fd = opened->get();
    struct stat info {};
    // Asks the open descriptor, not the path, so the type and size belong to the very file that is
    // read. Directories and pipes are refused.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw ToolError("failed to open file for reading: " + shown);
    // Checked before the cast below, which would turn a negative size into a huge positive one.
    if (info.st_size < 0) throw ToolError("failed to determine file size: " + shown);
    if (static_cast<std::uint64_t>(info.st_size) > kLargestCmsInput)
        throw ToolError("file is too large for the host CMS APIs: " + shown);
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    // The size was fixed by fstat, so a file that shrinks meanwhile gives a short read and throws
    // instead of returning a tail of zero bytes.
    if (readFullyAt(fd, bytes.data(), bytes.size(), 0).bytes != bytes.size())
        throw ToolError("failed to read file: " + shown);
    return bytes;
}

}  // namespace detail

}  // namespace tvn
