/*
 * Pins down the text form of the capture journal: the exact bytes written, what the reader
 * tolerates or refuses and with which message, and what survives when a writer is killed. Most
 * reader tests start from kMinimalJournalText, change it with small Edit functions that work on
 * whole lines, and pass the result through a temporary directory to readCaptureJournal. The last
 * two tests fork a child that keeps swapping a small and a large journal, while the parent kills
 * it or reads alongside it and accepts nothing but one of the two.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "archive/capture_journal.h"
#include "archive/capture_journal_fixture.h"
#include "archive/capture_reconcile.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/text.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::fullJournal;
using test::minimalJournal;
using test::readFile;
using test::TempDir;
using test::writeFile;

// minimalJournal() as the file must hold it, written out by hand.
const char* const kMinimalJournalText = R"(# Tolvane resumable capture journal
# Unknown fields are rejected so resume never guesses.

schema_version = 1
archive_id = "0f8e2c3a-5b6d-4e7f-8a9b-0c1d2e3f4a5b"
created_utc = "2026-01-02T03:04:05Z"
updated_utc = "2026-01-02T03:04:06Z"
machine = "bench-host"
state = "initializing"
state_detail = "capture initialized"
raw_committed = 0

[source]
drive_number = 4
device_path = "/dev/sdd"
model = "WDC WD5000"
serial = "WD-WCAT12345678"
bus_type = "USB"
size_bytes = 1048576
sector_size = 512
first_sample_sha256 = ""
last_sample_sha256 = ""

[options]
compression = "zstd"
compression_level = 19
compression_workers = 1
compression_long_distance = false
frame_span_bytes = 0
chunk_size = 262144
image_base_name = "image.img.zst"
par2_redundancy_percent = 100
skip_par2 = false
skip_verify = false
allow_system_drive = false
skip_drive_health = false
signer_fingerprint = ""
rescue_mode = "none"
allocation_priority = false
max_consecutive_block_failures = 0
snapshot_unlocked_bitlocker = false
consistency_mode = "strict"
source_image = ""
source_image_format = ""
source_map = ""
label = ""
notes = ""
provenance_owner = ""
provenance_computer = ""
provenance_in_use_from = ""
provenance_in_use_to = ""
provenance_why_archived = ""
provenance_contents_summary = ""

[rescue]
mode = "off"
completed_passes = 0
read_attempts = 0
bytes_initially_unreadable = 0
bytes_recovered = 0
bytes_unrecoverable = 0
timeouts = 0
read_order = ""
priority_cached_bytes = 0
priority_failed_bytes = 0
last_pass = ""
detail = ""

[consistency]
requested_mode = "strict"
effective_mode = "pending"
volumes_discovered = 0
volumes_locked = 0
volumes_dismounted = 0
fully_consistent = false
degraded = false
detail = ""

[transaction]
active = false
sequence = 0
raw_offset = 0
intended_raw_bytes = 0
partial_filename = ""
final_filename = ""

)";

// Reads the raw bytes without going through the journal reader, so the tests can compare what is
// really on disk.
std::string journalText(const fs::path& dir) { return readFile(captureJournalPath(dir)); }

// The message of the ToolError that reading `text` as a journal raises, or "" when it reads.
std::string readError(const std::string& text) {
    // The text goes through a real file because the reader takes a directory and finds the journal
    // in it by its fixed name. Only ToolError is turned into a result; another exception leaves
    // the function and fails the test.
    TempDir dir;
    writeFile(captureJournalPath(dir.path()), text);
    try {
        readCaptureJournal(dir.path());
    } catch (const ToolError& e) {
        return e.what();
    }
    return "";
}

// For texts that must read: a ToolError is not caught here and so fails the calling test. The
// journal is returned by value, since its directory goes away with this call.
CaptureJournal readText(const std::string& text) {
    TempDir dir;
    writeFile(captureJournalPath(dir.path()), text);
    return readCaptureJournal(dir.path());
}

// Compares only at line starts and returns the first match, so "state = " finds that key and not
// state_detail, and a key that occurs in several sections means its first section. Callers put the
// " = " or a trailing blank into the prefix where one key begins with another's name.
std::size_t findLineStart(const std::string& text, const std::string& prefix) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text.compare(pos, prefix.size(), prefix) == 0) return pos;
        const std::size_t next = text.find('\n', pos);
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    // A mistyped prefix is recorded as a failure and the end of the text is returned, which the
    // edits below can still work with, so the test goes on to its other cases.
    ADD_FAILURE() << "no line starts with " << prefix;
    return text.size();
}

using Edit = std::function<std::string(std::string)>;

// Replaces the first line that starts with `prefix`.
Edit replaceLine(std::string prefix, std::string line) {
    // Captures by copy, because the Edit is stored in a table and runs long after the arguments of
    // this call are gone.
    return [=](std::string text) {
        const std::size_t start = findLineStart(text, prefix);
        const std::size_t end = text.find('\n', start);
        // Stops before the newline, so the line count, and with it the line numbers in expected
        // messages, stays the same.
        return text.replace(start, end - start, line);
    };
}
// Inserts a line after the first line that starts with `prefix`.
Edit insertAfter(std::string prefix, std::string line) {
    return [=](std::string text) {
        const std::size_t end = text.find('\n', findLineStart(text, prefix));
        return text.insert(end + 1, line + "\n");
    };
}
Edit removeLine(std::string prefix) {
    return [=](std::string text) {
        const std::size_t start = findLineStart(text, prefix);
        // The count includes the newline, so no blank line is left and the later lines move up by
        // one.
        return text.erase(start, text.find('\n', start) + 1 - start);
    };
}

TEST(CaptureJournalFile, WritesTheExactLayout) {
    TempDir dir;
    // The expected text is written by hand and not produced by the writer, so a changed key,
    // order, blank line or number format shows up here. Other tests depend on the two being equal
    // byte for byte.
    writeCaptureJournalAtomic(dir.path(), minimalJournal());
    EXPECT_EQ(journalText(dir.path()), kMinimalJournalText);
}

TEST(CaptureJournalFile, FullJournalRoundTripsByteForByte) {
    TempDir first;
    TempDir second;
    const CaptureJournal original = fullJournal();
    writeCaptureJournalAtomic(first.path(), original);
    const CaptureJournal read = readCaptureJournal(first.path());
    // Goes to a second directory so that the first text stays on disk for the comparison.
    writeCaptureJournalAtomic(second.path(), read);
    const std::string text = journalText(first.path());
    EXPECT_EQ(journalText(second.path()), text);

    // Equal texts alone would not notice a field that the writer leaves out, since both texts
    // would lack it. Comparing the records with the original closes that gap.
    EXPECT_EQ(read.options, original.options);
    EXPECT_EQ(read.source, original.source);
    EXPECT_EQ(read.rescue, original.rescue);
    EXPECT_EQ(read.consistency, original.consistency);
    EXPECT_EQ(read.transaction, original.transaction);
    EXPECT_EQ(read.read_errors, original.read_errors);
    EXPECT_EQ(read.snapshots, original.snapshots);
    // Fatal, because the lines below index the third chunk.
    ASSERT_EQ(read.chunks.size(), 3u);
    EXPECT_EQ(read.chunks[2].filename, "image.img.zst.part0003");
    EXPECT_EQ(read.chunks[2].compressed_size, 3000u);
    EXPECT_EQ(read.chunks[2].sha256, test::sha256Of('3'));
    EXPECT_EQ(read.state, CaptureState::capturing);

    // Escapes as the format defines them: control bytes as \u00XX with upper-case digits.
    EXPECT_NE(
        text.find(R"(label = "quote\" back\\slash tab\t lf\n cr\r esc\u001B del\u007F nul\u0000 bell\u0007 )"
                  "\xE2\x82\xAC\"\n"),
        std::string::npos);
    // The minimal text has no line for this key although the full journal has one, so the key need
    // not appear in a journal.
    EXPECT_NE(text.find("source_image_physical_sector_size = 4096\n"), std::string::npos);
    EXPECT_NE(text.find("[[chunks]]\nfilename = \"image.img.zst.part0001\"\ncompressed_size = 1000\n"),
              std::string::npos);
    // Even the last table is followed by a blank line. A further table can therefore be appended
    // to the text as it is, which the edits below do with t + "[[chunks]]...".
    EXPECT_TRUE(text.ends_with("detail = \"note\"\n\n"));
}

TEST(CaptureJournalFile, PythonTomllibReadsWhatTheWriterWrites) {
    // A missing interpreter fails the test and does not skip it, so the check by an independent
    // TOML reader cannot drop out unnoticed.
    if (!test::haveTool("python3")) GTEST_FAIL() << "python3 is required";
    TempDir dir;
    const CaptureJournal journal = fullJournal();
    writeCaptureJournalAtomic(dir.path(), journal);
    // The label is printed as hex because it contains newlines, a carriage return and a NUL, which
    // would break up the line-by-line output. The other values are printable and are compared as
    // Python shows them.
    const std::string script =
        "import sys, tomllib\n"
        "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
        "print(d['options']['label'].encode('utf-8').hex())\n"
        "print(d['source']['device_path'])\n"
        "print(len(d['chunks']), d['chunks'][1]['raw_covered'], len(d['read_errors']), len(d['snapshots']))\n"
        "print(d['transaction']['active'], d['options']['compression_level'], d['state'])\n";
    const test::CommandResult r =
        test::runCommand({"python3", "-c", script, pathToUtf8(captureJournalPath(dir.path()))});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string& label = journal.options.label;
    // Three chunks, 262144 bytes covered by the second one, two read errors and one snapshot.
    // "True" is Python's spelling of the Boolean.
    EXPECT_EQ(r.out, toHex(label.data(), label.size()) + "\n" + journal.source.device_path +
                         "\n3 262144 2 1\nTrue -5 capturing\n");
}

TEST(CaptureJournalFile, RefusesMalformedJournalsWithTheirMessages) {
    const struct {
        // Printed when a case fails, since the edits themselves cannot be shown.
        const char* what;
        // Works on std::string, so an edit can carry a NUL. The case for it passes the length 13
        // explicitly, because a plain literal would end at the NUL and lose the rest of the line.
        Edit edit;
        // The whole message is compared, so a case also fixes which check speaks first. Without
        // the [consistency] header, for example, its keys fall into the section before it, and
        // requested_mode is reported as an unknown rescue key.
        std::string message;
    } cases[] = {
        {"unknown root key", insertAfter("schema_version", "bogus = 1"),
         "unknown capture journal root key: bogus"},
        {"unknown options key", insertAfter("notes = ", "colour = \"red\""),
         "unknown capture journal options key: colour"},
        {"root key inside a section", insertAfter("[source]", "machine = \"x\""),
         "unknown capture journal source key: machine"},
        {"duplicate key", insertAfter("machine = ", "machine = \"other\""),
         "capture journal line 9: duplicate key machine"},
        {"missing key", removeLine("sector_size = "), "capture journal missing source.sector_size"},
        {"missing section header", removeLine("[consistency]"),
         "unknown capture journal rescue key: requested_mode"},
        {"u32 out of range", replaceLine("sector_size = ", "sector_size = 4294967296"),
         "capture journal value out of range: sector_size"},
        {"i32 out of range", replaceLine("drive_number = ", "drive_number = 2147483648"),
         "capture journal value out of range: drive_number"},
        {"i32 below range", replaceLine("compression_level = ", "compression_level = -2147483649"),
         "capture journal value out of range: compression_level"},
        {"u64 beyond 64 bits", replaceLine("size_bytes = ", "size_bytes = 18446744073709551616"),
         "capture journal line 19: invalid unsigned integer"},
        {"negative unsigned", replaceLine("size_bytes = ", "size_bytes = -1"),
         "capture journal line 19: invalid unsigned integer"},
        {"unsigned with separators", replaceLine("size_bytes = ", "size_bytes = 1_048_576"),
         "capture journal line 19: invalid unsigned integer"},
        {"signed with plus", replaceLine("drive_number = ", "drive_number = +4"),
         "capture journal line 14: invalid signed integer"},
        {"byte-order mark", [](std::string t) { return "\xEF\xBB\xBF" + t; },
         "capture journal must be UTF-8 without a BOM"},
        {"invalid UTF-8 in a string", replaceLine("model = ", "model = \"WDC \xC3\x28\""),
         "capture journal line 16: invalid UTF-8"},
        {"invalid UTF-8 in a comment", replaceLine("# Unknown", "# \xFF"),
         "capture journal line 2: invalid UTF-8"},
        {"NUL byte", replaceLine("model = ", std::string("model = \"a\0b\"", 13)),
         "capture journal contains a NUL byte"},
        {"chunk name with a slash",
         [](std::string t) {
             // The name has to be free of path separators: "../x" would lead out of the capture
             // directory. The hash has a proper form, so it gives no other reason for the refusal.
             return t +
                    "[[chunks]]\nfilename = \"../x\"\ncompressed_size = 1\nraw_covered = 512\nsha256 = \"" +
                    test::sha256Of('0') + "\"\n";
         },
         "capture journal contains an invalid committed chunk"},
        {"chunk table missing a key before the next header",
         [](std::string t) {
             // The table lacks sha256 and is followed at once by another header. The message shows
             // that a table is checked for its required keys and that a new header does not hide
             // the gap.
             return t +
                    "[[chunks]]\nfilename = \"a\"\ncompressed_size = 1\nraw_covered = 512\n[[read_errors]]\n";
         },
         "capture journal missing chunks.sha256"},
        {"unknown chunk key", [](std::string t) { return t + "[[chunks]]\npath = \"a\"\n"; },
         "unknown capture journal chunk key: path"},
        {"unknown read-error key", [](std::string t) { return t + "[[read_errors]]\nbytes = 1\n"; },
         "unknown capture journal read-error key: bytes"},
        {"unknown snapshot key", [](std::string t) { return t + "[[snapshots]]\nvolumes = 1\n"; },
         "unknown capture journal snapshot key: volumes"},
        {"duplicate section", [](std::string t) { return t + "[options]\n"; },
         "duplicate capture journal section: options"},
        {"blanks inside a header", replaceLine("[source]", "[ source ]"),
         "capture journal line 13: unknown section"},
        {"comment after a header", replaceLine("[source]", "[source] # drive"),
         "capture journal line 13: unknown section"},
        {"dotted header", replaceLine("[source]", "[source.drive]"),
         "capture journal line 13: unknown section"},
        {"line without equals", insertAfter("machine = ", "machine"),
         "capture journal line 9: expected key = value"},
        {"upper-case key", insertAfter("machine = ", "Machine = \"x\""),
         "capture journal line 9: invalid key"},
        {"key starting with a digit", insertAfter("machine = ", "1machine = \"x\""),
         "capture journal line 9: invalid key"},
        {"key starting with an underscore", insertAfter("machine = ", "_machine = \"x\""),
         "capture journal line 9: invalid key"},
        {"empty key", insertAfter("machine = ", "= \"x\""), "capture journal line 9: invalid key"},
        {"quoted key", insertAfter("machine = ", "\"machine\" = \"x\""),
         "capture journal line 9: invalid key"},
        {"capitalised Boolean", replaceLine("skip_par2 = ", "skip_par2 = True"),
         "capture journal line 33: invalid Boolean"},
        {"comment after a string", replaceLine("model = ", "model = \"WDC\" # drive"),
         "capture journal line 16: expected a quoted string"},
        {"literal string", replaceLine("model = ", "model = 'WDC'"),
         "capture journal line 16: expected a quoted string"},
        {"lone quote", replaceLine("model = ", "model = \""),
         "capture journal line 16: expected a quoted string"},
        {"raw tab in a string", replaceLine("model = ", "model = \"a\tb\""),
         "capture journal line 16: raw control character in string"},
        {"backslash before the closing quote", replaceLine("model = ", "model = \"abc\\\""),
         "capture journal line 16: incomplete string escape"},
        {"short Unicode escape", replaceLine("model = ", "model = \"\\u00\""),
         "capture journal line 16: incomplete Unicode escape"},
        {"non-hex Unicode escape", replaceLine("model = ", "model = \"\\u00G1\""),
         "invalid hexadecimal escape in capture journal"},
        {"non-ASCII Unicode escape", replaceLine("model = ", "model = \"\\u0080\""),
         "capture journal line 16: only ASCII control escapes are allowed"},
        {"unsupported escape", replaceLine("model = ", "model = \"\\b\""),
         "capture journal line 16: unsupported string escape"},
        {"capitalised state", replaceLine("state = ", "state = \"Initializing\""),
         "unsupported capture journal state: Initializing"},
        {"state as a bare word", replaceLine("state = ", "state = initializing"),
         "capture journal line 9: expected a quoted string"},
        {"schema 2 is read, then refused", replaceLine("schema_version = ", "schema_version = 2"),
         "unsupported capture journal schema version: 2"},
        {"empty file", [](std::string) { return std::string(); },
         "capture journal missing root.schema_version"},
        {"no source section",
         [](std::string t) {
             // Erases from the header up to the next section. The message then names drive_number,
             // the first key of the lost section, and not the section itself.
             const std::size_t start = t.find("[source]");
             return t.erase(start, t.find("[options]") - start);
         },
         "capture journal missing source.drive_number"},
        {"transaction name with a slash",
         [](std::string t) {
             // An inactive transaction has zeros and empty names, so switching it on alone would
             // leave those as a reason to refuse. Sequence 1 and 512 bytes, one sector of this
             // source, fill it in, and the slash in the partial name is what the case is about.
             t = replaceLine("active = ", "active = true")(t);
             t = replaceLine("sequence = ", "sequence = 1")(t);
             t = replaceLine("intended_raw_bytes = ", "intended_raw_bytes = 512")(t);
             t = replaceLine("partial_filename = ", "partial_filename = \"sub/x.partial\"")(t);
             return replaceLine("final_filename = ", "final_filename = \"x\"")(t);
         },
         "capture journal has an invalid partial transaction"},
        {"complete with an open transaction",
         [](std::string t) {
             // The names hold no slash here, unlike in the case before. What conflicts is the
             // state: a capture marked complete still has 512 bytes in an open transaction, all of
             // the 512 that size_bytes now gives the source.
             t = replaceLine("state = ", "state = \"complete\"")(t);
             t = replaceLine("size_bytes = ", "size_bytes = 512")(t);
             t = replaceLine("sector_size = ", "sector_size = 1")(t);
             t = replaceLine("active = ", "active = true")(t);
             t = replaceLine("sequence = ", "sequence = 1")(t);
             t = replaceLine("intended_raw_bytes = ", "intended_raw_bytes = 512")(t);
             t = replaceLine("partial_filename = ", "partial_filename = \"a.partial\"")(t);
             return replaceLine("final_filename = ", "final_filename = \"a\"")(t);
         },
         "capture journal has an invalid partial transaction"},
    };
    // Each edit gets a new string made from the constant, so no case sees the changes of another.
    for (const auto& c : cases) EXPECT_EQ(readError(c.edit(kMinimalJournalText)), c.message) << c.what;
}

TEST(CaptureJournalFile, AcceptsTheTolerancesOfTheGrammar) {
    std::string crlf;
    for (char ch : std::string(kMinimalJournalText)) {
        // Puts a carriage return before each newline, which turns the whole text into CRLF lines.
        // The model must come back without a trailing '\r'.
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    EXPECT_EQ(readText(crlf).source.model, "WDC WD5000");

    std::string text = kMinimalJournalText;
    // Blanks around a header are accepted, while the refused "[ source ]" has them inside the
    // brackets.
    text = replaceLine("[source]", "   [source]\t")(text);
    // The blanks around the equals sign may be missing, and leading zeros are read as decimal:
    // 0008 gives 8 and, on the next line, -0012 gives -12.
    text = replaceLine("max_consecutive_block_failures", "max_consecutive_block_failures=0008")(text);
    text = replaceLine("compression_level = ", "  compression_level =   -0012  ")(text);
    // The inner quote is not escaped and still becomes part of the value, so the string runs to
    // the last quote on the line. A strict TOML reader would refuse this. The value is five bytes
    // long: a, quote, b, 0x1B and a NUL.
    text = replaceLine("model = ", R"(model = "a"b\u001B\u0000")")(text);
    // Lower-case hex digits are read as well, although the writer puts out upper-case ones.
    text = replaceLine("serial = ", R"(serial = "\u007f\u001b")")(text);
    text = insertAfter("# Unknown", "   # an indented comment")(text);
    const CaptureJournal j = readText(text);
    EXPECT_EQ(j.options.max_consecutive_block_failures, 8u);
    EXPECT_EQ(j.options.compression_level, -12);
    // The length 4 covers a, the quote, b and 0x1B. The NUL is added as a character, because one
    // in a plain literal would end the string instead.
    EXPECT_EQ(j.source.model, std::string("a\"b\x1B", 4) + '\0');
    EXPECT_EQ(j.source.serial, "\x7F\x1B") << "escapes up to 0x7F become one byte each";

    // Every optional key absent: the record's defaults.
    std::string sparse = kMinimalJournalText;
    // The keys that a journal may leave out; a missing sector_size, by contrast, is refused above.
    // The trailing blank in "source_image " keeps that prefix from also fitting
    // source_image_format.
    for (const char* key : {"compression_workers",
                            "compression_long_distance",
                            "frame_span_bytes",
                            "skip_drive_health",
                            "signer_fingerprint",
                            "allocation_priority",
                            "max_consecutive_block_failures",
                            "snapshot_unlocked_bitlocker",
                            "source_image ",
                            "source_image_format",
                            "source_map",
                            "provenance_owner",
                            "provenance_computer",
                            "provenance_in_use_from",
                            "provenance_in_use_to",
                            "provenance_why_archived",
                            "provenance_contents_summary",
                            "timeouts",
                            "read_order",
                            "priority_cached_bytes",
                            "priority_failed_bytes"})
        sparse = removeLine(key)(sparse);
    const CaptureJournal d = readText(sparse);
    EXPECT_EQ(d.options.compression_workers, 1);
    EXPECT_FALSE(d.options.compression_long_distance);
    EXPECT_EQ(d.options.frame_span_bytes, 0u);

    // A drive number of -1 is an image source's.
    std::string image = replaceLine("drive_number = ", "drive_number = -1")(kMinimalJournalText);
    // The bus type is changed along with the number, so that the journal describes an image source
    // consistently.
    image = replaceLine("bus_type = ", "bus_type = \"ImageFile\"")(image);
    EXPECT_EQ(readText(image).source.drive_number, -1);

    // Two array tables may each hold the same key.
    std::string chunks = replaceLine("raw_committed = ", "raw_committed = 1024")(kMinimalJournalText);
    for (const char* name : {"image.img.zst.part0001", "image.img.zst.part0002"})
        chunks += std::string("[[chunks]]\nfilename = \"") + name +
                  "\"\ncompressed_size = 9\nraw_covered = 512\n" + "sha256 = \"" + test::sha256Of('f') +
                  "\"\n\n";
    ASSERT_EQ(readText(chunks).chunks.size(), 2u);
}

TEST(CaptureJournalFile, BoundsTheFileAtSixtyFourMebibytes) {
    std::string text = kMinimalJournalText;
    // The 2 stands for the "#" and the newline around the padding, so the text ends up exactly at
    // the limit. As a comment the padding adds no keys, and size alone decides.
    const std::size_t padding = kCaptureJournalMaxBytes - text.size() - 2;
    text += "#" + std::string(padding, 'x') + "\n";
    ASSERT_EQ(text.size(), kCaptureJournalMaxBytes);
    EXPECT_EQ(readError(text), "");
    // One more byte, a harmless blank line, is enough to be refused, so the limit itself is still
    // allowed and the first size beyond it is not.
    EXPECT_EQ(readError(text + "\n"), "capture journal is unreasonably large");
}

TEST(CaptureJournalFile, ReportsUnreadableFiles) {
    TempDir dir;
    const std::string where = pathToUtf8(captureJournalPath(dir.path()));
    try {
        readCaptureJournal(dir.path());
        // Reached only when the read does not throw. Without it a successful read would pass the
        // test silently; the other blocks here do the same.
        ADD_FAILURE() << "a missing journal was read";
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "failed to inspect capture journal: " + where + ": No such file or directory");
    }
    // The journal's own path is taken in turn by a directory, a FIFO and a link, and each is
    // removed before the next is made. The path exists now, so the message changes from "failed to
    // inspect" to "failed to open".
    fs::create_directory(captureJournalPath(dir.path()));
    try {
        readCaptureJournal(dir.path());
        ADD_FAILURE() << "a directory was read as a journal";
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()), "failed to open capture journal: refusing to open " + where +
                                             ": it is not an ordinary file");
    }
    fs::remove(captureJournalPath(dir.path()));
    ASSERT_EQ(::mkfifo(captureJournalPath(dir.path()).c_str(), 0600), 0);
    try {
        readCaptureJournal(dir.path());  // must not wait for a writer
        ADD_FAILURE() << "a FIFO was read as a journal";
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()), "failed to open capture journal: refusing to open " + where +
                                             ": it is not an ordinary file");
    }
    // Nor a link, whose target a root run would otherwise read.
    fs::remove(captureJournalPath(dir.path()));
    // The target is an ordinary file, so the refusal can only come from the link itself.
    test::writeFile(dir / "elsewhere", "schema_version = 1\n");
    fs::create_symlink(dir / "elsewhere", captureJournalPath(dir.path()));
    try {
        readCaptureJournal(dir.path());
        ADD_FAILURE() << "a link was followed to a journal";
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "failed to open capture journal: refusing to open " + where + ": it is a symbolic link");
    }
}

TEST(CaptureJournalFile, NeverWritesAnInvalidOrUnreadableJournal) {
    TempDir dir;
    // Puts a valid journal in place first. The three refused writes below must leave its text as
    // it was, which the end of the test checks.
    writeCaptureJournalAtomic(dir.path(), minimalJournal());
    CaptureJournal bad = minimalJournal();
    // An empty machine name makes the record invalid, and the writer has to notice that itself
    // before it replaces anything.
    bad.machine.clear();
    EXPECT_THROW(writeCaptureJournalAtomic(dir.path(), bad), ToolError);
    CaptureJournal notUtf8 = minimalJournal();
    // A lone 0xE9 byte at the end of a string is not valid UTF-8. The message names the field,
    // source.model, where the reader could only give a line number.
    notUtf8.source.model = "caf\xE9";
    try {
        writeCaptureJournalAtomic(dir.path(), notUtf8);
        ADD_FAILURE() << "a journal the reader would refuse was written";
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()), "capture journal value is not valid UTF-8: source.model");
    }
    CaptureJournal oversized = minimalJournal();
    // The detail alone is as long as the whole file may be, so the keys around it push the text
    // over the limit.
    oversized.read_errors.push_back({0, 512, 1, std::string(kCaptureJournalMaxBytes, 'x')});
    try {
        writeCaptureJournalAtomic(dir.path(), oversized);
        ADD_FAILURE() << "a journal over the reader's bound was written";
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()), "capture journal is unreasonably large");
    }
    EXPECT_EQ(journalText(dir.path()), kMinimalJournalText);
    // Counts the directory's entries: the journal from the first write and nothing else.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "no temporary may be left behind";
}

// Linux paths are bytes: a path that is not UTF-8 is kept exactly, as an array of
// its byte values that strict TOML readers accept, so a resume reopens that file.
TEST(CaptureJournalFile, PathsThatAreNotUtf8RoundTripAsBytes) {
    TempDir dir;
    CaptureJournal journal = minimalJournal();
    // The '/' and '.' after the two escapes matter, since a hex escape in C++ takes in every hex
    // digit that follows it.
    journal.source.device_path = "/images/caf\xE9/\xFF.img";
    journal.options.source_image = "/images/caf\xE9/\xFF.img";
    writeCaptureJournalAtomic(dir.path(), journal);
    const std::string text = journalText(dir.path());
    // The leading newline ties the match to the start of a line. In the array 47 is '/', 233 is
    // 0xE9 and 255 is 0xFF, the two bytes that keep the path from being UTF-8.
    EXPECT_NE(
        text.find("\ndevice_path = [47, 105, 109, 97, 103, 101, 115, 47, 99, 97, 102, 233, 47, 255, 46, 105, "
                  "109, 103]\n"),
        std::string::npos)
        << text;
    const CaptureJournal read = readCaptureJournal(dir.path());
    EXPECT_EQ(read.source.device_path, journal.source.device_path);
    EXPECT_EQ(read.options.source_image, journal.options.source_image);

    // bytes() accepts only integers from 0 to 255, and printing its result gives the b'...' form
    // with \xe9 and \xff spelled out.
    const test::CommandResult r = test::runCommand({"python3", "-c",
                                                    "import sys, tomllib\nd = tomllib.load(open(sys.argv[1], "
                                                    "'rb'))\nprint(bytes(d['source']['device_path']))\n",
                                                    pathToUtf8(captureJournalPath(dir.path()))});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "b'/images/caf\\xe9/\\xff.img'\n");

    // In turn: a value too large for a byte, a comma with nothing after it, a missing comma, a
    // negative value and a missing bracket. Only the device_path line is replaced, so the rest of
    // the journal stays readable.
    for (const char* bad : {"[256]", "[1, ]", "[1 2]", "[-1]", "[1"}) {
        TempDir other;
        test::writeFile(captureJournalPath(other.path()),
                        std::regex_replace(text, std::regex("device_path = \\[[^\n]*"),
                                           std::string("device_path = ") + bad));
        EXPECT_THROW(readCaptureJournal(other.path()), ToolError) << bad;
    }
}

// A small journal and a large one (its read errors make a rewrite take a while), with their texts.
struct TwoJournals {
    // The members get their initial values before the constructor body runs, so both start as the
    // minimal journal and only the large one is changed.
    CaptureJournal small = minimalJournal();
    CaptureJournal large = minimalJournal();
    std::string smallText;
    std::string largeText;

    TwoJournals() {
        large.state = CaptureState::capturing;
        // The first number steps by 256, more than the 128 beside it, and ends at 3999 * 256 =
        // 1023744, below the source's size_bytes of 1048576.
        for (std::uint64_t i = 0; i < 4000; ++i)
            large.read_errors.push_back(
                {i * 256, 128, 2, "unreadable sector, attempt log " + std::to_string(i)});
        // The texts come from the writer itself, so later comparisons are byte for byte. Both
        // journals use the same path, so the first text must be read before the second write
        // replaces it.
        TempDir scratch;
        writeCaptureJournalAtomic(scratch.path(), small);
        smallText = journalText(scratch.path());
        writeCaptureJournalAtomic(scratch.path(), large);
        largeText = journalText(scratch.path());
    }
};

// Reads one byte; false at end of file.
bool readByte(int fd) {
    char byte = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &byte, 1);
        if (n == 1) return true;
        // Zero is tested first because read() sets errno only on failure. An interrupted call is
        // tried again; any other error counts as false, just like the end of the pipe.
        if (n == 0 || errno != EINTR) return false;
    }
}

void writeByte(int fd) {
    const char byte = 1;
    // Repeats only an interrupted write. Another failure is not reported here; the tests notice a
    // dead partner when the next read finds the pipe at its end.
    while (::write(fd, &byte, 1) != 1 && errno == EINTR) {
    }
}

// A writer killed at any moment leaves the previous or the next journal, whole.
// The child reports each finished rewrite through a pipe and waits for the go of
// the next, so the kills come at chosen points however slow the disk is: between
// two rewrites, at once after the go of the next one, and a little later.
TEST(CaptureJournalFile, SigkillDuringRewriteLeavesOldOrNewJournal) {
    TempDir dir;
    // Built before the fork, so the child writes exactly the journals whose texts the parent
    // compares with.
    const TwoJournals two;
    const std::string& smallText = two.smallText;
    const std::string& largeText = two.largeText;
    // Even the first rewrite then has a previous journal that a kill could damage.
    writeCaptureJournalAtomic(dir.path(), two.small);

    int sawLarge = 0;
    int sawSmall = 0;
    // The round number picks one of two reported journals and one of three kill points, six
    // combinations in all, so 60 rounds run each of them ten times.
    for (int round = 0; round < 60; ++round) {
        int reports[2];
        int go[2];
        // One pipe carries the child's reports and the other the parent's go. Each process closes
        // the ends it does not use; while the parent still held the write end of reports, a dead
        // child would not show up as end of file.
        ASSERT_EQ(::pipe(reports), 0);
        ASSERT_EQ(::pipe(go), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(reports[0]);
            ::close(go[1]);
            // The child must leave only through _exit. Returning or throwing out of this block
            // would run the rest of the test a second time and remove the directory that the
            // parent is still using.
            try {
                // Starts with the large journal, so after one finished rewrite the file holds the
                // large one and after two the small one.
                for (bool flip = false;; flip = !flip) {
                    writeCaptureJournalAtomic(dir.path(), flip ? two.small : two.large);
                    writeByte(reports[1]);
                    // Waits here until the parent allows another rewrite. False means that the
                    // parent's end is closed, and the child then quits instead of writing on
                    // alone.
                    if (!readByte(go[0])) ::_exit(0);
                }
            } catch (...) {
                ::_exit(1);
            }
        }
        ::close(reports[1]);
        ::close(go[0]);

        // One or two finished rewrites: the last one reported is the large or the small journal.
        const int finished = 1 + round % 2;
        // Lets the child finish the chosen number of rewrites. The go is held back after the last
        // report, so the child is then idle and the file holds the reported journal.
        for (int i = 0; i < finished; ++i) {
            ASSERT_TRUE(readByte(reports[0])) << "the writer died in round " << round;
            if (i + 1 < finished) writeByte(go[1]);
        }
        const std::string& reported = finished == 1 ? largeText : smallText;
        // Point 0 kills the idle child, point 1 kills it right after the go, and point 2 first
        // spins for up to 60 * 2000 = 120000 steps. The fence in that loop keeps the compiler from
        // dropping it as empty.
        const int point = (round / 2) % 3;
        if (point >= 1) writeByte(go[1]);
        if (point == 2) {
            // Let the next rewrite get under way; how far it gets does not matter.
            for (int spin = 0; spin < (round + 1) * 2000; ++spin)
                std::atomic_signal_fence(std::memory_order_seq_cst);
        }
        ::kill(child, SIGKILL);
        int status = 0;
        // Once the child has been collected it can no longer touch the directory, so the text read
        // next is final.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(reports[0]);
        ::close(go[1]);

        const std::string text = journalText(dir.path());
        ASSERT_TRUE(text == smallText || text == largeText) << "torn journal after round " << round;
        // Only an idle child leaves a single right answer. After a go the new journal may or may
        // not have taken the old one's place, and both are accepted.
        if (point == 0) {
            EXPECT_EQ(text, reported) << "a finished rewrite was lost in round " << round;
        }
        sawLarge += text == largeText;
        sawSmall += text == smallText;
        ASSERT_NO_THROW(readCaptureJournal(dir.path()));
    }
    // Already rounds 0 and 1 must leave the large and the small journal, because both kill an idle
    // child. The two counts show that the journal really was being replaced.
    EXPECT_GT(sawLarge, 0);
    EXPECT_GT(sawSmall, 0);

    // The temporaries of the killed writes are what reconciling removes, and only them.
    CaptureJournal journal = readCaptureJournal(dir.path());
    const CaptureReconcileResult result = reconcileCaptureArtifacts(dir.path(), journal, true);
    for (const std::string& name : result.removedArtifacts)
        EXPECT_TRUE(name.starts_with("capture-state.toml.tolvane-tmp.")) << name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A reader that does not hold the capture lock (info) always sees one whole journal.
TEST(CaptureJournalFile, ReaderDuringRewritesSeesWholeJournals) {
    TempDir dir;
    const TwoJournals two;
    writeCaptureJournalAtomic(dir.path(), two.small);
    // The child writes without waiting for the parent and stops only when it is killed, so the
    // reads fall at arbitrary moments of a rewrite.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            for (bool flip = false;; flip = !flip)
                writeCaptureJournalAtomic(dir.path(), flip ? two.small : two.large);
        } catch (...) {
            ::_exit(1);
        }
    }
    int large = 0;
    int small = 0;
    // Until both journals were seen often; the bound only stops a writer that never runs.
    for (int i = 0; i < 200000 && (large < 50 || small < 50); ++i) {
        try {
            const CaptureJournal j = readCaptureJournal(dir.path());
            (j.read_errors.size() == two.large.read_errors.size() ? large : small) += 1;
            // The small journal has no read errors and the large one has 4000, so any other number
            // is a mixture. The line above counts such a journal as small, which is why it is
            // reported separately.
            if (!j.read_errors.empty() && j.read_errors.size() != two.large.read_errors.size())
                ADD_FAILURE() << "read a journal with " << j.read_errors.size() << " read errors";
        } catch (const ToolError& e) {
            // A missing or half-written file would show up here as a ToolError. Leaving the loop
            // instead of the function makes sure that the child is still killed and collected
            // below.
            ADD_FAILURE() << "read " << i << ": " << e.what();
            break;
        }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_GT(large, 0);
    EXPECT_GT(small, 0);
}

}  // namespace
}  // namespace tvn
