// Sets this codec writes, read and repaired by Debian's par2, and sets par2
// writes, verified and repaired by this codec.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "par2/create.h"
#include "par2/repair.h"
#include "par2/set_reader.h"
#include "par2/verify.h"
#include "par2_fixtures.h"

namespace tvn::par2 {
namespace {

using namespace fixtures;

// One size of data file and the slice size to cut it with; `what` labels the failures.
struct Shape {
    const char* what;
    std::size_t bytes;
    std::uint64_t sliceSize;
};

// 1 byte, k × S and k × S + 1 bytes.
const Shape kShapes[] = {
    {"one byte", 1, 4096},
    {"whole slices", 20 * 65536, 65536},
    {"one byte past whole slices", 20 * 65536 + 1, 65536},
};

// Bare names without the folder, so that sets written to different temporary folders can be
// compared directly. The order is the one par2FilesIn gives.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& file : par2FilesIn(folder)) names.push_back(file.filename().string());
    return names;
}

TEST(Par2Interop, OurSetsAreIdenticalAtAnyThreadCountAndMatchPar2Packets) {
    ASSERT_TRUE(test::haveTool("par2"));
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.what);
        test::TempDir one, sixteen, theirs;
        // The second argument acts as the seed: the same pair gives the same bytes, so the data is
        // repeatable and differs from shape to shape.
        const auto data = randomBytes(shape.bytes, shape.bytes);
        for (const auto* dir : {&one, &sixteen, &theirs}) writeBytes(*dir / "data.bin", data);
        createFromBytes(data, "data.bin", one / "data.bin.par2", {.sliceSize = shape.sliceSize, .threads = 1},
                        {});
        createFromBytes(data, "data.bin", sixteen / "data.bin.par2",
                        {.sliceSize = shape.sliceSize, .threads = 16}, {});
        const auto ours = par2FilesIn(one.path());
        ASSERT_EQ(namesIn(one.path()), namesIn(sixteen.path()));
        for (const auto& file : ours)
            EXPECT_EQ(readBytes(file), readBytes(sixteen / file.filename().string())) << file;
        // One byte makes one source slice and so one recovery slice: an index file and a single
        // volume starting at exponent 0 with a count of 1.
        if (shape.bytes == 1) {
            EXPECT_EQ(namesIn(one.path()),
                      (std::vector<std::string>{"data.bin.par2", "data.bin.vol0+1.par2"}));
        }

        // par2 must accept the set as it stands, with exit status 0 for intact data.
        const auto verified = runPar2("verify", {}, one.path(), one / "data.bin.par2");
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

        // -s gives par2 the same slice size and -r100 asks for as many recovery slices as there
        // are source slices, so both sets cover comparable exponents.
        const auto created = runPar2("create", {"-s" + std::to_string(shape.sliceSize), "-r100"},
                                     theirs.path(), theirs / "data.bin.par2", {"data.bin"});
        ASSERT_EQ(created.status, 0) << created.out << created.err;
        // Packet bodies are compared here instead of whole files, because the Creator packet
        // carries the name of the program that wrote the set and so differs between the two.
        const SetBodies mine = bodiesOf(ours);
        const SetBodies par2 = bodiesOf(par2FilesIn(theirs.path()));
        for (const char* type : {"Main", "FileDesc", "IFSC"}) {
            ASSERT_TRUE(par2.byType.contains(type)) << type;
            EXPECT_EQ(mine.byType.at(type), par2.byType.at(type)) << type;
        }
        // Without this check an empty set from par2 would let the loop below pass with nothing
        // compared.
        ASSERT_FALSE(par2.recovery.empty());
        // The count of recovery slices equals that of source slices, rounded up: 1 byte gives 1,
        // 20 × 65536 bytes give 20, and one byte more gives 21.
        EXPECT_EQ(mine.recovery.size(), (shape.bytes + shape.sliceSize - 1) / shape.sliceSize);
        // Each exponent par2 wrote must be present here with the same bytes. Equal bytes for equal
        // exponents mean that recovery slices from either program can be used alike.
        for (const auto& [exponent, body] : par2.recovery) {
            ASSERT_TRUE(mine.recovery.contains(exponent)) << exponent;
            EXPECT_EQ(mine.recovery.at(exponent), body) << "recovery slice " << exponent;
        }
    }
}

// Past 8 MiB the file is read in several ranges, and with more than 256
// recovery slices of more than 4 KiB the arithmetic is split into several
// blocks of recovery slices and several tiles, the last of each partial: the
// set must not depend on that split nor on the thread count.
TEST(Par2Interop, LargeSetsAreIdenticalAtAnyThreadCountAndMatchPar2) {
    ASSERT_TRUE(test::haveTool("par2"));
    // 9 MiB + 5 bytes is 9437189, which fills 575 slices of 16388 bytes and leaves 14089 bytes for
    // a last one, 576 in all. The slice size is 4 × 4096 + 4, a multiple of 4 as PAR2 requires,
    // but not a whole number of 4 KiB.
    constexpr std::size_t kBytes = (9u << 20) + 5;
    constexpr std::uint64_t kSlice = 16388;
    test::TempDir one, seven, theirs;
    const auto data = randomBytes(kBytes, 36);
    for (const auto* dir : {&one, &seven, &theirs}) writeBytes(*dir / "data.bin", data);
    createFromBytes(data, "data.bin", one / "data.bin.par2", {.sliceSize = kSlice, .threads = 1}, {});
    // This set is made from the file on disk and the one above from bytes in memory, so equal
    // output ties the two entry points together as well as the thread counts.
    create(seven / "data.bin", seven / "data.bin.par2", {.sliceSize = kSlice, .threads = 7}, {});
    const auto ours = par2FilesIn(one.path());
    ASSERT_EQ(namesIn(one.path()), namesIn(seven.path()));
    for (const auto& file : ours)
        EXPECT_EQ(readBytes(file), readBytes(seven / file.filename().string())) << file;
    const auto verified = runPar2("verify", {}, seven.path(), seven / "data.bin.par2");
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

    const auto created = runPar2("create", {"-s" + std::to_string(kSlice), "-r100"}, theirs.path(),
                                 theirs / "data.bin.par2", {"data.bin"});
    ASSERT_EQ(created.status, 0) << created.out << created.err;
    const SetBodies mine = bodiesOf(ours);
    const SetBodies par2 = bodiesOf(par2FilesIn(theirs.path()));
    // Rounding up gives (9437189 + 16387) / 16388 = 576 recovery slices.
    EXPECT_EQ(mine.recovery.size(), (kBytes + kSlice - 1) / kSlice);
    ASSERT_FALSE(par2.recovery.empty());
    for (const auto& [exponent, body] : par2.recovery) {
        ASSERT_TRUE(mine.recovery.contains(exponent)) << exponent;
        EXPECT_EQ(mine.recovery.at(exponent), body) << "recovery slice " << exponent;
    }
}

TEST(Par2Interop, Par2RepairsDamageInOurSets) {
    ASSERT_TRUE(test::haveTool("par2"));
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.what);
        test::TempDir dir;
        // The seed differs from the one in the comparison test, so the same shapes are tried with
        // other contents.
        const auto data = randomBytes(shape.bytes, shape.bytes + 7);
        writeBytes(dir / "data.bin", data);
        createFromBytes(data, "data.bin", dir / "data.bin.par2", {.sliceSize = shape.sliceSize, .threads = 4},
                        {});
        // Taken before the damage, this hash is what the file must return to.
        const std::string original = sha256File(dir / "data.bin");
        // 1 MiB overwritten (the whole file when it is smaller).
        damage(dir / "data.bin", shape.bytes > (1u << 20) ? 200000 : 0, 1u << 20);
        // If the damage left the file unchanged, the repair below would pass without having done
        // anything.
        ASSERT_NE(sha256File(dir / "data.bin"), original);
        // In the larger shapes the damage covers bytes 200000 to 1248575, which touches slices 3
        // to 19. Those 17 are within the 20 or 21 recovery slices that the set carries.
        const auto repaired = runPar2("repair", {}, dir.path(), dir / "data.bin.par2");
        EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
        EXPECT_EQ(sha256File(dir / "data.bin"), original);
    }
}

// A set made by par2 over several files, with recovery exponents starting at
// 100, read without its index file and with damaged packets.
class Par2MadeSet : public ::testing::Test {
protected:
    // Writes the three files, notes their hashes and has par2 build the set. A failed ASSERT here
    // keeps the test body from running on a half-made set.
    void SetUp() override {
        ASSERT_TRUE(test::haveTool("par2"));
        files_ = {{"alpha.bin", 200000}, {"beta.bin", 5000}, {"gamma.bin", 70001}};
        std::vector<std::string> names;
        for (const auto& [name, size] : files_) {
            writeBytes(dir_ / name, randomBytes(size, size));
            hashes_[name] = sha256File(dir_ / name);
            names.push_back(name);
        }
        const auto created =
            runPar2("create", {"-s4096", "-r40", "-f100"}, dir_.path(), dir_ / "set.par2", names);
        ASSERT_EQ(created.status, 0) << created.out << created.err;
    }

    // Compares the files on disk with the hashes taken before the set was made, not with anything
    // the repair reports about itself.
    void expectOriginals() {
        for (const auto& [name, size] : files_) EXPECT_EQ(sha256File(dir_ / name), hashes_[name]) << name;
    }

    test::TempDir dir_;
    std::vector<std::pair<std::string, std::size_t>> files_;
    // SHA-256 of each file by name, filled by SetUp before a test does any damage.
    std::map<std::string, std::string> hashes_;
};

TEST_F(Par2MadeSet, VerifiesIntactFilesOfSeveralNames) {
    const VerifyReport report = verify(dir_ / "set.par2", dir_.path(), {});
    EXPECT_TRUE(report.allIntact) << report.summary;
    EXPECT_EQ(report.summary, "all files intact");
    ASSERT_EQ(report.files.size(), 3u);
    // 49 + 2 + 18 source slices at 40 %.
    EXPECT_EQ(report.recoverySlicesAvailable, 28u);
    EXPECT_FALSE(report.creator.empty());
    // Repairing an intact set must count as success and say that there was nothing to do.
    const RepairReport repaired = repair(dir_ / "set.par2", dir_.path(), {});
    EXPECT_TRUE(repaired.success);
    EXPECT_EQ(repaired.summary, "nothing to repair");
}

TEST_F(Par2MadeSet, RepairsWithoutTheIndexFile) {
    // The calls below still name this file although it is gone; the set has to be found through
    // its volumes.
    std::filesystem::remove(dir_ / "set.par2");
    damage(dir_ / "alpha.bin", 10000, 9000);                  // slices 2 to 4
    std::filesystem::remove(dir_ / "beta.bin");               // both slices
    std::filesystem::resize_file(dir_ / "gamma.bin", 60000);  // slice 14 cut, 15 to 17 gone
    const VerifyReport report = verify(dir_ / "set.par2", dir_.path(), {});
    EXPECT_FALSE(report.allIntact);
    EXPECT_TRUE(report.repairPossible);
    // Three slices of alpha.bin, two of beta.bin and four of gamma.bin make 9, well within the 28
    // recovery slices.
    EXPECT_EQ(report.slicesNeedingRepair, 9u);
    // beta.bin is the file that was removed, so this check counts on it being second in the
    // report.
    EXPECT_FALSE(report.files[1].exists);

    const RepairReport repaired = repair(dir_ / "set.par2", dir_.path(), {});
    EXPECT_TRUE(repaired.success) << repaired.summary;
    EXPECT_EQ(repaired.slicesRecovered, 9u);
    EXPECT_EQ(repaired.summary, "recovered 9 slice(s)");
    // All three files had to be rebuilt: one overwritten in part, one missing and one cut short.
    EXPECT_EQ(repaired.repairedFiles.size(), 3u);
    expectOriginals();
}

// Named by any one of its volumes, with the index lost, the set is the whole
// set: the volume's stem finds its siblings, as par2 finds them.
TEST_F(Par2MadeSet, AnyVolumeNamesTheWholeSetWhenTheIndexIsLost) {
    std::filesystem::remove(dir_ / "set.par2");
    damage(dir_ / "alpha.bin", 10000, 9000);
    std::vector<std::filesystem::path> volumes;
    // A directory is listed in no fixed order, so the volume used for the repair below may be any
    // of them. That is fine, as each has been shown to find the whole set.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
        if (entry.path().filename().string().starts_with("set.vol")) volumes.push_back(entry.path());
    ASSERT_GE(volumes.size(), 3u);
    for (const auto& volume : volumes) {
        const VerifyReport report = verify(volume, dir_.path(), {});
        // All 28 slices must be counted whichever volume is named; a reader that opened just the
        // named volume would see fewer.
        EXPECT_EQ(report.recoverySlicesAvailable, 28u) << volume;
        EXPECT_TRUE(report.repairPossible) << volume;
    }
    const RepairReport repaired = repair(volumes.back(), dir_.path(), {});
    EXPECT_TRUE(repaired.success) << repaired.summary;
    expectOriginals();
}

// par2's own reckoning of a set's data blocks: "You have X out of Y data blocks
// available." when something is wrong; every block when nothing is.
struct Par2Verdict {
    // Stays −1 until a result is filled in, a value outside the 0 to 2 that the tests accept.
    int status = -1;
    std::uint64_t available = 0;
};

Par2Verdict par2Verdict(const std::filesystem::path& folder, const std::filesystem::path& setFile,
                        std::uint64_t allBlocks) {
    // -B names the folder that the data files are looked up in, and -t1 keeps par2 to one thread.
    std::vector<std::string> argv = {"par2", "verify", "-t1", "-B" + folder.string(), setFile.string()};
    const auto result = test::runCommand(argv);
    // Starts from all blocks because par2 prints no count for an intact set; the search below
    // replaces the number when the line is there.
    Par2Verdict verdict{result.status, allBlocks};
    std::smatch match;
    static const std::regex kAvailable("You have ([0-9]+) out of ([0-9]+) data blocks available");
    if (std::regex_search(result.out, match, kAvailable)) verdict.available = std::stoull(match[1].str());
    return verdict;
}

// Whichever way the data files are checked (whole first, or slice by slice on
// one thread or many), the verdict is par2's: the same slices found good, and
// repair needed, possible or not alike. Damage to a recovery volume leaves the
// data's verdict alone.
TEST_F(Par2MadeSet, DamageIsCountedAsPar2CountsIt) {
    // Its bytes are kept so that each case can start with this volume whole, since one case
    // changes it.
    const std::filesystem::path volume = par2FilesIn(dir_.path()).back();
    const auto pristineVolume = readBytes(volume);
    const struct {
        const char* what;
        std::function<void(const std::filesystem::path&)> change;
    } cases[] = {
        {"intact", [](auto&) {}},
        {"one byte in a whole slice", [](auto& d) { damage(d / "alpha.bin", 10000, 1); }},
        {"one byte in the partial last slice", [](auto& d) { damage(d / "gamma.bin", 70000, 1); }},
        {"first and last slices",
         [](auto& d) {
             // The file is 200000 bytes long, so this damages the first byte and the very last,
             // which lies in the partial slice 48.
             damage(d / "alpha.bin", 0, 1);
             damage(d / "alpha.bin", 199999, 1);
         }},
        {"cut inside a slice", [](auto& d) { std::filesystem::resize_file(d / "gamma.bin", 60000); }},
        {"missing", [](auto& d) { std::filesystem::remove(d / "beta.bin"); }},
        {"too many lost", [](auto& d) { damage(d / "alpha.bin", 0, 40 * 4096); }},
        {"recovery volume damaged",
         [&](auto&) {
             auto bytes = pristineVolume;
             // A single flipped bit in the middle byte of the volume.
             bytes[bytes.size() / 2] ^= 1;
             writeBytes(volume, bytes);
         }},
    };
    constexpr std::uint64_t kBlocks = 49 + 2 + 18;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from whole files: the same size and seed recreate the same bytes,
        // which also brings back a file that an earlier case removed, cut or overwrote.
        for (const auto& [name, size] : files_) writeBytes(dir_ / name, randomBytes(size, size));
        writeBytes(volume, pristineVolume);
        c.change(dir_.path());
        const Par2Verdict theirs = par2Verdict(dir_.path(), dir_ / "set.par2", kBlocks);
        // par2 exits with 0 when all is intact, 1 when repair is needed and possible, and 2 when
        // it is needed and not possible. Any other status would mean that par2 gave no verdict to
        // compare with.
        ASSERT_GE(theirs.status, 0);
        ASSERT_LE(theirs.status, 2);
        auto expectSame = [&](const VerifyReport& ours) {
            std::uint64_t good = 0;
            for (const FileStatus& file : ours.files) good += file.goodSlices;
            EXPECT_EQ(good, theirs.available);
            EXPECT_EQ(ours.allIntact, theirs.status == 0);
            // repairPossible is expected to be true for status 1 alone, so it is false for an
            // intact set as well as for one past saving, such as alpha.bin with 40 slices lost
            // against 28 to recover from.
            EXPECT_EQ(ours.repairPossible, theirs.status == 1);
        };
        for (const RecoveryCheck check : {RecoveryCheck::whenRead, RecoveryCheck::whenUsed}) {
            SCOPED_TRACE(check == RecoveryCheck::whenRead ? "recovery hashed" : "recovery vouched for");
            // The damaged volume is tried only with its recovery slices hashed on reading; the
            // other mode is compared on cases whose volumes are whole.
            if (check == RecoveryCheck::whenUsed && std::string(c.what) == "recovery volume damaged")
                continue;
            expectSame(verify(dir_ / "set.par2", dir_.path(), {}, check));
            VerifyReport confined;
            // The confinement applies to the thread that asks for it, so a separate thread keeps
            // the rest of the test on all processors. `confined` is written there and may be read
            // only after the join.
            std::thread one([&] {
                test::confineThisThreadToOneProcessor();
                confined = verify(dir_ / "set.par2", dir_.path(), {}, check);
            });
            one.join();
            SCOPED_TRACE("one thread");
            expectSame(confined);
        }
    }
}

// A volume suffix is cut only when it has digits on both sides of a plus or a minus and something
// stands before it. So x.vol1-2.par2 gives x, while x.vol1+.par2 loses just its extension and
// .vol1+2.par2 is not reduced to an empty stem.
TEST(Par2SetStem, VolumesShareTheStemOfTheirIndex) {
    const struct {
        const char* name;
        const char* stem;
    } cases[] = {
        {"image.img.zst.part0003.par2", "image.img.zst.part0003"},
        {"image.img.zst.part0003.vol000+100.par2", "image.img.zst.part0003"},
        {"image.img.zst.part0003.vol63+11.par2", "image.img.zst.part0003"},
        {"x.vol1-2.par2", "x"},
        {"x.volume.par2", "x.volume"},
        {"x.vol+2.par2", "x.vol+2"},
        {"x.vol1+.par2", "x.vol1+"},
        {".vol1+2.par2", ".vol1+2"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(setStem(c.name), c.stem) << c.name;
}

TEST_F(Par2MadeSet, SkipsDamagedPacketsAndRepairs) {
    // Break the Main, File Description and slice checksum packets of the index,
    // and one recovery slice in a volume; the copies in the volumes stand in.
    auto index = readBytes(dir_ / "set.par2");
    // A byte is inverted every 997 bytes from offset 100 on, which spreads the damage over many
    // packets of the index.
    for (std::size_t offset = 100; offset < index.size(); offset += 997) index[offset] ^= 0xFF;
    writeBytes(dir_ / "set.par2", index);
    const std::filesystem::path largest = par2FilesIn(dir_.path()).back();
    auto volume = readBytes(largest);
    const auto recoveryType =
        std::search(volume.begin(), volume.end(), kTypeRecovery.begin(), kTypeRecovery.end());
    ASSERT_NE(recoveryType, volume.end());
    // The type field starts at byte 48 of a packet, so this is byte 148: past the 64-byte header
    // and the 4-byte exponent, in the slice data. The packet then no longer matches its hash.
    recoveryType[100] ^= 0x01;
    writeBytes(largest, volume);
    // Exactly five slices, 0 to 4, are lost.
    damage(dir_ / "gamma.bin", 0, 4096 * 5);

    const VerifyReport report = verify(dir_ / "set.par2", dir_.path(), {});
    EXPECT_GT(report.damagedPackets, 1u);
    EXPECT_EQ(report.slicesNeedingRepair, 5u);
    // One of the 28 recovery slices was broken above, and it must be left out instead of being
    // used for the repair.
    EXPECT_EQ(report.recoverySlicesAvailable, 27u);
    const RepairReport repaired = repair(dir_ / "set.par2", dir_.path(), {});
    EXPECT_TRUE(repaired.success) << repaired.summary;
    // Only the damaged file is rewritten; the intact ones must not appear in the list.
    EXPECT_EQ(repaired.repairedFiles, std::vector<std::string>{"gamma.bin"});
    expectOriginals();
    // par2 has the last word on the repaired data, although the index and one volume are still
    // damaged.
    const auto checked = runPar2("verify", {}, dir_.path(), dir_ / "set.par2");
    EXPECT_EQ(checked.status, 0) << checked.out;
}

}  // namespace
}  // namespace tvn::par2
