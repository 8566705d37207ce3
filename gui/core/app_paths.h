#pragma once

#include <filesystem>

namespace tolvane::AppPaths {

// The user's home: $HOME when it is an absolute path, else the user database's entry.
std::filesystem::path homeDirectory();
// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::filesystem::path configHome();
// $XDG_STATE_HOME when absolute, else ~/.local/state.
std::filesystem::path stateHome();
// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::filesystem::path dataHome();
// The app's per-user folder, configHome()/tolvane. Computing it creates nothing.
std::filesystem::path appDirectory();
// The app's folder for what the user writes with it, dataHome()/tolvane.
std::filesystem::path appDataDirectory();

}  // namespace tolvane::AppPaths
