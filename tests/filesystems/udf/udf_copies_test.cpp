// A UDF volume keeps copies of what names it and of what opens it: the
// anchor volume descriptor pointer at block 256, N-256 and N-1, the main and
// the reserve volume descriptor sequence, and several sparing tables. One that
// cannot be used is passed over for a copy that holds, named in a line, and
// nothing read through the copy is called intact; a volume whose recognition
// sequence lost its NSR descriptor is recognised by its anchor. Only when no
// copy holds is the volume lost, and the line says what failed. udfinfo and
// 7zz read the same volumes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "filesystems/driver_probe.h"
#include "filesystems/drivers.h"
#include "filesystems/ext/ext_fixture.h"
#include "filesystems/file_image_source.h"
#include "filesystems/udf/udf_internal.h"
#include "util/bytes.h"

namespace tvn {
namespace udf_copies {
namespace {

namespace fs = std::filesystem;
using Image = std::vector<std::byte>;

// src/ in folders, a genisoimage -udf bridge disc of it, and empty mkudffs
// volumes: a hard disk's with 2,048-byte blocks, and a CD-RW's with a
// sparable partition.
fs::path volumes() {
    return test::sharedFixture("udf-copies-v1", [](const fs::path& dir) {
        const fs::path src = dir / "src";
        unsigned n = 0;
        for (const char* folder : {"", "docs", "docs/deeper", "media"}) {
            fs::create_directories(src / folder);
            for (const std::size_t size : {0u, 11u, 2048u, 5001u, 90'000u}) {
                std::string bytes(size, '\0');
                for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k * 131 + n * 7) & 0xFF);
                test::writeFile(src / folder / ("file-" + std::to_string(n++) + ".bin"), bytes);
            }
        }
        test::mustRun(
            {"genisoimage", "-quiet", "-udf", "-R", "-o", (dir / "bridge.iso").string(), src.string()});
        for (const auto& [name, media, size] :
             {std::tuple{"hd.img", "hd", "4M"}, {"cdrw.img", "cdrw", "8M"}}) {
            test::mustRun({"truncate", "-s", size, (dir / name).string()});
            test::mustRun({"mkudffs", "-m", media, "-r", "2.01", "-b", "2048", (dir / name).string()});
        }
    });
}

std::uint32_t anchorField(const Image& img, std::size_t field) {
    return loadLe32(img.data() + 256 * 2048 + field);
}

void fill(Image& img, std::uint64_t at, std::uint64_t length) {
    std::fill_n(img.begin() + static_cast<std::ptrdiff_t>(at), length, std::byte{0});
}

// The blocks of the sparing tables a sparable volume's map records.
std::vector<std::uint32_t> sparingTables(const Image& img) {
    test::MemoryImageSource source(img);
    ImageVolume v;
    v.length = source.size();
    const udf::Filesystem opened(source, v);
    std::vector<std::uint32_t> out;
    for (const auto& [block, bytes] : opened.maps().at(0).sparingTables) out.push_back(block);
    return out;
}

TEST(UdfCopies, AVolumeIsReadThroughTheCopiesItsFormatKeeps) {
    const fs::path dir = volumes();
    const fs::path src = dir / "src";
    const auto anchorLine = [](const Image& img) {
        return "UDF anchor volume descriptor pointer at block 256 cannot be used (unknown UDF anchor "
               "descriptor "
               "version); the volume is read through its copy at block " +
               std::to_string(img.size() / 2048 - 1);
    };
    const std::string anchorDetail =
        "read through a copy of the UDF anchor volume descriptor pointer (the one at block 256 cannot be "
        "used: "
        "unknown UDF anchor descriptor version)";
    const auto reserveLine = [](const Image& img, const std::string& fault) {
        return "UDF main volume descriptor sequence cannot be used (" + fault +
               "); the volume is read through its reserve copy at block " +
               std::to_string(anchorField(img, udf::anchor::kReserveLocation));
    };
    const auto reserveDetail = [](const std::string& fault) {
        return "read through the UDF reserve volume descriptor sequence (the main one cannot be used: " +
               fault + ")";
    };
    const std::string noDescriptor = "UDF logical volume descriptor not found";
    // The main sequence's logical volume descriptor: its third block.
    const auto mainLvd = [](const Image& img) {
        return std::uint64_t{anchorField(img, udf::anchor::kMainLocation)} * 2048 + 3 * 2048;
    };
    const struct {
        const char* what;
        const char* volume;
        std::function<void(Image&)> edit;
        std::function<std::vector<std::string>(const Image&)> issues;
        std::function<std::string(const Image&)> detail;  // of every entry
        bool udfinfoReads;
    } cases[] = {
        {"the anchor at block 256 zeroed", "bridge.iso", [](Image& img) { fill(img, 256 * 2048, 2048); },
         [&](const Image& img) { return std::vector{anchorLine(img)}; },
         [&](const Image&) { return anchorDetail; }, true},
        {"the main volume descriptor sequence zeroed", "bridge.iso",
         [](Image& img) {
             fill(img, std::uint64_t{anchorField(img, udf::anchor::kMainLocation)} * 2048,
                  anchorField(img, udf::anchor::kMainLength));
         },
         [&](const Image& img) { return std::vector{reserveLine(img, noDescriptor)}; },
         [&](const Image&) { return reserveDetail(noDescriptor); }, true},
        {"the main logical volume descriptor failing its CRC", "bridge.iso",
         [&](Image& img) { img[mainLvd(img) + 300] ^= std::byte{1}; },
         [&](const Image& img) {
             return std::vector{reserveLine(img, "UDF volume descriptor CRC mismatch")};
         },
         [&](const Image&) { return reserveDetail("UDF volume descriptor CRC mismatch"); }, true},
        {"the anchor at block 256 and the main sequence zeroed", "bridge.iso",
         [](Image& img) {
             fill(img, std::uint64_t{anchorField(img, udf::anchor::kMainLocation)} * 2048,
                  anchorField(img, udf::anchor::kMainLength));
             fill(img, 256 * 2048, 2048);
         },
         [&](const Image& img) {
             Image before = img;  // the anchor's copy names the same sequences
             std::copy_n(img.end() - 2048, 2048, before.begin() + 256 * 2048);
             return std::vector{anchorLine(img), reserveLine(before, noDescriptor)};
         },
         [&](const Image&) { return anchorDetail; }, true},
        // The recognition sequence holds the format's signature, and no copy:
        // the anchor, which the sequences it names confirm, stands in for it.
        {"the recognition sequence's NSR descriptor zeroed", "hd.img",
         [](Image& img) {
             for (std::uint64_t at = 32768; at < 65536; at += 2048)
                 if (img[at + 1] == std::byte{'N'} && img[at + 2] == std::byte{'S'}) fill(img, at, 2048);
         },
         [](const Image&) {
             return std::vector<std::string>{
                 "UDF volume recognition sequence lacks its NSR descriptor; the volume is read through its "
                 "anchor volume descriptor pointer at block 256"};
         },
         [](const Image&) {
             return std::string(
                 "read through a UDF volume whose recognition sequence lacks its NSR descriptor");
         },
         false},
        {"the first sparing table zeroed", "cdrw.img",
         [](Image& img) { fill(img, std::uint64_t{sparingTables(img).at(0)} * 2048, 2048); },
         [](const Image& img) {
             const std::vector<std::uint32_t> tables = sparingTables(img);
             return std::vector<std::string>{"UDF sparing table at block " + std::to_string(tables.at(0)) +
                                             " cannot be used (unknown UDF sparing table descriptor "
                                             "version); the volume is read through its "
                                             "copy at block " +
                                             std::to_string(tables.at(1))};
         },
         [](const Image&) {
             return std::string(
                 "read through a copy of the UDF sparing table (the first cannot be used: unknown UDF "
                 "sparing "
                 "table descriptor version)");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Image pristine = test::fileBytes(dir / c.volume);
        Image img = pristine;
        c.edit(img);
        test::TempDir scratch;
        const fs::path image = scratch / "damaged.img";
        test::writeFile(image, std::string(reinterpret_cast<const char*>(img.data()), img.size()));
        test::FileImageSource source(image.string());
        EXPECT_EQ(test::recognisedBy(udfDriver(), source, 0, source.size()), "UDF");
        std::unique_ptr<FilesystemReader> reader;
        EXPECT_EQ(test::errorOf([&] { reader = udfDriver().open(source, test::wholeImage(image)); }),
                  "(no error)");
        if (!reader) continue;
        std::map<std::string, ImageFile> entries;
        entries[""] = reader->find("");
        test::walkTree(*reader, entries[""], entries);
        const std::vector<std::string> issues = c.issues(pristine);
        const std::string detail = c.detail(pristine);
        EXPECT_EQ(reader->volumeIssues(), issues);
        // Nothing read through a copy is intact; every file holds its bytes.
        for (const auto& [path, entry] : entries) {
            const FileLayout layout = reader->layout(entry);
            EXPECT_EQ(layout.state, FileState::partial) << path;
            EXPECT_EQ(layout.detail, detail) << path;
            EXPECT_TRUE(layout.gaps.empty()) << path;
        }
        if (std::string(c.volume) == "bridge.iso") {
            std::set<std::string> expected, listed;
            for (const auto& it : fs::recursive_directory_iterator(src)) {
                const std::string path = it.path().lexically_relative(src).string();
                expected.insert(path);
                if (!entries.contains(path) || it.is_directory()) continue;
                EXPECT_TRUE(test::holdsSourceBytes(source, reader->layout(entries.at(path)), it.path()))
                    << path;
            }
            for (const auto& [path, entry] : entries)
                if (!path.empty()) listed.insert(path);
            EXPECT_EQ(listed, expected);
            // 7zz extracts every file with the same bytes.
            test::mustRun({"7zz", "x", "-y", "-o" + (scratch / "peer").string(), image.string()});
            for (const auto& it : fs::recursive_directory_iterator(src))
                if (it.is_regular_file()) {
                    const std::string path = it.path().lexically_relative(src).string();
                    EXPECT_EQ(test::readFile(scratch / "peer" / path), test::readFile(it.path())) << path;
                }
        }
        if (c.udfinfoReads) test::mustRun({"udfinfo", image.string()});
    }
}

// With no copy that holds, the volume is lost, and the copy probe's line says
// which structure failed and that no copy could be read; a bridge disc is then
// listed from its ISO 9660 tree, as before.
TEST(UdfCopies, WithoutACopyThatHoldsTheVolumeIsLostAndItsLineSaysWhy) {
    ASSERT_NE(udfDriver().probeCopy, nullptr);
    const fs::path dir = volumes();
    const Image hd = test::fileBytes(dir / "hd.img");
    const auto zeroAnchors = [](Image& img) {
        for (const std::uint64_t block : {std::uint64_t{256}, img.size() / 2048 - 1, img.size() / 2048 - 257})
            fill(img, block * 2048, 2048);
    };
    const struct {
        const char* what;
        std::function<void(Image&)> edit;
        std::string fault;
    } lost[] = {
        {"every anchor zeroed", zeroAnchors,
         "the UDF anchor volume descriptor pointer fails its checks at block 256, N-256 and N-1, and no copy "
         "of "
         "it could be read"},
        {"the recognition sequence's NSR descriptor and every anchor zeroed",
         [&](Image& img) {
             for (std::uint64_t at = 32768; at < 65536; at += 2048)
                 if (img[at + 1] == std::byte{'N'} && img[at + 2] == std::byte{'S'}) fill(img, at, 2048);
             zeroAnchors(img);
         },
         "the UDF volume recognition sequence lacks its NSR descriptor, and no anchor volume descriptor "
         "pointer "
         "could be read to read the volume through"},
    };
    for (const auto& c : lost) {
        SCOPED_TRACE(c.what);
        Image img = hd;
        c.edit(img);
        test::MemoryImageSource source(img);
        EXPECT_EQ(test::recognisedBy(udfDriver(), source, 0, source.size()), "");
        EXPECT_EQ(udfDriver().probeCopy(source, 0, source.size()).fault, c.fault);
    }
    {
        SCOPED_TRACE("both sequences zeroed");
        Image img = hd;
        for (const std::size_t location : {udf::anchor::kMainLocation, udf::anchor::kReserveLocation})
            fill(img, std::uint64_t{anchorField(img, location)} * 2048, 6 * 2048);
        test::MemoryImageSource source(img);
        EXPECT_EQ(test::recognisedBy(udfDriver(), source, 0, source.size()), "UDF");
        ImageVolume v;
        v.length = source.size();
        EXPECT_EQ(test::errorOf([&] { udfDriver().open(source, v); }),
                  "UDF logical volume descriptor not found");
    }
    // A healthy volume, and one that is no UDF at all, have no fault.
    for (const Image& img : {hd, Image(hd.size())}) {
        test::MemoryImageSource source(img);
        EXPECT_EQ(udfDriver().probeCopy(source, 0, source.size()).fault, "");
        EXPECT_EQ(udfDriver().probeCopy(source, 0, source.size()).name, "");
    }
}

}  // namespace
}  // namespace udf_copies
}  // namespace tvn
