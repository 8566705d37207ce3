/*
 * Checks a capture journal's fields against one another and compares a recorded capture source
 * with the one present now. validateCaptureJournal runs its checks in a fixed order and throws at
 * the first broken rule. Source geometry comes early because later checks measure counters,
 * chunks, read errors and the open transaction against the source size. The chunk pass hands its
 * set of names on to the transaction check. No function here changes a journal.
 */
#include "archive/capture_journal.h"

#include <array>
#include <limits>
#include <unordered_set>

#include "util/errors.h"
#include "util/number_text.h"
#include "util/system.h"

namespace tvn {
namespace {

// Indexed by the numeric value of CaptureState, in both directions: the order must follow the
// enum, and a new state needs its name at the matching position.
constexpr std::array<std::string_view, 6> kStateNames = {"initializing", "capturing",  "paused",
                                                         "failed",       "finalizing", "complete"};

bool isAsciiWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimAscii(std::string_view text) {
    while (!text.empty() && isAsciiWhitespace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isAsciiWhitespace(text.back())) text.remove_suffix(1);
    return text;
}

// Equal after trimming and folding ASCII letters; other bytes compare exactly.
bool sameIdentityText(std::string_view a, std::string_view b) {
    // Trimming narrows only the local views, and lengths are compared afterwards: " AB12 " and
    // "ab12" both come down to four characters and match.
    a = trimAscii(a);
    b = trimAscii(b);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Accepts the 8-4-4-4-12 layout, with dashes at indexes 8, 13, 18 and 23 and lowercase hex
// elsewhere. Uppercase digits are refused, and the version and variant digits are not examined.
bool isCanonicalUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isLowerHexDigit(text[i])) return false;
    }
    return true;
}

// Sets sum to a + b; false when that does not fit in 64 bits.
bool addWithoutOverflow(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
    // Subtracting from the maximum cannot wrap, whereas testing a + b afterwards would look at a
    // wrapped value. With a two below the maximum, b = 2 is accepted and b = 3 refused, leaving
    // sum untouched.
    if (b > std::numeric_limits<std::uint64_t>::max() - a) return false;
    sum = a + b;
    return true;
}

[[noreturn]] void fail(const char* message) { throw ToolError(message); }

void validateSourceAndOptions(const CaptureJournal& j) {
    const CaptureSourceIdentity& s = j.source;
    const CaptureStoredOptions& o = j.options;
    const bool imageSource = s.bus_type == "ImageFile";
    // An image source is exempt from the drive number test, since it keeps -1 there, but must name
    // its path instead. Refusing a zero sector size here also protects the modulo below from
    // dividing by zero.
    if ((!imageSource && s.drive_number < 0) || s.size_bytes == 0 || s.sector_size == 0)
        fail("capture journal has incomplete source geometry");
    if (imageSource && s.device_path.empty()) fail("capture journal names an image source without its path");
    if ((!s.first_sample_sha256.empty() && !isSha256Hex(s.first_sample_sha256)) ||
        (!s.last_sample_sha256.empty() && !isSha256Hex(s.last_sample_sha256)))
        fail("capture journal source fingerprint is not SHA-256");
    if (o.compression.empty() || o.chunk_size == 0 || !isSafeFilename(o.image_base_name))
        fail("capture journal has invalid stored capture options");
    // With 4096-byte sectors, a chunk size of 1048576 passes as 256 whole sectors, while 6000
    // leaves a remainder and is refused.
    if (o.chunk_size < s.sector_size || o.chunk_size % s.sector_size != 0)
        fail("capture chunk size is not sector-aligned");
    // The cast folds both bounds into one comparison: -1 becomes 4294967295 and fails, so only 0
    // to 1000 pass.
    if (static_cast<std::uint32_t>(o.par2_redundancy_percent) > 1000)
        fail("capture journal PAR2 percentage is out of range");
    if (o.rescue_mode.empty() || o.consistency_mode.empty() || j.rescue.mode.empty() ||
        j.consistency.requested_mode.empty() || j.consistency.effective_mode.empty())
        fail("capture journal has an empty mode field");
}

void validateStatistics(const CaptureJournal& j) {
    const CaptureConsistencyOutcome& c = j.consistency;
    // Together these require dismounted <= locked <= discovered.
    if (c.volumes_locked > c.volumes_discovered || c.volumes_dismounted > c.volumes_locked)
        fail("capture consistency counters are inconsistent");

    const CaptureRescueStatistics& r = j.rescue;
    std::uint64_t settled = 0;
    // Recovered and unrecoverable bytes are both drawn from the initially unreadable ones, and the
    // rest may still be undecided. For 100 unreadable bytes, 60 + 30 and 60 + 40 pass, but 60 + 41
    // fails.
    if (!addWithoutOverflow(r.bytes_recovered, r.bytes_unrecoverable, settled) ||
        settled > r.bytes_initially_unreadable)
        fail("capture rescue byte counters are inconsistent");

    const std::uint64_t size = j.source.size_bytes;
    const bool anyPriorityBytes = r.priority_cached_bytes != 0 || r.priority_failed_bytes != 0;
    const bool knownOrder = r.read_order.empty() ||
                            r.read_order == "allocated-priority-then-complete-sweep" ||
                            r.read_order == "sequential-allocation-unavailable";
    // The subtraction is reached only once the cached count is known to fit in the source, so it
    // cannot wrap: with size 100 and 60 cached, up to 40 failed bytes pass. Without the
    // allocation-priority option, both counters must be zero and the order empty; the sequential
    // order also demands zero counters.
    if (r.priority_cached_bytes > size || r.priority_failed_bytes > size - r.priority_cached_bytes ||
        (!j.options.allocation_priority && (anyPriorityBytes || !r.read_order.empty())) || !knownOrder ||
        (r.read_order == "sequential-allocation-unavailable" && anyPriorityBytes))
        fail("capture allocation-priority counters or order are inconsistent");
}

// Returns the names of the committed chunks.
std::unordered_set<std::string_view> validateChunks(const CaptureJournal& j) {
    // The views borrow the filenames held in j.chunks, so the returned set is valid only while the
    // journal lives and its chunk list is unchanged.
    std::unordered_set<std::string_view> names;
    std::uint64_t covered = 0;
    for (const ChunkRecord& chunk : j.chunks) {
        if (!isSafeFilename(chunk.filename) || chunk.compressed_size == 0 || chunk.raw_covered == 0 ||
            !isSha256Hex(chunk.sha256))
            fail("capture journal contains an invalid committed chunk");
        if (!names.insert(chunk.filename).second) fail("capture journal contains a duplicate chunk filename");
        // The running total may be input and output at once, because the helper takes its operands
        // by value and writes the sum last.
        if (!addWithoutOverflow(covered, chunk.raw_covered, covered))
            fail("capture journal raw byte count overflows");
    }
    if (covered != j.raw_committed || j.raw_committed > j.source.size_bytes)
        fail("capture journal committed byte count is inconsistent");
    return names;
}

// An open transaction must start exactly where the committed bytes end and stay within the source.
// With 4096 bytes committed of 10240, an intended length of 6144 ends at 10240 and passes; one
// byte more fails. A complete journal cannot have an open transaction.
void validateTransaction(const CaptureJournal& j, const std::unordered_set<std::string_view>& committed) {
    const CaptureTransaction& t = j.transaction;
    if (t.active) {
        std::uint64_t end = 0;
        const bool sound = j.state != CaptureState::complete && isSafeFilename(t.partial_filename) &&
                           isSafeFilename(t.final_filename) && t.partial_filename != t.final_filename &&
                           t.sequence >= 1 && t.raw_offset == j.raw_committed && t.intended_raw_bytes >= 1 &&
                           addWithoutOverflow(t.raw_offset, t.intended_raw_bytes, end) &&
                           end <= j.source.size_bytes && !committed.contains(t.final_filename);
        if (!sound) fail("capture journal has an invalid partial transaction");
    } else if (t.sequence != 0 || t.raw_offset != 0 || t.intended_raw_bytes != 0 ||
               !t.partial_filename.empty() || !t.final_filename.empty()) {
        // A closed transaction must equal a default-constructed one, so clearing the active flag
        // alone leaves a journal that fails validation.
        fail("inactive capture transaction contains stale fields");
    }
}

}  // namespace

std::string_view captureStateName(CaptureState state) {
    const auto index = static_cast<std::uint32_t>(state);
    // The range check keeps a value cast from outside the enum from indexing past the table.
    return index < kStateNames.size() ? kStateNames[index] : std::string_view("unknown");
}

CaptureState parseCaptureState(std::string_view text) {
    for (std::size_t i = 0; i < kStateNames.size(); ++i)
        if (text == kStateNames[i]) return static_cast<CaptureState>(i);
    throw ToolError("unsupported capture journal state: " + std::string(text));
}

bool captureSourceMatches(const CaptureSourceIdentity& recorded, const CaptureSourceIdentity& current,
                          std::string* why) {
    // Records the reason if the caller wants one and yields false, so each failed comparison can
    // return in a single expression.
    auto mismatch = [why](std::string reason) {
        if (why != nullptr) *why = std::move(reason);
        return false;
    };
    if (recorded.size_bytes != current.size_bytes) return mismatch("source size differs from the journal");
    if (recorded.sector_size != current.sector_size)
        return mismatch("source logical sector size differs from the journal");
    // The members are references into both arguments, so the table copies no strings and must not
    // outlive this call. Its order decides which difference is reported first.
    const struct {
        const std::string& recorded;
        const std::string& current;
        const char* label;
    } fields[] = {
        {recorded.serial, current.serial, "serial number"},
        {recorded.model, current.model, "model"},
        {recorded.bus_type, current.bus_type, "bus type"},
        {recorded.first_sample_sha256, current.first_sample_sha256, "first-sample fingerprint"},
        {recorded.last_sample_sha256, current.last_sample_sha256, "last-sample fingerprint"},
    };
    for (const auto& field : fields) {
        if (field.recorded.empty()) continue;
        // The rule is one-sided: a field absent from the journal is skipped above, but one that
        // was recorded and can no longer be read counts as a mismatch.
        if (field.current.empty())
            return mismatch(std::string("source ") + field.label +
                            " was recorded but is unavailable on the current disk");
        if (!sameIdentityText(field.recorded, field.current))
            return mismatch(std::string("source ") + field.label + " differs from the journal");
    }
    if (why != nullptr) why->clear();
    return true;
}

std::string generateArchiveId() { return newUuid(); }

std::filesystem::path captureJournalPath(const std::filesystem::path& archiveDirectory) {
    return archiveDirectory / kCaptureJournalFilename;
}

bool isSafeFilename(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.back() == ' ' || name.back() == '.') return false;
    for (char ch : name) {
        // Where plain char is signed, bytes from 0x80 up are negative and would fail the
        // control-character test; the cast keeps UTF-8 names acceptable.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
        switch (c) {
            case '"':
            case '*':
            case '/':
            case ':':
            case '<':
            case '>':
            case '?':
            case '\\':
            case '|':
                return false;
            default:
                break;
        }
    }
    return true;
}

void validateCaptureJournal(const CaptureJournal& j) {
    // Tested first, so a journal with another schema number is reported as such and not by
    // whichever later field fails.
    if (j.schema_version != 1)
        throw ToolError("unsupported capture journal schema version: " + std::to_string(j.schema_version));
    if (!isCanonicalUuid(j.archive_id)) fail("capture journal archive_id is not a canonical UUID");
    if (j.created_utc.empty() || j.updated_utc.empty()) fail("capture journal timestamps must not be empty");
    if (j.machine.empty()) fail("capture journal machine name must not be empty");
    validateSourceAndOptions(j);
    validateStatistics(j);
    const std::unordered_set<std::string_view> committed = validateChunks(j);
    for (const CaptureReadError& e : j.read_errors) {
        std::uint64_t end = 0;
        // The sum is computed before it is compared, so a huge offset cannot wrap round to a small
        // end and pass.
        if (e.length == 0 || !addWithoutOverflow(e.offset, e.length, end) || end > j.source.size_bytes)
            fail("capture journal has an out-of-range read error");
    }
    validateTransaction(j, committed);
    // The chunk check only caps the committed bytes at the source size; completion needs equality.
    if (j.state == CaptureState::complete && j.raw_committed != j.source.size_bytes)
        fail("complete capture journal does not cover the source");
}

}  // namespace tvn
