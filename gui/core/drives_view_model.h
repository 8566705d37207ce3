#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/busy_state.h"
#include "core/cli_event.h"
#include "core/cli_query.h"
#include "core/job_service.h"
#include "core/observable.h"

namespace tolvane {

// One whole disk of a drive listing, around the engine's drive event; the
// texts every screen shows for a drive.
struct DriveRow {
    DriveEvent drive;

    // The disk number; rows of one listing never share it.
    std::int64_t id() const { return drive.number; }
    // The model without surrounding tabs and space separators, or "(unknown model)".
    std::string modelText() const;
    // The serial trimmed the same way, or "(no serial)".
    std::string serialText() const;
    // "<size> · <bus or 'unknown bus'> · Disk <n>".
    std::string detailText() const;
    // The disk's device path: the number is the kernel's disk sequence number,
    // looked up under sysBlock; "disk sequence <n>" when no disk has it now.
    std::string devicePath(const std::filesystem::path& sysBlock = "/sys/block") const;
    // "<detailText> · <devicePath> · serial <serialText>".
    std::string detailLine(const std::filesystem::path& sysBlock = "/sys/block") const;
    // The notes; for a drive that answered, without those repeating its
    // empty-drive or adapter advice (they show as notices).
    std::vector<std::string> technicalNotes() const;
    // "Drive <n>: <modelText>, <detailText>".
    std::string accessibleLabel() const;

    bool operator==(const DriveRow&) const = default;
};

// How a drive row's button and badges read.
struct DriveRowPresentation {
    struct BadgeInfo {
        std::string text;
        bool hasTone = false;  // false: the badge's default accent colour
        bool warning = false;
        bool operator==(const BadgeInfo&) const = default;
    };
    std::vector<BadgeInfo> badges;
    bool archiveEnabled = false;
    std::string archiveTooltip;
    bool showAdviceNotices = false;  // the empty-drive and adapter advice notices

    static DriveRowPresentation of(const DriveRow& row, bool jobBusy);

    static constexpr const char* unresponsiveText =
        "This drive did not answer when Tolvane asked it for its first block, so nothing else shown for it "
        "here is reliable. Disconnect it and connect it again, straight to the computer rather than through "
        "a hub if you can. If it still does not answer, the drive itself may be failing, and reading a "
        "failing drive is work for specialist recovery tools rather than this one.";
};

// The Drives page: the engine's drive listing and its status. Held by the app
// model for the life of the app, so the list survives section changes. Main
// thread only.
class DrivesViewModel : public Observable {
public:
    DrivesViewModel(std::shared_ptr<JobService> jobs, MainQueue& queue);

    const std::vector<DriveRow>& drives() const { return drives_; }
    bool isRefreshing() const { return isRefreshing_; }
    const std::string& errorText() const { return errorText_; }
    bool hasRefreshed() const { return hasRefreshed_; }
    BusyState& busy() { return busy_; }
    // "Looking for connected drives…", "No drives found", "1 drive found", "<n> drives found" or empty.
    std::string statusText() const;
    bool showEmptyState() const { return hasRefreshed_ && !isRefreshing_ && drives_.empty(); }

    // Lists the drives again; returns at once while a listing runs. The old
    // rows stay until the new listing ends.
    void refresh();

    // The rows of every drive event of a listing, in arrival order.
    static std::vector<DriveRow> rowsOf(const QueryOutcome& outcome);

private:
    void finish(const QueryOutcome& outcome);

    std::shared_ptr<JobService> jobs_;
    MainQueue& queue_;
    BusyState busy_;
    std::vector<DriveRow> drives_;
    bool isRefreshing_ = false;
    std::string errorText_;
    bool hasRefreshed_ = false;
    std::shared_ptr<DrivesViewModel*> self_ = std::make_shared<DrivesViewModel*>(this);
};

}  // namespace tolvane
