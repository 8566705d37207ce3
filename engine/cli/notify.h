#pragma once

#include <filesystem>
#include <string>

namespace tvn {

// Desktop notifications for unattended runs: posted through notify-send (the
// first on PATH, else /usr/bin/notify-send) as the user that runs the engine. A
// failed notification never fails the command.

// Posts the notification; true when the notifier ran and exited with status 0.
// An empty title, a missing notify-send or any failure gives false.
bool notifyUser(const std::string& title, const std::string& message);

// The sentence for a scheduled check, or "" when nothing needs attention.
std::string describeCheckFoundProblems(int needingAttention, int checked);

// The sentence for a scheduled repair, or "" when nothing failed.
std::string describeRepairsThatFailed(int notRepaired, int repaired);

namespace detail {
// notifyUser through the given notifier program (tests pass a stand-in).
bool notifyUserWith(const std::filesystem::path& notifier, const std::string& title,
                    const std::string& message);
// The notify-send of the first absolute folder of the search path that has an
// executable one; /usr/bin/notify-send when none has or the path is unset.
std::filesystem::path findNotifier(const char* searchPath);
}  // namespace detail

}  // namespace tvn
