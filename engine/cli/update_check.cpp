/*
 * Fetches a short JSON feed over HTTPS and decides whether it names a newer version than the
 * running one. checkForUpdates makes the request and turns each transport failure into a result
 * with a message; a usable body goes to parseUpdateManifest, which picks fields out by text search
 * and compares versions by number. runDailyUpdateCheck wraps this for unattended use: it loads the
 * settings, records today's date, then asks, and keeps every failure to itself.
 */
#include "cli/update_check.h"

#include <array>
#include <cstdint>
#include <limits>

#include "cli/https.h"
#include "cli/settings.h"
#include "util/errors.h"
#include "util/version.h"

namespace tvn {
namespace {

constexpr std::uint64_t kFeedLimitBytes = 65536;
// Given separately to connecting, sending and receiving, so it is not a limit on the whole
// request.
constexpr std::uint32_t kFeedBudgetMs = 5000;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The string value of the first occurrence of "key" (anywhere in the text), or "".
std::string jsonStringField(std::string_view text, std::string_view key) {
    // Appended piece by piece: g++ 12 misreads the insert at the front that
    // "\"" + std::string(key) performs as an overlapping copy (-Wrestrict).
    std::string quoted;
    quoted.reserve(key.size() + 2);
    quoted += '"';
    quoted += key;
    quoted += '"';
    // The quotes are part of the search, so "version" does not match inside a longer key such as
    // "min_version". Nesting is ignored: the first match in the text counts, at whatever depth.
    const std::size_t keyAt = text.find(quoted);
    if (keyAt == std::string_view::npos) return {};
    std::size_t i = text.find(':', keyAt + quoted.size());
    if (i == std::string_view::npos) return {};
    ++i;
    while (i < text.size() && isBlank(text[i])) ++i;
    // A value that is not a string, such as a number or null, reads as absent.
    if (i >= text.size() || text[i] != '"') return {};
    ++i;
    std::string value;
    // Stops at the first unescaped quote; if the text ends before one, what was gathered so far is
    // returned.
    for (; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] != '\\') {
            value += text[i];
            continue;
        }
        if (i + 1 >= text.size()) {
            value += '\\';
            break;
        }
        const char next = text[++i];
        // The character after a backslash is consumed here, so an escaped quote joins the value
        // and does not end it: a\"b gives a"b.
        value += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    }
    return value;
}

// "critical" followed by a colon and then true, or one blank and true.
bool criticalFlag(std::string_view text) {
    const std::size_t keyAt = text.find("\"critical\"");
    if (keyAt == std::string_view::npos) return false;
    // 10 is the length of "critical" with its two quotes.
    const std::size_t colon = text.find(':', keyAt + 10);
    if (colon == std::string_view::npos) return false;
    const std::string_view after = text.substr(colon + 1);
    // substr shortens itself near the end of the text, so a colon in last place gives an empty
    // view and false.
    return after.substr(0, 4) == "true" || after.substr(0, 5) == " true";
}

// Not parseDecimal: a component stops at its first non-digit and saturates rather than fails.
std::array<std::uint64_t, 4> versionComponents(std::string_view text) {
    std::array<std::uint64_t, 4> parts{};
    std::size_t i = 0;
    for (std::size_t c = 0; c < parts.size(); ++c) {
        std::uint64_t value = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            const auto digit = static_cast<std::uint64_t>(text[i] - '0');
            const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
            // The test comes before the multiplication, which could wrap. For the maximum
            // 18446744073709551615, the last digit 5 gives the bound 1844674407370955161, which
            // value equals, so it is computed exactly; a last digit 6 lowers the bound by one and
            // the result stays at the maximum.
            value = value > (max - digit) / 10 ? max : value * 10 + digit;
        }
        parts[c] = value;
        // Anything but a dot ends the parse and leaves the rest 0: "1.4-beta2" gives 1, 4, 0, 0,
        // and "v1.4" gives four zeros.
        if (i >= text.size() || text[i] != '.') break;
        ++i;
    }
    return parts;
}

// checkStatus is left at its default, checkFailed.
UpdateCheckResult failedCheck(std::string message) {
    UpdateCheckResult result;
    result.currentVersion = kToolVersion;
    result.message = std::move(message);
    return result;
}

}  // namespace

std::string defaultUpdateFeedUrl() { return std::string(kProductWebSite) + "/updates.json"; }

// Compares numbers, not text, from the leftmost component on, so "1.10" is newer than "1.9".
int compareVersions(std::string_view a, std::string_view b) {
    const auto left = versionComponents(a);
    const auto right = versionComponents(b);
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
    }
    return 0;
}

// checkStatus starts as checkFailed and is replaced only at the end, so both early returns report
// a failure with their message. Absent optional fields stay empty.
UpdateCheckResult parseUpdateManifest(std::string_view text, std::string_view currentVersion) {
    UpdateCheckResult result;
    result.currentVersion = std::string(currentVersion);
    if (jsonStringField(text, "product") != "Tolvane") {
        result.message = "The update manifest did not look like an Tolvane manifest.";
        return result;
    }
    const std::string version = jsonStringField(text, "version");
    if (version.empty()) {
        result.message = "The update manifest did not contain a version.";
        return result;
    }
    result.released = jsonStringField(text, "released");
    result.summary = jsonStringField(text, "summary");
    result.releasesUrl = jsonStringField(text, "releases_url");
    result.critical = criticalFlag(text);
    result.latestVersion = version;
    // A running version newer than the feed's also counts as upToDate.
    result.checkStatus =
        compareVersions(version, currentVersion) > 0 ? UpdateStatus::updateAvailable : UpdateStatus::upToDate;
    return result;
}

UpdateCheckResult checkForUpdates(std::string_view feedUrl) {
    if (feedUrl.substr(0, 8) != "https://") throw ToolError("update manifest URL must be https");
    HttpRequestOptions options;
    options.method = "GET";
    options.responseLimit = kFeedLimitBytes;
    options.connectTimeoutMs = kFeedBudgetMs;
    options.sendTimeoutMs = kFeedBudgetMs;
    options.receiveTimeoutMs = kFeedBudgetMs;
    const HttpResponse response = httpsRequest(feedUrl, options);
    switch (response.outcome) {
        case HttpOutcome::badAddress:
            return failedCheck("Could not interpret the update address.");
        case HttpOutcome::noSession:
            return failedCheck("Could not start a network session.");
        case HttpOutcome::unreachable:
            return failedCheck("Could not reach " + response.host + ".");
        case HttpOutcome::transferFailed:
            return failedCheck(
                "Could not contact the update service. If this computer is offline that is expected, "
                "and nothing is wrong with your archives.");
        case HttpOutcome::tooLarge:
            return failedCheck("The update manifest was unexpectedly large.");
        case HttpOutcome::ok:
            // Only ok goes on to the status and body tests; the other listed outcomes have
            // returned.
            break;
    }
    // A status of 0 is let through to the body test.
    if (response.httpStatus != 0 && response.httpStatus != 200)
        return failedCheck("The update service returned status " + std::to_string(response.httpStatus) + ".");
    if (response.body.empty()) return failedCheck("The update service returned nothing.");
    return parseUpdateManifest(response.body, kToolVersion);
}

void runDailyUpdateCheck(std::ostream& out, std::string_view feedUrl,
                         const std::filesystem::path& settingsFile) {
    // Whatever goes wrong here must not touch the finished command's outcome.
    try {
        Settings settings = loadSettings(settingsFile);
        const std::string today = todayUtcDate();
        // A file that could not be read loads as the defaults, with checks off, so the return here
        // also keeps it from being overwritten by the save below.
        if (!shouldAutoCheckToday(settings, today)) return;
        // The date is recorded before any network traffic, so a failing or slow
        // network is asked at most once a day.
        settings.lastUpdateCheck = today;
        // If the save throws, the catch below ends the check before any request, so no request
        // goes out without its date on record.
        saveSettings(settings, settingsFile);
        const UpdateCheckResult result = checkForUpdates(feedUrl);
        // A failed check ends here as silently as an up-to-date one; its message is not shown.
        if (result.checkStatus != UpdateStatus::updateAvailable) return;
        out << "\n"
            << (result.critical ? "Update available (affects archive integrity): " : "Update available: ")
            << result.latestVersion << "\n";
        if (!result.releasesUrl.empty()) out << result.releasesUrl << "\n";
        out << "Nothing was downloaded. Run `settings"
            << " --check-for-updates off` to stop checking."
            << "\n";
        out.flush();
    } catch (...) {
    }
}

}  // namespace tvn
