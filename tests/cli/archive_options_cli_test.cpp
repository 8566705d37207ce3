/*
 * Checks how the archive command parses its options, validates them and prompts for missing ones,
 * with drive listing and capture replaced by callbacks. Parser cases go through parse, and range
 * cases pass its result on to checkNamedSourceOptions. Prompt cases use Session, which feeds
 * scripted answers to runArchiveCommand and records the options that reach the capture callback.
 * optionsErrorOf turns a thrown ToolError into its text, so refusals are compared as strings.
 * Answers are read in prompt order, so adding, dropping or moving a prompt shifts the scripts
 * here.
 */
#include "cli/archive_options_cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "util/errors.h"
#include "util/porcelain.h"
#include "util/text.h"

namespace tvn {
namespace {

// Puts the program and command words in front, so the options under test begin at index 2, as they
// would on a real command line.
Words archiveWords(const std::vector<std::string>& options) {
    Words words{"tolvane-cli", "archive"};
    for (const std::string& o : options) words.push_back(o);
    return words;
}

// Runs the parser alone, without range checks, so out-of-range values such as a zstd level of -1
// come back unchanged. Pass named to learn whether the words chose a source; a ToolError from the
// parser leaves *named untouched.
ArchiveOptions parse(const std::vector<std::string>& options, bool* named = nullptr) {
    const Words words = archiveWords(options);
    bool sourceNamed = false;
    ArchiveOptions o = parseArchiveOptions(words.size(), words, sourceNamed);
    if (named != nullptr) *named = sourceNamed;
    return o;
}

// Returns the message of a ToolError, or an empty string when the call finishes normally, so a
// table can use "" to mean accepted. Other exception types are not caught here and fail the test.
std::string optionsErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ToolError& e) {
        return e.what();
    }
    return "";
}

// Besides one row per plain option, the table fixes some rules. A value may look like an option,
// so --label takes "--notes" as its text. When an option is repeated, the later one wins. The size
// rows sit at the top of 64 bits: 17592186044415 is 2^44 - 1, and shifted left by 20 it gives 2^64
// - 2^20, which still fits.
TEST(ArchiveOptionParser, EveryOptionSetsItsField) {
    const struct {
        // Words after "tolvane-cli archive", with an option and its value as separate entries.
        std::vector<std::string> words;
        // Looks at the field the row is about, and in a few rows also at a neighbour that must
        // keep its default.
        std::function<bool(const ArchiveOptions&)> holds;
        const char* what;
    } cases[] = {
        {{"--drive", "7"}, [](const ArchiveOptions& o) { return o.driveNumber == 7; }, "drive"},
        {{"--from-image", "/img/a b.E01"},
         [](const ArchiveOptions& o) { return o.sourceImage == "/img/a b.E01"; },
         "image"},
        {{"--map", "x.map"}, [](const ArchiveOptions& o) { return o.mapFile == "x.map"; }, "map"},
        {{"--out", "/arch"}, [](const ArchiveOptions& o) { return o.outputDirectory == "/arch"; }, "out"},
        {{"--label", "--notes"},
         [](const ArchiveOptions& o) { return o.label == "--notes" && o.notes.empty(); },
         "label"},
        {{"--notes", "n"}, [](const ArchiveOptions& o) { return o.notes == "n"; }, "notes"},
        {{"--owner", "Ada"}, [](const ArchiveOptions& o) { return o.provenance.owner == "Ada"; }, "owner"},
        {{"--computer", "T60"},
         [](const ArchiveOptions& o) { return o.provenance.computer == "T60"; },
         "computer"},
        {{"--in-use-from", "2006"},
         [](const ArchiveOptions& o) { return o.provenance.in_use_from == "2006"; },
         "from"},
        {{"--in-use-to", "2014"},
         [](const ArchiveOptions& o) { return o.provenance.in_use_to == "2014"; },
         "to"},
        {{"--why-archived", "w"},
         [](const ArchiveOptions& o) { return o.provenance.why_archived == "w"; },
         "why"},
        {{"--contents-summary", "c"},
         [](const ArchiveOptions& o) { return o.provenance.contents_summary == "c"; },
         "contents"},
        {{"--provenance-dir", "/p"},
         [](const ArchiveOptions& o) { return o.provenanceDirectory == "/p"; },
         "prov dir"},
        {{"--zstd-level", "19"}, [](const ArchiveOptions& o) { return o.zstdLevel == 19; }, "level"},
        {{"--zstd-level", "-1"},
         [](const ArchiveOptions& o) { return o.zstdLevel == -1; },
         "level left to validation"},
        {{"--zstd-threads", "4"}, [](const ArchiveOptions& o) { return o.zstdThreads == 4; }, "threads"},
        {{"--zstd-long", "off"},
         [](const ArchiveOptions& o) { return o.longDistanceMode == LongDistanceMode::off; },
         "long"},
        {{"--frame-span-mib", "0"},
         [](const ArchiveOptions& o) { return o.frameSpanBytes == 0; },
         "one frame a chunk"},
        {{"--frame-span-mib", "17592186044415"},
         [](const ArchiveOptions& o) { return o.frameSpanBytes == 17592186044415ULL << 20; },
         "largest span"},
        {{"--chunk-size-gib", "17179869183"},
         [](const ArchiveOptions& o) { return o.chunkSizeBytes == 17179869183ULL << 30; },
         "largest chunk"},
        {{"--chunk-size-gib", "1"},
         [](const ArchiveOptions& o) { return o.chunkSizeBytes == 1u << 30; },
         "chunk"},
        {{"--par2-redundancy", "10"},
         [](const ArchiveOptions& o) { return o.par2RedundancyPercent == 10; },
         "par2"},
        {{"--skip-par2"},
         [](const ArchiveOptions& o) { return o.skipPar2 && o.par2RedundancyPercent == 100; },
         "skip par2"},
        {{"--recovery-data", "later"}, [](const ArchiveOptions& o) { return o.skipPar2; }, "later"},
        {{"--recovery-data", "later", "--recovery-data", "now"},
         [](const ArchiveOptions& o) { return !o.skipPar2; },
         "later then now"},
        {{"--skip-par2", "--recovery-data", "now"},
         [](const ArchiveOptions& o) { return !o.skipPar2; },
         "skip then now"},
        {{"--skip-verify"}, [](const ArchiveOptions& o) { return o.skipVerify; }, "skip verify"},
        {{"--allow-system-drive"}, [](const ArchiveOptions& o) { return o.allowSystemDrive; }, "system"},
        {{"--allow-destination-on-source"},
         [](const ArchiveOptions& o) { return o.allowDestinationOnSource; },
         "dest"},
        {{"--allow-low-space"}, [](const ArchiveOptions& o) { return o.allowLowSpace; }, "space"},
        {{"--allocation-priority"}, [](const ArchiveOptions& o) { return o.allocationPriority; }, "priority"},
        {{"--rescue", "aggressive"},
         [](const ArchiveOptions& o) { return o.rescueMode == RescueMode::thorough; },
         "rescue"},
        {{"--max-consecutive-failures", "0"},
         [](const ArchiveOptions& o) { return o.maxConsecutiveFailures == 0; },
         "failures"},
        {{"--consistency", "live"},
         [](const ArchiveOptions& o) { return o.consistencyMode == SourceConsistencyMode::live; },
         "consistency"},
        {{"--snapshot-bitlocker", "unlocked"},
         [](const ArchiveOptions& o) { return o.snapshotUnlockedBitlocker; },
         "unlocked"},
        {{"--snapshot-bitlocker", "unlocked", "--snapshot-bitlocker", "raw"},
         [](const ArchiveOptions& o) { return !o.snapshotUnlockedBitlocker; },
         "raw wins last"},
        {{"--skip-drive-health"}, [](const ArchiveOptions& o) { return o.skipDriveHealth; }, "health"},
        {{"--signer", "AB:CD"}, [](const ArchiveOptions& o) { return o.signer == "AB:CD"; }, "signer"},
        {{"--drive", "1", "--drive", "2"},
         [](const ArchiveOptions& o) { return o.driveNumber == 2; },
         "later drive wins"},
        {{"--label", "a", "--label", "b"},
         [](const ArchiveOptions& o) { return o.label == "b"; },
         "later label wins"},
    };
    for (const auto& c : cases) {
        // Declared outside the assertion because the macro runs its statement in an inner block,
        // and the result is needed afterwards.
        ArchiveOptions o;
        // A throw ends the whole test here, since there would be no parsed options to examine; a
        // wrong field below is reported and the loop goes on.
        ASSERT_NO_THROW(o = parse(c.words)) << c.what;
        EXPECT_TRUE(c.holds(o)) << c.what;
    }
}

TEST(ArchiveOptionParser, SourceNamedOnlyByDriveOrImage) {
    // Starts as true so that the false expected below has to be written by parse and cannot be a
    // leftover initial value.
    bool named = true;
    parse({"--out", "/a", "--map", "m"}, &named);
    EXPECT_FALSE(named);
    // The parser accepts -1 as a drive number, so the flag has to record that the option was
    // present; it cannot be worked out from the value. The same holds for the empty image path
    // below.
    parse({"--drive", "-1"}, &named);
    EXPECT_TRUE(named);  // whatever the value
    parse({"--from-image", ""}, &named);
    EXPECT_TRUE(named);
}

// Words are handled from left to right and the first bad one decides the message, which is why the
// two rows mixing --bogus with "maybe" expect different errors. The limits are one step above the
// largest accepted sizes: 17179869184 GiB is 2^34 * 2^30 = 2^64 bytes, one more than 64 bits can
// hold.
TEST(ArchiveOptionParser, RefusesWithTheFirstWrongWord) {
    const struct {
        std::vector<std::string> words;
        const char* message;
    } cases[] = {
        {{"--bogus"}, "unknown argument: --bogus"},
        {{"--drive", "2", "--bogus", "--zstd-long", "maybe"}, "unknown argument: --bogus"},
        {{"--zstd-long", "maybe", "--bogus"},
         "invalid long-distance matching mode 'maybe' (expected auto, on, or off)"},
        {{"/dev/sdb"}, "unknown argument: /dev/sdb"},
        {{"--drive", "3x"}, "invalid integer for --drive: 3x"},
        {{"--drive"}, "missing value for --drive"},
        {{"--out"}, "missing value for --out"},
        {{"--chunk-size-gib", "0"}, "--chunk-size-gib is out of range"},
        {{"--chunk-size-gib", "17179869184"}, "--chunk-size-gib is out of range"},
        {{"--chunk-size-gib", "-1"}, "invalid integer for --chunk-size-gib: -1"},
        {{"--frame-span-mib", "17592186044416"}, "--frame-span-mib is out of range"},
        {{"--max-consecutive-failures", "-1"}, "--max-consecutive-failures cannot be negative"},
        {{"--recovery-data", "soon"}, "--recovery-data must be now or later"},
        {{"--snapshot-bitlocker", "open"}, "--snapshot-bitlocker must be raw or unlocked"},
        {{"--rescue", "Gentle"}, "unknown rescue mode 'Gentle' (expected none, gentle, or thorough)"},
        {{"--consistency", "Live"}, "unsupported source consistency mode: Live"},
        {{"--zstd-level", "+3"}, "invalid integer for --zstd-level: +3"},
    };
    // The parsed result is dropped because just the refusal matters. No range check runs here, so
    // these messages come from parsing itself.
    for (const auto& c : cases) EXPECT_EQ(optionsErrorOf([&] { parse(c.words); }), c.message) << c.words[0];
}

// These values all parse, and the refusal comes from the later check. Both kinds of source share
// one message about --out. A zstd level of 0 passes, hence its empty expected text. A chunk of 1
// GiB is 1024 MiB, so a frame span of 1025 MiB is the smallest whole value that exceeds it.
TEST(ArchiveOptionParser, NamedSourceNeedsAnOutputFolderThenValidRanges) {
    const struct {
        std::vector<std::string> words;
        const char* message;
    } cases[] = {
        {{"--drive", "2"}, "--out is required when using --drive"},
        {{"--from-image", "x"}, "--out is required when using --drive"},
        {{"--drive", "2", "--out", "/a", "--zstd-level", "23"}, "--zstd-level must be between 1 and 22"},
        {{"--drive", "2", "--out", "/a", "--zstd-level", "0"}, ""},
        {{"--drive", "2", "--out", "/a", "--zstd-threads", "65"}, "--zstd-threads must be at most 64"},
        {{"--drive", "2", "--out", "/a", "--chunk-size-gib", "1", "--frame-span-mib", "1025"},
         "--frame-span-mib must not exceed the chunk size; use 0 for one frame per chunk"},
        {{"--drive", "2", "--out", "/a", "--par2-redundancy", "0"},
         "--par2-redundancy must be between 1 and 100"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(optionsErrorOf([&] { checkNamedSourceOptions(parse(c.words)); }), c.message);
}

// The interactive mode, driven through string streams.
struct Session {
    // What the fake drive listing returns, by copy. Fill it before run; left empty, it stands for
    // a machine without drives.
    std::vector<DriveInfo> drives;
    // One entry per capture started, in order. An empty vector is how tests prove that a cancelled
    // or refused run went no further.
    std::vector<ArchiveOptions> captures;
    // The command gets pointers to both streams, so they live in the Session and can still be
    // inspected after run returns or throws.
    std::istringstream in;
    std::ostringstream out;

    // Returns the command's exit status and lets its ToolError pass through to the caller.
    // Captures and output pile up if the same Session runs twice.
    int run(const std::string& answers, const std::vector<std::string>& options = {}) {
        // Replacing the text does not reset the stream's end-of-file or fail flags. A Session
        // whose earlier run hit the end of its input therefore cannot read new answers; use a
        // fresh one.
        in.str(answers);
        ArchiveCommandServices services;
        services.enumerateDrives = [this] { return drives; };
        // Stands in for the real capture: it records the final options and returns a fixed path,
        // so nothing is imaged.
        services.runArchive = [this](const ArchiveOptions& o) {
            captures.push_back(o);
            return std::filesystem::path("/archives/new");
        };
        services.in = &in;
        services.out = &out;
        return runArchiveCommand(archiveWords(options), services);
    }
};

// The numbers 3, 7 and 12 leave gaps on purpose of the prompt tests: 5 lies within the accepted
// range yet names no drive. The prompt text quotes the lowest and highest of them, so changing a
// number here changes expected messages too.
std::vector<DriveInfo> machineDrives() {
    DriveInfo system, usb, card;
    system.number = 3;
    system.model = "Samsung SSD 870";
    system.serial = "S5Y1NJ0";
    system.bus = "SATA";
    // Sizes are shown in binary units with two decimals: 500107862016 / 2^30 gives 465.76 GiB, and
    // the USB drive's 2000398934016 / 2^40 gives 1.82 TiB.
    system.sizeBytes = 500107862016;
    system.isSystemDrive = true;
    // No serial is set for this drive or the card, which exercises the blank SERIAL column in the
    // listing.
    usb.number = 7;
    usb.model = "WD Elements";
    usb.bus = "USB";
    usb.sizeBytes = 2000398934016;
    card.number = 12;
    card.model = "SD Card";
    card.bus = "SD";
    card.sizeBytes = 31914983424;
    card.removable = true;
    return {system, usb, card};
}

TEST(InteractiveArchive, ChoosesADriveAndStartsTheCapture) {
    Session s;
    s.drives = machineDrives();
    // After the drive answers, the script gives the output folder, the label, an empty line for no
    // notes, and an empty line that accepts the default yes. "007" is accepted as drive 7,
    // although " 7" is refused for its leading blank.
    EXPECT_EQ(s.run(" 7\nabc\n99\n007\n/backup\nWD\n\n\n", {"--zstd-level", "5", "--allow-system-drive"}), 0);
    const std::string out = s.out.str();
    EXPECT_NE(out.find("\n=== Tolvane \u2014 Interactive Mode ===\n\nAvailable drives:\n\n"
                       "  NUM   SIZE       BUS        SERIAL               MODEL\n"
                       "  ---   ----       ---        ------               -----\n"
                       "  3     465.76 GiB SATA       S5Y1NJ0              Samsung SSD 870 [SYSTEM]\n"
                       "  7     1.82 TiB   USB                             WD Elements\n"
                       "  12    29.72 GiB  SD                              SD Card [REMOVABLE]\n\n"),
              std::string::npos)
        << out;
    // Three wrong answers (a leading blank, letters, out of range), each asked again.
    std::size_t asked = 0;
    // Resuming one character past the last match moves the search on to the next prompt; resuming
    // at the match itself would loop forever.
    for (std::size_t at = out.find("Select drive number: "); at != std::string::npos;
         at = out.find("Select drive number: ", at + 1))
        ++asked;
    // Three refusals plus the accepted "007".
    EXPECT_EQ(asked, 4u);
    EXPECT_NE(out.find("  Enter a number between 3 and 12.\n"), std::string::npos);
    EXPECT_NE(out.find("\n  Selected: disk7 -- WD Elements (1.82 TiB)\n\n"), std::string::npos);
    // The expected summary stops before the thread count and resumes after it in the next check,
    // so the test does not depend on that number.
    EXPECT_NE(out.find("  --- Summary ---\n  Drive:  disk7 -- WD Elements\n  Size:   1.82 TiB\n"
                       "  Output: /backup\n  Label:  WD\n  Compression: zstd level 5, "),
              std::string::npos)
        << out;
    EXPECT_NE(
        out.find(" threads, long-distance matching on\n  PAR2 redundancy: 100%\n\nStart archive? [Y/n]: \n"),
        std::string::npos);
    ASSERT_EQ(s.captures.size(), 1u);
    const ArchiveOptions& o = s.captures[0];
    EXPECT_EQ(o.driveNumber, 7);
    EXPECT_EQ(o.outputDirectory, "/backup");
    EXPECT_EQ(o.label, "WD");
    EXPECT_EQ(o.notes, "");
    EXPECT_EQ(o.zstdLevel, 5);
    EXPECT_FALSE(o.allowSystemDrive);  // the chosen drive is not the system drive
    // With no --consistency given, a drive that is not the system drive stays strict; the system
    // drive test expects live for the same missing option.
    EXPECT_EQ(o.consistencyMode, SourceConsistencyMode::strict);
}

TEST(InteractiveArchive, SystemDriveNeedsAYesAndReadsLive) {
    Session declined;
    declined.drives = machineDrives();
    // The empty second answer takes the default of [y/N], which is no. Declining counts as a
    // normal end, so the status is still 0.
    EXPECT_EQ(declined.run("3\n\n"), 0);
    EXPECT_NE(declined.out.str().find(
                  "\n  WARNING: Drive 3 is the SYSTEM drive.\n  Imaging a live system drive may "
                  "produce an inconsistent image.\n\n  Proceed anyway? [y/N]: Cancelled.\n"),
              std::string::npos)
        << declined.out.str();
    EXPECT_TRUE(declined.captures.empty());

    Session accepted;
    accepted.drives = machineDrives();
    // With --out and --label given, those two prompts are skipped, so the third answer goes to the
    // notes and the fourth starts the capture.
    EXPECT_EQ(accepted.run("3\nyes\nnotes here\ny\n", {"--out", "/given", "--label", "L"}), 0);
    const std::string out = accepted.out.str();
    EXPECT_NE(out.find("  Output directory: /given\n"), std::string::npos);
    EXPECT_EQ(out.find("Label (short name"), std::string::npos);  // given on the command line
    ASSERT_EQ(accepted.captures.size(), 1u);
    // The typed yes has the effect of --allow-system-drive, which was not passed here.
    EXPECT_TRUE(accepted.captures[0].allowSystemDrive);
    EXPECT_EQ(accepted.captures[0].consistencyMode, SourceConsistencyMode::live);
    EXPECT_EQ(accepted.captures[0].label, "L");

    Session snapshot;
    snapshot.drives = machineDrives();
    // An explicit --consistency survives the choice of the system drive; the switch to live
    // applies when the option is absent.
    EXPECT_EQ(snapshot.run("3\nY\n/o\nl\nn\n\n", {"--consistency", "snapshot"}), 0);
    ASSERT_EQ(snapshot.captures.size(), 1u);
    EXPECT_EQ(snapshot.captures[0].consistencyMode, SourceConsistencyMode::snapshot);
}

TEST(InteractiveArchive, CancelsGapsAndEndOfInput) {
    Session cancelled;
    cancelled.drives = machineDrives();
    // The answers are drive 12, an empty line for the default folder, a label, no notes, and a
    // refusal at the final question.
    EXPECT_EQ(cancelled.run("12\n\nlabel\n\nno\n"), 0);
    EXPECT_TRUE(cancelled.captures.empty());
    EXPECT_NE(cancelled.out.str().find("Start archive? [Y/n]: Cancelled.\n"), std::string::npos);
    // The default output folder is the current one.
    EXPECT_NE(cancelled.out.str().find("  Output: " + std::filesystem::current_path().string() + "\n"),
              std::string::npos);

    Session gap;
    gap.drives = machineDrives();
    // 5 passes the range test of 3 to 12 but matches no listed drive, so the command fails at once
    // and does not ask again.
    EXPECT_EQ(optionsErrorOf([&] { gap.run("5\n"); }), "drive 5 not found");

    Session none;
    EXPECT_EQ(optionsErrorOf([&] { none.run(""); }), "no physical drives found");

    // Closed input never starts a capture and never asks forever.
    const char* const endings[] = {"", "abc\n", "7\n", "7\n/o\n", "7\n/o\nl\nn\n", "3\n"};
    // The scripts run dry at different prompts: the drive number, the same question after a
    // refused "abc", the output folder, the label, the final start question, and the system drive
    // confirmation. End of input must stay distinct from an empty line, which would accept a
    // default and, at the start question, begin a capture.
    for (const char* answers : endings) {
        Session ended;
        ended.drives = machineDrives();
        EXPECT_EQ(optionsErrorOf([&] { ended.run(answers); }),
                  "input ended before an answer was given; pass --drive and --out to archive without prompts")
            << answers;
        EXPECT_TRUE(ended.captures.empty()) << answers;
    }
}

TEST(InteractiveArchive, NamedSourceRunsDirectlyAndBadOptionsStopFirst) {
    Session direct;
    // With no input at all, a prompt would end in the end-of-input error, so a status of 0 shows
    // that none was reached. The empty output below confirms it.
    EXPECT_EQ(direct.run("", {"--from-image", "/img/disk.raw", "--out", "/arch"}), 0);
    ASSERT_EQ(direct.captures.size(), 1u);
    EXPECT_EQ(direct.captures[0].sourceImage, "/img/disk.raw");
    EXPECT_EQ(direct.out.str(), "");

    Session wrong;
    wrong.drives = machineDrives();
    // Ranges of an interactive capture are checked once the user has answered.
    EXPECT_EQ(optionsErrorOf([&] {
                  // The script answers all the prompts, including the final yes, so the refused
                  // thread count is the one thing that keeps the capture from starting.
                  wrong.run("7\n/o\nl\nn\n\n", {"--zstd-threads", "65"});
              }),
              "--zstd-threads must be at most 64");
    EXPECT_TRUE(wrong.captures.empty());
    // "7" alone would run out of input at the next prompt, so getting the option error shows that
    // the words are parsed before those questions.
    EXPECT_EQ(optionsErrorOf([&] { wrong.run("7\n", {"--bogus"}); }), "unknown argument: --bogus");
}

// The body runs in a child process, which keeps the porcelain switch from leaking into other
// tests. Passing --out alone names no source, so the command would have to prompt. Status 2 means
// the expected refusal was thrown; status 0 means the command returned, which fails the test.
TEST(InteractiveArchiveDeathTest, PorcelainModeRefusesPrompts) {
    EXPECT_EXIT(
        {
            porcelain::enable();
            Session s;
            s.drives = machineDrives();
            try {
                s.run("7\n", {"--out", "/a"});
            } catch (const ToolError& e) {
                // The message goes to standard error because EXPECT_EXIT matches its pattern
                // against that stream of the child.
                std::cerr << e.what();
                // Ends the child immediately, without running destructors or exit handlers set up
                // for the test program.
                std::_Exit(2);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(2),
        "interactive mode is not available with --porcelain; pass --drive and --out");
}

}  // namespace
}  // namespace tvn
