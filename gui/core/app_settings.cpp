/*
 * Turns the settings value into JSON text and back, and moves that text to and from disk. Decoding
 * starts from a default value and fills in the members it finds; a member of the wrong type throws
 * with its path in the message, so no half-read value reaches the caller. Loading catches that
 * error, copies the file aside and returns defaults with a warning, while saving replaces the file
 * by a rename. Encoder and decoder each spell out the member names, and the two must stay in step
 * for a saved value to be read back.
 */
#include "core/app_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/app_paths.h"
#include "core/record_files.h"

namespace tolvane {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A settings file is a few kilobytes; anything this large is not ours.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024 * 1024;

[[noreturn]] void wrongType(const std::string& where, const char* expected) {
    throw std::runtime_error("the value of " + where + " is not " + expected);
}

// A member that is absent or null keeps the default.
const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Leaves out untouched when the member is missing or null. where is put directly before the key,
// so it is either empty for a root member or ends in a dot: "mounts[0]." and "device" give
// "mounts[0].device" in the message.
void readString(const json& object, const char* key, std::string& out, const std::string& where) {
    if (const json* v = member(object, key)) {
        if (!v->is_string()) wrongType(where + key, "a string");
        out = v->get<std::string>();
    }
}

void readBool(const json& object, const char* key, bool& out, const std::string& where) {
    if (const json* v = member(object, key)) {
        if (!v->is_boolean()) wrongType(where + key, "a boolean");
        out = v->get<bool>();
    }
}

// One element that is not a string rejects the whole list, and through the exception the whole
// file. A null element is refused too, since only members looked up by name may be null.
std::vector<std::string> stringList(const json& value, const std::string& where) {
    if (!value.is_array()) wrongType(where, "a list of strings");
    std::vector<std::string> out;
    for (const json& element : value) {
        if (!element.is_string()) wrongType(where, "a list of strings");
        out.push_back(element.get<std::string>());
    }
    return out;
}

void readTime(const json& object, const char* key, TimePoint& out, const std::string& where) {
    if (const json* v = member(object, key)) {
        if (!v->is_string()) wrongType(where + key, "a string");
        const auto time = TimestampParser::parseInternetDateTime(v->get<std::string>());
        if (!time) throw std::runtime_error("the value of " + where + key + " is not an ISO 8601 date-time");
        out = *time;
    }
}

const json& objectAt(const json& value, const std::string& where) {
    if (!value.is_object()) wrongType(where, "an object");
    return value;
}

// Members missing from the record keep the defaults of MountRecord, so a record with only a device
// still decodes. Unknown members are ignored.
MountRecord decodeMount(const json& value, const std::string& where) {
    const json& object = objectAt(value, where);
    MountRecord mount;
    const std::string prefix = where + ".";
    readString(object, "archiveDir", mount.archiveDir, prefix);
    readString(object, "mountPath", mount.mountPath, prefix);
    readString(object, "device", mount.device, prefix);
    if (const json* v = member(object, "mountPoints"))
        mount.mountPoints = stringList(*v, prefix + "mountPoints");
    readTime(object, "mountedUtc", mount.mountedUtc, prefix);
    return mount;
}

PendingCopyRecord decodePending(const json& value, const std::string& where) {
    const json& object = objectAt(value, where);
    PendingCopyRecord pending;
    const std::string prefix = where + ".";
    readString(object, "archiveDir", pending.archiveDir, prefix);
    readString(object, "archiveName", pending.archiveName, prefix);
    readTime(object, "startedUtc", pending.startedUtc, prefix);
    readBool(object, "reminded", pending.reminded, prefix);
    return pending;
}

// The keys are data here, not fixed names, so they are walked instead of looked up. A null list
// throws as "not a list of strings" rather than being skipped.
std::map<std::string, std::vector<std::string>> decodeCopyMap(const json& value, const std::string& where) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [key, list] : objectAt(value, where).items())
        out[key] = stringList(list, where + "." + key);
    return out;
}

std::int64_t decodeInteger(const json& value, const std::string& where) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(n);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d >= -9.2e18 && d <= 9.2e18)
            return static_cast<std::int64_t>(d);
    }
    wrongType(where, "a whole number");
}

}  // namespace

fs::path AppSettings::applicationSupportDirectory() { return AppPaths::appDirectory(); }
fs::path AppSettings::defaultPath() { return applicationSupportDirectory() / "gui-settings.json"; }
std::string AppSettings::defaultHistoryPath() {
    return (applicationSupportDirectory() / "verification-history.ndjson").string();
}

std::string AppSettings::encoded() const {
    json mountsJson = json::array();
    for (const MountRecord& m : mounts)
        mountsJson.push_back({{"archiveDir", m.archiveDir},
                              {"mountPath", m.mountPath},
                              {"device", m.device},
                              {"mountPoints", m.mountPoints},
                              {"mountedUtc", TimestampParser::formatInternetUtc(m.mountedUtc)}});
    json pending = json::object();
    for (const auto& [id, p] : pendingCopies)
        pending[id] = {{"archiveDir", p.archiveDir},
                       {"archiveName", p.archiveName},
                       {"startedUtc", TimestampParser::formatInternetUtc(p.startedUtc)},
                       {"reminded", p.reminded}};
    // nlohmann::json keeps object members in sorted key order.
    json file = {{"archiveRoots", archiveRoots},
                 {"lastOutputDirectory", lastOutputDirectory},
                 {"mounts", mountsJson},
                 {"signerFingerprint", signerFingerprint},
                 {"verificationScheduleEnabled", verificationScheduleEnabled},
                 {"verificationEveryDays", verificationEveryDays},
                 {"verificationFull", verificationFull},
                 {"verificationRepair", verificationRepair},
                 {"knownArchiveCopies", json(knownArchiveCopies)},
                 {"retiredArchiveCopies", json(retiredArchiveCopies)},
                 {"pendingCopies", pending},
                 {"copyMemoryStartedUtc", copyMemoryStartedUtc},
                 {"copyMemoryExplained", copyMemoryExplained},
                 {"verificationAgentLabel", verificationAgentLabel},
                 {"verificationHistoryPath", verificationHistoryPath}};
    try {
        // dump throws on text that is not valid UTF-8, which a Linux folder name may well hold.
        // Rethrowing it as SettingsError lets callers of save handle it like a failed write.
        return file.dump(2) + "\n";
    } catch (const json::exception&) {
        throw SettingsError("the settings could not be encoded: a text is not valid UTF-8");
    }
}

AppSettings AppSettings::decode(const std::string& text) {
    json root;
    try {
        root = RecordFiles::parseJson(text);
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("the file is not valid JSON: ") + e.what());
    }
    if (!root.is_object()) throw std::runtime_error("the file does not hold a JSON object");
    AppSettings s;
    if (const json* v = member(root, "archiveRoots")) s.archiveRoots = stringList(*v, "archiveRoots");
    readString(root, "lastOutputDirectory", s.lastOutputDirectory, "");
    if (const json* v = member(root, "mounts")) {
        if (!v->is_array()) wrongType("mounts", "a list");
        // The index goes into the name, so a bad device in the second record is reported as
        // "mounts[1].device".
        for (std::size_t i = 0; i < v->size(); ++i)
            s.mounts.push_back(decodeMount((*v)[i], "mounts[" + std::to_string(i) + "]"));
    }
    readString(root, "signerFingerprint", s.signerFingerprint, "");
    readBool(root, "verificationScheduleEnabled", s.verificationScheduleEnabled, "");
    if (const json* v = member(root, "verificationEveryDays"))
        s.verificationEveryDays = decodeInteger(*v, "verificationEveryDays");
    readBool(root, "verificationFull", s.verificationFull, "");
    readBool(root, "verificationRepair", s.verificationRepair, "");
    if (const json* v = member(root, "knownArchiveCopies"))
        s.knownArchiveCopies = decodeCopyMap(*v, "knownArchiveCopies");
    if (const json* v = member(root, "retiredArchiveCopies"))
        s.retiredArchiveCopies = decodeCopyMap(*v, "retiredArchiveCopies");
    if (const json* v = member(root, "pendingCopies"))
        for (const auto& [id, record] : objectAt(*v, "pendingCopies").items())
            s.pendingCopies[id] = decodePending(record, "pendingCopies." + id);
    readString(root, "copyMemoryStartedUtc", s.copyMemoryStartedUtc, "");
    readBool(root, "copyMemoryExplained", s.copyMemoryExplained, "");
    readString(root, "verificationAgentLabel", s.verificationAgentLabel, "");
    readString(root, "verificationHistoryPath", s.verificationHistoryPath, "");
    return s;
}

// A missing file is the normal first start and gives plain defaults without a warning. Any
// exception from reading or decoding takes the backup path below instead, and its text becomes
// part of loadWarning.
AppSettings AppSettings::load(const std::optional<fs::path>& requested) {
    const fs::path path = requested.value_or(defaultPath());
    std::error_code ec;
    if (!fs::exists(path, ec)) return AppSettings();
    std::string reason;
    try {
        // Asking for one byte past the limit tells a file of exactly 64 MiB, which is accepted,
        // from a larger one, without reading the larger one whole.
        std::string bytes = RecordFiles::readPrefix(path, kMaxSettingsBytes + 1);
        if (bytes.size() > kMaxSettingsBytes) throw std::runtime_error("the file is larger than 64 MiB");
        return decode(bytes);
    } catch (const std::exception& e) {
        reason = e.what();
    }
    const fs::path backup = path.string() + ".broken";
    bool backedUp = true;
    // symlink_status looks at the entry itself, so a dangling link under the backup name is found
    // and removed as well. The old backup has to go first because copy_file without options fails
    // on an existing target.
    if (fs::exists(fs::symlink_status(backup, ec))) backedUp = fs::remove(backup, ec) && !ec;
    // The file is copied, not moved, so it also stays in its place until the next save replaces
    // it. If the old backup could not be removed, no copy is tried and the warning says that the
    // backup failed.
    if (backedUp) backedUp = fs::copy_file(path, backup, ec) && !ec;
    AppSettings settings;
    settings.loadWarning = "settings file was unreadable (" + reason + "); " +
                           "reset to defaults, original kept at " +
                           (backedUp ? backup.string() : std::string("(backup failed)"));
    return settings;
}

void AppSettings::save(const std::optional<fs::path>& requested) const {
    const fs::path path = requested.value_or(defaultPath());
    std::error_code ec;
    if (path.has_parent_path()) {
        // A folder that already exists is not an error here. A bare file name has no parent path
        // and skips this step.
        fs::create_directories(path.parent_path(), ec);
        if (ec) throw SettingsError("could not create " + path.parent_path().string() + ": " + ec.message());
    }
    // The text is complete before the temporary file is touched, so a value that cannot be encoded
    // leaves the saved settings as they were.
    const std::string bytes = encoded();
    // The temporary file sits in the target's own folder because rename cannot cross file systems.
    // The rename swaps the file in one step, so a reader finds either the old text or the new one,
    // not a mixture.
    const fs::path temporary = path.string() + ".tmp";
    try {
        RecordFiles::writeAtomically(temporary, bytes);
    } catch (const std::system_error& e) {
        throw SettingsError(e.what());
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        // errno is kept before the cleanup, since std::remove may overwrite it and the message
        // would then give the wrong reason.
        const int error = errno;
        std::remove(temporary.c_str());
        throw SettingsError("could not replace " + path.string() + ": " + std::strerror(error));
    }
}

}  // namespace tolvane
