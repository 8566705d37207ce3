// Lists every entry of an XFS volume of 100,000 files and lays out every file
// through the XFS reader, beside `fsxfsinfo -H` (which prints the hierarchy)
// over the same raw image, both from a warm page cache. Throughput is counted in
// files.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "filesystems/xfs/xfs_reader.h"
#include "util/errors.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 1000;
constexpr std::int64_t kFiles = std::int64_t{kDirectories} * kFilesPerDirectory;

fs::path g_image;

void BM_XfsReaderWalk(benchmark::State& state) {
    tvn::bench::benchReaderWalk<tvn::XfsReader>(state, g_image, kFiles);
}

void BM_FsxfsinfoWalk(benchmark::State& state) {
    tvn::bench::benchTool(state, {"fsxfsinfo", "-H", g_image.string()}, kFiles);
}

BENCHMARK(BM_XfsReaderWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_FsxfsinfoWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = tvn::bench::scratchFolder("xfs");
    const fs::path content = dir / "x";
    std::ofstream(content) << "x";
    // mkfs.xfs populates the volume from a protofile, without mounting it.
    const fs::path proto = dir / "proto";
    {
        std::ofstream p(proto);
        p << "bench\n0 0\nd--755 0 0\n";
        for (int d = 0; d < kDirectories; ++d) {
            p << "d" << d << " d--755 0 0\n";
            for (int f = 0; f < kFilesPerDirectory; ++f)
                p << "file-" << f << " ---644 0 0 " << content.string() << "\n";
            p << "$\n";
        }
        p << "$\n";
    }
    g_image = dir / "volume.img";
    std::ofstream(g_image).close();
    fs::resize_file(g_image, 1ull << 30);  // sparse
    // Below 300 MB mkfs.xfs wants to be run by the filesystem test suite; 1 GiB
    // needs no such variables.
    if (tvn::bench::runQuietly({"mkfs.xfs", "-q", "-f", "-p", proto.string(), g_image.string()}) != 0) {
        std::fprintf(stderr, "mkfs.xfs failed\n");
        return 1;
    }
    tvn::bench::initializeInterleaved(argc, argv);
    tvn::bench::ComparisonReporter reporter(
        {{"BM_XfsReaderWalk", "BM_FsxfsinfoWalk", "XFS reader: list + layout", "fsxfsinfo -H"}}, 1e3,
        "thousand files");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::remove_all(dir);
    return 0;
}
