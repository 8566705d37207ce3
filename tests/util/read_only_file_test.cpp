// The one holder and read loop every reader of the engine's own and named files uses.
#include "util/read_only_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"

namespace tvn {
namespace {

TEST(ReadOnlyFile, ReadsExactlyAtAnOffsetAndReportsTheEnd) {
    test::TempDir dir;
    std::string data(100000, '\0');
    // Seven is odd, so the low byte takes 256 different values before it repeats; a read that
    // starts a few bytes off gives different data and fails the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    test::writeFile(dir / "f", data);
    const ReadOnlyFile file(dir / "f");
    ASSERT_TRUE(file.isOpen());
    EXPECT_TRUE(file.regular());
    EXPECT_EQ(file.length(), data.size());
    std::string out(5000, '\0');
    ASSERT_TRUE(file.readExactAt(90000, out.data(), out.size()));
    EXPECT_EQ(out, data.substr(90000, 5000));
    // Asks for 5000 bytes where only 100000 - 98000 = 2000 remain. A short count with error 0
    // means the end was reached, not that the read failed.
    const ReadOutcome tail = file.readAt(98000, out.data(), out.size());
    EXPECT_EQ(tail.bytes, 2000u);
    EXPECT_EQ(tail.error, 0);
    // The same range fails here because the exact form accepts nothing less than the full 5000
    // bytes.
    EXPECT_FALSE(file.readExactAt(98000, out.data(), out.size()));
}

TEST(ReadOnlyFile, RefusesALinkWhenAskedAndNeverWaitsOnAFifo) {
    test::TempDir dir;
    test::writeFile(dir / "target", "x");
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    EXPECT_TRUE(ReadOnlyFile(dir / "link").isOpen());
    // By default a link is followed, as the line above shows; with refuse the open fails and the
    // object keeps the errno, ELOOP, instead of throwing.
    const ReadOnlyFile refused(dir / "link", ReadOnlyFile::Links::refuse);
    EXPECT_FALSE(refused.isOpen());
    EXPECT_EQ(refused.error(), ELOOP);
    EXPECT_EQ(ReadOnlyFile(dir / "missing").error(), ENOENT);

    // Opening a FIFO with no writer would block a blocking open forever.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The open succeeds even with no writer, so isOpen() alone does not prove there is file data
    // to read; regular() tells the two apart.
    const ReadOnlyFile fifo(dir / "fifo");
    ASSERT_TRUE(fifo.isOpen());
    EXPECT_FALSE(fifo.regular());
    EXPECT_EQ(fifo.length(), 0u);
}

// The limit is inclusive: 10 bytes pass a limit of 10, and 11 do not. An oversized file yields no
// bytes at all, so a caller cannot mistake a cut-off prefix for the whole content.
TEST(ReadOnlyFile, BoundedReadTakesUpToItsLimitAndRefusesMore) {
    test::TempDir dir;
    const struct {
        std::size_t bytes;
        std::uint64_t limit;
        bool tooLarge;
    } cases[] = {
        {0, 10, false}, {10, 10, false}, {11, 10, true}, {70000, 70000, false}, {70001, 70000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " of " + std::to_string(c.limit));
        const std::string data(c.bytes, 'b');
        test::writeFile(dir / "f", data);
        const BoundedFileRead read = readFileBounded(dir / "f", c.limit);
        EXPECT_EQ(read.tooLarge, c.tooLarge);
        EXPECT_EQ(read.ok(), !c.tooLarge);
        EXPECT_EQ(read.bytes, c.tooLarge ? std::string() : data);
    }
    // Proc files report no size: the read goes by what comes, not by the length.
    const BoundedFileRead status = readFileBounded("/proc/self/status", 1 << 20);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.bytes.rfind("Name:", 0), 0u);
    EXPECT_EQ(readFileBounded(dir / "missing", 10).error, ENOENT);
}

// With keepFirst, passing the limit counts as success: 9000 bytes under a limit of 5000 give the
// first 5000, and a limit of 0 gives an empty result that is still ok.
TEST(ReadOnlyFile, BoundedReadCanKeepTheFirstBytesOfALongerFile) {
    test::TempDir dir;
    const struct {
        std::size_t bytes;
        std::uint64_t limit;
        std::size_t kept;
    } cases[] = {{0, 10, 0}, {10, 10, 10}, {11, 10, 10}, {9000, 5000, 5000}, {5000, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " of " + std::to_string(c.limit));
        std::string data(c.bytes, '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
        test::writeFile(dir / "f", data);
        const BoundedFileRead read =
            readFileBounded(dir / "f", c.limit, ReadOnlyFile::Links::follow, BeyondLimit::keepFirst);
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(read.bytes, data.substr(0, c.kept));
    }
}

TEST(ReadOnlyFile, BoundedReadOfAnOpenDescriptorStartsAtItsPositionAndNeedsNoSize) {
    test::TempDir dir;
    test::writeFile(dir / "f", "header:body");
    const ReadOnlyFile file(dir / "f");
    ASSERT_TRUE(file.isOpen());
    // Skips the seven bytes of "header:", so the rest is "body".
    ASSERT_EQ(::lseek(file.fd(), 7, SEEK_SET), 7);
    EXPECT_EQ(readRestBounded(file.fd(), 100).bytes, "body");

    // A pipe reports no size and delivers in pieces: the buffer grows past its first guess.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string sent(20000, 'p');
    // This thread writes everything before it reads, so the data must fit in the pipe's buffer or
    // the write would block.
    ASSERT_EQ(::write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    ::close(fds[1]);
    // The write end has to be closed by now, since an open one would keep the pipe from reporting
    // its end. The limit equals the amount sent, which must still be accepted.
    const BoundedFileRead piped = readRestBounded(fds[0], sent.size());
    ::close(fds[0]);
    ASSERT_TRUE(piped.ok());
    EXPECT_EQ(piped.bytes, sent);

    // A bad descriptor is reported through the error field, like a missing file.
    EXPECT_EQ(readRestBounded(-1, 10).error, EBADF);
}

}  // namespace
}  // namespace tvn
