// The image file catalogue of an archived disk beside `fls -r -p` on the raw
// image: a 512 MiB ext4 filesystem made by mkfs.ext4 from a tree of 20,000 small
// files in 200 folders, archived as one chunk of 256 MiB frames. Our side opens
// the archive afresh each run (chunk hash check included), as catalog-files
// does, finds the volume and walks every entry with its layout; fls walks the raw image. Both
// report the image size as bytes processed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_archive.h"
#include "bench_support.h"
#include "image/archive_image_source.h"
#include "image/image_catalog.h"

// Prepares a folder tree, an ext4 image filled from it and an archive of that image, then times
// cataloguing the archive against listing the image with an external tool. Both benchmarks find
// their input under g_dir, which makeInputs sets, so it must run before them and the folder can go
// only after they end. Setup failures throw, while a failing fls marks only its own benchmark as
// failed.
extern char** environ;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kImageBytes = 512 * kMiB;
// Half the image size, so the archive's data divides into 512 / 256 = 2 frames.
constexpr std::uint64_t kFrameBytes = 256 * kMiB;

std::filesystem::path g_dir;

// Launches args[0] through PATH with its output silenced and blocks until it ends. Any result
// other than 0 means failure: -1 stands for a failed spawn or death by signal, other values are
// the program's own exit code.
int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void makeInputs() {
    const char* base = std::getenv("TMPDIR");
    g_dir = std::filesystem::path(base != nullptr && *base ? base : "/tmp") /
            ("tvn-catalog-bench-" + std::to_string(::getpid()));
    const std::filesystem::path tree = g_dir / "tree";
    for (int d = 0; d < 200; ++d) {
        const std::filesystem::path folder = tree / ("folder-" + std::to_string(d));
        // Also creates g_dir and the tree folder on the first pass, so neither needs a step of its
        // own.
        std::filesystem::create_directories(folder);
        for (int f = 0; f < 100; ++f)
            std::ofstream(folder / ("file-" + std::to_string(f) + ".txt"))
                << "file " << d << "/" << f << "\n";
    }
    const std::filesystem::path image = g_dir / "disk.img";
    std::ofstream(image).close();
    // Gives mkfs.ext4 its size, since no size is passed on its command line. The file is extended
    // without writing data.
    std::filesystem::resize_file(image, kImageBytes);
    if (run({"mkfs.ext4", "-q", "-F", "-d", tree.string(), image.string()}) != 0)
        throw std::runtime_error("mkfs.ext4 failed");
    // Opened only after mkfs.ext4 has finished, so the archive is made from the completed
    // filesystem.
    std::ifstream in(image, std::ios::binary);
    tvn::bench::writeBenchArchive(g_dir / "archive", kImageBytes, kFrameBytes,
                                  [&](std::uint64_t, std::vector<char>& out) {
                                      // The offset argument is ignored and the stream simply reads
                                      // on, so this relies on the blocks being requested in order,
                                      // from the start, without gaps or repeats. The size of out
                                      // decides how much is read.
                                      in.read(out.data(), static_cast<std::streamsize>(out.size()));
                                  });
}

void BM_CatalogueFromArchive(benchmark::State& state) {
    std::uint64_t entries = 0;
    for (auto _ : state) {
        tvn::ArchiveImageSource source(g_dir / "archive");
        const tvn::ImageCatalog catalog =
            tvn::buildImageCatalog(source, 512, source.manifest().raw_image_sha256);
        entries = catalog.entries.size();
    }
    // Shows the entry count of the last pass beside the timing, so that a change in what is
    // catalogued can be noticed; nothing here checks it.
    state.counters["entries"] = static_cast<double>(entries);
    // Every pass is credited with the full image, whatever it reads. A pass of 2 seconds therefore
    // shows as 256 MiB/s, and the ratio of the two rates is the inverse ratio of their times.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

void BM_FlsOnRawImage(benchmark::State& state) {
    const std::string image = (g_dir / "disk.img").string();
    for (auto _ : state)
        if (run({"fls", "-r", "-p", image}) != 0) state.SkipWithError("fls failed or is missing");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

BENCHMARK(BM_CatalogueFromArchive)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_FlsOnRawImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    tvn::bench::initializeInterleaved(argc, argv);
    makeInputs();
    // The divisor 1048576 turns bytes per second into MiB per second.
    tvn::bench::ComparisonReporter reporter(
        {{"BM_CatalogueFromArchive", "BM_FlsOnRawImage", "catalogue of the archived 512 MiB ext4 image",
          "fls -r -p on the raw image"}},
        1048576.0, "MiB");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(g_dir);
    return 0;
}
