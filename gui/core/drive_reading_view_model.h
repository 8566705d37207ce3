#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/busy_state.h"
#include "core/cli_query.h"
#include "core/drives_view_model.h"
#include "core/job_service.h"
#include "core/observable.h"

namespace tolvane {

// The Inspect page: the drive listing for its picker, the inspection options,
// and the report of the last inspection, which the engine writes into a
// private temporary folder that lives only for the run. Main thread only.
class InspectViewModel : public Observable {
public:
    static constexpr int kMaxSpotCheck = 64;

    // tempRoot: where the private report folders are made; empty means the
    // system's temporary directory.
    InspectViewModel(std::shared_ptr<JobService> jobs, MainQueue& queue, std::filesystem::path tempRoot = {});

    const std::vector<DriveRow>& drives() const { return drives_; }
    const std::optional<std::int64_t>& selectedDriveNumber() const { return selectedDriveNumber_; }
    int spotCheck() const { return spotCheck_; }
    bool readTail() const { return readTail_; }
    bool isRunning() const { return isRunning_; }
    bool isRefreshingDrives() const { return isRefreshingDrives_; }
    const std::string& reportText() const { return reportText_; }
    const std::string& errorText() const { return errorText_; }
    BusyState& busy() { return busy_; }
    // Not running, and the selection names a listed drive.
    bool canRun() const;

    void setSelectedDriveNumber(std::optional<std::int64_t> number);
    // A negative count stores 0; the stepper stops at kMaxSpotCheck.
    void setSpotCheck(int count);
    void setReadTail(bool readTail);

    // Lists the drives; keeps a selection that is still listed, else selects
    // the first drive. Returns at once while a listing runs.
    void refreshDrives();
    // Inspects the selected drive; returns at once while one runs or when no
    // listed drive is selected.
    void run();

    // inspect --drive <n> --out <path> [--spot-check <k>] [--tail]
    static std::vector<std::string> arguments(std::int64_t driveNumber, int spotCheck, bool readTail,
                                              const std::string& reportPath);
    // The error text of an inspection that gave no report.
    static std::string failureText(const QueryOutcome& outcome);

private:
    void finishRun(const QueryOutcome& outcome, const std::filesystem::path& folder,
                   const std::filesystem::path& defaultReport);
    void endRun(const std::filesystem::path& folder);

    std::shared_ptr<JobService> jobs_;
    MainQueue& queue_;
    std::filesystem::path tempRoot_;
    BusyState busy_;
    std::vector<DriveRow> drives_;
    std::optional<std::int64_t> selectedDriveNumber_;
    int spotCheck_ = 0;
    bool readTail_ = false;
    bool isRunning_ = false;
    bool isRefreshingDrives_ = false;
    std::string reportText_;
    std::string errorText_;
    std::shared_ptr<InspectViewModel*> self_ = std::make_shared<InspectViewModel*>(this);
};

}  // namespace tolvane
