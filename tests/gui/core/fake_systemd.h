#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/launch_agent.h"

namespace tolvane::test {

// A systemd user manager as "systemctl --user" shows it, for the units of one
// folder, kept in memory: the unit texts it read at its last daemon-reload
// (what it runs, whatever is on disk now), which timers are enabled and
// which are running, and every call. A verb told to refuse fails as systemd
// does and changes nothing, except a refused "disable --now", which stops
// the timer and leaves it enabled, as a real manager was seen to do. This
// machine's services are not touched.
class FakeSystemd : public SystemctlRunner {
public:
    explicit FakeSystemd(std::filesystem::path units) : units_(std::move(units)) {}

    SystemctlResult run(const std::vector<std::string>& arguments) override {
        std::lock_guard guard(lock_);
        calls_.push_back(arguments);
        if (arguments.empty()) return {1, "Too few arguments.\n"};
        const std::string& verb = arguments[0];
        if (noBus_) return {1, "Failed to connect to bus: No medium found\n"};
        const std::string unit = arguments.back();
        if (refusedNow(verb)) {
            if (verb == "disable") active_.erase(unit);
            return {1, "Failed to " + verb + " " + unit + ": Access denied\n"};
        }
        if (verb == "daemon-reload") {
            std::map<std::string, std::string> read;
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(units_, ec))
                if (entry.is_regular_file()) read[entry.path().filename().string()] = slurp(entry.path());
            // A running unit whose file went stays loaded until it stops.
            for (const std::string& running : active_)
                if (!read.count(running) && loaded_.count(running)) read[running] = loaded_[running];
            loaded_ = std::move(read);
            return {0, ""};
        }
        if (verb == "stop") {
            active_.erase(unit);
            return {0, ""};
        }
        const bool now = std::find(arguments.begin(), arguments.end(), "--now") != arguments.end();
        if (verb == "enable") {
            if (!std::filesystem::exists(units_ / unit))
                return {1, "Failed to enable unit: Unit file " + unit + " does not exist.\n"};
            enabled_.insert(unit);
            if (!now) return {0, ""};
        }
        if (verb == "enable" || verb == "start") {
            if (!loaded_.count(unit))
                return {5, "Failed to start " + unit + ": Unit " + unit + " not found.\n"};
            active_.insert(unit);
            return {0, ""};
        }
        if (verb == "disable") {
            enabled_.erase(unit);
            if (now) active_.erase(unit);
            return {0, ""};
        }
        if (verb == "show") {
            const bool onDisk = std::filesystem::exists(units_ / unit);
            return {0,
                    std::string("LoadState=") + (loaded_.count(unit) ? "loaded" : "not-found") +
                        "\nUnitFileState=" + (onDisk ? (enabled_.count(unit) ? "enabled" : "disabled") : "") +
                        "\nActiveState=" + (active_.count(unit) ? "active" : "inactive") + "\n"};
        }
        return {1, "Unknown command verb " + verb + ".\n"};
    }

    // Verbs refused from now on; none when empty.
    void refuse(const std::set<std::string>& verbs) {
        std::map<std::string, std::vector<bool>> always;
        for (const std::string& verb : verbs) always[verb] = {true};
        refuseRuns(std::move(always));
    }
    // From now on, each verb's runs refused or not, in turn; its last answer
    // holds for the runs after them ({false, true}: the second run on refused).
    void refuseRuns(std::map<std::string, std::vector<bool>> verbs) {
        std::lock_guard guard(lock_);
        refused_ = std::move(verbs);
        runs_.clear();
    }
    // Every call fails as it does where systemctl reaches no user manager.
    void withoutUserManager(bool gone) {
        std::lock_guard guard(lock_);
        noBus_ = gone;
    }
    // The OnCalendar= value of the timer systemd runs now, as it read it;
    // empty when the timer is not running.
    std::string runningCalendar(const std::string& timer) {
        std::lock_guard guard(lock_);
        if (!active_.count(timer) || !loaded_.count(timer)) return "";
        return calendarOf(loaded_[timer]);
    }
    bool isEnabled(const std::string& timer) {
        std::lock_guard guard(lock_);
        return enabled_.count(timer) > 0;
    }
    std::vector<std::vector<std::string>> calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard guard(lock_);
        calls_.clear();
    }

    // The OnCalendar= value of a timer's text.
    static std::string calendarOf(const std::string& timer) {
        std::istringstream in(timer);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("OnCalendar=", 0) == 0) return line.substr(11);
        return "";
    }

private:
    bool refusedNow(const std::string& verb) {
        const auto found = refused_.find(verb);
        if (found == refused_.end() || found->second.empty()) return false;
        const std::size_t run = runs_[verb]++;
        return found->second[std::min(run, found->second.size() - 1)];
    }
    static std::string slurp(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    std::mutex lock_;
    std::filesystem::path units_;
    std::map<std::string, std::string> loaded_;
    std::set<std::string> enabled_, active_;
    std::map<std::string, std::vector<bool>> refused_;
    std::map<std::string, std::size_t> runs_;
    bool noBus_ = false;
    std::vector<std::vector<std::string>> calls_;
};

}  // namespace tolvane::test
