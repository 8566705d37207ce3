#pragma once

#include <cstdlib>
#include <string>

namespace tvn::test {

// Debian gives an ordinary user a PATH without the sbin folders, where the tools
// that make and check filesystems live (mkfs.*, sfdisk, losetup, mkntfs): `path`
// with those it lacks appended, so a test finds them whoever runs it.
inline std::string withSystemToolFolders(std::string path) {
    for (const char* folder : {"/usr/local/sbin", "/usr/sbin", "/sbin"}) {
        if ((":" + path + ":").find(":" + std::string(folder) + ":") != std::string::npos) continue;
        path += path.empty() ? folder : ":" + std::string(folder);
    }
    return path;
}

// Widens this process's PATH so, before anything else runs: every program the
// test starts, and every shell it starts, looks there too.
inline void findSystemToolsToo() {
    const char* path = std::getenv("PATH");
    ::setenv("PATH", withSystemToolFolders(path != nullptr ? path : "/usr/bin:/bin").c_str(), 1);
}

// A login without LANG runs in the POSIX locale, where tools print the names
// they list in ASCII only ('_' or '?' for the rest), and the tests compare names
// with what tools print: without a UTF-8 locale of the user's, the tools get
// C.UTF-8 (which Debian always has) for their character set.
inline void toolsSpeakUtf8() {
    std::string effective;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != 0) {
            effective = value;
            break;
        }
    }
    for (const char* utf8 : {"UTF-8", "utf8", "UTF8", "utf-8"})
        if (effective.find(utf8) != std::string::npos) return;
    const char* all = std::getenv("LC_ALL");
    ::setenv(all != nullptr && *all != 0 ? "LC_ALL" : "LC_CTYPE", "C.UTF-8", 1);
}

}  // namespace tvn::test
