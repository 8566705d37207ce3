// Compression throughput of the chunk compressor beside the zstd tool on the same
// 1 GiB file (half random, half text-like), both at level 12 with long-distance
// matching and their default worker counts, output discarded.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/zstd_encoder.h"
#include "bench_support.h"

// Compresses one generated file with the in-process encoder, both in several frames and in one,
// and with the zstd program. main creates g_input before the runs and removes it afterwards; the
// benchmarks only read it. Each benchmark samples CPU time before and after its loop and passes
// the difference to recordRate, which stores it next to the throughput. RatioReporter collects the
// medians of both figures while the runs are reported and prints the comparison in Finalize.
extern char** environ;

namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kFileBytes = 1024 * kMiB;
constexpr std::size_t kSectionBytes = 32 * kMiB;  // random and text sections alternate
constexpr std::size_t kReadBlock = 16 * kMiB;     // the capture's read size
constexpr std::uint64_t kFrameSpan = 256 * kMiB;  // the capture's default frame span

std::filesystem::path g_input;

// Joins randomly chosen words until size is reached; the inner test on i cuts the last word so
// that nothing is written past the end.
void fillText(char* out, std::size_t size, std::mt19937_64& rng) {
    static const char* const words[] = {
        "the ",    "sector ", "archive ",    "of ",    "a ",     "drive ",   "partition ", "table ",
        "and ",    "file ",   "system ",     "block ", "inode ", "journal ", "\n",         "directory ",
        "record ", "0x1f ",   "2024-06-01 ", "error ", "read ",  "write ",   "user ",      "data "};
    std::size_t i = 0;
    while (i < size) {
        const char* word = words[rng() % (sizeof words / sizeof words[0])];
        for (const char* c = word; *c != '\0' && i < size; ++c) out[i++] = *c;
    }
}

void makeInput() {
    const char* base = std::getenv("TMPDIR");
    g_input = std::filesystem::path(base != nullptr && *base ? base : "/tmp") /
              ("tvn-zstd-bench-" + std::to_string(::getpid()) + ".bin");
    // O_EXCL makes this fail if the name exists, so another file is never overwritten.
    const int fd = ::open(g_input.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + g_input.string());
    std::mt19937_64 rng(12);
    std::vector<char> section(kSectionBytes);
    for (std::size_t done = 0; done < kFileBytes; done += kSectionBytes) {
        // Even sections are random and odd ones text: 32 sections, 16 of each. The 8-byte steps
        // need a section size divisible by 8.
        if ((done / kSectionBytes) % 2 == 0) {
            for (std::size_t i = 0; i < section.size(); i += 8) {
                const std::uint64_t v = rng();
                std::memcpy(section.data() + i, &v, 8);
            }
        } else {
            fillText(section.data(), section.size(), rng);
        }
        // A short write is treated as a failure too; it is not resumed.
        if (::write(fd, section.data(), section.size()) != static_cast<ssize_t>(section.size()))
            throw std::runtime_error("cannot write " + g_input.string());
    }
    ::close(fd);
}

// Reads the input in capture-sized blocks and compresses it, restarting the frame
// every frameSpan raw bytes (0: one frame).
void compressInput(std::uint64_t frameSpan) {
    const int fd = ::open(g_input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + g_input.string());
    std::vector<char> block(kReadBlock);
    std::uint64_t compressed = 0;
    // Only the size is kept: the output is dropped, and the total is used at the end so that the
    // work has a visible result.
    const tvn::CompressedSink sink = [&](const std::byte*, std::size_t n) { compressed += n; };
    tvn::ZstdEncoder encoder(tvn::ZstdEncoder::Options{});
    std::uint64_t frameRaw = 0;
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0) throw std::runtime_error("read failed");
        if (got == 0) break;
        std::size_t pos = 0;
        while (pos < static_cast<std::size_t>(got)) {
            // Each piece ends at the end of the block or of the frame, whichever is nearer. With
            // 250 MiB in the frame and 16 MiB read, the first piece is 6 MiB, then the frame
            // restarts and takes the other 10.
            std::size_t piece = static_cast<std::size_t>(got) - pos;
            if (frameSpan != 0) {
                // The restart waits until more data is at hand, so input ending exactly on a
                // boundary leaves no empty frame behind. For 1 GiB it happens at 256, 512 and 768
                // MiB, and finish closes the fourth frame.
                if (frameRaw == frameSpan) {
                    encoder.restartFrame(sink);
                    frameRaw = 0;
                }
                piece = static_cast<std::size_t>(std::min<std::uint64_t>(piece, frameSpan - frameRaw));
            }
            encoder.compress(block.data() + pos, piece, sink);
            pos += piece;
            frameRaw += piece;
        }
    }
    // Must follow the last compress call: it ends the open frame and hands the remaining output to
    // the sink.
    encoder.finish(sink);
    ::close(fd);
    benchmark::DoNotOptimize(compressed);
}

// 2 s and 500000 µs give 2.5.
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// User plus system time of this process (all its threads) or of its waited-for children.
double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Throughput, and the CPU seconds every thread of the work spent per GiB: the
// second figure stays meaningful when other work shares the machine.
void recordRate(benchmark::State& state, double cpuUsed) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
    // Dividing by iterations gives seconds per GiB only because kFileBytes is exactly 1 GiB;
    // another file size would need scaling here.
    state.counters["cpu_s_per_GiB"] = cpuUsed / static_cast<double>(state.iterations());
}

// The console report, then each encoder's median throughput as a share of the
// tool's median, measured in randomly interleaved repetitions so that a change
// in machine load touches both alike.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Prints the usual console rows first, then keeps only the median aggregates of runs without
    // an error. The key is the bare function name, without the suffixes the library adds for
    // iterations and repetitions, so Finalize can look up BM_ZstdTool directly.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto rate = run.counters.find("bytes_per_second");
            const auto cpu = run.counters.find("cpu_s_per_GiB");
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred &&
                rate != run.counters.end() && cpu != run.counters.end())
                medians_[run.run_name.function_name] = {rate->second.value, cpu->second.value};
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto tool = medians_.find("BM_ZstdTool");
        // With no usable tool median there is nothing to compare with, and a zero would be divided
        // by below.
        if (tool == medians_.end() || tool->second.rate <= 0 || tool->second.cpu <= 0) return;
        for (const auto& [name, median] : medians_) {
            if (name == tool->first) continue;
            // An encoder at 120 MiB/s beside a tool at 100 shows as 120.0 %. For throughput more
            // is better, for CPU time less.
            std::printf(
                "%s: %.1f MiB/s, %.1f %% of zstd -12 --long -T0 (%.1f MiB/s); CPU time %.1f s/GiB, "
                "%.1f %% of the tool's (%.1f s/GiB)\n",
                name.c_str(), median.rate / kMiB, 100.0 * median.rate / tool->second.rate,
                tool->second.rate / kMiB, median.cpu, 100.0 * median.cpu / tool->second.cpu,
                tool->second.cpu);
        }
    }

private:
    struct Median {
        double rate = 0;  // bytes per second
        double cpu = 0;   // CPU seconds per GiB
    };
    std::map<std::string, Median> medians_;
};

void BM_ZstdEncoderFramed(benchmark::State& state) {
    // RUSAGE_SELF covers all threads of this process, so the encoder's workers are counted, not
    // just the calling thread.
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    for (auto _ : state) compressInput(kFrameSpan);
    recordRate(state, cpuSeconds(RUSAGE_SELF) - cpuBefore);
}

void BM_ZstdEncoderOneFrame(benchmark::State& state) {
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    for (auto _ : state) compressInput(0);
    recordRate(state, cpuSeconds(RUSAGE_SELF) - cpuBefore);
}

void BM_ZstdTool(benchmark::State& state) {
    const std::vector<std::string> args = {"zstd",           "-q", "-f",       "-12", "--long", "-T0",
                                           g_input.string(), "-o", "/dev/null"};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Children's time is added only once they have been waited for, so the waitpid in the loop
    // must come before the second sample.
    const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "zstd", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("zstd is not installed");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("zstd failed");
            break;
        }
    }
    recordRate(state, cpuSeconds(RUSAGE_CHILDREN) - cpuBefore);
}

// One pass per repetition, five repetitions: the medians that RatioReporter needs exist only
// because the benchmark is repeated.
BENCHMARK(BM_ZstdEncoderFramed)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_ZstdEncoderOneFrame)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_ZstdTool)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(5);

}  // namespace

// The input must exist before the benchmarks start and stay until they end, as each pass opens it
// anew by name.
int main(int argc, char** argv) {
    tvn::bench::initializeInterleaved(argc, argv);
    makeInput();
    std::printf("encoder workers %d (zstd -T0 uses its own count), input %s\n",
                tvn::ZstdEncoder::defaultWorkerCount(), g_input.c_str());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove(g_input);
    return 0;
}
