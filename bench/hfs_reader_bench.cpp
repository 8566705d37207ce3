// Opens an HFS+ volume of 20,000 files in 100 folders (written by the tests'
// HFS+ builder) and lays out every file through the HFS reader, beside
// `fls -f hfsp -r -p` over the same raw image (both from a warm page cache).
// Throughput is counted in files.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "filesystems/hfs/hfs_reader.h"
#include "filesystems/hfs/hfsplus_builder.h"
#include "util/errors.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 200;
constexpr std::int64_t kFiles = std::int64_t{kFolders} * kFilesPerFolder;

fs::path g_image;

void BM_HfsReaderWalk(benchmark::State& state) {
    tvn::bench::benchReaderWalk<tvn::HfsReader>(state, g_image, kFiles);
}

void BM_FlsWalk(benchmark::State& state) {
    tvn::bench::benchTool(state, {"fls", "-f", "hfsp", "-r", "-p", g_image.string()}, kFiles);
}

BENCHMARK(BM_HfsReaderWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_FlsWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = tvn::bench::scratchFolder("hfs");
    g_image = dir / "volume.img";
    {
        tvn::test::HfsPlusBuilder builder(false, 4096, 32768, u"Bench", 2048);
        for (int d = 0; d < kFolders; ++d) {
            const auto folder = builder.addFolder(
                2, u"folder " + std::u16string(1, u'A' + d % 26) + std::u16string(1, u'0' + d / 26));
            for (int f = 0; f < kFilesPerFolder; ++f) {
                std::u16string name = u"document ";
                for (char c : std::to_string(f)) name.push_back(static_cast<char16_t>(c));
                builder.addFile(folder, name + u".txt", "x");
            }
        }
        const auto image = builder.build();
        std::ofstream(g_image, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    tvn::bench::initializeInterleaved(argc, argv);
    tvn::bench::ComparisonReporter reporter(
        {{"BM_HfsReaderWalk", "BM_FlsWalk", "HFS reader: open + list + layout", "fls -f hfsp -r -p"}}, 1e3,
        "thousand files");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::remove_all(dir);
    return 0;
}
