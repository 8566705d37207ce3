/*
 * Runs RawDiskReader and the kernel device layer against real loop devices, where the right answer
 * is the content of the image file behind the device. One test enumerates the device, feeds the
 * reported geometry to the reader, copies everything and compares hashes. Another gives the
 * constructor geometry that differs from the device, and the last detaches a device after
 * recording its identity. Each test skips itself when the loop device cannot be attached.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "loop_device_fixture.h"
#include "sources/raw_disk_reader.h"
#include "sources/sysdisk/whole_disk.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

std::string sha256Of(const std::filesystem::path& file) {
    const auto result = test::runCommand({"sha256sum", file.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    // sha256sum prints 64 hex digits and then the file name; cutting the name off lets two
    // differently named files compare equal.
    return result.out.substr(0, 64);
}

TEST(RawDiskReaderOnLoopDevice, ReadsTheDeviceByteIdenticalToItsBackingFile) {
    for (const unsigned sectorSize : {512u, 4096u}) {
        SCOPED_TRACE(sectorSize);
        test::TempDir dir;
        // Six full 1 MiB reads leave a tail of 12288 bytes, a multiple of both 512 and 4096, so
        // the last read is short but still whole sectors at either size.
        const std::uint64_t size = 6 * 1024 * 1024 + 3 * 4096;
        test::LoopDevice loop(dir / "disk.img", size, sectorSize);
        if (!loop.attached()) GTEST_SKIP() << loop.error();

        const auto number = sysdisk::wholeDiskNumberFromName(loop.name());
        ASSERT_TRUE(number.has_value());
        const auto disk = sysdisk::describeWholeDisk(*number);
        ASSERT_TRUE(disk.has_value());
        EXPECT_EQ(disk->bus, "Disk Image");
        EXPECT_EQ(disk->preferredBlockSize, sectorSize);
        ASSERT_EQ(disk->size, size);

        RawDiskReader reader(loop.path(), disk->preferredBlockSize, disk->size, 60000, 10000);
        EXPECT_EQ(reader.physicalSectorSize() % sectorSize, 0u);
        AlignedBuffer buffer(1024 * 1024, sourceBufferAlignment(sectorSize));
        std::ofstream copy(dir / "copy.img", std::ios::binary);
        std::uint64_t total = 0;
        while (const auto got = reader.read(buffer.data(), buffer.size())) {
            copy.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(got));
            total += got;
        }
        // Closing flushes the stream's buffer, so that sha256sum, which opens the file by path,
        // sees every byte.
        copy.close();
        EXPECT_EQ(total, size);
        EXPECT_TRUE(reader.badRegions().empty());
        EXPECT_EQ(sha256Of(dir / "copy.img"), sha256Of(dir / "disk.img"));

        const auto tail = reader.readAt(size - sectorSize, buffer.data(), sectorSize, 10000);
        EXPECT_TRUE(tail.ok);
        EXPECT_EQ(tail.bytes, sectorSize);
    }
}

TEST(RawDiskReaderOnLoopDevice, GeometryOtherThanEnumeratedIsRefused) {
    test::TempDir dir;
    test::LoopDevice loop(dir / "disk.img", 1024 * 1024, 4096, true);
    if (!loop.attached()) GTEST_SKIP() << loop.error();
    const std::string path = loop.path().string();
    try {
        // Only the sector size differs here, and only the total size in the second attempt, which
        // ties each message to one check.
        RawDiskReader reader(loop.path(), 512, 1024 * 1024, 60000, 10000);
        FAIL() << "no error";
    } catch (const ToolError& e) {
        EXPECT_EQ(
            std::string(e.what()),
            path +
                " reports 4096-byte blocks but the selected drive was enumerated with 512-byte sectors; the "
                "disk number may now belong to a different device -- run list-drives again");
    }
    try {
        RawDiskReader reader(loop.path(), 4096, 2 * 1024 * 1024, 60000, 10000);
        FAIL() << "no error";
    } catch (const ToolError& e) {
        EXPECT_EQ(
            std::string(e.what()),
            path +
                " is 1048576 bytes but the selected drive was enumerated at 2097152 bytes; the disk number "
                "may now belong to a different device -- run list-drives again");
    }
}

TEST(RawDiskReaderOnLoopDevice, DetachedDeviceIsNoLongerPresent) {
    test::TempDir dir;
    // Held by pointer so that reset() can detach the device in the middle of the test.
    auto loop = std::make_unique<test::LoopDevice>(dir / "disk.img", 1024 * 1024, 0, true);
    if (!loop->attached()) GTEST_SKIP() << loop->error();
    auto io = kernelDeviceIo();
    const int fd = io->openDevice(loop->path());
    ASSERT_GE(fd, 0);
    const auto identity = io->identify(fd);
    ASSERT_TRUE(identity.has_value());
    EXPECT_TRUE(identity->diskSequence.has_value());
    EXPECT_TRUE(io->isPresent(*identity));
    // Linux puts off detaching a loop device while a descriptor is open on it, so this one is
    // closed before the loop object goes.
    io->closeDevice(fd);
    const std::string name = loop->name();
    loop.reset();
    ASSERT_TRUE(test::loopDetachedWithin(name, static_cast<std::int64_t>(*identity->diskSequence)))
        << name << " is still attached";
    EXPECT_FALSE(io->isPresent(*identity)) << "detaching gives the loop device a new diskseq";
}

}  // namespace
}  // namespace tvn
