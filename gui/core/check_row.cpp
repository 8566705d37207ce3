/*
 * Turns one engine check event into the texts of a readiness row. The event's name selects both
 * the display name and the rules for the detail line; the detail is gathered as separate parts
 * from fixed sentences, the event's own text and its raw JSON members, then joined with middle
 * dots. Status text and tone are worked out on demand from the two flags stored at construction.
 */
#include "core/check_row.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/byte_format.h"
#include "core/unicode_text.h"

namespace tolvane {
namespace {

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at every position and
// the loop would not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

bool isBlank(const std::string& s) { return text::trimHorizontal(s).empty(); }

std::optional<std::string> textMember(const JSONValue& raw, std::string_view key) {
    if (auto member = raw.member(key)) return member->stringValue();
    return std::nullopt;
}

std::optional<std::uint64_t> unsignedMember(const JSONValue& raw, std::string_view key) {
    if (auto member = raw.member(key)) return member->uint64Value();
    return std::nullopt;
}

std::optional<std::int64_t> signedMember(const JSONValue& raw, std::string_view key) {
    if (auto member = raw.member(key)) return member->int64Value();
    return std::nullopt;
}

// Absent members and members without a boolean value count as false.
bool isTrue(const JSONValue& raw, std::string_view key) {
    const auto member = raw.member(key);
    return member && member->boolValue() == std::optional<bool>(true);
}

// The detail of the selected source drive. With model "Disk A", size_bytes 2048 and number 1 it
// gives "Disk A · 2.00 KiB · Physical drive 1"; a part whose member is missing drops out together
// with its separator.
std::string driveDetail(const JSONValue& raw) {
    std::vector<std::string> parts;
    if (auto model = textMember(raw, "model"); model && !isBlank(*model)) parts.push_back(*model);
    if (auto size = unsignedMember(raw, "size_bytes")) parts.push_back(ByteFormat::human(*size));
    if (auto number = signedMember(raw, "number"))
        parts.push_back("Physical drive " + std::to_string(*number));
    std::string joined;
    // Testing joined for emptiness is enough to place separators because none of the parts
    // collected above can be empty.
    for (const std::string& part : parts) joined += (joined.empty() ? "" : " \u00b7 ") + part;
    return joined;
}

std::string checkDetail(const CheckEvent& event) {
    const std::string& key = event.name;
    // The drive row is finished here, so the event's own text, path and notes do not appear in it.
    if (key == "drive") return driveDetail(event.raw);
    std::vector<std::string> parts;
    // A failing admin check gets the fixed explanation below in place of the engine's text; a
    // passing one keeps the engine's text.
    const bool lockedAdmin = key == "admin" && !event.ok;
    if (lockedAdmin)
        parts.push_back(
            "Administrator access is required for physical-drive operations. Tolvane asks for an "
            "administrator password when a capture, an inspection, a drive health check or a mount starts; "
            "nothing else needs it.");
    if (key == "par2")
        parts.push_back(event.ok ? "Built-in repair support is available."
                                 : "Archive repair support is unavailable.");
    // The par2 and failing admin rows already have their fixed sentence, so the engine's wording
    // would only say the same thing twice.
    if (!event.detail.empty() && key != "par2" && !lockedAdmin) {
        // Works on a copy because the event is const; the replacements turn command-line wording
        // into wording that suits the app.
        std::string detail = event.detail;
        replaceAll(detail, "--porcelain", "the app's background command mode");
        replaceAll(detail, "administrator privileges required", "Administrator access is not available");
        parts.push_back(detail);
    }
    const JSONValue& raw = event.raw;
    // Members are looked up only in an object; for other kinds the detail ends with the parts
    // gathered so far.
    if (raw.kind() == JSONValue::Kind::Object) {
        if (key != "par2" && key != "destination")
            if (auto path = textMember(raw, "path")) parts.push_back(*path);
        // For example, 1536 bytes with a true "low" member reads "1.50 KiB available (low)".
        if (auto available = unsignedMember(raw, "available_bytes"))
            parts.push_back(ByteFormat::human(*available) + " available" +
                            (isTrue(raw, "low") ? " (low)" : ""));
        // These members are read only for the exact key "destination"; the longer
        // "destination:..." keys skip the block.
        if (key == "destination") {
            if (auto filesystem = textMember(raw, "filesystem"); filesystem && !isBlank(*filesystem))
                parts.push_back(*filesystem);
            if (auto free = unsignedMember(raw, "free_bytes"))
                parts.push_back(ByteFormat::human(*free) + " currently free");
            if (auto estimate = unsignedMember(raw, "estimated_archive_bytes"))
                parts.push_back("Set aside up to " + ByteFormat::human(*estimate) +
                                "; compression may make the finished archive smaller");
        }
        if (auto count = unsignedMember(raw, "count")) parts.push_back(std::to_string(*count) + " found");
        if (auto model = textMember(raw, "model")) parts.push_back(*model);
        if (auto size = unsignedMember(raw, "size_bytes")) parts.push_back(ByteFormat::human(*size));
        if (auto notes = raw.member("notes"))
            if (const JSONValue::Array* list = notes->arrayElements())
                for (const JSONValue& note : *list)
                    if (auto text = note.stringValue()) parts.push_back(*text);
    }
    // Separators go by index here, since a text taken from the event may itself be empty and still
    // counts as a part.
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i == 0 ? "" : " \u00b7 ") + parts[i];
    return joined;
}

}  // namespace

CheckRow::CheckRow(std::string k, std::string n, bool passed, bool advisory, std::string d)
    : key(std::move(k)), name(std::move(n)), ok(passed), isAdvisory(advisory), detail(std::move(d)) {}

CheckRow::CheckRow(const CheckEvent& event)
    : key(event.name),
      name(displayName(event.name)),
      ok(event.ok),
      isAdvisory(isTrue(event.raw, "advisory")),
      detail(checkDetail(event)) {}

// Advisory is tested before ok, so an advisory row reads "Review" whether its check passed or
// failed.
std::string CheckRow::statusText() const {
    if (isAdvisory) return "Review";
    return ok ? "Passed" : "Needs attention";
}

// Keeps the same order of tests as statusText, so that the colour and the words of a row agree.
CheckTone CheckRow::tone() const {
    if (isAdvisory) return CheckTone::warning;
    return ok ? CheckTone::success : CheckTone::danger;
}

std::string CheckRow::displayName(const std::string& key) {
    static const std::pair<const char*, const char*> kNames[] = {
        {"admin", "Administrator access"},
        {"par2", "Archive repair support"},
        {"temp_space", "Temporary working space"},
        {"output_space", "Destination free space"},
        {"destination", "Destination is safe to use"},
        {"destination:destination-on-source", "Destination is on the source drive"},
        {"destination:destination-not-writable", "Destination folder is writable"},
        {"destination:destination-space", "Destination has enough free space"},
        {"destination:destination-chunk-too-large", "Destination supports the archive piece size"},
        {"destination:destination-disk-unknown", "Destination drive could not be identified"},
        {"destination:destination-space-unknown", "Destination free space could not be confirmed"},
        {"destination:destination-file-size-limit", "Destination filesystem has a file-size limit"},
        {"drives", "Physical drives visible"},
        {"drive", "Selected source drive"},
    };
    // The whole key has to match: "destination:destination-space" finds its own entry, not the one
    // for "destination". Returning the key itself keeps a check that has no entry here visible in
    // the list.
    for (const auto& [k, name] : kNames)
        if (key == k) return name;
    return key;
}

}  // namespace tolvane
