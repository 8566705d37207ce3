#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/capture_cli_fixture.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::runCommand;
using test::TempDir;

// SUMMARY.txt and the HTML report point a reader to specs/ only when the archive
// holds it. An engine that finds no specifications beside it (as root's engine
// in a clone only root may read, running for another user) archives without them.
TEST(SpecificationsInTexts, TheSummaryAndTheReportNameSpecsOnlyWhenTheArchiveHoldsThem) {
    TempDir dir;
    const fs::path image = dir / "disk.img";
    test::writeFile(image, std::string(1 << 20, '\x5a'));
    const fs::path lone = dir / "lone" / "tolvane-cli";
    fs::create_directories(lone.parent_path());
    fs::copy_file(test::cliPath(), lone);
    const struct {
        const char* name;
        fs::path engine;
        bool specs;
    } cases[] = {{"the built engine", test::cliPath(), true},
                 {"an engine with nothing beside it", lone, false}};
    for (const auto& c : cases) {
        const fs::path out = dir / ("out-" + std::to_string(&c - cases));
        const auto archived = runCommand({c.engine.string(), "archive", "--from-image", image.string(),
                                          "--out", out.string(), "--zstd-level", "1", "--skip-par2"});
        ASSERT_EQ(archived.status, 0) << c.name << "\n" << archived.err;
        const fs::path archive = test::onlyArchiveIn(out);
        EXPECT_EQ(fs::exists(archive / "specs"), c.specs) << c.name;
        const std::string summary = test::readFile(archive / "SUMMARY.txt");
        EXPECT_EQ(summary.find("The format specifications are in specs/.") != std::string::npos, c.specs)
            << c.name << "\n"
            << summary;

        const fs::path report = out / "report.html";
        const auto reported =
            runCommand({test::cliPath(), "report", archive.string(), "--out", report.string()});
        ASSERT_EQ(reported.status, 0) << c.name << "\n" << reported.err;
        EXPECT_EQ(test::readFile(report).find("<code>specs/</code>") != std::string::npos, c.specs) << c.name;
    }
}

}  // namespace
}  // namespace tvn
