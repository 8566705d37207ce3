/*
 * Checks how capture options become the engine's word list, and how the archive folder is named.
 * Most tests start from one base set of options, change a field or two and compare the whole list
 * with the default one, so a missing, extra or misplaced word fails. The builder also has a
 * refusal step: values the engine would read as its own global options get a sentence for the
 * form, and building with them throws.
 */
#include "core/archive_command_builder.h"

#include <gtest/gtest.h>

#include "core/archive_option_catalog.h"

namespace tolvane {
namespace {

using Words = std::vector<std::string>;

// The smallest set that describes a capture: a drive and a folder. The other fields keep their
// defaults, so any further word in a result comes from the field a test changes.
ArchiveCommandOptions base() {
    ArchiveCommandOptions o;
    o.driveNumber = 3;
    o.outputDirectory = "/Volumes/Backup";
    return o;
}

// Compression level and frame span are written even at their defaults. Tests insert at three
// positions here: 5 is just after the folder, 7 just after the level, and 9 is the end.
const Words kDefaults = {"archive", "--drive",          "3",  "--out", "/Volumes/Backup", "--zstd-level",
                         "12",      "--frame-span-mib", "256"};

// Copies the default words and inserts the extra ones before position at, which must not exceed 9.
// For example, inserting at 5 puts a label between the folder and --zstd-level.
Words with(std::initializer_list<std::string> inserted, std::size_t at) {
    Words w = kDefaults;
    w.insert(w.begin() + static_cast<std::ptrdiff_t>(at), inserted);
    return w;
}

TEST(ArchiveCommandBuilder, WritesOnlyWhatDiffersFromTheEngineDefaults) {
    EXPECT_EQ(ArchiveCommandBuilder::build(base()), kDefaults);
    EXPECT_EQ(ArchiveCommandOptions(), ArchiveCommandOptions());

    // Thread count 0 and chunk size 4 are defaults and add no words, while a thread count of -1 is
    // passed on unchecked. Frame span 0 still appears, since that option is written whatever its
    // value. The label and signer are trimmed, including the Unicode space in the blank label, but
    // the output folder keeps its trailing blanks.
    const struct {
        const char* name;
        void (*change)(ArchiveCommandOptions&);
        Words expected;
    } cases[] = {
        {"label trimmed", [](ArchiveCommandOptions& o) { o.label = "  Old laptop \n"; },
         with({"--label", "Old laptop"}, 5)},
        {"label blank", [](ArchiveCommandOptions& o) { o.label = " \n \u2003\r\n"; }, kDefaults},
        {"out kept as held", [](ArchiveCommandOptions& o) { o.outputDirectory = "/Volumes/Backup  "; },
         Words{"archive", "--drive", "3", "--out", "/Volumes/Backup  ", "--zstd-level", "12",
               "--frame-span-mib", "256"}},
        {"threads 0", [](ArchiveCommandOptions& o) { o.zstdThreads = 0; }, kDefaults},
        {"threads -1", [](ArchiveCommandOptions& o) { o.zstdThreads = -1; },
         with({"--zstd-threads", "-1"}, 7)},
        {"long off", [](ArchiveCommandOptions& o) { o.zstdLongDistance = false; },
         with({"--zstd-long", "off"}, 7)},
        {"chunk 4", [](ArchiveCommandOptions& o) { o.chunkGib = 4; }, kDefaults},
        {"chunk 8", [](ArchiveCommandOptions& o) { o.chunkGib = 8; }, with({"--chunk-size-gib", "8"}, 7)},
        {"frame 0", [](ArchiveCommandOptions& o) { o.frameSpanMib = 0; },
         Words{"archive", "--drive", "3", "--out", "/Volumes/Backup", "--zstd-level", "12",
               "--frame-span-mib", "0"}},
        {"par2 50", [](ArchiveCommandOptions& o) { o.par2Redundancy = 50; },
         with({"--par2-redundancy", "50"}, 9)},
        {"system drive forces live", [](ArchiveCommandOptions& o) { o.isSystemDrive = true; },
         with({"--consistency", "live"}, 9)},
        {"system drive allowed",
         [](ArchiveCommandOptions& o) {
             // Both flags are needed for --allow-system-drive: the system flag alone gives just
             // the live mode, and the permission alone adds nothing. The requested best-effort
             // mode must give way to live on a system drive.
             o.isSystemDrive = true;
             o.allowSystemDrive = true;
             o.par2Redundancy = 50;
             o.rescueMode = "gentle";
             o.consistencyMode = "best-effort";
         },
         with({"--par2-redundancy", "50", "--allow-system-drive", "--rescue", "gentle", "--consistency",
               "live"},
              9)},
        {"allowed alone", [](ArchiveCommandOptions& o) { o.allowSystemDrive = true; }, kDefaults},
        {"rescue gentle", [](ArchiveCommandOptions& o) { o.rescueMode = "gentle"; },
         with({"--rescue", "gentle"}, 9)},
        {"rescue None as held", [](ArchiveCommandOptions& o) { o.rescueMode = "None"; },
         with({"--rescue", "None"}, 9)},
        {"best effort", [](ArchiveCommandOptions& o) { o.consistencyMode = "best-effort"; },
         with({"--consistency", "best-effort"}, 9)},
        {"skip health after consistency",
         [](ArchiveCommandOptions& o) {
             // The health switch must follow the consistency words, whatever else is set.
             o.consistencyMode = "live";
             o.captureDriveHealth = false;
         },
         with({"--consistency", "live", "--skip-drive-health"}, 9)},
        {"signer trimmed last",
         [](ArchiveCommandOptions& o) {
             // The signer is set first here and still has to come last, with its blanks removed.
             o.signerFingerprint = " ab12 ";
             o.captureDriveHealth = false;
         },
         with({"--skip-drive-health", "--signer", "ab12"}, 9)},
        {"signer blank", [](ArchiveCommandOptions& o) { o.signerFingerprint = "   "; }, kDefaults},
        {"negative drive", [](ArchiveCommandOptions& o) { o.driveNumber = -2; },
         Words{"archive", "--drive", "-2", "--out", "/Volumes/Backup", "--zstd-level", "12",
               "--frame-span-mib", "256"}},
    };
    for (const auto& c : cases) {
        // Every row starts from fresh options, so one change cannot leak into the next.
        ArchiveCommandOptions o = base();
        c.change(o);
        EXPECT_EQ(ArchiveCommandBuilder::build(o), c.expected) << c.name;
    }
}

TEST(ArchiveCommandBuilder, ProvenanceComesInFixedOrder) {
    ArchiveCommandOptions o = base();
    // The letters a to h give the expected position of each value in the output, so a swapped pair
    // is easy to see in a failure message.
    o.contentsSummary = "h";
    o.whyArchived = "g";
    o.inUseTo = "f";
    o.inUseFrom = "e";
    o.computer = "d";
    o.owner = "c";
    o.notes = "b";
    o.label = "a";
    EXPECT_EQ(ArchiveCommandBuilder::build(o),
              with({"--label", "a", "--notes", "b", "--owner", "c", "--computer", "d", "--in-use-from", "e",
                    "--in-use-to", "f", "--why-archived", "g", "--contents-summary", "h"},
                   5));
}

TEST(ArchiveCommandBuilder, CatalogueValuesAreWrittenUnchanged) {
    for (const auto& choice : ArchiveOptionCatalog::rescueModes()) {
        ArchiveCommandOptions o = base();
        o.rescueMode = choice.value;
        const Words words = ArchiveCommandBuilder::build(o);
        // Holds in both directions: "none" must add no words, and every other catalogue value must
        // add some.
        EXPECT_EQ(choice.value == "none", words == kDefaults) << choice.value;
    }
}

// A value that is exactly a global option word would be stripped by the engine
// wherever it stands, shifting every later word; the form refuses it.
// The archive folder's name as the engine makes it: the label as written, or
// else the model; every part kept to ASCII letters, digits, '-' and '_'.
TEST(ArchiveCommandBuilder, NamesTheArchiveFolderAsTheEngineDoes) {
    // A blank inside a name becomes a hyphen and other disallowed characters are dropped, so
    // "Grandma's laptop" gives Grandmas-laptop. In "Fotos – 2003/2004" the dash vanishes between
    // two blanks, leaving two hyphens, and the slash joins the years. A part with nothing left
    // becomes "unknown". The model is not trimmed: two blanks on each side of SanDisk plus the
    // joining hyphen make three.
    const struct {
        const char* label;
        const char* model;
        const char* serial;
        const char* host;
        const char* name;
    } cases[] = {
        {"", "WDC WD10EZEX-08WN4A0", "WD-WCC6Y1234567", "studio",
         "archive-2025-03-04-studio-WDC-WD10EZEX-08WN4A0-WD-WCC6Y1234567"},
        {"  Grandma's laptop\t", "WDC WD10EZEX", "S1", "studio",
         "archive-2025-03-04-studio-Grandmas-laptop-S1"},
        {"Fotos \xE2\x80\x93 2003/2004", "M", "S_2", "Kitchen-PC",
         "archive-2025-03-04-Kitchen-PC-Fotos--20032004-S_2"},
        {"...", "", "", "", "archive-2025-03-04-unknown-unknown-unknown"},
        {"   ", "  SanDisk  ", "", "h", "archive-2025-03-04-h---SanDisk---unknown"},
    };
    for (const auto& c : cases) {
        ArchiveCommandOptions options = base();
        options.label = c.label;
        // The date is passed in, so the expected names do not change from day to day.
        EXPECT_EQ(ArchiveCommandBuilder::archiveFolderName(options, c.model, c.serial, c.host, "2025-03-04"),
                  c.name)
            << c.label << "|" << c.model;
    }
    // The day itself varies, so just the length is checked: four digits, two hyphens and two pairs
    // make ten characters.
    const std::string today = ArchiveCommandBuilder::utcDateToday();
    EXPECT_EQ(today.size(), 10u);
    EXPECT_EQ(ArchiveCommandBuilder::hostNameForFolders().find('.'), std::string::npos);
}

TEST(ArchiveCommandBuilder, RefusesValuesTheEngineWouldTakeAsGlobalOptions) {
    // The words come from the builder's own list, so a word added there is tested without any
    // change here.
    for (const std::string& word : ArchiveCommandBuilder::globalOptionWords()) {
        // The field names are those the refusal sentence must begin with. The label row wraps the
        // word in blanks, because trimming would otherwise bring the bare word back after a
        // comparison that missed it.
        const struct {
            const char* field;
            void (*set)(ArchiveCommandOptions&, const std::string&);
        } fields[] = {
            {"Label", [](ArchiveCommandOptions& o, const std::string& w) { o.label = "  " + w + "\n"; }},
            {"Notes", [](ArchiveCommandOptions& o, const std::string& w) { o.notes = w; }},
            {"Owner", [](ArchiveCommandOptions& o, const std::string& w) { o.owner = w; }},
            {"Contents summary",
             [](ArchiveCommandOptions& o, const std::string& w) { o.contentsSummary = w; }},
            {"The signing identity",
             [](ArchiveCommandOptions& o, const std::string& w) { o.signerFingerprint = w; }},
            {"The destination folder",
             [](ArchiveCommandOptions& o, const std::string& w) { o.outputDirectory = w; }},
        };
        for (const auto& f : fields) {
            ArchiveCommandOptions o = base();
            f.set(o, word);
            const auto sentence = ArchiveCommandBuilder::refusal(o);
            // The sentence is dereferenced next, so an absent one must stop the test first.
            ASSERT_TRUE(sentence.has_value()) << f.field << " " << word;
            EXPECT_EQ(*sentence, std::string(f.field) + " cannot be exactly \"" + word +
                                     "\", because the engine would read that word as one of its own options. "
                                     "Change the text or leave it empty.");
            // Building refuses as well, so a caller that never asked for the refusal cannot pass
            // such a word to the engine.
            EXPECT_THROW(ArchiveCommandBuilder::build(o), ArchiveCommandError) << f.field << " " << word;
        }
    }
    // Only the exact word is refused: text around it, other option words and
    // other letter cases are ordinary values.
    for (const char* fine : {"--porcelain mode", "--label", "--PORCELAIN", "-porcelain", "--control-dir=x"}) {
        ArchiveCommandOptions o = base();
        o.label = fine;
        EXPECT_FALSE(ArchiveCommandBuilder::refusal(o).has_value()) << fine;
        EXPECT_EQ(ArchiveCommandBuilder::build(o), with({"--label", fine}, 5));
    }
}

}  // namespace
}  // namespace tolvane
