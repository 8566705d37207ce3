#pragma once

#include <string>
#include <vector>

namespace tvn {

// True when the effective user id is 0.
bool isRunningElevated();

// The process's own arguments (UTF-8, program name first), recorded by main
// for the relaunch through sudo.
void setProcessArguments(std::vector<std::string> arguments);
const std::vector<std::string>& processArguments();

// Runs the engine again through /usr/bin/sudo with the same arguments (and the
// control directory), forwarding one cancel. Returns the child's status, 3 when
// it was ended by a signal, -1 when no relaunch is possible (no terminal, no
// sudo). Throws ToolError when sudo cannot be started or waited for.
int relaunchElevated();

}  // namespace tvn
