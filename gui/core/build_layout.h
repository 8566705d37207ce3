#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolvane {

// What the build compiled into the app: where the build tree keeps the app and
// the engine, the source tree it was built from, and the project's version. A
// development run is recognised by the app's own path, so an installed copy
// never reaches into the build tree.
struct BuildLayout {
    std::filesystem::path appPath;     // the app in the build tree; empty when not built
    std::filesystem::path enginePath;  // the engine in the build tree
    std::filesystem::path sourceRoot;  // the source tree
    std::string version;               // the project's version, such as "2.5.1"

    static const BuildLayout& compiled();

    // Whether executable is this build tree's own app (links resolved on both sides).
    bool isBuildTreeApp(const std::filesystem::path& executable) const;
};

// The paths of an installed copy, relative to the folder of the app's executable
// (<prefix>/bin): the engine in <prefix>/libexec/tolvane, the documents in
// <prefix>/share/tolvane.
namespace InstalledLayout {
inline constexpr const char* engineFromAppFolder = "../libexec/tolvane/tolvane-cli";
inline constexpr const char* documentsFromAppFolder = "../share/tolvane";
}  // namespace InstalledLayout

}  // namespace tolvane
