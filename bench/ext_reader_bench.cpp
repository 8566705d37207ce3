// Lists every entry of an ext4 volume of 100,000 files and lays out every file
// through the ext reader, beside `fls -r -p` over the same raw image (both from a
// warm page cache). Throughput is counted in files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "filesystems/ext/ext_reader.h"
#include "util/errors.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 1000;
constexpr std::int64_t kFiles = std::int64_t{kDirectories} * kFilesPerDirectory;

fs::path g_image;

void BM_ExtReaderWalk(benchmark::State& state) {
    tvn::bench::benchReaderWalk<tvn::ExtReader>(state, g_image, kFiles);
}

void BM_FlsWalk(benchmark::State& state) {
    tvn::bench::benchTool(state, {"fls", "-r", "-p", g_image.string()}, kFiles);
}

BENCHMARK(BM_ExtReaderWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_FlsWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = tvn::bench::scratchFolder("ext");
    const fs::path src = dir / "src";
    tvn::bench::writeSourceTree(src, kDirectories, kFilesPerDirectory, "x");
    g_image = dir / "volume.img";
    if (tvn::bench::runQuietly(
            {"mkfs.ext4", "-q", "-F", "-N", "110000", "-d", src.string(), g_image.string(), "1G"}) != 0) {
        std::fprintf(stderr, "mkfs.ext4 failed\n");
        return 1;
    }
    tvn::bench::initializeInterleaved(argc, argv);
    tvn::bench::ComparisonReporter reporter(
        {{"BM_ExtReaderWalk", "BM_FlsWalk", "ext reader: list + layout", "fls -r -p"}}, 1e3,
        "thousand files");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::remove_all(dir);
    return 0;
}
