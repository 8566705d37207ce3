/*
 * Checks verify, repair and checkWhileReading on sets made by this library, by the par2 program
 * and by hand. Tests damage, cut, extend or remove a data file and compare the report with counts
 * worked out from the slice size; a repaired file has to hash to the same value as the undamaged
 * one. OwnSet gives each test a new folder with one file and its set, while CraftedSet collects
 * packets in memory in the order they are added and writes them out as a set file. Several tests
 * repeat the work on a thread confined to one processor and expect the same result.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "par2/create.h"
#include "par2/digest.h"
#include "par2/repair.h"
#include "par2/verify.h"
#include "par2_fixtures.h"
#include "util/errors.h"
#include "util/file_descriptor.h"

namespace tvn::par2 {
namespace {

using namespace fixtures;

// Small slices keep the numbers easy: the 10340-byte file below has ten full slices and an
// eleventh of 100 bytes.
constexpr std::uint64_t kRepairSlice = 1024;

// A data file of 10 slices and 100 bytes with its own set (11 recovery slices).
class OwnSet : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = randomBytes(10 * kRepairSlice + 100, 42);
        writeBytes(file(), data_);
        createFromBytes(data_, "data.bin", set(), {.sliceSize = kRepairSlice, .threads = 2}, {});
        original_ = sha256File(file());
    }
    std::filesystem::path file() const { return dir_ / "data.bin"; }
    std::filesystem::path set() const { return dir_ / "data.bin.par2"; }

    test::TempDir dir_;
    std::vector<std::uint8_t> data_;
    std::string original_;
};

// A file large enough that its slices are checked on several threads: every
// damaged slice is found, and only those, wherever it falls.
TEST(LargeSetVerify, FindsExactlyTheDamagedSlicesOnEveryThread) {
    constexpr std::uint64_t kBigSlice = 16384;
    constexpr std::size_t kBytes = (40u << 20) + 123;  // 2561 slices, the last partial
    test::TempDir dir;
    const auto data = randomBytes(kBytes, 7);
    writeBytes(dir / "data.bin", data);
    createFromBytes(data, "data.bin", dir / "data.bin.par2",
                    {.sliceSize = kBigSlice, .recoverySliceCount = 8, .threads = 4}, {});
    // The first and the last slice, two neighbours and some in between. Six damaged slices are
    // within the 8 recovery slices, so repair stays possible.
    const std::vector<std::uint64_t> damaged = {0, 1, 700, 1281, 1999, 2560};
    auto bytes = data;
    // Byte 77 lies inside even the last slice, 2560, which has only 123 bytes.
    for (const std::uint64_t slice : damaged)
        bytes[std::min<std::size_t>(slice * kBigSlice + 77, kBytes - 1)] ^= 1;
    writeBytes(dir / "data.bin", bytes);
    const VerifyReport report = verify(dir / "data.bin.par2", dir.path(), {});
    ASSERT_EQ(report.files.size(), 1u);
    const FileStatus& file = report.files[0];
    ASSERT_EQ(file.slices.size(), 2561u);
    for (std::uint64_t i = 0; i < file.slices.size(); ++i) {
        const bool isDamaged = std::find(damaged.begin(), damaged.end(), i) != damaged.end();
        EXPECT_EQ(file.slices[i], isDamaged ? SliceState::damaged : SliceState::good) << "slice " << i;
    }
    EXPECT_EQ(report.slicesNeedingRepair, damaged.size());
    EXPECT_TRUE(report.repairPossible);
}

TEST_F(OwnSet, VerifyJudgesEachSlice) {
    // Worked from 11 slices of 1024 bytes: a cut to 5130 bytes leaves slices 0 to 4 good, slice 5
    // with 10 of its bytes and so damaged, and 6 to 10 missing. Byte 3000 is in slice 2. Seven
    // extra bytes spoil no slice, yet the file is not intact and needs a repair of 0 slices.
    const struct {
        const char* what;
        std::function<void(const std::filesystem::path&)> change;
        bool exists;
        std::uint64_t actualSize, damaged, missing;
        std::string summary;
    } cases[] = {
        {"intact", [](auto&) {}, true, 10340, 0, 0, "all files intact"},
        {"missing", [](auto& p) { std::filesystem::remove(p); }, false, 0, 0, 11,
         "repair needed and possible: 11 slice(s) damaged or missing, 11 recovery slice(s) available"},
        {"cut inside slice 5", [](auto& p) { std::filesystem::resize_file(p, 5 * kRepairSlice + 10); }, true,
         5 * kRepairSlice + 10, 1, 5,
         "repair needed and possible: 6 slice(s) damaged or missing, 11 recovery slice(s) available"},
        {"one byte changed", [](auto& p) { damage(p, 3000, 1); }, true, 10340, 1, 0,
         "repair needed and possible: 1 slice(s) damaged or missing, 11 recovery slice(s) available"},
        {"extra bytes", [](auto& p) { std::filesystem::resize_file(p, 10340 + 7); }, true, 10347, 0, 0,
         "repair needed and possible: 0 slice(s) damaged or missing, 11 recovery slice(s) available"},
    };
    for (const auto& c : cases) {
        writeBytes(file(), data_);
        c.change(file());
        const VerifyReport report = verify(set(), dir_.path(), {});
        SCOPED_TRACE(c.what);
        ASSERT_EQ(report.files.size(), 1u);
        const FileStatus& status = report.files[0];
        EXPECT_EQ(status.exists, c.exists);
        EXPECT_EQ(status.intact, std::string(c.what) == "intact");
        EXPECT_EQ(status.actualSize, c.actualSize);
        EXPECT_EQ(status.expectedSize, 10340u);
        EXPECT_EQ(status.slices.size(), 11u);
        EXPECT_EQ(status.damagedSlices, c.damaged);
        EXPECT_EQ(status.missingSlices, c.missing);
        // A slice is counted under exactly one state, so the three add up to 11 even when the file
        // is gone.
        EXPECT_EQ(status.goodSlices + status.damagedSlices + status.missingSlices, 11u);
        EXPECT_EQ(report.summary, c.summary);
        EXPECT_EQ(report.repairPossible, !report.allIntact);
    }
}

// A recovery slice with damaged data: a verification that hashes every recovery
// packet finds it damaged and leaves it out of the count; one whose caller has
// checked the set's bytes by other means takes it unhashed. Either way the data
// file is judged slice by slice.
TEST_F(OwnSet, RecoverySlicesAreHashedUnlessTheCallerVouchesForTheSet) {
    const std::vector<VolumePlan> plan = planVolumes("data.bin", 11);
    const std::uint64_t indexBytes = std::filesystem::file_size(set());
    // The sum goes past as many leading bytes as the index file holds, then past the recovery
    // packet's header and its 4-byte exponent, to byte 10 of the slice data. The packet can still
    // be read, but its hash no longer fits.
    damage(dir_ / plan[2].fileName, indexBytes + kPacketHeaderSize + 4 + 10, 1);
    // Hashing finds the one bad packet and leaves 10 of the 11 slices; without hashing the bad one
    // is counted as available and no damage is reported.
    const struct {
        RecoveryCheck check;
        std::uint64_t damagedPackets, available;
    } cases[] = {{RecoveryCheck::whenRead, 1, 10}, {RecoveryCheck::whenUsed, 0, 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.check == RecoveryCheck::whenRead ? "hashed" : "vouched for");
        writeBytes(file(), data_);
        VerifyReport report = verify(set(), dir_.path(), {}, c.check);
        // allIntact speaks of the data files, so a damaged recovery packet does not clear it.
        EXPECT_TRUE(report.allIntact);
        EXPECT_EQ(report.damagedPackets, c.damagedPackets);
        EXPECT_EQ(report.recoverySlicesAvailable, c.available);
        damage(file(), 5000, 1);
        report = verify(set(), dir_.path(), {}, c.check);
        EXPECT_FALSE(report.allIntact);
        ASSERT_EQ(report.files.size(), 1u);
        EXPECT_EQ(report.files[0].damagedSlices, 1u);
    }
}

// MD5 is most of a verification's work: an intact file is hashed once, as a
// whole, and every packet of the set once; a damaged file is hashed again slice
// by slice to find its damage.
// Every byte of the data is hashed once (the last slice with its zero
// padding), intact or damaged, on all threads and on one.
TEST_F(OwnSet, EveryByteIsHashedOnceIntactOrDamaged) {
    // The hashing expected for the set files: a PAR2 packet's MD5 covers it from the set id on,
    // which leaves out the first 32 bytes (magic, length and the hash itself).
    std::uint64_t packetBytes = 0;
    for (const auto& path : par2FilesIn(dir_.path())) {
        const auto bytes = readBytes(path);
        for (const Packet& packet : scanPackets(bytes.data(), bytes.size()))
            packetBytes += packet.header.length - 32;
    }
    // The last slice is hashed at full length, 100 bytes and 924 zeros, so the data counts as 11 *
    // 1024 = 11264 bytes rather than 10340. The exact figure leaves no room for a second pass,
    // such as one for the hash of the whole file.
    const std::uint64_t once = 11 * kRepairSlice + packetBytes;
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "intact");
        if (damaged) damage(file(), 6 * kRepairSlice + 5, 1);
        // bytesHashed is a running total, so the cost of a verify is the difference around it.
        // Hashing anything else in between would spoil the figure.
        std::uint64_t before = Md5::bytesHashed();
        VerifyReport report = verify(set(), dir_.path(), {});
        ASSERT_EQ(report.files.size(), 1u);
        EXPECT_EQ(report.files[0].damagedSlices, damaged ? 1u : 0u);
        EXPECT_EQ(Md5::bytesHashed() - before, once);
        std::thread one([&] {
            test::confineThisThreadToOneProcessor();
            before = Md5::bytesHashed();
            report = verify(set(), dir_.path(), {});
        });
        one.join();
        ASSERT_EQ(report.files.size(), 1u);
        EXPECT_EQ(report.files[0].damagedSlices, damaged ? 1u : 0u);
        EXPECT_EQ(Md5::bytesHashed() - before, once);
    }
}

// Two files of three checking tasks each, made by par2: damage in any task's
// slices, or none, gets par2's verdict, on all threads and on one.
TEST(Par2MadeFiles, DamageInAnyBlockGetsPar2sVerdict) {
    constexpr std::uint64_t kBigSlice = 65536;
    constexpr std::size_t kBytes = (20u << 20) + 100;  // blocks of 8, 8 and 4 MiB; 321 slices
    test::TempDir dir;
    const std::vector<std::string> names{"a.bin", "b.bin"};
    for (std::size_t i = 0; i < names.size(); ++i) writeBytes(dir / names[i], randomBytes(kBytes, 90 + i));
    ASSERT_EQ(
        runPar2("create", {"-s" + std::to_string(kBigSlice), "-c8"}, dir.path(), dir / "set.par2", names)
            .status,
        0);
    const auto pristine = readBytes(dir / "a.bin");
    // The offsets of a case lie in different slices, so their number is also the number of damaged
    // slices. With blocks of 8 MiB, (8 << 20) + 5 is in slice 128 of the second block, 17 << 20 in
    // slice 272 of the third, and kBytes - 1 in the last slice, 320.
    const struct {
        const char* what;
        std::vector<std::uint64_t> offsets;  // in a.bin
    } cases[] = {
        {"intact", {}},
        {"first block", {100}},
        {"middle block", {(8u << 20) + 5}},
        {"last slice", {kBytes - 1}},
        {"first and last blocks", {0, (17u << 20)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = pristine;
        for (const std::uint64_t offset : c.offsets) bytes[offset] ^= 0x40;
        writeBytes(dir / "a.bin", bytes);
        // par2 exits with 0 when the files are intact and with 1 when a repair is needed and
        // possible, the two verdicts compared below.
        const auto theirs = runPar2("verify", {}, dir.path(), dir / "set.par2");
        auto expectSame = [&](const VerifyReport& ours) {
            EXPECT_EQ(ours.allIntact, theirs.status == 0);
            EXPECT_EQ(ours.repairPossible, theirs.status == 1);
            ASSERT_EQ(ours.files.size(), 2u);
            // A PAR2 set orders its files by id, not by name or as given, so a.bin has to be
            // looked up.
            const FileStatus& a = ours.files[0].name == "a.bin" ? ours.files[0] : ours.files[1];
            EXPECT_EQ(a.damagedSlices, c.offsets.size());
            for (const std::uint64_t offset : c.offsets)
                EXPECT_EQ(a.slices[offset / kBigSlice], SliceState::damaged) << offset;
        };
        expectSame(verify(dir / "set.par2", dir.path(), {}, RecoveryCheck::whenUsed));
        // The report is compared after the join, on the test's own thread, where the SCOPED_TRACE
        // texts apply.
        VerifyReport confined;
        std::thread one([&] {
            test::confineThisThreadToOneProcessor();
            confined = verify(dir / "set.par2", dir.path(), {}, RecoveryCheck::whenUsed);
        });
        one.join();
        SCOPED_TRACE("one thread");
        expectSame(confined);
    }
}

// A set's check made in the same read as another pass over its file: every
// byte is handed over in order, whatever the verdict, and the verdict is
// par2's, on all threads and on one; a set the check cannot settle is left to
// verify.
TEST(CheckWhileReading, HandsOverEveryByteAndGivesPar2sVerdict) {
    constexpr std::uint64_t kBigSlice = 65536;
    constexpr std::size_t kBytes = (17u << 20) + 100;  // blocks of 8, 8 and 1 MiB; 273 slices
    test::TempDir dir;
    writeBytes(dir / "a.bin", randomBytes(kBytes, 17));
    ASSERT_EQ(runPar2("create", {"-s" + std::to_string(kBigSlice), "-c8"}, dir.path(), dir / "a.bin.par2",
                      {"a.bin"})
                  .status,
              0);
    const auto pristine = readBytes(dir / "a.bin");
    // The last two cases are ones the check cannot settle: the set does not describe a file b.bin,
    // or the file is 100 bytes shorter than described.
    const struct {
        const char* what;
        std::vector<std::uint64_t> offsets;  // damaged bytes
        std::string name = "a.bin";          // the file's name as the caller knows it
        std::uint64_t cut = 0;               // bytes missing from its end
    } cases[] = {
        {"intact", {}},
        {"first block", {100}},
        {"middle block", {(8u << 20) + 5}},
        {"partial last slice", {kBytes - 1}},
        {"another file's name", {}, "b.bin"},
        {"shorter than described", {}, "a.bin", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = pristine;
        for (const std::uint64_t offset : c.offsets) bytes[offset] ^= 0x40;
        bytes.resize(bytes.size() - c.cut);
        writeBytes(dir / "a.bin", bytes);
        const bool settled = c.name == "a.bin" && c.cut == 0;
        // Not compared when the case is unsettled: with the name b.bin, par2 still finds a.bin
        // intact while the check has to return no value.
        const bool theirs = runPar2("verify", {}, dir.path(), dir / "a.bin.par2").status == 0;
        auto check = [&] {
            const FileDescriptor fd(::open((dir / "a.bin").c_str(), O_RDONLY | O_CLOEXEC));
            std::vector<std::uint8_t> handed;
            // No value means that the set could not settle the question; true and false are
            // verdicts. The bytes are expected in full in all three outcomes, as the caller's own
            // pass over the file depends on them.
            const std::optional<bool> intact =
                checkWhileReading(dir / "a.bin.par2", c.name, fd.get(), bytes.size(),
                                  [&](const std::uint8_t* data, std::size_t n) {
                                      handed.insert(handed.end(), data, data + n);
                                  });
            EXPECT_TRUE(handed == bytes) << "every byte, in order";
            EXPECT_EQ(intact.has_value(), settled);
            if (intact) {
                EXPECT_EQ(*intact, theirs);
            }
        };
        check();
        std::thread one([&] {
            test::confineThisThreadToOneProcessor();
            SCOPED_TRACE("one thread");
            check();
        });
        one.join();
    }
}

TEST_F(OwnSet, RepairRestoresMissingCutAndDamagedFiles) {
    // Losses of 11, 8 and 11 slices against 11 recovery slices: the cut to 3073 bytes keeps slices
    // 0 to 2, leaves one byte of slice 3 and loses the rest.
    const std::function<void(const std::filesystem::path&)> changes[] = {
        [](auto& p) { std::filesystem::remove(p); },
        [](auto& p) { std::filesystem::resize_file(p, 3 * kRepairSlice + 1); },
        [](auto& p) { damage(p, 0, 10340); },
    };
    // The file is not rewritten between rounds, so each change acts on what the repair before it
    // restored, and the last call below finds nothing left to do.
    for (const auto& change : changes) {
        change(file());
        const RepairReport report = repair(set(), dir_.path(), {});
        EXPECT_TRUE(report.success) << report.summary;
        EXPECT_EQ(report.repairedFiles, std::vector<std::string>{"data.bin"});
        EXPECT_EQ(sha256File(file()), original_);
    }
    const RepairReport again = repair(set(), dir_.path(), {});
    EXPECT_TRUE(again.success);
    EXPECT_EQ(again.summary, "nothing to repair");
    EXPECT_TRUE(again.repairedFiles.empty());
}

// Set files are read as a bounded stream of packets: a recovery volume of
// gigabytes (here a sparse one) costs no more memory than a small one.
TEST_F(OwnSet, AHugeVolumeCostsNoMoreMemoryThanTheSetNeeds) {
    // The name has the form of the set's own volumes, so it is read with them; the file holds
    // zeros and no packet.
    const std::filesystem::path huge = dir_ / "data.bin.vol90+01.par2";
    { std::ofstream create(huge); }
    std::filesystem::resize_file(huge, std::uint64_t{2} << 30);
    damage(file(), 0, 3000);
    const VerifyReport report = verify(set(), dir_.path(), {});
    EXPECT_FALSE(report.allIntact);
    EXPECT_TRUE(report.repairPossible);
    const RepairReport repaired = repair(set(), dir_.path(), {});
    EXPECT_TRUE(repaired.success) << repaired.summary;
    EXPECT_EQ(sha256File(file()), original_);
    // ru_maxrss is the peak of the whole process, in kilobytes on Linux, so it also covers tests
    // run earlier in it. The limit is 512 MiB, a quarter of the volume: loading the volume whole
    // would exceed it.
    rusage usage{};
    ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 512 * 1024) << "peak resident kilobytes";
}

TEST_F(OwnSet, RepairNeedsAsManyRecoverySlicesAsLostSlices) {
    // Keep only the volumes holding exponents 0 to 2.
    for (const auto& path : par2FilesIn(dir_.path())) {
        const std::string name = path.filename().string();
        if (name != "data.bin.par2" && name != "data.bin.vol00+01.par2" && name != "data.bin.vol01+02.par2")
            std::filesystem::remove(path);
    }
    // Four lost slices against exponents 0, 1 and 2: one short, so repair has to refuse and leave
    // the damaged file as it is. Further down, three lost slices are exactly enough.
    damage(file(), 0, 4 * kRepairSlice);
    const auto damaged = sha256File(file());
    const RepairReport refused = repair(set(), dir_.path(), {});
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.summary,
              "repair not possible: 4 slice(s) need recovery but only 3 recovery slice(s) are available");
    EXPECT_EQ(sha256File(file()), damaged);

    writeBytes(file(), data_);
    damage(file(), 0, 3 * kRepairSlice);
    std::vector<double> seen;
    const RepairReport exact = repair(set(), dir_.path(), [&](double f) { seen.push_back(f); });
    EXPECT_TRUE(exact.success) << exact.summary;
    EXPECT_EQ(exact.summary, "recovered 3 slice(s)");
    EXPECT_EQ(sha256File(file()), original_);
    ASSERT_FALSE(seen.empty());
    EXPECT_DOUBLE_EQ(seen.back(), 1.0);
}

// A recovery slice whose packet is intact but whose content is wrong.
void forgeRecoverySlice(const std::filesystem::path& volume, std::uint32_t exponent) {
    auto bytes = readBytes(volume);
    const auto packets = scanPackets(bytes.data(), bytes.size());
    std::vector<std::uint8_t> rebuilt;
    for (const Packet& packet : packets) {
        std::vector<std::uint8_t> body = packet.body;
        // The body starts with the 4-byte exponent, so byte 10 is byte 6 of the slice data and the
        // exponent stays as it was.
        if (packet.isType(kTypeRecovery) && parseRecoverySlice(packet).exponent == exponent) body[10] ^= 1;
        // Encoding the packet again gives it a hash that fits the changed body, so the packet
        // check passes and the error shows only in the hash of the rebuilt file.
        const auto encoded = encodePacket(packet.header.setId, packet.header.type, body);
        rebuilt.insert(rebuilt.end(), encoded.begin(), encoded.end());
    }
    writeBytes(volume, rebuilt);
}

TEST_F(OwnSet, RepairUsesTheLowestExponentsAndWritesNothingOnAHashMismatch) {
    // One lost slice needs one recovery slice. Exponent 1 is forged and 0 is good, so success
    // shows that 0 was used.
    damage(file(), 2 * kRepairSlice, 1);
    forgeRecoverySlice(dir_ / "data.bin.vol01+02.par2", 1);
    const RepairReport lowest = repair(set(), dir_.path(), {});
    EXPECT_TRUE(lowest.success) << lowest.summary;
    EXPECT_EQ(sha256File(file()), original_);

    damage(file(), 2 * kRepairSlice, 1);
    const auto damaged = sha256File(file());
    // Now the lowest exponent is forged as well. Its packet looks intact, so the slice is computed
    // and counted as recovered, but the rebuilt file fails its recorded hash and must not replace
    // the damaged one.
    forgeRecoverySlice(dir_ / "data.bin.vol00+01.par2", 0);
    const RepairReport refused = repair(set(), dir_.path(), {});
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.summary,
              "repair produced data that does not match the recorded hash for data.bin; nothing was written");
    EXPECT_EQ(refused.slicesRecovered, 1u);
    EXPECT_EQ(sha256File(file()), damaged);
}

// A file whose slices are all good but whose length is wrong gets its described
// length back, rather than a "nothing to repair" that leaves it wrong.
TEST(Par2Repair, RestoresTheDescribedLength) {
    test::TempDir dir;
    auto data = randomBytes(5 * kRepairSlice + 300, 9);
    // The file is 5420 bytes, its last slice 300 bytes of which 200 are zeros. Cutting 150 takes
    // away only zeros, and the padding that fills a short slice puts the same zeros back, so the
    // slice checksum still fits.
    std::memset(data.data() + data.size() - 200, 0, 200);  // a tail of zeros
    writeBytes(dir / "data.bin", data);
    createFromBytes(data, "data.bin", dir / "data.bin.par2", {.sliceSize = kRepairSlice}, {});
    const std::string original = sha256File(dir / "data.bin");
    const struct {
        const char* what;
        std::uint64_t size;
    } cases[] = {{"extra bytes", data.size() + 1000}, {"zero tail cut", data.size() - 150}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(dir / "data.bin", data);
        std::filesystem::resize_file(dir / "data.bin", c.size);
        const VerifyReport before = verify(dir / "data.bin.par2", dir.path(), {});
        EXPECT_FALSE(before.allIntact);
        EXPECT_EQ(before.slicesNeedingRepair, 0u);
        const RepairReport report = repair(dir / "data.bin.par2", dir.path(), {});
        EXPECT_TRUE(report.success);
        EXPECT_EQ(report.summary, "restored the described length of 1 file(s)");
        EXPECT_EQ(report.repairedFiles, std::vector<std::string>{"data.bin"});
        EXPECT_EQ(sha256File(dir / "data.bin"), original);
        EXPECT_TRUE(verify(dir / "data.bin.par2", dir.path(), {}).allIntact);
    }
}

// Hand-made sets: what a foreign or forged set may hold.
class CraftedSet : public ::testing::Test {
protected:
    // Packets go to the file in the order of these calls, which matters because the first main
    // packet decides whose packets count after it.
    void add(const PacketType& type, const std::vector<std::uint8_t>& body, const Id16& setId = kSetId) {
        const auto packet = encodePacket(setId, type, body);
        bytes_.insert(bytes_.end(), packet.begin(), packet.end());
    }
    // The length is given apart from the content so that a test can claim a false one. The file id
    // is computed from what is claimed, so the packet is consistent in itself.
    FileDescriptionPacket describe(const std::string& name, std::uint64_t length,
                                   const std::vector<std::uint8_t>& content = {}) {
        FileDescriptionPacket d;
        d.name = name;
        d.length = length;
        d.fileHash = Md5::of(content.data(), content.size());
        d.hash16k = Md5::of(content.data(), std::min<std::size_t>(content.size(), 16384));
        d.fileId = computeFileId(d.hash16k, d.length, d.name);
        return d;
    }
    void addMain(std::uint64_t sliceSize, std::vector<Id16> ids) {
        MainPacket main;
        main.sliceSize = sliceSize;
        main.recoverableFileIds = std::move(ids);
        add(kTypeMain, buildMainBody(main));
    }
    // Writes the packets added so far, runs repair or verify and returns the ToolError's message,
    // or an empty string if nothing was thrown. bytes_ is kept, so a second call meets the same
    // set.
    std::string errorOf(bool runRepair) {
        writeBytes(dir_ / "set.par2", bytes_);
        try {
            if (runRepair)
                repair(dir_ / "set.par2", dir_.path(), {});
            else
                verify(dir_ / "set.par2", dir_.path(), {});
        } catch (const ToolError& e) {
            return e.what();
        }
        return "";
    }

    static constexpr Id16 kSetId = {7, 7, 7};
    test::TempDir dir_;
    std::vector<std::uint8_t> bytes_;
};

TEST_F(CraftedSet, RefusesUnusableSets) {
    // No packet has been added, so the set file exists but is empty; once the file is removed, the
    // message has to be a different one.
    EXPECT_EQ(errorOf(false), "PAR2 set has no readable main packet: " + (dir_ / "set.par2").string());
    std::filesystem::remove(dir_ / "set.par2");
    try {
        verify(dir_ / "set.par2", dir_.path(), {});
        FAIL();
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()), "no PAR2 files found for " + (dir_ / "set.par2").string());
    }
    const auto undescribed = describe("data.bin", 10);
    // The main packet lists the id, but no description is added for it. Verify and repair both
    // refuse, in their own words.
    addMain(4, {undescribed.fileId});
    EXPECT_EQ(errorOf(false), "PAR2 set names a file it does not describe");
    EXPECT_EQ(errorOf(true),
              "PAR2 main packet names a file with no description packet; the set is incomplete");
}

TEST_F(CraftedSet, RefusesNamesOutsideTheDataFolder) {
    for (const char* name : {"../escape", "sub/file", ".", ".."}) {
        // Starts a new set for each name; otherwise the first main packet, with the first name,
        // would decide the later rounds too.
        bytes_.clear();
        const auto d = describe(name, 10);
        addMain(4, {d.fileId});
        add(kTypeFileDesc, buildFileDescriptionBody(d));
        const std::string error = errorOf(false);
        EXPECT_NE(error.find("not a plain file name"), std::string::npos) << name << ": " << error;
        EXPECT_EQ(errorOf(true), error) << name;
    }
}

TEST_F(CraftedSet, ForgedLengthsAllocateNothing) {
    // A described length far beyond what PAR2 can number.
    const auto huge = describe("data.bin", 1ull << 62);
    // 2^62 bytes in slices of 4 are 2^60 slices, a count that must be refused before memory is
    // sized by it.
    addMain(4, {huge.fileId});
    add(kTypeFileDesc, buildFileDescriptionBody(huge));
    EXPECT_NE(errorOf(false).find("more than the 32768 PAR2 allows"), std::string::npos);
    EXPECT_EQ(errorOf(true), errorOf(false));

    // A slice size of almost 2^64 bytes over a 3-byte file: checked, and refused for
    // repair, without materialising a slice.
    bytes_.clear();
    writeBytes(dir_ / "data.bin", {1, 2, 3});
    const auto d = describe("data.bin", 5, {1, 2, 3, 4, 5});
    // 2^64 - 4 is a multiple of 4, as PAR2 asks of a slice size. Rounding up by adding the size
    // less one would wrap around, as 5 + (2^64 - 4) - 1 gives 0, yet the file has to count as one
    // slice.
    addMain(0xFFFFFFFFFFFFFFFCull, {d.fileId});
    add(kTypeFileDesc, buildFileDescriptionBody(d));
    IfscPacket ifsc;
    ifsc.fileId = d.fileId;
    ifsc.checksums = {{Md5Digest{}, 0}};
    add(kTypeIfsc, buildIfscBody(ifsc));
    add(kTypeRecovery, buildRecoverySliceBody({0, {1, 2, 3, 4}}));  // not one slice long
    writeBytes(dir_ / "set.par2", bytes_);
    const VerifyReport report = verify(dir_ / "set.par2", dir_.path(), {});
    EXPECT_EQ(report.slicesNeedingRepair, 1u);
    // Verify counts the recovery packet because it is intact; repair, below, also needs its data
    // to be one slice long, and 4 bytes are not, so it finds 0.
    EXPECT_EQ(report.recoverySlicesAvailable, 1u);
    EXPECT_TRUE(report.repairPossible);
    const RepairReport repaired = repair(dir_ / "set.par2", dir_.path(), {});
    EXPECT_FALSE(repaired.success);
    EXPECT_EQ(repaired.summary,
              "repair not possible: 1 slice(s) need recovery but only 0 recovery slice(s) are available");
}

TEST_F(CraftedSet, FirstMainDecidesTheSetAndEmptyFilesNeedNoSlices) {
    const auto empty = describe("empty.bin", 0);
    const Id16 otherSet = {9};
    // Before the Main packet any set's packets are taken; after it only its own.
    add(kTypeFileDesc, buildFileDescriptionBody(empty), otherSet);
    addMain(4, {empty.fileId});
    // The description above bears another set's id and is taken because it precedes the main
    // packet; this creator follows the main packet and is ignored, so "own" is reported.
    add(kTypeCreator, buildCreatorBody("foreign"), otherSet);
    add(kTypeCreator, buildCreatorBody("own"));
    writeBytes(dir_ / "set.par2", bytes_);

    VerifyReport report = verify(dir_ / "set.par2", dir_.path(), {});
    EXPECT_EQ(report.creator, "own");
    ASSERT_EQ(report.files.size(), 1u);
    EXPECT_FALSE(report.files[0].exists);
    EXPECT_FALSE(report.allIntact);
    // A file of length 0 has no slices to lose, so its absence shows in exists and allIntact
    // instead.
    EXPECT_TRUE(report.files[0].slices.empty());
    // A missing empty file is recreated empty.
    const RepairReport repaired = repair(dir_ / "set.par2", dir_.path(), {});
    EXPECT_TRUE(repaired.success) << repaired.summary;
    EXPECT_TRUE(std::filesystem::exists(dir_ / "empty.bin"));
    EXPECT_EQ(std::filesystem::file_size(dir_ / "empty.bin"), 0u);
    report = verify(dir_ / "set.par2", dir_.path(), {});
    EXPECT_TRUE(report.allIntact) << report.summary;
}

}  // namespace
}  // namespace tvn::par2
