// Sequential read throughput of the container sources beside the standard tools
// that read the same files: a 1 GiB disk (random, text-like and empty stretches)
// as a dynamic VHD made by qemu-img and as an E01 set made by ewfacquire, read in
// the capture's 16 MiB blocks, against `qemu-img convert -O raw` and `ewfexport`
// writing to a RAM-backed file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pwd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "sources/block_source.h"
#include "sources/container_image.h"

// Measures how fast two container formats can be read back in this process, each beside a
// command-line tool that unpacks the same container. makeInputs writes one raw disk, converts it
// to both formats and deletes the raw file, so it has to run before the benchmarks. readContainer
// serves both in-process benchmarks and runTool both tool benchmarks; the global paths tell them
// where the inputs are and where output goes.
extern char** environ;

namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kDiskBytes = 1024 * kMiB;
constexpr std::size_t kSectionBytes = 32 * kMiB;
constexpr std::size_t kReadBlock = 16 * kMiB;  // the capture's read size

std::filesystem::path g_dir;
std::filesystem::path g_sink;

void fillText(char* out, std::size_t size, std::mt19937_64& rng) {
    static const char* const words[] = {"the ",  "sector ", "archive ", "of ",    "a ",    "drive ",
                                        "file ", "system ", "block ",   "inode ", "\n",    "record ",
                                        "0x1f ", "error ",  "read ",    "write ", "user ", "data "};
    std::size_t i = 0;
    while (i < size) {
        const char* word = words[rng() % (sizeof words / sizeof words[0])];
        for (const char* c = word; *c != '\0' && i < size; ++c) out[i++] = *c;
    }
}

// Returns the tool's exit status, or -1 when it could not be started or was ended by a signal. Its
// standard output and error are both discarded, so callers have only this number to go by.
int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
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

void makeInputs() {
    const char* base = std::getenv("TMPDIR");
    g_dir = std::filesystem::path(base != nullptr && *base ? base : "/tmp") /
            ("tvn-container-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directory(g_dir);
    // create_directory is subject to the umask, so the mode is set explicitly: the ordinary user
    // that readContainer switches to must be able to enter the folder.
    std::filesystem::permissions(g_dir, std::filesystem::perms(0755));
    g_sink = std::filesystem::path("/dev/shm") / ("tvn-container-bench-" + std::to_string(::getpid()));
    const auto raw = g_dir / "disk.raw";
    const int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + raw.string());
    std::mt19937_64 rng(7);
    std::vector<char> section(kSectionBytes);
    for (std::size_t done = 0; done < kDiskBytes; done += kSectionBytes) {
        // Of every four 32 MiB sections one is random, one is text and two are zeros; the section
        // at 96 MiB has 96 / 32 % 4 = 3 and is zeros.
        switch ((done / kSectionBytes) % 4) {
            case 0:
                for (std::size_t i = 0; i < section.size(); i += 8) {
                    const std::uint64_t v = rng();
                    std::memcpy(section.data() + i, &v, 8);
                }
                break;
            case 1:
                fillText(section.data(), section.size(), rng);
                break;
            default:
                std::memset(section.data(), 0, section.size());
        }
        if (::pwrite(fd, section.data(), section.size(), static_cast<off_t>(done)) !=
            static_cast<ssize_t>(section.size()))
            throw std::runtime_error("cannot write " + raw.string());
    }
    ::close(fd);
    // force_size keeps the exact disk size instead of rounding it to a cylinder geometry.
    // readContainer needs this, because it accepts only a total of exactly kDiskBytes.
    if (run({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=dynamic,force_size=on",
             raw.string(), (g_dir / "disk.vhd").string()}) != 0)
        throw std::runtime_error("qemu-img convert failed");
    // The target has no extension because ewfacquire appends it, which gives the disk.E01 opened
    // later.
    if (run({"ewfacquire", "-u", "-q", "-c", "deflate:fast", "-S", "256MiB", "-t", (g_dir / "disk").string(),
             raw.string()}) != 0)
        throw std::runtime_error("ewfacquire failed");
    std::filesystem::remove(raw);
}

// Container imports refuse to run as root: read as an ordinary user when the
// benchmark runs as root.
class Unprivileged {
public:
    // Does nothing unless the effective user is root. The group changes before the user, since
    // setegid would be refused once root's rights are gone. Where tolvane-test does not exist,
    // nobody is used.
    Unprivileged() {
        if (::geteuid() != 0) return;
        const passwd* user = ::getpwnam("tolvane-test");
        if (user == nullptr) user = ::getpwnam("nobody");
        if (user == nullptr || ::setegid(user->pw_gid) != 0 || ::seteuid(user->pw_uid) != 0)
            throw std::runtime_error("cannot drop root for the container reads");
        active_ = true;
    }
    // Undoes the constructor in reverse: the user becomes root again first, which gives back the
    // right to change the group. This works because seteuid leaves the saved user id alone.
    ~Unprivileged() {
        if (active_) {
            (void)::seteuid(0);
            (void)::setegid(0);
        }
    }

private:
    bool active_ = false;
};

void readContainer(benchmark::State& state, const std::filesystem::path& image) {
    tvn::AlignedBuffer buffer(kReadBlock, 4096);
    for (auto _ : state) {
        // Declared before source, so the container is opened, read and closed as the ordinary
        // user, and root comes back only at the end of the iteration.
        Unprivileged user;
        const auto source = tvn::openContainerImage(image);
        std::uint64_t total = 0;
        while (const std::uint64_t n = source->read(buffer.data(), buffer.size())) total += n;
        // A read may return less than a full block; the loop runs until one returns 0, and only
        // the sum is checked.
        if (total != kDiskBytes) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDiskBytes));
}

void runTool(benchmark::State& state, const std::vector<std::string>& args) {
    for (auto _ : state) {
        if (run(args) != 0) {
            state.SkipWithError((args[0] + " failed").c_str());
            break;
        }
        // qemu-img writes g_sink itself, while ewfexport adds .raw and .raw.info to the name.
        // Removing a file that does not exist is no error, so one cleanup serves both.
        std::filesystem::remove(g_sink);
        std::filesystem::remove(g_sink.string() + ".raw");
        std::filesystem::remove(g_sink.string() + ".raw.info");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDiskBytes));
}

void BM_VhdDynamicRead(benchmark::State& state) { readContainer(state, g_dir / "disk.vhd"); }
void BM_QemuImgConvert(benchmark::State& state) {
    runTool(state, {"qemu-img", "convert", "-f", "vpc", "-O", "raw", (g_dir / "disk.vhd").string(),
                    g_sink.string()});
}
void BM_E01Read(benchmark::State& state) { readContainer(state, g_dir / "disk.E01"); }
void BM_Ewfexport(benchmark::State& state) {
    runTool(state,
            {"ewfexport", "-u", "-q", "-f", "raw", "-t", g_sink.string(), (g_dir / "disk.E01").string()});
}

BENCHMARK(BM_VhdDynamicRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_QemuImgConvert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_E01Read)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_Ewfexport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    tvn::bench::initializeInterleaved(argc, argv);
    makeInputs();
    // Both sides count the 1 GiB of the expanded disk, so a read taking half a second prints as
    // 2048.0 MiB/s.
    tvn::bench::ComparisonReporter reporter(
        {{"BM_VhdDynamicRead", "BM_QemuImgConvert", "dynamic VHD read", "qemu-img convert -O raw"},
         {"BM_E01Read", "BM_Ewfexport", "E01 read", "ewfexport"}},
        1048576.0, "MiB");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(g_dir);
    std::filesystem::remove(g_sink);
    return 0;
}
