/*
 * Turns a run of the engine's "doctor" command into rows and a verdict. DoctorRun::perform()
 * starts the query, and its collected events go through evaluate() and then
 * noteAdministratorPrompt() before the caller gets them on the main queue. The view model's run()
 * feeds that outcome to finish(), where PreflightRule decides between ready, prompt in doubt and
 * not ready. The prompt marks must be on the rows before the rules read them.
 */
#include "core/doctor_view_model.h"

namespace tolvane {

namespace DoctorRun {

// Rows outweigh the exit code: a run that ends with 2 but delivered checks has no failureText, and
// its rows explain the result. Without rows, a non-zero code also overrides an "ok" the result may
// have claimed.
DoctorRunOutcome evaluate(const QueryOutcome& outcome, std::vector<std::string> arguments) {
    DoctorRunOutcome result;
    result.arguments = std::move(arguments);
    for (const auto& event : outcome.events) {
        if (const auto* check = event.as<CheckEvent>()) {
            result.rows.emplace_back(*check);
        } else if (const auto* done = event.as<ResultEvent>(); done && done->cmd == "doctor") {
            // Only a JSON boolean counts: a number 1 is not "ok".
            const auto ok = done->raw.member("ok");
            result.resultOk = ok && ok->boolValue().value_or(false);
        }
    }
    if (result.rows.empty() && outcome.exitCode != 0) {
        result.resultOk = false;
        result.failureText = outcome.failureSummary();
    }
    return result;
}

// An empty problem text means the prompt can be shown; it clears both marks, whatever
// problem.certain says.
void noteAdministratorPrompt(std::vector<CheckRow>& rows, const PromptProblem& problem) {
    for (CheckRow& row : rows) {
        if (!row.needsPrivilege()) continue;
        row.promptProblem = problem.text;
        row.promptCertainlyMissing = !problem.text.empty() && problem.certain;
    }
}

void perform(JobService& jobs, MainQueue& queue, std::vector<std::string> arguments,
             std::function<void(DoctorRunOutcome)> done) {
    PromptProblem promptProblem = jobs.administratorPromptProblem();
    // The arguments are copied, not moved, because both the failure outcome and the callback below
    // still have to name them.
    std::vector<std::string> words{"doctor"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::shared_ptr<CliJob> job;
    try {
        job = jobs.startQuery(words);
    } catch (const std::exception& error) {
        DoctorRunOutcome failed;
        failed.arguments = std::move(arguments);
        failed.failureText = error.what();
        // Posted even though the failure is already known, so done never runs inside the caller's
        // own call to perform().
        queue.post([done = std::move(done), failed = std::move(failed)] { done(failed); });
        return;
    }
    CliQuery::drainAsync(job, queue,
                         [done = std::move(done), arguments = std::move(arguments),
                          promptProblem = std::move(promptProblem)](QueryOutcome outcome) {
                             DoctorRunOutcome result = evaluate(outcome, arguments);
                             noteAdministratorPrompt(result.rows, promptProblem);
                             done(std::move(result));
                         });
}

}  // namespace DoctorRun

// A failing "admin" row alone still gives true if its prompt can be shown, while any other failing
// row gives false. With no rows, the engine's ok decides.
bool PreflightRule::isReady(bool resultOk, const std::vector<CheckRow>& rows) {
    if (!resultOk) return false;
    for (const auto& row : rows)
        if (!row.ok && (row.key != "admin" || row.lacksPrompt())) return false;
    return true;
}

// Cannot be true together with isReady(): this needs a failing "admin" row that lacks its prompt,
// and such a row makes isReady() false.
bool PreflightRule::onlyPromptInDoubt(bool resultOk, const std::vector<CheckRow>& rows) {
    if (!resultOk) return false;
    bool doubt = false;
    for (const auto& row : rows) {
        if (row.ok) continue;
        if (row.key != "admin" || row.promptCertainlyMissing) return false;
        doubt = doubt || row.lacksPrompt();
    }
    return doubt;
}

DoctorViewModel::DoctorViewModel(std::shared_ptr<JobService> jobs, MainQueue& queue)
    : jobs_(std::move(jobs)), queue_(queue), busy_(queue) {}

// Before the first run all the flags are false, so this gives the not-ready text; hasRun() tells
// the two cases apart.
std::string DoctorViewModel::verdictText() const {
    if (!failureText_.empty()) return "Tolvane could not run its checks: " + failureText_;
    if (allOk_) return readyText;
    if (promptInDoubt_) return promptInDoubtText;
    return DoctorPresentation::notReadyText;
}

void DoctorViewModel::run() {
    if (isRunning_) return;
    isRunning_ = true;
    busy_.start("Running checks…", "A slow or failing drive can take about 15 seconds to answer.");
    notifyChanged();
    // self_ dies with the model, so a result that arrives later finds an expired pointer and is
    // dropped.
    std::weak_ptr<DoctorViewModel*> weak = self_;
    const auto deliver = [weak](DoctorRunOutcome outcome) {
        if (const auto self = weak.lock()) (*self)->finish(outcome);
    };
    if (!jobs_) {
        DoctorRunOutcome failed;
        failed.failureText = "the engine is not available";
        queue_.post([deliver, failed] { deliver(failed); });
        return;
    }
    DoctorRun::perform(*jobs_, queue_, {}, deliver);
}

// Every field is set before the single notification, so observers never see new rows beside an old
// verdict. A failure text rules out both other verdicts.
void DoctorViewModel::finish(const DoctorRunOutcome& outcome) {
    rows_ = outcome.rows;
    failureText_ = outcome.failureText.value_or("");
    allOk_ = outcome.failureText ? false : PreflightRule::isReady(outcome.resultOk, outcome.rows);
    promptInDoubt_ = !outcome.failureText && PreflightRule::onlyPromptInDoubt(outcome.resultOk, outcome.rows);
    hasRun_ = true;
    busy_.stop();
    isRunning_ = false;
    notifyChanged();
}

}  // namespace tolvane
