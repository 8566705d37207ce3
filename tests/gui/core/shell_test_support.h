#pragma once

// Test stand-ins for the shell's view models: a main queue drained by hand
// with its own clock for delayed work, and a job service whose engine is a
// script answering each command word with fixed porcelain lines.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/cli_job.h"
#include "core/fake_engine.h"
#include "core/job_manager.h"
#include "core/job_service.h"
#include "core/observable.h"
#include "core/test_process.h"

namespace tolvane::test {

class ManualQueue : public MainQueue {
public:
    void post(std::function<void()> fn) override {
        std::lock_guard guard(lock_);
        ready_.push_back(std::move(fn));
        changed_.notify_all();
    }
    void postDelayed(std::chrono::milliseconds delay, std::function<void()> fn) override {
        std::lock_guard guard(lock_);
        delayed_.emplace(now_ + delay, std::move(fn));
        changed_.notify_all();
    }
    // Runs everything ready now (and what that posts), without waiting.
    void runReady() {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard guard(lock_);
                if (ready_.empty()) return;
                fn = std::move(ready_.front());
                ready_.pop_front();
            }
            fn();
        }
    }
    // Runs posted work until condition holds; throws after a minute (a broken
    // test, never a slow machine).
    void runUntil(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!condition()) {
            {
                std::unique_lock guard(lock_);
                if (ready_.empty() && !changed_.wait_until(guard, deadline, [&] { return !ready_.empty(); }))
                    throw std::runtime_error("condition not reached");
            }
            runReady();
        }
    }
    // As runUntil, with the queue's clock moved on to delayed work whenever
    // nothing else is ready.
    void runUntilAdvancing(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!condition()) {
            std::function<void()> due;
            {
                std::unique_lock guard(lock_);
                if (!changed_.wait_until(guard, deadline,
                                         [&] { return !ready_.empty() || !delayed_.empty(); }))
                    throw std::runtime_error("condition not reached");
                if (ready_.empty()) {
                    now_ = std::max(now_, delayed_.begin()->first);
                    due = std::move(delayed_.begin()->second);
                    delayed_.erase(delayed_.begin());
                }
            }
            if (due) due();
            runReady();
        }
    }
    // Moves the queue's clock on and runs the delayed work now due.
    void advance(std::chrono::milliseconds by) {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard guard(lock_);
            now_ += by;
            while (!delayed_.empty() && delayed_.begin()->first <= now_) {
                due.push_back(std::move(delayed_.begin()->second));
                delayed_.erase(delayed_.begin());
            }
        }
        for (auto& fn : due) fn();
        runReady();
    }
    std::size_t delayedCount() const {
        std::lock_guard guard(lock_);
        return delayed_.size();
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> ready_;
    std::multimap<std::chrono::milliseconds, std::function<void()>> delayed_;
    std::chrono::milliseconds now_{0};
};

// One answer of the scripted engine: the lines it prints after its hello, and its status.
struct ScriptedAnswer {
    std::vector<std::string> lines;
    int status = 0;
    bool hello = true;
    // After "done" the engine waits for a line on this FIFO before it exits (empty: it exits at once).
    std::string holdOnFifo = {};
};

// A job service over a real CliJob whose engine is a shell script: each
// command word (the first word after the global options) gets its answer, any
// other word exits 1. Every started word list is recorded. A word in
// `refused` makes startQuery throw, as an engine that cannot start.
class ScriptedJobService : public JobService {
public:
    explicit ScriptedJobService(std::map<std::string, ScriptedAnswer> answers) : path_(dir_ / "engine") {
        std::string script = "#!/bin/sh\nshift 3\nword=$1\n";
        script += "case \"$word\" in\n";
        for (const auto& [word, answer] : answers) {
            script += "  " + word + ")\n";
            if (answer.hello)
                script +=
                    "    printf '%s\\n' "
                    "'{\"e\":\"hello\",\"tool\":\"tolvane-cli\",\"version\":\"9.8.7\",\"protocol\":1}'\n";
            for (const auto& line : answer.lines) script += "    printf '%s\\n' '" + line + "'\n";
            script +=
                "    printf '%s\\n' '{\"e\":\"done\",\"exit_code\":" + std::to_string(answer.status) + "}'\n";
            if (!answer.holdOnFifo.empty()) script += "    read line < '" + answer.holdOnFifo + "'\n";
            script += "    exit " + std::to_string(answer.status) + " ;;\n";
        }
        script += "  *) exit 1 ;;\nesac\n";
        writeScript(path_, script);
    }
    const std::filesystem::path& cliPath() const override { return path_; }
    bool isBusy() const override { return false; }
    std::shared_ptr<CliJob> startHeavy(const std::vector<std::string>& words) override {
        return startQuery(words);
    }
    std::shared_ptr<CliJob> startQuery(const std::vector<std::string>& words) override {
        {
            std::lock_guard guard(lock_);
            started_.push_back(words);
        }
        if (!words.empty() && refused.count(words[0])) throw std::runtime_error("engine cannot start");
        return CliJob::start(path_, words);
    }
    std::vector<std::vector<std::string>> started() const {
        std::lock_guard guard(lock_);
        return started_;
    }
    std::set<std::string> refused;
    // The prompt's own answer when a launcher is given, else promptProblem.
    PromptProblem administratorPromptProblem() const override {
        return prompt ? prompt->promptProblem() : promptProblem;
    }
    PromptProblem promptProblem;
    std::shared_ptr<PrivilegedLauncher> prompt;

private:
    TempDir dir_;
    std::filesystem::path path_;
    mutable std::mutex lock_;
    std::vector<std::vector<std::string>> started_;
};

}  // namespace tolvane::test
