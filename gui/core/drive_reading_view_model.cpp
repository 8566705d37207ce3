/*
 * Lists the drives and runs the engine's "inspect" command on the selected one. refreshDrives()
 * and run() are independent, each with its own running flag, and both get their outcome on the
 * main queue through a weak pointer to the model. A run creates a private folder, has the engine
 * write its report there, loads the text in finishRun() and removes the folder in endRun(). After
 * a started inspection, either the report text or the error text is filled and the other is empty.
 */
#include "core/drive_reading_view_model.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/event_hub.h"
#include "core/unicode_text.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCouldNotInspect = "Tolvane could not inspect this drive. ";

// A new folder only this user may enter; throws std::system_error.
fs::path makePrivateFolder(const fs::path& root) {
    fs::create_directories(root);
    // mkdir() sets the mode as it creates the folder, so there is no moment with wider access, and
    // it fails on an existing name instead of adopting someone else's folder.
    const fs::path folder = root / ("Tolvane-inspect-" + makeUuid());
    if (::mkdir(folder.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(), "could not create " + folder.string());
    return folder;
}

// Streaming an empty buffer sets the failure bit, so an empty report throws as well. EIO stands in
// when errno is 0, as an error with code 0 would read as success.
std::string readWhole(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    if (!file || !(bytes << file.rdbuf()) || file.bad())
        throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                "could not read the report " + path.string());
    return bytes.str();
}

// Changes ASCII letters only, independent of the locale, so the bytes of multi-byte UTF-8
// characters pass through untouched.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

InspectViewModel::InspectViewModel(std::shared_ptr<JobService> jobs, MainQueue& queue, fs::path tempRoot)
    : jobs_(std::move(jobs)), queue_(queue), tempRoot_(std::move(tempRoot)), busy_(queue) {}

// A selected number is not enough: it must also be in the current list, which a refresh may have
// replaced.
bool InspectViewModel::canRun() const {
    if (isRunning_ || !selectedDriveNumber_) return false;
    for (const auto& row : drives_)
        if (row.id() == *selectedDriveNumber_) return true;
    return false;
}

void InspectViewModel::setSelectedDriveNumber(std::optional<std::int64_t> number) {
    selectedDriveNumber_ = number;
    notifyChanged();
}

void InspectViewModel::setSpotCheck(int count) {
    // Clamped to 0..kMaxSpotCheck, so -3 becomes 0, which makes arguments() leave the option out.
    spotCheck_ = count < 0 ? 0 : (count > kMaxSpotCheck ? kMaxSpotCheck : count);
    notifyChanged();
}

void InspectViewModel::setReadTail(bool readTail) {
    readTail_ = readTail;
    notifyChanged();
}

// Drive 2 with five samples and the tail gives: inspect --drive 2 --out <reportPath> --spot-check
// 5 --tail.
std::vector<std::string> InspectViewModel::arguments(std::int64_t driveNumber, int spotCheck, bool readTail,
                                                     const std::string& reportPath) {
    std::vector<std::string> words{"inspect", "--drive", std::to_string(driveNumber), "--out", reportPath};
    if (spotCheck >= 1) {
        words.push_back("--spot-check");
        words.push_back(std::to_string(spotCheck));
    }
    if (readTail) words.push_back("--tail");
    return words;
}

// Goes from the most specific cause to the least. A dismissed prompt is also a failed launch, so
// it has to be tested before launchError or the general text would hide it.
std::string InspectViewModel::failureText(const QueryOutcome& outcome) {
    if (outcome.launchCancelledByUser)
        return "Administrator access was not granted, so the drive was not read.";
    if (outcome.launchError)
        return "Tolvane could not start the inspection as administrator. " + *outcome.launchError;
    const auto messages = outcome.errorMessages();
    std::string joined;
    for (std::size_t i = 0; i < messages.size(); ++i) joined += (i ? "; " : "") + messages[i];
    // Covers an engine that did start but reported missing rights; the messages are lowered first
    // so that their capitals do not matter.
    if (lower(joined).find("privileges required") != std::string::npos)
        return "Tolvane needs administrator access to inspect a physical drive, and the request was not "
               "granted.";
    if (!messages.empty()) return kCouldNotInspect + joined;
    return std::string(kCouldNotInspect) + "The command ended with code " + std::to_string(outcome.exitCode) +
           ".";
}

void InspectViewModel::refreshDrives() {
    if (isRefreshingDrives_) return;
    isRefreshingDrives_ = true;
    notifyChanged();
    std::shared_ptr<CliJob> job;
    try {
        if (jobs_) job = jobs_->startQuery({"list-drives"});
    } catch (const std::exception&) {
        job.reset();  // nothing is shown; "Look again" retries
    }
    // Without a job no callback will come, so the flag must be cleared here or later refreshes
    // would return at once. The old list stays.
    if (!job) {
        isRefreshingDrives_ = false;
        notifyChanged();
        return;
    }
    std::weak_ptr<InspectViewModel*> weak = self_;
    CliQuery::drainAsync(job, queue_, [weak](QueryOutcome outcome) {
        const auto self = weak.lock();
        if (!self) return;
        InspectViewModel& model = **self;
        model.drives_ = DrivesViewModel::rowsOf(outcome);
        // The selection is read now, not when the refresh began, so a choice made meanwhile
        // counts. It is kept if still listed, otherwise the first drive is taken: with 3 selected
        // and drives 0 and 1 found, 0 becomes selected.
        bool stillListed = false;
        for (const auto& row : model.drives_)
            stillListed =
                stillListed || (model.selectedDriveNumber_ && row.id() == *model.selectedDriveNumber_);
        if (!stillListed)
            model.selectedDriveNumber_ = model.drives_.empty()
                                             ? std::nullopt
                                             : std::optional<std::int64_t>(model.drives_.front().id());
        model.isRefreshingDrives_ = false;
        model.notifyChanged();
    });
}

void InspectViewModel::run() {
    if (isRunning_ || !canRun()) return;  // canRun: a listed drive is selected
    // Copied so that the command and the report's name agree on one drive.
    const std::int64_t number = *selectedDriveNumber_;
    isRunning_ = true;
    busy_.start("Inspecting drive…",
                "Reading the drive head, plus spot-check samples and the tail if requested.");
    notifyChanged();

    fs::path folder;
    try {
        std::error_code ec;
        const fs::path root = tempRoot_.empty() ? fs::temp_directory_path(ec) : tempRoot_;
        if (ec) throw fs::filesystem_error("no temporary directory", ec);
        folder = makePrivateFolder(root);
    } catch (const std::exception& error) {
        // There is no folder to remove yet, so the state is reset here and not through endRun().
        errorText_ = std::string("Could not create a folder for the report: ") + error.what();
        busy_.stop();
        isRunning_ = false;
        notifyChanged();
        return;
    }

    const fs::path report = folder / ("inspect-disk" + std::to_string(number) + ".txt");
    std::shared_ptr<CliJob> job;
    try {
        // Thrown to share the handler below, which also removes the folder just created.
        if (!jobs_) throw std::runtime_error("the engine is not available");
        job = jobs_->startQuery(arguments(number, spotCheck_, readTail_, report.string()));
    } catch (const std::exception& error) {
        reportText_.clear();
        errorText_ = kCouldNotInspect + std::string(error.what());
        endRun(folder);
        return;
    }
    std::weak_ptr<InspectViewModel*> weak = self_;
    CliQuery::drainAsync(job, queue_, [weak, folder, report](QueryOutcome outcome) {
        if (const auto self = weak.lock())
            (*self)->finishRun(outcome, folder, report);
        else {
            // The model is gone, so nobody else would remove the folder and the report in it.
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    });
}

// Prefers the report path named by the first "inspect" result and keeps the requested one when
// that member is absent or not a string.
void InspectViewModel::finishRun(const QueryOutcome& outcome, const fs::path& folder,
                                 const fs::path& defaultReport) {
    fs::path report = defaultReport;
    for (const auto& event : outcome.events) {
        const auto* result = event.as<ResultEvent>();
        if (!result || result->cmd != "inspect") continue;
        if (const auto named = result->raw.member("report"))
            if (const auto path = named->stringValue()) report = *path;
        break;
    }
    std::error_code ec;
    // Both are required, as a failed run may leave a partial file. With ec, a path that cannot be
    // examined counts as missing instead of throwing.
    if (outcome.exitCode == 0 && fs::exists(report, ec)) {
        try {
            reportText_ = text::encodeUtf8(text::decodeUtf8Lenient(readWhole(report)));
            errorText_.clear();
        } catch (const std::exception& error) {
            reportText_.clear();
            errorText_ = kCouldNotInspect + std::string(error.what());
        }
    } else {
        reportText_.clear();
        errorText_ = failureText(outcome);
    }
    endRun(folder);
}

// Comes last in a run: the report must have been read, since its folder goes here, and both texts
// must be set, since this notification announces them.
void InspectViewModel::endRun(const fs::path& folder) {
    std::error_code ignored;  // a folder that cannot be removed is left to the system's cleaning
    fs::remove_all(folder, ignored);
    busy_.stop();
    isRunning_ = false;
    notifyChanged();
}

}  // namespace tolvane
