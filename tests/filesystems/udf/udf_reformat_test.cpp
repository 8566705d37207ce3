// A new UDF volume made by mkudffs over an old ISO 9660/UDF bridge disc image
// of another block size: mkudffs writes only its own structures, so the old
// volume's anchors survive where the new one never writes. The volume read is
// the new one, as udfinfo reads it, with a line naming the anchors passed over.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "filesystems/drivers.h"
#include "filesystems/ext/ext_fixture.h"
#include "filesystems/iso9660/iso9660_reader.h"
#include "filesystems/udf/udf_reader.h"

namespace tvn {
namespace udf_reformat {
namespace {

namespace fs = std::filesystem;

// udfinfo's KEY=VALUE lines.
std::map<std::string, std::string> udfinfo(const fs::path& image) {
    std::map<std::string, std::string> out;
    std::istringstream in(test::mustRun({"udfinfo", image.string()}));
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

// bridge.iso: a genisoimage bridge disc; <name>.img: mkudffs run over a copy
// of it with each row's options.
const struct {
    const char* name;
    std::vector<std::string> options;
    unsigned blockSize;
} kRows[] = {
    {"default", {}, 512},
    {"b512", {"-b", "512"}, 512},
    {"b1024", {"-b", "1024"}, 1024},
    {"dvd", {"-m", "dvd"}, 2048},
};

fs::path images() {
    return test::sharedFixture("udf-over-bridge-v1", [](const fs::path& dir) {
        fs::create_directories(dir / "src" / "sub");
        test::writeFile(dir / "src" / "old.txt", "old file\n");
        test::writeFile(dir / "src" / "sub" / "inner.txt", "old inner\n");
        test::mustRun({"genisoimage", "-quiet", "-input-charset", "utf-8", "-udf", "-R", "-o",
                       (dir / "bridge.iso").string(), (dir / "src").string()});
        for (const auto& row : kRows) {
            const fs::path image = dir / (std::string(row.name) + ".img");
            fs::copy_file(dir / "bridge.iso", image);
            std::vector<std::string> argv = {"mkudffs", "--label=NewUDF"};
            argv.insert(argv.end(), row.options.begin(), row.options.end());
            argv.push_back(image.string());
            test::mustRun(argv);
        }
    });
}

TEST(UdfReformat, ANewUdfOverAnOldBridgeImageIsReadAsTheNewVolume) {
    const fs::path dir = images();
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        const fs::path image = dir / (std::string(row.name) + ".img");
        const auto info = udfinfo(image);
        ASSERT_EQ(info.at("blocksize"), std::to_string(row.blockSize));
        test::FileImageSource source(image.string());
        const ImageVolume volume = test::wholeImage(image);
        // The old disc's ISO 9660 descriptors are overwritten by the new
        // volume's recognition sequence.
        EXPECT_EQ(iso9660Driver().probe(source, 0, source.size()), "");
        EXPECT_EQ(udfDriver().probe(source, 0, source.size()), "UDF");
        std::unique_ptr<FilesystemReader> reader;
        ASSERT_NO_THROW(reader = udfDriver().open(source, volume));
        EXPECT_EQ(reader->name(), "UDF " + info.at("udfrev"));
        const ImageFile root = reader->find("");
        // The new volume is empty: none of the old disc's files is listed.
        EXPECT_EQ(reader->list(root).size(), 0u);
        EXPECT_EQ(reader->layout(root).state, FileState::intact);
        const std::vector<std::string> issues = reader->volumeIssues();
        if (row.blockSize == 2048) {
            // The new anchors lie where the old ones did.
            EXPECT_EQ(issues, std::vector<std::string>{});
        } else {
            ASSERT_EQ(issues.size(), 1u) << ::testing::PrintToString(issues);
            EXPECT_NE(
                issues[0].find("found for 2048-byte and " + std::to_string(row.blockSize) + "-byte blocks"),
                std::string::npos)
                << issues[0];
        }
    }
    // The bridge disc itself still reads through its UDF side, with no line.
    test::FileImageSource bridge((dir / "bridge.iso").string());
    const auto reader = udfDriver().open(bridge, test::wholeImage(dir / "bridge.iso"));
    EXPECT_EQ(reader->list(reader->find("")).size(), 2u);
    EXPECT_EQ(reader->volumeIssues(), std::vector<std::string>{});
}

}  // namespace
}  // namespace udf_reformat
}  // namespace tvn
