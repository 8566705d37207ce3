// Lists every entry of a Btrfs volume of 100,000 files and lays out every file
// through the Btrfs reader, beside `btrfs restore --dry-run -vv` listing the same
// raw image (both from a warm page cache). Throughput is counted in files.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "filesystems/btrfs/btrfs_reader.h"
#include "util/errors.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 1000;
constexpr std::int64_t kFiles = std::int64_t{kDirectories} * kFilesPerDirectory;

fs::path g_image;
fs::path g_restoreTarget;

void BM_BtrfsReaderWalk(benchmark::State& state) {
    tvn::bench::RawImageSource source(g_image);
    tvn::ImageVolume volume;
    volume.length = source.size();
    for (auto _ : state) {
        tvn::BtrfsReader reader(source, volume);
        if (tvn::bench::walkAndLayOut(reader, reader.find("")) != kFiles)
            state.SkipWithError("wrong file count");
    }
    state.SetBytesProcessed(state.iterations() * kFiles);
}

void BM_BtrfsRestoreDryRun(benchmark::State& state) {
    for (auto _ : state)
        if (tvn::bench::runQuietly(
                {"btrfs", "restore", "--dry-run", "-vv", g_image.string(), g_restoreTarget.string()}) != 0)
            state.SkipWithError("btrfs restore failed");
    state.SetBytesProcessed(state.iterations() * kFiles);
}

BENCHMARK(BM_BtrfsReaderWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_BtrfsRestoreDryRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = tvn::bench::scratchFolder("btrfs");
    const fs::path src = dir / "src";
    tvn::bench::writeSourceTree(src, kDirectories, kFilesPerDirectory, "x");
    g_image = dir / "volume.img";
    g_restoreTarget = dir / "restore";
    fs::create_directories(g_restoreTarget);
    if (tvn::bench::runQuietly({"truncate", "-s", "1G", g_image.string()}) != 0 ||
        tvn::bench::runQuietly({"mkfs.btrfs", "-q", "-f", "--rootdir", src.string(), g_image.string()}) !=
            0) {
        std::fprintf(stderr, "mkfs.btrfs failed\n");
        return 1;
    }
    fs::remove_all(src);
    tvn::bench::initializeInterleaved(argc, argv);
    tvn::bench::ComparisonReporter reporter({{"BM_BtrfsReaderWalk", "BM_BtrfsRestoreDryRun",
                                              "Btrfs reader: list + layout", "btrfs restore --dry-run -vv"}},
                                            1e3, "thousand files");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::remove_all(dir);
    return 0;
}
