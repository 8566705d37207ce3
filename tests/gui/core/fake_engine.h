#pragma once

// A stand-in engine for the job tests: a POSIX shell script that writes
// porcelain lines, traps the control signals, watches its control directory and
// ends as each scenario asks. It is called as the job calls the engine:
// --porcelain --control-dir DIR SCENARIO [ARGS...].

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/event_hub.h"
#include "core/privileged_launcher.h"
#include "core/test_process.h"

namespace tolvane::test {

inline constexpr const char* kFakeEngineScript = R"SH(#!/bin/sh
ctl=$3
shift 3
scenario=$1
shift
say() { printf '%s\n' "$1"; }
log() { say "{\"e\":\"log\",\"level\":\"info\",\"msg\":\"$1\"}"; }
marker() { if [ -e "$ctl/$1" ]; then echo marker; else echo none; fi; }
say '{"e":"hello","tool":"tolvane-cli","version":"0.0-fake","protocol":1}'
case "$scenario" in
  exit)  # done code, then real status
    say "{\"e\":\"done\",\"exit_code\":$1}"
    exit "$2" ;;
  killself)
    kill -9 $$ ;;
  linger)  # reports done 4, closes both outputs and keeps running until killed
    say '{"e":"done","exit_code":4}'
    exec >/dev/null 2>&1
    while :; do sleep 1; done ;;
  controls)  # answers pause and resume signals, ends on cancel (signal or marker)
    trap 'log "usr1 $(marker pause)"' USR1
    trap 'log "usr2 $(marker resume)"' USR2
    trap 'log "int $(marker cancel)"; say "{\"e\":\"done\",\"exit_code\":4}"; exit 4' INT
    log ready
    while :; do
      if [ -e "$ctl/cancel" ]; then log "cancel marker"; say '{"e":"done","exit_code":4}'; exit 4; fi
      sleep 0.05
    done ;;
  stubborn)  # ignores every polite request
    trap '' INT TERM USR1 USR2
    log ready
    while :; do sleep 0.05; done ;;
  sleeper)  # becomes cat, a plain program whose descriptors and signals can be
            # examined, copying the FIFO $1 to the events: a line fed in comes back
            # once cat runs
    log "control $TOLVANE_CONTROL_DIR"
    log "stdin $(readlink /proc/$$/fd/0)"
    log ready
    exec cat < "$1" ;;
  args)  # reports each argument as hexadecimal bytes, and its identity
    for a in "$@"; do log "arg $(printf '%s' "$a" | od -An -tx1 | tr -d ' \n')"; done
    log "uid $(id -u) control $TOLVANE_CONTROL_DIR sudo $SUDO_USER $SUDO_UID"
    say '{"e":"done","exit_code":0}'
    exit 0 ;;
  stderr)
    printf 'first\nsecond\n' >&2
    say '{"e":"done","exit_code":0}' ;;
esac
)SH";

// A folder whose path and parents belong to root and are writable by root
// alone, as a privileged engine needs: beside the test program (the build tree,
// made by root in CI) or else under /run.
class TrustedDir {
public:
    TrustedDir() {
        for (const auto& base :
             {std::filesystem::canonical("/proc/self/exe").parent_path(), std::filesystem::path("/run")}) {
            std::string pattern = (base / "tolvane-trusted-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) continue;
            path_ = pattern;
            ::chmod(path_.c_str(), 0755);
            if (isTrustedChain(path_)) return;
            std::filesystem::remove_all(path_);
            path_.clear();
        }
        throw std::runtime_error("no folder owned and writable by root alone for a privileged test engine");
    }
    ~TrustedDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    static bool isTrustedChain(std::filesystem::path at) {
        for (;; at = at.parent_path()) {
            struct stat st {};
            if (::stat(at.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
                return false;
            if (at == at.parent_path()) return true;
        }
    }
    std::filesystem::path path_;
};

inline std::filesystem::path writeScript(const std::filesystem::path& path, const std::string& text) {
    writeText(path, text);
    ::chmod(path.c_str(), 0755);
    return path;
}

// Reads the stream until an event matches; absent when the stream ended or a
// minute passed (a broken test, not a slow machine).
template <typename Predicate>
std::optional<CliEvent> waitForEvent(EventStream& stream, Predicate matches) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        bool ended = false;
        auto event = stream.next(std::chrono::milliseconds(500), &ended);
        if (ended) return std::nullopt;
        if (event && matches(*event)) return event;
    }
    return std::nullopt;
}

inline bool isLog(const CliEvent& e, const std::string& message) {
    const auto* log = e.as<LogEvent>();
    return log != nullptr && log->message == message;
}

inline bool isNote(const CliEvent& e, const std::string& prefix) {
    const auto* line = e.as<StderrLine>();
    return line != nullptr && line->line.starts_with(prefix);
}

// An administrator prompt the user dismisses: the job ends at the prompt.
class DismissedPrompt : public PrivilegedLauncher {
public:
    std::string displayName() const override { return "prompt"; }
    bool isAvailable() const override { return true; }
    PrivilegedLaunchResult launch(const PrivilegedLaunchRequest&) override {
        throw PrivilegedLaunchError::cancelledByUser();
    }
    void terminate(std::int32_t) override {}
    PrivilegedLaunchError failureFromExit(int status, const std::string& text) const override {
        return PrivilegedLaunchError::failed(status, text);
    }
};

}  // namespace tolvane::test
