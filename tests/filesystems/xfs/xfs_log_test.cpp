// A volume whose log holds changes not yet written in place (a running or
// crashed system's) is named as such; a clean one says nothing, as the peer's
// log reader tells them apart.
#include <gtest/gtest.h>

#include "filesystems/xfs/xfs_fixture.h"
#include "filesystems/xfs/xfs_reader.h"
#include "util/bytes.h"

namespace tvn {
// Named: in a unity build the other tests' helpers share the anonymous namespace.
namespace xfs_log {
namespace {

namespace fs = std::filesystem;
using test::FileImageSource;

const std::vector<std::string> kDirty{
    "the log was not replayed; changes since its last checkpoint are not shown"};

// The peer's verdict on the log: "CLEAN" or "DIRTY".
std::string peerLogState(const fs::path& image) {
    const std::string out = test::runCommand({"xfs_logprint", "-t", image.string()}).out;
    const auto at = out.find("state: <");
    return at == std::string::npos ? out : out.substr(at + 8, out.find('>', at) - at - 8);
}

// The image offset of the internal log.
std::uint64_t logOffset(const fs::path& image) {
    const std::string sb = test::readFile(image).substr(0, 512);
    const auto* s = reinterpret_cast<const std::byte*>(sb.data());
    const std::uint64_t logStart = loadBe64(s + 48);
    const unsigned agBlockLog = static_cast<std::uint8_t>(s[124]);
    const std::uint64_t ag = logStart >> agBlockLog;
    const std::uint64_t agBlock = logStart & ((std::uint64_t{1} << agBlockLog) - 1);
    return (ag * loadBe32(s + 84) + agBlock) * loadBe32(s + 4);
}

std::vector<std::string> issuesOf(const fs::path& image, std::vector<BadRegion> gaps = {}) {
    FileImageSource source(image.string(), std::move(gaps));
    XfsReader reader(source, test::wholeImage(image));
    return reader.volumeIssues();
}

fs::path freshImage(const test::TempDir& dir, const std::string& name) {
    const fs::path image = dir / name;
    test::mustRun({"truncate", "-s", "24M", image.string()});
    test::mustRunSmallMkfs({"mkfs.xfs", "-q", "-f", image.string()});
    return image;
}

// mkfs leaves one unmount record; without its unmount flag the record is a
// change the tree may not show.
TEST(XfsLog, ALogEndingInAChangeIsNamedAndACleanOneIsNot) {
    test::TempDir dir;
    const fs::path clean = freshImage(dir, "clean.img");
    ASSERT_EQ(peerLogState(clean), "CLEAN");
    EXPECT_EQ(issuesOf(clean), std::vector<std::string>{});

    const fs::path dirty = dir / "dirty.img";
    fs::copy_file(clean, dirty);
    // The first operation after the record's header block: its flags.
    std::string bytes = test::readFile(dirty);
    const std::uint64_t flags = logOffset(dirty) + 512 + 9;
    ASSERT_EQ(static_cast<unsigned char>(bytes.at(flags)), 0x20);
    bytes[flags] = 0;
    test::writeFile(dirty, bytes);
    ASSERT_EQ(peerLogState(dirty), "DIRTY");
    EXPECT_EQ(issuesOf(dirty), kDirty);
    // A log that cannot be read says nothing; the volume still opens.
    EXPECT_EQ(issuesOf(dirty, {{logOffset(dirty), 4096}}), std::vector<std::string>{});
}

// Through the kernel: a volume unmounted cleanly after writes (its log head
// well past mkfs's record), and one shut down with its last writes only in
// the log.
TEST(XfsLog, AVolumeShutDownWithChangesInItsLogIsNamed) {
    test::TempDir dir;
    const struct {
        const char* name;
        const char* script;  // run inside the mount point
        const char* peer;
        std::vector<std::string> issues;
    } cases[] = {
        {"unmounted", "mkdir d; for i in $(seq 1 200); do echo $i > d/f$i; done", "CLEAN", {}},
        {"shut-down",
         "mkdir d; for i in $(seq 1 200); do echo $i > d/f$i; done; sync; echo late > late.txt; "
         "xfs_io -x -c 'shutdown -f' .",
         "DIRTY", kDirty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path image = freshImage(dir, std::string(c.name) + ".img");
        const fs::path mountPoint = dir / c.name;
        fs::create_directories(mountPoint);
        const auto mounted = test::runCommand({"mount", "-o", "loop", image.string(), mountPoint.string()});
        if (mounted.status != 0) GTEST_SKIP() << "the kernel refused a loop mount of XFS: " << mounted.err;
        const auto wrote = test::runCommand({"sh", "-c", "cd '" + mountPoint.string() + "' && " + c.script});
        test::mustRun({"umount", mountPoint.string()});
        ASSERT_EQ(wrote.status, 0) << wrote.err;
        ASSERT_EQ(peerLogState(image), c.peer);
        EXPECT_EQ(issuesOf(image), c.issues);
    }
}

}  // namespace
}  // namespace xfs_log
}  // namespace tvn
