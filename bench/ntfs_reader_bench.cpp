// Opening and cataloguing an NTFS volume (the file table scan, every directory
// listed, every file laid out) beside `fls -r -p` on the same raw image. The
// image comes from TVN_NTFS_BENCH_IMAGE; bench/ntfs_vs_fls.sh makes one with
// 200,000 files and runs this program. Throughput counts file-table bytes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "filesystems/ntfs/ntfs_internal.h"

// Reads the image named by an environment variable through a small file-backed ImageSource, opens
// it as one NTFS volume and walks it recursively, then times fls on the same file. main checks the
// variable before anything else, and the helpers rely on that. The NTFS benchmark leaves the size
// of the file table in tableBytes, and the fls benchmark uses it to express its own rate in the
// same unit.
extern char** environ;

namespace {

// An image source over a plain file. It owns the descriptor from construction until destruction.
class FileSource : public tvn::ImageSource {
public:
    FileSource(const std::string& path, std::uint64_t size)
        : ImageSource(size, {}), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    }
    ~FileSource() override { ::close(fd_); }

protected:
    // pread takes the offset with each call and leaves the descriptor's position alone. Anything
    // short of the full length, including a range past the end of the file, throws, so a caller
    // never goes on with a partly filled buffer.
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override {
        if (::pread(fd_, buffer, length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
            throw std::runtime_error("short read");
    }

private:
    int fd_;
};

// The variable must be set: building a std::string from a null pointer is undefined behaviour.
std::string imagePath() { return std::getenv("TVN_NTFS_BENCH_IMAGE"); }

std::uint64_t imageSize() {
    struct stat st {};
    ::stat(imagePath().c_str(), &st);
    return static_cast<std::uint64_t>(st.st_size);
}

// Stays 0 until BM_NtfsOpenAndCatalogue has made a pass, and BM_FlsRecursive only reads it.
std::uint64_t tableBytes = 0;

// Depth-first walk that adds to files for folders as well as files.
void walk(tvn::ntfs::Filesystem& reader, const tvn::ImageFile& dir, std::uint64_t& files) {
    for (const auto& e : reader.list(dir)) {
        ++files;
        // An entry the reader marks as unsupported is counted, but neither entered nor laid out.
        if (!e.unsupportedReason.empty()) continue;
        if (e.directory) {
            walk(reader, e, files);
        } else {
            benchmark::DoNotOptimize(reader.layout(e));
        }
    }
}

void BM_NtfsOpenAndCatalogue(benchmark::State& state) {
    const std::uint64_t size = imageSize();
    std::uint64_t files = 0;
    for (auto _ : state) {
        FileSource source(imagePath(), size);
        tvn::ImageVolume volume;
        volume.length = size;
        tvn::ntfs::Filesystem reader(source, volume);
        // For example, 200,000 records of 1,024 bytes count as 204.8 MB per pass.
        tableBytes = reader.recordCount() * reader.recordSize();
        // Reset for each pass, so the counter shows one walk and not the sum of all iterations.
        files = 0;
        walk(reader, reader.find(""), files);
    }
    state.counters["files"] = static_cast<double>(files);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tableBytes));
}

void BM_FlsRecursive(benchmark::State& state) {
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only the listing on stdout is discarded; error messages from fls still appear.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const std::string image = imagePath();
        char* argv[] = {const_cast<char*>("fls"), const_cast<char*>("-r"), const_cast<char*>("-p"),
                        const_cast<char*>(image.c_str()), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "fls", &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot run fls");
            // SkipWithError does not leave a range-based loop by itself, so the break is needed.
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tableBytes));
}

// No iteration count is fixed, so the library chooses how many passes make up each of the 5
// repetitions.
BENCHMARK(BM_NtfsOpenAndCatalogue)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_FlsRecursive)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("TVN_NTFS_BENCH_IMAGE")) {
        std::printf(
            "ntfs_reader_bench: set TVN_NTFS_BENCH_IMAGE to an NTFS image (bench/ntfs_vs_fls.sh does)\n");
        // A missing image ends the program with success, so a run over all benchmarks is not
        // stopped by it.
        return 0;
    }
    tvn::bench::initializeInterleaved(argc, argv);
    tvn::bench::ComparisonReporter reporter(
        {{"BM_NtfsOpenAndCatalogue", "BM_FlsRecursive", "NTFS open and catalogue", "fls -r -p"}}, 1e6, "MB");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
