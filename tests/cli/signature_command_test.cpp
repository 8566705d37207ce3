/*
 * Runs the engine's signature command as a child process on small archives and compares its exit
 * status, output and error text. Each test owns a signing fixture; where an archive is signed,
 * that comes after it is built, since the signature covers the exact bytes of manifest.toml.
 * Status 0 goes with an unsigned, valid-untrusted or trusted verdict. Status 2 has several causes,
 * such as an invalid signature, a contradicted declaration or bad words, so the tests check the
 * text as well.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "archive/manifest.h"
#include "archive/signature_declaration.h"
#include "cli/signing_archive_fixture.h"
#include "support/test_support.h"

namespace tvn {
namespace {

using test::CommandResult;
using test::makeFinishedArchive;
using test::readFile;
using test::runEngine;
using test::SigningFixture;
using test::TempDir;
using test::writeFile;

TEST(SignatureCommand, ReportsUnsignedAndHonoursRequire) {
    SigningFixture fixture;
    TempDir dir;
    const std::string archive = (dir / "archive").string();
    makeFinishedArchive(archive);

    CommandResult result = runEngine(fixture, {"signature", archive});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "signature=unsigned signer_sha256=\n");
    // --require changes the exit status and not the report: the same unsigned line, with an empty
    // fingerprint, comes with 0 above and with 2 here.
    result = runEngine(fixture, {"signature", archive, "--require"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "signature=unsigned signer_sha256=\n");
}

TEST(SignatureCommand, TrustsOnlyAnExplicitlyListedSigner) {
    SigningFixture fixture;
    TempDir dir;
    const std::filesystem::path archive = dir / "archive";
    makeFinishedArchive(archive);
    fixture.opensslSign(archive);
    const std::string untrusted = "signature=valid-untrusted signer_sha256=" + fixture.signerSha256 + "\n";
    const std::string trusted = "signature=trusted signer_sha256=" + fixture.signerSha256 + "\n";

    // Each row holds the words added after the archive path and the exact line expected. The
    // second row shows that --require asks for a valid signature, not a trusted one. In the
    // fourth, the CA's SHA-256 does not match but the signer's prefixed SHA-1 does, so one match
    // in the list is enough.
    const struct {
        std::vector<std::string> options;
        std::string out;
    } cases[] = {
        {{}, untrusted},
        {{"--require"}, untrusted},
        {{"--trusted", fixture.signerSha256}, trusted},
        {{"--trusted", fixture.caSha256, "--trusted", "SHA1:" + fixture.signerSha1}, trusted},
        // The issuing CA's fingerprint is not the signer's: no trust through chains.
        {{"--trusted", fixture.caSha256}, untrusted},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words{"signature", archive.string()};
        words.insert(words.end(), c.options.begin(), c.options.end());
        const CommandResult result = runEngine(fixture, words);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.out) << c.options.size();
    }

    // One changed manifest byte makes the signature invalid: status 2 with and
    // without a declaration and --require.
    std::string manifest = readFile(archive / "manifest.toml");
    // Flipping the lowest bit of the last byte but one, '0' to '1' for instance, keeps the file's
    // length and leaves the signature file as it was, so the two no longer match.
    manifest[manifest.size() - 2] ^= 1;
    writeFile(archive / "manifest.toml", manifest);
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"--require"}, {"--trusted", fixture.signerSha256}}) {
        std::vector<std::string> words{"signature", archive.string()};
        words.insert(words.end(), options.begin(), options.end());
        const CommandResult result = runEngine(fixture, words);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "signature=invalid signer_sha256=\n");
    }
}

TEST(SignatureCommand, NeverAcceptsADamagedSignatureFile) {
    SigningFixture fixture;
    TempDir dir;
    const std::filesystem::path archive = dir / "archive";
    makeFinishedArchive(archive);
    // Neither an empty signature file nor bytes that are no CMS message may pass as unsigned. The
    // size printed on a failure tells the rounds apart: 0 or 17.
    for (const std::string& damaged : {std::string(), std::string("not a CMS message")}) {
        writeFile(archive / "manifest.toml.p7s", damaged);
        for (const char* option : {"--require", "--trusted"}) {
            std::vector<std::string> words{"signature", archive.string(), option};
            // --trusted takes a value; without one the run would end with status 2 for the missing
            // word and say nothing about the signature.
            if (std::string(option) == "--trusted") words.push_back(fixture.signerSha256);
            const CommandResult result = runEngine(fixture, words);
            EXPECT_EQ(result.status, 2) << damaged.size();
            EXPECT_EQ(result.out, "signature=invalid signer_sha256=\n");
        }
        const CommandResult porcelain = runEngine(fixture, {"--porcelain", "signature", archive.string()});
        EXPECT_EQ(porcelain.status, 2);
        EXPECT_NE(porcelain.out.find("\"cmd\":\"signature\",\"archive\":\"" + archive.string() +
                                     "\",\"verdict\":\"invalid\",\"subject\":\"\""),
                  std::string::npos)
            << porcelain.out;
    }
}

TEST(SignatureCommand, ChecksTheDeclarationAgainstTheSignatureFile) {
    SigningFixture fixture;
    TempDir dir;
    const std::filesystem::path archive = dir / "archive";
    ArchiveManifest declared;
    declared.signature_scheme = kManifestSignatureScheme;
    declared.signature_file = kManifestSignatureFilename;
    declared.signature_signer_fingerprint = fixture.signerSha256;
    makeFinishedArchive(archive, declared);

    CommandResult result = runEngine(fixture, {"--porcelain", "signature", archive.string()});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("manifest declares a detached signature, but manifest.toml.p7s is missing"),
              std::string::npos)
        << result.err;
    // A contradicted declaration ends the run as an error with no result record, unlike an invalid
    // signature, which still yields a verdict.
    EXPECT_EQ(result.out.find("\"e\":\"result\""), std::string::npos) << result.out;

    fixture.opensslSign(archive);
    result =
        runEngine(fixture, {"--porcelain", "signature", archive.string(), "--trusted", fixture.signerSha1});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string expected =
        "{\"e\":\"result\",\"cmd\":\"signature\",\"archive\":\"" + archive.string() +
        "\",\"verdict\":\"trusted\",\"subject\":\"Tolvane Test Signer\",\"signer_sha1\":\"" +
        fixture.signerSha1 + "\",\"signer_sha256\":\"" + fixture.signerSha256 +
        "\",\"detail\":\"The exact manifest.toml bytes have a valid CMS signature and the signer fingerprint "
        "matched the explicit trusted list.\"}\n";
    EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;

    // A declaration naming someone else fails even though the signature is good.
    declared.signature_signer_fingerprint = fixture.caSha256;
    // Another fingerprint in the manifest changes the signed bytes, so the archive is signed
    // again. With the old signature the run could fail on the signature instead of the
    // declaration.
    makeFinishedArchive(archive, declared);
    fixture.opensslSign(archive);
    result = runEngine(fixture, {"signature", archive.string()});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(
        result.err.find("manifest signer fingerprint does not match the certificate in manifest.toml.p7s"),
        std::string::npos)
        << result.err;
}

// The archive path in the last two rows does not exist, so finding the message about the words
// shows that they are judged before a missing archive ends the run.
TEST(SignatureCommand, RefusesBadWords) {
    SigningFixture fixture;
    const struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"signature"}, "signature requires an archive directory"},
        {{"signature", "/nonexistent", "--trusted"}, "missing value for --trusted"},
        {{"signature", "/nonexistent", "--require", "extra"}, "unknown argument: extra"},
    };
    for (const auto& c : cases) {
        const CommandResult result = runEngine(fixture, c.words);
        EXPECT_EQ(result.status, 2) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
}  // namespace tvn
