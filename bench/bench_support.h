#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "filesystems/reader.h"
#include "util/errors.h"

extern char** environ;

namespace tvn::bench {

// A fresh scratch folder for one benchmark run ($TMPDIR, else /var/tmp, which
// is usually on disk rather than in memory); the caller removes it.
inline std::filesystem::path scratchFolder(const std::string& name) {
    const char* base = std::getenv("TMPDIR");
    const std::filesystem::path dir = std::filesystem::path(base != nullptr && *base ? base : "/var/tmp") /
                                      ("tolvane-" + name + "-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

// directories folders "0", "1", ... under root, each of filesPerDirectory files
// "file-0", "file-1", ... holding content: the tree a formatter copies in.
inline void writeSourceTree(const std::filesystem::path& root, int directories, int filesPerDirectory,
                            const std::string& content) {
    for (int d = 0; d < directories; ++d) {
        const std::filesystem::path folder = root / std::to_string(d);
        std::filesystem::create_directories(folder);
        for (int f = 0; f < filesPerDirectory; ++f) {
            const int fd = ::open((folder / ("file-" + std::to_string(f))).c_str(),
                                  O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) continue;
            (void)::write(fd, content.data(), content.size());
            ::close(fd);
        }
    }
}

// Runs a tool with its standard output discarded; its exit status, or -1.
inline int runQuietly(std::vector<std::string> args) {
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

// An image source over a raw image file.
class RawImageSource : public ImageSource {
public:
    explicit RawImageSource(const std::filesystem::path& path)
        : ImageSource(std::filesystem::file_size(path), {}),
          fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~RawImageSource() override { ::close(fd_); }

protected:
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override {
        if (::pread(fd_, buffer, length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
            throw ToolError("short read");
    }

private:
    int fd_;
};

// Lists every directory below `directory` and lays out every file; the number
// of files laid out.
inline std::int64_t walkAndLayOut(FilesystemReader& reader, const ImageFile& directory) {
    std::int64_t files = 0;
    for (const auto& child : reader.list(directory)) {
        if (child.directory) {
            files += walkAndLayOut(reader, child);
        } else {
            benchmark::DoNotOptimize(reader.layout(child));
            ++files;
        }
    }
    return files;
}

// Opens the whole image as one volume with Reader on every iteration and walks
// and lays out every file; the run fails unless it finds `files` files.
template <typename Reader>
void benchReaderWalk(benchmark::State& state, const std::filesystem::path& image, std::int64_t files) {
    RawImageSource source(image);
    ImageVolume volume;
    volume.length = source.size();
    for (auto _ : state) {
        Reader reader(source, volume);
        if (walkAndLayOut(reader, reader.find("")) != files) state.SkipWithError("wrong file count");
    }
    state.SetBytesProcessed(state.iterations() * files);
}

// Runs the standard tool quietly on every iteration; the run fails when it fails.
inline void benchTool(benchmark::State& state, const std::vector<std::string>& argv, std::int64_t files) {
    for (auto _ : state)
        if (runQuietly(argv) != 0) state.SkipWithError((argv[0] + " failed").c_str());
    state.SetBytesProcessed(state.iterations() * files);
}

// Initializes Google Benchmark with random interleaving on (a later command-line
// flag still overrides it), so our runs and the standard tool's alternate and share
// whatever else the machine is doing.
inline void initializeInterleaved(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
}

// The console report, then for each pair the median throughput of our benchmark
// beside the standard tool's, and the ratio.
class ComparisonReporter : public benchmark::ConsoleReporter {
public:
    struct Pair {
        std::string ours;  // benchmark function names
        std::string tool;
        std::string label;      // what our side is, in the printed line
        std::string toolLabel;  // the tool's command line
    };

    // unitBytes and unitName: 1e6 and "MB", or 1048576 and "MiB".
    ComparisonReporter(std::vector<Pair> pairs, double unitBytes, const char* unitName)
        : pairs_(std::move(pairs)), unitBytes_(unitBytes), unitName_(unitName) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred &&
                it != run.counters.end())
                rates_[run.run_name.function_name] = it->second.value;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const Pair& pair : pairs_) {
            const auto ours = rates_.find(pair.ours);
            const auto tool = rates_.find(pair.tool);
            if (ours == rates_.end() || tool == rates_.end() || tool->second <= 0) continue;
            std::printf("%s: %.1f %s/s; %s: %.1f %s/s (ours at %.1f %%)\n", pair.label.c_str(),
                        ours->second / unitBytes_, unitName_, pair.toolLabel.c_str(),
                        tool->second / unitBytes_, unitName_, 100.0 * ours->second / tool->second);
        }
    }

private:
    std::vector<Pair> pairs_;
    double unitBytes_;
    const char* unitName_;
    std::map<std::string, double> rates_;
};

}  // namespace tvn::bench
