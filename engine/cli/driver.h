#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/command.h"

namespace tvn {

// Strips the global options, runs a hidden worker command or the dispatcher,
// and writes the porcelain hello and done events. Returns the exit status.
int cliMain(const Words& arguments);

// Picks the handler of word 1 and maps every escaping error to an exit status.
int dispatchCommand(const Words& words);

// Runs body and maps what escapes it to an exit status, logging it: CancelledError 4,
// ToolError 2, any other std::exception 3 with "unexpected: " before its text.
int runWithStatusMapping(const std::function<int()>& body);

// True exactly for the commands that read a drive.
bool commandNeedsElevation(const std::string& word);
bool namedDriveReadableWithoutElevation(const Words& words);

}  // namespace tvn
