/*
 * Checks how the detached CMS signature manifest.toml.p7s beside manifest.toml is verified and
 * created. A test writes a manifest into a temporary archive, gets a signature from the openssl
 * command or from signManifestDetachedFrom, then compares the verdict, the signer fields and the
 * detail text that verifyManifestDetached returns. The two implementations are played against each
 * other: what openssl signs must verify here, and what is signed here must verify with openssl.
 * Bad archive contents come back as verdicts, while malformed fingerprints and failed signing are
 * thrown and reach the tests as text through errorOf.
 */
#include "archive/manifest_signature.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/signing_fixture.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

using test::readFile;
using test::runOrThrow;
using test::SigningFixture;
using test::TempDir;
using test::writeFile;

// Three lines that end in a bare \n. The line-ending check below relies on that, since it inserts
// a \r before each of them.
const std::string kManifest = "# Tolvane archive manifest\n[format]\nschema = \"tolvane-manifest-v1\"\n";

// Turns plain digits into the form openssl prints for fingerprints: "19777d" becomes "19:77:7D".
// An empty string stays empty.
std::string upperWithColons(const std::string& digits) {
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A colon goes before each even position except 0, so the result has no colon at either
        // end.
        if (i > 0 && i % 2 == 0) out.push_back(':');
        // toupper is undefined for negative values, and char may be signed, hence the cast to
        // unsigned char first.
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i]))));
    }
    return out;
}

using test::errorOf;

TEST(CertificateFingerprint, NormalisesTypedFormsAndRefusesOthers) {
    const std::string hex64 = "19777d142cb256f9428b72376cd31bfbef5ab2c0481f38dfdabe2accef939d0a5";
    // The literal has 65 digits, so this cut is needed to get the 64 of a SHA-256.
    const std::string d64 = hex64.substr(0, 64);
    // Not the SHA-1 of anything, which is fine here: the digits are judged by their number and
    // alphabet alone.
    const std::string d40 = d64.substr(0, 40);
    // Accepted forms come back as bare lower-case digits, without prefix, colons, dashes or white
    // space. The refusals show which error wins: 39 digits plus a "g" is reported as a bad
    // character and not as a wrong count, and so is the unknown prefix "sha512:", although 64 good
    // digits follow it.
    const struct {
        std::string typed;
        std::string expected;  // empty: refused with `message`
        std::string message;
    } cases[] = {
        {d64, d64, ""},
        {"SHA256:" + upperWithColons(d64), d64, ""},
        {"  sha-256:" + d64.substr(0, 32) + " " + d64.substr(32) + "\n", d64, ""},
        {"Sha1:" + d64, d64, ""},  // the prefix need not agree with the digit count
        {"sha-1:" + upperWithColons(d40), d40, ""},
        {d40.substr(0, 20) + "-" + d40.substr(20), d40, ""},
        {d40.substr(0, 39), "",
         "certificate fingerprint must contain 40 SHA-1 or 64 SHA-256 hexadecimal digits"},
        {d64 + "0", "", "certificate fingerprint must contain 40 SHA-1 or 64 SHA-256 hexadecimal digits"},
        {"", "", "certificate fingerprint must contain 40 SHA-1 or 64 SHA-256 hexadecimal digits"},
        {d40.substr(0, 39) + "g", "", "certificate fingerprint contains a non-hexadecimal character"},
        {"sha512:" + d64, "", "certificate fingerprint contains a non-hexadecimal character"},
    };
    for (const auto& c : cases) {
        // An accepted fingerprint has 40 or 64 digits, so an empty expected value cannot be
        // confused with a real result.
        if (c.expected.empty()) {
            EXPECT_EQ(errorOf([&] { normalizeCertificateFingerprint(c.typed); }), c.message) << c.typed;
        } else {
            EXPECT_EQ(normalizeCertificateFingerprint(c.typed), c.expected) << c.typed;
        }
    }
}

TEST(ManifestSignatureVerdict, NamesEveryVerdictAndCallsStrayValuesInvalid) {
    EXPECT_STREQ(manifestSignatureVerdictName(ManifestSignatureVerdict::Unsigned), "unsigned");
    EXPECT_STREQ(manifestSignatureVerdictName(ManifestSignatureVerdict::ValidUntrusted), "valid-untrusted");
    EXPECT_STREQ(manifestSignatureVerdictName(ManifestSignatureVerdict::Trusted), "trusted");
    EXPECT_STREQ(manifestSignatureVerdictName(ManifestSignatureVerdict::Invalid), "invalid");
    // A number that belongs to no verdict must read as the worst one, so that a stray value is
    // never shown as trusted.
    EXPECT_STREQ(manifestSignatureVerdictName(static_cast<ManifestSignatureVerdict>(7)), "invalid");
}

TEST(VerifyManifestDetached, ReportsUnsignedAndDamagedFilesAsVerdicts) {
    TempDir archive;
    // No signature, with and without a manifest.
    ManifestSignatureResult result = verifyManifestDetached(archive.path(), {});
    EXPECT_EQ(result.verdict, ManifestSignatureVerdict::Unsigned);
    EXPECT_EQ(result.detail, "No manifest.toml.p7s detached signature is present.");
    writeFile(archive / "manifest.toml", kManifest);
    // The entry "not a fingerprint" would be an error if it were parsed. With no signature to
    // compare it with, the answer is Unsigned and nothing is thrown.
    EXPECT_EQ(verifyManifestDetached(archive.path(), {"not a fingerprint"}).verdict,
              ManifestSignatureVerdict::Unsigned);

    // Just the start of each detail is compared, which leaves room for parser text after it. The
    // last signature is built with an explicit length of 5 because its final byte is zero; a plain
    // C string would lose that byte.
    const struct {
        std::string signature;
        std::string detailStart;
    } damaged[] = {
        {"", "manifest.toml.p7s is empty."},
        {"not DER at all", "parsing manifest.toml.p7s as CMS failed"},
        {std::string("\x30\x03\x06\x01\x00", 5), "parsing manifest.toml.p7s as CMS failed"},
    };
    for (const auto& c : damaged) {
        writeFile(archive / "manifest.toml.p7s", c.signature);
        result = verifyManifestDetached(archive.path(), {});
        EXPECT_EQ(result.verdict, ManifestSignatureVerdict::Invalid) << c.detailStart;
        // rfind with position 0 can match at the start only, so this is a "starts with" test.
        EXPECT_EQ(result.detail.rfind(c.detailStart, 0), 0u) << result.detail;
        // A result that is not backed by a valid signature must not name a signer.
        EXPECT_TRUE(result.signer_sha256.empty());
    }

    // With a signature but no manifest the verdict is Invalid, not Unsigned. The signature "x" is
    // not CMS either, yet the missing manifest is what gets reported, so that check comes before
    // parsing.
    std::filesystem::remove(archive / "manifest.toml");
    writeFile(archive / "manifest.toml.p7s", "x");
    result = verifyManifestDetached(archive.path(), {});
    EXPECT_EQ(result.verdict, ManifestSignatureVerdict::Invalid);
    EXPECT_EQ(result.detail, "A detached signature is present but manifest.toml is missing.");
}

TEST(VerifyManifestDetached, GivesEveryVerdictForSignaturesMadeByOpensslCms) {
    SigningFixture fixture;
    TempDir archive;
    writeFile(archive / "manifest.toml", kManifest);
    fixture.opensslSign(archive.path());

    ManifestSignatureResult result = verifyManifestDetached(archive.path(), {});
    // With an empty trust list, a good signature can reach ValidUntrusted at best. The signer
    // fields are filled all the same, so a user can see whom they might trust.
    EXPECT_EQ(result.verdict, ManifestSignatureVerdict::ValidUntrusted) << result.detail;
    EXPECT_EQ(result.subject, "Tolvane Test Signer");
    EXPECT_EQ(result.signer_sha1, fixture.signerSha1);
    EXPECT_EQ(result.signer_sha256, fixture.signerSha256);

    // Trust comes only from the explicit list, in any accepted form; the CA's
    // fingerprint is not the signer's.
    EXPECT_EQ(verifyManifestDetached(archive.path(), {fixture.caSha256}).verdict,
              ManifestSignatureVerdict::ValidUntrusted);
    // The SHA-1 in upper case with colons matches too, so list entries are normalised before the
    // comparison.
    EXPECT_EQ(verifyManifestDetached(archive.path(), {upperWithColons(fixture.signerSha1)}).verdict,
              ManifestSignatureVerdict::Trusted);
    // The first entry does not match and the second does, which shows that the search goes on past
    // a mismatch.
    result = verifyManifestDetached(archive.path(), {fixture.caSha256, "sha256:" + fixture.signerSha256});
    EXPECT_EQ(result.verdict, ManifestSignatureVerdict::Trusted);
    EXPECT_EQ(
        result.detail,
        "The exact manifest.toml bytes have a valid CMS signature and the signer fingerprint matched the "
        "explicit trusted list.");

    // A malformed entry fails only when a valid signature reaches it.
    EXPECT_EQ(verifyManifestDetached(archive.path(), {fixture.signerSha256, "bogus"}).verdict,
              ManifestSignatureVerdict::Trusted);
    // The list is read from left to right and the search stops at a match. With the signer first,
    // "bogus" is never parsed; with "bogus" first, parsing throws before the signer is reached.
    EXPECT_EQ(errorOf([&] {
                  verifyManifestDetached(archive.path(), {"bogus", fixture.signerSha256});
              }),
              "certificate fingerprint contains a non-hexadecimal character");

    // One changed byte, or only changed line endings, breaks the signature.
    const std::string signedBytes = readFile(archive / "manifest.toml");
    std::string oneByte = signedBytes;
    // Replaces the "o" of "Tolvane". The length stays the same, so a size comparison alone would
    // miss this edit.
    oneByte[3] = 'X';
    // Puts a \r before each \n, which makes the three-line manifest three bytes longer while its
    // text looks unchanged.
    std::string crlf;
    for (const char c : signedBytes) {
        if (c == '\n') crlf.push_back('\r');
        crlf.push_back(c);
    }
    // The signer is on the trust list in this loop, so it also shows that trust cannot rescue a
    // signature that does not match.
    for (const std::string& edited : {oneByte, crlf, signedBytes + " "}) {
        writeFile(archive / "manifest.toml", edited);
        result = verifyManifestDetached(archive.path(), {fixture.signerSha256});
        EXPECT_EQ(result.verdict, ManifestSignatureVerdict::Invalid);
        EXPECT_EQ(
            result.detail,
            "The CMS signature does not match the current manifest.toml bytes or was not produced by the "
            "embedded signer certificate.");
        // The certificate is still inside the signature file, but its names are withheld once the
        // signature fails.
        EXPECT_TRUE(result.signer_sha1.empty());
        EXPECT_TRUE(result.subject.empty());
    }
}

TEST(VerifyManifestDetached, AcceptsEmbeddedContentOnlyWhenItIsTheManifest) {
    SigningFixture fixture;
    TempDir archive;
    writeFile(archive / "manifest.toml", kManifest);
    fixture.opensslSign(archive.path(), /*embedContent=*/true);
    EXPECT_EQ(verifyManifestDetached(archive.path(), {}).verdict, ManifestSignatureVerdict::ValidUntrusted);

    // The embedded copy and its signature still agree with each other after this edit. Only a
    // comparison of that copy with the file on disk can reveal the change, and without it the
    // edited manifest would pass as signed.
    writeFile(archive / "manifest.toml", kManifest + "# edited\n");
    const ManifestSignatureResult result = verifyManifestDetached(archive.path(), {});
    EXPECT_EQ(result.verdict, ManifestSignatureVerdict::Invalid);
    EXPECT_EQ(
        result.detail,
        "manifest.toml.p7s embeds signed content that differs from the current manifest.toml bytes; Tolvane "
        "signatures are detached and cover manifest.toml itself.");
}

TEST(VerifyManifestDetached, RefusesMessagesThatAreNotOneGoodSignedData) {
    SigningFixture fixture;
    TempDir archive;
    writeFile(archive / "manifest.toml", kManifest);
    fixture.opensslSign(archive.path());
    // Kept in memory because the damaged variants overwrite the file it came from.
    const std::string good = readFile(archive / "manifest.toml.p7s");

    // Bytes after the message, and a truncated message.
    writeFile(archive / "manifest.toml.p7s", good + "tail");
    // "tail" has four bytes, the number the detail reports. The message before them is intact, so
    // it must be the leftover that causes the refusal.
    ManifestSignatureResult result = verifyManifestDetached(archive.path(), {});
    EXPECT_EQ(result.verdict, ManifestSignatureVerdict::Invalid);
    EXPECT_EQ(result.detail, "decoding manifest.toml.p7s as CMS failed: 4 bytes follow the CMS message.");
    // Half of a DER message announces more bytes than are there. The verdict alone is compared,
    // not the wording.
    writeFile(archive / "manifest.toml.p7s", good.substr(0, good.size() / 2));
    EXPECT_EQ(verifyManifestDetached(archive.path(), {}).verdict, ManifestSignatureVerdict::Invalid);

    // A CMS message of another type (plain data) and one without a signer
    // (a certificates-only SignedData).
    const std::string data = (archive / "data.der").string();
    runOrThrow({"openssl", "cms", "-data_create", "-binary", "-in", (archive / "manifest.toml").string(),
                "-outform", "DER", "-out", data});
    // The destination still holds the truncated message, and copy_file fails on an existing file
    // unless told to overwrite it.
    std::filesystem::copy_file(data, archive / "manifest.toml.p7s",
                               std::filesystem::copy_options::overwrite_existing);
    result = verifyManifestDetached(archive.path(), {});
    EXPECT_EQ(result.verdict, ManifestSignatureVerdict::Invalid);
    EXPECT_EQ(result.detail, "decoding manifest.toml.p7s as CMS failed: the message is not CMS SignedData.");

    // This gives well-formed SignedData with a certificate and no signers. It passes the type
    // check that stopped the previous message, so the absence of signers needs a check of its own.
    runOrThrow({"openssl", "crl2pkcs7", "-nocrl", "-certfile", fixture.signerCertificate.string(), "-outform",
                "DER", "-out", (archive / "manifest.toml.p7s").string()});
    result = verifyManifestDetached(archive.path(), {});
    EXPECT_EQ(result.verdict, ManifestSignatureVerdict::Invalid);
    EXPECT_EQ(result.detail, "manifest.toml.p7s is a CMS message without a signature.");

    // A signature whose certificate was left out cannot name its signer.
    runOrThrow({"openssl", "cms", "-sign", "-binary", "-nocerts", "-in", (archive / "manifest.toml").string(),
                "-signer", fixture.signerCertificate.string(), "-inkey", fixture.signerKey.string(),
                "-outform", "DER", "-out", (archive / "manifest.toml.p7s").string()});
    // The signature covers the current manifest, but without the certificate there is no public
    // key to check it with and no fingerprint to compare.
    result = verifyManifestDetached(archive.path(), {});
    EXPECT_EQ(result.verdict, ManifestSignatureVerdict::Invalid);
    EXPECT_EQ(
        result.detail,
        "OpenSSL reported CMS signer status signer-certificate-not-found instead of a verified signature.");
}

TEST(SignManifestDetached, WritesDerThatOpensslCmsVerifiesAgainstTheCa) {
    SigningFixture fixture;
    fixture.installSigner();
    TempDir archive;
    // The second manifest is empty, the edge case of signing zero bytes. It runs last, so the
    // checks after the loop look at the signature of the empty manifest.
    for (const std::string& manifest : {kManifest, std::string()}) {
        writeFile(archive / "manifest.toml", manifest);
        // The fingerprint that selects the signer may be typed with colons and capitals here as
        // well.
        detail::signManifestDetachedFrom(archive.path(), upperWithColons(fixture.signerSha256),
                                         fixture.identities);
        EXPECT_EQ(fixture.opensslVerify(archive.path()), 0) << "manifest of " << manifest.size() << " bytes";
        // The signer was chosen by SHA-256 and is trusted here by SHA-1; both are digests of the
        // same certificate.
        const ManifestSignatureResult result = verifyManifestDetached(archive.path(), {fixture.signerSha1});
        EXPECT_EQ(result.verdict, ManifestSignatureVerdict::Trusted) << result.detail;
        EXPECT_EQ(result.signer_sha256, fixture.signerSha256);
    }

    // Detached, SHA-256, one signer, and only the signer's certificate.
    const std::string printed = runOrThrow({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in",
                                            (archive / "manifest.toml.p7s").string()});
    EXPECT_NE(printed.find("eContent: <ABSENT>"), std::string::npos) << printed;
    EXPECT_NE(printed.find("algorithm: sha256"), std::string::npos) << printed;
    const std::string certificates = runOrThrow({"openssl", "pkcs7", "-inform", "DER", "-in",
                                                 (archive / "manifest.toml.p7s").string(), "-print_certs"});
    std::size_t count = 0;
    // Counts PEM headers. Each search starts one character after the last hit, so it moves forward
    // and ends at npos.
    for (std::size_t at = certificates.find("BEGIN CERTIFICATE"); at != std::string::npos;
         at = certificates.find("BEGIN CERTIFICATE", at + 1))
        ++count;
    EXPECT_EQ(count, 1u);
    EXPECT_NE(certificates.find("Tolvane Test Signer"), std::string::npos);

    // A changed manifest no longer verifies with openssl either.
    writeFile(archive / "manifest.toml", "changed");
    EXPECT_NE(fixture.opensslVerify(archive.path()), 0);
}

TEST(SignManifestDetached, RefusesUnusableIdentitiesAndKeepsTheOldSignature) {
    SigningFixture fixture;
    TempDir archive;
    writeFile(archive / "manifest.toml", kManifest);
    writeFile(archive / "manifest.toml.p7s", "older signature");
    // Gives the error text of one signing attempt, or "(no error)" when it succeeds, so each
    // refusal below fits on one line.
    const auto sign = [&](const std::string& fingerprint) {
        return errorOf(
            [&] { detail::signManifestDetachedFrom(archive.path(), fingerprint, fixture.identities); });
    };
    const std::string folder = fixture.identities.string();

    // Nothing installed, then a CA whose fingerprint is not asked for.
    EXPECT_EQ(sign(fixture.signerSha256), "no certificate with fingerprint " + fixture.signerSha256 +
                                              " exists in the signing identities folder " + folder);
    fixture.installIdentity("ca", fixture.caCertificate, fixture.caKey);
    writeFile(fixture.identities / "notes.crt", "not a certificate");
    // notes.crt is not a certificate, yet the answer is still "no certificate with fingerprint":
    // an unreadable file in the folder is passed over and does not stop the search.
    EXPECT_EQ(sign(fixture.signerSha1), "no certificate with fingerprint " + fixture.signerSha1 +
                                            " exists in the signing identities folder " + folder);
    EXPECT_EQ(sign("xyz"), "certificate fingerprint contains a non-hexadecimal character");

    // The same certificate twice.
    fixture.installSigner("first");
    fixture.installSigner("second");
    // Two matches are refused even though they are the same certificate, because each file name
    // would point to a different key file.
    EXPECT_EQ(sign(fixture.signerSha256), "more than one certificate in the signing identities folder " +
                                              folder + " has fingerprint " + fixture.signerSha256);
    // Removing the certificate is enough to end the ambiguity. From here on first.crt is the match
    // and first.key its key.
    std::filesystem::remove(fixture.identities / "second.crt");

    // Key files that cannot be used.
    const std::filesystem::path key = fixture.identities / "first.key";
    ::chmod(key.c_str(), 0640);
    EXPECT_EQ(sign(fixture.signerSha256),
              "refusing private key file " + key.string() +
                  ": group or others can read it (mode 0640). Make it readable by its "
                  "owner only with: chmod 600 " +
                  key.string());
    ::chmod(key.c_str(), 0604);
    // The message quotes the mode, which differs from the case above, so only the advice is looked
    // for.
    EXPECT_NE(sign(fixture.signerSha256).find("chmod 600"), std::string::npos);
    ::chmod(key.c_str(), 0600);

    const std::string stepFailed =
        "creating detached CMS signature (certificate may lack an accessible private key) failed: ";
    std::filesystem::remove(key);
    EXPECT_EQ(sign(fixture.signerSha256),
              stepFailed + "the private key file " + key.string() + " does not exist");
    // A key under a passphrase is refused as unusable. The chmod that follows keeps the file mode
    // from being the reason for the refusal.
    runOrThrow({"openssl", "pkey", "-in", fixture.signerKey.string(), "-aes256", "-passout", "pass:secret",
                "-out", key.string()});
    ::chmod(key.c_str(), 0600);
    EXPECT_EQ(sign(fixture.signerSha256),
              stepFailed + key.string() + " is not an unencrypted PEM private key");
    // The CA key is a readable, unencrypted key that belongs to another certificate. The mismatch
    // shows when key and certificate are put together, so the error comes from a later step than
    // the two before.
    std::filesystem::copy_file(fixture.caKey, key, std::filesystem::copy_options::overwrite_existing);
    ::chmod(key.c_str(), 0600);
    EXPECT_EQ(sign(fixture.signerSha256).rfind("adding the signing identity to the CMS encoder failed", 0),
              0u);

    // Must stand before the successful signing below: it shows that none of the refusals above
    // touched the existing signature.
    EXPECT_EQ(readFile(archive / "manifest.toml.p7s"), "older signature");
    std::filesystem::copy_file(fixture.signerKey, key, std::filesystem::copy_options::overwrite_existing);
    ::chmod(key.c_str(), 0600);
    // With the right key in place the same call works, so the refusals came from the key files and
    // not from the rest of the setup.
    EXPECT_EQ(sign(fixture.signerSha256), "(no error)");
    EXPECT_EQ(fixture.opensslVerify(archive.path()), 0);
}

TEST(SignManifestDetached, NeedsTheManifest) {
    SigningFixture fixture;
    fixture.installSigner();
    TempDir archive;
    EXPECT_EQ(errorOf([&] {
                  detail::signManifestDetachedFrom(archive.path(), fixture.signerSha256, fixture.identities);
              }),
              "failed to open file for reading: " + (archive / "manifest.toml").string());
    // A failed run must not leave an empty or partial signature, which would turn an unsigned
    // archive into an invalid one.
    EXPECT_FALSE(std::filesystem::exists(archive / "manifest.toml.p7s"));
}

}  // namespace
}  // namespace tvn
