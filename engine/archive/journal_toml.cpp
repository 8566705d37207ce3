// The on-disk form of the capture journal: a small fixed subset of TOML, written by
// one renderer and read back by a strict reader that knows every key.

#include "archive/capture_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "util/archive_file.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/number_text.h"
#include "util/read_only_file.h"
#include "util/text.h"
#include "util/toml_text.h"

namespace tvn {
namespace {

// How a key behaves: the reader requires it, takes a default when it is absent, or
// (in addition) the writer leaves it out while it holds its default.
enum class Rule { required, optional, writtenWhenSet };

// The alternative held here selects both the rendering and the parsing of a value. A new member
// type needs a branch in the visitors of renderFields and assignField, or they do not compile.
template <class R>
using MemberPointer = std::variant<std::string R::*, std::uint64_t R::*, std::uint32_t R::*,
                                   std::int32_t R::*, bool R::*, CaptureState R::*>;

// A path field holds the bytes the system gave. TOML strings are UTF-8, so a path
// that is not UTF-8 is written as an array of its byte values, which the reader
// takes back exactly; a resume must reopen the very file the capture read.
enum class Text { utf8, pathBytes };

// One row per key, used by the writer and the reader alike, so a key added to a table is written
// and understood at once.
template <class R>
struct Field {
    std::string_view key;
    // The reader only asks whether this is required. The difference between optional and
    // writtenWhenSet matters to the writer alone.
    Rule rule;
    MemberPointer<R> member;
    // Has an effect on string members only; the other branches do not look at it.
    Text text = Text::utf8;
};

// Key tables in writing order; the required keys are checked in the same order.
const Field<CaptureJournal> kRootFields[] = {
    {"schema_version", Rule::required, &CaptureJournal::schema_version},
    {"archive_id", Rule::required, &CaptureJournal::archive_id},
    {"created_utc", Rule::required, &CaptureJournal::created_utc},
    {"updated_utc", Rule::required, &CaptureJournal::updated_utc},
    {"machine", Rule::required, &CaptureJournal::machine},
    {"state", Rule::required, &CaptureJournal::state},
    {"state_detail", Rule::required, &CaptureJournal::state_detail},
    {"raw_committed", Rule::required, &CaptureJournal::raw_committed},
};

using S = CaptureSourceIdentity;
// Every key is required, so a journal without its [source] table fails on the first row. The
// device path may be written as bytes, since a system path need not be UTF-8.
const Field<S> kSourceFields[] = {
    {"drive_number", Rule::required, &S::drive_number},
    {"device_path", Rule::required, &S::device_path, Text::pathBytes},
    {"model", Rule::required, &S::model},
    {"serial", Rule::required, &S::serial},
    {"bus_type", Rule::required, &S::bus_type},
    {"size_bytes", Rule::required, &S::size_bytes},
    {"sector_size", Rule::required, &S::sector_size},
    {"first_sample_sha256", Rule::required, &S::first_sample_sha256},
    {"last_sample_sha256", Rule::required, &S::last_sample_sha256},
};

using O = CaptureStoredOptions;
// Optional keys are still written each time; the rule only lets the reader accept a journal that
// lacks them, and the member then keeps its initial value. The writtenWhenSet rows are left out
// while empty or zero, so a capture without those image details has no such lines.
const Field<O> kOptionsFields[] = {
    {"compression", Rule::required, &O::compression},
    {"compression_level", Rule::required, &O::compression_level},
    {"compression_workers", Rule::optional, &O::compression_workers},
    {"compression_long_distance", Rule::optional, &O::compression_long_distance},
    {"frame_span_bytes", Rule::optional, &O::frame_span_bytes},
    {"chunk_size", Rule::required, &O::chunk_size},
    {"image_base_name", Rule::required, &O::image_base_name},
    {"par2_redundancy_percent", Rule::required, &O::par2_redundancy_percent},
    {"skip_par2", Rule::required, &O::skip_par2},
    {"skip_verify", Rule::required, &O::skip_verify},
    {"allow_system_drive", Rule::required, &O::allow_system_drive},
    {"skip_drive_health", Rule::optional, &O::skip_drive_health},
    {"signer_fingerprint", Rule::optional, &O::signer_fingerprint},
    {"rescue_mode", Rule::required, &O::rescue_mode},
    {"allocation_priority", Rule::optional, &O::allocation_priority},
    {"max_consecutive_block_failures", Rule::optional, &O::max_consecutive_block_failures},
    {"snapshot_unlocked_bitlocker", Rule::optional, &O::snapshot_unlocked_bitlocker},
    {"consistency_mode", Rule::required, &O::consistency_mode},
    {"source_image", Rule::optional, &O::source_image, Text::pathBytes},
    {"source_image_format", Rule::optional, &O::source_image_format},
    {"source_image_disk_uuid", Rule::writtenWhenSet, &O::source_image_disk_uuid},
    {"source_image_creator", Rule::writtenWhenSet, &O::source_image_creator},
    {"source_image_physical_sector_size", Rule::writtenWhenSet, &O::source_image_physical_sector_size},
    {"source_image_md5", Rule::writtenWhenSet, &O::source_image_md5},
    {"source_image_sha1", Rule::writtenWhenSet, &O::source_image_sha1},
    {"source_image_case_number", Rule::writtenWhenSet, &O::source_image_case_number},
    {"source_image_evidence_number", Rule::writtenWhenSet, &O::source_image_evidence_number},
    {"source_image_examiner", Rule::writtenWhenSet, &O::source_image_examiner},
    {"source_image_description", Rule::writtenWhenSet, &O::source_image_description},
    {"source_image_acquired_date", Rule::writtenWhenSet, &O::source_image_acquired_date},
    {"source_map", Rule::optional, &O::source_map},
    {"label", Rule::required, &O::label},
    {"notes", Rule::required, &O::notes},
    {"provenance_owner", Rule::optional, &O::provenance_owner},
    {"provenance_computer", Rule::optional, &O::provenance_computer},
    {"provenance_in_use_from", Rule::optional, &O::provenance_in_use_from},
    {"provenance_in_use_to", Rule::optional, &O::provenance_in_use_to},
    {"provenance_why_archived", Rule::optional, &O::provenance_why_archived},
    {"provenance_contents_summary", Rule::optional, &O::provenance_contents_summary},
};

using Rs = CaptureRescueStatistics;
// The timeout, read order and priority counters may be absent from a journal; the remaining rows
// must be there.
const Field<Rs> kRescueFields[] = {
    {"mode", Rule::required, &Rs::mode},
    {"completed_passes", Rule::required, &Rs::completed_passes},
    {"read_attempts", Rule::required, &Rs::read_attempts},
    {"bytes_initially_unreadable", Rule::required, &Rs::bytes_initially_unreadable},
    {"bytes_recovered", Rule::required, &Rs::bytes_recovered},
    {"bytes_unrecoverable", Rule::required, &Rs::bytes_unrecoverable},
    {"timeouts", Rule::optional, &Rs::timeouts},
    {"read_order", Rule::optional, &Rs::read_order},
    {"priority_cached_bytes", Rule::optional, &Rs::priority_cached_bytes},
    {"priority_failed_bytes", Rule::optional, &Rs::priority_failed_bytes},
    {"last_pass", Rule::required, &Rs::last_pass},
    {"detail", Rule::required, &Rs::detail},
};

using C = CaptureConsistencyOutcome;
const Field<C> kConsistencyFields[] = {
    {"requested_mode", Rule::required, &C::requested_mode},
    {"effective_mode", Rule::required, &C::effective_mode},
    {"volumes_discovered", Rule::required, &C::volumes_discovered},
    {"volumes_locked", Rule::required, &C::volumes_locked},
    {"volumes_dismounted", Rule::required, &C::volumes_dismounted},
    {"fully_consistent", Rule::required, &C::fully_consistent},
    {"degraded", Rule::required, &C::degraded},
    {"detail", Rule::required, &C::detail},
};

using T = CaptureTransaction;
// Offsets and sizes here are unsigned 64-bit or 32-bit as their members declare, and the table
// does not repeat the width: the member pointer carries it.
const Field<T> kTransactionFields[] = {
    {"active", Rule::required, &T::active},
    {"sequence", Rule::required, &T::sequence},
    {"raw_offset", Rule::required, &T::raw_offset},
    {"intended_raw_bytes", Rule::required, &T::intended_raw_bytes},
    {"partial_filename", Rule::required, &T::partial_filename},
    {"final_filename", Rule::required, &T::final_filename},
};

// Applies to one [[chunks]] table. The reader checks the required keys separately for each table,
// so an incomplete chunk cannot borrow a key from the one before it.
const Field<ChunkRecord> kChunkFields[] = {
    {"filename", Rule::required, &ChunkRecord::filename},
    {"compressed_size", Rule::required, &ChunkRecord::compressed_size},
    {"raw_covered", Rule::required, &ChunkRecord::raw_covered},
    {"sha256", Rule::required, &ChunkRecord::sha256},
};

using E = CaptureReadError;
const Field<E> kReadErrorFields[] = {
    {"offset", Rule::required, &E::offset},
    {"length", Rule::required, &E::length},
    {"attempts", Rule::required, &E::attempts},
    {"last_error", Rule::required, &E::last_error},
};

using Sn = SnapshotRange;
// With nine keys this is the widest of the three array tables, and seenPending_ takes its size
// from it. If the chunk or read-error table ever grows beyond it, that size must follow the new
// widest table.
const Field<Sn> kSnapshotFields[] = {
    {"volume", Rule::required, &Sn::volume},
    {"mount_points", Rule::required, &Sn::mount_points},
    {"offset", Rule::required, &Sn::offset},
    {"length", Rule::required, &Sn::length},
    {"source", Rule::required, &Sn::source},
    {"taken_utc", Rule::required, &Sn::taken_utc},
    {"from_raw_offset", Rule::required, &Sn::from_raw_offset},
    {"bitlocker", Rule::required, &Sn::bitlocker},
    {"detail", Rule::required, &Sn::detail},
};

// Merges several lambdas into one callable for std::visit, which then picks the branch by the
// exact member pointer type.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets Overloaded{...} deduce its base types from the lambdas in the braces.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// ---- Writing ------------------------------------------------------------------

std::string byteArray(std::string_view bytes) {
    // The bytes of "/a" followed by 0xFF become "[47, 97, 255]", which parseByteArray turns back
    // into the same three bytes.
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ", ";
        // Without the cast a platform with signed char would print 0xFF as -1, which the reader
        // refuses.
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    out += ']';
    return out;
}

// Writes one table's "key = value" lines in row order, then a blank line. The section name serves
// error messages only; the caller writes the header.
template <class R>
void renderFields(std::string& out, std::string_view section, std::span<const Field<R>> fields,
                  const R& record) {
    for (const Field<R>& field : fields) {
        std::string value;
        // The CaptureState branch leaves this false, so a state would be written under any rule.
        bool isDefault = false;
        std::visit(Overloaded{
                       [&](std::string R::*m) {
                           const std::string& text = record.*m;
                           // Empty text is the default for strings, as zero is for numbers and
                           // false for Booleans.
                           isDefault = text.empty();
                           if (field.text == Text::pathBytes && !isValidUtf8(text)) {
                               value = byteArray(text);
                               // Leaves only the lambda; the line is still written below. Text
                               // that is not UTF-8 cannot be empty, so isDefault is false here.
                               return;
                           }
                           // The reader refuses what is not UTF-8, so such a journal
                           // could never be resumed: refuse it before anything is written.
                           if (!isValidUtf8(text))
                               throw ToolError("capture journal value is not valid UTF-8: " +
                                               std::string(section) + "." + std::string(field.key));
                           value = tomlQuoted(text);
                       },
                       [&](std::uint64_t R::*m) {
                           value = std::to_string(record.*m);
                           isDefault = record.*m == 0;
                       },
                       [&](std::uint32_t R::*m) {
                           value = std::to_string(record.*m);
                           isDefault = record.*m == 0;
                       },
                       [&](std::int32_t R::*m) {
                           value = std::to_string(record.*m);
                           isDefault = record.*m == 0;
                       },
                       [&](bool R::*m) {
                           value = record.*m ? "true" : "false";
                           isDefault = !(record.*m);
                       },
                       [&](CaptureState R::*m) { value = tomlQuoted(captureStateName(record.*m)); },
                   },
                   field.member);
        // Decided after the visit, so that a value that cannot be stored has already thrown and is
        // not silently dropped.
        if (field.rule == Rule::writtenWhenSet && isDefault) continue;
        out.append(field.key);
        out += " = ";
        out += value;
        out += '\n';
    }
    out += '\n';
}

// Builds the whole journal in memory, so a value that cannot be rendered throws before any file is
// touched.
std::string renderJournal(const CaptureJournal& j) {
    try {
        std::string out =
            "# Tolvane resumable capture journal\n"
            "# Unknown fields are rejected so resume never guesses.\n"
            "\n";
        // Root keys must precede the first header, because in TOML a key belongs to the latest
        // header above it and no header leads back to the root.
        renderFields<CaptureJournal>(out, "root", kRootFields, j);
        out += "[source]\n";
        renderFields<S>(out, "source", kSourceFields, j.source);
        out += "[options]\n";
        renderFields<O>(out, "options", kOptionsFields, j.options);
        out += "[rescue]\n";
        renderFields<Rs>(out, "rescue", kRescueFields, j.rescue);
        out += "[consistency]\n";
        renderFields<C>(out, "consistency", kConsistencyFields, j.consistency);
        out += "[transaction]\n";
        renderFields<T>(out, "transaction", kTransactionFields, j.transaction);
        // Each element gets its own double-bracket header. The reader appends in file order, so
        // the order of the vector survives a round trip.
        for (const ChunkRecord& chunk : j.chunks) {
            out += "[[chunks]]\n";
            renderFields<ChunkRecord>(out, "chunks", kChunkFields, chunk);
        }
        for (const CaptureReadError& error : j.read_errors) {
            out += "[[read_errors]]\n";
            renderFields<E>(out, "read_errors", kReadErrorFields, error);
        }
        for (const SnapshotRange& snapshot : j.snapshots) {
            out += "[[snapshots]]\n";
            renderFields<Sn>(out, "snapshots", kSnapshotFields, snapshot);
        }
        return out;
    } catch (const std::bad_alloc&) {
        // Callers then meet a failed allocation as the same error type as other journal failures.
        throw ToolError("failed to render capture journal");
    }
}

// ---- Reading ------------------------------------------------------------------

[[noreturn]] void failAtLine(std::size_t line, std::string_view what) {
    // The text in `what` brings its own colon and space, as in ": invalid key".
    throw ToolError("capture journal line " + std::to_string(line) + std::string(what));
}

// A fixed ASCII set instead of std::isspace, so parsing does not depend on the locale and a
// negative char is harmless.
bool isAsciiWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns a view into the caller's text, which must outlive the result.
std::string_view trim(std::string_view text) {
    while (!text.empty() && isAsciiWhitespace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isAsciiWhitespace(text.back())) text.remove_suffix(1);
    return text;
}

std::string parseTomlString(std::string_view raw, std::size_t line) {
    const std::string_view value = trim(raw);
    // The size test keeps a lone quote from counting as both the opening and the closing one. Text
    // after the closing quote, such as a trailing comment, is refused when it does not itself end
    // in a quote.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"')
        failAtLine(line, ": expected a quoted string");
    TomlStringRead read = readTomlString(
        value.substr(1, value.size() - 2),
        {.backspaceAndFormFeed = false, .longUnicode = false, .largestEscape = 0x7F, .refuseControl = true});
    switch (read.error) {
        case TomlStringError::none:
            return std::move(read.text);
        case TomlStringError::controlCharacter:
            failAtLine(line, ": raw control character in string");
        case TomlStringError::incompleteEscape:
            failAtLine(line, ": incomplete string escape");
        case TomlStringError::shortUnicode:
            failAtLine(line, ": incomplete Unicode escape");
        case TomlStringError::badHexDigit:
            throw ToolError("invalid hexadecimal escape in capture journal");
        // A surrogate and a character above 0x7F get the same message, because neither is an ASCII
        // escape.
        case TomlStringError::notScalar:
        case TomlStringError::beyondLargest:
            failAtLine(line, ": only ASCII control escapes are allowed");
        default:
            failAtLine(line, ": unsupported string escape");
    }
}

// Digits only, no sign; false when the text is not such a number or exceeds 64 bits.
bool parseDigits(std::string_view digits, std::uint64_t& value) {
    const std::optional<std::uint64_t> v = parseDecimal(digits);
    // On failure the caller's variable keeps its old value.
    if (v) value = *v;
    return v.has_value();
}

// Leading and trailing white space is dropped; a sign, an empty value or trailing text makes the
// number invalid.
std::uint64_t parseUnsigned(std::string_view raw, std::size_t line) {
    std::uint64_t value = 0;
    if (!parseDigits(trim(raw), value)) failAtLine(line, ": invalid unsigned integer");
    return value;
}

// Reads the sign and the magnitude apart, since parseDigits accepts digits only. A plus sign or a
// second minus therefore fails.
std::int64_t parseSigned(std::string_view raw, std::size_t line) {
    std::string_view text = trim(raw);
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    std::uint64_t magnitude = 0;
    constexpr auto kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative range reaches one further: 9223372036854775807 is the largest positive
    // magnitude, while 9223372036854775808 is accepted only after a minus.
    if (!parseDigits(text, magnitude) || magnitude > kMaxPositive + (negative ? 1 : 0))
        failAtLine(line, ": invalid signed integer");
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // The magnitude 2^63 does not fit a positive int64_t, so it cannot be converted and then
    // negated like the others; the minimum is returned directly.
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
}

// Only the two lower-case TOML words are accepted; "True" or "1" fails.
bool parseBoolean(std::string_view raw, std::size_t line) {
    const std::string_view text = trim(raw);
    if (text == "true") return true;
    if (text == "false") return false;
    failAtLine(line, ": invalid Boolean");
}

// "[47, 255, ...]": decimal byte values separated by commas.
std::string parseByteArray(std::string_view raw, std::size_t line) {
    std::string_view text = trim(raw);
    // The caller has already seen the opening bracket. The size test stops a lone bracket from
    // serving as both ends.
    if (text.size() < 2 || text.back() != ']') failAtLine(line, ": expected an array of bytes");
    text = trim(text.substr(1, text.size() - 2));
    std::string out;
    // "[]" gives an empty string; without this return the loop would reject the empty element.
    if (text.empty()) return out;
    for (;;) {
        // For "47, 255" the first turn takes 47 and leaves " 255"; the second finds no comma,
        // takes the rest and returns. A trailing comma leaves an empty last element, which is an
        // invalid byte value.
        const std::size_t comma = text.find(',');
        std::uint64_t v = 0;
        // A value above 255 must fail here, as the cast below would cut it down to another byte.
        if (!parseDigits(trim(text.substr(0, comma)), v) || v > 255) failAtLine(line, ": invalid byte value");
        out += static_cast<char>(v);
        if (comma == std::string_view::npos) return out;
        text = text.substr(comma + 1);
    }
}

// Names the key instead of the line, for numbers that are well formed but too large or too small
// for their member.
[[noreturn]] void failOutOfRange(std::string_view key) {
    throw ToolError("capture journal value out of range: " + std::string(key));
}

// Finds the key's row, converts the value by the member's type and stores it in the record. `seen`
// runs parallel to `fields` and must have at least as many entries.
template <class R>
void assignField(std::span<const Field<R>> fields, std::vector<bool>& seen, R& record, std::string_view kind,
                 std::string_view key, std::string_view value, std::size_t line) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Field<R>& field = fields[i];
        if (field.key != key) continue;
        // A repeated key is an error, even with the same value; otherwise the later line would
        // quietly win.
        if (seen[i]) failAtLine(line, ": duplicate key " + std::string(key));
        std::visit(
            Overloaded{
                [&](std::string R::*m) {
                    // The first character settles the form. A UTF-8 path that itself begins with a
                    // bracket is written in quotes, so it cannot be taken for a byte array. In an
                    // ordinary string field an array is refused.
                    record.*m = field.text == Text::pathBytes && trim(value).starts_with('[')
                                    ? parseByteArray(value, line)
                                    : parseTomlString(value, line);
                },
                [&](std::uint64_t R::*m) { record.*m = parseUnsigned(value, line); },
                [&](std::uint32_t R::*m) {
                    const std::uint64_t v = parseUnsigned(value, line);
                    // Checked before narrowing: 4294967296 would otherwise be stored as 0.
                    if (v > std::numeric_limits<std::uint32_t>::max()) failOutOfRange(key);
                    record.*m = static_cast<std::uint32_t>(v);
                },
                [&](std::int32_t R::*m) {
                    const std::int64_t v = parseSigned(value, line);
                    // parseSigned accepts the full 64-bit range, so the 32-bit limits have to be
                    // tested here on both sides.
                    if (v < std::numeric_limits<std::int32_t>::min() ||
                        v > std::numeric_limits<std::int32_t>::max())
                        failOutOfRange(key);
                    record.*m = static_cast<std::int32_t>(v);
                },
                [&](bool R::*m) { record.*m = parseBoolean(value, line); },
                [&](CaptureState R::*m) { record.*m = parseCaptureState(parseTomlString(value, line)); },
            },
            field.member);
        seen[i] = true;
        return;
    }
    // Reached when no row has the key. Skipping it would let a resume go on without a setting it
    // does not understand.
    throw ToolError("unknown capture journal " + std::string(kind) + " key: " + std::string(key));
}

// Checks in row order, so the message names the first missing required key of the table. Optional
// keys are not looked at.
template <class R>
void requireKeys(std::span<const Field<R>> fields, const std::vector<bool>& seen, std::string_view section) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].rule == Rule::required && !seen[i])
            throw ToolError("capture journal missing " + std::string(section) + "." +
                            std::string(fields[i].key));
    }
}

// Accepts a lower-case letter followed by lower-case letters, digits and underscores. Quoted and
// dotted TOML keys fail here.
bool isKeyText(std::string_view key) {
    if (key.empty() || key.front() < 'a' || key.front() > 'z') return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// The order matters: the value of a single section indexes sectionSeen_, which has six slots. A
// new single section belongs before chunks, and the array must grow with it.
enum class Section { root, source, options, rescue, consistency, transaction, chunks, readErrors, snapshots };

struct Header {
    // Compared with the whole trimmed line, so "[ source ]" or a header followed by a comment is
    // an unknown section.
    std::string_view line;
    Section section;
    std::string_view name;  // as named in messages
};

// The root has no entry, because its keys are those before the first header.
constexpr Header kHeaders[] = {
    {"[source]", Section::source, "source"},
    {"[options]", Section::options, "options"},
    {"[rescue]", Section::rescue, "rescue"},
    {"[consistency]", Section::consistency, "consistency"},
    {"[transaction]", Section::transaction, "transaction"},
    {"[[chunks]]", Section::chunks, "chunks"},
    {"[[read_errors]]", Section::readErrors, "read_errors"},
    {"[[snapshots]]", Section::snapshots, "snapshots"},
};

// Reads a journal in one pass, with current_ saying where the next key goes. Single sections are
// filled directly in journal_; an array element is gathered in its pending record and appended
// once the next header or the end of the text closes it. An object serves for one parse, since the
// flags are not reset and the result is moved out.
class JournalParser {
public:
    CaptureJournal parse(std::string_view text) {
        // The NUL and BOM checks look at the raw text first, so both get a message of their own.
        if (text.find('\0') != std::string_view::npos) throw ToolError("capture journal contains a NUL byte");
        if (text.starts_with("\xEF\xBB\xBF")) throw ToolError("capture journal must be UTF-8 without a BOM");
        std::size_t lineNumber = 0;
        std::size_t pos = 0;
        for (;;) {
            // Without another newline this is the end of the text. Text ending in a newline yields
            // one more empty line, which parseLine skips; empty text also gives one line and then
            // fails for its missing root keys.
            const std::size_t end = std::min(text.find('\n', pos), text.size());
            parseLine(text.substr(pos, end - pos), ++lineNumber);
            if (end == text.size()) break;
            pos = end + 1;
        }
        // No header follows the last table, so a final array element is checked and appended here.
        completePendingTable();
        // Done only after the last line, because the sections may come in any order. An absent
        // section shows up as its first required key, for instance "missing source.drive_number".
        requireKeys<CaptureJournal>(kRootFields, seenRoot_, "root");
        requireKeys<S>(kSourceFields, seenSource_, "source");
        requireKeys<O>(kOptionsFields, seenOptions_, "options");
        requireKeys<Rs>(kRescueFields, seenRescue_, "rescue");
        requireKeys<C>(kConsistencyFields, seenConsistency_, "consistency");
        requireKeys<T>(kTransactionFields, seenTransaction_, "transaction");
        return std::move(journal_);
    }

private:
    void parseLine(std::string_view raw, std::size_t line) {
        // Checked on the whole line, so comments must be UTF-8 as well. Splitting at newlines
        // first is harmless, as that byte does not occur inside a multi-byte UTF-8 sequence.
        if (!isValidUtf8(raw)) failAtLine(line, ": invalid UTF-8");
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        const std::string_view text = trim(raw);
        // Only whole-line comments are known. In "sequence = 5 # next" the comment stays in the
        // value, and the number is refused.
        if (text.empty() || text.front() == '#') return;
        if (text.front() == '[') {
            openSection(text, line);
            return;
        }
        // Splits at the first equals sign. Keys cannot contain one, while a quoted value may.
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) failAtLine(line, ": expected key = value");
        const std::string_view key = trim(text.substr(0, equals));
        if (!isKeyText(key)) failAtLine(line, ": invalid key");
        assign(key, text.substr(equals + 1), line);
    }

    // Closes the table that was open and makes the named one current. A single section may appear
    // once; an array header starts a fresh element each time.
    void openSection(std::string_view text, std::size_t line) {
        const Header* header = nullptr;
        for (const Header& h : kHeaders)
            if (h.line == text) header = &h;
        if (header == nullptr) failAtLine(line, ": unknown section");
        // Must run before current_ changes, since current_ tells it which pending record to
        // finish.
        completePendingTable();
        current_ = header->section;
        switch (header->section) {
            case Section::chunks:
                // The record was moved from when the previous element was appended. The reset
                // gives absent keys their initial values again.
                pendingChunk_ = {};
                break;
            case Section::readErrors:
                pendingReadError_ = {};
                break;
            case Section::snapshots:
                pendingSnapshot_ = {};
                break;
            default: {
                const auto index = static_cast<std::size_t>(header->section);
                // Refused even if the first occurrence held no keys, so the values of one section
                // stand in one place.
                if (sectionSeen_[index])
                    throw ToolError("duplicate capture journal section: " + std::string(header->name));
                sectionSeen_[index] = true;
                return;
            }
        }
        // Only array headers get here. Without clearing the flags, the second chunk's filename
        // would be called a duplicate key.
        seenPending_.assign(seenPending_.size(), false);
    }

    // Pairs the current section with its key table, its flags and its target record. The three
    // array tables share seenPending_, as only one of them is open at a time.
    void assign(std::string_view key, std::string_view value, std::size_t line) {
        CaptureJournal& j = journal_;
        switch (current_) {
            case Section::root:
                return assignField<CaptureJournal>(kRootFields, seenRoot_, j, "root", key, value, line);
            case Section::source:
                return assignField<S>(kSourceFields, seenSource_, j.source, "source", key, value, line);
            case Section::options:
                return assignField<O>(kOptionsFields, seenOptions_, j.options, "options", key, value, line);
            case Section::rescue:
                return assignField<Rs>(kRescueFields, seenRescue_, j.rescue, "rescue", key, value, line);
            case Section::consistency:
                return assignField<C>(kConsistencyFields, seenConsistency_, j.consistency, "consistency", key,
                                      value, line);
            case Section::transaction:
                return assignField<T>(kTransactionFields, seenTransaction_, j.transaction, "transaction", key,
                                      value, line);
            case Section::chunks:
                return assignField<ChunkRecord>(kChunkFields, seenPending_, pendingChunk_, "chunk", key,
                                                value, line);
            case Section::readErrors:
                return assignField<E>(kReadErrorFields, seenPending_, pendingReadError_, "read-error", key,
                                      value, line);
            case Section::snapshots:
                return assignField<Sn>(kSnapshotFields, seenPending_, pendingSnapshot_, "snapshot", key,
                                       value, line);
        }
    }

    // Called at each header and once at the end of the text. The required keys are checked before
    // the record is appended, and for the root and single sections it does nothing.
    void completePendingTable() {
        switch (current_) {
            case Section::chunks:
                requireKeys<ChunkRecord>(kChunkFields, seenPending_, "chunks");
                journal_.chunks.push_back(std::move(pendingChunk_));
                break;
            case Section::readErrors:
                requireKeys<E>(kReadErrorFields, seenPending_, "read_errors");
                journal_.read_errors.push_back(std::move(pendingReadError_));
                break;
            case Section::snapshots:
                requireKeys<Sn>(kSnapshotFields, seenPending_, "snapshots");
                journal_.snapshots.push_back(std::move(pendingSnapshot_));
                break;
            default:
                break;
        }
    }

    // Starts with the struct's initial values, which is what an absent optional key leaves in
    // place.
    CaptureJournal journal_;
    Section current_ = Section::root;
    // Slot 0 belongs to the root, which has no header and so never sets it.
    bool sectionSeen_[6] = {};
    // One flag per row of the matching table. Taking the size from the table keeps both in step
    // when a key is added.
    std::vector<bool> seenRoot_ = std::vector<bool>(std::size(kRootFields));
    std::vector<bool> seenSource_ = std::vector<bool>(std::size(kSourceFields));
    std::vector<bool> seenOptions_ = std::vector<bool>(std::size(kOptionsFields));
    std::vector<bool> seenRescue_ = std::vector<bool>(std::size(kRescueFields));
    std::vector<bool> seenConsistency_ = std::vector<bool>(std::size(kConsistencyFields));
    std::vector<bool> seenTransaction_ = std::vector<bool>(std::size(kTransactionFields));
    // Keys seen in the pending array table; sized for the widest table.
    std::vector<bool> seenPending_ = std::vector<bool>(std::size(kSnapshotFields));
    // Elements under construction; they reach journal_ only after their required keys have been
    // found.
    ChunkRecord pendingChunk_;
    CaptureReadError pendingReadError_;
    SnapshotRange pendingSnapshot_;
};

// Reads the whole journal after limiting its size twice: once by path before the open and once on
// the opened file.
std::string readJournalBytes(const std::filesystem::path& path) {
    const std::string where = pathToUtf8(path);
    struct stat st {};
    // lstat describes a link itself and does not follow it, and errno here gives the reason for a
    // journal that is absent or cannot be reached.
    if (::lstat(path.c_str(), &st) != 0)
        throw ToolError("failed to inspect capture journal: " + where + ": " + std::strerror(errno));
    if (static_cast<std::uint64_t>(st.st_size) > kCaptureJournalMaxBytes)
        throw ToolError("capture journal is unreasonably large");
    // Never through a link, nor blocking on a FIFO planted under the journal's name.
    FileDescriptor fd;
    try {
        // Opened by folder and name through the archive's own helper; its error is wrapped so that
        // the message says which file was wanted.
        fd = openArchiveFile(path.parent_path(), path.filename());
    } catch (const ToolError& error) {
        throw ToolError(std::string("failed to open capture journal: ") + error.what());
    }
    // The writer replaces the file by rename and never changes it in place, so the
    // opened file's own size is exact even when a rewrite landed after the first look.
    if (::fstat(fd.get(), &st) != 0) throw ToolError("failed to read capture journal: " + where);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The path may lead to another file by now than at the first look, so the limit is tested
    // again before it decides the size of the allocation.
    if (size > kCaptureJournalMaxBytes) throw ToolError("capture journal is unreasonably large");
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // A short read is an error; otherwise the zero bytes the buffer was filled with would be
    // parsed as part of the journal.
    if (readFullyAt(fd.get(), bytes.data(), bytes.size(), 0).bytes != bytes.size())
        throw ToolError("failed to read capture journal: " + where);
    return bytes;
}

}  // namespace

// Validates, renders and checks the size before touching the disk, so a failure in those steps
// leaves the existing journal as it was.
void writeCaptureJournalAtomic(const std::filesystem::path& archiveDirectory, const CaptureJournal& journal) {
    validateCaptureJournal(journal);
    const std::string text = renderJournal(journal);
    // A journal the reader would refuse must not replace one it can still resume from.
    if (text.size() > kCaptureJournalMaxBytes) throw ToolError("capture journal is unreasonably large");
    writeFileAtomically(captureJournalPath(archiveDirectory), text, "capture journal");
}

// The reverse of writeCaptureJournalAtomic: read the bytes, parse them, then validate the result.
CaptureJournal readCaptureJournal(const std::filesystem::path& archiveDirectory) {
    const std::string bytes = readJournalBytes(captureJournalPath(archiveDirectory));
    // A fresh parser for each call, because its state is used up by one parse.
    CaptureJournal journal = JournalParser().parse(bytes);
    // The parser checks form, keys and number ranges only. Running the writer's validation here as
    // well holds a journal from disk to the same rules before a resume relies on it.
    validateCaptureJournal(journal);
    return journal;
}

}  // namespace tvn
