/*
 * Signs small finished archives through the engine and checks the result with openssl and
 * sha256sum as well as with the tool's own signature command. A successful sign changes the
 * manifest, the signature and the checksum list together. The failure tests therefore compare
 * directoryState from before and after the command, and expect no difference whether it stops
 * early or after the signature was written. SigningFixture supplies the certificates, and the
 * successful signs here come after installSigner. The last test calls snapshotExactFile and
 * exceptionMessage directly.
 */
#include "cli/cmd_sign.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/signing_archive_fixture.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

using test::CommandResult;
using test::directoryState;
using test::makeFinishedArchive;
using test::readFile;
using test::relistArchive;
using test::runEngine;
using test::runOrThrow;
using test::SigningFixture;
using test::TempDir;
using test::writeFile;

// Builds the spelling in which certificate tools often show a fingerprint. A colon goes before
// each even position except the first, so "ab12cd" becomes "AB:12:CD".
std::string upperWithColons(const std::string& digits) {
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && i % 2 == 0) out.push_back(':');
        // toupper is undefined for negative values, hence the step through unsigned char.
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i]))));
    }
    return out;
}

// The exact text a sign is expected to add to the manifest. The fingerprint is written as passed
// in, so it serves for SHA-1 and SHA-256 alike.
std::string signatureTable(const std::string& fingerprint) {
    return "[signature]\nscheme = \"cms-detached-v1\"\nfile = \"manifest.toml.p7s\"\nsigner_fingerprint = "
           "\"" +
           fingerprint + "\"\n";
}

// The names in the checksum list are relative to the archive, so env -C enters that folder first.
// The result covers the listed files only: sha256sum does not notice a file that the list leaves
// out.
bool sha256sumAccepts(const std::filesystem::path& archive) {
    return test::runCommand({"env", "-C", archive.string(), "sha256sum", "--quiet", "-c", "MANIFEST.sha256"})
               .status == 0;
}

TEST(SignCommand, SignsAFinishedArchiveThatOpensslCmsVerifies) {
    SigningFixture fixture;
    fixture.installSigner();
    TempDir dir;
    const std::filesystem::path archive = dir / "archive";
    makeFinishedArchive(archive);
    const std::string original = readFile(archive / "manifest.toml");

    // The fingerprint is given in capitals with colons, while the manifest is expected to hold the
    // fixture's plain form, so the command has to normalise it.
    CommandResult result =
        runEngine(fixture, {"sign", archive.string(), "--cert", upperWithColons(fixture.signerSha256)});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    // The table is appended; no other byte of the manifest changes.
    EXPECT_EQ(readFile(archive / "manifest.toml"), original + signatureTable(fixture.signerSha256));
    EXPECT_EQ(fixture.opensslVerify(archive), 0);
    EXPECT_TRUE(sha256sumAccepts(archive));

    result = runEngine(fixture, {"signature", archive.string(), "--trusted", fixture.signerSha256});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "signature=trusted signer_sha256=" + fixture.signerSha256 + "\n");
    // Trust goes by the signer's own fingerprint: naming the issuing authority's certificate gives
    // the same answer as naming none. The signature still counts as valid, so --require is met and
    // the status is 0.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"--trusted", fixture.caSha256}}) {
        std::vector<std::string> words{"signature", archive.string(), "--require"};
        words.insert(words.end(), options.begin(), options.end());
        result = runEngine(fixture, words);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "signature=valid-untrusted signer_sha256=" + fixture.signerSha256 + "\n");
    }
}

TEST(SignCommand, SigningAgainReplacesTheDeclarationInPlace) {
    SigningFixture fixture;
    fixture.installSigner();
    // Adds a second identity next to the first, so the later sign has to choose between them by
    // fingerprint.
    fixture.installIdentity("second", fixture.issueCertificate("second", "Second Signer"),
                            fixture.dir / "second.key");
    const std::string secondSha1 = test::opensslFingerprint(fixture.dir / "second.crt", "sha1");
    TempDir dir;
    const std::filesystem::path archive = dir / "archive";
    makeFinishedArchive(archive);
    const std::string original = readFile(archive / "manifest.toml");

    ASSERT_EQ(runEngine(fixture, {"sign", archive.string(), "--cert", fixture.signerSha256}).status, 0);
    // The sha1: prefix is accepted in front of the digits, and the second signer is picked by its
    // short fingerprint.
    const CommandResult result =
        runEngine(fixture, {"--porcelain", "sign", archive.string(), "--cert", "sha1:" + secondSha1});
    ASSERT_EQ(result.status, 0) << result.err;
    // The manifest is the original plus one table. The first signer's table is gone, not followed
    // by another.
    EXPECT_EQ(readFile(archive / "manifest.toml"), original + signatureTable(secondSha1));
    EXPECT_EQ(fixture.opensslVerify(archive), 0);
    EXPECT_TRUE(sha256sumAccepts(archive));
    const std::string secondSha256 = test::opensslFingerprint(fixture.dir / "second.crt", "sha256");
    // The sign command reports `trusted` although no --trusted was given, and prints both
    // fingerprints although only the SHA-1 one was passed in.
    EXPECT_NE(result.out.find("{\"e\":\"result\",\"cmd\":\"sign\",\"archive\":\"" + archive.string() +
                              "\",\"signature\":\"trusted\",\"signer_sha1\":\"" + secondSha1 +
                              "\",\"signer_sha256\":\"" + secondSha256 + "\"}\n"),
              std::string::npos)
        << result.out;
    // A SHA-1 fingerprint is enough to establish trust, but the answer still names the signer by
    // SHA-256.
    EXPECT_EQ(runEngine(fixture, {"signature", archive.string(), "--trusted", secondSha1}).out,
              "signature=trusted signer_sha256=" + secondSha256 + "\n");
}

TEST(SignCommand, FailureBeforeSigningLeavesTheArchiveByteIdentical) {
    SigningFixture fixture;
    TempDir dir;
    const std::filesystem::path archive = dir / "archive";
    for (const auto& c : test::unusableSigners(fixture)) {
        for (const bool olderSignature : {false, true}) {
            SCOPED_TRACE(c.name + (olderSignature ? " over an older signature" : ""));
            std::filesystem::remove_all(archive);
            makeFinishedArchive(archive);
            if (olderSignature) {
                // An earlier signature made outside the tool. The checksum list has to be rebuilt
                // after it, or the archive would no longer match its own list.
                fixture.opensslSign(archive);
                relistArchive(archive);
            }
            // Puts the working signer back before c.setup() spoils it, so that one case does not
            // carry over into the next. The order of these two calls matters.
            fixture.installSigner();
            c.setup();
            // Taken once the setup is complete, so that a difference found later can come only
            // from the sign command.
            const auto before = directoryState(archive);
            const CommandResult result =
                runEngine(fixture, {"sign", archive.string(), "--cert", c.fingerprint});
            EXPECT_EQ(result.status, 2);
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
            EXPECT_EQ(directoryState(archive), before);
        }
    }
}

TEST(SignCommand, FailureAfterSigningRollsEveryFileBack) {
    SigningFixture fixture;
    fixture.installSigner();
    TempDir dir;
    const std::filesystem::path archive = dir / "archive";
    for (const bool olderSignature : {false, true}) {
        std::filesystem::remove_all(archive);
        makeFinishedArchive(archive);
        if (olderSignature) fixture.opensslSign(archive);
        // Listed but unknown to the update: it stops after the signature file was written.
        relistArchive(archive);
        // Written after the list was rebuilt, so the list does not name it. That is the mismatch
        // the expected message reports.
        writeFile(archive / "stray.txt", "added by hand\n");
        const auto before = directoryState(archive);
        const CommandResult result =
            runEngine(fixture, {"sign", archive.string(), "--cert", fixture.signerSha256});
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(
            result.err.find("refusing to update MANIFEST.sha256: stray.txt is in the archive but not in its "
                            "checksum list"),
            std::string::npos)
            << result.err;
        // The two passes need different work from the rollback: without an older signature the new
        // file must disappear, and with one the earlier bytes must come back.
        EXPECT_EQ(directoryState(archive), before) << "older signature: " << olderSignature;
    }
}

TEST(SignCommand, RefusesWithoutWritingWhatItCannotSafelyChange) {
    SigningFixture fixture;
    fixture.installSigner();
    TempDir dir;
    const std::filesystem::path archive = dir / "archive";
    // Each case pairs a kind of damage with a part of the message it must cause. The edited guide
    // is deliberately left unlisted: the old list still promises the former bytes, and the command
    // refuses because it cannot produce them again.
    const struct {
        std::string name;
        std::function<void()> damage;
        std::string message;
    } cases[] = {
        {"ambiguous declaration",
         [&] {
             // The dotted key goes at the very top, ahead of the first table header, where TOML
             // reads it as part of a top-level `signature` table.
             writeFile(archive / "manifest.toml",
                       "signature.scheme = \"x\"\n" + readFile(archive / "manifest.toml"));
             // With the list rebuilt, the checksums agree with the edited manifest, so the refusal
             // must come from the declaration itself.
             relistArchive(archive);
         },
         "manifest.toml contains an ambiguous dotted signature declaration"},
        {"not a manifest", [&] { writeFile(archive / "manifest.toml", "[format]\nschema = \"other\"\n"); },
         "schema"},
        {"no manifest", [&] { std::filesystem::remove(archive / "manifest.toml"); }, "manifest.toml"},
        {"edited recovery guide", [&] { writeFile(archive / "RECOVERY.md", "# Edited\n"); },
         "refusing to update MANIFEST.sha256: RECOVERY.md is missing or damaged, and this build cannot "
         "reproduce "
         "the exact bytes promised by the prior checksum list"},
        {"no checksum list", [&] { std::filesystem::remove(archive / "MANIFEST.sha256"); },
         "cannot safely update this existing archive without its prior MANIFEST.sha256: "},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(archive);
        makeFinishedArchive(archive);
        c.damage();
        // Recorded after the damage: a refusal must leave the archive as it was found, damaged or
        // not, and must not repair it.
        const auto before = directoryState(archive);
        const CommandResult result =
            runEngine(fixture, {"sign", archive.string(), "--cert", fixture.signerSha256});
        EXPECT_EQ(result.status, 2) << c.name;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << ": " << result.err;
        EXPECT_EQ(directoryState(archive), before) << c.name;
    }
}

TEST(SignCommand, RefusesBadWordsBeforeReadingAnything) {
    SigningFixture fixture;
    // Forty hexadecimal digits, the length of a SHA-1 fingerprint, so that case can fail only
    // because of the extra word.
    const std::string fp = std::string(40, 'a');
    // The path does not exist, so an error about the words shows that they are checked before the
    // archive is opened. An empty --cert value counts as none given. `xyz` is also too short, yet
    // the expected message is about its characters, so that check comes before the one for length,
    // which `abc` reaches.
    const struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"sign"}, "sign requires an archive directory"},
        {{"sign", "/nonexistent"}, "sign requires --cert <fingerprint>"},
        {{"sign", "/nonexistent", "--cert"}, "missing value for --cert"},
        {{"sign", "/nonexistent", "--cert", ""}, "sign requires --cert <fingerprint>"},
        {{"sign", "/nonexistent", "--cert", fp, "extra"}, "unknown argument: extra"},
        {{"sign", "/nonexistent", "--cert", "xyz"},
         "certificate fingerprint contains a non-hexadecimal character"},
        {{"sign", "/nonexistent", "--cert", "abc"},
         "certificate fingerprint must contain 40 SHA-1 or 64 SHA-256 hexadecimal digits"},
    };
    for (const auto& c : cases) {
        const CommandResult result = runEngine(fixture, c.words);
        EXPECT_EQ(result.status, 2) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

TEST(SnapshotExactFile, RecordsPresenceAndExactBytes) {
    TempDir dir;
    // The length is passed because of the zero byte: without it the string would end after `a`.
    // The zero and the CR LF pair would both reveal a reader that treats the file as text.
    writeFile(dir / "file", std::string("a\0b\r\n", 5));
    ExactFileSnapshot snapshot = snapshotExactFile(dir / "file");
    EXPECT_TRUE(snapshot.existed);
    EXPECT_EQ(snapshot.bytes, std::string("a\0b\r\n", 5));
    // A missing file is a valid state to record, not an error: existed is false and there are no
    // bytes.
    snapshot = snapshotExactFile(dir / "absent");
    EXPECT_FALSE(snapshot.existed);
    EXPECT_TRUE(snapshot.bytes.empty());

    std::filesystem::create_directory(dir / "folder");
    // Neither path counts as absent. The folder exists but cannot be read as a file, and a path
    // below a regular file fails already when it is inspected.
    const struct {
        std::filesystem::path path;
        std::string message;
    } refused[] = {
        {dir / "folder", "failed to open " + (dir / "folder").string() + " for transactional snapshot"},
        {dir / "file" / "below", "failed to inspect " + (dir / "file" / "below").string() + ": "},
    };
    for (const auto& c : refused) {
        // Stays empty if nothing is thrown, and the prefix check below then fails.
        std::string message;
        try {
            snapshotExactFile(c.path);
        } catch (const ToolError& error) {
            message = error.what();
        }
        // rfind with position 0 matches only at the start, so further text may follow the expected
        // words.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    }
    // A ToolError gives back its own text. A thrown value that is not an exception object, such as
    // the number 42, has no text and gets a fixed one.
    EXPECT_EQ(exceptionMessage(std::make_exception_ptr(ToolError("text"))), "text");
    EXPECT_EQ(exceptionMessage(std::make_exception_ptr(42)), "unknown non-standard exception");
}

}  // namespace
}  // namespace tvn
