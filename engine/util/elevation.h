#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tvn {

// True when the effective user id is 0.
bool isRunningElevated();

// The process's own arguments (UTF-8, program name first), recorded by main
// for the relaunch through sudo.
void setProcessArguments(std::vector<std::string> arguments);
const std::vector<std::string>& processArguments();

// The argument vector of the relaunch: /usr/bin/sudo, "--", the engine's path,
// the process's arguments after the program name, and the control directory
// (when one is set and the arguments do not name one already).
std::vector<std::string> buildRelaunchArguments(const std::vector<std::string>& arguments,
                                                const std::string& executable,
                                                const std::string& controlDirectory);

// Why the command was not run again as root; nothing ran as root in any of these.
enum class ElevationRefusal {
    noSudo,                // no executable sudo
    passwordNeeded,        // no terminal, and sudo lists the command but wants a password for it
    passwordBeforeAnswer,  // no terminal, and sudo wants a password before it says anything
    noRule,                // sudo lists the user's rules, and none lets the user run this command
    passwordNotGiven,      // at a terminal: sudo runs the command, but was not given its password
    refused,               // at a terminal: sudo refused, for the reason it printed itself
    cancelled,             // the user cancelled before sudo ran the command
};

// What became of a relaunch: the elevated run's status, or why there was none.
struct RelaunchResult {
    std::optional<ElevationRefusal> refusal;
    int status = 0;  // the elevated run's exit status, 3 when it was ended by a signal
};

// Runs the engine again through sudo (the program at `sudo`) with the same
// arguments (and the control directory), forwarding one cancel. At a terminal
// sudo may ask for a password; without one, sudo is first asked whether it lets
// the user run this very command (`sudo -n -l`), and the command then runs with
// `sudo -n`. The elevated engine says when it starts (announceElevatedStart), so
// sudo's own refusal (status 1, nothing started) is never taken for the run's
// status. At a terminal sudo's standard error passes through the engine, which
// reads there what sudo said of a refusal (no rule, or a wrong password). Call on the main thread, before
// other threads exist. Throws ToolError when sudo cannot be started or waited for, or the engine's own path
// is unknown.
RelaunchResult relaunchElevated(const std::filesystem::path& sudo = "/usr/bin/sudo");

// In an engine that runs as root for a sudo caller: tells the engine that ran
// it through sudo (the nearest of its three closest ancestors that runs this
// very program as that caller) that it has started. Does nothing otherwise.
// Call first thing in main.
void announceElevatedStart();

// The signal that announcement is, and the handler that keeps it from ending an
// engine that did not ask for it (installed by main and by relaunchElevated).
int elevatedStartSignal();
void installElevatedStartHandler();

}  // namespace tvn
