#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/busy_state.h"
#include "core/check_row.h"
#include "core/cli_query.h"
#include "core/job_service.h"
#include "core/observable.h"

namespace tolvane {

// What one run of the engine's readiness check ("doctor") gave.
struct DoctorRunOutcome {
    std::vector<std::string> arguments;  // the extra words the check ran with
    std::vector<CheckRow> rows;          // one per check event, in arrival order
    bool resultOk = false;               // the doctor result's boolean "ok"; false without one
    // Set only when the check could not start, or ended non-zero without a row.
    std::optional<std::string> failureText;
};

namespace DoctorRun {

// Runs "doctor" with the extra arguments beside any heavy job and hands the
// outcome to done on the main queue (at once, on the queue too, when the
// engine cannot start). Never throws. The outcome names its arguments, so a
// caller whose selection changed meanwhile can tell a result for an earlier
// selection from one for the current.
void perform(JobService& jobs, MainQueue& queue, std::vector<std::string> arguments,
             std::function<void(DoctorRunOutcome)> done);

// The outcome of a finished doctor run.
DoctorRunOutcome evaluate(const QueryOutcome& outcome, std::vector<std::string> arguments = {});

// Marks the failing "admin" rows with why the app's administrator prompt cannot
// be shown (JobService::administratorPromptProblem); nothing when it can.
void noteAdministratorPrompt(std::vector<CheckRow>& rows, const PromptProblem& problem);

}  // namespace DoctorRun

namespace PreflightRule {
// Ready when the engine said ok and the only failing rows, if any, are the
// "admin" row: the administrator prompt at capture start supplies that, unless
// the prompt cannot, or may not, be shown (CheckRow::lacksPrompt).
bool isReady(bool resultOk, const std::vector<CheckRow>& rows);
// Ready but for an administrator prompt that may not appear: the one doubt left
// is an authentication agent that was not found.
bool onlyPromptInDoubt(bool resultOk, const std::vector<CheckRow>& rows);
}  // namespace PreflightRule

// The "Check this computer" card: runs the readiness check on request and
// keeps the last finished run's rows and verdict. Main thread only.
class DoctorViewModel : public Observable {
public:
    DoctorViewModel(std::shared_ptr<JobService> jobs, MainQueue& queue);

    const std::vector<CheckRow>& rows() const { return rows_; }
    bool isRunning() const { return isRunning_; }
    bool hasRun() const { return hasRun_; }
    bool allOk() const { return allOk_; }
    const std::string& failureText() const { return failureText_; }
    BusyState& busy() { return busy_; }
    std::string verdictText() const;

    // Runs the check without arguments; returns at once while one runs. The
    // previous rows and verdict stay until this run ends.
    void run();

    static constexpr const char* readyText =
        "This computer is ready. Tolvane will also check the selected source and destination before a "
        "capture.";
    // As the capture wizard says it of the same state.
    static constexpr const char* promptInDoubtText =
        "Not ready: the administrator password prompt may not appear, and a capture cannot start without "
        "it. Follow the instruction in the highlighted row, then run the checks again.";

private:
    void finish(const DoctorRunOutcome& outcome);

    std::shared_ptr<JobService> jobs_;
    MainQueue& queue_;
    BusyState busy_;
    std::vector<CheckRow> rows_;
    bool isRunning_ = false;
    bool hasRun_ = false;
    bool allOk_ = false;
    bool promptInDoubt_ = false;
    std::string failureText_;
    std::shared_ptr<DoctorViewModel*> self_ = std::make_shared<DoctorViewModel*>(this);
};

}  // namespace tolvane
