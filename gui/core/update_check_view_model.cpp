/*
 * Drives the update-check card through asynchronous engine queries. A query's callback stores the
 * result in the model's fields and then notifies observers. The callbacks hold a weak reference to
 * self_, which expires with the model, so a late reply does nothing. That reference does not keep
 * the model alive, which is why everything must stay on one thread. Settings reads and writes
 * share querySettings; a check chains firstUpdateCheckEvent and then a settings read.
 */
#include "core/update_check_view_model.h"

#include <ctime>

#include "core/cli_query.h"
#include "core/unicode_text.h"

namespace tolvane {
namespace {
// updateStatusTone compares against this exact text, so a failure worded differently would be
// shown in the success tone.
constexpr const char* kCouldNotCheck = "Could not check for updates.";
}  // namespace

UpdateCheckViewModel::UpdateCheckViewModel(std::shared_ptr<JobService> jobs, MainQueue& queue,
                                           SettingsQuery settingsQuery, SystemClock now)
    : jobs_(std::move(jobs)),
      queue_(queue),
      settingsQuery_(std::move(settingsQuery)),
      now_(std::move(now)),
      busy_(queue) {}

std::string UpdateCheckViewModel::lastCheckLine() const {
    return "Last check: " + (lastUpdateCheck_.empty() ? std::string("unknown") : lastUpdateCheck_);
}

CheckTone UpdateCheckViewModel::updateStatusTone() const {
    return updateStatus_ == kCouldNotCheck ? CheckTone::warning : CheckTone::success;
}

// Cuts the address down step by step: scheme, authority, then host. Nothing is looked up; only the
// form is tested.
bool UpdateCheckViewModel::isUsableReleasesUrl(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos) return false;
    if (text::toLower(url.substr(0, colon)) != "https") return false;
    if (url.compare(colon, 3, "://") != 0) return false;
    const std::string rest = url.substr(colon + 3);
    // Cutting at the first slash, question mark or hash comes before the search for @, so an @ in
    // the path or query is not taken for the end of a user part.
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    // The host is what stands after any user part and before any port.
    const auto at = authority.rfind('@');
    std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
    // A bracketed IPv6 host holds colons itself, so it is handled before the port is cut off. In
    // [] the closing bracket is at index 1, which is refused as empty.
    if (!host.empty() && host.front() == '[') {
        const auto end = host.find(']');
        return end != std::string::npos && end > 1;
    }
    host = host.substr(0, host.find(':'));
    if (host.empty()) return false;
    // The unsigned type matters: as negative chars, the bytes of a non-ASCII host would pass the
    // test for 0x20 and below and be refused.
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7f || c == '\\') return false;
    return true;
}

std::string UpdateCheckViewModel::formatUtc(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M UTC", &tm);
    return buffer;
}

// Without a value the settings are only read; with one, the words become settings
// --check-for-updates on, for example. An injected settingsQuery_ takes precedence, even when
// there is no job service.
void UpdateCheckViewModel::querySettings(std::optional<std::string> value,
                                         std::function<void(std::optional<SettingsEvent>)> done) {
    if (settingsQuery_) {
        settingsQuery_(std::move(value), std::move(done));
        return;
    }
    // Nothing to deliver still goes through the queue, so callers meet the same asynchronous order
    // as with a real reply.
    const auto deliverNothing = [&] { queue_.post([done] { done(std::nullopt); }); };
    if (!jobs_) return deliverNothing();
    std::vector<std::string> words{"settings"};
    if (value) {
        words.push_back("--check-for-updates");
        words.push_back(*value);
    }
    std::shared_ptr<CliJob> job;
    try {
        job = jobs_->startQuery(words);
    } catch (const std::exception&) {
        // An engine that cannot start leaves the card as it was; no alert.
        return deliverNothing();
    }
    CliQuery::drainAsync(job, queue_, [done](QueryOutcome outcome) { done(outcome.first<SettingsEvent>()); });
}

// A missing job service, a failed start and a run without the event all reach done as an absent
// value, which applyUpdateResult turns into the could-not-check notice.
void UpdateCheckViewModel::firstUpdateCheckEvent(std::function<void(std::optional<UpdateCheckEvent>)> done) {
    std::shared_ptr<CliJob> job;
    try {
        if (jobs_) job = jobs_->startQuery({"check-updates"});
    } catch (const std::exception&) {
        job.reset();  // shown as kCouldNotCheck
    }
    if (!job) {
        queue_.post([done] { done(std::nullopt); });
        return;
    }
    CliQuery::drainAsync(job, queue_,
                         [done](QueryOutcome outcome) { done(outcome.first<UpdateCheckEvent>()); });
}

// Also marks the settings as loaded, which is what lets setCheckForUpdates begin writing to the
// engine.
void UpdateCheckViewModel::assignFromEngine(bool value) {
    // settingsLoaded is off during the assignment, so it does not go back to the engine.
    settingsLoaded_ = false;
    checkForUpdates_ = value;
    settingsLoaded_ = true;
}

void UpdateCheckViewModel::applySettings(const std::optional<SettingsEvent>& event) {
    // An absent event keeps the earlier values and leaves settingsLoaded_ as it was.
    if (!event) return;
    assignFromEngine(event->checkForUpdates);
    // "never" means the engine answered without a date; a field still empty is shown by
    // lastCheckLine as "unknown".
    lastUpdateCheck_ = event->lastUpdateCheck.empty() ? "never" : event->lastUpdateCheck;
    settingsPath_ = event->path;
}

void UpdateCheckViewModel::refresh() {
    const int generation = ++refreshGeneration_;
    auto weak = weakSelf();
    querySettings(std::nullopt, [weak, generation](std::optional<SettingsEvent> event) {
        const auto self = weak.lock();
        if (!self) return;
        UpdateCheckViewModel& model = **self;
        // With two refreshes under way the counter stands at 2, so the reply carrying 1 is dropped
        // whichever order they arrive in.
        if (model.refreshGeneration_ != generation) return;  // a newer refresh wins
        model.applySettings(event);
        // Set even when no event came: it tells that a refresh has finished, not that it
        // succeeded.
        model.hasChecked_ = true;
        model.notifyChanged();
    });
}

void UpdateCheckViewModel::setCheckForUpdates(bool value) {
    const bool old = checkForUpdates_;
    checkForUpdates_ = value;
    notifyChanged();
    // Before the settings have loaded the choice stays in memory only, and a later settings event
    // replaces it. An unchanged value is not sent, though observers were notified.
    if (!settingsLoaded_ || value == old) return;
    auto weak = weakSelf();
    // Deferring the write lets quick toggles settle: if on and then off are chosen before the
    // tasks run, both send off.
    queue_.post([weak] {
        const auto self = weak.lock();
        if (!self) return;
        // The value current when the task runs is the one sent.
        const bool wanted = (*self)->checkForUpdates_;
        (*self)->querySettings(wanted ? "on" : "off", [weak](std::optional<SettingsEvent> event) {
            const auto again = weak.lock();
            if (!again || !event) return;  // a failed write leaves the user's choice
            (*again)->assignFromEngine(event->checkForUpdates);
            (*again)->notifyChanged();
        });
    });
}

// Relies on checkForUpdatesNow having cleared the detail and the link, as several branches leave
// one or both untouched.
void UpdateCheckViewModel::applyUpdateResult(const std::optional<UpdateCheckEvent>& event) {
    if (!event) {
        updateStatus_ = kCouldNotCheck;
        return;
    }
    if (event->status == "up-to-date") {
        updateStatus_ = "Tolvane " + event->currentVersion + " is the current version.";
        updateDetail_.clear();
    } else if (event->status == "update-available") {
        updateStatus_ =
            event->critical
                ? "An update is available that affects archive integrity: " + event->latestVersion + "."
                : "Version " + event->latestVersion + " is available (you have " + event->currentVersion +
                      ").";
        std::string detail;
        if (!event->released.empty()) detail = "Released " + event->released;
        // The blank line is added only between two parts, so a summary without a release date
        // starts at the top.
        if (!event->summary.empty()) detail += (detail.empty() ? "" : "\n\n") + event->summary;
        updateDetail_ = detail;
        // An unusable address is passed over and the rest of the result still shown, so
        // releasesUrl can be absent although an update is available.
        if (isUsableReleasesUrl(event->releasesUrl)) releasesUrl_ = event->releasesUrl;
    } else {
        // Any other status counts as a failed check, with the engine's own detail as explanation.
        updateStatus_ = kCouldNotCheck;
        updateDetail_ = event->detail;
    }
}

void UpdateCheckViewModel::checkForUpdatesNow() {
    // The old result is dropped before the first notification, so it is not shown beside the busy
    // state.
    updateStatus_.clear();
    updateDetail_.clear();
    releasesUrl_.reset();
    busy_.start("Checking for updates…", "");
    notifyChanged();
    auto weak = weakSelf();
    // The settings are queried only after the check has answered, so the date read is the one the
    // engine reports after it. Both results are applied in the inner callback, with one
    // notification.
    firstUpdateCheckEvent([weak](std::optional<UpdateCheckEvent> update) {
        const auto self = weak.lock();
        if (!self) return;
        (*self)->querySettings(std::nullopt, [weak, update](std::optional<SettingsEvent> settings) {
            const auto again = weak.lock();
            if (!again) return;
            UpdateCheckViewModel& model = **again;
            model.applyUpdateResult(update);
            // The engine's date wins. Without one, an update event of whatever status gives the
            // current time, and no event gives "check failed". The other settings in the reply are
            // not applied here.
            const std::string engineDate = settings ? settings->lastUpdateCheck : std::string();
            if (!engineDate.empty())
                model.lastUpdateCheck_ = engineDate;
            else
                model.lastUpdateCheck_ = update ? formatUtc(model.now_()) : "check failed";
            model.busy_.stop();
            model.notifyChanged();
        });
    });
}

}  // namespace tolvane
