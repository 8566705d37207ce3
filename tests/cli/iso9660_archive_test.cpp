// A Joliet disc without Rock Ridge (genisoimage -J) inside an archive, whose
// Joliet names its maker cut at 64 units (losing their extensions) and wrote
// with '_' for ';', beside 8.3 ISO 9660 names: the catalogue calls every entry
// intact and extract-files writes every file back and ends 0.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "cli/capture_cli_fixture.h"
#include "filesystems/iso9660/iso9660_derived_names.h"
#include "image/image_archive_fixture.h"
#include "image/image_catalog.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

TEST(Iso9660Archive, AJolietDiscOfNamesItsMakerCutIsCataloguedIntactAndExtractedWhole) {
    const fs::path disc = test::derivedNamesDisc(
        {"iso9660-derived-g-j-v1", {"genisoimage", "-quiet", "-input-charset", "utf-8", "-J"}});
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path archive = dir.path() / "archive";
    test::makeImageArchive(archive, test::readFile(disc));

    const auto catalogued =
        test::runCommand(test::asTestUser({test::cliPath(), "catalog-files", archive.string()}));
    ASSERT_EQ(catalogued.status, 0) << catalogued.err;
    const ImageCatalog catalog = parseImageCatalog(catalogued.out);
    EXPECT_TRUE(catalog.issues.empty());
    std::size_t files = 0;
    for (const ImageCatalogEntry& e : catalog.entries) {
        EXPECT_EQ(e.filesystem, "ISO 9660 (Joliet)") << e.path;
        EXPECT_EQ(e.recoverability, FileState::intact) << e.path << ": " << e.note;
        files += e.kind == "file" ? 1 : 0;
    }
    EXPECT_GT(files, 60u);

    const fs::path out = dir.path() / "extracted" / "out";
    test::giveToTestUser(dir, out.parent_path());
    const auto extracted = test::runCommand(test::asTestUser(
        {test::cliPath(), "extract-files", archive.string(), out.string(), "--volume", "1", "--path", "/"}));
    EXPECT_EQ(extracted.status, 0) << extracted.out << extracted.err;
    // Each file holds its own name: what comes out is what went in, whatever its Joliet name.
    std::set<std::string> written, sources;
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(out / "files"))
        if (entry.is_regular_file()) {
            written.insert(test::readFile(entry.path()));
            ++count;
        }
    for (const auto& entry : fs::recursive_directory_iterator(disc.parent_path() / "src"))
        if (entry.is_regular_file()) sources.insert(test::readFile(entry.path()));
    EXPECT_EQ(count, files);
    for (const std::string& bytes : written) EXPECT_TRUE(sources.contains(bytes)) << bytes;
    for (const std::string& name : {std::string(96, 'a') + ".txt", std::string("semi;colon.txt"),
                                    std::string(113, 'c') + ".tar.gz", std::string("x;y;z")})
        EXPECT_TRUE(written.contains(name + "\n")) << name;
}

}  // namespace
}  // namespace tvn
