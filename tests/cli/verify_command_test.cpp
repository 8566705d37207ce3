/*
 * Runs the engine's verify command against freshly made archives and checks the exit status, the
 * printed counters and the files left behind. A typical test damages or signs the archive, or
 * builds a provider's listing of it, runs the engine and compares the result. Expected values come
 * largely from outside tools such as sha256sum, md5sum, zstd and jq, so the engine is not measured
 * by its own code. A test that changes a listed file but is after some other failure must bring
 * MANIFEST.sha256 up to date first, or a hash mismatch could be what it sees.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive_status.h"
#include "archive/sha256_inventory.h"
#include "archive/signing_fixture.h"
#include "library/health_history.h"
#include "support/test_support.h"
#include "verify/archive_fixture.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::engine;
using test::readFile;
using test::runCommand;
using test::TempDir;
using test::writeFile;

// The members of the porcelain result event, one "key=value" line each, by jq.
std::string porcelainResult(const std::string& out, const std::string& filter) {
    // With no file name jq reads the engine's output as its input. The select drops other events
    // such as progress, and -r prints the @tsv rows without JSON quoting.
    const CommandResult jq = runCommand({"jq", "-r", "select(.e == \"result\") | " + filter}, out);
    EXPECT_EQ(jq.status, 0) << jq.err << out;
    return jq.out;
}

// A provider's listing: the coreutils tool run over every file of the archive.
std::string providerListing(const fs::path& archive, const std::string& tool) {
    // The second "sh" fills $0, so the path arrives as $1 and needs no quoting of its own. The
    // tool's name is pasted into the script unquoted, which lets a caller pass an option with it,
    // as in "sha1sum -b". NUL-separated names keep blanks intact, and the names come out as
    // "./README.txt".
    const CommandResult result =
        runCommand({"sh", "-c", "cd \"$1\" && find . -type f -print0 | sort -z | xargs -0 " + tool, "sh",
                    archive.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

std::uint64_t listedFiles(const fs::path& archive) {
    // One newline per listed file, so the last line must end in one to be counted.
    const std::string list = readFile(archive / "MANIFEST.sha256");
    return static_cast<std::uint64_t>(std::count(list.begin(), list.end(), '\n'));
}

class VerifyCommand : public ::testing::Test {
protected:
    void SetUp() override { fixture = test::makeFixtureArchive(archive); }
    // Declared before archive, whose initialiser uses it: members are built in the order they are
    // declared. GoogleTest builds a new object for each test, so damage done by one test never
    // reaches another.
    TempDir dir;
    fs::path archive = dir / "archive";
    test::FixtureArchive fixture;
};

TEST_F(VerifyCommand, PassesAnIntactArchiveInFullAsZstdAndSha256sumDo) {
    // The chunks are joined in manifest order. Zstandard frames laid end to end decompress to the
    // joined contents, so the pipe yields the raw image without the engine's help.
    std::string script = "cd \"$1\" && cat";
    for (const ChunkRecord& chunk : fixture.manifest.chunks) script += " " + chunk.filename;
    const CommandResult tools =
        runCommand({"sh", "-c", script + " | zstd -dc | sha256sum", "sh", archive.string()});
    // sha256sum prints 64 hex digits, then blanks and a name; the digits alone are compared.
    ASSERT_EQ(tools.out.substr(0, 64), fixture.manifest.raw_image_sha256);

    const CommandResult result = engine({"verify", archive.string(), "--full"});
    EXPECT_EQ(result.status, 0) << result.err;
    // The whole of standard output is compared, so one extra line would fail here.
    // raw_image_verified is 1 because of --full; a run without it reports 0.
    EXPECT_EQ(result.out, "files_checked=" + std::to_string(listedFiles(archive)) +
                              " par2_sets=3 par2_healthy=3 raw_image_verified=1 signature=unsigned\n");
    EXPECT_NE(result.err.find("Full hash check OK"), std::string::npos);
}

// A repair that was killed (or is still running) leaves state=repairing: the
// files may agree with their lists, but the archive has not passed a check,
// in the exit status and in the history.
TEST_F(VerifyCommand, AnArchiveBeingRepairedDoesNotPass) {
    // The same archive passes first, so the failure below can come from nothing but the changed
    // state. This run gets no --history, which keeps it out of the record read later.
    const CommandResult clean = engine({"verify", archive.string()});
    EXPECT_EQ(clean.status, 0) << clean.err;
    writeArchiveStatus(archive, "repairing", "repair command started");
    // The status file is itself listed. Without this its new text would no longer fit its hash,
    // and the check could fail for that reason instead of for the state.
    updateArchiveSha256(archive, {"ARCHIVE_STATUS.txt"});
    const std::filesystem::path history = archive.parent_path() / "history.ndjson";
    const CommandResult stopped = engine({"verify", archive.string(), "--history", history.string()});
    EXPECT_EQ(stopped.status, 2) << stopped.err;
    const std::string refusal =
        "ARCHIVE_STATUS.txt says state=repairing: a repair of " + archive.string() +
        " is running or stopped before it finished, so the archive has not passed a check";
    EXPECT_NE(stopped.err.find(refusal), std::string::npos) << stopped.err;
    const std::string record = readFile(history);
    EXPECT_NE(record.find("\"outcome\":\"failed\""), std::string::npos) << record;
    EXPECT_NE(record.find("state=repairing"), std::string::npos) << record;
}

// Resume of a finished archive says so instead of failing to find its journal.
TEST_F(VerifyCommand, ResumeOfACompleteArchiveSaysItIsComplete) {
    const CommandResult resumed = engine({"resume", archive.string()});
    EXPECT_EQ(resumed.status, 2) << resumed.err;
    EXPECT_NE(resumed.err.find("the archive in " + archive.string() +
                               " is complete; there is no capture to resume"),
              std::string::npos)
        << resumed.err;
}

TEST_F(VerifyCommand, ReportsAFlippedByteAndFailsInPorcelain) {
    // The inventory is left as it was, so the chunk no longer fits its listed hash.
    test::flipByte(archive / fixture.chunkName(0), 555);
    const CommandResult result = engine({"--porcelain", "verify", archive.string()});
    EXPECT_EQ(result.status, 2);
    // startswith turns the failure text into true or false, so the row does not depend on what
    // follows the chunk's name. The blank after the name stops a longer name from matching.
    EXPECT_EQ(porcelainResult(result.out,
                              "[.cmd, .archive, .health, (.failure | startswith(\"SHA-256 mismatch for " +
                                  fixture.chunkName(0) + " \"))] | @tsv"),
              "verify\t" + archive.string() + "\tfail\ttrue\n");
}

TEST_F(VerifyCommand, RefusesAnUnknownAlgorithmWordEvenWithoutAListing) {
    // No --hash-list is given, so the word has to be checked by itself. The spelling counts too:
    // sha1 is accepted, SHA-1 is not.
    const CommandResult result = engine({"verify", archive.string(), "--algorithm", "SHA-1"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("--algorithm must be sha256, sha1 or md5"), std::string::npos);
}

TEST_F(VerifyCommand, AppliesTheSignatureRequirements) {
    // Must run before the signing below, while the archive still has no signature.
    const CommandResult unsignedRequired =
        engine({"verify", archive.string(), "--require-trusted-signature"});
    EXPECT_EQ(unsignedRequired.status, 2);
    EXPECT_NE(unsignedRequired.err.find("archive is unsigned but a signature is required"),
              std::string::npos);

    test::SigningFixture signer;
    signer.opensslSign(archive);
    // Signing changes the archive's contents, so the inventory is made again for the hash check to
    // pass.
    writeArchiveSha256(archive);
    // A valid signature satisfies --require-signature whoever made it. The trusted form needs the
    // signer's own certificate hash in the list: naming the CA that stands behind it is refused
    // just like an empty list.
    const struct {
        std::vector<std::string> options;
        int status;
        std::string text;
    } cases[] = {
        {{"--require-signature"}, 0, "signature=valid-untrusted"},
        {{"--require-trusted-signature"}, 2, "archive signer is not in the explicit trusted list"},
        {{"--require-trusted-signature", "--trusted", signer.caSha256},
         2,
         "archive signer is not in the explicit trusted list"},
        {{"--require-trusted-signature", "--trusted", signer.signerSha256}, 0, "signature=trusted"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words{"verify", archive.string()};
        words.insert(words.end(), c.options.begin(), c.options.end());
        const CommandResult result = engine(words);
        EXPECT_EQ(result.status, c.status) << result.err;
        // The streams are joined because the signature= word is on standard output and a refusal
        // on standard error.
        EXPECT_NE((result.out + result.err).find(c.text), std::string::npos) << c.text;
    }
}

TEST_F(VerifyCommand, AnInvalidSignatureFailsEvenWhenTheManifestDeclaresNone) {
    test::SigningFixture signer;
    signer.opensslSign(archive);
    std::string signature = readFile(archive / "manifest.toml.p7s");
    // XOR with a non-zero mask changes the byte whatever its value, and the file keeps its length.
    signature[signature.size() - 5] ^= 0x20;
    writeFile(archive / "manifest.toml.p7s", signature);
    // The inventory is made from the damaged signature, so its hash agrees and the refusal has to
    // come from the signature check itself.
    writeArchiveSha256(archive);
    // The empty set matters most: a bad signature fails even when no option asks for one.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"--require-signature"}, {"--trusted", signer.signerSha256}}) {
        std::vector<std::string> words{"verify", archive.string()};
        words.insert(words.end(), options.begin(), options.end());
        const CommandResult result = engine(words);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find("manifest signature is invalid: "), std::string::npos) << result.err;
    }
}

TEST_F(VerifyCommand, ComparesListingsMadeByMd5sumAndSha1sum) {
    // The listing is stored beside the archive, since a file inside it would become part of what
    // is listed. It also names MANIFEST.sha256, which must be neither counted as matched nor
    // reported as unknown.
    writeFile(dir / "provider.md5", providerListing(archive, "md5sum"));
    const std::uint64_t covered = listedFiles(archive);  // every file but MANIFEST.sha256 and archive.log

    CommandResult md5 = engine(
        {"verify", archive.string(), "--hash-list", (dir / "provider.md5").string(), "--algorithm", "md5"});
    EXPECT_EQ(md5.status, 0) << md5.err;
    EXPECT_EQ(md5.out, "remote_algorithm=md5 remote_matched=" + std::to_string(covered) +
                           " remote_mismatched=0 remote_missing=0 remote_unknown=0\nfiles_checked=" +
                           std::to_string(covered) +
                           " par2_sets=3 par2_healthy=3 raw_image_verified=0 "
                           "signature=unsigned\n");
    EXPECT_NE(md5.err.find("Wrote MANIFEST.md5 and brought MANIFEST.sha256 up to date"), std::string::npos);
    EXPECT_NE(md5.err.find(": all " + std::to_string(covered) + " files match."), std::string::npos);
    // The engine has just rewritten MANIFEST.sha256, so an outside tool confirms that it still
    // fits the files.
    EXPECT_EQ(test::checkWithSha256sum(archive).status, 0);

    // With -b the name follows " *" instead of two blanks, so this covers the other line form. The
    // listing is made again after MANIFEST.md5 was stored, yet the counts must stay the same.
    writeFile(dir / "provider.sha1", providerListing(archive, "sha1sum -b"));
    const CommandResult sha1 = engine({"--porcelain", "verify", archive.string(), "--hash-list",
                                       (dir / "provider.sha1").string(), "--algorithm", "sha1"});
    EXPECT_EQ(sha1.status, 0) << sha1.err;
    EXPECT_EQ(porcelainResult(sha1.out,
                              "[.remote_checked, .remote_algorithm, .remote_matched, .remote_mismatched, "
                              ".remote_missing, .remote_unknown, .remote_clean] | @tsv"),
              "true\tsha1\t" + std::to_string(covered) + "\t0\t0\t0\ttrue\n");

    // The provider lost one file and holds another that differs.
    std::string listing = providerListing(archive, "md5sum");
    // Points at the first blank after the hash, so at - 1 is the hash's last digit. Swapping it
    // for a or b gives a different digit that is still valid hex.
    const std::size_t at = listing.find("  ./" + fixture.chunkName(1) + "\n");
    listing[at - 1] = listing[at - 1] == 'a' ? 'b' : 'a';
    const std::size_t readme = listing.find("  ./README.txt\n");
    // If README.txt is on the first line, rfind returns npos and adding 1 wraps to 0, the start of
    // the text.
    const std::size_t lineStart = listing.rfind('\n', readme) + 1;
    // The searched text "  ./README.txt" and its newline is 15 characters long; with the 32 digits
    // of an MD5 before it, 47 characters go and no empty line is left.
    listing.erase(lineStart, readme + 15 - lineStart);
    writeFile(dir / "provider.md5", listing);
    md5 = engine(
        {"verify", archive.string(), "--hash-list", (dir / "provider.md5").string(), "--algorithm", "md5"});
    EXPECT_EQ(md5.status, 2);
    // Two files fewer match: the altered chunk counts as mismatched and the README as missing.
    EXPECT_EQ(md5.out.substr(0, md5.out.find('\n')),
              "remote_algorithm=md5 remote_matched=" + std::to_string(covered - 2) +
                  " remote_mismatched=1 remote_missing=1 remote_unknown=0");
    EXPECT_NE(md5.err.find("provider copy differs: " + fixture.chunkName(1)), std::string::npos);
    EXPECT_NE(md5.err.find("missing at the provider: README.txt"), std::string::npos);
}

TEST_F(VerifyCommand, ProviderOnlyFilesNeverFailTheCheck) {
    // 64 hex digits make the added line a well-formed SHA-256 entry, so it is read and counted as
    // unknown.
    writeFile(dir / "provider.sha256",
              providerListing(archive, "sha256sum") + std::string(64, 'a') + "  extra.bin\n");
    const CommandResult result = engine(
        {"--porcelain", "verify", archive.string(), "--hash-list", (dir / "provider.sha256").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(porcelainResult(result.out, "[.remote_unknown, .remote_clean] | @tsv"), "1\ttrue\n");
    EXPECT_NE(result.out.find("listed but not part of this archive: extra.bin"), std::string::npos);
}

TEST_F(VerifyCommand, ReportsAListingOnAReadOnlyCopyWithoutFailing) {
    writeFile(dir / "provider.md5", providerListing(archive, "md5sum"));
    const std::string inventory = readFile(archive / "MANIFEST.sha256");
    // Capital X adds search permission to folders without making plain files executable.
    ASSERT_EQ(runCommand({"chmod", "-R", "a+rX", dir.path().string()}).status, 0);
    // Creating a file needs write permission on its folder, so MANIFEST.md5 cannot be added. The
    // engine runs as the test user because root is not held back by these bits.
    fs::permissions(archive, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    fs::permissions(dir.path(), fs::perms::all);
    const CommandResult result =
        runCommand(test::asTestUser({test::cliPath(), "verify", archive.string(), "--hash-list",
                                     (dir / "provider.md5").string(), "--algorithm", "md5"}));
    // Deleting what is in the folder needs this permission again.
    fs::permissions(archive, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("remote_algorithm=md5 remote_matched=" + std::to_string(listedFiles(archive)) +
                              " remote_mismatched=0 remote_missing=0"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.err.find("could not store MANIFEST.md5 in the archive"), std::string::npos);
    // Neither list may be changed when storing fails.
    EXPECT_FALSE(fs::exists(archive / "MANIFEST.md5"));
    EXPECT_EQ(readFile(archive / "MANIFEST.sha256"), inventory);
}

TEST_F(VerifyCommand, AppendsHistoryRecordsThatJqReads) {
    writeFile(dir / "provider.md5", providerListing(archive, "md5sum"));
    // Nothing here creates the state folder, so the engine has to.
    const fs::path history = dir / "state" / "history.jsonl";
    const std::string covered = std::to_string(listedFiles(archive));
    // This run appends two records, one for the archive and one for the provider's hashes; with
    // one from each later run that makes four.
    CommandResult result = engine({"verify", archive.string(), "--full", "--history", history.string(),
                                   "--hash-list", (dir / "provider.md5").string(), "--algorithm", "md5"});
    EXPECT_EQ(result.status, 0) << result.err;
    test::flipByte(archive / fixture.chunkName(2), 9);
    result = engine({"verify", archive.string(), "--history", history.string()});
    EXPECT_EQ(result.status, 2);
    fs::remove(archive / "manifest.toml");
    result = engine({"verify", archive.string(), "--history", history.string()});
    EXPECT_EQ(result.status, 2);

    const CommandResult jq = runCommand(
        {"jq", "-r",
         "[.schema, .scheduled, .outcome, .files_checked, .bytes_checked, .archive_dir, .archive_id, "
         "(.detail | split(\":\")[0])] | @tsv",
         history.string()});
    ASSERT_EQ(jq.status, 0) << jq.err;
    std::vector<std::string> lines;
    // jq ends each row with a newline, so start reaches the end of the text after the last row.
    for (std::size_t start = 0; start < jq.out.size();) {
        const std::size_t end = jq.out.find('\n', start);
        lines.push_back(jq.out.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 4u);
    const std::string prefix = "1\tfalse\t";
    // rfind with position 0 can match at the start only, which makes it a starts-with test.
    EXPECT_EQ(lines[0].rfind(prefix + "passed\t" + covered + "\t0\t" + archive.string() + "\t", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find("\tarchive and full raw image verified"), std::string::npos);
    EXPECT_EQ(lines[1].rfind(prefix + "passed\t", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("\tChecked from the provider's md5 hashes on "), std::string::npos);
    EXPECT_EQ(lines[2].rfind(prefix + "failed\t0\t0\t", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find("\tSHA-256 mismatch for " + fixture.chunkName(2)), std::string::npos);
    // The same archive's ID in the first three; the folder's stand-in ID once its manifest is gone.
    const auto idOf = [](const std::string& line) {
        // The inner rfind finds the tab before the detail and the outer one the tab before the ID,
        // the last column but one; the ID is 64 characters long.
        return line.substr(line.rfind('\t', line.rfind('\t') - 1) + 1, 64);
    };
    EXPECT_EQ(idOf(lines[0]), idOf(lines[2]));
    EXPECT_EQ(idOf(lines[3]), unreadableArchiveId(archive));
    EXPECT_EQ(lines[3].rfind(prefix + "failed\t0\t0\t", 0), 0u) << lines[3];
}

// Each phase's last progress event reaches its total. The list's last file
// (manifest.toml) is a few hundred bytes of a few megabytes: a step far below
// the throttle's tenth of a percent, which it held back when it came within
// two seconds of the one before.
TEST(VerifyProgress, EveryPhaseEndsAtItsTotal) {
    TempDir dir;
    test::makeFixtureArchive(dir / "archive");
    const CommandResult result =
        runCommand({test::cliPath(), "--porcelain", "verify", (dir / "archive").string(), "--full"});
    ASSERT_EQ(result.status, 0) << result.err;
    // Later events overwrite earlier ones, so each phase keeps its last done and total.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> last;
    // The pattern holds )" itself, so the raw string needs the delimiter re. An event of another
    // shape is skipped, and its phase then turns up missing below.
    const std::regex progress(
        R"re(^\{"e":"progress","phase":"([a-z0-9-]+)","pct":[0-9.]+,"done":([0-9]+),"total":([0-9]+)\}$)re");
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, progress)) last[m[1]] = {std::stoull(m[2]), std::stoull(m[3])};
    }
    for (const char* phase : {"verify", "verify-par2", "verify-frames", "verify-image"}) {
        // Asked before last[phase], which would insert 0 of 0 for a missing phase and pass the
        // equality.
        ASSERT_TRUE(last.count(phase)) << phase << "\n" << result.out;
        EXPECT_EQ(last[phase].first, last[phase].second) << phase;
        EXPECT_GT(last[phase].second, 0u) << phase;
    }
}

}  // namespace
}  // namespace tvn
