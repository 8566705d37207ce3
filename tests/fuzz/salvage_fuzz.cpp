// libFuzzer target over salvage extraction: the input is a damaged chunk file and
// an image.index beside a fixed manifest that records a different hash, so every
// run takes the chunk frame by frame (or as one stream when no frame list fits).
// The output must always be the manifest's size.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "archive/manifest.h"
#include "archive/manifest_file.h"
#include "fuzz_files.h"
#include "util/errors.h"
#include "verify/image_rebuild.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kRawSize = 256 * 1024;

const fs::path& workFolder() {
    static const fs::path folder = [] {
        const fs::path& dir = tvn::fuzz::workFolder("tvn-salvage-fuzz");
        tvn::ArchiveManifest manifest;
        manifest.frame_span_bytes = 64 * 1024;
        manifest.raw_image_size = kRawSize;
        manifest.raw_image_sha256 = std::string(64, '0');
        manifest.chunks.push_back({"image.img.zst.part0001", 0, kRawSize, std::string(64, 'f')});
        tvn::writeManifest(dir, manifest);
        return dir;
    }();
    return folder;
}

}  // namespace

// Input: two bytes of index length (little-endian), the index text, then the chunk.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t indexLength = std::min<std::size_t>(size - 2, data[0] | (data[1] << 8));
    const fs::path& dir = workFolder();
    tvn::fuzz::writeFile(dir / "image.index", data + 2, indexLength);
    tvn::fuzz::writeFile(dir / "image.img.zst.part0001", data + 2 + indexLength, size - 2 - indexLength);
    tvn::SalvageReport report;
    try {
        tvn::decompressArchive(dir, dir / "out.img", &report, tvn::ExistingOutput::replace);
        if (fs::file_size(dir / "out.img") != kRawSize) std::abort();
    } catch (const tvn::ToolError&) {
    }
    return 0;
}
