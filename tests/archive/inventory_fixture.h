#pragma once

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace tvn::test {

// Runs `sha256sum -c MANIFEST.sha256` inside the archive directory, as a reader
// without this engine would.
inline CommandResult checkWithSha256sum(const std::filesystem::path& archive) {
    return runCommand({"env", "-C", archive.string(), "sha256sum", "--strict", "-c", "MANIFEST.sha256"});
}

// A small archive-like directory: metadata, two chunks with recovery files, a
// provenance folder and the root log that the list leaves out.
inline void makeArchiveFiles(const std::filesystem::path& dir) {
    writeFile(dir / "manifest.toml", "[format]\nschema = \"tolvane-manifest-v1\"\n");
    writeFile(dir / "ARCHIVE_STATUS.txt", "state=complete\n");
    writeFile(dir / "image.img.zst.part0001", std::string(70000, 'x'));
    writeFile(dir / "image.img.zst.part0001.par2", "par2 index");
    writeFile(dir / "image.img.zst.part0002", "second chunk");
    std::filesystem::create_directories(dir / "provenance");
    writeFile(dir / "provenance" / "label photo.jpg", "jpeg bytes");
    writeFile(dir / "archive.log", "log line\n");
}

}  // namespace tvn::test
