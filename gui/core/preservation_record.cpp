/*
 * Converts a preservation record to JSON and back, stores it, and merges check results into it.
 * Both directions pass through validate, so a record that breaks the limits is neither encoded nor
 * returned from parse. save encodes a stamped copy and writes it, while exportTo and saveLocal
 * wrap save with their own choice of place. For a folder not yet recorded, rememberCopies has to
 * run before applyHistory, which updates existing copies and adds none.
 */
#include "core/preservation_record.h"

#include <openssl/evp.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/app_paths.h"
#include "core/json_value.h"
#include "core/record_files.h"
#include "core/unicode_text.h"

namespace tolvane {
namespace {

using nlohmann::json;

// These limits do not bound the whole record: 256 copies with six texts of 32768 units each would
// pass them at about 50 million units. The separate check on the encoded size is therefore still
// needed.
constexpr std::size_t kMaxTextUnits = 32768;
constexpr std::size_t kMaxCopies = 256;
constexpr std::size_t kMaxIdCharacters = 256;

const char* const kFormatMessage = "This record has an unsupported format or belongs to another archive.";
const char* const kFieldsMessage = "The preservation record contains invalid or oversized fields.";
const char* const kSizeMessage = "The preservation record exceeds 1 MiB.";

bool fits(const std::string& s) { return text::utf16Length(s) <= kMaxTextUnits; }

bool isOutcome(const std::string& s) {
    return s == "unknown" || s == "passed" || s == "failed" || s == "cancelled";
}

// A copy without a check time may only be "unknown". With a time, the text must parse and any of
// the four outcomes is accepted.
bool copyIsValid(const PreservationCopy& c) {
    for (const std::string* s : {&c.machine, &c.path, &c.location, &c.checkedUtc, &c.outcome, &c.detail})
        if (!fits(*s)) return false;
    if (!isOutcome(c.outcome)) return false;
    if (c.checkedUtc.empty()) return c.outcome == "unknown";
    return TimestampParser::parse(c.checkedUtc).has_value();
}

// where is the prefix that places the key in the message: empty at the top level, "copies[2]."
// inside a copy, which gives "the key copies[2].path is missing".
std::string requiredString(const json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end()) throw PreservationRecord::DecodeError("the key " + where + key + " is missing");
    if (!it->is_string())
        throw PreservationRecord::DecodeError("the value of " + where + key + " is not a string");
    return it->get<std::string>();
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is unavailable");
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xA7 gives 'a' and then '7'. The 32 bytes of a SHA-256 digest
        // become 64 characters.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

}  // namespace

PreservationCopy::PreservationCopy(std::string machineName, std::string folder)
    : machine(std::move(machineName)), path(std::move(folder)) {}

std::string PreservationCopy::label() const {
    if (!location.empty()) return location;
    if (!path.empty()) return path;
    return "New copy location";
}

std::string PreservationCopy::checkDescription() const {
    if (checkedUtc.empty()) return "No check recorded for this copy.";
    // When detail is empty the text would end in a line feed, which the trim removes.
    return text::trimWhitespace("Recorded check: " + outcome + " on " + checkedUtc + "\n" + detail);
}

PreservationRecord::PreservationRecord(std::string id, std::string name)
    : archiveId(std::move(id)), label(std::move(name)) {}

void PreservationRecord::validate(const std::string& expectedArchiveId) const {
    // Format and ownership are tested before the fields, so a foreign record gets the format
    // message even if its fields are oversized too. The ID has its own limit here and is not in
    // the list below.
    if (schema != currentSchema || text::trimWhitespace(archiveId).empty() ||
        text::graphemeCount(archiveId) > kMaxIdCharacters || archiveId != expectedArchiveId)
        throw RecordError(kFormatMessage);
    bool ok = copies.size() <= kMaxCopies;
    // savedUtc is held to the length limit only and is not parsed as a time, unlike checkedUtc in
    // a copy.
    for (const std::string* s :
         {&label, &savedUtc, &keyLocation, &requiredSoftware, &recoveryNotes, &importantFilesNotes})
        ok = ok && fits(*s);
    ok = ok && std::all_of(copies.begin(), copies.end(), copyIsValid);
    if (!ok) throw RecordError(kFieldsMessage);
}

std::string PreservationRecord::encoded() const {
    // Comparing the ID with itself makes the ownership test pass, but the schema, the empty or
    // overlong ID and the field limits are still checked.
    validate(archiveId);
    json copyList = json::array();
    for (const PreservationCopy& c : copies)
        copyList.push_back({{"machine", c.machine},
                            {"path", c.path},
                            {"location", c.location},
                            {"checkedUtc", c.checkedUtc},
                            {"outcome", c.outcome},
                            {"detail", c.detail}});
    // nlohmann::json keeps object members in sorted key order.
    const json record = {{"schema", schema},
                         {"archiveId", archiveId},
                         {"label", label},
                         {"savedUtc", savedUtc},
                         {"copies", copyList},
                         {"keyLocation", keyLocation},
                         {"requiredSoftware", requiredSoftware},
                         {"recoveryNotes", recoveryNotes},
                         {"importantFilesNotes", importantFilesNotes}};
    std::string bytes;
    try {
        // dump throws on text that is not valid UTF-8, and the catch turns that into the error
        // type callers expect.
        bytes = record.dump(2) + "\n";
    } catch (const json::exception&) {
        throw RecordError(kFieldsMessage);  // a text that is not UTF-8
    }
    // Measured on the finished bytes, so indentation, escapes and the final line feed count
    // towards the limit.
    if (bytes.size() > kMaxEncodedBytes) throw RecordError(kSizeMessage);
    return bytes;
}

PreservationRecord PreservationRecord::parse(std::string_view bytes, const std::string& expectedArchiveId) {
    // Checked first, so oversized input is refused before any JSON is parsed.
    if (bytes.size() > kMaxEncodedBytes) throw RecordError(kSizeMessage);
    json root;
    try {
        root = RecordFiles::parseJson(bytes);
    } catch (const json::exception& e) {
        throw DecodeError(std::string("the record is not valid JSON: ") + e.what());
    }
    if (!root.is_object()) throw DecodeError("the record is not a JSON object");
    // Keys that are not looked up here are ignored, so reading a record and saving it again drops
    // them.
    PreservationRecord record(requiredString(root, "archiveId", ""), requiredString(root, "label", ""));
    record.schema = requiredString(root, "schema", "");
    record.savedUtc = requiredString(root, "savedUtc", "");
    record.keyLocation = requiredString(root, "keyLocation", "");
    record.requiredSoftware = requiredString(root, "requiredSoftware", "");
    record.recoveryNotes = requiredString(root, "recoveryNotes", "");
    record.importantFilesNotes = requiredString(root, "importantFilesNotes", "");
    const auto list = root.find("copies");
    if (list == root.end()) throw DecodeError("the key copies is missing");
    if (!list->is_array()) throw DecodeError("the value of copies is not a list");
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json& item = (*list)[i];
        const std::string where = "copies[" + std::to_string(i) + "].";
        if (!item.is_object())
            throw DecodeError("the value of copies[" + std::to_string(i) + "] is not an object");
        PreservationCopy copy(requiredString(item, "machine", where), requiredString(item, "path", where));
        copy.location = requiredString(item, "location", where);
        copy.checkedUtc = requiredString(item, "checkedUtc", where);
        copy.outcome = requiredString(item, "outcome", where);
        copy.detail = requiredString(item, "detail", where);
        record.copies.push_back(std::move(copy));
    }
    // Runs last, once the fields are filled. A missing key or wrong type has thrown DecodeError by
    // now; a wrong schema, another archive's ID or a broken limit throws RecordError here.
    record.validate(expectedArchiveId);
    return record;
}

PreservationRecord PreservationRecord::read(const std::filesystem::path& file,
                                            const std::string& expectedArchiveId) {
    // The extra byte reveals an oversized file: a longer one arrives as 1048577 bytes and parse
    // refuses it for its size, instead of decoding JSON cut off at the limit.
    return parse(RecordFiles::readPrefix(file, kMaxEncodedBytes + 1), expectedArchiveId);
}

void PreservationRecord::save(const std::filesystem::path& file) const {
    PreservationRecord stamped = *this;
    stamped.savedUtc = TimestampParser::formatInternetUtc(TimestampParser::now());
    // Encoding comes before any change on disk, so a record that fails validation creates no
    // folder and leaves an existing file as it was.
    const std::string bytes = stamped.encoded();
    // A bare file name has no parent, and asking to create an empty path would be an error.
    if (file.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) throw std::system_error(ec, "could not create " + file.parent_path().string());
    }
    RecordFiles::writeAtomically(file, bytes);
}

namespace {

// The path with its symbolic links resolved as far as it exists.
std::string resolved(const std::filesystem::path& path) {
    std::error_code error;
    // weakly_canonical accepts a path whose last parts do not exist yet, as with a new export
    // file. The path is made absolute first because a relative one with no existing part would
    // stay relative and never match the archive's prefix.
    const std::filesystem::path real =
        std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
    // If resolving fails, the comparison falls back to the path's text with dots removed and links
    // left unresolved.
    return error ? std::filesystem::absolute(path).lexically_normal().string() : real.string();
}

}  // namespace

void PreservationRecord::exportTo(const std::filesystem::path& file,
                                  const std::filesystem::path& archiveDir) const {
    // The added slash keeps the match to whole folder names: for "/data/arc", the file
    // "/data/arc/r.json" is refused while "/data/arc2/r.json" is accepted.
    const std::string prefix = resolved(archiveDir) + "/";
    if (resolved(file).rfind(prefix, 0) == 0)
        throw RecordError("Choose a location outside the archive folder, beside it if convenient.");
    save(file);
}

std::filesystem::path PreservationRecord::localURL(const std::string& id) {
    // Hashing gives a file name of fixed length made of hex digits, whatever slashes or other
    // characters the ID contains. The ID cannot be read back from the name.
    return AppPaths::appDataDirectory() / "preservation" / (sha256Hex(id) + ".json");
}

std::filesystem::path PreservationRecord::legacyLocalURL(const std::string& id) {
    return AppPaths::appDirectory() / "preservation" / (sha256Hex(id) + ".json");
}

std::filesystem::path PreservationRecord::storedLocalFile(const std::string& id) {
    const std::filesystem::path current = localURL(id);
    std::error_code ec;
    // symlink_status does not follow the link, so even a dangling link at the current place wins
    // over the earlier one. A failed look counts as absent and the search goes on.
    if (std::filesystem::exists(std::filesystem::symlink_status(current, ec))) return current;
    const std::filesystem::path earlier = legacyLocalURL(id);
    if (std::filesystem::exists(std::filesystem::symlink_status(earlier, ec))) return earlier;
    return current;
}

void PreservationRecord::saveLocal() const {
    // Must come before the removal: if save throws, the earlier copy is still there to read.
    save(localURL(archiveId));
    // The record now lives in the data folder; an earlier copy would only go stale.
    std::error_code ec;
    // A failed removal is ignored, since storedLocalFile prefers the copy just written.
    std::filesystem::remove(legacyLocalURL(archiveId), ec);
}

void PreservationRecord::rememberCopies(const std::vector<std::string>& paths, const std::string& machine) {
    for (const std::string& path : paths) {
        // The search covers copies added earlier in this loop, so a path listed twice is added
        // once. Paths are compared as plain text: "/a" and "/a/" are two places.
        const bool known = std::any_of(copies.begin(), copies.end(), [&](const PreservationCopy& c) {
            return c.machine == machine && c.path == path;
        });
        if (!known) copies.emplace_back(machine, path);
    }
}

void PreservationRecord::applyHistory(const std::vector<std::string>& lines, const std::string& machine,
                                      TimePoint now) {
    // Lines stand alone: one that is malformed, belongs to another archive or lacks a needed value
    // is skipped, and the rest still count.
    for (const std::string& line : lines) {
        JSONValue value;
        try {
            value = JSONValue::parse(line);
        } catch (const JSONParseError&) {
            continue;
        }
        const auto text = [&](std::string_view key) -> std::optional<std::string> {
            const auto member = value.member(key);
            return member ? member->stringValue() : std::nullopt;
        };
        const auto version = value.member("schema");
        if (!value.objectMembers() || !version || version->int64Value() != std::optional<std::int64_t>(1))
            continue;
        const auto id = text("archive_id");
        const auto dir = text("archive_dir");
        const auto checkedText = text("checked_utc");
        const auto result = text("outcome");
        if (!id || *id != archiveId || !dir || !checkedText) continue;
        const auto when = TimestampParser::parse(*checkedText);
        // The newest check wins below, so a time in the future would hold back real results until
        // that moment had passed.
        if (!when || *when > now) continue;
        // "unknown" is not accepted from history, so a line cannot replace a real result with it.
        if (!result || (*result != "passed" && *result != "failed" && *result != "cancelled")) continue;
        const std::string detailText = text("detail").value_or("");
        const std::string& folder = *dir;
        // There is no early exit, so if several copies share this machine and folder, each is
        // updated.
        for (PreservationCopy& copy : copies) {
            if (copy.machine != machine || copy.path != folder) continue;
            const auto own = TimestampParser::parse(copy.checkedUtc);
            // Only a strictly later recorded check is kept. With 10:00 recorded, a line from 09:00
            // is skipped, while one from 10:00 or 11:00 replaces it, so among equal times the last
            // line wins. A recorded time that does not parse gives way to the line.
            if (own && *own > *when) continue;
            copy.checkedUtc = *checkedText;
            copy.outcome = *result;
            // Overwritten even when the line has no detail, so an old explanation does not remain
            // beside a new outcome.
            copy.detail = detailText;
        }
    }
}

std::string PreservationRecord::describeCapture(const std::string& status, std::uint64_t unreadableRegions) {
    // Only the exact word "complete" counts as completed. The region sentence does not depend on
    // it: another status with 3 regions gives "Capture completion is not established. 3 unreadable
    // region(s) were recorded. Those bytes were not preserved."
    std::string text = status == "complete" ? "Capture completed." : "Capture completion is not established.";
    if (unreadableRegions == 0)
        text += " No unreadable regions were reported.";
    else
        text += " " + std::to_string(unreadableRegions) +
                " unreadable region(s) were recorded. Those bytes were not preserved.";
    return text;
}

}  // namespace tolvane
