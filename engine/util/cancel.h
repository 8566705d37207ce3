#pragma once

#include <filesystem>
#include <string_view>

namespace tvn {

// Process-wide cancel and pause state, fed by signals (INT/TERM/HUP cancel,
// USR1 pause, USR2 resume) and by the marker files `cancel`, `pause` and
// `resume` in the control directory (looked at no more than every 200 ms).

// Installs the signal handlers and takes TOLVANE_CONTROL_DIR when none is set.
void installCancelHandler();
void setControlDirectory(const std::filesystem::path& directory);
std::filesystem::path controlDirectory();

// Once true, stays true for the rest of the process.
bool isCancelRequested();
bool isPauseRequested();
// Throws CancelledError "cancelled by user during " + context.
void throwIfCancelled(std::string_view context);
// Blocks while paused; returns on resume (removing the pause and resume markers),
// throws CancelledError on cancel.
void waitForResumeOrCancel(std::string_view context);

// True when the cancel signal arrived (read by loops that forward it to a child).
bool cancelSignalSeen();

}  // namespace tvn
