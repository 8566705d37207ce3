/*
 * Checks the system helpers against the real host: error texts and device-gone codes, links and
 * folders, buffered file input, and queries such as host name and memory. File cases work in a
 * temporary folder, and values that differ between machines are tested by shape or bounds.
 * Expected error texts are built with strerror, so they follow the C library's wording.
 */
#include "util/system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

TEST(SystemError, TextEndsWithNumberAndDescription) {
    try {
        throwSystemError(13, "opening x");
        FAIL() << "no exception";
    } catch (const ToolError& error) {
        EXPECT_EQ(std::string(error.what()), std::string("opening x (errno 13: ") + std::strerror(13) + ")");
    }
    EXPECT_EQ(describeSystemError(2), std::string("errno 2: ") + std::strerror(ENOENT));
    EXPECT_TRUE(isDeviceGoneError(ENXIO));
    EXPECT_TRUE(isDeviceGoneError(ENODEV));
    EXPECT_FALSE(isDeviceGoneError(EIO));
}

TEST(Filesystem, LinksAndDirectories) {
    test::TempDir dir;
    // A path that does not exist counts as no link and must not throw.
    EXPECT_FALSE(isLinkOrReparsePoint(dir / "missing"));
    // The link's target does not exist, so the check passes only if it looks at the link itself;
    // following it would find nothing.
    ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
    EXPECT_TRUE(isLinkOrReparsePoint(dir / "dangling"));
    EXPECT_FALSE(isLinkOrReparsePoint(dir.path()));

    ensureDirectory(dir / "a/b/c");
    ensureDirectory(dir / "a/b/c");  // existing is success
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));

    test::writeFile(dir / "file", "x");
    try {
        // A regular file stands where a parent folder is needed, so the system reports ENOTDIR,
        // and the message must name the full path asked for.
        ensureDirectory(dir / "file/sub");
        FAIL() << "no exception";
    } catch (const ToolError& error) {
        EXPECT_EQ(std::string(error.what()), "failed to create directory " + (dir / "file/sub").string() +
                                                 ": " + std::strerror(ENOTDIR));
    }
}

TEST(BufferedInputFile, ReadsAndReportsUnopenableThroughState) {
    test::TempDir dir;
    test::writeFile(dir / "data", "hello");
    BufferedInputFile in(dir / "data", 10);
    // The request for 10 bytes is raised to a 4096-byte buffer.
    EXPECT_EQ(in.buffer.size(), 4096u);
    std::string text;
    in.stream >> text;
    EXPECT_EQ(text, "hello");
    // Opening a missing file does not throw; callers have to look at the stream's state.
    BufferedInputFile missing(dir / "missing", 1 << 22);
    EXPECT_FALSE(missing.stream.is_open());
}

TEST(HostQueries, HaveUsableValues) {
    // The pattern fixes the version digit to 4 and the variant digit to 8, 9, a or b, the form of
    // a random UUID.
    EXPECT_TRUE(std::regex_match(
        newUuid(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_NE(newUuid(), newUuid());
    EXPECT_FALSE(machineHostname().empty());
    // The name is the short one, cut before its first dot, unless the dot is its first character.
    EXPECT_EQ(machineHostname().find('.') == std::string::npos || machineHostname()[0] == '.', true);
    EXPECT_GT(physicalMemoryBytes(), 0u);
    EXPECT_EQ(currentProcessId(), ::getpid());
    EXPECT_TRUE(std::filesystem::exists(executableDirectory()));
    EXPECT_FALSE(hostOperatingSystem().empty());
}

}  // namespace
}  // namespace tvn
