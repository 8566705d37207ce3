// An engine started with standard streams closed puts /dev/null there first.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "capture_cli_fixture.h"
#include "support/test_support.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

std::string descriptorTarget(int pid, int fd) {
    std::error_code ec;
    const fs::path target =
        fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
    return ec ? "(closed: " + ec.message() + ")" : target.string();
}

// Started with descriptors 0 and 2 closed, the engine's first files would land
// there: written to as its standard error, and inherited by every child as
// theirs. Looked at while the capture waits at its first checkpoint.
TEST(EngineStart, ClosedStandardStreamsAreOpenedOnDevNullFirst) {
    test::TempDir dir;
    const fs::path image = dir / "disk.raw";
    test::writeFile(image, test::diskLikeBytes(20 * kCaptureMiB, 5));
    fs::create_directories(dir / "control");
    test::writeFile(dir / "control/pause", "");
    test::ChildProcess capture({"/bin/sh", "-c", "exec \"$0\" \"$@\" 0<&- 2>&-", test::cliPath(),
                                "--porcelain", "--control-dir", (dir / "control").string(), "archive",
                                "--from-image", image.string(), "--out", (dir / "out").string(),
                                "--zstd-level", "1", "--par2-redundancy", "5"});
    bool paused = false;
    while (!paused) {
        const std::string line = capture.readLine();
        if (line.empty()) break;
        paused = line.find("\"capture-state\"") != std::string::npos &&
                 line.find("\"paused\"") != std::string::npos;
    }
    const std::string input = descriptorTarget(capture.pid(), 0);
    const std::string error = descriptorTarget(capture.pid(), 2);
    test::writeFile(dir / "control/cancel", "");
    EXPECT_EQ(capture.wait(), 4);
    ASSERT_TRUE(paused);
    EXPECT_EQ(input, "/dev/null");
    EXPECT_EQ(error, "/dev/null");
}

}  // namespace
}  // namespace tvn
