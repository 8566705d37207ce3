#pragma once

namespace tolvane::install {

inline constexpr const char* kDriverFlag = "--as-ordinary-user";

// As the test user, under the display in DISPLAY: starts the installed app
// (argv: flag, prefix, drive number, archives folder, screenshots folder, the
// text of hello.txt on the drive), captures the drive through the wizard,
// mounts the archive from the Archives page, reads hello.txt from the mounted
// volume, unmounts it and opens the user guide. Returns 0, or 1 with the reason
// on standard error.
int runOrdinaryUserDriver(int argc, char** argv);

}  // namespace tolvane::install
