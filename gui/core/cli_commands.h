#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvane {

// Which engine command a list of engine words asks for, and whether it reads a
// drive and so must run as root.
namespace CliCommands {

// The commands that read a physical drive (archive, resume, inspect, drive-health)
// or attach and mount an image (mount, unmount).
const std::set<std::string>& requiringRoot();

// The first word that is not a global option: "--porcelain" is skipped,
// "--control-dir" and "--recovery-engine" with their value, any other word
// starting with "--" alone. Absent when the walk runs past the last word.
std::optional<std::string> command(const std::vector<std::string>& words);

// True when command(words) is one of requiringRoot().
bool requiresRoot(const std::vector<std::string>& words);

// True when this process's effective user id is 0.
bool currentProcessIsRoot();

}  // namespace CliCommands

}  // namespace tolvane
