// Fuzz target: the readers of an archive's own records, which may come
// from anyone: manifest.toml (and the checks every command applies to it),
// MANIFEST.sha256 (each of its readers) and image.index. The first byte picks
// the record; the rest is its bytes. Every input must end in a value or a
// ToolError.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/digest.h"
#include "archive/frame_index.h"
#include "archive/manifest_file.h"
#include "archive/sha256_inventory.h"
#include "util/errors.h"

namespace {

namespace fs = std::filesystem;

const fs::path& workFolder() {
    static const fs::path folder = [] {
        char pattern[] = "/tmp/tvn-records-fuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) std::abort();
        return fs::path(made);
    }();
    return folder;
}

void writeFile(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const fs::path& dir = workFolder();
    const int which = data[0] % 3;
    const char* names[] = {"manifest.toml", "MANIFEST.sha256", "image.index"};
    writeFile(dir / names[which], data + 1, size - 1);
    try {
        switch (which) {
            case 0:
                (void)tvn::readManifest(dir);
                (void)tvn::readFinishedManifest(dir);
                break;
            case 1: {
                (void)tvn::readArchiveSha256(dir);
                std::string hash;
                std::string error;
                (void)tvn::detail::readStoredArchiveHash(dir, "manifest.toml", hash, error);
                tvn::requireArchiveSha256Updatable(dir, {"manifest.toml"});
                break;
            }
            default:
                (void)tvn::readFrameIndex(dir);
                break;
        }
    } catch (const tvn::ToolError&) {
    }
    return 0;
}
