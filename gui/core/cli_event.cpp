/*
 * Turns one line of engine output into a typed event. The strict path reads the line as JSON,
 * requires an object with a text member "e", and uses that text to pick a builder from a table;
 * the builder copies the members it knows and keeps the whole object beside them. A name without a
 * builder still gives an event, so only the line's form can cause a refusal. The lenient path
 * wraps the strict one and turns a refusal into an event too, which lets a reader publish it like
 * the rest.
 */
#include "core/cli_event.h"

#include <functional>
#include <unordered_map>

namespace tolvane {

namespace {

using Builder = CliEvent (*)(const JSONValue& o);

// Maps the text of "e" to the function that builds its payload. The table is built on the first
// call and only read afterwards. Its keys are views of string literals, which last as long as the
// program, so a key made from a temporary string would not do here.
const std::unordered_map<std::string_view, Builder>& builders() {
    static const std::unordered_map<std::string_view, Builder> table{
        {"hello",
         [](const JSONValue& o) -> CliEvent {
             // The braces fill the payload in the order its fields are declared. Swapping two
             // fields of the same type in the struct would still compile but would put each value
             // under the other's name.
             return HelloEvent{o.string("tool"), o.string("version"), o.int64("protocol"), o};
         }},
        {"log",
         [](const JSONValue& o) -> CliEvent {
             return LogEvent{o.string("level"), o.string("msg"), o};
         }},
        {"problem",
         [](const JSONValue& o) -> CliEvent {
             return ProblemEvent{o.string("code"), o.string("title"), o.string("detail"),
                                 o.stringArray("steps"), o};
         }},
        {"phase",
         [](const JSONValue& o) -> CliEvent {
             return PhaseEvent{o.string("name"), o.int64("index"), o.int64("total"), o};
         }},
        {"progress",
         [](const JSONValue& o) -> CliEvent {
             return ProgressEvent{o.string("phase"), o.float64("pct"), o.uint64("done"), o.uint64("total"),
                                  o};
         }},
        {"read-error",
         [](const JSONValue& o) -> CliEvent {
             return ReadErrorEvent{o.uint64("offset"), o.uint64("length"), o.uint64("count"), o};
         }},
        {"capture-state",
         [](const JSONValue& o) -> CliEvent {
             return CaptureStateEvent{o.string("state"), o.string("archive_dir"), o.uint64("raw_committed"),
                                      o};
         }},
        {"file",
         [](const JSONValue& o) -> CliEvent {
             return FileEvent{o.string("archive_id"),
                              o.string("archive"),
                              o.string("path"),
                              o.string("sha256"),
                              o.boolean("partial"),
                              o.stringArray("replicas"),
                              o};
         }},
        {"scheduled-health",
         [](const JSONValue& o) -> CliEvent {
             return ScheduledHealthEvent{o.string("archive_id"),    o.string("archive"),
                                         o.string("outcome"),       o.string("detail"),
                                         o.uint64("files_checked"), o};
         }},
        {"drive",
         [](const JSONValue& o) -> CliEvent {
             // Filled by field name, so this builder does not depend on the order of the many
             // neighbouring texts and flags.
             DriveEvent d;
             d.number = o.int64("number");
             d.model = o.string("model");
             d.serial = o.string("serial");
             d.bus = o.string("bus");
             d.sizeBytes = o.uint64("size_bytes");
             // The cast drops the high bits: 4294967808, which is 4294967296 + 512, would arrive
             // as 512.
             d.sectorSize = static_cast<std::uint32_t>(o.uint64("sector_size"));
             d.removable = o.boolean("removable");
             d.isSystemDrive = o.boolean("is_system_drive");
             d.unresponsive = o.boolean("unresponsive");
             d.media = o.string("media");
             d.retentionAdvice = o.string("retention_advice");
             d.emptyAdvice = o.string("empty_advice");
             d.adapterAdvice = o.string("adapter_advice");
             d.notes = o.stringArray("notes");
             d.raw = o;
             return d;
         }},
        {"check",
         [](const JSONValue& o) -> CliEvent {
             return CheckEvent{o.string("name"), o.boolean("ok"), o.string("detail"), o};
         }},
        {"update-check",
         [](const JSONValue& o) -> CliEvent {
             return UpdateCheckEvent{
                 o.string("status"),       o.string("current_version"), o.string("latest_version"),
                 o.string("released"),     o.boolean("critical"),       o.string("summary"),
                 o.string("releases_url"), o.string("detail"),          o};
         }},
        {"settings",
         [](const JSONValue& o) -> CliEvent {
             return SettingsEvent{o.boolean("check_for_updates"), o.string("last_update_check"),
                                  o.string("path"), o};
         }},
        {"result",
         [](const JSONValue& o) -> CliEvent {
             return ResultEvent{o.string("cmd"), o};
         }},
        {"mounted",
         [](const JSONValue& o) -> CliEvent {
             return MountedEvent{o.string("archive"), o.string("vhd_path"), o.string("device"),
                                 o.stringArray("mount_points"), o};
         }},
        {"done",
         [](const JSONValue& o) -> CliEvent {
             return DoneEvent{o.int64("exit_code"), o};
         }},
    };
    return table;
}

}  // namespace

// The reader's text is kept alone for comparison and again behind a prefix as the message that
// what() returns.
CliEventParseError CliEventParseError::invalidJSON(const std::string& readerDescription) {
    return CliEventParseError(Kind::InvalidJSON, readerDescription,
                              "porcelain line is not JSON: " + readerDescription);
}

// The reader text stays empty, so two errors of this kind compare equal.
CliEventParseError CliEventParseError::notAnObject() {
    return CliEventParseError(Kind::NotAnObject, {}, "porcelain line is not a JSON object");
}

CliEventParseError CliEventParseError::missingEventType() {
    return CliEventParseError(Kind::MissingEventType, {}, "porcelain line has no event type");
}

CliEvent CliEvent::parse(std::string_view line) {
    JSONValue value;
    try {
        value = JSONValue::parse(line);
    } catch (const JSONParseError& e) {
        throw CliEventParseError::invalidJSON(e.what());
    }
    // Valid JSON that is a list or a bare number stops here, before a member is looked up.
    if (value.kind() != JSONValue::Kind::Object) throw CliEventParseError::notAnObject();
    const auto name = value.member("e");
    // An absent "e" and one that yields no text both leave this empty and end in the same error.
    const auto text = name ? name->stringValue() : std::nullopt;
    if (!text) throw CliEventParseError::missingEventType();
    const auto& table = builders();
    const auto found = table.find(*text);
    // The name and the object are kept, so an event this table does not know still reaches whoever
    // handles events.
    if (found == table.end()) return UnknownEvent{*text, value};
    return found->second(value);
}

CliEvent CliEvent::tryParse(std::string_view line) {
    try {
        return parse(line);
    } catch (const CliEventParseError& e) {
        // The view belongs to the caller, so the event takes its own copy of the line. Only a
        // parse refusal is caught; another exception passes through.
        return MalformedLine{std::string(line), e.description()};
    }
}

}  // namespace tolvane
