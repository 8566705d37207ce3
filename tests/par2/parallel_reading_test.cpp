#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "par2/create.h"
#include "par2/file_io.h"
#include "par2/repair.h"
#include "par2/set_reader.h"
#include "par2/verify.h"
#include "par2/worker_threads.h"
#include "par2_fixtures.h"
#include "support/test_support.h"

namespace tvn::par2 {
namespace {

using namespace fixtures;

// Over 256 lost slices (more than one block of outputs) in two files made by
// par2, one of them gone, with a slice size that ends inside a tile: repair
// rebuilds both exactly and par2 agrees.
TEST(Par2ManySlicesRepair, RebuildsLostSlicesOfSeveralFilesExactly) {
    ASSERT_TRUE(test::haveTool("par2"));
    test::TempDir dir;
    const std::vector<std::pair<std::string, std::size_t>> files = {{"first.bin", 1200003},
                                                                    {"second.bin", 1500001}};
    std::map<std::string, std::string> originals;
    for (const auto& [name, size] : files) {
        writeBytes(dir / name, randomBytes(size, size));
        originals[name] = sha256File(dir / name);
    }
    // 6004-byte slices: 200 + 250 source slices, 350 recovery slices.
    const auto created =
        runPar2("create", {"-s6004", "-c350"}, dir.path(), dir / "set.par2", {"first.bin", "second.bin"});
    ASSERT_EQ(created.status, 0) << created.out << created.err;
    std::filesystem::remove(dir / "first.bin");
    damage(dir / "second.bin", 6004 * 10 + 5, 6004 * 90);

    const VerifyReport before = verify(dir / "set.par2", dir.path(), {});
    EXPECT_EQ(before.slicesNeedingRepair, 200u + 91u);
    EXPECT_TRUE(before.repairPossible) << before.summary;
    const RepairReport report = repair(dir / "set.par2", dir.path(), {});
    ASSERT_TRUE(report.success) << report.summary;
    EXPECT_EQ(report.slicesRecovered, 291u);
    EXPECT_EQ(report.repairedFiles, (std::vector<std::string>{"first.bin", "second.bin"}));
    for (const auto& [name, size] : files) EXPECT_EQ(sha256File(dir / name), originals[name]) << name;
    EXPECT_FALSE(std::filesystem::exists(dir / "second.bin.partial"));
    const auto checked = runPar2("verify", {}, dir.path(), dir / "set.par2");
    EXPECT_EQ(checked.status, 0) << checked.out;
}

// Set files are hashed packet by packet on several threads and then taken in
// file order: garbage between packets and a damaged packet in a volume's run
// give the same packets as one serial pass (the packet scanner) finds.
TEST(Par2SetReading, GarbageAndDamageInsideAVolumeGiveWhatASerialScanFinds) {
    constexpr std::uint64_t kSlice = 2048;
    test::TempDir dir;
    const auto data = randomBytes(64 * kSlice + 5, 3);
    writeBytes(dir / "data.bin", data);
    createFromBytes(data, "data.bin", dir / "data.bin.par2", {.sliceSize = kSlice, .threads = 3}, {});
    const std::filesystem::path volume = dir / "data.bin.vol31+32.par2";
    ASSERT_TRUE(std::filesystem::exists(volume));
    auto bytes = readBytes(volume);
    const auto packets = scanPackets(bytes.data(), bytes.size());
    ASSERT_GT(packets.size(), 20u);
    // Garbage after the tenth packet, the fifteenth recovery packet's data changed.
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < 10; ++i) offset += packets[i].header.length;
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(offset), 13, 0x50);
    std::size_t recoverySeen = 0;
    offset = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].isType(kTypeRecovery) && ++recoverySeen == 15) {
            bytes[offset + (i >= 10 ? 13 : 0) + 200] ^= 1;
            break;
        }
        offset += packets[i].header.length;
    }
    writeBytes(volume, bytes);

    std::uint64_t serialDamage = 0;
    std::set<std::uint32_t> serialExponents;
    for (const auto& file : par2FilesIn(dir.path())) {
        const auto content = readBytes(file);
        std::uint64_t damaged = 0;
        for (const Packet& packet : scanPackets(content.data(), content.size(), &damaged))
            if (packet.isType(kTypeRecovery)) serialExponents.insert(parseRecoverySlice(packet).exponent);
        serialDamage += damaged;
    }
    const VerifyReport report = verify(dir / "data.bin.par2", dir.path(), {});
    EXPECT_TRUE(report.allIntact) << report.summary;
    EXPECT_EQ(report.recoverySlicesAvailable, serialExponents.size());
    EXPECT_EQ(report.recoverySlicesAvailable, 64u);  // 65 made, one damaged
    EXPECT_EQ(report.damagedPackets, serialDamage);
    EXPECT_GE(report.damagedPackets, 1u);

    damage(dir / "data.bin", 0, 64 * kSlice);
    const RepairReport repaired = repair(dir / "data.bin.par2", dir.path(), {});
    EXPECT_TRUE(repaired.success) << repaired.summary;
    EXPECT_EQ(readBytes(dir / "data.bin"), data);
}

// Recovery data are read again when a repair uses them, and checked again: a
// packet changed since the set was read is refused, the others are returned.
TEST(Par2SetReading, RecoveryDataAreCheckedAgainWhenRead) {
    constexpr std::uint64_t kSlice = 1024;
    test::TempDir dir;
    const auto data = randomBytes(4 * kSlice, 5);
    writeBytes(dir / "data.bin", data);
    createFromBytes(data, "data.bin", dir / "data.bin.par2", {.sliceSize = kSlice, .threads = 1}, {});
    const CheckedSet checked = loadAndCheckSet(dir / "data.bin.par2", dir.path(), false, "undescribed");
    ASSERT_EQ(checked.set.recoveryLocations.size(), 4u);
    const SetBodies bodies = bodiesOf(par2FilesIn(dir.path()));
    std::vector<std::uint8_t> out(kSlice);
    for (std::uint32_t exponent = 0; exponent < 4; ++exponent) {
        ASSERT_TRUE(readRecoveryData(checked.set, exponent, out.data())) << exponent;
        EXPECT_EQ(0, std::memcmp(out.data(), bodies.recovery.at(exponent).data() + 4, kSlice)) << exponent;
    }
    EXPECT_FALSE(readRecoveryData(checked.set, 4, out.data()));
    damage(dir / "data.bin.vol0+1.par2", 1500, 1);  // inside the recovery slice's data
    EXPECT_FALSE(readRecoveryData(checked.set, 0, out.data()));
    std::filesystem::resize_file(dir / "data.bin.vol1+2.par2", 100);
    EXPECT_FALSE(readRecoveryData(checked.set, 1, out.data()));
    EXPECT_TRUE(readRecoveryData(checked.set, 3, out.data()));
}

// Writes go to the kernel a bounded piece at a time: pieces of every size
// around that bound, empty ones and trailing zeros land in order.
TEST(Par2FileWriting, PiecesOfAnySizeLandInOrder) {
    test::TempDir dir;
    const auto bytes = randomBytes(400000, 9);
    const struct {
        std::vector<std::size_t> sizes;
        std::uint64_t zeros;
    } cases[] = {
        {{0, 1, 65535, 65536, 65537, 0, 3}, 0},
        {{200000}, 70000},
        {{65536, 65536}, 1},
        {std::vector<std::size_t>(100, 1000), 0},  // more pieces than one call takes
    };
    for (const auto& c : cases) {
        std::vector<std::span<const std::uint8_t>> pieces;
        std::vector<std::uint8_t> expected;
        std::size_t at = 0;
        for (const std::size_t size : c.sizes) {
            pieces.emplace_back(bytes.data() + at, size);
            expected.insert(expected.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
            at += size;
        }
        expected.resize(expected.size() + c.zeros, 0);
        writeWholeFile(dir / "out.bin", pieces, c.zeros);
        EXPECT_EQ(readBytes(dir / "out.bin"), expected) << c.sizes.size() << " pieces";
    }
}

// A replacement leaves its target alone until it is committed and removes its
// temporary file when it goes without that.
TEST(Par2FileWriting, AReplacementNotCommittedLeavesNoTrace) {
    test::TempDir dir;
    const auto old = randomBytes(1000, 1);
    writeBytes(dir / "f.bin", old);
    const auto fresh = randomBytes(3000, 2);
    const std::span<const std::uint8_t> pieces[] = {std::span<const std::uint8_t>(fresh)};
    {
        Replacement replacement(dir / "f.bin");
        replacement.append(pieces);
        replacement.sync();
        EXPECT_TRUE(std::filesystem::exists(dir / "f.bin.partial"));
        EXPECT_EQ(readBytes(dir / "f.bin"), old);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "f.bin.partial"));
    EXPECT_EQ(readBytes(dir / "f.bin"), old);

    Replacement replacement(dir / "f.bin");
    replacement.append(pieces);
    const std::uint8_t patch[] = {1, 2, 3};
    replacement.writeAt(2998, patch);
    replacement.commit();
    auto expected = fresh;
    expected[2998] = 1;
    expected[2999] = 2;
    expected.push_back(3);
    EXPECT_EQ(readBytes(dir / "f.bin"), expected);
    EXPECT_FALSE(std::filesystem::exists(dir / "f.bin.partial"));
}

// Appends collected and written around the page cache give the same bytes as
// plain ones, on disk and on tmpfs, whatever came before (an unaligned start
// keeps the page cache) and whatever follows (writes at offsets, reads back).
// On ext4 the whole buffers written that way are not left in the page cache.
TEST(Par2FileWriting, AppendsAroundThePageCacheKeepEveryByte) {
    struct Case {
        std::size_t before;  // bytes appended before collecting starts
        std::size_t staging;
        std::vector<std::size_t> sizes;
        std::uint64_t zeros;
    };
    const Case cases[] = {
        {0, 4096, {100, 5000, 4096, 3}, 7000},  // pieces across buffers, zeros across one
        {0, 8192, {8192, 8192}, 0},             // whole buffers only, no tail
        {68, 4096, {9000, 1}, 5},               // an unaligned start stays in the page cache
        {0, 4096, {1, 2, 3}, 0},                // a tail alone
    };
    const auto bytes = randomBytes(40000, 11);
    test::TempDir disk;
    std::vector<std::filesystem::path> bases{disk.path()};
    if (std::filesystem::is_directory("/dev/shm")) bases.emplace_back("/dev/shm");
    for (const std::filesystem::path& base : bases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << base << ", " << c.before << " before, " << c.sizes.size() << " pieces");
            const std::filesystem::path target = base / ("collected-" + std::to_string(::getpid()) + ".bin");
            std::vector<std::uint8_t> expected(bytes.begin(),
                                               bytes.begin() + static_cast<std::ptrdiff_t>(c.before));
            Replacement replacement(target);
            const std::span<const std::uint8_t> first[] = {std::span<const std::uint8_t>(expected)};
            replacement.append(first);
            replacement.appendAroundPageCache(c.staging);
            std::size_t at = c.before;
            for (const std::size_t size : c.sizes) {
                const std::span<const std::uint8_t> piece[] = {
                    std::span<const std::uint8_t>(bytes.data() + at, size)};
                replacement.append(piece);
                expected.insert(expected.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
                at += size;
            }
            replacement.append({}, c.zeros);
            expected.resize(expected.size() + c.zeros, 0);
            // Back through the page cache: a patch near the end, read back.
            const std::uint8_t patch[] = {0xA5, 0x5A};
            replacement.writeAt(expected.size() - 1, patch);
            expected.back() = 0xA5;
            expected.push_back(0x5A);
            std::uint8_t back[2] = {};
            replacement.readAt(expected.size() - 2, back, 2);
            EXPECT_EQ(back[0], 0xA5);
            EXPECT_EQ(back[1], 0x5A);
            replacement.commit();

            // Before anything reads the file: a whole first buffer written around the
            // page cache left none of its pages there.
            struct statfs fs {};
            if (c.before == 0 && expected.size() >= c.staging + 4096 && ::statfs(base.c_str(), &fs) == 0 &&
                fs.f_type == 0xEF53) {
                const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                void* map = ::mmap(nullptr, c.staging, PROT_READ, MAP_SHARED, fd, 0);
                ASSERT_NE(map, MAP_FAILED);
                unsigned char resident[1] = {};
                ASSERT_EQ(::mincore(map, 4096, resident), 0);
                EXPECT_EQ(resident[0] & 1, 0) << "the first buffer went through the page cache";
                ::munmap(map, c.staging);
                ::close(fd);
            }
            EXPECT_EQ(readBytes(target), expected);
            std::filesystem::remove(target);
        }
    }
}

// A run confined to one processor starts one thread.
TEST(Par2Threads, UsableThreadsFollowTheAffinityMask) {
    std::uint32_t confined = 0;
    std::uint32_t capped = 0;
    std::thread probe([&] {
        test::confineThisThreadToOneProcessor();
        confined = usableThreads(16);
        capped = usableThreads(0 + 1);
    });
    probe.join();
    EXPECT_EQ(confined, 1u);
    EXPECT_EQ(capped, 1u);
    EXPECT_GE(usableThreads(64), 1u);
}

}  // namespace
}  // namespace tvn::par2
