/*
 * Checks the capture journal's in-memory rules: state names, matching a source against the
 * recorded one, filename safety, validation and the defaults of a new record. Most tests are
 * tables whose rows start from a known good value, change it and compare the exact message, so
 * rewording a message or reordering checks in the journal code can fail them. The validation table
 * depends on the numbers in the full fixture journal, which have to stay consistent with each
 * other.
 */
#include <functional>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "archive/capture_journal.h"
#include "archive/capture_journal_fixture.h"
#include "util/errors.h"

namespace tvn {
namespace {

using test::fullJournal;
using test::minimalJournal;

// The loop index is cast to the enum, so this also pins the states to the values 0 to 5 in the
// order of the names.
TEST(CaptureState, NamesAndParsesTheSixStates) {
    const char* names[] = {"initializing", "capturing", "paused", "failed", "finalizing", "complete"};
    for (std::uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(captureStateName(static_cast<CaptureState>(i)), names[i]);
        EXPECT_EQ(parseCaptureState(names[i]), static_cast<CaptureState>(i));
    }
    // A value outside the enum still gets a name, but "unknown" is among the texts the parser
    // refuses below, so that name cannot be read back as a state.
    EXPECT_EQ(captureStateName(static_cast<CaptureState>(6)), "unknown");
    // Parsing is exact: other letter case, an empty text and a leading blank are all refused.
    for (const char* bad : {"Capturing", "unknown", "", " paused"}) {
        try {
            parseCaptureState(bad);
            // Reached only when parsing did not throw. The failure is non-fatal, so the remaining
            // texts are still tried.
            ADD_FAILURE() << "accepted " << bad;
        } catch (const ToolError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("unsupported capture journal state: ") + bad);
        }
    }
}

// The first difference found is the one reported. Rows that change several fields pin the order:
// size before sector size and serial, sector size before serial, serial before model.
TEST(CaptureSourceIdentity, MatchesByTheRecordedFieldsInOrder) {
    CaptureSourceIdentity recorded;
    recorded.drive_number = 3;
    recorded.device_path = "/dev/sdc";
    recorded.model = "Samsung SSD 860";
    // The trailing blank is deliberate: a row below supplies the serial in lower case without it
    // and must still match.
    recorded.serial = "S3Z9NB0K123456A ";
    recorded.bus_type = "SATA";
    recorded.size_bytes = 500107862016;
    recorded.sector_size = 512;
    recorded.first_sample_sha256 = test::sha256Of('a');
    recorded.last_sample_sha256 = test::sha256Of('b');

    using Change = std::function<void(CaptureSourceIdentity&)>;
    // Disk number and path may change without breaking a match. A recorded value that is now empty
    // gets its own "unavailable" message, distinct from the one for a different value.
    const struct {
        const char* what;
        Change change;
        const char* why;  // empty: match
    } cases[] = {
        {"same", [](auto&) {}, ""},
        {"another disk number and path", [](auto& c) { c.drive_number = 9, c.device_path = "/dev/sdz"; }, ""},
        {"serial case and blanks", [](auto& c) { c.serial = "s3z9nb0k123456a"; }, ""},
        {"size first", [](auto& c) { c.size_bytes = 1, c.sector_size = 4096, c.serial = "x"; },
         "source size differs from the journal"},
        {"sector size", [](auto& c) { c.sector_size = 4096, c.serial = "x"; },
         "source logical sector size differs from the journal"},
        {"serial", [](auto& c) { c.serial = "S3Z9NB0K123456B"; },
         "source serial number differs from the journal"},
        {"serial before model", [](auto& c) { c.serial = "x", c.model = "y"; },
         "source serial number differs from the journal"},
        {"model gone", [](auto& c) { c.model.clear(); },
         "source model was recorded but is unavailable on the current disk"},
        {"bus", [](auto& c) { c.bus_type = "USB"; }, "source bus type differs from the journal"},
        {"first sample", [](auto& c) { c.first_sample_sha256 = test::sha256Of('c'); },
         "source first-sample fingerprint differs from the journal"},
        {"last sample gone", [](auto& c) { c.last_sample_sha256.clear(); },
         "source last-sample fingerprint was recorded but is unavailable on the current disk"},
    };
    for (const auto& c : cases) {
        CaptureSourceIdentity current = recorded;
        c.change(current);
        // Starts non-empty so that a match has to clear the text, not merely leave it alone.
        std::string why = "stale";
        EXPECT_EQ(captureSourceMatches(recorded, current, &why), *c.why == '\0') << c.what;
        EXPECT_EQ(why, c.why) << c.what;
        // The reason pointer is optional; leaving it out must not change the result.
        EXPECT_EQ(captureSourceMatches(recorded, current), *c.why == '\0') << c.what;
    }

    // Recorded without serial, model, bus and fingerprints: any disk of the same geometry.
    CaptureSourceIdentity weak;
    // Only the recorded side decides what is compared. Fields empty there are skipped even though
    // the current disk has them, whereas the "model gone" row shows that the reverse is a
    // mismatch.
    weak.size_bytes = recorded.size_bytes;
    weak.sector_size = recorded.sector_size;
    EXPECT_TRUE(captureSourceMatches(weak, recorded));
}

// A name must be a single path component: separators of both kinds, the colon, wildcards, control
// bytes and a trailing blank or dot are refused on every platform, while UTF-8 letters and a
// leading dot are allowed.
TEST(SafeFilename, AcceptsOnlyPlainNames) {
    const struct {
        // A std::string, not a char pointer, so that the last row can hold an embedded NUL. Its
        // explicit length of 5 matters: without it the name would shrink to "nul", which holds
        // none of the refused characters.
        std::string name;
        bool safe;
    } cases[] = {
        {"image.img.zst.part0001", true},
        {"Caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9.bin", true},
        {".hidden", true},
        {"", false},
        {".", false},
        {"..", false},
        {"name ", false},
        {"name.", false},
        {"a/b", false},
        {"../x", false},
        {"/etc/passwd", false},
        {"a\\b", false},
        {"c:x", false},
        {"a*b", false},
        {"a?b", false},
        {"a<b", false},
        {"a>b", false},
        {"a|b", false},
        {"a\"b", false},
        {"tab\there", false},
        {"new\nline", false},
        {"del\x7F", false},
        {std::string("nul\0x", 5), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isSafeFilename(c.name), c.safe) << c.name;
}

// Each row breaks the full journal and expects one exact message, so a row proves its own rule
// only while the rest of the fixture stays valid.
TEST(CaptureJournalValidation, RefusesEachBrokenRuleWithItsMessage) {
    using Change = std::function<void(CaptureJournal&)>;
    // Several rows sit right at a limit. The UUID without dashes has 0 in their place, so it keeps
    // its 36 characters and only the separators are wrong. The read error at 1048576 - 1023 with
    // length 1024 ends one byte past the source. The failed priority bytes equal the source size,
    // so it is the 65536 cached bytes that push the total beyond it.
    const struct {
        const char* what;
        // Two rows set a counter to the 64-bit maximum to catch sums that wrap. Recovered bytes
        // plus 1536 unrecoverable would wrap to 1535, which is below the 4096 initially unreadable
        // and would look plausible; 262144 plus the maximum would wrap to 262143.
        Change change;
        // Where a change breaks two rules, the message also fixes which is checked first. Lowering
        // raw_committed by 1 leaves the transaction offset wrong too, yet the committed count must
        // be reported. The last row clears the transaction, because an open one in a complete
        // journal is refused with its own message, as the row before it shows.
        const char* message;  // empty: valid
    } cases[] = {
        {"full journal", [](auto&) {}, ""},
        {"schema", [](auto& j) { j.schema_version = 2; }, "unsupported capture journal schema version: 2"},
        {"upper-case UUID", [](auto& j) { j.archive_id = "0F8E2C3A-5B6D-4E7F-8A9B-0C1D2E3F4A5B"; },
         "capture journal archive_id is not a canonical UUID"},
        {"UUID without dashes", [](auto& j) { j.archive_id = "0f8e2c3a05b6d04e7f08a9b00c1d2e3f4a5b"; },
         "capture journal archive_id is not a canonical UUID"},
        {"no timestamp", [](auto& j) { j.updated_utc.clear(); },
         "capture journal timestamps must not be empty"},
        {"no machine", [](auto& j) { j.machine.clear(); }, "capture journal machine name must not be empty"},
        {"drive without number", [](auto& j) { j.source.bus_type = "USB", j.source.drive_number = -1; },
         "capture journal has incomplete source geometry"},
        {"size 0", [](auto& j) { j.source.size_bytes = 0; },
         "capture journal has incomplete source geometry"},
        {"image without path", [](auto& j) { j.source.device_path.clear(); },
         "capture journal names an image source without its path"},
        {"upper-case fingerprint", [](auto& j) { j.source.last_sample_sha256 = std::string(64, 'A'); },
         "capture journal source fingerprint is not SHA-256"},
        {"unsafe base name", [](auto& j) { j.options.image_base_name = "../image"; },
         "capture journal has invalid stored capture options"},
        {"chunk size below a sector", [](auto& j) { j.options.chunk_size = 256; },
         "capture chunk size is not sector-aligned"},
        {"PAR2 1001", [](auto& j) { j.options.par2_redundancy_percent = 1001; },
         "capture journal PAR2 percentage is out of range"},
        {"PAR2 -1", [](auto& j) { j.options.par2_redundancy_percent = -1; },
         "capture journal PAR2 percentage is out of range"},
        {"empty effective mode", [](auto& j) { j.consistency.effective_mode.clear(); },
         "capture journal has an empty mode field"},
        {"more dismounted than locked", [](auto& j) { j.consistency.volumes_dismounted = 3; },
         "capture consistency counters are inconsistent"},
        {"rescue counters overflow",
         [](auto& j) { j.rescue.bytes_recovered = std::numeric_limits<std::uint64_t>::max(); },
         "capture rescue byte counters are inconsistent"},
        {"priority bytes without priority", [](auto& j) { j.options.allocation_priority = false; },
         "capture allocation-priority counters or order are inconsistent"},
        {"unknown read order", [](auto& j) { j.rescue.read_order = "random"; },
         "capture allocation-priority counters or order are inconsistent"},
        {"sequential order with cached bytes",
         [](auto& j) { j.rescue.read_order = "sequential-allocation-unavailable"; },
         "capture allocation-priority counters or order are inconsistent"},
        {"failed bytes beyond the source", [](auto& j) { j.rescue.priority_failed_bytes = 1048576; },
         "capture allocation-priority counters or order are inconsistent"},
        {"chunk with a slash", [](auto& j) { j.chunks[1].filename = "sub/part"; },
         "capture journal contains an invalid committed chunk"},
        {"empty chunk", [](auto& j) { j.chunks[1].compressed_size = 0; },
         "capture journal contains an invalid committed chunk"},
        {"short digest", [](auto& j) { j.chunks[0].sha256.pop_back(); },
         "capture journal contains an invalid committed chunk"},
        {"duplicate chunk", [](auto& j) { j.chunks[2].filename = j.chunks[0].filename; },
         "capture journal contains a duplicate chunk filename"},
        {"raw sum overflows",
         [](auto& j) { j.chunks[1].raw_covered = std::numeric_limits<std::uint64_t>::max(); },
         "capture journal raw byte count overflows"},
        {"committed sum differs", [](auto& j) { j.raw_committed -= 1; },
         "capture journal committed byte count is inconsistent"},
        {"read error of length 0", [](auto& j) { j.read_errors[0].length = 0; },
         "capture journal has an out-of-range read error"},
        {"read error past the end", [](auto& j) { j.read_errors[1].offset = 1048576 - 1023; },
         "capture journal has an out-of-range read error"},
        {"transaction not at the committed end", [](auto& j) { j.transaction.raw_offset = 0; },
         "capture journal has an invalid partial transaction"},
        {"transaction names equal",
         [](auto& j) { j.transaction.partial_filename = j.transaction.final_filename; },
         "capture journal has an invalid partial transaction"},
        {"transaction past the source", [](auto& j) { j.transaction.intended_raw_bytes += 1; },
         "capture journal has an invalid partial transaction"},
        {"transaction onto a committed chunk",
         [](auto& j) { j.transaction.final_filename = j.chunks[0].filename; },
         "capture journal has an invalid partial transaction"},
        {"transaction with an unsafe name", [](auto& j) { j.transaction.partial_filename = "..\\x"; },
         "capture journal has an invalid partial transaction"},
        {"stale inactive transaction", [](auto& j) { j.transaction.active = false; },
         "inactive capture transaction contains stale fields"},
        {"complete with open transaction", [](auto& j) { j.state = CaptureState::complete; },
         "capture journal has an invalid partial transaction"},
        {"complete short of the source",
         [](auto& j) { j.state = CaptureState::complete, j.transaction = CaptureTransaction{}; },
         "complete capture journal does not cover the source"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so changes never add up from one case to the next.
        CaptureJournal journal = fullJournal();
        c.change(journal);
        // Stays empty when validation does not throw, which is how a row with an empty message
        // expects a valid journal.
        std::string message;
        try {
            validateCaptureJournal(journal);
        } catch (const ToolError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message) << c.what;
    }
    // Guards the other fixture as well, since later checks build on it being valid.
    EXPECT_NO_THROW(validateCaptureJournal(minimalJournal()));
}

// Pins the values a default-constructed journal starts with, then checks that generated ids are
// well formed and differ from each other.
TEST(CaptureJournal, NewRecordsCarryTheDefaultsAndFreshIds) {
    const CaptureJournal j;
    EXPECT_EQ(j.schema_version, 1u);
    EXPECT_EQ(j.state, CaptureState::initializing);
    // -1 means no drive number; for a disk source, validation treats it as incomplete geometry.
    EXPECT_EQ(j.source.drive_number, -1);
    EXPECT_EQ(j.options.image_base_name, "image.img.zst");
    EXPECT_EQ(j.options.rescue_mode, "off");
    EXPECT_EQ(j.rescue.mode, "off");
    EXPECT_EQ(j.consistency.effective_mode, "unknown");

    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        CaptureJournal withId = minimalJournal();
        // Only the id is replaced in a valid journal, so a validation failure here points at the
        // generated id, for instance upper-case digits or missing dashes.
        withId.archive_id = generateArchiveId();
        EXPECT_NO_THROW(validateCaptureJournal(withId)) << withId.archive_id;
        ids.insert(withId.archive_id);
    }
    // The set drops duplicates, so a single repeated id would bring the count below 50.
    EXPECT_EQ(ids.size(), 50u);
    EXPECT_EQ(captureJournalPath("/a/b"), std::filesystem::path("/a/b/capture-state.toml"));
}

}  // namespace
}  // namespace tvn
