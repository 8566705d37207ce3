#pragma once

#include <filesystem>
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

// Runs the engine again through sudo (the program at `sudo`) with the same
// arguments (and the control directory), forwarding one cancel. At a terminal
// sudo may ask for a password; without one, sudo is first asked whether it runs
// this very command for the user without a password (`sudo -n -l`), and the
// command then runs with `sudo -n`. Returns the child's status, 3 when it was
// ended by a signal, -1 when no relaunch is possible (no sudo, or no terminal
// and sudo wants a password for the command or refuses it). Throws ToolError
// when sudo cannot be started or waited for.
int relaunchElevated(const std::filesystem::path& sudo = "/usr/bin/sudo");

}  // namespace tvn
