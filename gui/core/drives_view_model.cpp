/*
 * Turns the drive events of a listing into rows, the texts and badges shown for a row, and the
 * state of the page that lists them. refresh starts a list-drives query and returns; its outcome
 * comes back to finish, which replaces the rows, the error text and the flags together and
 * notifies observers once. A query that cannot start is settled inside refresh and leaves the rows
 * as they were. rowsOf and the row texts keep no state.
 */
#include "core/drives_view_model.h"

#include <fstream>

#include "core/byte_format.h"
#include "core/unicode_text.h"

namespace tolvane {

std::string DriveRow::modelText() const {
    const std::string text = text::trimHorizontal(drive.model);
    return text.empty() ? "(unknown model)" : text;
}

std::string DriveRow::serialText() const {
    const std::string text = text::trimHorizontal(drive.serial);
    return text.empty() ? "(no serial)" : text;
}

std::string DriveRow::detailText() const {
    return ByteFormat::human(drive.sizeBytes) + " · " + (drive.bus.empty() ? "unknown bus" : drive.bus) +
           " · Disk " + std::to_string(drive.number);
}

// Reading the number as text with >> drops the newline that ends a diskseq file, so "7" matches
// drive number 7 exactly. The error_code overloads make an unreadable or absent sysBlock end the
// loop instead of throwing, and the fallback text is returned.
std::string DriveRow::devicePath(const std::filesystem::path& sysBlock) const {
    std::error_code ec;
    const std::string wanted = std::to_string(drive.number);
    for (std::filesystem::directory_iterator it(sysBlock, ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream file(it->path() / "diskseq");
        std::string value;
        if (file >> value && value == wanted) return "/dev/" + it->path().filename().string();
    }
    return "disk sequence " + wanted;
}

std::string DriveRow::detailLine(const std::filesystem::path& sysBlock) const {
    return detailText() + " · " + devicePath(sysBlock) + " · serial " + serialText();
}

std::vector<std::string> DriveRow::technicalNotes() const {
    // An unresponsive drive shows no advice notices, so its notes are kept whole; filtering them
    // would lose the advice altogether.
    if (drive.unresponsive) return drive.notes;
    std::vector<std::string> notes;
    for (const auto& note : drive.notes) {
        // An empty advice must match nothing, or it would remove a note that is itself empty.
        const bool isEmptyAdvice = !drive.emptyAdvice.empty() && note == drive.emptyAdvice;
        const bool isAdapterAdvice = !drive.adapterAdvice.empty() && note == drive.adapterAdvice;
        if (!isEmptyAdvice && !isAdapterAdvice) notes.push_back(note);
    }
    return notes;
}

std::string DriveRow::accessibleLabel() const {
    return "Drive " + std::to_string(drive.number) + ": " + modelText() + ", " + detailText();
}

DriveRowPresentation DriveRowPresentation::of(const DriveRow& row, bool jobBusy) {
    const DriveEvent& d = row.drive;
    DriveRowPresentation p;
    if (d.isSystemDrive) p.badges.push_back({"Startup disk", true, true});
    if (d.removable) p.badges.push_back({"Removable", false, false});
    if (d.unresponsive) p.badges.push_back({"Not answering", true, true});
    // A size of 0 means no media only for a drive that answered; an unresponsive one gets its own
    // badge instead.
    if (!d.unresponsive && d.sizeBytes == 0) p.badges.push_back({"No media", true, true});
    p.showAdviceNotices = !d.unresponsive;
    p.archiveEnabled = !d.unresponsive && d.sizeBytes != 0 && !jobBusy;
    // The order matters: the drive's own trouble is named before a running job, because the button
    // would stay disabled after that job ends.
    if (d.unresponsive)
        p.archiveTooltip = "This drive is not answering, so it cannot be archived yet";
    else if (d.sizeBytes == 0)
        p.archiveTooltip =
            "No drive or media was detected (0 B). Check power and cable connection order, then choose Look "
            "again";
    else if (jobBusy)
        p.archiveTooltip = "A job is already running";
    else
        p.archiveTooltip = "Open the archive wizard for this drive";
    return p;
}

DrivesViewModel::DrivesViewModel(std::shared_ptr<JobService> jobs, MainQueue& queue)
    : jobs_(std::move(jobs)), queue_(queue), busy_(queue) {}

std::string DrivesViewModel::statusText() const {
    // Tested first, so a repeated listing shows that it is running rather than the count of the
    // old rows.
    if (isRefreshing_) return "Looking for connected drives…";
    if (!hasRefreshed_) return "";
    if (drives_.empty()) return "No drives found";
    if (drives_.size() == 1) return "1 drive found";
    return std::to_string(drives_.size()) + " drives found";
}

std::vector<DriveRow> DrivesViewModel::rowsOf(const QueryOutcome& outcome) {
    std::vector<DriveRow> rows;
    for (const auto& event : outcome.events)
        if (const auto* drive = event.as<DriveEvent>()) rows.push_back(DriveRow{*drive});
    return rows;
}

void DrivesViewModel::refresh() {
    if (isRefreshing_) return;
    isRefreshing_ = true;
    errorText_.clear();
    busy_.start("Looking for connected drives…",
                "A drive that is slow to respond may take about 15 seconds to appear.");
    notifyChanged();
    std::shared_ptr<CliJob> job;
    try {
        // Thrown into the catch below, so an absent service ends in the same state as a failed
        // start.
        if (!jobs_) throw std::runtime_error("the engine is not available");
        job = jobs_->startQuery({"list-drives"});
    } catch (const std::exception& error) {
        errorText_ = std::string("Tolvane could not read the connected drives. ") + error.what();
        busy_.stop();
        isRefreshing_ = false;
        hasRefreshed_ = true;
        notifyChanged();
        return;
    }
    // self_ goes away with the view model, so lock fails for an outcome that comes later and the
    // callback does nothing.
    std::weak_ptr<DrivesViewModel*> weak = self_;
    CliQuery::drainAsync(job, queue_, [weak](QueryOutcome outcome) {
        if (const auto self = weak.lock()) (*self)->finish(outcome);
    });
}

void DrivesViewModel::finish(const QueryOutcome& outcome) {
    // Taken whatever the exit code, so drives reported before a failure are still listed beside
    // the error text.
    drives_ = rowsOf(outcome);
    errorText_ = outcome.exitCode == 0
                     ? std::string()
                     : "Tolvane could not finish reading the connected drives. " + outcome.failureSummary();
    busy_.stop();
    isRefreshing_ = false;
    hasRefreshed_ = true;
    notifyChanged();
}

}  // namespace tolvane
