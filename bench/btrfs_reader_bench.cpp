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

// Builds a Btrfs image from a generated source tree, then times two ways of enumerating it and
// prints their median rates side by side. The registered functions receive only the benchmark
// state, so main must fill both global paths before the benchmarks run.
constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 1000;
// The reader walk is marked as failed unless it finds exactly this many files, 100 * 1000 =
// 100,000.
constexpr std::int64_t kFiles = std::int64_t{kDirectories} * kFilesPerDirectory;

fs::path g_image;
fs::path g_restoreTarget;

void BM_BtrfsReaderWalk(benchmark::State& state) {
    tvn::bench::benchReaderWalk<tvn::BtrfsReader>(state, g_image, kFiles);
}

void BM_BtrfsRestoreDryRun(benchmark::State& state) {
    tvn::bench::benchTool(
        state, {"btrfs", "restore", "--dry-run", "-vv", g_image.string(), g_restoreTarget.string()}, kFiles);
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
    // mkfs.btrfs has copied the tree into the image by now, so nothing timed below reads the
    // source.
    fs::remove_all(src);
    tvn::bench::initializeInterleaved(argc, argv);
    // The pair names must equal the benchmark function names, because the rates are looked up by
    // them. Files are counted as bytes, so 100,000 files in half a second print as 200.0 thousand
    // files/s.
    tvn::bench::ComparisonReporter reporter({{"BM_BtrfsReaderWalk", "BM_BtrfsRestoreDryRun",
                                              "Btrfs reader: list + layout", "btrfs restore --dry-run -vv"}},
                                            1e3, "thousand files");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::remove_all(dir);
    return 0;
}
