// An NTFS volume made by mkntfs, read out of an archive: the open reads the
// file table at the volume's start, and $Bitmap and $UpCase an eighth of the
// way in. The bytes between are decoded once on the way and not kept.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "archive/chunk_fixture.h"
#include "filesystems/file_image_source.h"
#include "image/archive_image_source.h"
#include "image/image_archive_fixture.h"
#include "image/image_catalog.h"
#include "image/registry.h"
#include "image/volumes.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kNtfsOpenPage = 64 * 1024;
const std::string kNtfsOpenSha(64, 'b');

// An archive source that notes which pages the reads touch and how far they go.
class PageNotingSource : public ArchiveImageSource {
public:
    explicit PageNotingSource(const fs::path& archive)
        : ArchiveImageSource(archive, {.pageBytes = kNtfsOpenPage, .cacheBytes = 64ull << 20}) {}
    std::set<std::uint64_t> pagesRead;
    std::uint64_t furthestRead = 0;

protected:
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override {
        for (std::uint64_t page = offset / kNtfsOpenPage; page <= (offset + length - 1) / kNtfsOpenPage;
             ++page)
            pagesRead.insert(page);
        furthestRead = std::max(furthestRead, offset + length);
        ArchiveImageSource::readBytes(offset, buffer, length);
    }
};

void runNtfsTool(const std::vector<std::string>& argv) {
    const test::CommandResult r = test::runCommand(argv);
    if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err + r.out);
}

TEST(NtfsArchiveOpen, KeepsThePagesItReadsAndNotThoseBetween) {
    test::TempDir dir;
    const fs::path image = dir.path() / "ntfs.img";
    runNtfsTool({"truncate", "-s", "64M", image.string()});
    runNtfsTool({"mkntfs", "-F", "-Q", "-q", "-c", "4096", image.string()});
    for (int i = 0; i < 6; ++i) {
        const fs::path file = dir.path() / ("file" + std::to_string(i));
        test::writeFile(file, test::makeData(test::DataKind::random, 300 + 150'000 * i, 40 + i));
        runNtfsTool({"ntfscp", "-q", image.string(), file.string(), file.filename().string()});
    }
    const std::string raw = test::readFile(image);
    test::makeImageArchive(dir.path() / "archive", raw, {.chunkRawBytes = raw.size(), .frameSpan = 0});

    PageNotingSource source(dir.path() / "archive");
    const VolumeDiscovery discovery = discoverImageVolumes(source, 512);
    ASSERT_EQ(discovery.volumes.size(), 1u);
    const std::unique_ptr<FilesystemReader> reader = openFilesystem(source, discovery.volumes[0]);
    // What the fixture is for: the open reads far into the one frame.
    ASSERT_GE(source.furthestRead, 8u << 20);
    // The frame decoded once, as far as the open read; no more held than the
    // pages read and a decoder whose window reached as far (and its buffers).
    const std::uint64_t furthestPageEnd =
        (source.furthestRead + kNtfsOpenPage - 1) / kNtfsOpenPage * kNtfsOpenPage;
    EXPECT_LE(source.bytesDecoded(), furthestPageEnd);
    EXPECT_LE(source.peakMemoryBytes(),
              furthestPageEnd + source.pagesRead.size() * kNtfsOpenPage + (6u << 20))
        << source.pagesRead.size() << " pages read, as far as " << source.furthestRead;

    ImageCatalog catalog;
    catalog.imageSha256 = kNtfsOpenSha;
    detail::catalogVolume(catalog, *reader, 1);
    std::vector<std::byte> bytes(raw.size());
    std::memcpy(bytes.data(), raw.data(), raw.size());
    test::MemoryImageSource straight(std::move(bytes));
    const std::string expected = serializeImageCatalog(buildImageCatalog(straight, 512, kNtfsOpenSha));
    ASSERT_NE(expected.find("file5"), std::string::npos);
    EXPECT_EQ(serializeImageCatalog(catalog), expected);
}

}  // namespace
}  // namespace tvn
