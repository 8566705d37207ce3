// What comparing a disc's two trees' names costs on long names: 4,000 files
// with 100-character names, listed and laid out through the ISO 9660 reader
// (the catalogue's walk) from discs xorriso makes with its defaults, whose
// Joliet names are cut at 64 UTF-16 units (every name goes through the whole
// comparison), beside the same tree made with -joliet-long, whose Joliet names
// are the Rock Ridge names (every name agrees at once). The same pair without
// Rock Ridge, where every Joliet name is compared with its 8.3 ISO 9660 name
// on both discs, shows what the Joliet cut adds there. Throughput is counted
// in files; the reader's own work is the same on both discs of a pair.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "filesystems/iso9660/iso9660_reader.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 4;
constexpr int kFilesPerFolder = 1000;
constexpr std::int64_t kFiles = std::int64_t{kFolders} * kFilesPerFolder;
constexpr std::size_t kNameLength = 100;

struct Disc {
    const char* name;
    std::vector<std::string> options;
    fs::path image;
};

std::vector<Disc> g_discs = {
    {"rr-joliet-cut", {"-R", "-J"}, {}},
    {"rr-joliet-long", {"-R", "-J", "-joliet-long"}, {}},
    {"joliet-cut", {"-J", "--norock"}, {}},
    {"joliet-long", {"-J", "--norock", "-joliet-long"}, {}},
};

// Names of words, as people name documents, each kNameLength characters with
// its number first and ".txt" last.
void writeLongNamedTree(const fs::path& root) {
    const std::vector<std::string> words = {"annual", "report", "of",    "the",     "regional",
                                            "office", "on",     "water", "quality", "measurements",
                                            "and",    "field",  "notes"};
    for (int d = 0; d < kFolders; ++d) {
        const fs::path folder = root / ("folder " + std::to_string(d));
        fs::create_directories(folder);
        for (int f = 0; f < kFilesPerFolder; ++f) {
            std::string name = std::to_string(d * kFilesPerFolder + f);
            for (std::size_t w = static_cast<std::size_t>(f); name.size() < kNameLength - 4; ++w)
                name += " " + words[w % words.size()];
            name.resize(kNameLength - 4);
            name += ".txt";
            const int fd = ::open((folder / name).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) continue;
            (void)::write(fd, name.data(), name.size());
            ::close(fd);
        }
    }
}

void BM_Walk(benchmark::State& state, const Disc* disc) {
    tvn::bench::benchReaderWalk<tvn::Iso9660Reader>(state, disc->image, kFiles);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = tvn::bench::scratchFolder("iso9660-names");
    writeLongNamedTree(dir / "src");
    for (Disc& disc : g_discs) {
        disc.image = dir / (std::string(disc.name) + ".iso");
        std::vector<std::string> args = {"xorriso", "-as", "mkisofs", "-quiet"};
        args.insert(args.end(), disc.options.begin(), disc.options.end());
        args.insert(args.end(), {"-o", disc.image.string(), (dir / "src").string()});
        if (tvn::bench::runQuietly(args) != 0) {
            std::fprintf(stderr, "xorriso failed\n");
            return 1;
        }
        benchmark::RegisterBenchmark(("BM_Walk/" + std::string(disc.name)).c_str(), BM_Walk, &disc)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Repetitions(5);
    }
    tvn::bench::initializeInterleaved(argc, argv);
    tvn::bench::ComparisonReporter reporter(
        {{"BM_Walk/rr-joliet-cut", "BM_Walk/rr-joliet-long",
          "Rock Ridge + Joliet, Joliet names cut at 64 units (xorriso's defaults)",
          "the same tree, -joliet-long"},
         {"BM_Walk/joliet-cut", "BM_Walk/joliet-long", "Joliet without Rock Ridge, cut at 64 units",
          "the same tree, -joliet-long"}},
        1e3, "thousand files");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::remove_all(dir);
    return 0;
}
