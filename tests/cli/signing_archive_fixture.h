#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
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

// Every entry of the archive directory with its bytes ("<dir>" for folders).
inline std::map<std::string, std::string> directoryState(const std::filesystem::path& archive) {
    std::map<std::string, std::string> state;
    for (const auto& entry : std::filesystem::directory_iterator(archive))
        state[entry.path().filename().string()] = entry.is_regular_file() ? readFile(entry.path()) : "<dir>";
    return state;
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

// A signer the engine cannot sign with, and the words it is refused with.
struct UnusableSigner {
    std::string name;
    std::function<void()> setup;  // run once the fixture's "signer" identity is installed
    std::string fingerprint;
    std::string message;
};

// Every way the signing identity's lookup refuses a signer: a malformed or
// unknown fingerprint, and an identity whose key is missing, refused for its
// mode, encrypted or not its certificate's.
inline std::vector<UnusableSigner> unusableSigners(const SigningFixture& fixture) {
    const std::filesystem::path key = fixture.identities / "signer.key";
    const std::string unknown = std::string(64, 'e');
    return {
        {"too few digits", [] {}, "ABCDEF",
         "certificate fingerprint must contain 40 SHA-1 or 64 SHA-256 hexadecimal digits"},
        {"not hexadecimal", [] {}, "sha256:" + std::string(63, 'a') + "g",
         "certificate fingerprint contains a non-hexadecimal character"},
        {"unknown fingerprint", [] {}, unknown,
         "no certificate with fingerprint " + unknown + " exists in the signing identities folder " +
             fixture.identities.string()},
        {"key readable by group", [key] { ::chmod(key.c_str(), 0640); }, fixture.signerSha256,
         "group or others can read it (mode 0640). Make it readable by its owner only with: chmod 600 " +
             key.string()},
        {"key readable by others", [key] { ::chmod(key.c_str(), 0604); }, fixture.signerSha256,
         "chmod 600 " + key.string()},
        {"missing key", [key] { std::filesystem::remove(key); }, fixture.signerSha256,
         "the private key file " + key.string() + " does not exist"},
        {"encrypted key",
         [key, &fixture] {
             runOrThrow({"openssl", "pkey", "-in", fixture.signerKey.string(), "-aes256", "-passout",
                         "pass:x", "-out", key.string()});
             ::chmod(key.c_str(), 0600);
         },
         fixture.signerSha256, key.string() + " is not an unencrypted PEM private key"},
        {"key of another certificate",
         [key, &fixture] {
             std::filesystem::copy_file(fixture.caKey, key,
                                        std::filesystem::copy_options::overwrite_existing);
             ::chmod(key.c_str(), 0600);
         },
         fixture.signerSha256, "adding the signing identity to the CMS encoder failed"},
    };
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
