#include "util/sparse_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"
#include "util/file_descriptor.h"

namespace tvn {
namespace {

using test::TempDir;

// A stream of data runs and zero runs, written in pieces of one size: the file
// reads back as the stream, and only the 4096-byte blocks (at multiples of
// 4096) that hold data are written. The expected counts are worked out by hand.
TEST(SparseWriter, WritesOnlyTheBlocksThatHoldDataWhateverThePieces) {
    const struct {
        const char* name;
        std::string stream;
        std::uint64_t stored;
    } cases[] = {
        {"all zeros", std::string(1 << 20, '\0'), 0},
        // Data in blocks 0-2 (10000 bytes), zeros to 110000, data to 115000:
        // blocks 26 and 27 whole, then the 312 bytes of the last, short block.
        {"data, a run of zeros, data",
         std::string(10000, 'a') + std::string(100000, '\0') + std::string(5000, 'b'), 12288 + 8192 + 312},
        // One byte in block 1; the stream ends in zeros, so the file ends in a hole.
        {"ends in zeros", std::string(5000, '\0') + "x" + std::string(200000, '\0'), 4096},
        {"empty", std::string(), 0},
    };
    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{777}, std::size_t{4096}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            TempDir dir;
            const FileDescriptor fd(
                ::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            ASSERT_TRUE(fd.isOpen());
            SparseWriter writer(fd.get());
            for (std::size_t at = 0; at < c.stream.size(); at += piece)
                ASSERT_EQ(writer.write(c.stream.data() + at, std::min(piece, c.stream.size() - at)), 0);
            ASSERT_EQ(writer.finish(), 0);
            EXPECT_EQ(writer.length(), c.stream.size());
            EXPECT_EQ(writer.stored(), c.stored);
            EXPECT_TRUE(test::readFile(dir / "out") == c.stream);
        }
    }
}

// Where the filesystem keeps holes, the file takes room for its data alone.
TEST(SparseWriter, AMostlyEmptyStreamTakesRoomOnlyForItsData) {
    TempDir dir;
    const FileDescriptor fd(::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.isOpen());
    SparseWriter writer(fd.get());
    const std::string zeros(1 << 20, '\0');
    for (int i = 0; i < 32; ++i) ASSERT_EQ(writer.write(zeros.data(), zeros.size()), 0);
    ASSERT_EQ(writer.write("data", 4), 0);
    ASSERT_EQ(writer.finish(), 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd.get(), &info), 0);
    EXPECT_EQ(info.st_size, (32 << 20) + 4);
    EXPECT_LT(info.st_blocks * 512, 1 << 20);
}

}  // namespace
}  // namespace tvn
