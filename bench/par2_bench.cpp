// GF(2^16) multiply-accumulate rate of every region backend this processor runs,
// one core each, in the access pattern of set creation (four prepared 8 KiB
// source tiles into 64 accumulators) and of repair (one 32 KiB region into
// another). `par2_bench create FILE INDEX SLICE THREADS` instead times one whole
// set creation, for bench/par2_vs_par2.sh; `par2_bench verify SET` and
// `par2_bench repair SET` time verification and repair of the set's files in
// the set's folder, printing the seconds and the outcome.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "par2/create.h"
#include "par2/gf16.h"
#include "par2/repair.h"
#include "par2/verify.h"

namespace {

using tvn::par2::AlignedBuffer;
using tvn::par2::Gf16Accelerator;

// Works either as a benchmark program or as a one-shot timer, as the first argument decides.
// Without a known command, main registers two patterns for each supported backend, and both work
// on buffers filled from a fixed seed so that runs see the same data. The timing commands skip the
// benchmark library, time a single call and report through stdout and the exit code. One creation
// pass reads 4 * 8 KiB = 32 KiB of sources and updates 64 * 8 KiB = 512 KiB of accumulators.
constexpr std::size_t kTile = 8192;
constexpr std::size_t kSources = 4;
constexpr std::size_t kAccumulators = 64;

// Fills the buffer with repeatable pseudo-random bytes from a linear congruential generator that
// wraps at 64 bits. The top byte is taken because the low bits of such a generator repeat after
// short periods.
void fill(AlignedBuffer& buffer, std::uint64_t seed) {
    for (std::uint64_t i = 0; i < buffer.size; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        buffer.data[i] = static_cast<std::uint8_t>(seed >> 56);
    }
}

// Source bytes multiplied and accumulated per second on this one core, shown as
// "rate_per_core=…G/s" with G = 10^9 bytes.
void reportRate(benchmark::State& state, double bytes, const std::string& name) {
    // kIsRate makes the library divide the total by the elapsed time, so bytes has to cover all
    // iterations and not just one.
    state.counters["rate_per_core"] =
        benchmark::Counter(bytes, benchmark::Counter::kIsRate, benchmark::Counter::OneK::kIs1000);
    state.SetLabel(name);
}

void creationPattern(benchmark::State& state, Gf16Accelerator::Kind kind) {
    const Gf16Accelerator accel(kind);
    std::vector<AlignedBuffer> sources;
    std::vector<const std::uint8_t*> pointers;
    for (std::size_t k = 0; k < kSources; ++k) {
        sources.emplace_back(kTile);
        fill(sources.back(), k + 1);
        // Prepared in place, and before the timed loop, so the rate covers multiplication only.
        accel.prepare(sources.back().data, sources.back().data, kTile);
        // The addresses are kept while the vector may still grow, so this relies on an
        // AlignedBuffer keeping its data address when it is moved.
        pointers.push_back(sources.back().data);
    }
    AlignedBuffer accumulators(kAccumulators * kTile);
    std::uint16_t factors[kAccumulators][kSources];
    for (std::size_t j = 0; j < kAccumulators; ++j)
        for (std::size_t k = 0; k < kSources; ++k)
            factors[j][k] = static_cast<std::uint16_t>(4107 * j + 77 * k + 3);
    for (auto _ : state) {
        // Each accumulator takes all four sources in one call with its own row of factors. The
        // accumulators are not cleared between iterations, as only the speed matters.
        for (std::size_t j = 0; j < kAccumulators; ++j)
            accel.multiplyAddMany(accumulators.data + j * kTile, pointers.data(), factors[j], kSources,
                                  kTile);
        benchmark::DoNotOptimize(accumulators.data);
    }
    // A source byte counts once for every accumulator it is multiplied into: 64 * 4 * 8,192 =
    // 2,097,152 bytes per iteration.
    reportRate(state, static_cast<double>(state.iterations() * kAccumulators * kSources * kTile), accel.name);
}

void repairPattern(benchmark::State& state, Gf16Accelerator::Kind kind) {
    constexpr std::size_t kRegion = 32768;
    const Gf16Accelerator accel(kind);
    AlignedBuffer source(kRegion), target(kRegion);
    fill(source, 9);
    std::uint16_t factor = 3;
    for (auto _ : state) {
        // Unlike the creation pattern, the source goes in as it is, without a prepare step.
        accel.multiplyAdd(target.data, source.data, kRegion, factor);
        // Changes the factor between calls, and the final OR keeps it odd and so never zero: 3
        // gives 3 * 31 + 7 = 100, which becomes 101.
        factor = static_cast<std::uint16_t>(factor * 31 + 7) | 1;
        benchmark::DoNotOptimize(target.data);
    }
    reportRate(state, static_cast<double>(state.iterations() * kRegion), accel.name);
}

// Exit codes: 0 when the set was created, 1 for a wrong argument count, 2 when an exception was
// thrown.
int timeCreate(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s create FILE INDEX SLICE THREADS\n", argv[0]);
        return 1;
    }
    try {
        tvn::par2::CreateOptions options;
        options.sliceSize = std::strtoull(argv[4], nullptr, 10);
        options.threads = static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10));
        options.redundancyPercent = 100;
        // steady_clock cannot be set back or forward, so a clock adjustment during the run does
        // not distort the result.
        const auto start = std::chrono::steady_clock::now();
        tvn::par2::create(argv[2], argv[3], options, {});
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%.3f\n", seconds);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}

// Returns 0 for a good outcome, 1 for wrong usage, 2 for an exception and 3 when the check or
// repair ran to its end but the files are not intact or not repaired. The seconds and summary are
// printed for 0 and 3 alike.
int timeCheck(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s verify|repair SET\n", argv[0]);
        return 1;
    }
    try {
        const std::filesystem::path set = argv[2];
        // A bare name such as set.par2 has no parent path, so the current folder is used;
        // data/set.par2 gives data.
        const std::filesystem::path folder = set.has_parent_path() ? set.parent_path() : ".";
        const auto start = std::chrono::steady_clock::now();
        std::string outcome;
        bool ok = false;
        if (std::string(argv[1]) == "verify") {
            const tvn::par2::VerifyReport report = tvn::par2::verify(set, folder, {});
            ok = report.allIntact;
            outcome = report.summary;
        } else {
            const tvn::par2::RepairReport report = tvn::par2::repair(set, folder, {});
            ok = report.success;
            outcome = report.summary;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%.3f %s\n", seconds, outcome.c_str());
        return ok ? 0 : 3;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The commands are handled before the library sees the arguments, because they are not
    // benchmark flags.
    if (argc > 1 && std::string(argv[1]) == "create") return timeCreate(argc, argv);
    if (argc > 1 && (std::string(argv[1]) == "verify" || std::string(argv[1]) == "repair"))
        return timeCheck(argc, argv);
    // Registration happens at run time because the list of backends depends on the processor. The
    // backend's name becomes part of the benchmark's name, so a filter can select one.
    for (Gf16Accelerator::Kind kind : Gf16Accelerator::supportedKinds()) {
        const std::string name = tvn::par2::gf16KindName(kind);
        benchmark::RegisterBenchmark(("Gf16CreationPattern/" + name).c_str(), creationPattern, kind);
        benchmark::RegisterBenchmark(("Gf16RepairPattern/" + name).c_str(), repairPattern, kind);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
