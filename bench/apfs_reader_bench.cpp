// Lists every entry of an APFS container of 20,000 files and lays out every file
// through the APFS reader, beside `7zz l` over the same raw image (both from a
// warm page cache). The container is made by mkapfs and filled by the tests' APFS
// builder. Throughput is counted in files.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "filesystems/apfs/apfs_builder.h"
#include "filesystems/apfs/apfs_reader.h"
#include "util/errors.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDirectories = 20;
constexpr int kFilesPerDirectory = 1000;
constexpr std::int64_t kFiles = std::int64_t{kDirectories} * kFilesPerDirectory;

fs::path g_image;

void BM_ApfsReaderWalk(benchmark::State& state) {
    tvn::bench::benchReaderWalk<tvn::ApfsReader>(state, g_image, kFiles);
}

void BM_SevenZipList(benchmark::State& state) {
    tvn::bench::benchTool(state, {"7zz", "l", g_image.string()}, kFiles);
}

BENCHMARK(BM_ApfsReaderWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_SevenZipList)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = tvn::bench::scratchFolder("apfs");
    g_image = dir / "container.img";
    if (tvn::bench::runQuietly({"truncate", "-s", "512M", g_image.string()}) != 0 ||
        tvn::bench::runQuietly({"mkapfs", "-L", "Bench", g_image.string()}) != 0) {
        std::fprintf(stderr, "mkapfs failed\n");
        return 1;
    }
    {
        tvn::test::ApfsBuilder builder(g_image);
        for (int d = 0; d < kDirectories; ++d) {
            const auto folder = builder.mkdir(0, 2, "dir-" + std::to_string(d));
            for (int f = 0; f < kFilesPerDirectory; ++f)
                builder.addFile(0, folder, "file-" + std::to_string(f), "x");
        }
        builder.write();
    }
    tvn::bench::initializeInterleaved(argc, argv);
    tvn::bench::ComparisonReporter reporter(
        {{"BM_ApfsReaderWalk", "BM_SevenZipList", "APFS reader: list + layout", "7zz l"}}, 1e3,
        "thousand files");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::remove_all(dir);
    return 0;
}
