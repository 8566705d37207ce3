#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "archive_fixture.h"
#include "support/test_support.h"
#include "verify/archive_verify.h"
#include "verify/bagit_export.h"
#include "verify/repair_pass.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// A named pipe or a device node in an archive folder is reported as an extra
// regular file would be, and never opened (a pipe opened for reading without
// a writer would hold the command; a device node may act on the device).
TEST(PipesAndDevicesInAnArchive, AreReportedAndNeverOpened) {
    test::TempDir dir;
    const fs::path clean = dir / "clean";
    test::makeFixtureArchive(clean);
    const struct {
        std::string name;
        mode_t mode;
        std::string kind;
    } cases[] = {
        {"pipe", S_IFIFO | 0644, "a named pipe"},
        {"device", S_IFCHR | 0644, "a device node"},
    };
    for (const auto& c : cases) {
        const fs::path archive = dir / c.name;
        fs::copy(clean, archive, fs::copy_options::recursive);
        if (::mknod((archive / c.name).c_str(), c.mode, makedev(1, 3)) != 0) {
            if (errno == EPERM) GTEST_SKIP() << "making a device node needs root";
            FAIL() << "mknod " << c.name << ": " << std::strerror(errno);
        }
        EXPECT_EQ(test::errorOf([&] { runVerify(archive, false); }),
                  "extra file not listed in MANIFEST.sha256: " + c.name + " (" + c.kind +
                      ", which an archive never holds)");
        EXPECT_EQ(test::errorOf([&] {
                      runRepairPass(archive, {}, true);
                  }).rfind(c.name + " is in the archive but MANIFEST.sha256 does not list it", 0),
                  0u)
            << c.name;
        const BagExportResult bag = exportBag(archive, dir / (c.name + "-bag"));
        EXPECT_EQ(bag.skippedSpecialFiles, std::vector<std::string>{c.name + ": " + c.kind + ", not a file"});
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / (c.name + "-bag") / "data" / c.name)));
    }
}

}  // namespace
}  // namespace tvn
