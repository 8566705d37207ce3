/*
 * Drives the Par2 facade from the outside: defaults and stored settings, creating a set, verify
 * and repair, the external engine override, and finding a set on disk. The file-based tests work
 * in a temporary folder, mostly let the facade make a chunk with its set, then damage bytes at
 * fixed offsets and compare the result, the warning or the bytes on disk. Errors that throw are
 * compared through errorOf, those that merely warn through stderrOf. The engine override, thread
 * count and memory budget are set through static calls and outlast them, so a test that selects an
 * external program has to put the built-in codec back.
 */
#include "par2/par2_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "par2_fixtures.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/system.h"

namespace tvn {
namespace {

using par2::fixtures::damage;
using par2::fixtures::randomBytes;
using par2::fixtures::runPar2;
using par2::fixtures::sha256File;
using par2::fixtures::writeBytes;

// 64 bits wide on purpose: products such as 512 * kGiB would overflow a 32-bit int.
constexpr std::uint64_t kGiB = 1073741824;

// Returns the message of the ToolError that `body` throws, or an empty string if it finishes
// normally. Other exception types are not caught here unless they derive from ToolError, so they
// fail the calling test.
template <typename Body>
std::string errorOf(Body body) {
    try {
        body();
    } catch (const ToolError& e) {
        return e.what();
    }
    return "";
}

// Runs `body` with standard error captured and returns what it wrote.
template <typename Body>
std::string stderrOf(Body body) {
    // gtest allows one stderr capture at a time, so `body` must not call stderrOf itself.
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}

// Counts newline characters, so text after the last newline does not count: "a\nb" gives 1.
std::size_t countLines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Puts the built-in codec back whatever a test did.
struct BuiltInEngineAfter {
    // As a destructor this also runs when an ASSERT leaves the test early. The tests declare the
    // guard before their TempDir, so it runs after the folder object is gone; clearing the
    // override needs no file.
    ~BuiltInEngineAfter() { Par2::setRecoveryEngineOverride({}); }
};

// A chunk file with its set beside it, made by the facade.
void makeChunkWithSet(const std::filesystem::path& folder, const std::string& name, std::size_t size,
                      std::int32_t redundancy) {
    // Does nothing for a folder that already exists, so callers may pass the temporary folder
    // itself.
    std::filesystem::create_directories(folder);
    // The size doubles as the seed: equal sizes give equal bytes, and a failing run can be
    // repeated exactly.
    const std::vector<std::uint8_t> bytes = randomBytes(size, size);
    writeBytes(folder / name, bytes);
    // The set is computed from the bytes in memory, not by reading back the file just written. No
    // progress callback is given and no list of written files is asked for.
    Par2::createFromBytes(folder, name, bytes, redundancy, {}, nullptr);
}

TEST(Par2Defaults, ThreadsMemoryAndSliceSizeFollowTheMachineAndTheData) {
    // Half the hardware threads, rounded down, held between 1 and 16: 31 gives 15, 3 gives 1, 256
    // stops at 16, and a count of 0 still gives 1.
    const struct {
        unsigned hardware;
        std::uint32_t threads;
    } threadCases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {8, 4}, {31, 15}, {32, 16}, {256, 16}};
    for (const auto& c : threadCases)
        EXPECT_EQ(detail::defaultCreateThreads(c.hardware), c.threads) << c.hardware;

    // A quarter of physical memory, capped at 24 GiB, with 4 GiB when the amount is reported as 0.
    // The cap is reached at 96 GiB; 4 bytes less gives 1 byte under it.
    const struct {
        std::uint64_t physical;
        std::uint64_t budget;
    } memoryCases[] = {{0, 4 * kGiB},          {8 * kGiB, 2 * kGiB},
                       {64 * kGiB, 16 * kGiB}, {96 * kGiB - 4, 24 * kGiB - 1},
                       {96 * kGiB, 24 * kGiB}, {512 * kGiB, 24 * kGiB}};
    for (const auto& c : memoryCases)
        EXPECT_EQ(detail::defaultPipelineMemoryBytes(c.physical), c.budget) << c.physical;

    // A 2000th of the data, rounded up to a multiple of 4 and held between 4096 and 16777216. One
    // byte over 2000 * 4096 needs 4097, which becomes 4100. The last case stays at the upper bound
    // and so takes 8000 slices. The ull suffixes matter there, because 2000 * 16777216 does not
    // fit a 32-bit int.
    const struct {
        std::uint64_t bytes;
        std::uint64_t slice;
    } sliceCases[] = {{1, 4096},
                      {2000 * 4096, 4096},
                      {2000 * 4096 + 1, 4100},
                      {2000 * 4097, 4100},
                      {4 * kGiB, 2147484},  // a 2000th of 4 GiB rounded up to a multiple of 4
                      {2000ull * 16777216, 16777216},
                      {2000ull * 16777216 * 4, 16777216}};
    for (const auto& c : sliceCases) EXPECT_EQ(detail::par2SliceSizeFor(c.bytes), c.slice) << c.bytes;
    // 4 GiB in slices of that size is exactly 2000 of them.
    EXPECT_EQ((4 * kGiB + 2147484 - 1) / 2147484, 2000u);
}

TEST(Par2Settings, StoredValuesWinOverTheDefaults) {
    Par2::setCreateThreads(7);
    EXPECT_EQ(Par2::createThreads(), 7u);
    // For threads, 0 means back to the default, derived from the processors this process may use.
    // The memory budget below differs: a stored 0 is kept as a value.
    Par2::setCreateThreads(0);
    EXPECT_EQ(Par2::createThreads(), detail::defaultCreateThreads(usableProcessors()));

    Par2::setPipelineMemoryBytes(3 * kGiB);
    EXPECT_EQ(Par2::pipelineMemoryBytes(), 3 * kGiB);
    // Once set, 0 stays 0: the pipeline is off.
    Par2::setPipelineMemoryBytes(0);
    EXPECT_EQ(Par2::pipelineMemoryBytes(), 0u);
}

TEST(Par2Create, RefusesAnythingButOneNonEmptyInput) {
    test::TempDir dir;
    writeBytes(dir / "a", randomBytes(100, 1));
    writeBytes(dir / "empty", {});

    EXPECT_EQ(errorOf([&] { Par2::create(dir / "out1", {}, 100, {}); }),
              "Par2::create called with no inputs");
    // The same path twice still counts as two inputs; duplicates are not merged.
    EXPECT_EQ(errorOf([&] {
                  Par2::create(dir / "out2", {dir / "a", dir / "a"}, 100, {});
              }),
              "Tolvane creates one PAR2 set per file; asked for 2");
    // The number of inputs is checked before the output folder is made, so these two refusals
    // leave nothing behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "out1"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out2"));

    // An empty file and an absent one get the same message, since neither yields a usable size.
    EXPECT_EQ(errorOf([&] { Par2::create(dir / "out3", {dir / "empty"}, 100, {}); }),
              "cannot size input for PAR2 creation: " + (dir / "empty").string());
    EXPECT_EQ(errorOf([&] { Par2::create(dir / "out4", {dir / "absent"}, 100, {}); }),
              "cannot size input for PAR2 creation: " + (dir / "absent").string());
    // The size check comes after the folder is created, unlike the count check above, so this
    // refusal leaves an empty folder.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "out3"));

    EXPECT_EQ(errorOf([&] { Par2::createFromBytes(dir / "out5", "c.zst", {}, 100, {}, nullptr); }),
              "cannot create PAR2 for an empty chunk: c.zst");
    // The name must be a plain file name that stays in the output folder. Any ToolError will do
    // here; the wording is left open.
    for (const char* name : {"../c.zst", "sub/c.zst", "..", ""})
        EXPECT_NE(errorOf([&] {
                      Par2::createFromBytes(dir / "out6", name, {1, 2, 3}, 100, {}, nullptr);
                  }),
                  "")
            << name;
}

TEST(Par2Create, SetsFromFilesAndBytesPassPar2AndListWhatWasWritten) {
    test::TempDir dir;
    const std::vector<std::uint8_t> bytes = randomBytes(150000, 3);
    writeBytes(dir / "chunk.zst", bytes);

    std::vector<double> percents;
    Par2::create(dir / "sets", {dir / "chunk.zst"}, 30, [&](double p) { percents.push_back(p); });
    ASSERT_FALSE(percents.empty());
    // Compared exactly: the last report has to be 100 itself, not a sum that comes close to it.
    EXPECT_EQ(percents.back(), 100.0);
    // create wrote the set into another folder than its input, and runPar2 uses that folder as the
    // base path, so the chunk has to be copied there before par2 can find it.
    std::filesystem::copy_file(dir / "chunk.zst", dir / "sets" / "chunk.zst");
    EXPECT_EQ(runPar2("verify", {}, dir / "sets", dir / "sets" / "chunk.zst.par2").status, 0);

    Par2::WrittenFiles written;
    Par2::createFromBytes(dir / "fresh" / "nested", "chunk.zst", bytes, 100, {}, &written);
    // An index and at least one volume. This is an ASSERT because front() on an empty list below
    // would be undefined.
    ASSERT_GE(written.size(), 2u);
    // The index file comes first in the list.
    EXPECT_EQ(written.front().first, dir / "fresh" / "nested" / "chunk.zst.par2");
    // The hashes are recomputed from the files on disk, which ties the reported values to what was
    // really written.
    for (const auto& [path, sha256] : written) {
        EXPECT_EQ(sha256File(path), sha256) << path;
        EXPECT_TRUE(path.filename().string().starts_with("chunk.zst")) << path;
    }
    // The loop shows that the listed files are there; the equal count catches a .par2 file missing
    // from the list.
    EXPECT_EQ(written.size(), par2::fixtures::par2FilesIn(dir / "fresh" / "nested").size());
    std::filesystem::copy_file(dir / "chunk.zst", dir / "fresh" / "nested" / "chunk.zst");
    EXPECT_EQ(
        runPar2("verify", {}, dir / "fresh" / "nested", dir / "fresh" / "nested" / "chunk.zst.par2").status,
        0);
}

TEST(Par2VerifyRepair, IntactIsSilentAndDamageIsOneWarning) {
    test::TempDir dir;
    makeChunkWithSet(dir.path(), "c.zst", 100000, 20);
    const auto set = dir / "c.zst.par2";

    // stderrOf hands back the captured text, so the lambda passes the verdict out through this
    // variable.
    bool result = false;
    EXPECT_EQ(stderrOf([&] { result = Par2::verify(set); }), "");
    EXPECT_TRUE(result);

    // 100000 bytes make 25 slices of 4096, and bytes 5000 to 5009 lie in the second one, so one
    // slice is lost. damage() flips bits with XOR: damaging the same bytes twice would restore
    // them.
    damage(dir / "c.zst", 5000, 10);
    std::string warning = stderrOf([&] { result = Par2::verify(set); });
    EXPECT_FALSE(result);
    EXPECT_EQ(countLines(warning), 1u) << warning;
    EXPECT_NE(warning.find("WARN  PAR2 verify: "), std::string::npos) << warning;
    // The warning names the set by file name alone, without its folder.
    EXPECT_NE(warning.find(" (c.zst.par2)\n"), std::string::npos) << warning;

    EXPECT_EQ(stderrOf([&] { result = Par2::repair(set); }), "");
    EXPECT_TRUE(result);
    // Repair's own verdict is not enough; a fresh verify reads the mended chunk from disk.
    EXPECT_TRUE(Par2::verify(set));

    // More damage than the set can mend: repair declines with one warning.
    for (std::size_t at = 0; at < 100000; at += 8192) damage(dir / "c.zst", at, 4);
    // Offsets 0, 8192 and so on up to 98304 hit every second slice, 13 of 25, far beyond what 20
    // percent redundancy can replace.
    warning = stderrOf([&] { result = Par2::repair(set); });
    EXPECT_FALSE(result);
    EXPECT_EQ(countLines(warning), 1u) << warning;
    EXPECT_NE(warning.find("WARN  PAR2 repair: "), std::string::npos) << warning;

    // A set that cannot be read is a warning and false, not an error.
    test::writeFile(dir / "bad.zst.par2", "not a recovery set");
    // With a chunk file present, the failure comes from the unreadable set and not from missing
    // data.
    test::writeFile(dir / "bad.zst", "data");
    warning = stderrOf([&] { result = Par2::verify(dir / "bad.zst.par2"); });
    EXPECT_FALSE(result);
    EXPECT_NE(warning.find("PAR2 verify could not read the set (bad.zst.par2): "), std::string::npos)
        << warning;
    warning = stderrOf([&] { result = Par2::repair(dir / "bad.zst.par2"); });
    EXPECT_FALSE(result);
    EXPECT_NE(warning.find("PAR2 repair could not use the set (bad.zst.par2): "), std::string::npos)
        << warning;
}

TEST(Par2Override, OnlyARegularFileIsTakenAndItIsReportedUnattested) {
    const BuiltInEngineAfter restore;
    test::TempDir dir;
    // A folder and an absent path are refused in the same words.
    EXPECT_EQ(errorOf([&] { Par2::setRecoveryEngineOverride(dir.path()); }),
              "--recovery-engine is not a file: " + dir.path().string());
    EXPECT_EQ(errorOf([&] { Par2::setRecoveryEngineOverride(dir / "absent"); }),
              "--recovery-engine is not a file: " + (dir / "absent").string());

    // Both refusals above must leave the built-in codec in place, so this reads the state after
    // them.
    Par2EngineInfo info = Par2::engineInfo();
    EXPECT_EQ(info.path, "");
    EXPECT_EQ(info.sha256, "");
    EXPECT_EQ(info.authenticode, "built-in");
    EXPECT_TRUE(info.attested);
    EXPECT_FALSE(info.user_override);
    EXPECT_EQ(
        info.detail,
        "Tolvane's own PAR2 engine, version 2.5.1. No external recovery executable is used or required.");

    // Needs /usr/bin/par2 as a regular file on the machine. The warning is written when the
    // override is set, before the program has run at all.
    const std::string warning = stderrOf([] { Par2::setRecoveryEngineOverride("/usr/bin/par2"); });
    EXPECT_NE(warning.find(
                  "WARN  UNATTESTED external recovery engine given: /usr/bin/par2. It verifies and repairs "
                  "recovery data in place of Tolvane's own PAR2 engine, so those results come from software "
                  "Tolvane did not build; recovery data is always built by Tolvane's own engine.\n"),
              std::string::npos)
        << warning;
    info = Par2::engineInfo();
    EXPECT_EQ(info.path, "/usr/bin/par2");
    EXPECT_EQ(info.authenticode, "unattested");
    EXPECT_FALSE(info.attested);
    EXPECT_TRUE(info.user_override);
    EXPECT_EQ(
        info.detail,
        "user-supplied external recovery engine; it verifies and repairs in place of Tolvane's own engine, "
        "which still builds recovery data");

    // Done by hand although the guard would do it too, because the return to the built-in codec is
    // itself under test.
    Par2::setRecoveryEngineOverride({});
    EXPECT_EQ(Par2::engineInfo().authenticode, "built-in");
    EXPECT_TRUE(Par2::engineInfo().attested);
}

TEST(Par2Override, RunsTheProgramInTheSetsFolderWithTheDataFolderAsBase) {
    const BuiltInEngineAfter restore;
    test::TempDir dir;
    const auto archive = dir / "archive";
    std::filesystem::create_directories(archive / "recovery");
    test::writeFile(archive / "a.zst", "chunk beside the archive root");
    test::writeFile(archive / "recovery" / "a.zst.par2", "set");
    test::writeFile(archive / "recovery" / "b.zst", "chunk inside the recovery folder");
    test::writeFile(archive / "recovery" / "b.zst.par2", "set");

    // The program records its folder and words, and exits with the status in a file.
    const auto script = dir / "engine.sh";
    // The script appends one line per call: working folder, number of arguments, then the first
    // three. Recording the number makes an extra argument show up as a mismatch.
    const auto log = dir / "calls";
    test::writeFile(script, "#!/bin/sh\necho \"$PWD|$#|$1|$2|$3\" >> " + log.string() + "\nexit $(cat " +
                                (dir / "status").string() + ")\n");
    ::chmod(script.c_str(), 0755);
    Par2::setRecoveryEngineOverride(script);

    // Exit status 0 becomes true, while 1 and 2 become false. The -B argument follows the chunk:
    // the archive folder for a.zst, the recovery folder for b.zst. `line` omits the working
    // folder, which is the set's own folder in each case and is put in front below.
    const struct {
        const char* status;
        const char* set;
        bool repair;
        bool result;
        std::string line;
    } cases[] = {
        {"0", "a.zst.par2", false, true, "|3|verify|-B" + archive.string() + "|a.zst.par2"},
        {"1", "a.zst.par2", false, false, "|3|verify|-B" + archive.string() + "|a.zst.par2"},
        {"0", "b.zst.par2", true, true, "|3|repair|-B" + (archive / "recovery").string() + "|b.zst.par2"},
        {"2", "b.zst.par2", true, false, "|3|repair|-B" + (archive / "recovery").string() + "|b.zst.par2"},
    };
    for (const auto& c : cases) {
        test::writeFile(dir / "status", c.status);
        // The script appends, so the log of the previous case must go first. Removing an absent
        // file is no error, which covers the first round.
        std::filesystem::remove(log);
        const auto set = archive / "recovery" / c.set;
        EXPECT_EQ(c.repair ? Par2::repair(set) : Par2::verify(set), c.result) << c.line;
        // An exact match on the whole log also proves that the program ran once, not twice.
        EXPECT_EQ(test::readFile(log), (archive / "recovery").string() + c.line + "\n");
    }
}

// The same judgement from Debian's par2 as from the built-in codec, for each
// state of a chunk and for verify and repair alike.
TEST(Par2Override, Par2GivesTheVerdictsOfTheBuiltInCodec) {
    const BuiltInEngineAfter restore;
    test::TempDir dir;
    enum class State { intact, repairable, unrepairable };
    // Repairing an intact chunk counts as success, hence true for both verdicts in the first row.
    const struct {
        State state;
        bool verified;
        bool repaired;
    } cases[] = {
        {State::intact, true, true}, {State::repairable, false, true}, {State::unrepairable, false, false}};

    int run = 0;
    for (const auto& c : cases) {
        for (const bool external : {false, true}) {
            for (const bool repair : {false, true}) {
                // Repair rewrites the chunk, so each of the 12 combinations gets its own folder
                // and starts from fresh files.
                const auto folder = dir / std::to_string(run++);
                makeChunkWithSet(folder, "c.zst", 120000, 10);  // 30 slices, 3 recovery slices
                // Bytes 70000 to 70099 fall inside the single slice from 69632 to 73727: one loss
                // against three recovery slices.
                if (c.state == State::repairable) damage(folder / "c.zst", 70000, 100);
                // Ten offsets 12000 apart land in ten different slices, more than the three
                // recovery slices can replace.
                if (c.state == State::unrepairable)
                    for (std::size_t at = 0; at < 120000; at += 12000) damage(folder / "c.zst", at, 8);
                // Set in each round, because the empty path also has to undo the override left by
                // an earlier external run.
                Par2::setRecoveryEngineOverride(external ? std::filesystem::path("/usr/bin/par2")
                                                         : std::filesystem::path());
                const bool result =
                    repair ? Par2::repair(folder / "c.zst.par2") : Par2::verify(folder / "c.zst.par2");
                EXPECT_EQ(result, repair ? c.repaired : c.verified)
                    << "state " << static_cast<int>(c.state) << (external ? " par2 " : " built-in ")
                    << (repair ? "repair" : "verify");
                if (repair && c.repaired) {
                    // The built-in codec checks the outcome of both engines, so a repair by par2
                    // is not accepted on its exit status alone.
                    Par2::setRecoveryEngineOverride({});
                    EXPECT_TRUE(Par2::verify(folder / "c.zst.par2"))
                        << "repaired by " << (external ? "par2" : "us");
                }
            }
        }
    }
}

TEST(Par2Layout, RecoveryFolderAndVolumesAreFoundOnlyWhenReallyThere) {
    test::TempDir dir;
    EXPECT_FALSE(Par2::usesLegacyRecoveryFolder(dir.path()));
    EXPECT_EQ(Par2::recoveryDirectory(dir.path()), dir.path());
    // The name alone is not enough: a plain file called recovery must not switch the layout.
    test::writeFile(dir / "recovery", "a file, not a folder");
    EXPECT_FALSE(Par2::usesLegacyRecoveryFolder(dir.path()));
    std::filesystem::remove(dir / "recovery");
    std::filesystem::create_directory(dir / "recovery");
    EXPECT_TRUE(Par2::usesLegacyRecoveryFolder(dir.path()));
    EXPECT_EQ(Par2::recoveryDirectory(dir.path()), dir / "recovery");

    // A volume counts when it is a non-empty regular file that carries this chunk's name and ends
    // in .par2; an index by itself does not. In the fifth case the empty volume must not hide the
    // good one beside it.
    const struct {
        std::vector<std::pair<std::string, std::string>> files;
        bool found;
    } cases[] = {
        {{}, false},
        {{{"c.zst.par2", "index"}}, false},
        {{{"c.zst.vol0+1.par2", ""}}, false},
        {{{"c.zst.vol0+1.par2", "v"}}, true},
        {{{"c.zst.par2", "index"}, {"c.zst.vol0+1.par2", ""}, {"c.zst.vol1+2.par2", "v"}}, true},
        {{{"c.zst.vol0+1.par2.partial", "v"}}, false},
        {{{"d.zst.vol0+1.par2", "v"}}, false},
        {{{"c.zst.vol0+1.par2/", ""}}, false},  // a folder of that name
    };
    int run = 0;
    for (const auto& c : cases) {
        const auto folder = dir / ("case" + std::to_string(run++));
        std::filesystem::create_directory(folder);
        for (const auto& [name, contents] : c.files) {
            // A trailing slash in the table marks a folder; it is cut off before the folder is
            // made.
            if (name.ends_with("/"))
                std::filesystem::create_directory(folder / name.substr(0, name.size() - 1));
            else
                test::writeFile(folder / name, contents);
        }
        // `run` was already increased when the folder was named, so a failure in folder case0 is
        // reported as 1.
        EXPECT_EQ(Par2::hasRecoveryVolume(folder, "c.zst"), c.found) << run;
    }
    // A folder that does not exist gives false rather than an exception.
    EXPECT_FALSE(Par2::hasRecoveryVolume(dir / "absent", "c.zst"));
}

// With the index file lost, the chunk's set is named by a volume, beside the
// chunk or in the older recovery folder, and repair through the facade works.
TEST(Par2Layout, ALostIndexLeavesTheSetNamedByAVolume) {
    for (const bool legacy : {false, true}) {
        test::TempDir dir;
        makeChunkWithSet(dir.path(), "c.zst", 100000, 20);
        std::filesystem::path folder = dir.path();
        // Moves just the .par2 files. The chunk stays one level up, so assess and repair have to
        // find it in the parent of the set's folder.
        if (legacy) {
            folder = dir / "recovery";
            std::filesystem::create_directory(folder);
            for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
                if (entry.path().extension() == ".par2")
                    std::filesystem::rename(entry.path(), folder / entry.path().filename());
        }
        // While the index exists it names the set; the volume is the fallback tested next.
        EXPECT_EQ(Par2::recoverySetFile(folder, "c.zst"), folder / "c.zst.par2");
        std::filesystem::remove(folder / "c.zst.par2");
        const std::filesystem::path volume = Par2::recoverySetFile(folder, "c.zst");
        ASSERT_EQ(volume.parent_path(), folder);
        EXPECT_TRUE(volume.filename().string().starts_with("c.zst.vol")) << volume;

        const std::string original = test::readFile(dir / "c.zst");
        damage(dir / "c.zst", 5000, 10);
        // assess tells apart what verify reports as a plain false: damage the set can mend and
        // damage it cannot.
        EXPECT_EQ(Par2::assess(volume), Par2::SetHealth::repairable);
        EXPECT_TRUE(Par2::repair(volume)) << legacy;
        // Compared inside EXPECT_TRUE so that a failure does not print 100000 bytes of binary
        // data.
        EXPECT_TRUE(test::readFile(dir / "c.zst") == original) << legacy;
        EXPECT_EQ(Par2::assess(volume), Par2::SetHealth::intact);
        // Again 13 of the 25 slices are hit, too many for this set, so the verdict moves from
        // intact to damaged.
        for (std::size_t at = 0; at < 100000; at += 8192) damage(dir / "c.zst", at, 4);
        EXPECT_EQ(Par2::assess(volume), Par2::SetHealth::damaged);
    }
    test::TempDir empty;
    test::writeFile(empty / "c.zst.vol0+1.par2", "");
    // An empty volume cannot stand for the set, so the result is an empty path.
    EXPECT_EQ(Par2::recoverySetFile(empty.path(), "c.zst"), std::filesystem::path());
}

// A cancel ends a creation at the codec's next progress report, before the
// caller hears of it and before any file is written.
TEST(Par2Create, CancelEndsTheCreationAtItsNextReport) {
    // The style flag is global to the test program, so the old value is kept and put back at the
    // end. The threadsafe style runs the test binary anew for the child instead of continuing from
    // a bare fork, which matters once threads exist.
    const std::string previousStyle = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    EXPECT_EXIT(
        {
            installCancelHandler();
            // One thread reports every few slices; with more, the others may take every tile.
            Par2::setCreateThreads(1);
            int reportsAfterCancel = 0;
            bool cancelled = false;
            std::string message;
            try {
                // 1 MiB at 100 percent gives 256 source slices, enough work for the codec to have
                // more to report after the first call.
                Par2::createFromBytes(
                    dir / "out", "c.zst", randomBytes(1 << 20, 9), 100,
                    [&](double) {
                        // The first report raises SIGINT, and raise() returns after the handler
                        // has run, so the cancel is already noted when the codec next reports. A
                        // further call to this lambda would raise the count above the expected 0.
                        if (cancelled) ++reportsAfterCancel;
                        cancelled = true;
                        std::raise(SIGINT);
                    },
                    nullptr);
            } catch (const CancelledError& e) {
                // The child can pass its findings on only through standard error and its exit
                // status. The line printed below joins the message, the late reports and the
                // empty-folder check, and the pattern expects 0 and 1 for the last two.
                message = e.what();
            }
            const bool nothingWritten = std::filesystem::is_empty(dir / "out");
            std::fprintf(stderr, "%s|%d|%d\n", message.c_str(), reportsAfterCancel, nothingWritten ? 1 : 0);
            test::endDeathTestChild(0);
        },
        testing::ExitedWithCode(0), "cancelled by user during PAR2 creation\\|0\\|1");
    GTEST_FLAG_SET(death_test_style, previousStyle);
}

}  // namespace
}  // namespace tvn
