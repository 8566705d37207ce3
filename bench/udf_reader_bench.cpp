// Lists every entry of a UDF bridge disc of 20,000 files (genisoimage -udf) and
// lays out every file through the UDF reader (the catalogue's walk), beside
// `7zz l` over the same raw image, which opens it through its UDF handler (both
// from a warm page cache). Throughput is counted in files.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "filesystems/udf/udf_reader.h"
#include "util/errors.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDirectories = 20;
constexpr int kFilesPerDirectory = 1000;
constexpr std::int64_t kFiles = std::int64_t{kDirectories} * kFilesPerDirectory;

fs::path g_image;

void BM_UdfReaderWalk(benchmark::State& state) {
    tvn::bench::benchReaderWalk<tvn::UdfReader>(state, g_image, kFiles);
}

void BM_SevenZipList(benchmark::State& state) {
    tvn::bench::benchTool(state, {"7zz", "l", g_image.string()}, kFiles);
}

BENCHMARK(BM_UdfReaderWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_SevenZipList)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = tvn::bench::scratchFolder("udf");
    const fs::path src = dir / "src";
    tvn::bench::writeSourceTree(src, kDirectories, kFilesPerDirectory, "udf bench");
    g_image = dir / "volume.iso";
    if (tvn::bench::runQuietly({"genisoimage", "-quiet", "-udf", "-o", g_image.string(), src.string()}) !=
        0) {
        std::fprintf(stderr, "genisoimage failed\n");
        return 1;
    }
    tvn::bench::initializeInterleaved(argc, argv);
    tvn::bench::ComparisonReporter reporter(
        {{"BM_UdfReaderWalk", "BM_SevenZipList", "UDF reader: list + layout", "7zz l"}}, 1e3,
        "thousand files");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::remove_all(dir);
    return 0;
}
