#pragma once

#include <filesystem>

namespace tolvane::AppPaths {

// The user's home: $HOME when it is an absolute path, else the user database's entry.
std::filesystem::path homeDirectory();
// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::filesystem::path configHome();
// $XDG_STATE_HOME when absolute, else ~/.local/state.
std::filesystem::path stateHome();
// The app's per-user folder, configHome()/tolvane. Computing it creates nothing.
std::filesystem::path appDirectory();

}  // namespace tolvane::AppPaths
