/*
 * Decides whether a running executable is the app whose path the build macros compiled in.
 */
#include "core/build_layout.h"

#include <system_error>

#ifndef TVN_BUILD_APP_PATH
#error "TVN_BUILD_APP_PATH must name the app in the build tree"
#endif

namespace tolvane {

const BuildLayout& BuildLayout::compiled() {
    static const BuildLayout layout{TVN_BUILD_APP_PATH, TVN_BUILD_ENGINE_PATH, TVN_BUILD_SOURCE_ROOT,
                                    TVN_BUILD_VERSION};
    return layout;
}

bool BuildLayout::isBuildTreeApp(const std::filesystem::path& executable) const {
    if (appPath.empty() || executable.empty()) return false;
    std::error_code first, second;
    // canonical needs an existing path, so a build tree app that was deleted sets the error code
    // and the answer is false.
    const auto a = std::filesystem::canonical(executable, first);
    const auto b = std::filesystem::canonical(appPath, second);
    return !first && !second && a == b;
}

}  // namespace tolvane
