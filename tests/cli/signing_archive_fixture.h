#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/manifest.h"
#include "archive/manifest_file.h"
#include "archive/signing_fixture.h"
#include "support/test_support.h"

namespace tvn::test {

// Writes MANIFEST.sha256 with sha256sum run in the archive directory, listing
// every file at its root but the list itself.
inline void relistArchive(const std::filesystem::path& archive) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(archive)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name != "MANIFEST.sha256" && name != "archive.log")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> argv{"env", "-C", archive.string(), "sha256sum", "--"};
    argv.insert(argv.end(), names.begin(), names.end());
    writeFile(archive / "MANIFEST.sha256", runOrThrow(argv));
}

// A finished archive in miniature: a manifest from the engine's writer, the
// survival documents, a status file, one chunk and a MANIFEST.sha256 written by
// sha256sum in the archive directory.
inline void makeFinishedArchive(const std::filesystem::path& archive, const ArchiveManifest& extra = {}) {
    std::filesystem::create_directories(archive);
    ArchiveManifest manifest = extra;
    manifest.tool_name = "tolvane-cli";
    manifest.tool_version = "2.5.1";
    manifest.label = "fixture";
    manifest.archive_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
    manifest.raw_image_size = 4096;
    manifest.chunks.push_back({"image.000.zst", 12, 4096, std::string(64, '0')});
    writeManifest(archive, manifest);
    writeFile(archive / "README.txt", "This folder is a disk archive.\n");
    writeFile(archive / "RECOVERY.md", "# Recovery\n");
    writeFile(archive / "ARCHIVE_STATUS.txt", "state=complete\n");
    writeFile(archive / "image.000.zst", "chunk bytes!");
    relistArchive(archive);
}

// Runs the engine with HOME pointing at the fixture's home, so that its
// identities folder is the one the engine reads.
inline CommandResult runEngine(const SigningFixture& fixture, const std::vector<std::string>& words) {
    std::vector<std::string> argv{"env",
                                  "-u",
                                  "XDG_CONFIG_HOME",
                                  "-u",
                                  "SUDO_UID",
                                  "-u",
                                  "SUDO_GID",
                                  "-u",
                                  "SUDO_USER",
                                  "HOME=" + fixture.home.string(),
                                  cliPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    return runCommand(argv);
}

}  // namespace tvn::test
