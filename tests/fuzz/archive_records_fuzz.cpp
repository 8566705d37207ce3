// Fuzz target: the readers of an archive's own records, which may come
// from anyone: manifest.toml (and the checks every command applies to it),
// MANIFEST.sha256 (each of its readers) and image.index. The first byte picks
// the record; the rest is its bytes. Every input must end in a value or a
// ToolError.
#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/digest.h"
#include "archive/frame_index.h"
#include "archive/manifest_file.h"
#include "archive/sha256_inventory.h"
#include "fuzz_files.h"
#include "util/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::filesystem::path& dir = tvn::fuzz::workFolder("tvn-records-fuzz");
    const int which = data[0] % 3;
    const char* names[] = {"manifest.toml", "MANIFEST.sha256", "image.index"};
    tvn::fuzz::writeFile(dir / names[which], data + 1, size - 1);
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
