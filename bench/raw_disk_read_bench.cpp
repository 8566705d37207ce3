// Sequential read throughput of the raw disk reader (O_DIRECT reads handed to its
// worker thread, in the capture's 16 MiB blocks) beside `dd iflag=direct` reading
// the same device with the same block size. The device is a loop device over a
// 512 MiB file of random bytes; attaching it needs root.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "sources/block_source.h"
#include "sources/raw_disk_reader.h"
#include "sources/sysdisk/whole_disk.h"

// Builds a scratch image, attaches it as a block device and times two ways of reading it from
// start to end. main calls attachDevice first, which sets g_file and g_device; both benchmarks
// read g_device, and detachDevice undoes the setup last. An empty g_device is how a failed setup
// shows, and each benchmark then reports an error instead of reading. losetup and dd are started
// through run, without a shell.
extern char** environ;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kDiskBytes = 512 * kMiB;
constexpr std::uint64_t kReadBlock = 16 * kMiB;  // the capture's read size

std::filesystem::path g_file;
std::string g_device;  // empty when no loop device could be attached

// Runs a program; its standard output is captured when out is given.
int run(const std::vector<std::string>& args, std::string* out = nullptr) {
    // posix_spawnp takes an array of char pointers closed by a null; these point into args, which
    // outlives the call.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (out != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out != nullptr) {
        // The copy on descriptor 1 survives exec, while the pipe's own two descriptors are
        // close-on-exec and do not reach the program.
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must close before the loop, or read would never see end of file.
    // Reading comes before waitpid so that a child with more output than the pipe holds cannot
    // block for good.
    if (out != nullptr) {
        ::close(pipeFds[1]);
        char buffer[256];
        ssize_t n;
        while (spawned == 0 && (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
            out->append(buffer, static_cast<std::size_t>(n));
        ::close(pipeFds[0]);
    }
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void attachDevice() {
    const char* base = std::getenv("TMPDIR");
    g_file = std::filesystem::path(base != nullptr && *base ? base : "/tmp") /
             ("tvn-raw-read-bench-" + std::to_string(::getpid()) + ".img");
    std::FILE* file = std::fopen(g_file.c_str(), "wbx");
    if (file == nullptr) return;
    std::mt19937_64 rng(11);
    // 131072 words of 8 bytes make 1 MiB, written 512 times; the fixed seed gives the same bytes
    // on every run.
    std::vector<std::uint64_t> chunk(kMiB / sizeof(std::uint64_t));
    for (std::uint64_t done = 0; done < kDiskBytes; done += kMiB) {
        for (auto& word : chunk) word = rng();
        std::fwrite(chunk.data(), 1, kMiB, file);
    }
    std::fclose(file);
    std::string out;
    // losetup prints the device path and a newline, which is cut off here.
    if (run({"losetup", "-f", "--show", g_file.string()}, &out) == 0)
        g_device = out.substr(0, out.find('\n'));
}

void detachDevice() {
    if (!g_device.empty()) run({"losetup", "-d", g_device});
    std::error_code ec;
    std::filesystem::remove(g_file, ec);
}

void BM_RawDiskReader(benchmark::State& state) {
    if (g_device.empty()) {
        state.SkipWithError("no loop device could be attached (needs root)");
        return;
    }
    tvn::AlignedBuffer buffer(kReadBlock, 4096);
    for (auto _ : state) {
        // Built inside the loop, so its setup is timed just as dd's start is. Full 16 MiB reads
        // take 32 rounds, and a read of 0 ends the loop.
        tvn::RawDiskReader reader(g_device, 512, kDiskBytes, 60000, 10000);
        std::uint64_t total = 0;
        while (const auto got = reader.read(buffer.data(), kReadBlock)) total += got;
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDiskBytes));
}
BENCHMARK(BM_RawDiskReader)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DdDirect(benchmark::State& state) {
    if (g_device.empty()) {
        state.SkipWithError("no loop device could be attached (needs root)");
        return;
    }
    for (auto _ : state) {
        // bs=16M is kReadBlock in dd's spelling; change the two together.
        if (run({"dd", "if=" + g_device, "of=/dev/null", "bs=16M", "iflag=direct"}) != 0)
            state.SkipWithError("dd failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDiskBytes));
}
BENCHMARK(BM_DdDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    attachDevice();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    detachDevice();
    return 0;
}
