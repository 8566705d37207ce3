/*
 * Runs the drive-health command of the built tool as a child process and checks its exit status,
 * its porcelain result event and the drive-health.toml it writes, read back with readDriveHealth.
 * One test attaches a real loop device; the others ask for disk numbers such as 70000, which end
 * as a recorded io-error with status 0, so --out can be exercised without a drive. The --out cases
 * build a folder, take its entries with entriesBelow, run the command and compare the entries
 * again. Finished archives among them are verified at the end, after the refused runs. Tests that
 * need root or a loop device skip themselves where these are not to be had.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "archive/digest.h"
#include "archive/manifest_file.h"
#include "archive/sha256_inventory.h"
#include "attached_image.h"
#include "sources/drive_health.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"
#include "verify/archive_fixture.h"

namespace tvn {
namespace {

using test::runCommand;

// Returns the first result event of a porcelain run, or a null value when there is none; the
// refusal and option tests rely on that null to show that no result was written. A line that is
// not JSON makes parse throw and so fails the test. Lines up to the result must be objects with an
// "e" key, because a lookup on a const object does not check that the key exists.
nlohmann::json resultEvent(const std::string& out) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line);
        if (event["e"] == "result") return event;
    }
    return {};
}

bool healthTextContains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(DriveHealthCommand, LoopDeviceAnswersNeitherFamilyAndIsStored) {
    test::TempDir dir;
    test::makeSparseFile(dir / "disk.img", 1 << 20);
    test::AttachedImage image(dir / "disk.img");
    if (!image.attached()) GTEST_SKIP() << image.error();
    // Neither level exists yet, so the command has to create both. The name "archive" has no
    // meaning here: the folder holds none of the files that mark an archive, so --out accepts it.
    const auto out = dir / "archive" / "evidence";
    const auto run = runCommand({test::cliPath(), "--porcelain", "drive-health", "--drive",
                                 std::to_string(image.number()), "--out", out.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto result = resultEvent(run.out);
    // Comparing the dumps covers the whole event: an extra, missing or differently typed field
    // fails the test. A json object keeps its keys sorted, so the order in which the fields are
    // listed here does not matter.
    EXPECT_EQ(result.dump(), nlohmann::json({{"e", "result"},
                                             {"cmd", "drive-health"},
                                             {"drive", image.number()},
                                             {"ata_status", "unsupported"},
                                             {"nvme_status", "unsupported"},
                                             {"predict_failure_known", false},
                                             {"predict_failure", false},
                                             {"smart_attributes", 0},
                                             {"assessment", "unavailable"},
                                             {"output", (out / "drive-health.toml").string()}})
                                 .dump());

    // Reads the record back by its folder, not by the path of the toml file.
    const DriveHealthRecord record = readDriveHealth(out);
    EXPECT_EQ(record.bus, "Disk Image");
    EXPECT_EQ(record.mediaKind, MediaKind::unknown);
    // One run stores one snapshot, in `before`, and leaves `after` empty. ASSERT is needed because
    // the checks below dereference `before`.
    ASSERT_TRUE(record.before.has_value());
    EXPECT_FALSE(record.after.has_value());
    EXPECT_EQ(record.before->driveNumber, image.number());
    // The detail names the device, its bus and its type, so this text changes when the wording for
    // disks without SCSI pass-through does.
    EXPECT_EQ(record.before->ataDetail,
              image.device().string() +
                  " (Disk Image, loop) is not a SCSI disk, so SG_IO ATA PASS-THROUGH is "
                  "not available for it");
    EXPECT_EQ(record.assessmentCode, DriveHealthAssessmentCode::unavailable);
    EXPECT_EQ(record.assessmentDetail,
              "The only recorded snapshot contains no supported health observation.");

    // The same request without --porcelain and --out prints plain text for a terminal and has no
    // folder to store a record in.
    const auto terminal =
        runCommand({test::cliPath(), "drive-health", "--drive", std::to_string(image.number())});
    ASSERT_EQ(terminal.status, 0) << terminal.err;
    // rfind with position 0 tests for a prefix: the summary must be the first line, and further
    // lines may follow it.
    EXPECT_EQ(
        terminal.out.rfind("drive=" + std::to_string(image.number()) +
                               " ata_status=unsupported nvme_status=unsupported assessment=unavailable\n",
                           0),
        0u)
        << terminal.out;
}

// A number no disk carries is still asked; one beyond the disk numbers is
// recorded as an io-error. Neither fails the command.
TEST(DriveHealthCommand, AbsentAndImpossibleDisksAreRecordedNotFailed) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "drive-health needs root";
    test::TempDir dir;
    // Both numbers end in the same io-error status, so the detail text is what tells the cases
    // apart: 65535 is accepted as a number but matches no disk, while 70000 is refused as a
    // number.
    const struct {
        const char* number;
        const char* detail;
    } cases[] = {{"65535", "no whole disk has the disk number 65535"}, {"70000", "invalid disk number"}};
    for (const auto& c : cases) {
        // A folder for each number keeps the second case from reading the record of the first.
        const auto out = dir / c.number;
        const auto run = runCommand(
            {test::cliPath(), "--porcelain", "drive-health", "--drive", c.number, "--out", out.string()});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(resultEvent(run.out)["ata_status"], "io-error");
        EXPECT_EQ(resultEvent(run.out)["nvme_status"], "io-error");
        const DriveHealthRecord record = readDriveHealth(out);
        EXPECT_EQ(record.bus, "") << "no drive of that number was listed";
        EXPECT_EQ(record.before->ataDetail, c.detail);
        EXPECT_EQ(record.before->nvmeDetail, c.detail);
    }
    // Looking up an absent key here would give null, which equals no string, so the output field
    // has to be present even when nothing was stored.
    const auto noOut = runCommand({test::cliPath(), "--porcelain", "drive-health", "--drive", "70000"});
    EXPECT_EQ(resultEvent(noOut.out)["output"], "");
}

TEST(DriveHealthCommand, FoldersItCreatesBelongToTheInvokingUser) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root to act for the test user";
    const passwd* pw = ::getpwnam("tolvane-test");
    ASSERT_NE(pw, nullptr) << "scripts/setup creates the user tolvane-test";
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    ASSERT_EQ(::chown(dir.path().c_str(), pw->pw_uid, pw->pw_gid), 0);  // the caller's own folder
    const auto out = dir / "new" / "folder";
    // The empty second argument is the child's standard input; the third carries the variables
    // sudo sets, from which the command, running as root, learns whose files it is creating.
    const auto run =
        runCommand({test::cliPath(), "drive-health", "--drive", "70000", "--out", out.string()}, {},
                   {"SUDO_UID=" + std::to_string(pw->pw_uid), "SUDO_GID=" + std::to_string(pw->pw_gid),
                    "SUDO_USER=tolvane-test"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Two folder levels are missing from --out, "new" and "new/folder". Checking both and the file
    // catches a change that hands over just the last folder and leaves its parent with root.
    for (const auto& path : {dir / "new", out, out / "drive-health.toml"}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, pw->pw_uid) << path;
    }
    struct stat parent {};
    ASSERT_EQ(::stat(dir.path().c_str(), &parent), 0);
    EXPECT_EQ(parent.st_uid, pw->pw_uid) << "a folder that existed keeps its owner";
}

// Everything below `folder` by its path inside it: a file with the SHA-256 of
// its bytes, a folder or a link as such, so that any entry made or changed shows.
std::map<std::string, std::string> entriesBelow(const std::filesystem::path& folder) {
    std::map<std::string, std::string> entries;
    // A missing folder gives an empty map rather than an error, because one case below starts from
    // a folder that does not exist yet.
    if (!std::filesystem::exists(folder)) return entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        // The link test has to come first: is_directory follows links, so a link to a folder would
        // otherwise be recorded as a folder.
        if (entry.is_symlink())
            entries[name] = "link";
        else if (entry.is_directory())
            entries[name] = "folder";
        else
            entries[name] = hashFileSha256(entry.path());
    }
    return entries;
}

// A finished archive whose capture stored its health evidence: drive-health.toml
// linked from the manifest by its SHA-256 and listed in MANIFEST.sha256.
void makeArchiveWithHealthEvidence(const std::filesystem::path& archive) {
    ArchiveManifest manifest = test::makeFixtureArchive(archive).manifest;
    DriveHealthRecord evidence;
    evidence.bus = "SATA";
    // The order from here on matters. The evidence must be on disk before it is hashed, and its
    // hash must be in the manifest before the manifest is written.
    writeDriveHealth(archive, evidence);
    manifest.source_health_file = "drive-health.toml";
    manifest.source_health_sha256 = hashFileSha256(archive / "drive-health.toml");
    manifest.source_health_assessment = "unavailable";
    writeManifest(archive, manifest);
    // Comes last so that the list describes the archive with the evidence and the rewritten
    // manifest in place. A later change to a listed file would make the verify at the end of the
    // next test fail.
    writeArchiveSha256(archive);
}

// drive-health.toml in an archive folder is the capture's own evidence, and any
// other file in an archive's tree fails its verify: --out refuses an archive
// folder, finished or still being captured, and every folder inside one, new
// or existing, however it is named, and leaves the archive as it was; any
// other folder, existing or not, takes the new snapshot.
TEST(DriveHealthCommand, OutRefusesAnArchiveFolderAndAnyFolderInOneAndWritesAnyOther) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "drive-health needs root";
    test::TempDir dir;
    // Just the marker file and some evidence, enough to be recognised as a capture under way. It
    // is not a complete archive, so it is left out of the final verify.
    const auto capture = [](const std::filesystem::path& f) {
        std::filesystem::create_directories(f);
        test::writeFile(f / "capture-state.toml", "schema_version = 1\n");
        test::writeFile(f / "drive-health.toml", "evidence of the capture\n");
    };
    // The added folder is empty and the list names files, so the archive still verifies with it.
    const auto withProvenance = [](const std::filesystem::path& f) {
        makeArchiveWithHealthEvidence(f);
        std::filesystem::create_directories(f / "provenance");
    };
    // The link is made next to the archive, not in it: "link/newsub" looks like a path outside
    // "out" and is found to lie inside only when the link is resolved.
    const auto linkedBeside = [](const std::filesystem::path& f) {
        makeArchiveWithHealthEvidence(f);
        std::filesystem::create_directory_symlink(f, f.parent_path() / "link");
    };
    const struct {
        // Also names the case's own folder below the temporary one, so it must be unique. "folder
        // to be created" is compared by its text in the loop as well; rename both together.
        std::string name;
        std::function<void(const std::filesystem::path&)> make;  // makes the folder "out"
        std::string given;                                       // what --out names, inside the case's folder
        std::string holds;  // the archive's file that names it one; empty for a folder written to
    } cases[] = {
        {"finished archive", makeArchiveWithHealthEvidence, "out", "MANIFEST.sha256"},
        {"capture under way", capture, "out", "capture-state.toml"},
        {"archive that lost its list",
         [](const std::filesystem::path& f) {
             // Has manifest.toml but no MANIFEST.sha256, so the manifest alone must be enough for
             // a refusal.
             std::filesystem::create_directories(f);
             test::writeFile(f / "manifest.toml", "schema_version = 1\n");
             test::writeFile(f / "drive-health.toml", "evidence of the capture\n");
         },
         "out", "manifest.toml"},
        {"new folder in a finished archive", makeArchiveWithHealthEvidence, "out/newsub", "MANIFEST.sha256"},
        {"new folders deep in a finished archive", makeArchiveWithHealthEvidence, "out/new/deeper",
         "MANIFEST.sha256"},
        {"existing folder of a finished archive", withProvenance, "out/provenance", "MANIFEST.sha256"},
        {"new folder below an existing one", withProvenance, "out/provenance/new", "MANIFEST.sha256"},
        {"new folder through a link to an archive", linkedBeside, "link/newsub", "MANIFEST.sha256"},
        {"new folder through a climb into an archive", withProvenance, "out/provenance/../new",
         "MANIFEST.sha256"},
        {"new folder in a capture under way", capture, "out/newsub", "capture-state.toml"},
        {"plain folder",
         [](const std::filesystem::path& f) {
             // An earlier snapshot in an ordinary folder may be replaced, while notes.txt next to
             // it must come through unchanged.
             std::filesystem::create_directories(f);
             test::writeFile(f / "notes.txt", "kept\n");
             test::writeFile(f / "drive-health.toml", "an earlier snapshot\n");
         },
         "out", ""},
        {"folder to be created", [](const std::filesystem::path&) {}, "out", ""},
    };
    std::vector<std::filesystem::path> finished;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `folder` is where the case is built and compared, while `out` is what the command is
        // given. For "link/newsub" they differ: the entries are read from "out", the command gets
        // the path through the link.
        const std::filesystem::path folder = dir / c.name / "out";
        const std::filesystem::path out = dir / c.name / c.given;
        c.make(folder);
        const auto before = entriesBelow(folder);
        // Checks the setup itself: a builder that silently made nothing would let the comparison
        // of entries below pass without proving anything.
        ASSERT_EQ(before.empty(), c.name == "folder to be created");
        const auto run = runCommand(
            {test::cliPath(), "--porcelain", "drive-health", "--drive", "70000", "--out", out.string()});
        auto after = entriesBelow(folder);
        if (!c.holds.empty()) {
            EXPECT_EQ(run.status, 2) << run.err;
            // There are two wordings: one for the archive folder itself and one for a folder
            // inside it. The second shows --out as it was typed but the archive by its resolved
            // path, so "link/newsub" is reported as lying inside ".../out". canonical needs an
            // existing folder, which the refused cases have.
            const std::string refusal =
                c.given == "out"
                    ? out.string() + " is an archive folder (it holds " + c.holds +
                          "), and drive-health.toml there is the capture's own health evidence; give "
                          "drive-health --out another folder"
                    : out.string() + " lies inside the archive folder " +
                          std::filesystem::canonical(folder).string() + " (it holds " + c.holds +
                          "), and a file there that MANIFEST.sha256 does not list fails the archive's "
                          "verify; give drive-health --out a folder outside every archive";
            EXPECT_TRUE(healthTextContains(run.err, "ERROR " + refusal)) << run.err;
            EXPECT_TRUE(resultEvent(run.out).is_null()) << run.out;
            EXPECT_EQ(after, before) << "every entry is left as it was, and none is made";
            // Only these cases hold a full archive that verify can pass; the other refused folders
            // have placeholder files.
            if (c.holds == "MANIFEST.sha256") finished.push_back(folder);
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(resultEvent(run.out)["output"], (out / "drive-health.toml").string());
        EXPECT_EQ(readDriveHealth(out).before->nvmeDetail, "invalid disk number");
        // The snapshot's content is new in each run, so it is taken out of both maps before they
        // are compared. For the plain folder this leaves notes.txt on both sides; where there was
        // no earlier snapshot, erasing the absent key does nothing.
        after.erase("drive-health.toml");
        auto others = before;
        others.erase("drive-health.toml");
        EXPECT_EQ(after, others) << "only drive-health.toml is written";
    }
    // Equal entries show that nothing changed; this shows that the archives were valid to begin
    // with, so the refusals were tested on real ones.
    for (const std::filesystem::path& archive : finished) {
        const auto verify = test::engine({"verify", archive.string()});
        EXPECT_EQ(verify.status, 0) << archive << "\n" << verify.err;
    }
}

TEST(DriveHealthCommand, OptionErrors) {
    if (!tvn::test::runsAsRoot())
        GTEST_SKIP() << "for an ordinary user drive-health asks for root before it reads its options";
    test::TempDir dir;
    // A regular file used as a parent folder: creating "sub" below it fails even for root.
    test::writeFile(dir / "file", "not a folder");
    // A negative number is reported like a missing --drive, while a word that is no number has its
    // own message. Each message is searched for as part of the error text, so "failed to create
    // directory" may be followed by the path.
    const struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{}, "drive-health requires --drive N"},
        {{"--drive", "-1"}, "drive-health requires --drive N"},
        {{"--out", dir.path().string()}, "drive-health requires --drive N"},
        {{"--drive", "1", "--verbose"}, "unknown argument: --verbose"},
        {{"--drive", "one"}, "invalid integer for --drive: one"},
        {{"--drive", "70000", "--out", (dir / "file" / "sub").string()}, "failed to create directory"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{test::cliPath(), "--porcelain", "drive-health"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        const auto run = runCommand(argv);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_TRUE(healthTextContains(run.err, "ERROR " + c.message)) << run.err;
        EXPECT_TRUE(resultEvent(run.out).is_null()) << run.out;
    }
}

}  // namespace
}  // namespace tvn
