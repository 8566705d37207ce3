#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/test_support.h"
#include "util/porcelain.h"
#include "verify/mount_archive.h"

namespace tvn {
namespace {

// The app tells the volumes a mount left unmounted by the shape of these
// warning lines; the same fixture is read by the app's own test.
TEST(MountWarning, AnUnmountedVolumeIsLoggedAsTheSharedFixtureLine) {
    std::istringstream fixture(
        test::readFile(TVN_SOURCE_DIR "/tests/support/unmounted-volume-warnings.ndjson"));
    const struct {
        unsigned number;
        std::string filesystem, device, reason;
    } cases[] = {
        {2, "FAT", "/dev/loop7p2", "this computer has no vfat filesystem driver"},
        {3, "", "/dev/loop7p3", "no filesystem this computer can mount was recognised in it"},
    };
    for (const auto& c : cases) {
        std::string line;
        ASSERT_TRUE(std::getline(fixture, line)) << "the fixture has a line for every case";
        // As logWarn writes it in porcelain mode.
        porcelain::Event event("log");
        event.field("level", "warn")
            .field("msg", unmountedVolumeWarning(c.number, c.filesystem, c.device, c.reason));
        EXPECT_EQ(event.text() + "}", line);
    }
}

}  // namespace
}  // namespace tvn
