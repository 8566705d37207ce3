#pragma once

#include "cli/command.h"

namespace tvn {

// `check-updates [--url <https address>]`: asks the update feed once; exit
// status 0 whatever the check found.
int cmdCheckUpdates(const Words& words);

// `settings [--check-for-updates on|off]`: shows the settings file, and saves it
// when an option was given.
int cmdSettings(const Words& words);

// The daily update check after the dispatched command: only after success, on a
// terminal, and not after `settings` or `check-updates`. Never changes the status.
void runDailyUpdateCheckAfter(int status, const Words& words);

}  // namespace tvn
