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

}  // namespace tvn::test
