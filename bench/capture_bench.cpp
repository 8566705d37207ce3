// Imaging throughput of the capture core (read in 16 MiB blocks, SHA-256 of the
// raw stream, compression at level 12 with long-distance matching in the lanes a
// capture runs (two frames at a time on two processors), chunk files
// with seek tables written, synced and renamed, journal checkpoints; no recovery
// data) beside `zstd -12 --long -T0 < file | sha256sum` on the same 2 GiB file
// (alternating random and text-like sections).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/capture_journal.h"
#include "archive/digest.h"
#include "archive/zstd_encoder.h"
#include "bench_support.h"
#include "capture/capture_checkpoints.h"
#include "capture/chunk_sink.h"
#include "capture/standard_acquisition.h"
#include "sources/file_block_source.h"
#include "util/text.h"

// Times one complete capture against a pipeline of command-line tools, both reading the same
// generated file. makeInput writes that file once under a scratch folder, whose paths sit in
// globals that the benchmark functions read. captureInput then drives the capture library in this
// process, while runToolPipeline starts two child processes joined by a pipe. Both sides count the
// uncompressed file size, so the rates main prints at the end compare directly.
extern char** environ;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
// 2048 * 2^20 is 2^31, one more than a 32-bit int holds, so kMiB has to be a 64-bit type.
constexpr std::uint64_t kFileBytes = 2048 * kMiB;
// makeInput writes whole sections and fills the random ones 8 bytes at a time, so this must divide
// kFileBytes and be a multiple of 8. Here the file has 2048 / 32 = 64 sections.
constexpr std::uint64_t kSectionBytes = 32 * kMiB;
constexpr std::uint64_t kChunkBytes = 1024 * kMiB;  // two chunks, so one commit happens mid-run
constexpr std::uint64_t kFrameSpan = 256 * kMiB;

std::filesystem::path g_work;
std::filesystem::path g_input;

// Joins randomly picked words until exactly size bytes are written, cutting the last word short
// where the buffer ends. The repeated words make this data compressible, unlike the random
// sections.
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
    g_work = std::filesystem::path(base != nullptr && *base ? base : "/tmp") /
             ("tvn-capture-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directory(g_work);
    g_input = g_work / "source.img";
    const int fd = ::open(g_input.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + g_input.string());
    std::mt19937_64 rng(15);
    std::vector<char> section(kSectionBytes);
    for (std::uint64_t done = 0; done < kFileBytes; done += kSectionBytes) {
        // Even sections are random and odd ones text: offset 0 is section 0 and random, offset 32
        // MiB is section 1 and text.
        if ((done / kSectionBytes) % 2 == 0) {
            for (std::size_t i = 0; i < section.size(); i += 8) {
                const std::uint64_t v = rng();
                std::memcpy(section.data() + i, &v, 8);
            }
        } else {
            fillText(section.data(), section.size(), rng);
        }
        if (::write(fd, section.data(), section.size()) != static_cast<ssize_t>(section.size()))
            throw std::runtime_error("cannot write " + g_input.string());
    }
    ::close(fd);
}

// One capture of the input into a fresh archive directory, as the imaging payload
// wires it with the default compression settings.
void captureInput() {
    const std::filesystem::path dir = g_work / "archive";
    // Each capture must start without the chunks and journal of the previous repetition.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);

    tvn::CaptureJournal journal;
    journal.archive_id = tvn::generateArchiveId();
    journal.created_utc = journal.updated_utc = tvn::isoTimestampUtc();
    journal.machine = "bench";
    journal.source.bus_type = "ImageFile";
    journal.source.device_path = g_input.string();
    journal.source.size_bytes = kFileBytes;
    journal.source.sector_size = 512;
    journal.options.chunk_size = kChunkBytes;
    journal.options.frame_span_bytes = kFrameSpan;
    journal.options.max_consecutive_block_failures = 8;
    tvn::writeCaptureJournalAtomic(dir, journal);

    tvn::DriveInfo drive;
    drive.bus = "ImageFile";
    drive.devicePath = g_input;
    drive.sizeBytes = kFileBytes;
    tvn::FileBlockSource source(g_input, 512, kFileBytes);
    tvn::ChunkSinkSetup setup;
    setup.directory = dir;
    setup.chunkSizeBytes = kChunkBytes;
    setup.baseName = std::string(tvn::kCaptureImageBaseName);
    setup.sourceSizeBytes = kFileBytes;
    setup.frameSpanBytes = kFrameSpan;
    tvn::ChunkSink sink(std::move(setup));
    // The checkpoints are given the address of source, so source is declared first and is
    // destroyed after them. They are attached before the first chunk opens so that they cover it
    // too.
    tvn::CaptureCheckpoints checkpoints(dir, journal, &source);
    checkpoints.attachTo(sink);
    sink.openNextChunk();
    const tvn::ZstdEncoder::Options encoderOptions;
    tvn::ZstdEncoder encoder(encoderOptions);
    // The lanes a user's capture runs: two single-threaded ones on two processors.
    sink.compressFramesInParallel(encoderOptions, tvn::ChunkSink::captureLanesFor(encoder));
    tvn::Sha256 hasher;
    std::uint64_t rawOffset = 0;
    tvn::runStandardAcquisition(dir, drive, source, encoder, sink, hasher, journal, rawOffset);
    benchmark::DoNotOptimize(hasher.finalizeHex());
}

// zstd -12 --long -T0 < input | sha256sum, without a shell.
bool runToolPipeline() {
    int pipeFds[2];
    // Close-on-exec keeps the original pipe ends out of the children, which get only the copies
    // made by dup2. If sha256sum inherited the write end, it would never see the end of its input.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    const int input = ::open(g_input.c_str(), O_RDONLY | O_CLOEXEC);
    const int nullOut = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto spawn = [](const std::vector<std::string>& args, int in, int out, pid_t& pid) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0;
    };
    pid_t zstd = 0;
    pid_t sha = 0;
    // sha256sum is started only once zstd is running. The parent then closes its own pipe ends
    // before waiting, since an open write end here would keep sha256sum reading forever. If
    // sha256sum did not start, closing the read end makes zstd's writes fail and lets it end.
    const bool started = spawn({"zstd", "-q", "-12", "--long", "-T0", "-c"}, input, pipeFds[1], zstd) &&
                         spawn({"sha256sum"}, pipeFds[0], nullOut, sha);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(input);
    ::close(nullOut);
    // On Linux a status of 1 does not count as a normal exit, so a process that is never waited
    // for makes the result false.
    int zstdStatus = 1;
    int shaStatus = 1;
    if (zstd > 0) ::waitpid(zstd, &zstdStatus, 0);
    if (sha > 0) ::waitpid(sha, &shaStatus, 0);
    return started && WIFEXITED(zstdStatus) && WEXITSTATUS(zstdStatus) == 0 && WIFEXITED(shaStatus) &&
           WEXITSTATUS(shaStatus) == 0;
}

void recordRate(benchmark::State& state) {
    // One iteration adds 2,147,483,648 bytes, so a run of 10 s prints as 214.7 MB/s.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_CaptureCore(benchmark::State& state) {
    for (auto _ : state) captureInput();
    recordRate(state);
}

void BM_ZstdToolWithSha256sum(benchmark::State& state) {
    for (auto _ : state) {
        if (!runToolPipeline()) {
            state.SkipWithError("zstd or sha256sum failed or is missing");
            break;
        }
    }
    recordRate(state);
}

// Real time is used because much of the work runs in other threads and child processes, which the
// main thread's CPU time misses. Three repetitions supply the median the reporter looks for.
BENCHMARK(BM_CaptureCore)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ZstdToolWithSha256sum)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    tvn::bench::initializeInterleaved(argc, argv);
    makeInput();
    std::printf("capture workers %d (zstd -T0 uses its own count), input %s\n",
                tvn::ZstdEncoder::defaultWorkerCount(), g_input.c_str());
    tvn::bench::ComparisonReporter reporter({{"BM_CaptureCore", "BM_ZstdToolWithSha256sum", "capture core",
                                              "zstd -12 --long -T0 < file | sha256sum"}},
                                            1e6, "MB");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(g_work);
    return 0;
}
