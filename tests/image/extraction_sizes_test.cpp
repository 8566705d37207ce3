// Sizes and holes cost what the volume holds: a size field raised by damage, a
// hole larger than the volume, an output longer than the output folder allows,
// and progress over a selection of many batches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "archive/chunk_fixture.h"
#include "archive/digest.h"
#include "filesystems/file_image_source.h"
#include "image/fake_reader.h"
#include "image/file_extraction.h"
#include "image/image_catalog.h"
#include "image/registry.h"
#include "image/volumes.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"
#include "util/porcelain.h"

namespace tvn::extraction_sizes_test {
namespace {

namespace fs = std::filesystem;
using test::FakeReader;
using test::imageExtent;
using test::MemoryImageSource;

constexpr std::uint64_t kMiB = 1024 * 1024;

// AddressSanitizer keeps freed blocks in quarantine (256 MiB by default), so the
// resident size of a build under it says nothing of what the code holds.
constexpr bool kUnderAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif
const std::string kDigest(64, 'b');

std::string bytesOf(std::size_t n, unsigned seed) { return test::makeData(test::DataKind::random, n, seed); }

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

// A volume that a mkfs tool made from `tree` and its own tools then edited,
// opened through the registry.
struct MadeVolume {
    fs::path image;
    std::unique_ptr<test::FileImageSource> source;
    ImageVolume volume;
    std::unique_ptr<FilesystemReader> reader;
};

// Runs each command with "IMAGE" and "TREE" standing for those paths.
void makeVolume(MadeVolume& made, const fs::path& dir, const fs::path& tree, std::uint64_t bytes,
                const std::vector<std::vector<std::string>>& commands) {
    made.image = dir / "volume.img";
    test::writeFile(made.image, "");
    fs::resize_file(made.image, bytes);
    for (const std::vector<std::string>& command : commands) {
        std::vector<std::string> argv;
        for (const std::string& word : command)
            argv.push_back(word == "IMAGE" ? made.image.string() : word == "TREE" ? tree.string() : word);
        const test::CommandResult ran = test::runCommand(argv);
        ASSERT_EQ(ran.status, 0) << argv[0] << ": " << ran.err;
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

// A declared size past what the volume holds is kept, its tail a hole: a
// genuine sparse file larger than its volume (made by mkfs, or written through
// the kernel's Btrfs driver or ntfs-3g as root) comes out as it was written and
// as the filesystem's own dump gives it, and a size field raised by damage
// (ext4: 1 TB on 16 MiB; XFS: 1 TB on 300 MiB, which the checkers accept)
// costs no space and no hashing of its zeros. Nothing is marked that the
// reader's checks do not flag; the neighbours stay whole.
TEST(ExtractionSizes, ADeclaredSizePastTheVolumeIsKeptAsAHole) {
    // Copies the tree in through a mount of the image (the mount command's
    // words before the image and the mount point).
    const auto copyInByMount = [](const std::string& mount) -> std::vector<std::string> {
        return {"sh",
                "-c",
                "mkdir -p \"$1/../mnt\" && " + mount +
                    " \"$2\" \"$1/../mnt\" && { cp -r --sparse=always \"$1\"/. \"$1/../mnt\"; s=$?; "
                    "umount \"$1/../mnt\"; exit $s; }",
                "sh",
                "TREE",
                "IMAGE"};
    };
    struct Case {
        const char* name;
        std::uint64_t imageBytes;
        std::uint64_t declared;
        bool sparseInTree;  // the tree's victim.bin is itself sparse to `declared`
        std::vector<std::vector<std::string>> commands;
        std::vector<std::string> peerDump;  // writes the victim to OUT, or nothing
        bool mounts = false;                // needs root
    };
    const Case cases[] = {
        {"ext4, a sparse file made by truncate",
         16 * kMiB,
         64 * kMiB,
         true,
         {{"mkfs.ext4", "-q", "-F", "-d", "TREE", "IMAGE"}, {"e2fsck", "-fn", "IMAGE"}},
         {"debugfs", "-R", "dump /victim.bin OUT", "IMAGE"}},
        {"btrfs, a sparse file written through the kernel",
         128 * kMiB,
         256 * kMiB,
         true,
         {{"mkfs.btrfs", "-q", "IMAGE"}, copyInByMount("mount -o loop"), {"btrfs", "check", "IMAGE"}},
         {},
         true},
        {"ntfs, a sparse file written through ntfs-3g",
         16 * kMiB,
         64 * kMiB,
         true,
         {{"mkntfs", "-F", "-Q", "-q", "IMAGE"}, copyInByMount("ntfs-3g")},
         {},
         true},
        {"ext4, a size field raised to 1 TB",
         16 * kMiB,
         1'099'511'627'776,
         false,
         {{"mkfs.ext4", "-q", "-F", "-d", "TREE", "IMAGE"},
          {"debugfs", "-w", "-R", "set_inode_field /victim.bin size 1099511627776", "IMAGE"},
          {"e2fsck", "-fn", "IMAGE"}},
         {}},
        {"xfs, a size field raised to 1 TB",
         300 * kMiB,
         1'099'511'627'776,
         false,
         {{"sh", "-c",
           "printf 'x\\n1 1\\nd--755 0 0\\nvictim.bin ---644 0 0 %s/victim.bin\\ngood.bin ---644 0 0 "
           "%s/good.bin\\n$\\n' \"$1\" \"$1\" > \"$1/../proto\" && mkfs.xfs -q -f -p \"$1/../proto\" \"$2\"",
           "sh", "TREE", "IMAGE"},
          {"xfs_db", "-x", "-c", "path /victim.bin", "-c", "write core.size 1099511627776", "IMAGE"},
          {"xfs_repair", "-n", "IMAGE"}},
         {}},
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mounts &&
            (!tvn::test::runsAsRoot() || !fs::exists("/dev/loop-control") || !fs::exists("/dev/fuse"))) {
            skipped += std::string(skipped.empty() ? "" : "; ") + c.name +
                       " (mounting needs root, loop devices and FUSE)";
            continue;
        }
        std::string missing;
        for (const std::vector<std::string>& command : c.commands)
            if (command[0] != "sh" && !test::haveTool(command[0])) missing = command[0];
        if (!c.peerDump.empty() && !test::haveTool(c.peerDump[0])) missing = c.peerDump[0];
        if (!missing.empty()) {
            skipped +=
                std::string(skipped.empty() ? "" : "; ") + c.name + " (" + missing + " is not on PATH)";
            continue;
        }
        test::TempDir dir;
        fs::create_directory(dir / "tree");
        const std::string victim = bytesOf(20'000, 1);
        const std::string good = bytesOf(70'000, 2);
        test::writeFile(dir / "tree/victim.bin", victim);
        if (c.sparseInTree) fs::resize_file(dir / "tree/victim.bin", c.declared);
        test::writeFile(dir / "tree/good.bin", good);
        MadeVolume made;
        makeVolume(made, dir.path(), dir / "tree", c.imageBytes, c.commands);
        if (HasFatalFailure()) return;
        ASSERT_LT(made.volume.length, c.declared);

        const ImageCatalog catalog = buildImageCatalog(*made.source, 512, kDigest);
        const ImageCatalogEntry* kept = catalogued(catalog, "victim.bin");
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->recoverability, FileState::intact) << kept->note;
        EXPECT_EQ(kept->size, c.declared);
        EXPECT_EQ(kept->gapBytes, 0u);
        EXPECT_FALSE(catalog.partial);

        const fs::path out = dir / "out";
        ExtractionCounts counts;
        ASSERT_EQ(test::errorOf([&] {
                      counts = extractImageFiles(*made.source, *made.reader, made.reader->find("/"), out,
                                                 kDigest, made.volume, false);
                  }),
                  "(no error)");
        EXPECT_EQ(counts.incompleteFiles, 0u);
        const fs::path file = out / "files/victim.bin";
        EXPECT_EQ(fs::file_size(file), c.declared);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 4 * kMiB);
        EXPECT_TRUE(readHead(file, victim.size()) == victim);
        EXPECT_TRUE(test::readFile(out / "files/good.bin") == good);
        // Read as text: jq would round numbers past 2^53.
        const std::string report = test::readFile(out / "extraction-report.ndjson");
        const std::size_t line = report.find("{\"path\":\"victim.bin\"");
        ASSERT_NE(line, std::string::npos) << report;
        const std::string record = report.substr(line, report.find('\n', line) - line);
        EXPECT_NE(record.find("\"state\":\"intact\""), std::string::npos) << record;
        EXPECT_NE(record.find("\"size\":" + std::to_string(c.declared)), std::string::npos) << record;
        if (!c.peerDump.empty()) {
            std::vector<std::string> argv;
            for (const std::string& word : c.peerDump) {
                std::string w = word;
                if (const auto at = w.find("OUT"); at != std::string::npos)
                    w.replace(at, 3, (dir / "peer.bin").string());
                argv.push_back(w == "IMAGE" ? made.image.string() : w);
            }
            ASSERT_EQ(test::runCommand(argv).status, 0);
            EXPECT_EQ(fs::file_size(dir / "peer.bin"), c.declared);
            EXPECT_EQ(test::runCommand({"sha256sum", file.string()}).out.substr(0, 64),
                      test::runCommand({"sha256sum", (dir / "peer.bin").string()}).out.substr(0, 64));
        }
        if (c.sparseInTree) {
            const std::string written =
                test::runCommand({"sha256sum", (dir / "tree/victim.bin").string()}).out.substr(0, 64);
            EXPECT_EQ(test::runCommand({"sha256sum", file.string()}).out.substr(0, 64), written);
            EXPECT_NE(record.find("\"output_sha256\":\"" + written + "\""), std::string::npos) << record;
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << "not run: " << skipped;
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
    MadeVolume ext4;
    makeVolume(ext4, dir.path(), dir / "tree", 16 * kMiB, {{"mkfs.ext4", "-q", "-F", "-d", "TREE", "IMAGE"}});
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

std::vector<std::byte> patternImage(std::size_t size) {
    const std::string bytes = bytesOf(size, 9);
    std::vector<std::byte> out(size);
    std::memcpy(out.data(), bytes.data(), size);
    return out;
}

// A file of a hole `hole` bytes long, then the image's first 4 KiB: a size no
// byte of which needs writing until its end.
void addFileAfterAHole(FakeReader& reader, const std::string& name, std::uint64_t hole) {
    FileLayout layout;
    FileExtent zero = imageExtent(0, 0, hole);
    zero.zero = true;
    layout.extents.push_back(zero);
    layout.extents.push_back(imageExtent(0, hole, 4096));
    reader.addFile(name, hole + 4096, layout);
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
        layout.extents.push_back(imageExtent(c.firstAt, 0, 4096));
        FileExtent zero = imageExtent(0, 4096, hole);
        zero.zero = true;
        layout.extents.push_back(zero);
        layout.extents.push_back(imageExtent(c.secondAt, 4096 + hole, 4096));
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
    addFileAfterAHole(reader, "huge", 1ull << 30);
    FileLayout small;
    small.extents.push_back(imageExtent(4096, 0, 4096));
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

// The same on an ext4 output folder, which holds no file past 16 TiB: a sparse
// file of 17 TiB (legal on XFS) is skipped, not the extraction ended.
TEST(ExtractionSizes, AFilePastWhatAnExt4OutputHoldsIsSkipped) {
    test::TempDir dir;
    struct statfs st {};
    constexpr long kExt4Magic = 0xEF53;
    if (::statfs(dir.path().c_str(), &st) != 0 || st.f_type != kExt4Magic)
        GTEST_SKIP() << "the scratch folder is not on ext4";
    MemoryImageSource source(patternImage(64 * 1024));
    FakeReader reader;
    addFileAfterAHole(reader, "past16t", 17ull << 40);
    FileLayout after;
    after.extents.push_back(imageExtent(4096, 0, 4096));
    reader.addFile("after", 4096, after);
    ImageVolume volume;
    volume.number = 1;
    volume.length = 20ull << 40;
    ExtractionCounts counts;
    ASSERT_EQ(test::errorOf([&] {
                  counts = extractImageFiles(source, reader, reader.find("/"), dir / "out", kDigest, volume,
                                             false);
              }),
              "(no error)");
    EXPECT_EQ(counts.files, 1u);
    EXPECT_EQ(counts.skippedEntries, 1u);
    EXPECT_EQ(reportQuery(dir / "out", "select(.path == \"past16t\") | .detail"),
              "\"larger than the output filesystem allows\"\n");
    EXPECT_EQ(fs::file_size(dir / "out/files/after"), 4096u);
}

// Bytes this process has sent towards storage so far, or nothing where the
// kernel does not count them.
std::optional<std::uint64_t> bytesWrittenByThisProcess() {
    std::istringstream in(test::readFile("/proc/self/io"));
    for (std::string word; in >> word;) {
        std::uint64_t value = 0;
        if (word == "write_bytes:" && in >> value) return value;
    }
    return std::nullopt;
}

// FAT holds no holes, so growing a file writes its zeros: each output is
// written once, not first as zeros and then as data. A file ending in a hole
// still gets its length, and the FAT size limit still skips a file past 4 GiB.
TEST(ExtractionSizes, OnFatEachOutputIsWrittenOnce) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "mounting a FAT volume needs root";
    if (!bytesWrittenByThisProcess()) GTEST_SKIP() << "this kernel does not count the bytes a process writes";
    test::TempDir dir;
    test::writeFile(dir / "fat.img", "");
    fs::resize_file(dir / "fat.img", 96 * kMiB);
    ASSERT_EQ(test::runCommand({"mkfs.fat", "-F", "32", (dir / "fat.img").string()}).status, 0);
    fs::create_directory(dir / "mnt");
    const test::CommandResult mounted =
        test::runCommand({"mount", "-o", "loop", (dir / "fat.img").string(), (dir / "mnt").string()});
    if (mounted.status != 0) GTEST_SKIP() << "cannot mount a FAT image here: " << mounted.err;
    struct Unmount {
        fs::path at;
        ~Unmount() { test::runCommand({"umount", at.string()}); }
    } unmount{dir / "mnt"};

    constexpr std::uint64_t kData = 24 * kMiB;
    constexpr std::uint64_t kTailHole = kMiB;
    const std::vector<std::byte> image = patternImage(kData);
    MemoryImageSource source(image);
    FakeReader reader;
    FileLayout layout;
    layout.extents.push_back(imageExtent(0, 0, kData));
    reader.addFile("tail-hole", kData + kTailHole, layout);
    addFileAfterAHole(reader, "past-4g", 5ull << 30);
    ImageVolume volume;
    volume.number = 1;
    volume.length = 8ull << 30;

    const std::uint64_t before = *bytesWrittenByThisProcess();
    ASSERT_EQ(test::errorOf([&] {
                  extractImageFiles(source, reader, reader.find("/"), dir / "mnt/out", kDigest, volume,
                                    false);
              }),
              "(no error)");
    const std::uint64_t written = *bytesWrittenByThisProcess() - before;
    EXPECT_LT(written, (kData + kTailHole) * 3 / 2) << "bytes written: " << written;
    std::string expected(reinterpret_cast<const char*>(image.data()), image.size());
    expected.append(kTailHole, '\0');
    EXPECT_EQ(test::readFile(dir / "mnt/out/files/tail-hole"), expected);
    EXPECT_EQ(reportQuery(dir / "mnt/out", "select(.path == \"past-4g\") | .detail"),
              "\"larger than the output filesystem allows\"\n");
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
            layout.extents.push_back(imageExtent(static_cast<std::uint64_t>(f) * 100, 0, size));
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
            if (kUnderAddressSanitizer) return 0;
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
