/*
 * Finds out which password prompts are available from the file system and from process names,
 * without starting a program. The two program paths are tested directly; the agent is found by
 * walking the numeric entries under procRoot and passing the names of the user's own processes to
 * isPolkitAgentName. An entry that cannot be read is skipped.
 */
#include "cli/administrator_prompts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>

#include "util/read_only_file.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

bool isRootSetuidProgram(const fs::path& path) {
    struct stat info {};
    // stat follows symbolic links, so type, owner and mode are those of the program a link leads
    // to.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
           (info.st_mode & S_ISUID) != 0 && (info.st_mode & S_IXOTH) != 0;
}

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

bool isPolkitAgentName(std::string_view comm) {
    // polkitd is the authority, polkit-agent-helper-1 (cut to 15 bytes) the
    // helper an agent starts; neither asks anyone for a password.
    if (comm == "polkitd" || comm.starts_with("polkit-agent-he")) return false;
    // A longer name still matches once cut: polkit-gnome-authentication-agent-1 shows up as
    // polkit-gnome-au.
    if (comm.find("polkit") != std::string_view::npos || comm.find("policykit") != std::string_view::npos)
        return true;
    return comm == "gnome-shell" || comm == "cinnamon";
}

AdministratorPrompts detectAdministratorPrompts(std::uint32_t uid, const fs::path& procRoot,
                                                const fs::path& sudo, const fs::path& pkexec) {
    AdministratorPrompts prompts;
    prompts.sudo = ::access(sudo.c_str(), X_OK) == 0;
    prompts.pkexec = isRootSetuidProgram(pkexec);
    std::error_code ec;
    // An error in opening or advancing ends the walk and leaves polkitAgent false.
    for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!allDigits(name)) continue;
        struct stat info {};
        // A process may exit between the listing and this stat; it is then passed over.
        if (::stat(it->path().c_str(), &info) != 0 || info.st_uid != uid) continue;
        BoundedFileRead comm = readFileBounded(it->path() / "comm", 64);
        if (!comm.ok()) continue;
        while (!comm.bytes.empty() && comm.bytes.back() == '\n') comm.bytes.pop_back();
        if (isPolkitAgentName(comm.bytes)) {
            prompts.polkitAgent = true;
            break;
        }
    }
    return prompts;
}

}  // namespace tvn
