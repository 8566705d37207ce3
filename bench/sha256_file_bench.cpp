// Hashes one 1 GiB file with tvn::hashFileSha256 and with the coreutils sha256sum,
// both from a warm page cache, so the two throughputs can be compared directly.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/digest.h"

// Writes one pseudo-random file, then times an in-process hash and a spawned tool over it. main
// sets g_file, creates the file and hashes it once untimed before handing over to the benchmark
// library, and removes it after the runs. Both benchmarks only read g_file and count kFileBytes
// per pass, so their rates share one scale.
extern char** environ;

namespace {

constexpr std::uint64_t kFileBytes = std::uint64_t{1} << 30;

std::filesystem::path g_file;

// Incompressible-looking bytes, written once.
void createTestFile(const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // 4 MiB per block is 524288 words, so 256 writes give exactly 1 GiB. The size must stay a
    // divisor of kFileBytes, or the last block would overshoot it.
    std::vector<std::uint64_t> block((4u << 20) / sizeof(std::uint64_t));
    // The state must not start at zero: the shifts and xors below would then yield zero for ever.
    // It carries over from block to block, so the blocks differ.
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t written = 0; written < kFileBytes; written += block.size() * sizeof(std::uint64_t)) {
        for (auto& word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * sizeof(std::uint64_t)));
    }
    // A failed write leaves the stream in its failed state, so one test after the loop covers the
    // earlier writes too.
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

void BM_HashFileSha256(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tvn::hashFileSha256(g_file));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_Sha256sum(benchmark::State& state) {
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // argv needs writable char pointers, hence local strings rather than literals.
        std::string tool = "sha256sum";
        std::string file = g_file.string();
        char* argv[] = {tool.data(), file.data(), nullptr};
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // The order matters: pid is only waited for once the spawn succeeded, and status is only
        // read after a successful wait.
        if (rc != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("sha256sum failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// Wall time is the measure because the tool works in a child process, whose CPU time the benchmark
// thread's clock does not include.
BENCHMARK(BM_HashFileSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The process id keeps simultaneous runs on separate files.
    g_file = std::filesystem::path(base != nullptr && *base ? base : "/var/tmp") /
             ("tolvane-sha256-bench-" + std::to_string(getpid()) + ".bin");
    createTestFile(g_file);
    // Warm the page cache so neither side pays for the first read.
    (void)tvn::hashFileSha256(g_file);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(g_file);
    return 0;
}
