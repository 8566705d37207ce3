// Catalogue of a FAT32 volume holding 50,000 files with long names, built from
// the engine's archive of the image (the image catalogue through the compressed
// chunks) and walked on the raw image (every directory listed, every file laid
// out), beside `fls -r -p` listing the same raw image. The volume is filled by
// the tests' builder: directories and FATs only, file data sparse.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "filesystems/fat/fat_reader.h"
#include "filesystems/fat/fat_volume_builder.h"
#include "filesystems/file_image_source.h"
#include "image/archive_image_source.h"
#include "image/image_catalog.h"

// Builds one FAT32 image and one archive of it before timing starts, then times two ways of
// cataloguing them and one external listing. The three benchmarks share the paths in g_dir,
// g_image and g_archive, which makeVolume fills, so it has to finish before the benchmarks run.
// Both in-process benchmarks check their entry count against kEntries, so a pass that misses files
// is reported as an error, not as a fast result.
extern char** environ;

namespace {

constexpr unsigned kFolders = 50;
constexpr unsigned kFilesPerFolder = 1000;
// Counts each folder as well as its files: 50 * (1000 + 1) = 50,050. The root is left out.
constexpr std::uint64_t kEntries = kFolders * (kFilesPerFolder + 1ull);

std::filesystem::path g_dir;
std::filesystem::path g_image;
std::filesystem::path g_archive;

// Runs a program found through PATH and waits for it, with its stdout and stderr discarded.
// Returns the exit code, or -1 when the spawn fails or a signal ends the child, so callers need
// only compare with 0.
int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers borrow the strings in args, which outlive the child's launch. posix_spawnp does
    // not write to them, which makes the const_cast acceptable.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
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

void makeVolume() {
    const char* base = std::getenv("TMPDIR");
    g_dir = std::filesystem::path(base != nullptr && *base ? base : "/tmp") /
            ("tvn-fat-catalog-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directory(g_dir);
    g_image = g_dir / "fat32.img";
    { std::ofstream(g_image).flush(); }
    // resize_file needs an existing file, hence the empty one made just before. The image is 800
    // MiB; with 8 sectors of 512 bytes per cluster that is at most 204,800 clusters, room for
    // 50,000 files of one 4,096-byte cluster each.
    std::filesystem::resize_file(g_image, 800ull << 20);
    if (run({"mkfs.fat", "-F", "32", "-s", "8", g_image.string()}) != 0)
        throw std::runtime_error("mkfs.fat failed");
    tvn::test::fillFat32(g_image, {.directories = kFolders,
                                   .filesPerDirectory = kFilesPerFolder,
                                   .clustersPerFile = 1,
                                   .fileBytes = 3000,
                                   .longNames = true});
    const auto out = g_dir / "archive";
    if (run({TVN_CLI_PATH, "archive", "--from-image", g_image.string(), "--out", out.string(), "--zstd-level",
             "1", "--skip-par2", "--skip-verify"}) != 0)
        throw std::runtime_error("tolvane-cli archive failed");
    // The archive is expected as a folder inside the output folder. If there were several, the
    // last one visited would be used.
    for (const auto& entry : std::filesystem::directory_iterator(out))
        if (entry.is_directory()) g_archive = entry.path();
}

void BM_FatCatalogArchive(benchmark::State& state) {
    for (auto _ : state) {
        // The source is opened inside the loop, so opening the archive is part of the measured
        // time.
        tvn::ArchiveImageSource source(g_archive);
        const tvn::ImageCatalog catalog =
            tvn::buildImageCatalog(source, 512, source.manifest().raw_image_sha256);
        // The catalogue also holds the root.
        if (catalog.entries.size() != kEntries + 1 || catalog.partial) state.SkipWithError("wrong catalogue");
    }
    // Entries are passed in place of bytes, so the library's bytes per second reads as entries per
    // second; the reporter in main labels it so with a scale of 1.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}

void BM_FatCatalogWalk(benchmark::State& state) {
    for (auto _ : state) {
        tvn::test::FileImageSource source(g_image.string());
        tvn::ImageVolume volume;
        volume.number = 1;
        // The volume spans the whole image, because mkfs.fat formatted the file itself and there
        // is no partition table.
        volume.length = source.size();
        tvn::FatReader reader(source, volume);
        std::uint64_t entries = 0;
        // A std::function, because the lambda has to call itself by name through the captured
        // reference.
        std::function<void(const tvn::ImageFile&)> walk = [&](const tvn::ImageFile& directory) {
            for (const tvn::ImageFile& entry : reader.list(directory)) {
                ++entries;
                if (entry.directory)
                    walk(entry);
                else
                    benchmark::DoNotOptimize(reader.layout(entry));
            }
        };
        walk(reader.find("/"));
        if (entries != kEntries) state.SkipWithError("wrong entry count");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}

void BM_FlsRecursive(benchmark::State& state) {
    for (auto _ : state)
        if (run({"fls", "-r", "-p", g_image.string()}) != 0) state.SkipWithError("fls failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}

// Wall-clock time is needed for a fair comparison: fls works in a child process, whose CPU time
// would not show in this one. Each repetition is a single pass.
BENCHMARK(BM_FatCatalogArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_FatCatalogWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_FlsRecursive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    tvn::bench::initializeInterleaved(argc, argv);
    makeVolume();
    // The names in each pair have to match the registered benchmark functions. fls serves as the
    // counterpart of both rows.
    tvn::bench::ComparisonReporter reporter(
        {{"BM_FatCatalogArchive", "BM_FlsRecursive", "FAT32 catalogue of 50,000 files inside an archive",
          "fls -r -p on the raw image"},
         {"BM_FatCatalogWalk", "BM_FlsRecursive", "FAT32 catalogue walk of the raw image", "fls -r -p"}},
        1.0, "entries");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(g_dir);
    return 0;
}
