// verify --full of a 2 GiB archive (two 1 GiB chunks of 256 MiB frames with seek
// tables, alternating random and text-like sections, 100 % PAR2 recovery data
// from the engine's codec, frame index, MANIFEST.sha256) beside the same checks
// done by the standard tools one after the other: `zstd -dc` of the chunks piped
// to `sha256sum`, then `par2 verify` of each chunk's set; and beside the
// decompress-and-hash pipe alone, which verify --full (doing all its checks,
// PAR2 verification included) should keep up with.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive_status.h"
#include "archive/digest.h"
#include "archive/frame_index.h"
#include "archive/manifest.h"
#include "archive/manifest_file.h"
#include "archive/recovery_docs.h"
#include "archive/seek_table.h"
#include "archive/sha256_inventory.h"
#include "archive/zstd_encoder.h"
#include "bench_support.h"
#include "par2/par2_engine.h"
#include "util/durable.h"
#include "verify/archive_verify.h"

// Builds a complete archive in a scratch folder, then times three ways of checking it. makeArchive
// fills g_archive and g_chunks, which the benchmarks only read, so it has to finish before they
// run. BM_VerifyFull works in process through runVerify, while the other two go through runTools,
// which connects child processes with a pipe. All three report raw image bytes rather than
// compressed ones, so their rates are comparable. main prints the load average before and after
// and deletes the folder at the end.
extern char** environ;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kImageBytes = 2048 * kMiB;
// The sizes nest: 8 sections per frame, 4 frames per chunk, 2 chunks per image. A section must
// divide the frame span and the span must divide the chunk, because writeChunk looks for frame
// ends only at section ends.
constexpr std::uint64_t kSectionBytes = 32 * kMiB;
constexpr std::uint64_t kChunkBytes = 1024 * kMiB;
constexpr std::uint64_t kFrameSpan = 256 * kMiB;

std::filesystem::path g_work;
std::filesystem::path g_archive;
std::vector<std::string> g_chunks;

// For random data, size must be a multiple of 8, since each step copies a whole 8-byte word and
// would otherwise run past the end. Text has no such limit: its inner loop stops at size, cutting
// the last word short if need be.
void fillSection(char* out, std::size_t size, bool random, std::mt19937_64& rng) {
    if (random) {
        for (std::size_t i = 0; i < size; i += 8) {
            const std::uint64_t v = rng();
            std::memcpy(out + i, &v, 8);
        }
        return;
    }
    static const char* const words[] = {"the ",   "sector ", "archive ", "of ",      "a ",     "drive ",
                                        "table ", "and ",    "file ",    "system ",  "block ", "inode ",
                                        "\n",     "record ", "0x1f ",    "journal ", "read ",  "data "};
    std::size_t i = 0;
    while (i < size) {
        const char* word = words[rng() % (sizeof words / sizeof words[0])];
        for (const char* c = word; *c != '\0' && i < size; ++c) out[i++] = *c;
    }
}

// Writes one chunk as the capture does (a frame per 256 MiB of raw data, then the
// seek table) and returns its manifest record; the raw bytes also go into `image`.
tvn::ChunkRecord writeChunk(const std::string& name, std::mt19937_64& rng, std::uint64_t& sectionIndex,
                            tvn::Sha256& image) {
    const std::filesystem::path path = g_archive / name;
    // The x mode makes fopen fail if the file already exists, so an old chunk is never
    // overwritten.
    std::FILE* out = std::fopen(path.c_str(), "wbx");
    if (out == nullptr) throw std::runtime_error("cannot create " + path.string());
    tvn::ZstdEncoder::Options options;
    options.level = 3;  // the fixture is made quickly; decoding speed hardly depends on the level
    tvn::ZstdEncoder encoder(options);
    std::vector<tvn::SeekTableEntry> frames;
    std::uint64_t frameCompressed = 0;
    std::uint64_t fileSize = 0;
    // All compressed output passes through here. frameCompressed is reset at each frame end,
    // whereas fileSize runs on for the whole chunk.
    const tvn::CompressedSink sink = [&](const std::byte* data, std::size_t size) {
        std::fwrite(data, 1, size, out);
        frameCompressed += size;
        fileSize += size;
    };
    std::vector<char> section(kSectionBytes);
    for (std::uint64_t raw = 0; raw < kChunkBytes; raw += kSectionBytes) {
        // sectionIndex and rng belong to the caller and continue from chunk to chunk. Even indexes
        // are random and odd ones text; with 32 sections per chunk, each chunk starts with a
        // random one.
        fillSection(section.data(), section.size(), sectionIndex++ % 2 == 0, rng);
        image.update(section.data(), section.size());
        encoder.compress(section.data(), section.size(), sink);
        // With 32 MiB sections this first holds at raw = 224 MiB, where 224 + 32 = 256. At raw =
        // 992 MiB the sum is the full 1024 MiB, so the frame is finished and no new one is
        // started.
        if ((raw + kSectionBytes) % kFrameSpan == 0) {
            if (raw + kSectionBytes < kChunkBytes) {
                encoder.restartFrame(sink);
            } else {
                encoder.finish(sink);
            }
            // Recorded only after restartFrame or finish, because the bytes these hand to the sink
            // still belong to the frame being closed. The table's fields are 32 bits wide, which a
            // 256 MiB span fits.
            frames.push_back(
                {static_cast<std::uint32_t>(frameCompressed), static_cast<std::uint32_t>(kFrameSpan)});
            frameCompressed = 0;
        }
    }
    const std::vector<std::byte> table = tvn::renderSeekTable(frames);
    std::fwrite(table.data(), 1, table.size(), out);
    fileSize += table.size();
    // fclose flushes what stdio still buffers, so a late write error shows up here. It must also
    // come before the hash below, which reads the file by its path.
    if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + path.string());
    // The recorded file size includes the seek table, as does the hash of the whole file.
    return {name, fileSize, kChunkBytes, tvn::hashFileSha256(path)};
}

// The order follows what each step needs: the chunks come first because the manifest holds their
// records and the whole-image hash, then recovery data made from the chunks and the frame index
// built from the manifest. The SHA-256 inventory is written last, once the other files are in
// place.
void makeArchive() {
    const char* base = std::getenv("TMPDIR");
    g_work = std::filesystem::path(base != nullptr && *base ? base : "/tmp") /
             ("tvn-verify-bench-" + std::to_string(::getpid()));
    g_archive = g_work / "archive";
    std::filesystem::create_directories(g_archive);

    tvn::ArchiveManifest manifest;
    manifest.tool_name = "tolvane-cli";
    manifest.tool_version = "2.5.1";
    manifest.chunk_size = kChunkBytes;
    manifest.frame_span_bytes = kFrameSpan;
    manifest.image_base_name = "image.img";
    manifest.par2_generated = true;
    std::mt19937_64 rng(16);
    std::uint64_t sectionIndex = 0;
    tvn::Sha256 image;
    for (std::uint64_t c = 0; c < kImageBytes / kChunkBytes; ++c) {
        // The fixed zeros give four digits only for chunk numbers up to 9; here the names end in
        // part0001 and part0002.
        const std::string name = "image.img.zst.part000" + std::to_string(c + 1);
        manifest.chunks.push_back(writeChunk(name, rng, sectionIndex, image));
        g_chunks.push_back(name);
    }
    manifest.raw_image_size = kImageBytes;
    manifest.raw_image_sha256 = image.finalizeHex();
    tvn::writeManifest(g_archive, manifest);
    for (const std::string& name : g_chunks) tvn::Par2::create(g_archive, {g_archive / name}, 100, {});
    tvn::writeFrameIndex(g_archive, tvn::buildFrameIndex(g_archive, manifest));
    tvn::writeFileAtomically(g_archive / "README.txt", tvn::kArchiveReadme, "README.txt");
    tvn::writeFileAtomically(g_archive / "RECOVERY.md", tvn::embedded::kRecoveryGuide, "RECOVERY.md");
    tvn::writeArchiveStatus(g_archive, "complete", "");
    tvn::writeArchiveSha256(g_archive);
}

// Without started, waits and returns true only for exit status 0. With it, returns as soon as the
// child runs, and the caller must wait for that pid. A negative in leaves the child's standard
// input as inherited.
bool spawnAndWait(const std::vector<std::string>& args, int in, int out, pid_t* started = nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    if (started != nullptr) {
        *started = pid;
        return true;
    }
    int status = 1;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// zstd -dc chunks | sha256sum, then (withPar2) par2 verify of each set; no shell.
bool runTools(bool withPar2) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    const int nullOut = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<std::string> zstd{"zstd", "-q", "-dc"};
    for (const std::string& name : g_chunks) zstd.push_back((g_archive / name).string());
    pid_t zstdPid = 0;
    pid_t shaPid = 0;
    // Both children must run at once: the pipe holds little, so waiting for zstd before starting
    // its reader would hang. If the second spawn fails, shaPid stays 0, and closing the read end
    // below makes zstd's writes fail, so its wait still returns.
    const bool started = spawnAndWait(zstd, -1, pipeFds[1], &zstdPid) &&
                         spawnAndWait({"sha256sum"}, pipeFds[0], nullOut, &shaPid);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    // A raw status of 1 does not satisfy WIFEXITED, so a child that was never waited for cannot
    // pass as a success.
    int zstdStatus = 1;
    int shaStatus = 1;
    if (zstdPid > 0) ::waitpid(zstdPid, &zstdStatus, 0);
    if (shaPid > 0) ::waitpid(shaPid, &shaStatus, 0);
    bool ok = started && WIFEXITED(zstdStatus) && WEXITSTATUS(zstdStatus) == 0 && WIFEXITED(shaStatus) &&
              WEXITSTATUS(shaStatus) == 0;
    // Once ok is false, no further par2 is started; without withPar2 the loop leaves ok as it is.
    for (const std::string& name : g_chunks)
        ok = ok && (!withPar2 ||
                    spawnAndWait({"par2", "verify", "-q", "-q", (g_archive / (name + ".par2")).string()}, -1,
                                 nullOut));
    ::close(nullOut);
    return ok;
}

// The first three fields of /proc/loadavg: the figures mean little without them.
std::string loadAverage() {
    // If this cannot be opened, the three strings stay empty and the result is just two spaces.
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void recordRate(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

void BM_VerifyFull(benchmark::State& state) {
    for (auto _ : state) {
        const tvn::VerifySummary summary = tvn::runVerify(g_archive, true);
        // Demands the raw image hash and a healthy recovery set for each chunk, so a run that
        // skipped either check is not reported as a result.
        if (!summary.rawImageVerified || summary.par2Healthy != g_chunks.size()) {
            state.SkipWithError("verify did not pass");
            break;
        }
    }
    recordRate(state);
}

void BM_ZstdSha256sumThenPar2Verify(benchmark::State& state) {
    for (auto _ : state) {
        if (!runTools(true)) {
            state.SkipWithError("zstd, sha256sum or par2 failed or is missing");
            break;
        }
    }
    recordRate(state);
}

void BM_ZstdSha256sum(benchmark::State& state) {
    for (auto _ : state) {
        if (!runTools(false)) {
            state.SkipWithError("zstd or sha256sum failed or is missing");
            break;
        }
    }
    recordRate(state);
}

BENCHMARK(BM_VerifyFull)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ZstdSha256sum)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ZstdSha256sumThenPar2Verify)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    tvn::bench::initializeInterleaved(argc, argv);
    makeArchive();
    std::printf("archive %s: 2 GiB raw image in %zu chunks; load average %s\n", g_archive.c_str(),
                g_chunks.size(), loadAverage().c_str());
    // The first two strings of each entry must match the benchmark function names.
    tvn::bench::ComparisonReporter reporter(
        {{"BM_VerifyFull", "BM_ZstdSha256sum", "verify --full", "zstd -dc | sha256sum alone"},
         {"BM_VerifyFull", "BM_ZstdSha256sumThenPar2Verify", "verify --full",
          "zstd -dc | sha256sum, then par2 verify"}},
        1e6, "MB");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("load average after: %s\n", loadAverage().c_str());
    std::filesystem::remove_all(g_work);
    return 0;
}
