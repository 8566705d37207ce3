// Lists every entry of an ext4 volume of 100,000 files and lays out every file
// through the ext reader, beside `fls -r -p` over the same raw image (both from a
// warm page cache). Throughput is counted in files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "filesystems/ext/ext_reader.h"
#include "util/errors.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 1000;
constexpr std::int64_t kFiles = std::int64_t{kDirectories} * kFilesPerDirectory;

fs::path g_image;

class FileSource : public tvn::ImageSource {
public:
    explicit FileSource(const fs::path& path)
        : ImageSource(fs::file_size(path), {}), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileSource() override { ::close(fd_); }

protected:
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override {
        if (::pread(fd_, buffer, length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
            throw tvn::ToolError("short read");
    }

private:
    int fd_;
};

int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::int64_t walk(tvn::ExtReader& reader, const tvn::ImageFile& dir) {
    std::int64_t files = 0;
    for (const auto& child : reader.list(dir)) {
        if (child.directory) {
            files += walk(reader, child);
        } else {
            benchmark::DoNotOptimize(reader.layout(child));
            ++files;
        }
    }
    return files;
}

void BM_ExtReaderWalk(benchmark::State& state) {
    FileSource source(g_image);
    tvn::ImageVolume volume;
    volume.length = source.size();
    for (auto _ : state) {
        tvn::ExtReader reader(source, volume);
        if (walk(reader, reader.find("")) != kFiles) state.SkipWithError("wrong file count");
    }
    state.SetBytesProcessed(state.iterations() * kFiles);
}

void BM_FlsWalk(benchmark::State& state) {
    for (auto _ : state)
        if (run({"fls", "-r", "-p", g_image.string()}) != 0) state.SkipWithError("fls failed");
    state.SetBytesProcessed(state.iterations() * kFiles);
}

BENCHMARK(BM_ExtReaderWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_FlsWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    const char* base = std::getenv("TMPDIR");
    const fs::path dir = fs::path(base != nullptr && *base ? base : "/var/tmp") /
                         ("tolvane-ext-bench-" + std::to_string(getpid()));
    const fs::path src = dir / "src";
    for (int d = 0; d < kDirectories; ++d) {
        fs::create_directories(src / std::to_string(d));
        for (int f = 0; f < kFilesPerDirectory; ++f) {
            const int fd = ::open((src / std::to_string(d) / ("file-" + std::to_string(f))).c_str(),
                                  O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) {
                (void)::write(fd, "x", 1);
                ::close(fd);
            }
        }
    }
    g_image = dir / "volume.img";
    if (run({"mkfs.ext4", "-q", "-F", "-N", "110000", "-d", src.string(), g_image.string(), "1G"}) != 0) {
        std::fprintf(stderr, "mkfs.ext4 failed\n");
        return 1;
    }
    tvn::bench::initializeInterleaved(argc, argv);
    tvn::bench::ComparisonReporter reporter(
        {{"BM_ExtReaderWalk", "BM_FlsWalk", "ext reader: list + layout", "fls -r -p"}}, 1e3,
        "thousand files");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::remove_all(dir);
    return 0;
}
