#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

#include "par2/create.h"
#include "par2/repair.h"
#include "par2/verify.h"
#include "par2_fixtures.h"
#include "support/test_support.h"

namespace tvn::par2 {
namespace {

using namespace fixtures;

constexpr std::uint64_t kSlice = 4096;

// Three files protected by one set that par2 made, the middle one ending inside
// a slice; each case damages copies of them and repairs with windows of a few
// slices, so lost slices fall in several windows and files, a file's hash has
// to stop short of its first lost slice, and a window holds slices of two files.
class StreamedRepair : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::haveTool("par2"));
        for (const auto& [name, size] : kFiles) {
            writeBytes(dir_ / name, randomBytes(size, size));
            originals_[name] = sha256File(dir_ / name);
        }
        // 12 + 9 + 16 source slices, 24 recovery slices.
        const auto created = runPar2("create", {"-s" + std::to_string(kSlice), "-c24"}, dir_.path(),
                                     dir_ / "set.par2", {"a.bin", "b.bin", "c.bin"});
        ASSERT_EQ(created.status, 0) << created.out << created.err;
        for (const auto& [name, size] : kFiles) pristine_[name] = readBytes(dir_ / name);
    }

    void restore() {
        for (const auto& [name, bytes] : pristine_) writeBytes(dir_ / name, bytes);
    }

    void expectRestored(const RepairReport& report, std::uint64_t lost) {
        ASSERT_TRUE(report.success) << report.summary;
        EXPECT_EQ(report.slicesRecovered, lost);
        for (const auto& [name, size] : kFiles) {
            EXPECT_EQ(sha256File(dir_ / name), originals_[name]) << name;
            EXPECT_FALSE(std::filesystem::exists(dir_ / (name + ".partial"))) << name;
        }
        const auto checked = runPar2("verify", {}, dir_.path(), dir_ / "set.par2");
        EXPECT_EQ(checked.status, 0) << checked.out;
    }

    static inline const std::vector<std::pair<std::string, std::size_t>> kFiles = {
        {"a.bin", 12 * kSlice}, {"b.bin", 8 * kSlice + 1001}, {"c.bin", 16 * kSlice}};
    test::TempDir dir_;
    std::map<std::string, std::string> originals_;
    std::map<std::string, std::vector<std::uint8_t>> pristine_;
};

TEST_F(StreamedRepair, LostSlicesInSeveralWindowsAndFilesComeBackExactly) {
    struct Damage {
        std::string file;
        std::size_t offset;
        std::size_t count;
    };
    struct Case {
        const char* what;
        std::vector<Damage> damage;
        std::vector<std::string> removed;
        std::vector<std::pair<std::string, std::size_t>> cut;  // file, new size
        std::uint64_t lost;
    };
    const std::vector<Case> cases = {
        {"first slice of one file, the middle of the next, the last of the third",
         {{"a.bin", 10, 1}, {"b.bin", 4 * kSlice + 7, kSlice}, {"c.bin", 16 * kSlice - 1, 1}},
         {},
         {},
         1 + 2 + 1},
        {"the short last slice of a file and slices on both sides of a window edge",
         {{"b.bin", 8 * kSlice + 5, 1}, {"c.bin", 2 * kSlice + 100, 2 * kSlice}},
         {},
         {},
         1 + 3},
        {"a file gone and another cut inside a slice", {}, {"b.bin"}, {{"c.bin", 13 * kSlice + 17}}, 9 + 3},
    };
    // One slice a window, three (not dividing the files' slices), and everything at once.
    for (const std::uint64_t window : {kSlice, 3 * kSlice + 5, std::uint64_t{1} << 30}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", window of " + std::to_string(window) + " bytes");
            restore();
            for (const Damage& d : c.damage) damage(dir_ / d.file, d.offset, d.count);
            for (const std::string& name : c.removed) std::filesystem::remove(dir_ / name);
            for (const auto& [name, size] : c.cut) std::filesystem::resize_file(dir_ / name, size);
            std::vector<double> seen;
            const RepairReport report = repairInWindows(
                dir_ / "set.par2", dir_.path(), [&](double f) { seen.push_back(f); }, window);
            expectRestored(report, c.lost);
            ASSERT_FALSE(seen.empty());
            EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
            EXPECT_DOUBLE_EQ(seen.back(), 1.0);
        }
    }
}

// Confined to one processor, the windows are computed on one thread: the
// result is the same bytes.
TEST_F(StreamedRepair, OneThreadGivesTheSameBytes) {
    damage(dir_ / "a.bin", 3 * kSlice, 5 * kSlice);
    damage(dir_ / "c.bin", 9 * kSlice + 9, 1);
    RepairReport report;
    std::thread confined([&] {
        test::confineThisThreadToOneProcessor();
        report = repairInWindows(dir_ / "set.par2", dir_.path(), {}, 2 * kSlice);
    });
    confined.join();
    expectRestored(report, 5 + 1);
}

// Recovery packets are checked when repair reads them: a damaged one gives way
// to the next exponent, a later copy stands in for a damaged first one, and a
// refusal counts only the intact ones.
class CheckedWhenUsed : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = randomBytes(10 * 1024 + 100, 5);
        writeBytes(file(), data_);
        createFromBytes(data_, "data.bin", set(), {.sliceSize = 1024, .threads = 2}, {});
        original_ = sha256File(file());
    }
    std::filesystem::path file() const { return dir_ / "data.bin"; }
    std::filesystem::path set() const { return dir_ / "data.bin.par2"; }

    // Flips a byte inside the data of the first recovery slice packet of the volume.
    static void spoilRecoveryData(const std::filesystem::path& volume) {
        auto bytes = readBytes(volume);
        static const char kType[] = "PAR 2.0\0RecvSlic";
        const auto at = std::search(bytes.begin(), bytes.end(), kType, kType + 16);
        ASSERT_NE(at, bytes.end());
        const std::size_t start = static_cast<std::size_t>(at - bytes.begin()) - 48;
        bytes[start + 64 + 4 + 100] ^= 0x40;
        writeBytes(volume, bytes);
    }

    // Keeps the index and the volumes named.
    void keepOnly(const std::vector<std::string>& volumes) {
        for (const auto& path : par2FilesIn(dir_.path())) {
            const std::string name = path.filename().string();
            if (name != "data.bin.par2" && std::find(volumes.begin(), volumes.end(), name) == volumes.end())
                std::filesystem::remove(path);
        }
    }

    test::TempDir dir_;
    std::vector<std::uint8_t> data_;
    std::string original_;
};

TEST_F(CheckedWhenUsed, ADamagedRecoverySliceGivesWayToTheNext) {
    spoilRecoveryData(dir_ / "data.bin.vol00+01.par2");
    damage(file(), 3 * 1024, 2 * 1024);
    const RepairReport report = repair(set(), dir_.path(), {});
    ASSERT_TRUE(report.success) << report.summary;
    EXPECT_EQ(sha256File(file()), original_);
}

TEST_F(CheckedWhenUsed, ALaterCopyStandsInForADamagedFirstOne) {
    keepOnly({"data.bin.vol00+01.par2"});
    std::filesystem::copy_file(dir_ / "data.bin.vol00+01.par2", dir_ / "data.bin.vol00+01.copy.par2");
    // Whichever copy is read first, one of them is damaged.
    spoilRecoveryData(dir_ / "data.bin.vol00+01.par2");
    damage(file(), 7 * 1024, 1);
    RepairReport report = repair(set(), dir_.path(), {});
    ASSERT_TRUE(report.success) << report.summary;
    EXPECT_EQ(sha256File(file()), original_);

    std::filesystem::remove(dir_ / "data.bin.vol00+01.par2");
    std::filesystem::copy_file(dir_ / "data.bin.vol00+01.copy.par2", dir_ / "data.bin.vol00+01.par2");
    spoilRecoveryData(dir_ / "data.bin.vol00+01.copy.par2");
    damage(file(), 7 * 1024, 1);
    report = repair(set(), dir_.path(), {});
    ASSERT_TRUE(report.success) << report.summary;
    EXPECT_EQ(sha256File(file()), original_);
}

TEST_F(CheckedWhenUsed, ARefusalCountsOnlyIntactRecoverySlices) {
    keepOnly({"data.bin.vol00+01.par2", "data.bin.vol01+02.par2"});  // exponents 0 to 2
    spoilRecoveryData(dir_ / "data.bin.vol01+02.par2");              // exponent 1
    // Three lost: the three packets look usable until read.
    damage(file(), 0, 3 * 1024);
    const auto damaged = sha256File(file());
    const RepairReport refused = repair(set(), dir_.path(), {});
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.summary,
              "repair not possible: 3 slice(s) need recovery but only 2 recovery slice(s) are available");
    EXPECT_EQ(sha256File(file()), damaged);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data.bin.partial"));
    // Four lost, more than the packets found: the count is still of intact ones.
    damage(file(), 5 * 1024, 1);
    EXPECT_EQ(repair(set(), dir_.path(), {}).summary,
              "repair not possible: 4 slice(s) need recovery but only 2 recovery slice(s) are available");
    // Verification still hashes every packet.
    EXPECT_EQ(verify(set(), dir_.path(), {}).recoverySlicesAvailable, 2u);
}

}  // namespace
}  // namespace tvn::par2
