/*
 * Tracks attached images and starts the engine jobs that act on them. The mounts list in the
 * settings is the source: registerMount and removeTracking change it through update, then call
 * reload, which rebuilds rows_ from it and notifies observers. unmount and indexFiles pass engine
 * words to startJob_, and unmount adds a completion that leads back to removeTracking. A row's
 * state sentence is worked out from file system probes at the time of the call.
 */
#include "core/mounts_view_model.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/archive_card.h"
#include "core/job_view_model.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Any kind of entry counts, a dangling link included.
bool entryExists(const std::string& path) {
    if (path.empty()) return false;
    std::error_code error;
    // symlink_status looks at the link itself, not its target. A failed look, such as a denied
    // folder, also counts as absent; error is read after the call has set it.
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

}  // namespace

std::string MountRow::archiveName() const {
    std::string text = record.archiveDir;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // The loop stops at one character, so "///" arrives here as "/"; cutting after that slash
    // would give an empty name. "/data/disk1//" becomes "disk1".
    if (text == "/") return text;
    const std::size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

bool MountRow::imageExists() const { return entryExists(record.mountPath); }

std::vector<std::string> MountRow::presentMountPoints() const {
    std::vector<std::string> present;
    for (const std::string& point : record.mountPoints)
        if (entryExists(point)) present.push_back(point);
    return present;
}

std::string MountRow::openedText() const { return "Opened " + LibraryText::cardDate(record.mountedUtc); }

std::string MountRow::stateText() const {
    return stateText(imageExists(), record.mountPoints, presentMountPoints());
}

std::string MountRow::stateText(bool imageExists, const std::vector<std::string>& mountPoints,
                                const std::vector<std::string>& presentMountPoints) {
    // The order matters: a missing image settles the state whatever the mount points say, and an
    // empty stored list must be told apart from stored points that are gone. With two points
    // stored and one present, the last sentence names just that one.
    if (!imageExists)
        return "The temporary image is no longer present (likely detached outside Tolvane) \xE2\x80\x94 "
               "Remove "
               "stale entry clears only this tracking record.";
    if (mountPoints.empty())
        return "Attached without a mount point Linux could read: the volume is reachable as a raw device "
               "only. "
               "Use Unmount to detach it.";
    if (presentMountPoints.empty())
        return "Image present but none of its volumes are mounted \xE2\x80\x94 it may have been unmounted in "
               "the "
               "file manager. Unmount detaches the image and removes it.";
    return "Mounted read-only at " + joined(presentMountPoints);
}

MountsViewModel::MountsViewModel(std::shared_ptr<SettingsStore> settings, StartJob startJob)
    : settings_(std::move(settings)),
      startJob_(std::move(startJob)),
      alive_(std::make_shared<MountsViewModel*>(this)) {}

MountsViewModel::~MountsViewModel() = default;

std::string describeUnmountedVolumes(const std::vector<std::string>& lines) {
    std::string text;
    // Ends each line as a sentence before the next: "A" and "B." become "A. B. " ahead of the
    // closing advice. An empty list leaves the advice alone.
    for (const std::string& line : lines) text += line + (line.ends_with(".") ? " " : ". ");
    return text +
           "Extract files\xE2\x80\xA6, on the archive's card, reads these volumes without a kernel driver.";
}

void MountsViewModel::registerMount(const MountedEvent& event) {
    if (event.vhdPath.empty()) return;
    // mountPath is the row's identity and the key removeTracking erases by, so a second record
    // with the same path must not be added.
    for (const MountRecord& record : settings_->settings().mounts)
        if (record.mountPath == event.vhdPath) return;
    MountRecord record;
    record.archiveDir = event.archive;
    record.mountPath = event.vhdPath;
    record.device = event.device;
    record.mountPoints = event.mountPoints;
    // Whole seconds, as the settings file keeps it, so a reloaded record equals this one.
    record.mountedUtc = std::chrono::floor<std::chrono::seconds>(TimestampParser::now());
    settings_->update([&](AppSettings& settings) { settings.mounts.push_back(record); });
    reload();
}

void MountsViewModel::reload() {
    rows_.clear();
    for (const MountRecord& record : settings_->settings().mounts) rows_.push_back(MountRow{record});
    notifyChanged();
}

void MountsViewModel::unmount(const MountRow& row) {
    if (!startJob_) return;
    std::weak_ptr<MountsViewModel*> alive = alive_;
    // The completion takes row by value, because reload may rebuild rows_ before the job ends and
    // destroy the element the caller passed.
    startJob_("Unmount \xE2\x80\x94 " + row.archiveName(), {"unmount", row.record.mountPath},
              [alive, row](JobViewModel& job) {
                  const auto model = alive.lock();
                  // A job without an exit code compares unequal to 0 as well, so its record stays
                  // and the user can try again.
                  if (!model || job.aggregator().exitCode() != std::optional<std::int64_t>(0)) return;
                  (*model)->removeTracking(row);
              });
}

void MountsViewModel::indexFiles(const MountRow& row, const ChooseDirectory& chooseDirectory) {
    if (!startJob_) return;
    // One look serves both the count and the choice, so they agree. Exactly one present volume is
    // used without asking; none, or two or more, leads to the chooser.
    const std::vector<std::string> present = row.presentMountPoints();
    std::string volume;
    if (present.size() == 1) {
        volume = present.front();
    } else {
        if (!chooseDirectory) return;
        const auto chosen = chooseDirectory(
            "Choose the read-only mounted volume whose files should be added to the archive's search index",
            "", present.empty() ? chooserStartFolder(row) : present.front());
        if (!chosen) return;
        volume = *chosen;
    }
    startJob_("Build file-search index \xE2\x80\x94 " + row.archiveName(),
              {"index-files", row.record.archiveDir, volume}, {});
}

void MountsViewModel::removeTracking(const MountRow& row) {
    settings_->update([&](AppSettings& settings) {
        std::erase_if(settings.mounts,
                      [&](const MountRecord& record) { return record.mountPath == row.record.mountPath; });
    });
    // row may refer to an element of rows_, which reload clears, so it must not be used after this
    // call.
    reload();
}

std::string MountsViewModel::forgetConfirmationText(const MountRow& row) {
    const std::string first =
        row.imageExists() ? "The temporary image still exists. Tolvane cannot tell here whether Linux has "
                            "already detached it."
                          : "The temporary image is no longer present.";
    return first +
           "\n\nRemoving this entry only stops Tolvane from tracking it. It will not detach the image or "
           "delete the "
           "archive. Use Unmount instead unless you already detached it outside Tolvane.";
}

std::string MountsViewModel::chooserStartFolder(const MountRow& row) {
    const fs::path image(row.record.mountPath);
    // "/tmp/a/disk" gives "/tmp/a"; a bare file name or an empty path gives an empty string.
    return image.has_parent_path() ? image.parent_path().string() : std::string();
}

}  // namespace tolvane
