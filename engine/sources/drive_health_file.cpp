// drive-health.toml: the stored form of a DriveHealthRecord, a strict subset of
// TOML written and read by our own code.

#include <cstdio>
#include <limits>
#include <span>
#include <sstream>
#include <string_view>

#include "sources/drive_health.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/number_text.h"
#include "util/read_only_file.h"
#include "util/system.h"
#include "util/text.h"
#include "util/toml_text.h"

namespace tvn {
namespace {

// Writer and reader both append this to the directory, so changing it would leave existing files
// unfound.
constexpr const char* kFileName = "drive-health.toml";
// Two snapshots with their pages and full attribute tables take well under 64 KiB.
constexpr std::uintmax_t kMaxFileBytes = 1024 * 1024;

// ---- Writing ----

std::string quoteToml(std::string_view text) { return tomlQuoted(text, {.shortBackspaceAndFormFeed = true}); }

// parseHexArray expects exactly two digits per byte on the way back, so a 512-byte page needs 1024
// digits and a counter 32.
std::string quotedHex(std::span<const std::uint8_t> bytes) {
    return quoteToml(toHex(bytes.data(), bytes.size()));
}

const char* boolText(bool value) { return value ? "true" : "false"; }

// The name becomes the section header and the prefix of the attribute headers. applyHeader knows
// only "before" and "after", so another name would produce a file the reader refuses.
void writeSnapshot(std::ostream& out, const std::string& name, const DriveHealthSnapshot& s) {
    out << "\n[" << name << "]\n";
    out << "captured_utc = " << quoteToml(s.capturedUtc) << "\n";
    out << "drive_number = " << s.driveNumber << "\n";
    out << "ata_query_status = " << quoteToml(driveHealthQueryStatusName(s.ataStatus)) << "\n";
    out << "ata_status_detail = " << quoteToml(s.ataDetail) << "\n";
    out << "predict_failure_known = " << boolText(s.predictFailureKnown) << "\n";
    out << "predict_failure = " << boolText(s.predictFailure) << "\n";
    out << "ata_smart_data_present = " << boolText(s.ataSmartDataPresent) << "\n";
    out << "ata_smart_revision = " << s.ataSmartRevision << "\n";
    // Written only when present, because reading this key switches the presence flag on; an absent
    // page written as zeros would come back as an observation.
    if (s.ataSmartDataPresent) out << "ata_smart_data_hex = " << quotedHex(s.ataSmartData) << "\n";
    out << "nvme_query_status = " << quoteToml(driveHealthQueryStatusName(s.nvmeStatus)) << "\n";
    out << "nvme_status_detail = " << quoteToml(s.nvmeDetail) << "\n";
    out << "nvme_health_log_present = " << boolText(s.nvmeHealthLogPresent) << "\n";
    // Apart from the log itself, the keys in this block are derived from it. The reader accepts
    // them but ignores their values and decodes the log again.
    if (s.nvmeHealthLogPresent) {
        out << "nvme_health_log_hex = " << quotedHex(s.nvmeHealthLog) << "\n";
        // Widened because a stream prints an 8-bit integer as a character: 65 would come out as
        // the letter A.
        out << "nvme_critical_warning = " << unsigned{s.nvmeCriticalWarning} << "\n";
        out << "nvme_composite_temperature_kelvin = " << s.nvmeCompositeTemperatureKelvin << "\n";
        out << "nvme_available_spare_percent = " << unsigned{s.nvmeAvailableSparePercent} << "\n";
        out << "nvme_available_spare_threshold_percent = " << unsigned{s.nvmeAvailableSpareThresholdPercent}
            << "\n";
        out << "nvme_percentage_used = " << unsigned{s.nvmePercentageUsed} << "\n";
        // Counters keep the log's byte order, least significant first, so 258 (0x0102) is stored
        // as 0201 followed by 28 zeros.
        out << "nvme_data_units_read_le_hex = " << quotedHex(s.nvmeDataUnitsRead) << "\n";
        out << "nvme_data_units_written_le_hex = " << quotedHex(s.nvmeDataUnitsWritten) << "\n";
        out << "nvme_controller_busy_time_le_hex = " << quotedHex(s.nvmeControllerBusyTime) << "\n";
        out << "nvme_power_cycles_le_hex = " << quotedHex(s.nvmePowerCycles) << "\n";
        out << "nvme_power_on_hours_le_hex = " << quotedHex(s.nvmePowerOnHours) << "\n";
        out << "nvme_unsafe_shutdowns_le_hex = " << quotedHex(s.nvmeUnsafeShutdowns) << "\n";
        out << "nvme_media_data_errors_le_hex = " << quotedHex(s.nvmeMediaDataErrors) << "\n";
        out << "nvme_error_log_entries_le_hex = " << quotedHex(s.nvmeErrorLogEntries) << "\n";
        out << "nvme_warning_composite_temperature_time_minutes = " << s.nvmeWarningTemperatureMinutes
            << "\n";
        out << "nvme_critical_composite_temperature_time_minutes = " << s.nvmeCriticalTemperatureMinutes
            << "\n";
    }
    // The attribute tables come last because each header opens a new section: a snapshot key
    // written after one would be read as an attribute key and refused.
    for (const SmartAttributeRecord& a : s.smartAttributes) {
        out << "\n[[" << name << ".smart_attributes]]\n";
        out << "id = " << unsigned{a.id} << "\n";
        out << "flags = " << a.flags << "\n";
        out << "current = " << unsigned{a.current} << "\n";
        out << "worst = " << unsigned{a.worst} << "\n";
        out << "raw_bytes_hex = " << quotedHex(a.rawBytes) << "\n";
        out << "raw_value = " << a.rawValue << "\n";
    }
}

std::string renderDriveHealth(const DriveHealthRecord& record) {
    std::ostringstream out;
    out << "# Best-effort provenance; unavailable data does not imply a healthy drive.\n";
    // Must stand before the first header. Reading starts in the top section and no header leads
    // back to it.
    out << "schema_version = " << record.schemaVersion << "\n";
    out << "\n[assessment]\n";
    out << "code = " << quoteToml(driveHealthAssessmentName(record.assessmentCode)) << "\n";
    out << "detail = " << quoteToml(record.assessmentDetail) << "\n";
    out << "\n[media]\n";
    out << "kind = " << quoteToml(mediaKindName(record.mediaKind)) << "\n";
    out << "bus = " << quoteToml(record.bus) << "\n";
    // An empty text is left out, and a missing key leaves the field empty on reading, so both
    // forms mean unknown.
    if (!record.usbSpeed.empty()) out << "usb_speed = " << quoteToml(record.usbSpeed) << "\n";
    if (!record.usbTransport.empty()) out << "usb_transport = " << quoteToml(record.usbTransport) << "\n";
    // The section header alone records that a snapshot exists, so a missing snapshot is shown by
    // the absence of its section.
    if (record.before) writeSnapshot(out, "before", *record.before);
    if (record.after) writeSnapshot(out, "after", *record.after);
    return out.str();
}

// ---- Reading ----

[[noreturn]] void fail(const std::string& what) { throw ToolError("drive-health.toml: " + what); }

// Returns a view into the caller's text, which must outlive it. Inner spaces stay: two spaces, "a
// b", a space and a carriage return give first = 2, last = 4 and a length of 3.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kSpace);
    // Blank input has no first character to start from; passing npos to substr would throw.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string unquoteToml(std::string_view value) {
    value = trimmed(value);
    // The length test matters for a single quote mark, which passes both the front and back tests
    // and would make size - 2 wrap around.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') fail("expected a quoted string");
    TomlStringRead read = readTomlString(value.substr(1, value.size() - 2));
    // Each case either returns or calls fail, which does not return, so no case runs on into the
    // next.
    switch (read.error) {
        case TomlStringError::none:
            return std::move(read.text);
        case TomlStringError::incompleteEscape:
            fail("invalid string escape");
        case TomlStringError::shortUnicode:
            fail("truncated unicode escape");
        case TomlStringError::badHexDigit:
            fail("invalid unicode hex escape");
        case TomlStringError::notScalar:
            fail("invalid unicode scalar value");
        default:
            fail("unsupported string escape");
    }
}

// Not parseDecimal: its messages tell an empty or signed value, bad digits and a suffix apart.
std::uint64_t parseUnsigned(std::string_view value) {
    // Accepts one optional plus sign and then decimal digits only. Leading zeros are fine, but
    // underscores and a comment after the number are refused as a suffix.
    value = trimmed(value);
    if (value.empty() || value.front() == '-') fail("expected an unsigned integer");
    std::size_t i = value.front() == '+' ? 1 : 0;
    const std::size_t firstDigit = i;
    std::uint64_t number = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        const unsigned digit = static_cast<unsigned>(value[i] - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With number
        // 1844674407370955161, digit 5 gives a limit of the same value and passes, reaching the
        // 64-bit maximum; digit 6 lowers the limit by one and fails.
        if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            fail("invalid unsigned integer");
        number = number * 10 + digit;
    }
    // Comes before the suffix test so that "x" or a lone "+" is reported as no number at all,
    // while "12x" stops after two digits and is reported as a bad suffix.
    if (i == firstDigit) fail("invalid unsigned integer");
    if (i != value.size()) fail("invalid unsigned integer suffix");
    return number;
}

// Only the two lower-case words are accepted; "True", "1" or a quoted "true" end the reading.
bool parseBool(std::string_view value) {
    value = trimmed(value);
    if (value == "true") return true;
    if (value == "false") return false;
    fail("expected true or false");
}

DriveHealthQueryStatus parseQueryStatus(std::string_view value) {
    const std::string word = unquoteToml(value);
    // Finds the value by asking the naming function for each code, so writer and reader share one
    // list of words. A new status needs this bound raised too, or its stored name would be
    // refused.
    for (int v = 0; v <= 4; ++v) {
        const auto status = static_cast<DriveHealthQueryStatus>(v);
        if (word == driveHealthQueryStatusName(status)) return status;
    }
    fail("unknown query status: " + word);
}

DriveHealthAssessmentCode parseAssessment(std::string_view value) {
    const std::string word = unquoteToml(value);
    // Runs over the codes 0 to 5 in the same way as the query statuses, so the bound must follow
    // the enum here as well.
    for (int v = 0; v <= 5; ++v) {
        const auto code = static_cast<DriveHealthAssessmentCode>(v);
        if (word == driveHealthAssessmentName(code)) return code;
    }
    fail("unknown assessment: " + word);
}

// Fills a field of fixed size: the span's length decides how many digits are required, for
// instance 12 for the six raw bytes of an attribute.
void parseHexArray(std::string_view value, std::span<std::uint8_t> out) {
    const std::string text = unquoteToml(value);
    // Checked before the loop, which indexes the text by the size of out and would otherwise run
    // past a short string.
    if (text.size() != out.size() * 2) fail("hexadecimal field has wrong length");
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = hexDigitValue(text[2 * i]);
        const int low = hexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) fail("invalid hexadecimal data");
        // The high digit comes first: "4f" gives 4 * 16 + 15 = 79.
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
}

// The current section decides which keys are legal, so the same line may be valid under one header
// and refused under another.
enum class Section { top, assessment, media, snapshot, attribute };

// The pointers refer into the record being read and own nothing. applyHeader replaces all three
// fields together, so the section and its pointers stay matched.
struct ReadState {
    Section section = Section::top;
    DriveHealthSnapshot* snapshot = nullptr;    // the snapshot of a snapshot or attribute section
    SmartAttributeRecord* attribute = nullptr;  // the attribute of an attribute section
};

// Keys the writer derives from the NVMe log; the log itself is what is read.
bool isDerivedNvmeKey(std::string_view key) {
    // Keep this in step with the derived keys in writeSnapshot: a key written there but missing
    // here would make the reader refuse our own files. The values are not even parsed, so editing
    // one by hand has no effect.
    static constexpr std::string_view kDerived[] = {"nvme_critical_warning",
                                                    "nvme_composite_temperature_kelvin",
                                                    "nvme_available_spare_percent",
                                                    "nvme_available_spare_threshold_percent",
                                                    "nvme_percentage_used",
                                                    "nvme_data_units_read_le_hex",
                                                    "nvme_data_units_written_le_hex",
                                                    "nvme_controller_busy_time_le_hex",
                                                    "nvme_power_cycles_le_hex",
                                                    "nvme_power_on_hours_le_hex",
                                                    "nvme_unsafe_shutdowns_le_hex",
                                                    "nvme_media_data_errors_le_hex",
                                                    "nvme_error_log_entries_le_hex",
                                                    "nvme_warning_composite_temperature_time_minutes",
                                                    "nvme_critical_composite_temperature_time_minutes"};
    for (const auto derived : kDerived)
        if (key == derived) return true;
    return false;
}

// Applies one key line; false when the section has no such key.
bool applySnapshotKey(DriveHealthSnapshot& s, std::string_view key, std::string_view value) {
    // A key given twice overwrites the earlier value, and a key left out keeps the default of a
    // fresh snapshot.
    if (key == "captured_utc") {
        s.capturedUtc = unquoteToml(value);
    } else if (key == "drive_number") {
        // -1 is the number of a fresh snapshot and the only negative value allowed; it is matched
        // as text because parseUnsigned refuses a minus sign.
        if (trimmed(value) == "-1") {
            s.driveNumber = -1;
        } else {
            const std::uint64_t number = parseUnsigned(value);
            // The largest 32-bit signed value. The test has to precede the cast, which would turn
            // 2147483648 into a negative number.
            if (number > 2147483647) fail("drive_number is out of range");
            s.driveNumber = static_cast<std::int32_t>(number);
        }
    } else if (key == "ata_query_status") {
        s.ataStatus = parseQueryStatus(value);
    } else if (key == "ata_status_detail") {
        s.ataDetail = unquoteToml(value);
    } else if (key == "predict_failure_known") {
        s.predictFailureKnown = parseBool(value);
    } else if (key == "predict_failure") {
        s.predictFailure = parseBool(value);
    } else if (key == "ata_smart_data_present") {
        s.ataSmartDataPresent = parseBool(value);
    } else if (key == "ata_smart_revision") {
        s.ataSmartRevision = static_cast<std::uint16_t>(parseUnsigned(value));
    } else if (key == "ata_smart_data_hex") {
        // Only the bytes are stored at this point. Whether the attributes are decoded from them
        // depends on the attribute tables that may follow, so readDriveHealth settles it at the
        // end.
        parseHexArray(value, s.ataSmartData);
        s.ataSmartDataPresent = true;
    } else if (key == "nvme_query_status") {
        s.nvmeStatus = parseQueryStatus(value);
    } else if (key == "nvme_status_detail") {
        s.nvmeDetail = unquoteToml(value);
    } else if (key == "nvme_health_log_present") {
        s.nvmeHealthLogPresent = parseBool(value);
    } else if (key == "nvme_health_log_hex") {
        parseHexArray(value, s.nvmeHealthLog);
        // The page's presence is taken from the hex key itself, even without a presence line. A
        // presence line that follows it would set the flag again; writeSnapshot puts that line
        // first.
        s.nvmeHealthLogPresent = true;
        // Decoded at once from the complete page, since the derived keys are passed over and
        // nothing else fills these fields.
        detail::parseNvmeHealth(s);
    } else {
        // True here means known but ignored; false makes the caller report an unknown key.
        return isDerivedNvmeKey(key);
    }
    return true;
}

bool applyAttributeKey(SmartAttributeRecord& a, std::string_view key, std::string_view value) {
    // A lambda rather than a value computed up front, because parsing must wait until the key is
    // known to be numeric; raw_bytes_hex holds a quoted string and would fail.
    const auto byteField = [&value] {
        const std::uint64_t number = parseUnsigned(value);
        // Checked before narrowing, as 256 would otherwise be stored as 0.
        if (number > 255) fail("SMART byte field is out of range");
        return static_cast<std::uint8_t>(number);
    };
    if (key == "id") {
        a.id = byteField();
    } else if (key == "current") {
        a.current = byteField();
    } else if (key == "worst") {
        a.worst = byteField();
    } else if (key == "flags") {
        const std::uint64_t number = parseUnsigned(value);
        if (number > 65535) fail("SMART flags are out of range");
        a.flags = static_cast<std::uint16_t>(number);
    } else if (key == "raw_bytes_hex") {
        parseHexArray(value, a.rawBytes);
    } else if (key == "raw_value") {
        a.rawValue = parseUnsigned(value);  // checked here, derived from the bytes at the end
    } else {
        return false;
    }
    return true;
}

// Returns false only for a key the section does not have, which the caller reports with its line
// number. A bad value throws from its parser instead.
bool applyKey(DriveHealthRecord& record, const ReadState& state, std::string_view key,
              std::string_view value) {
    switch (state.section) {
        case Section::top:
            if (key != "schema_version") return false;
            {
                const std::uint64_t version = parseUnsigned(value);
                if (version > 2147483647) fail("schema_version is too large");
                // Any version that fits is accepted at this stage; readDriveHealth compares it
                // with 1 after the last line.
                record.schemaVersion = static_cast<std::int32_t>(version);
            }
            return true;
        case Section::assessment:
            if (key == "code") {
                record.assessmentCode = parseAssessment(value);
            } else if (key == "detail") {
                record.assessmentDetail = unquoteToml(value);
            } else {
                return false;
            }
            return true;
        case Section::media:
            if (key == "kind") {
                record.mediaKind = parseMediaKind(unquoteToml(value));
            } else if (key == "bus") {
                record.bus = unquoteToml(value);
            } else if (key == "usb_speed") {
                record.usbSpeed = unquoteToml(value);
            } else if (key == "usb_transport") {
                record.usbTransport = unquoteToml(value);
            } else {
                return false;
            }
            return true;
        case Section::snapshot:
            // The pointer is set here and in the attribute case, because applyHeader is the only
            // way into these sections and fills in what each one needs.
            return applySnapshotKey(*state.snapshot, key, value);
        case Section::attribute:
            return applyAttributeKey(*state.attribute, key, value);
    }
    return false;
}

// A header line changes the section; false when the line is no header we know.
bool applyHeader(DriveHealthRecord& record, ReadState& state, std::string_view line) {
    // Headers are matched as whole lines, already trimmed outside the brackets, so "[ media ]"
    // with inner spaces is not recognised.
    if (line == "[assessment]") {
        state = {Section::assessment, nullptr, nullptr};
        return true;
    }
    if (line == "[media]") {
        state = {Section::media, nullptr, nullptr};
        return true;
    }
    for (const bool isBefore : {true, false}) {
        std::optional<DriveHealthSnapshot>& slot = isBefore ? record.before : record.after;
        const std::string name = isBefore ? "before" : "after";
        if (line == "[" + name + "]") {
            // Starts from a fresh snapshot, so a repeated header discards what was read for that
            // side, including its attributes. Attribute tables therefore have to follow their
            // snapshot's header.
            slot = DriveHealthSnapshot{};
            state = {Section::snapshot, &*slot, nullptr};
            return true;
        }
        if (line == "[[" + name + ".smart_attributes]]") {
            // An attribute table may appear without its snapshot header; the snapshot is then
            // created with default values.
            if (!slot) slot = DriveHealthSnapshot{};
            slot->smartAttributes.emplace_back();
            // Taken after the append, which may move the whole list and leave earlier attribute
            // pointers dangling. The previous pointer is overwritten here and not used again.
            state = {Section::attribute, &*slot, &slot->smartAttributes.back()};
            return true;
        }
    }
    return false;
}

}  // namespace

void writeDriveHealth(const std::filesystem::path& directory, const DriveHealthRecord& record) {
    ensureDirectory(directory);
    // The record is the caller's and stays unchanged; the fresh verdict goes into this copy.
    DriveHealthRecord copy = record;
    if (copy.schemaVersion != 1)
        throw ToolError("cannot write unsupported drive-health.toml schema version: " +
                        std::to_string(copy.schemaVersion));
    // Computed again so that the stored verdict agrees with the snapshots stored beside it. It
    // reads the decoded NVMe fields, so the caller must have parsed the log into them.
    const DriveHealthAssessment assessment = assessDriveHealth(copy);
    copy.assessmentCode = assessment.code;
    copy.assessmentDetail = assessment.detail;
    // The whole text is built in memory before the write begins, so a failure while rendering
    // leaves an existing file as it was.
    writeFileAtomically(directory / kFileName, renderDriveHealth(copy), kFileName);
}

// Reads the whole file within the size limit, applies it line by line to a local record, then
// derives the values that depend on several keys. Any error throws and drops the local record.
DriveHealthRecord readDriveHealth(const std::filesystem::path& directory) {
    const std::filesystem::path file = directory / kFileName;
    const ReadOnlyFile in(file);
    if (!in.isOpen()) throw ToolError("failed to open drive-health.toml for reading: " + pathToUtf8(file));
    const BoundedFileRead read = readRestBounded(in.fd(), kMaxFileBytes);
    if (read.tooLarge) fail("the file is larger than " + std::to_string(kMaxFileBytes) + " bytes");
    if (read.error != 0) throw ToolError("error while reading drive-health.toml: " + pathToUtf8(file));
    const std::string& text = read.bytes;

    DriveHealthRecord record;
    ReadState state;
    std::size_t lineNumber = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline is still read; start then lies past the end and stops the
        // loop.
        if (end == std::string::npos) end = text.size();
        // Trimming also removes a carriage return, so files with Windows line endings read the
        // same.
        const std::string_view line = trimmed(std::string_view(text).substr(start, end - start));
        start = end + 1;
        ++lineNumber;
        if (line.empty() || line.front() == '#') continue;
        if (applyHeader(record, state, line)) continue;
        // Reached only by lines applyHeader refused. Without this test a mistyped header would be
        // reported as a missing "=".
        if (line.front() == '[') fail("unknown section at line " + std::to_string(lineNumber));
        // Splits at the first equals sign, so a quoted value may contain more of them.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            fail("expected key = value at line " + std::to_string(lineNumber));
        const std::string_view key = trimmed(line.substr(0, equals));
        // The value is passed with its surrounding spaces; the parsers trim it themselves.
        if (!applyKey(record, state, key, line.substr(equals + 1)))
            fail("unknown key '" + std::string(key) + "' at line " + std::to_string(lineNumber));
    }

    for (std::optional<DriveHealthSnapshot>* slot : {&record.before, &record.after}) {
        if (!*slot) continue;
        DriveHealthSnapshot& s = **slot;
        // Stored attribute tables take precedence over the page. Only when there are none is the
        // page decoded, which also replaces the revision read from the file.
        if (s.ataSmartDataPresent && s.smartAttributes.empty()) {
            detail::parseAtaSmart(s);
        } else {
            // The raw bytes win over the stored raw_value: bytes 100000000000 give 16 whatever the
            // file said, and an attribute without raw bytes gets 0.
            for (SmartAttributeRecord& a : s.smartAttributes)
                a.rawValue = detail::readLe48(a.rawBytes.data());
        }
    }
    // Comes after the parsing, so a file of another version with an unknown key fails on that key
    // first. A file without the key keeps the default 1 and passes.
    if (record.schemaVersion != 1)
        throw ToolError("unsupported drive-health.toml schema version: " +
                        std::to_string(record.schemaVersion));
    return record;
}

}  // namespace tvn
