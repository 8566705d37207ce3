// Sizes and holes cost what the volume holds: a size field raised by damage, a
// hole larger than the volume, an output longer than the output folder allows,
// and progress over a selection of many batches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "archive/digest.h"
#include "filesystems/file_image_source.h"
#include "image/fake_reader.h"
#include "image/file_extraction.h"
#include "image/image_catalog.h"
#include "image/registry.h"
#include "image/volumes.h"
#include "support/test_support.h"
#include "util/porcelain.h"

namespace tvn::extraction_sizes_test {
namespace {

namespace fs = std::filesystem;
using test::FakeReader;
using test::MemoryImageSource;

constexpr std::uint64_t kMiB = 1024 * 1024;
const std::string kDigest(64, 'b');

std::string bytesOf(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    std::uint32_t x = 2463534242u + seed;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

std::string sha256(const std::string& bytes) { return Sha256::hashHex(bytes.data(), bytes.size()); }

// The first `length` bytes of a file.
std::string readHead(const fs::path& path, std::size_t length) {
    std::string out(length, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t got = ::pread(fd, out.data(), length, 0);
    ::close(fd);
    out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return out;
}

std::string reportQuery(const fs::path& out, const std::string& filter) {
    return test::runCommand({"jq", "-c", filter, (out / "extraction-report.ndjson").string()}).out;
}

// A 16 MiB ext4 volume that mkfs.ext4 fills from `tree`, then edited by debugfs.
struct Ext4Volume {
    fs::path image;
    std::unique_ptr<test::FileImageSource> source;
    ImageVolume volume;
    std::unique_ptr<FilesystemReader> reader;
};

void makeExt4(Ext4Volume& made, const fs::path& dir, const fs::path& tree,
              const std::vector<std::string>& edits) {
    made.image = dir / "ext4.img";
    test::writeFile(made.image, "");
    fs::resize_file(made.image, 16 * kMiB);
    const test::CommandResult mkfs =
        test::runCommand({"mkfs.ext4", "-q", "-F", "-d", tree.string(), made.image.string()});
    ASSERT_EQ(mkfs.status, 0) << mkfs.err;
    for (const std::string& edit : edits) {
        const test::CommandResult edited =
            test::runCommand({"debugfs", "-w", "-R", edit, made.image.string()});
        ASSERT_EQ(edited.status, 0) << edited.err;
    }
    made.source = std::make_unique<test::FileImageSource>(made.image.string());
    const VolumeDiscovery found = discoverImageVolumes(*made.source, 512);
    ASSERT_EQ(found.volumes.size(), 1u);
    made.volume = found.volumes[0];
    made.reader = openFilesystem(*made.source, made.volume);
}

const ImageCatalogEntry* catalogued(const ImageCatalog& catalog, const std::string& path) {
    for (const ImageCatalogEntry& e : catalog.entries)
        if (e.path == path) return &e;
    return nullptr;
}

// A size field raised to 1 TB on a 16 MiB ext4 volume (e2fsck -n accepts it, a
// sparse tail is legal) is cut where the volume would be full: catalogued and
// extracted partial at once, the file's data and its neighbours whole.
TEST(ExtractionSizes, AnExt4SizeFieldPastTheVolumeIsCutInCatalogueAndExtraction) {
    test::TempDir dir;
    fs::create_directory(dir / "tree");
    const std::string victim = bytesOf(20'000, 1);
    const std::string good = bytesOf(70'000, 2);
    test::writeFile(dir / "tree/victim.bin", victim);
    test::writeFile(dir / "tree/good.bin", good);
    Ext4Volume ext4;
    makeExt4(ext4, dir.path(), dir / "tree", {"set_inode_field /victim.bin size 1099511627776"});
    if (HasFatalFailure()) return;
    const std::uint64_t volumeBytes = ext4.volume.length;
    ASSERT_EQ(test::runCommand({"e2fsck", "-fn", ext4.image.string()}).status, 0);

    const ImageCatalog catalog = buildImageCatalog(*ext4.source, 512, kDigest);
    const ImageCatalogEntry* cut = catalogued(catalog, "victim.bin");
    ASSERT_NE(cut, nullptr);
    ASSERT_EQ(cut->recoverability, FileState::partial);  // else extraction hashes 1 TB of zeros
    EXPECT_EQ(cut->size, 1099511627776u);
    EXPECT_EQ(cut->gapBytes, 1099511627776u - volumeBytes);
    EXPECT_NE(cut->note.find("cannot fit its volume of " + std::to_string(volumeBytes)), std::string::npos)
        << cut->note;
    ASSERT_NE(catalogued(catalog, "good.bin"), nullptr);
    EXPECT_EQ(catalogued(catalog, "good.bin")->recoverability, FileState::intact);
    EXPECT_EQ(parseImageCatalog(serializeImageCatalog(catalog)).entries.size(), catalog.entries.size());

    const fs::path out = dir / "out";
    ExtractionCounts counts;
    ASSERT_EQ(test::errorOf([&] {
                  counts = extractImageFiles(*ext4.source, *ext4.reader, ext4.reader->find("/"), out, kDigest,
                                             ext4.volume, false);
              }),
              "(no error)");
    EXPECT_EQ(counts.incompleteFiles, 1u);
    EXPECT_EQ(fs::file_size(out / "files/victim.bin"), volumeBytes);
    EXPECT_TRUE(readHead(out / "files/victim.bin", victim.size()) == victim);
    EXPECT_TRUE(test::readFile(out / "files/good.bin") == good);
    EXPECT_EQ(reportQuery(out, "select(.path == \"victim.bin\") | [.state, .gaps]"),
              "[\"partial\",[{\"offset\":" + std::to_string(volumeBytes) +
                  ",\"length\":" + std::to_string(1099511627776u - volumeBytes) + "}]]\n");
}

// Holes recorded as holes may be larger than the volume (a sparse file of any
// size): the output keeps its length, and past the volume's size the digest
// leaves out the logical zero ranges rather than hash them for hours. Under
// that bound the digest stays the whole file's.
TEST(ExtractionSizes, HolesLargerThanTheVolumeAreLeftOutOfTheDigest) {
    test::TempDir dir;
    const std::uint64_t farOffset = 64ull << 30;
    const std::string head = bytesOf(4096, 3);
    const std::string tail = bytesOf(4096, 4);
    fs::create_directory(dir / "tree");
    for (const char* name : {"far.bin", "near.bin"}) {
        test::writeFile(dir / "tree" / name, head);
        const int fd = ::open((dir / "tree" / name).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const off_t at = std::string(name) == "far.bin" ? static_cast<off_t>(farOffset) : 1 << 20;
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), at), 4096);
        ::close(fd);
    }
    Ext4Volume ext4;
    makeExt4(ext4, dir.path(), dir / "tree", {});
    if (HasFatalFailure()) return;

    const fs::path out = dir / "out";
    ExtractionCounts counts;
    ASSERT_EQ(test::errorOf([&] {
                  counts = extractImageFiles(*ext4.source, *ext4.reader, ext4.reader->find("/"), out, kDigest,
                                             ext4.volume, false);
              }),
              "(no error)");
    EXPECT_EQ(counts.incompleteFiles, 0u);
    EXPECT_EQ(fs::file_size(out / "files/far.bin"), farOffset + 4096);
    struct stat st {};
    ASSERT_EQ(::stat((out / "files/far.bin").c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    EXPECT_EQ(
        reportQuery(out, "select(.path == \"far.bin\") | [.state, .output_sha256, .logical_zero_ranges]"),
        "[\"intact\",\"" + sha256(head + tail) +
            "\",[{\"offset\":4096,\"length\":" + std::to_string(farOffset - 4096) + "}]]\n");
    EXPECT_NE(reportQuery(out, "select(.path == \"far.bin\") | .detail").find("outside logical_zero_ranges"),
              std::string::npos);
    EXPECT_EQ(reportQuery(out, "select(.path == \"near.bin\") | [.output_sha256, .detail]"),
              "[\"" + test::runCommand({"sha256sum", (out / "files/near.bin").string()}).out.substr(0, 64) +
                  "\",\"\"]\n");
}

FileExtent dataExtent(std::uint64_t imageOffset, std::uint64_t fileOffset, std::uint64_t length) {
    FileExtent e;
    e.imageOffset = imageOffset;
    e.fileOffset = fileOffset;
    e.length = length;
    return e;
}

std::vector<std::byte> patternImage(std::size_t size) {
    const std::string bytes = bytesOf(size, 9);
    std::vector<std::byte> out(size);
    std::memcpy(out.data(), bytes.data(), size);
    return out;
}

// The digest without the holes is the same whether the bytes came in file
// order or not (then the finished file is read back around the holes).
TEST(ExtractionSizes, TheDigestOutsideHolesHoldsInEitherWriteOrder) {
    const std::uint64_t hole = 8ull << 30;
    struct Case {
        const char* name;
        std::uint64_t firstAt;
        std::uint64_t secondAt;
    };
    for (const Case& c : {Case{"file order", 0, 8192}, Case{"reversed", 8192, 0}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        MemoryImageSource source(patternImage(64 * 1024));
        FakeReader reader;
        FileLayout layout;
        layout.extents.push_back(dataExtent(c.firstAt, 0, 4096));
        FileExtent zero = dataExtent(0, 4096, hole);
        zero.zero = true;
        layout.extents.push_back(zero);
        layout.extents.push_back(dataExtent(c.secondAt, 4096 + hole, 4096));
        reader.addFile("sparse", 8192 + hole, layout);
        ImageVolume volume;
        volume.number = 1;
        volume.length = kMiB;
        ASSERT_EQ(test::errorOf([&] {
                      extractImageFiles(source, reader, reader.find("/"), dir / "out", kDigest, volume,
                                        false);
                  }),
                  "(no error)");
        const std::vector<std::byte> image = patternImage(64 * 1024);
        const std::string bytes(reinterpret_cast<const char*>(image.data()), image.size());
        EXPECT_EQ(reportQuery(dir / "out", "select(.path == \"sparse\") | .output_sha256"),
                  "\"" + sha256(bytes.substr(c.firstAt, 4096) + bytes.substr(c.secondAt, 4096)) + "\"\n");
    }
}

// An output longer than the output folder allows (here a file size limit; ext4
// stops at 16 TiB) is that entry's skip, with its length set before any byte,
// and the rest is extracted.
TEST(ExtractionSizes, AnOutputLongerThanTheOutputFolderAllowsIsSkipped) {
    test::TempDir dir;
    MemoryImageSource source(patternImage(64 * 1024));
    FakeReader reader;
    FileLayout huge;
    FileExtent zero = dataExtent(0, 0, 1ull << 30);
    zero.zero = true;
    huge.extents.push_back(zero);
    huge.extents.push_back(dataExtent(0, 1ull << 30, 4096));
    reader.addFile("huge", (1ull << 30) + 4096, huge);
    FileLayout small;
    small.extents.push_back(dataExtent(4096, 0, 4096));
    reader.addFile("small", 4096, small);
    ImageVolume volume;
    volume.number = 1;
    volume.length = 4 * kMiB;
    const int status = test::runInChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * kMiB, 64 * kMiB};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        const std::string error = test::errorOf([&] {
            extractImageFiles(source, reader, reader.find("/"), dir / "out", kDigest, volume, false);
        });
        return error == "(no error)" ? 0 : 1;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(reportQuery(dir / "out", "select(.path == \"huge\") | [.state, .detail]"),
              "[\"skipped\",\"larger than the output filesystem allows\"]\n");
    EXPECT_FALSE(fs::exists(dir / "out/files/huge"));
    EXPECT_EQ(reportQuery(dir / "out", "select(.path == \"small\") | .output_sha256"),
              "\"" + test::runCommand({"sha256sum", (dir / "out/files/small").string()}).out.substr(0, 64) +
                  "\"\n");
    EXPECT_EQ(reportQuery(dir / "out", "select(.complete) | [.files, .skipped_entries]"), "[1,1]\n");
}

// Progress runs over the whole selection: over several batches it never goes
// back, and it ends at 100.
TEST(ExtractionSizes, ProgressOverManyBatchesNeverGoesBack) {
    test::TempDir dir;
    MemoryImageSource source(patternImage(64 * 1024));
    FakeReader reader;
    for (int d = 0; d < 4; ++d) {
        const std::string folder = "d" + std::to_string(d);
        reader.addDirectory(folder, 10 + d);
        for (int f = 0; f < 10; ++f) {
            // Sizes that differ from batch to batch, one file a damaged layout.
            const std::uint64_t size = 100 + static_cast<std::uint64_t>((d * 10 + f) % 7) * 1000;
            FileLayout layout;
            layout.extents.push_back(dataExtent(static_cast<std::uint64_t>(f) * 100, 0, size));
            if (d == 2 && f == 3) layout.extents[0].fileOffset = 1;  // "non-contiguous extraction layout"
            reader.addFile(folder + "/f" + std::to_string(f), size, layout);
        }
    }
    const fs::path events = dir / "events";
    ImageVolume volume;
    volume.number = 1;
    volume.length = 16 * kMiB;
    const int status = test::runInChild([&] {
        const int fd = ::open(events.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return 2;
        porcelain::enable();
        const std::string error = test::errorOf([&] {
            extractImageFiles(source, reader, reader.find("/"), dir / "out", kDigest, volume, false,
                              {.batchEntries = 6});
        });
        return error == "(no error)" ? 0 : 1;
    });
    ASSERT_EQ(status, 0);
    const std::string pcts =
        test::runCommand({"jq", "-r", "select(.e == \"progress\" and .phase == \"extract-files\") | .pct",
                          events.string()})
            .out;
    std::istringstream in(pcts);
    double last = -1;
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        const double pct = std::stod(line);
        EXPECT_GE(pct, last) << "event " << count << " of:\n" << pcts;
        last = pct;
    }
    EXPECT_GE(count, 39);
    EXPECT_EQ(last, 100.0);
}

// A 512 MiB NTFS volume mounted through ntfs-3g: an output folder whose host
// makes no unnamed files (as FAT and exFAT ones).
class FuseOutput {
public:
    explicit FuseOutput(const fs::path& dir) : at_(dir / "ntfs") {
        const fs::path image = dir / "ntfs.img";
        test::writeFile(image, "");
        fs::resize_file(image, 512 * kMiB);
        fs::create_directory(at_);
        mounted_ = fs::exists("/dev/fuse") &&
                   test::runCommand({"mkntfs", "-F", "-Q", "-q", image.string()}).status == 0 &&
                   test::runCommand({"ntfs-3g", image.string(), at_.string()}).status == 0;
    }
    ~FuseOutput() {
        if (mounted_) test::runCommand({"umount", at_.string()});
    }
    bool mounted() const { return mounted_; }
    const fs::path& path() const { return at_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

void addUnextractedFiles(FakeReader& reader, int folders, const std::string& reason) {
    for (int d = 0; d < folders; ++d) {
        const std::string folder = "d" + std::to_string(d);
        reader.addDirectory(folder, 10 + d);
        for (int f = 0; f < 1000; ++f)
            reader.addFile(folder + "/" + std::to_string(f), 0).unsupportedReason = reason;
    }
}

// Selections of nothing but entries that are skipped (not extracted, or
// unreadable folders side by side): their records go out to the report as they
// are met, never all held at once, also where the output folder makes no
// unnamed files.
TEST(ExtractionSizes, SkippedEntriesNeverPileUpInMemory) {
    const std::string reason(1500, 'r');
    struct Case {
        const char* name;
        std::function<void(FakeReader&)> fill;
        std::uint64_t skips;
        bool fuseOutput;
        long limitMiB;  // the records alone would take 1.6 KB each
    };
    const Case cases[] = {
        {"files not extracted, in many folders", [&](FakeReader& r) { addUnextractedFiles(r, 100, reason); },
         100'000, false, 100},
        // The walks' own lists of 100,000 folders take about 50 MiB.
        {"unreadable folders in one folder",
         [&](FakeReader& reader) {
             for (int d = 0; d < 100'000; ++d) {
                 const std::string folder = "d" + std::to_string(d);
                 reader.addDirectory(folder, 10 + d);
                 reader.failList(folder, reason);
             }
         },
         100'000, false, 100},
        {"files not extracted, into an ntfs-3g folder",
         [&](FakeReader& r) { addUnextractedFiles(r, 30, reason); }, 30'000, true, 24},
    };
    std::string notRun;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        std::optional<FuseOutput> fuse;
        fs::path out = dir / "out";
        if (c.fuseOutput) {
            fuse.emplace(dir.path());
            if (!fuse->mounted()) {
                notRun += std::string(" ") + c.name;
                continue;
            }
            out = fuse->path() / "out";
        }
        const int status = test::runInChild([&] {
            MemoryImageSource source(patternImage(4096));
            FakeReader reader;
            c.fill(reader);
            ImageVolume volume;
            volume.number = 1;
            volume.length = kMiB;
            rusage before{};
            ::getrusage(RUSAGE_SELF, &before);
            ExtractionCounts counts;
            const std::string error = test::errorOf([&] {
                counts = extractImageFiles(source, reader, reader.find("/"), out, kDigest, volume, true);
            });
            rusage after{};
            ::getrusage(RUSAGE_SELF, &after);
            if (error != "(no error)" || counts.skippedEntries != c.skips) return 1;
            const long grownMiB = (after.ru_maxrss - before.ru_maxrss) / 1024;
            return grownMiB < c.limitMiB ? 0 : static_cast<int>(std::min(grownMiB, 250L));
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(reportQuery(out, "select(.complete) | .skipped_entries"), std::to_string(c.skips) + "\n");
        EXPECT_EQ(test::runCommand({"ls", "-A", out.string()}).out, "extraction-report.ndjson\nfiles\n");
    }
    if (!notRun.empty()) GTEST_SKIP() << "FUSE mounts are unavailable; not run:" << notRun;
}

}  // namespace
}  // namespace tvn::extraction_sizes_test
