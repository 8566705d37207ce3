/*
 * Runs health, and in places info and verify, on fixture archives that are sound or changed in a
 * known way, and checks the grade, the printed lines and the exit status: 0 for ok, 1 for warn, 2
 * for fail. Tests that change the status file write the checksum list again afterwards, so that
 * the status itself is graded and not a checksum mismatch. Tests that want a failure leave the
 * list as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_identity.h"
#include "support/test_support.h"
#include "verify/archive_fixture.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::engine;
using test::jq;
using test::readFile;
using test::runCommand;
using test::TempDir;
using test::writeFile;

// Builds five archives, one per grade or cause, then runs the same command on each and looks for
// the lines in its row.
TEST(HealthCommand, GradesOkWarnAndFailWithTheirExitStatuses) {
    TempDir dir;
    test::FixtureArchiveOptions bare;
    bare.recoveryData = false;
    test::makeFixtureArchive(dir / "ok");
    test::makeFixtureArchive(dir / "unfinished");
    // The order matters: the checksum list is written after the status, so it covers the new text.
    // The other way round, the changed file would no longer match its checksum.
    writeArchiveStatus(dir / "unfinished", "failed", "file index failed: cancelled");
    writeArchiveSha256(dir / "unfinished");
    test::makeFixtureArchive(dir / "repairing");
    writeArchiveStatus(dir / "repairing", "repairing", "repair command started");
    writeArchiveSha256(dir / "repairing");
    test::makeFixtureArchive(dir / "bare", bare);
    const test::FixtureArchive damaged = test::makeFixtureArchive(dir / "damaged");
    // The checksum list is not renewed here, so the chunk no longer matches its recorded SHA-256.
    test::flipByte(dir / "damaged" / damaged.chunkName(1), 77);

    // The name is both the folder and the label in failure messages. The table comes after the
    // archives because the last row needs the damaged fixture's chunk name.
    const struct {
        const char* name;
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        {"ok",
         0,
         {"status=complete", "archive_files_checked=", " par2_sets=3 par2_healthy=3 raw_image_verified=1",
          "health=ok"}},
        {"unfinished", 1, {"status=failed", "WARN archive status is not complete", "health=warn"}},
        // A repair running or stopped part-way: not a pass, whatever the files say.
        {"repairing",
         2,
         {"status=repairing", "health=fail", "failure=ARCHIVE_STATUS.txt says state=repairing"}},
        {"bare", 1, {"par2_sets=0 par2_healthy=0", "WARN no PAR2 recovery sets checked", "health=warn"}},
        {"damaged", 2, {"health=fail", "failure=SHA-256 mismatch for " + damaged.chunkName(1)}},
    };
    for (const auto& c : cases) {
        const CommandResult result = engine({"health", (dir / c.name).string(), "--full"});
        EXPECT_EQ(result.status, c.status) << c.name << result.err;
        // The archive, source and size lines are expected in all five cases, so a failing grade
        // must not suppress them.
        EXPECT_NE(result.out.find("archive=" + (dir / c.name).string() + "\n"), std::string::npos) << c.name;
        EXPECT_NE(result.out.find("source_kind=image-file source_image=/images/disk.img\n"),
                  std::string::npos);
        EXPECT_NE(result.out.find("raw_image_size=2359296 chunks=3\n"), std::string::npos) << result.out;
        for (const std::string& line : c.lines)
            EXPECT_NE(result.out.find(line), std::string::npos) << c.name << ": " << line << "\n"
                                                                << result.out;
    }
}

// Texts from a manifest someone else made reach the terminal escaped, the C1
// controls (U+009B opens a control sequence) as well as the C0 ones.
TEST(HealthCommand, InfoAndHealthShowManifestControlsEscaped) {
    TempDir dir;
    test::makeFixtureArchive(dir / "a");
    ArchiveManifest manifest = readManifest(dir / "a");
    // The literal is split after \x9B because a hex escape takes in every hex digit that follows,
    // and the 2 would become part of it. C2 9B and C2 85 are the UTF-8 forms of U+009B and U+0085;
    // C3 A9 is an ordinary accented letter.
    manifest.model =
        "disk\xC2\x9B"
        "2J\xC2\x85\x1b]0;x\x07 \xC3\xA9";
    writeManifest(dir / "a", manifest);
    for (const char* command : {"info", "health"}) {
        const CommandResult result = engine({command, (dir / "a").string()});
        EXPECT_NE(result.out.find("model=disk\\u009b2J\\u0085\\x1b]0;x\\x07 \xC3\xA9"), std::string::npos)
            << command << "\n"
            << result.out;
        EXPECT_EQ(result.out.find("\xC2\x9B"), std::string::npos) << command;
    }
}

TEST(HealthCommand, ReportsTheArchiveInPorcelain) {
    TempDir dir;
    const test::FixtureArchive fixture = test::makeFixtureArchive(dir / "a");
    CommandResult result = engine({"--porcelain", "health", (dir / "a").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    // The two IDs are easily confused: capture_id is the manifest's archive_id field, while
    // archive_id is the value archiveId() returns. An unsigned archive counts as ok, with no
    // warnings.
    EXPECT_EQ(
        jq("select(.e == \"result\") | [.cmd, .status, .archive_id, .capture_id, .chunks, .files_index, "
           ".signature_declared, .par2_sets, .signature, (.warnings | length), .health] | @tsv",
           result.out),
        "health\tcomplete\t" + archiveId(fixture.manifest) + "\t" + fixture.manifest.archive_id +
            "\t3\tfalse\tfalse\t3\tunsigned\t0\tok\n");

    // The checksum list still names README.txt, so opening it for hashing fails. The command still
    // prints a result record, with the reason in failure.
    fs::remove(dir / "a" / "README.txt");
    result = engine({"--porcelain", "health", (dir / "a").string()});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(jq("select(.e == \"result\") | [.cmd, .archive_id, .health, .failure] | @tsv", result.out),
              "health\t" + archiveId(fixture.manifest) +
                  "\tfail\tfailed to open for hashing: " + (dir / "a" / "README.txt").string() + "\n");
}

TEST(HealthCommand, RecordsItsWarningsInTheHistory) {
    TempDir dir;
    test::FixtureArchiveOptions bare;
    bare.recoveryData = false;
    const test::FixtureArchive fixture = test::makeFixtureArchive(dir / "a", bare);
    // Writing the list again after the removal makes the absent status a warning instead of a
    // listed file that cannot be found.
    fs::remove(dir / "a" / "ARCHIVE_STATUS.txt");
    writeArchiveSha256(dir / "a");
    const fs::path history = dir / "history.jsonl";
    const CommandResult result = engine({"health", (dir / "a").string(), "--history", history.string()});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.out.find("status=missing\n"), std::string::npos);
    // Warnings alone are recorded as passed, although the exit status is 1; the detail names both
    // of them in brackets.
    EXPECT_EQ(jq("[.scheduled, .outcome, .archive_id, .detail] | @tsv", readFile(history)),
              "false\tpassed\t" + archiveId(fixture.manifest) +
                  "\tarchive verified (archive status is not complete; no PAR2 recovery sets checked)\n");

    // A manifest that cannot be read ends the command before any record.
    writeFile(dir / "a" / "manifest.toml", "[format]\nschema = \"something-else\"\n");
    const CommandResult broken =
        engine({"--porcelain", "health", (dir / "a").string(), "--history", history.string()});
    EXPECT_EQ(broken.status, 2);
    // Empty because no result record was printed at all, and the history below still holds only
    // the line from the first run.
    EXPECT_EQ(jq("select(.e == \"result\") | .cmd", broken.out), "");
    const std::string lines = readFile(history);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

// The folder /x does not matter here: each message is about the words of the command line. In the
// last case --history is the final word, so it has no value.
TEST(HealthCommand, NeedsAnArchiveAndKnownOptions) {
    EXPECT_NE(engine({"health"}).err.find("health requires an archive directory"), std::string::npos);
    EXPECT_NE(engine({"health", "/x", "--fast"}).err.find("unknown argument: --fast"), std::string::npos);
    EXPECT_NE(engine({"verify"}).err.find("verify requires an archive directory"), std::string::npos);
    EXPECT_NE(engine({"verify", "/x", "--history"}).err.find("missing value for --history"),
              std::string::npos);
}

}  // namespace
}  // namespace tvn
