#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_settings.h"
#include "core/cli_event.h"
#include "core/observable.h"
#include "core/settings_store.h"

namespace tolvane {

// The engine's lines on volumes a mount left unmounted, each a sentence, and
// where to read them instead.
std::string describeUnmountedVolumes(const std::vector<std::string>& lines);

class JobViewModel;

// One tracked mount, as the Mounts page shows it. The probes look at the file
// system each time they are called; nothing is cached.
struct MountRow {
    MountRecord record;

    const std::string& id() const { return record.mountPath; }
    // The last folder name of archiveDir, trailing slashes ignored; "/" stays "/".
    std::string archiveName() const;
    bool imageExists() const;
    // The stored mount points that exist now, in stored order.
    std::vector<std::string> presentMountPoints() const;
    // "Opened yyyy-MM-dd HH:mm UTC".
    std::string openedText() const;
    // The sentence of the row's state, from the probes made now.
    std::string stateText() const;
    static std::string stateText(bool imageExists, const std::vector<std::string>& mountPoints,
                                 const std::vector<std::string>& presentMountPoints);

    bool operator==(const MountRow&) const = default;
};

// The model of the Mounts page: the images the app attached through the
// engine's mount command, kept in the settings, and the jobs that index,
// unmount or forget them. Main thread only.
class MountsViewModel : public Observable {
public:
    // Starts a heavy job with a title and the engine words; the completion, if
    // any, gets the finished job.
    using StartJob = std::function<void(std::string title, std::vector<std::string> words,
                                        std::function<void(JobViewModel&)> onFinished)>;
    // Asks the user for a folder (title, message, initial folder); none when cancelled.
    using ChooseDirectory = std::function<std::optional<std::string>(
        const std::string& title, const std::string& message, const std::string& initialDirectory)>;

    MountsViewModel(std::shared_ptr<SettingsStore> settings, StartJob startJob);
    ~MountsViewModel() override;

    const std::vector<MountRow>& rows() const { return rows_; }

    // Tracks the image that a mount job attached; an event without an image
    // path, or with one already tracked, changes nothing.
    void registerMount(const MountedEvent& event);
    void reload();
    // Starts the unmount job; a job that ends with status 0 forgets the row.
    void unmount(const MountRow& row);
    // Starts the file-index job on the row's one present volume, else on a
    // volume the user chooses (nothing when the chooser is cancelled).
    void indexFiles(const MountRow& row, const ChooseDirectory& chooseDirectory);
    // Forgets every record with the row's image path; detaches nothing.
    void removeTracking(const MountRow& row);
    static std::string forgetConfirmationText(const MountRow& row);
    // Where the volume chooser starts when no volume of the row is present:
    // the private folder that holds the temporary image (the engine mounts the
    // volumes beside it).
    static std::string chooserStartFolder(const MountRow& row);

private:
    std::shared_ptr<SettingsStore> settings_;
    StartJob startJob_;
    std::vector<MountRow> rows_;
    // Lets a completion that arrives after this model is gone do nothing.
    std::shared_ptr<MountsViewModel*> alive_;
};

}  // namespace tolvane
