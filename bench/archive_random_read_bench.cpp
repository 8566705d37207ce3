// Random access into an archived image: 20,000 reads of 4 KiB at random offsets
// of a 4 GiB image archived as one chunk of 256 MiB frames (the capture's
// defaults), through a fresh ArchiveImageSource each run, so the chunk's hash
// check and every decode are counted. Beside it, `zstd -dc` decoding the whole
// chunk, which is what reading the image without random access would cost.
// Both report the image size as bytes processed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_archive.h"
#include "bench_support.h"
#include "image/archive_image_source.h"

extern char** environ;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kImageBytes = 4096 * kMiB;
constexpr std::uint64_t kFrameBytes = 256 * kMiB;
constexpr std::size_t kReads = 20'000;
constexpr std::size_t kReadBytes = 4096;

std::filesystem::path g_dir;
const char* kChunk = "image.img.zst.part0001";

// Text-like stretches between empty ones, like a disk that is partly in use.
void fillSection(std::vector<char>& out, std::uint64_t index, std::mt19937_64& rng) {
    static const char* const words[] = {"the ",    "sector ", "archive ", "of ", "a ",      "drive ", "file ",
                                        "system ", "block ",  "inode ",   "\n",  "record ", "data "};
    if (index % 4 != 0) {
        std::fill(out.begin(), out.end(), '\0');
        return;
    }
    std::size_t i = 0;
    while (i < out.size()) {
        const char* word = words[rng() % (sizeof words / sizeof words[0])];
        for (const char* c = word; *c != '\0' && i < out.size(); ++c) out[i++] = *c;
    }
}

void makeArchive() {
    const char* base = std::getenv("TMPDIR");
    g_dir = std::filesystem::path(base != nullptr && *base ? base : "/tmp") /
            ("tvn-archive-read-bench-" + std::to_string(::getpid()));
    std::mt19937_64 rng(5);
    tvn::bench::writeBenchArchive(
        g_dir, kImageBytes, kFrameBytes,
        [&](std::uint64_t offset, std::vector<char>& out) { fillSection(out, offset / out.size(), rng); });
}

void BM_ArchiveRandomReads(benchmark::State& state) {
    std::mt19937_64 rng(9);
    std::vector<std::uint64_t> offsets(kReads);
    for (auto& offset : offsets) offset = rng() % (kImageBytes - kReadBytes);
    std::uint64_t pages = 0;
    for (auto _ : state) {
        tvn::ArchiveImageSource source(g_dir);
        for (const std::uint64_t offset : offsets)
            benchmark::DoNotOptimize(source.read(offset, kReadBytes, true));
        pages = source.pagesDecoded();
    }
    state.counters["pages_decoded"] = static_cast<double>(pages);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

void BM_ZstdDecodeWholeImage(benchmark::State& state) {
    const std::string chunk = (g_dir / kChunk).string();
    for (auto _ : state) {
        std::vector<char*> argv{const_cast<char*>("zstd"), const_cast<char*>("-q"), const_cast<char*>("-dc"),
                                const_cast<char*>(chunk.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "zstd", &actions, nullptr, argv.data(), environ) != 0)
            state.SkipWithError("zstd is missing");
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

BENCHMARK(BM_ArchiveRandomReads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ZstdDecodeWholeImage)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    tvn::bench::initializeInterleaved(argc, argv);
    makeArchive();
    tvn::bench::ComparisonReporter reporter(
        {{"BM_ArchiveRandomReads", "BM_ZstdDecodeWholeImage",
          "20,000 random 4 KiB reads over the 4 GiB image", "zstd -dc of the whole chunk"}},
        1048576.0, "MiB");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(g_dir);
    return 0;
}
