#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/durable.h"

namespace tvn {

// Desktop notifications for unattended runs: posted through notify-send, the
// first on PATH, else /usr/bin/notify-send. A root run for an invoking user
// takes the first in the system's own folders (kSystemProgramFolders), never
// one its caller's PATH names, and posts as that user, in that user's desktop
// session. A failed notification never fails the command.

// Posts the notification; true when the notifier ran and exited with status 0.
// An empty title, a missing notify-send or any failure gives false.
bool notifyUser(const std::string& title, const std::string& message);

// The sentence for a scheduled check, or "" when nothing needs attention.
std::string describeCheckFoundProblems(int needingAttention, int checked);

// The sentence for a scheduled repair, or "" when nothing failed.
std::string describeRepairsThatFailed(int notRepaired, int repaired);

// Where a root run for a caller looks for notify-send: folders only root may change.
inline constexpr const char* kSystemProgramFolders = "/usr/local/bin:/usr/bin:/bin";

namespace detail {
// notifyUser through the given notifier program (tests pass a stand-in). For a
// root run with an invoking user it runs as that user (runProcess), with the
// user's session variables (userSessionEnvironment over /run/user).
bool notifyUserWith(const std::filesystem::path& notifier, const std::string& title,
                    const std::string& message);
// The notify-send of the first absolute folder of the search path that has an
// executable one; /usr/bin/notify-send when none has or the path is unset.
std::filesystem::path findNotifier(const char* searchPath);
// What a notifier run as `user` needs to reach that user's desktop: XDG_RUNTIME_DIR
// and DBUS_SESSION_BUS_ADDRESS as this run's environment gives them, else the
// user's runtime folder <runtimeRoot>/<uid> when it is the user's and the
// session bus socket in it ("unix:path=<runtimeRoot>/<uid>/bus") when there is
// one. "NAME=value" entries; DISPLAY and WAYLAND_DISPLAY pass unchanged.
std::vector<std::string> userSessionEnvironment(const InvokingUser& user,
                                                const std::filesystem::path& runtimeRoot);
}  // namespace detail

}  // namespace tvn
