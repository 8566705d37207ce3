/*
 * Loads and saves a small `key = value` text file that holds the update-check switch and the date
 * of the last check. Loading reads the file whole under a size limit and lets applyLines fill a
 * Settings that starts from the defaults, so a problem leaves usable values and a note in
 * loadError. Saving composes the text anew from the Settings, writes it to a partial file beside
 * the target and renames that over it. Both do their file work inside an InvokingUserFileAccess
 * scope. The daily check depends on the pair: shouldAutoCheckToday compares the stored date with
 * todayUtcDate.
 */
#include "cli/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/durable.h"
#include "util/elevation.h"
#include "util/errors.h"
#include "util/invoking_user_access.h"
#include "util/read_only_file.h"
#include "util/text.h"
#include "util/version.h"

namespace tvn {
namespace {

// Far beyond any file the engine writes; keeps a misplaced large file from being read whole.
constexpr off_t kSettingsFileLimitBytes = 1 << 20;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text and must not outlive it; text of blanks alone gives
// an empty view.
std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Changes only the bytes A to Z, independent of the locale, so the bytes of UTF-8 letters outside
// ASCII pass through unchanged.
std::string toLowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// Overwrites only the fields whose keys appear, so the others keep what the caller set. When a key
// is repeated the last line wins, and unknown keys are skipped without an error.
void applyLines(std::string_view text, Settings& settings) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        // Without a final line end, end is npos: the substr above has then taken all the rest, and
        // emptying text here ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            // The bad line is noted but the loop goes on, so good lines after it still count.
            settings.loadError = "Settings file has a line that is not `key = value`.";
            continue;
        }
        const std::string key = toLowerAscii(trim(line.substr(0, equals)));
        // Only the first "=" divides the line, so a value may contain more of them.
        const std::string_view value = trim(line.substr(equals + 1));
        if (key == "check-for-updates") {
            const std::string lower = toLowerAscii(value);
            // Any other word, including a misspelt one or an empty value, turns the checks off.
            settings.checkForUpdates = lower == "true" || lower == "yes" || lower == "on" || lower == "1";
        } else if (key == "last-update-check") {
            settings.lastUpdateCheck = std::string(value);
        }
    }
}

// Reads a regular file of bounded size whole; false when it cannot be read.
bool readSmallRegularFile(const std::filesystem::path& file, std::string& text) {
    // Non-blocking open: a FIFO planted under the settings name must not hang the engine.
    const ReadOnlyFile opened(file);
    if (!opened.isOpen() || !opened.regular()) return false;
    // The limit is 1 << 20 = 1048576 bytes.
    BoundedFileRead read = readRestBounded(opened.fd(), kSettingsFileLimitBytes);
    text = std::move(read.bytes);
    return read.ok();
}

// Only the two stored fields are written: loadError, unknown keys and comments a user added do not
// survive a save. The explanatory lines begin with "#", which applyLines skips.
std::string composeSettingsText(const Settings& settings) {
    std::string text;
    text += "# Tolvane settings\n";
    text += "#\n";
    text += "# check-for-updates: when true, Tolvane may contact\n";
    text += "#   " + std::string(kProductWebSite) + " once a day to see whether a newer\n";
    text += "#   version exists. It never downloads or installs anything.\n";
    text += "#   Default false: with it off, the tool makes no network\n";
    text += "#   connection unless you run `check-updates` yourself.\n";
    text += "#\n";
    text += "# Delete this file to return to defaults.\n";
    text += "\n";
    text += std::string("check-for-updates = ") + (settings.checkForUpdates ? "true" : "false") + "\n";
    // An empty date leaves nothing after "=", which applyLines reads back as an empty string.
    text += "last-update-check = " + settings.lastUpdateCheck + "\n";
    return text;
}

}  // namespace

std::filesystem::path settingsPath() {
    const std::filesystem::path directory = perUserDataDirectory();
    if (directory.empty()) return "tolvane-settings.txt";
    return directory / "settings.txt";
}

Settings loadSettings() { return loadSettings(settingsPath()); }

Settings loadSettings(const std::filesystem::path& file) {
    Settings settings;
    std::string text;
    bool read = false;
    {
        // As the user: a root run must not read, through a link the user
        // planted, a file the user could not read.
        const InvokingUserFileAccess asUser;
        // The error_code form keeps exists from throwing. A file whose presence cannot be
        // determined is treated like a missing one: defaults, with no loadError.
        std::error_code ec;
        if (!std::filesystem::exists(file, ec) || ec) return settings;
        read = readSmallRegularFile(file, text);
    }
    if (!read) {
        settings.loadError = "Settings file could not be opened: " + pathToUtf8(file);
        return settings;
    }
    applyLines(text, settings);
    return settings;
}

void saveSettings(const Settings& settings) { saveSettings(settings, settingsPath()); }

void saveSettings(const Settings& settings, const std::filesystem::path& file) {
    // Held to the end of the function, so the folder, the partial file, the rename and any
    // clean-up all happen under the same access.
    const InvokingUserFileAccess asUser;
    // A bare file name has no parent path, and "." stands in for it.
    const std::filesystem::path directory = file.has_parent_path() ? file.parent_path() : ".";
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);  // a failure shows in the next step

    const std::string text = composeSettingsText(settings);
    std::filesystem::path partial = file;
    // Appended to the whole name, so settings.txt becomes settings.txt.partial in the same folder;
    // rename needs both names on one file system.
    partial += ".partial";
    const std::string partialText = pathToUtf8(partial);
    // A stale partial file (or a link planted in its place) is removed, never written through.
    if (::unlink(partial.c_str()) != 0 && errno != ENOENT)
        throw ToolError("could not write settings to " + partialText);
    // O_EXCL makes the open fail if something took the name again after the unlink, so the bytes
    // go only into a file created here.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw ToolError("could not write settings to " + partialText);
    int error = writeFully(fd, text.data(), text.size());
    // The data is flushed before the rename, so the final name is not given to content that has
    // yet to reach the disk.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // The descriptor is closed even after a failed write, and the first error is the one kept.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(partial.c_str());
        throw ToolError("could not write settings to " + partialText);
    }
    // rename replaces the target atomically; the old file is never deleted first.
    if (::rename(partial.c_str(), file.c_str()) != 0) {
        ::unlink(partial.c_str());
        throw ToolError("could not save settings to " + pathToUtf8(file));
    }
}

std::string todayUtcDate() {
    const std::string timestamp = isoTimestampUtc();
    // A timestamp shorter than ten characters gives an empty date, which shouldAutoCheckToday
    // takes as "today is not known" and refuses.
    return timestamp.size() < 10 ? std::string() : timestamp.substr(0, 10);
}

// Tests for a different date, not an older one, so a stored date in the future or one that is
// garbled still allows a check.
bool shouldAutoCheckToday(const Settings& settings, std::string_view today) {
    return settings.checkForUpdates && !today.empty() && settings.lastUpdateCheck != today;
}

}  // namespace tvn
