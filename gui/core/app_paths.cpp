/*
 * Works out the per-user folders from the environment, falling back to fixed places under the home
 * directory. Each lookup reads the environment afresh, so a result follows a variable changed
 * between calls. The functions only compute paths and touch no folder.
 */
#include "core/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tolvane::AppPaths {
namespace fs = std::filesystem;

namespace {

// XDG base directories count only when absolute; relative ones are ignored.
fs::path absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value && value[0] == '/') return fs::path(value);
    return {};
}

}  // namespace

fs::path homeDirectory() {
    if (fs::path home = absoluteFromEnvironment("HOME"); !home.empty()) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, so a fixed size is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry. pw_dir points into
    // buffer, so it is copied into a path before buffer goes away.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir)
        return fs::path(result->pw_dir);
    return fs::path("/");
}

fs::path configHome() {
    if (fs::path dir = absoluteFromEnvironment("XDG_CONFIG_HOME"); !dir.empty()) return dir;
    return homeDirectory() / ".config";
}

fs::path stateHome() {
    if (fs::path dir = absoluteFromEnvironment("XDG_STATE_HOME"); !dir.empty()) return dir;
    return homeDirectory() / ".local" / "state";
}

fs::path dataHome() {
    if (fs::path dir = absoluteFromEnvironment("XDG_DATA_HOME"); !dir.empty()) return dir;
    return homeDirectory() / ".local" / "share";
}

fs::path appDirectory() { return configHome() / "tolvane"; }

fs::path appDataDirectory() { return dataHome() / "tolvane"; }

}  // namespace tolvane::AppPaths
