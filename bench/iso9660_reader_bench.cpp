// Lists every entry of a Rock Ridge ISO 9660 image of 50,000 files and lays out
// every file through the ISO 9660 reader (the catalogue's walk), beside
// `isoinfo -l -R` over the same raw image (both from a warm page cache).
// Throughput is counted in files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "filesystems/iso9660/iso9660_reader.h"
#include "util/errors.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDirectories = 50;
constexpr int kFilesPerDirectory = 1000;
constexpr std::int64_t kFiles = std::int64_t{kDirectories} * kFilesPerDirectory;

fs::path g_image;

void BM_Iso9660ReaderWalk(benchmark::State& state) {
    tvn::bench::benchReaderWalk<tvn::Iso9660Reader>(state, g_image, kFiles);
}

void BM_IsoinfoList(benchmark::State& state) {
    tvn::bench::benchTool(state, {"isoinfo", "-l", "-R", "-i", g_image.string()}, kFiles);
}

BENCHMARK(BM_Iso9660ReaderWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_IsoinfoList)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = tvn::bench::scratchFolder("iso9660");
    const fs::path src = dir / "src";
    tvn::bench::writeSourceTree(src, kDirectories, kFilesPerDirectory, "x");
    g_image = dir / "volume.iso";
    if (tvn::bench::runQuietly({"genisoimage", "-quiet", "-R", "-J", "-joliet-long", "-o", g_image.string(),
                                src.string()}) != 0) {
        std::fprintf(stderr, "genisoimage failed\n");
        return 1;
    }
    tvn::bench::initializeInterleaved(argc, argv);
    tvn::bench::ComparisonReporter reporter(
        {{"BM_Iso9660ReaderWalk", "BM_IsoinfoList", "ISO 9660 reader: list + layout", "isoinfo -l -R"}}, 1e3,
        "thousand files");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::remove_all(dir);
    return 0;
}
