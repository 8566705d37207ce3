#include "par2/create.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

#include "par2/create_columns.h"
#include "par2/verify.h"
#include "par2_fixtures.h"
#include "util/errors.h"

namespace tvn::par2 {
namespace {

using namespace fixtures;

std::string createError(std::size_t bytes, CreateOptions options, const test::TempDir& dir) {
    const std::vector<std::uint8_t> data(bytes, 1);
    try {
        createFromBytes(data, "data.bin", dir / "data.bin.par2", options, {});
    } catch (const ToolError& e) {
        return e.what();
    }
    return "";
}

TEST(Par2Create, VolumesDoubleTheirSliceCount) {
    const struct {
        std::uint32_t recovery;
        std::vector<std::string> names;
    } cases[] = {
        {1, {"c.vol0+1.par2"}},
        {2, {"c.vol0+1.par2", "c.vol1+1.par2"}},
        {5, {"c.vol0+1.par2", "c.vol1+2.par2", "c.vol3+2.par2"}},
        {100,
         {"c.vol000+001.par2", "c.vol001+002.par2", "c.vol003+004.par2", "c.vol007+008.par2",
          "c.vol015+016.par2", "c.vol031+032.par2", "c.vol063+037.par2"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const VolumePlan& v : planVolumes("c", c.recovery)) names.push_back(v.fileName);
        EXPECT_EQ(names, c.names) << c.recovery;
    }
    const auto plan = planVolumes("c", 2000);
    ASSERT_EQ(plan.size(), 11u);
    EXPECT_EQ(plan.front().fileName, "c.vol0000+0001.par2");
    EXPECT_EQ(plan.back().fileName, "c.vol1023+0977.par2");
}

TEST(Par2Create, RefusesShapesPar2CannotHold) {
    test::TempDir dir;
    const struct {
        std::size_t bytes;
        CreateOptions options;
        std::string error;
    } cases[] = {
        {10, {.sliceSize = 0}, "PAR2 slice size must be a nonzero multiple of 4"},
        {10, {.sliceSize = 6}, "PAR2 slice size must be a nonzero multiple of 4"},
        {0, {.sliceSize = 4}, "cannot create a PAR2 set for an empty file: data.bin"},
        {4 * 32769,
         {.sliceSize = 4, .recoverySliceCount = 1},
         "PAR2 supports at most 32768 slices; this file needs 32769. Use a larger slice size."},
        {40, {.sliceSize = 4, .redundancyPercent = 0}, "PAR2 redundancy must be greater than zero"},
        {40, {.sliceSize = 4, .redundancyPercent = -5}, "PAR2 redundancy must be greater than zero"},
        {40, {.sliceSize = 4, .recoverySliceCount = 32769}, "PAR2 supports at most 32768 recovery slices"},
        // Accepted: the limits themselves, and a percentage ignored beside an explicit count.
        {4 * 32768, {.sliceSize = 4, .recoverySliceCount = 1}, ""},
        {40, {.sliceSize = 4, .redundancyPercent = 0, .recoverySliceCount = 2}, ""},
        {4, {.sliceSize = 4, .recoverySliceCount = 32768}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(createError(c.bytes, c.options, dir), c.error) << c.bytes;
    try {
        createFromBytes(std::vector<std::uint8_t>(8, 1), "../data.bin", dir / "x.par2", {.sliceSize = 4}, {});
        ADD_FAILURE() << "a name with a folder was recorded";
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "cannot create a PAR2 set for \"../data.bin\": not a plain file name");
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "data.bin.vol16383+16384.par2"));
}

TEST(Par2Create, WrittenFilesStartWithTheIndexAndMatchTheirHashes) {
    test::TempDir dir;
    const auto data = randomBytes(10 * 4096 + 1, 1);
    std::vector<WrittenFile> written;
    createFromBytes(data, "chunk.zst", dir / "chunk.zst.par2",
                    {.sliceSize = 4096, .redundancyPercent = 1, .threads = 3}, {}, &written);
    // 11 source slices at 1 % still need one recovery slice.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].path, dir / "chunk.zst.par2");
    EXPECT_EQ(written[1].path, dir / "chunk.zst.vol0+1.par2");
    const auto index = readBytes(written[0].path);
    for (const WrittenFile& file : written) {
        EXPECT_EQ(file.sha256, sha256File(file.path)) << file.path;
        const auto bytes = readBytes(file.path);
        ASSERT_GE(bytes.size(), index.size());
        EXPECT_TRUE(std::equal(index.begin(), index.end(), bytes.begin())) << file.path;
    }
    EXPECT_EQ(par2FilesIn(dir.path()).size(), 2u);

    // The index holds Main, File Description, slice checksums and Creator, in order.
    const auto packets = scanPackets(index.data(), index.size());
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_TRUE(packets[0].isType(kTypeMain));
    EXPECT_TRUE(packets[1].isType(kTypeFileDesc));
    EXPECT_TRUE(packets[2].isType(kTypeIfsc));
    EXPECT_TRUE(packets[3].isType(kTypeCreator));
    EXPECT_EQ(parseCreator(packets[3]), creatorText());
    EXPECT_EQ(parseIfsc(packets[2]).checksums.size(), 11u);
}

// Recovery slices are written block by block while later ones are computed:
// with several blocks of slices, every file still holds its packets in order,
// sha256sum agrees with the hash reported for it, par2 accepts the set, and no
// temporary file is left.
TEST(Par2Create, SetsWrittenBlockByBlockAreWholeAndTheirHashesHold) {
    ASSERT_TRUE(test::haveTool("sha256sum"));
    test::TempDir dir;
    const auto data = randomBytes(300 * 1024 + 7, 4);
    writeBytes(dir / "chunk.zst", data);
    std::vector<WrittenFile> written;
    // 301 source slices, 700 recovery slices: three blocks, the last partial.
    createFromBytes(data, "chunk.zst", dir / "chunk.zst.par2",
                    {.sliceSize = 1024, .recoverySliceCount = 700, .threads = 3}, {}, &written);
    const std::vector<VolumePlan> plan = planVolumes("chunk.zst", 700);
    ASSERT_EQ(written.size(), 1 + plan.size());
    EXPECT_EQ(written[0].path, dir / "chunk.zst.par2");
    for (std::size_t v = 0; v < plan.size(); ++v) {
        EXPECT_EQ(written[1 + v].path, dir / plan[v].fileName);
        const auto bytes = readBytes(written[1 + v].path);
        std::vector<std::uint32_t> exponents;
        for (const Packet& packet : scanPackets(bytes.data(), bytes.size()))
            if (packet.isType(kTypeRecovery)) exponents.push_back(parseRecoverySlice(packet).exponent);
        std::vector<std::uint32_t> expected(plan[v].count);
        std::iota(expected.begin(), expected.end(), plan[v].firstExponent);
        EXPECT_EQ(exponents, expected) << plan[v].fileName;
    }
    for (const WrittenFile& file : written) {
        const auto summed = test::runCommand({"sha256sum", file.path.string()});
        ASSERT_EQ(summed.status, 0);
        EXPECT_EQ(summed.out.substr(0, 64), file.sha256) << file.path;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
    const auto checked = runPar2("verify", {}, dir.path(), dir / "chunk.zst.par2");
    EXPECT_EQ(checked.status, 0) << checked.out;
}

// A volume that cannot be written (a folder squats on its temporary name) fails
// the creation while slices are still being computed: the error names it, the
// computation stops rather than waiting, and no file of the set is left.
TEST(Par2Create, AVolumeThatCannotBeWrittenFailsTheCreationAndLeavesNothing) {
    test::TempDir dir;
    const auto data = randomBytes(300 * 1024, 6);
    const std::vector<VolumePlan> plan = planVolumes("data.bin", 700);
    const std::filesystem::path squatter = dir / (plan.back().fileName + ".partial");
    std::filesystem::create_directory(squatter);
    std::filesystem::create_directory(squatter / "inside");  // so it cannot simply be removed
    try {
        createFromBytes(data, "data.bin", dir / "data.bin.par2",
                        {.sliceSize = 1024, .recoverySliceCount = 700, .threads = 3}, {});
        FAIL() << "creation succeeded";
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot write " + squatter.string());
    }
    std::vector<std::filesystem::path> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<std::filesystem::path>{squatter});
}

TEST(Par2Create, ProgressRisesToOneAndAThrowStopsBeforeAnyFile) {
    test::TempDir dir;
    const auto data = randomBytes(300 * 4096, 2);
    std::vector<double> seen;
    createFromBytes(data, "data.bin", dir / "data.bin.par2", {.sliceSize = 4096, .threads = 4},
                    [&](double f) { seen.push_back(f); });
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);
    EXPECT_DOUBLE_EQ(seen.back(), 1.0);

    test::TempDir empty;
    try {
        createFromBytes(data, "data.bin", empty / "data.bin.par2", {.sliceSize = 4096, .threads = 4},
                        [](double) { throw CancelledError("cancelled by user during PAR2 creation"); });
        FAIL() << "creation went on";
    } catch (const CancelledError& e) {
        EXPECT_STREQ(e.what(), "cancelled by user during PAR2 creation");
    }
    EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
}

// Five blocks of recovery slices through memory for two: a block's items wait
// until the block two before it is written. Every thread count, one included
// (it must hash before computing, or the writer would never free a block), gives
// the same files, and a cancel late in the computation, while items may be
// waiting for memory, still stops it and leaves nothing.
TEST(Par2Create, BlocksReuseTheirMemoryAtAnyThreadCount) {
    const auto data = randomBytes(800 * 64 - 5, 9);
    const std::vector<VolumePlan> plan = planVolumes("data.bin", 1100);
    std::vector<std::vector<std::uint8_t>> first;
    for (std::uint32_t threads : {1u, 2u, 5u}) {
        SCOPED_TRACE(threads);
        test::TempDir dir;
        createFromBytes(data, "data.bin", dir / "data.bin.par2",
                        {.sliceSize = 64, .recoverySliceCount = 1100, .threads = threads}, {});
        std::vector<std::vector<std::uint8_t>> files{readBytes(dir / "data.bin.par2")};
        for (const VolumePlan& volume : plan) files.push_back(readBytes(dir / volume.fileName));
        if (first.empty()) {
            writeBytes(dir / "data.bin", data);
            const VerifyReport report = verify(dir / "data.bin.par2", dir.path(), {});
            EXPECT_TRUE(report.allIntact) << report.summary;
            EXPECT_EQ(report.recoverySlicesAvailable, 1100u);
            first = files;
        } else {
            EXPECT_TRUE(files == first);
        }

        test::TempDir cancelled;
        try {
            createFromBytes(data, "data.bin", cancelled / "data.bin.par2",
                            {.sliceSize = 64, .recoverySliceCount = 1100, .threads = threads}, [](double f) {
                                if (f > 0.7) throw CancelledError("cancelled by user during PAR2 creation");
                            });
            FAIL() << "creation went on";
        } catch (const CancelledError& e) {
            EXPECT_STREQ(e.what(), "cancelled by user during PAR2 creation");
        }
        EXPECT_TRUE(std::filesystem::is_empty(cancelled.path()));
    }
}

TEST(Par2Create, CreateReadsTheFileAndNamesTheSetAfterIt) {
    test::TempDir dir;
    writeBytes(dir / "chunk-000001.zst", randomBytes(5000, 3));
    create(dir / "chunk-000001.zst", dir / "chunk-000001.zst.par2", {.sliceSize = 1024, .threads = 2}, {});
    const VerifyReport report = verify(dir / "chunk-000001.zst.par2", dir.path(), {});
    EXPECT_TRUE(report.allIntact) << report.summary;
    ASSERT_EQ(report.files.size(), 1u);
    EXPECT_EQ(report.files[0].name, "chunk-000001.zst");
    EXPECT_EQ(report.recoverySlicesAvailable, 5u);

    writeBytes(dir / "empty", {});
    try {
        create(dir / "empty", dir / "empty.par2", {.sliceSize = 1024}, {});
        FAIL() << "empty file accepted";
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot create a PAR2 set for an empty file: " + (dir / "empty").string());
    }
    EXPECT_THROW(create(dir / "absent", dir / "absent.par2", {.sliceSize = 1024}, {}), ToolError);
}

// Every file of a set, index first, then the volumes in plan order.
std::vector<std::vector<std::uint8_t>> setFiles(const std::filesystem::path& dir, const std::string& name,
                                                std::uint32_t recoverySlices) {
    std::vector<std::vector<std::uint8_t>> files{readBytes(dir / (name + ".par2"))};
    for (const VolumePlan& volume : planVolumes(name, recoverySlices))
        files.push_back(readBytes(dir / volume.fileName));
    return files;
}

// A file read a column at a time (the same byte range of every slice) gives the
// very set the file held whole gives: columns of one tile, of several, a last
// one cut short, a slice size off the tile, the file ending inside its last
// slice, a file shorter than one slice, and more than one block of recovery
// slices. Debian's par2 accepts the result.
TEST(Par2Create, AFileReadAColumnAtATimeGivesTheSameSet) {
    const struct {
        std::size_t bytes;
        std::uint64_t sliceSize;
        std::uint32_t recovery;
        std::uint64_t memoryLimit;  // 1: columns of one tile
        std::uint32_t threads;
    } cases[] = {
        {(1u << 20) + 7, 65536, 17, 1, 3},
        {(1u << 20) + 7, 65536, 17, 34 * 12288, 2},
        {95000, 10000, 600, 1, 4},
        {95000, 10000, 600, 610 * 8192, 1},
        {3000, 4096, 2, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes, slices of " + std::to_string(c.sliceSize) +
                     ", limit " + std::to_string(c.memoryLimit));
        test::TempDir whole;
        test::TempDir columns;
        const auto data = randomBytes(c.bytes, c.bytes + c.sliceSize);
        writeBytes(whole / "chunk.zst", data);
        writeBytes(columns / "chunk.zst", data);
        const CreateOptions options{.sliceSize = c.sliceSize,
                                    .recoverySliceCount = c.recovery,
                                    .threads = c.threads,
                                    .memoryLimit = c.memoryLimit};
        createFromBytes(data, "chunk.zst", whole / "chunk.zst.par2", options, {});
        const ReadOnlyFile input(columns / "chunk.zst");
        std::vector<double> seen;
        createInColumns(input, columns / "chunk.zst", columns / "chunk.zst.par2", options,
                        [&](double f) { seen.push_back(f); });
        EXPECT_TRUE(setFiles(columns.path(), "chunk.zst", c.recovery) ==
                    setFiles(whole.path(), "chunk.zst", c.recovery));
        ASSERT_FALSE(seen.empty());
        for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);
        EXPECT_DOUBLE_EQ(seen.back(), 1.0);
        for (const auto& entry : std::filesystem::directory_iterator(columns.path()))
            EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
    }
    test::TempDir dir;
    writeBytes(dir / "chunk.zst", randomBytes(300000, 8));
    create(dir / "chunk.zst", dir / "chunk.zst.par2", {.sliceSize = 8192, .threads = 2, .memoryLimit = 1},
           {});
    const auto checked = runPar2("verify", {}, dir.path(), dir / "chunk.zst.par2");
    EXPECT_EQ(checked.status, 0) << checked.out;
}

// A cancel between columns, or a file that shrinks under the reading, ends the
// creation with nothing of the set left behind.
TEST(Par2Create, AColumnCreationStoppedLeavesNothing) {
    test::TempDir dir;
    writeBytes(dir / "chunk.zst", randomBytes(200000, 5));
    const ReadOnlyFile input(dir / "chunk.zst");
    const CreateOptions options{.sliceSize = 16384, .threads = 3, .memoryLimit = 1};
    try {
        createInColumns(input, dir / "chunk.zst", dir / "chunk.zst.par2", options, [](double f) {
            if (f > 0.5) throw CancelledError("cancelled by user during PAR2 creation");
        });
        FAIL() << "creation went on";
    } catch (const CancelledError& e) {
        EXPECT_STREQ(e.what(), "cancelled by user during PAR2 creation");
    }
    std::filesystem::resize_file(dir / "chunk.zst", 100000);
    EXPECT_THROW(createInColumns(input, dir / "chunk.zst", dir / "chunk.zst.par2", options, {}), ToolError);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"chunk.zst"});
}

}  // namespace
}  // namespace tvn::par2
