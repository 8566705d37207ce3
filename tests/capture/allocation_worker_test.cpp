// The broker side of the allocation worker protocol against scripted fake
// workers (one per protocol error), and the real worker run through the engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "capture/allocation_disk_fixture.h"
#include "capture/allocation_plan.h"
#include "capture/allocation_worker.h"
#include "sources/fake_block_source.h"
#include "sources/file_block_source.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/process.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// As root, children run as the test user: name it as the sudo caller and open
// the test folder to it.
class AsInvokingTestUser {
public:
    // Outside a root run this does nothing, because a child then already has the user's own
    // rights. Declare it after the TempDir and keep it for the whole test, since the folder must
    // exist for chmod and the caller must still be named when the worker starts.
    explicit AsInvokingTestUser(const test::TempDir& dir) {
        if (!tvn::test::runsAsRoot()) return;
        // The caller stays named until this object is destroyed. Mode 0755 then lets the
        // unelevated child enter the folder and read it, but not write there.
        caller_.emplace(test::testUserSudoVariables());
        ::chmod(dir.path().c_str(), 0755);
    }

private:
    // Empty unless the tests run as root, so an ordinary run changes nothing that would need
    // putting back.
    std::optional<test::ScopedCaller> caller_;
};

// A fake worker: a shell script whose body gets the response base as $BASE.
fs::path fakeWorker(const test::TempDir& dir, const std::string& body) {
    // Every call writes the same path, so a later script replaces the earlier one. Run one worker
    // to its end before asking for the next.
    const fs::path script = dir / "fake-worker";
    // $2 is the response base because the command word allocation-worker comes before it, as on
    // the real worker's command line.
    test::writeFile(script, "#!/bin/sh\nBASE=\"$2\"\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
}

// The iterator throws when the folder is missing, so an empty result also shows that the broker
// folder itself is still there. The order of entries is unspecified, so compare only empty or
// one-entry results directly.
std::vector<std::string> brokerEntries(const fs::path& broker) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(broker))
        names.push_back(entry.path().filename().string());
    return names;
}

// Each script prints one faulty conversation and the broker must stop with that exact message.
// Scripts that end in the idle sleep return in good time only if the broker kills them; the last
// four end by themselves or flood the output.
TEST(AllocationBroker, EveryProtocolErrorKillsTheWorkerWithItsMessage) {
    test::TempDir dir;
    const AsInvokingTestUser user(dir);
    // exec puts sleep in the shell's own process, so no child of the script is left behind when
    // the worker is killed.
    const std::string idle = "; exec sleep 1000";  // a worker that would never end on its own
    // The doubled backslash leaves \n for the shell's printf to turn into a line end, so this one
    // string becomes 257 separate note lines.
    std::string notes;
    for (int i = 0; i < 257; ++i) notes += "N n\\n";
    // Sizes sit just past a limit: 66048 is 65536 + 512, whole sectors but too long, and 1048064 +
    // 1024 ends 512 bytes beyond the 1048576-byte source. A first request numbered 2 is out of
    // sequence. Ranges must ascend: 1024 followed by 0 counts as overlapping although the two do
    // not touch. The D figure must equal the sum of the ranges, so 512 + 512 followed by D 512
    // fails. A last line without its line end does not count, and neither does a complete plan
    // followed by a nonzero exit.
    const struct {
        std::string body;
        std::string message;
    } cases[] = {
        {"printf 'R 2 0 512\\n'" + idle, "allocation worker read exceeds bounds"},
        {"printf 'R 1 0 65537\\n'" + idle, "allocation worker read exceeds bounds"},
        {"printf 'R 1 0 66048\\n'" + idle, "allocation worker read exceeds bounds"},
        {"printf 'R 1 100 512\\n'" + idle, "allocation worker read exceeds bounds"},
        {"printf 'R 1 1048576 512\\n'" + idle, "allocation worker read exceeds bounds"},
        {"printf 'R 1 0 0\\n'" + idle, "allocation worker read exceeds bounds"},
        {"printf 'R 1 x 512\\n'" + idle, "invalid allocation worker number"},
        {"printf 'R 1 -0 512\\n'" + idle, "invalid allocation worker number"},
        {"printf 'A 0 99999999999999999999\\n'" + idle, "invalid allocation worker number"},
        {"printf 'A 0 0\\n'" + idle, "invalid priority range from worker"},
        {"printf 'A 100 512\\n'" + idle, "invalid priority range from worker"},
        {"printf 'A 1048064 1024\\n'" + idle, "invalid priority range from worker"},
        {"printf 'A 1024 512\\nA 0 512\\n'" + idle, "overlapping allocation ranges"},
        {"printf 'A 0 1024\\nA 512 512\\n'" + idle, "overlapping allocation ranges"},
        {"printf 'D 5\\n'" + idle, "invalid allocation worker record"},
        {"printf 'A 0 512\\nA 512 512\\nD 512\\n'" + idle, "invalid allocation worker record"},
        {"printf 'N\\n'" + idle, "invalid allocation worker record"},
        {"printf 'X 1\\n'" + idle, "invalid allocation worker record"},
        {"printf 'R 1 0\\n'" + idle, "invalid allocation worker record"},
        {"printf '" + notes + "'" + idle, "too many allocation notes"},
        {"printf '\\n'" + idle, "empty allocation worker line"},
        {"printf '  \\r\\n'" + idle, "empty allocation worker line"},
        {"printf 'D 0\\nN late\\n'" + idle, "invalid allocation worker output"},
        {"printf 'N %0600d\\n' 0" + idle, "invalid allocation worker output"},
        {"printf 'N %0600d' 0" + idle, "oversized allocation worker line"},
        {"printf 'D 0'", "allocation worker did not return a complete plan"},
        {"printf 'A 0 512\\n'", "allocation worker did not return a complete plan"},
        {"printf 'D 0\\n'; exit 3", "allocation worker did not return a complete plan"},
        {"head -c 17000000 /dev/zero | tr '\\0' 'N'", "oversized allocation worker line"},
    };
    // One source serves all the cases; it has no faults, so each error comes from what the script
    // printed.
    test::FakeBlockSource source(1 << 20, 512);
    int run = 0;
    for (const auto& c : cases) {
        // The body with 257 notes is 1285 characters long before its wrapping, so the trace shows
        // only the start.
        SCOPED_TRACE(c.body.substr(0, 80));
        // The broker refuses a folder that already exists, so each case needs a new name.
        const fs::path broker = dir / ("allocation-broker-" + std::to_string(++run));
        // The script is written while the arguments are evaluated, hence before the broker starts
        // it.
        EXPECT_EQ(test::errorOf([&] { readAllocationPlanInWorker(source, fakeWorker(dir, c.body), broker); }),
                  c.message);
        EXPECT_TRUE(brokerEntries(broker).empty()) << "response files are removed on every way out";
    }
}

// Requests are answered one file at a time: a whole block, then a failed read
// as a bare 24-byte header; the previous answer is gone when the next appears.
TEST(AllocationBroker, AnswersEachRequestWithOneResponseFile) {
    test::TempDir dir;
    const AsInvokingTestUser user(dir);
    // Only the 512 bytes from 65536 are bad. The second request covers 1024 bytes from there, and
    // one bad sector is enough to fail the whole answer.
    test::FakeBlockSource source(1 << 20, 512, {{65536, 512, test::FakeBlockSource::Fault::unreadable}});
    // An answer starts with three 8-byte numbers: sequence, length and a failure mark. wait_for
    // polls the first of them until it equals the request's number, so the script goes on only
    // when that answer is in place. What it then sees is sent back as notes, which is how the
    // expectations below can check the files. A leftover first answer would add the note "stale"
    // and break the comparison.
    const fs::path worker = fakeWorker(dir, R"sh(
wait_for() { while [ "$(od -An -tu8 -N8 "$1" 2>/dev/null | tr -d ' ')" != "$2" ]; do sleep 0.005; done; }
printf 'R 1 0 4096\n'; wait_for "$BASE.1" 1
printf 'N first %s\n' "$(wc -c < "$BASE.1")"
printf 'N header %s\n' "$(od -An -tu8 -j8 -N16 "$BASE.1" | tr -s ' ' | sed 's/^ //')"
printf 'R 2 65536 1024\n'; wait_for "$BASE.2" 2
printf 'N second %s %s\n' "$(wc -c < "$BASE.2")" "$(od -An -tu8 -j16 -N8 "$BASE.2" | tr -d ' ')"
[ -e "$BASE.1" ] && printf 'N stale\n'
printf 'A 0 512\nA 512 1024\nA 4096 512\nN spaced  note \r\nD 2048\n')sh");
    // The folder is not made beforehand, since the broker insists on creating it.
    const AllocationPlan plan = readAllocationPlanInWorker(source, worker, dir / "allocation-broker-x");
    // 4120 is the 24-byte header plus 4096 data bytes. The second answer has 24 bytes and the
    // failure mark 1. In the last note the carriage return goes, but the inner double blank and
    // the trailing blank stay.
    EXPECT_EQ(plan.notes,
              (std::vector<std::string>{"first 4120", "header 4096 0", "second 24 1", "spaced  note "}));
    // Touching ranges are joined: 0 to 512 and 512 to 1536 become one range of 1536 bytes, while
    // the one at 4096 stays apart.
    EXPECT_EQ(plan.ranges, (std::vector<BadRegion>{{0, 1536}, {4096, 512}}));
    // The sum of the ranges, 512 + 1024 + 512, which must also match the worker's D line.
    EXPECT_EQ(plan.totalBytes, 2048u);
    EXPECT_TRUE(brokerEntries(dir / "allocation-broker-x").empty());
}

// /bin/false prints no plan, so had it been started the error would be about an incomplete plan.
// The exact messages show that the broker refuses before that point.
TEST(AllocationBroker, RefusesADirectoryOrResponseFilesThatExist) {
    test::TempDir dir;
    test::FakeBlockSource source(1 << 20, 512);
    fs::create_directories(dir / "allocation-broker-old");
    EXPECT_EQ(test::errorOf(
                  [&] { readAllocationPlanInWorker(source, "/bin/false", dir / "allocation-broker-old"); }),
              "allocation broker requires a new isolated directory");
    // 3 divides neither 65536 nor the source's 1048576 bytes, so requests could not be made of
    // whole sectors.
    test::FakeBlockSource odd(1 << 20, 3);
    EXPECT_EQ(
        test::errorOf([&] { readAllocationPlanInWorker(odd, "/bin/false", dir / "allocation-broker-new"); }),
        "allocation priority requires whole supported sectors");
}

TEST(AllocationBroker, ARootEngineWithoutAnInvokingUserStartsNoWorker) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root";
    test::TempDir dir;
    // Takes the place of AsInvokingTestUser: root with no sudo variables, so there is no user to
    // run the worker as.
    const test::ScopedCaller nobody({});
    test::FakeBlockSource source(1 << 20, 512);
    const std::string error = test::errorOf([&] {
        // If this script ran it would leave a file next to the response base, which the check for
        // an empty folder below would find.
        readAllocationPlanInWorker(source, fakeWorker(dir, "touch \"$BASE.ran\""),
                                   dir / "allocation-broker-a");
    });
    EXPECT_EQ(error, kNoInvokingUserMessage);
    EXPECT_TRUE(brokerEntries(dir / "allocation-broker-a").empty());
}

// The broker's answers to requests that reach the source or the disk badly.
TEST(AllocationBroker, RequestsThatCannotBeAnsweredFailTheRun) {
    // The session is fed protocol lines directly and no process is started, so no invoking user
    // has to be named.
    test::TempDir dir;
    // A vanishing range stands for a device that goes away, as opposed to an unreadable one, which
    // is answered with a failure mark.
    test::FakeBlockSource source(1 << 20, 512, {{65536, 512, test::FakeBlockSource::Fault::vanishing}});
    const std::string line = "R 1 0 512\n";
    {
        // The first request is answered in a file ending in .1, so this one is in the way. The
        // session must refuse instead of overwriting it.
        test::writeFile(dir / "allocation-response.bin.1", "stale");
        AllocationBrokerSession session(source, dir / "allocation-response.bin",
                                        dir / "allocation-response.partial");
        EXPECT_EQ(test::errorOf([&] { session.onOutput(line.data(), line.size()); }),
                  "allocation reply already exists");
    }
    {
        // The parent folder is never created, so the answer cannot be written and the error must
        // reach the caller.
        AllocationBrokerSession session(source, dir / "missing/allocation-response.bin",
                                        dir / "missing/allocation-response.partial");
        EXPECT_EQ(test::errorOf([&] { session.onOutput(line.data(), line.size()); }),
                  "could not write allocation response");
    }
    {
        AllocationBrokerSession session(source, dir / "r/allocation-response.bin",
                                        dir / "r/allocation-response.partial");
        // The session can be constructed before its folder exists; the folder is needed only once
        // a request has to be answered. Having it here leaves the vanished source as the one
        // possible cause of failure.
        fs::create_directories(dir / "r");
        const std::string gone = "R 1 65536 512\n";
        // The disconnect passes through with its own type, not as a failed answer, so a caller can
        // tell a lost device from a bad sector.
        EXPECT_THROW(session.onOutput(gone.data(), gone.size()), DeviceDisconnectedError);
    }
    // Fed a byte at a time, lines still split where they end; each answer
    // replaces the previous one.
    test::FakeBlockSource healthy(1 << 20, 512);
    // A folder of its own, because the stale file planted above would block the first answer here.
    fs::create_directories(dir / "s");
    {
        AllocationBrokerSession session(healthy, dir / "s/allocation-response.bin",
                                        dir / "s/allocation-response.partial");
        // One line ends in a carriage return and a line feed, the others in a line feed alone;
        // both must parse. The single 512-byte range matches D 512, which completes the plan.
        const std::string lines = "R 1 0 512\r\nR 2 512 512\nA 0 512\nD 512\n";
        // The pointer is to a loop variable that is gone after each step, so the session has to
        // keep its own copy of an unfinished line.
        for (const char c : lines) session.onOutput(&c, 1);
        EXPECT_TRUE(session.complete());
        // Answer 1 was removed when answer 2 was made, and no partial file is left either.
        EXPECT_EQ(brokerEntries(dir / "s"), (std::vector<std::string>{"allocation-response.bin.2"}));
        EXPECT_EQ(fs::file_size(dir / "s/allocation-response.bin.2"), 24u + 512u);
    }
    // The last answer is still there while the session lives; leaving the scope destroys the
    // session, and that removes it.
    EXPECT_TRUE(brokerEntries(dir / "s").empty());
}

// The worker's side: answers it cannot use.
TEST(BrokerImage, RefusesAnswersThatDoNotFitTheRequest) {
    test::TempDir dir;
    // Builds a response file by hand: three 64-bit numbers, lowest byte first, then dataBytes
    // bytes of 0x5a. The length field and the real amount of data are set separately so that they
    // can disagree.
    const auto answer = [&](std::uint64_t sequence, std::uint64_t length, std::uint64_t failed,
                            std::size_t dataBytes) {
        std::string file(24 + dataBytes, '\x5a');
        // Byte i takes bits 8*i and up. For a length of 65536 only i = 2 gives a nonzero byte, so
        // file[10] becomes 1.
        for (int i = 0; i < 8; ++i) {
            file[i] = static_cast<char>(sequence >> (8 * i));
            file[8 + i] = static_cast<char>(length >> (8 * i));
            file[16 + i] = static_cast<char>(failed >> (8 * i));
        }
        return file;
    };
    // The image asks for a whole 65536-byte block even when 1024 bytes are wanted, so only a
    // 65536-byte answer fits. One data byte more or less is refused, and so is a self-consistent
    // 4096-byte answer. A failed answer is a bare header that keeps the requested length. The
    // first case is the good one, for which errorOf gives "(no error)".
    const struct {
        std::string response;
        std::string message;
    } cases[] = {
        {answer(1, 65536, 0, 65536), "(no error)"},
        {answer(1, 65536, 0, 65537), "invalid allocation response length"},
        {answer(1, 65536, 0, 65535), "invalid allocation response length"},
        {answer(1, 65536, 1, 0), "allocation metadata could not be read"},
        {answer(1, 4096, 0, 4096), "invalid allocation broker response"},
    };
    // The request lines go to standard output; keep them out of the test's.
    const int saved = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    int run = 0;
    for (const auto& c : cases) {
        const fs::path base = dir / ("run" + std::to_string(++run) + ".bin");
        // The answer to request 1 is planted before the image asks, so the read finds it at once
        // and no broker is needed.
        test::writeFile(fs::path(base.string() + ".1"), c.response);
        // A new image starts numbering at 1 again, which is why each case has its own base name.
        BrokerImage image(base, 1 << 20);
        EXPECT_EQ(test::errorOf([&] { image.read(512, 1024, false); }), c.message);
        // The count is 1 for refused answers too: a bad answer is not asked for again.
        EXPECT_EQ(image.requestCount(), 1u);
    }
    // Cached blocks are not requested again; a read across blocks asks for each.
    const fs::path base = dir / "cached.bin";
    test::writeFile(fs::path(base.string() + ".1"), answer(1, 65536, 0, 65536));
    test::writeFile(fs::path(base.string() + ".2"), answer(2, 65536, 0, 65536));
    BrokerImage image(base, 1 << 20);
    // Offsets 0 and 4096 lie in the same 65536-byte block, so the second read is served from the
    // first answer.
    image.read(0, 512, false);
    image.read(4096, 512, false);
    EXPECT_EQ(image.requestCount(), 1u);
    // The read runs from 65280 to 65792, 256 bytes on each side of the block border. The first
    // half comes from the cached block, so the count rises by one and not by two.
    EXPECT_EQ(image.read(65536 - 256, 512, false), std::vector<std::byte>(512, std::byte{0x5a}));
    EXPECT_EQ(image.requestCount(), 2u);
    // Text still held in the stdio buffer must go to /dev/null before the real output is put back,
    // or request lines would appear among the test results.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
}

TEST(AllocationWorker, RefusesToRunAsRoot) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root";
    // The base path does not exist, so the exact message shows that the root check comes before
    // any use of the files.
    EXPECT_EQ(
        test::errorOf([] { runAllocationWorker("/nonexistent/allocation-response.bin", 1 << 20, 512); }),
        "allocation reader must run unelevated");
    // The same refusal through the program: it ends with status 2 and writes to standard error
    // alone, because standard output carries the protocol.
    const auto run =
        test::runCommand({test::cliPath(), "--porcelain", "allocation-worker", "/x", "1048576", "512"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("allocation reader must run unelevated"), std::string::npos) << run.err;
}

TEST(AllocationWorker, CommandWordTakesExactlyThreeWords) {
    // The three words are the response base, the source size and the sector size.
    // 18446744073709551616 is 2^64, one more than 64 bits can hold, and must not wrap to 0. There
    // is no root skip here, so these argument errors have to be found before the refusal to run as
    // root.
    const struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"allocation-worker", "/x", "512"}, "invalid allocation worker arguments"},
        {{"allocation-worker", "/x", "512", "512", "9"}, "invalid allocation worker arguments"},
        {{"allocation-worker", "/x", "1048576", "131072"}, "invalid allocation worker sector size"},
        // Plain decimals only: a sign, a blank or a suffix is refused, never read
        // as a wrapped or partial value.
        {{"allocation-worker", "/x", "size", "512"}, "invalid allocation worker arguments"},
        {{"allocation-worker", "/x", "-1", "512"}, "invalid allocation worker arguments"},
        {{"allocation-worker", "/x", "+4096", "512"}, "invalid allocation worker arguments"},
        {{"allocation-worker", "/x", " 4096", "512"}, "invalid allocation worker arguments"},
        {{"allocation-worker", "/x", "4096x", "512"}, "invalid allocation worker arguments"},
        {{"allocation-worker", "/x", "", "512"}, "invalid allocation worker arguments"},
        {{"allocation-worker", "/x", "4096", "-512"}, "invalid allocation worker arguments"},
        {{"allocation-worker", "/x", "18446744073709551616", "512"}, "invalid allocation worker arguments"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{test::cliPath()};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        const auto run = test::runCommand(argv);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_EQ(run.out, "") << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

// An in-memory image for planning in this process.
class WorkerBytesImage final : public ImageSource {
public:
    // The base class is initialised before bytes_, so bytes.size() is read while the string is
    // still whole and the move comes afterwards.
    explicit WorkerBytesImage(std::string bytes) : ImageSource(bytes.size(), {}), bytes_(std::move(bytes)) {}

protected:
    // The copy has no bounds check of its own; offset + length must stay within the size handed to
    // ImageSource.
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override {
        std::memcpy(buffer, bytes_.data() + offset, length);
    }

private:
    std::string bytes_;
};

// The engine's own worker, unelevated, plans the ext4 and FAT disk exactly as a
// plan computed in this process does.
TEST(AllocationWorker, RealWorkerPlansTheDiskLikeThePlannerItself) {
    test::TempDir dir;
    const AsInvokingTestUser user(dir);
    const test::AllocationDisk& disk = test::allocationDisk();
    FileBlockSource source(disk.disk(), 512, test::AllocationDisk::kSize);
    const AllocationPlan viaWorker =
        readAllocationPlanInWorker(source, test::cliPath(), dir / "allocation-broker-w");
    // The same bytes held in memory, so the only difference between the two plans is the trip
    // through the worker and broker.
    WorkerBytesImage image(test::readFile(disk.disk()));
    const AllocationPlan direct = readAllocationPlan(image, 512);
    EXPECT_EQ(viaWorker.ranges, direct.ranges);
    EXPECT_EQ(viaWorker.notes, direct.notes);
    EXPECT_EQ(viaWorker.totalBytes, direct.totalBytes);
    // The message part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(direct.notes.empty()) << direct.notes.front();
    // Without this, two equally empty plans would pass the comparisons above.
    EXPECT_GT(direct.totalBytes, 0u);
    EXPECT_TRUE(brokerEntries(dir / "allocation-broker-w").empty());
}

// A block the broker cannot read becomes that volume's note; the other volume
// still contributes its ranges.
TEST(AllocationWorker, AnUnreadableBlockBitmapLeavesANoteAndTheOtherVolume) {
    test::TempDir dir;
    const AsInvokingTestUser user(dir);
    const test::AllocationDisk& disk = test::allocationDisk();
    // The place of the bitmap depends on how the volume was formatted, so it is read from dumpe2fs
    // and not fixed here. The search takes the first bitmap listed.
    const auto dumpe2fs = test::runCommand({"dumpe2fs", disk.ext().string()});
    std::smatch bitmap;
    ASSERT_TRUE(std::regex_search(dumpe2fs.out, bitmap, std::regex("Block bitmap at ([0-9]+)")))
        << dumpe2fs.err;
    // The block number is relative to the volume and is multiplied by 1024-byte blocks: block 64
    // would lie 65536 bytes past kExtOffset.
    const std::uint64_t bitmapOffset = test::AllocationDisk::kExtOffset + std::stoull(bitmap[1]) * 1024;
    // Metadata is requested in 65536-byte blocks and one bad range fails a whole block. A bitmap
    // too near the volume's start would take the superblock down with it, and a different failure
    // would be tested.
    ASSERT_GE(bitmapOffset, test::AllocationDisk::kExtOffset + 65536)
        << "the superblock's block stays readable";
    const std::string bytes = test::readFile(disk.disk());
    // A copy of the real disk image in which only the 1024 bytes of the bitmap cannot be read.
    test::FakeBlockSource source(bytes.size(), 512,
                                 {{bitmapOffset, 1024, test::FakeBlockSource::Fault::unreadable}},
                                 std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    const AllocationPlan plan =
        readAllocationPlanInWorker(source, test::cliPath(), dir / "allocation-broker-f");
    // An ASSERT, because the next checks index notes[0].
    ASSERT_EQ(plan.notes.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(plan.notes[0].rfind("Volume 1 (", 0), 0u) << plan.notes[0];
    EXPECT_NE(plan.notes[0].find("allocation metadata could not be read"), std::string::npos)
        << plan.notes[0];
    // The failed volume must add nothing at all, not even ranges found before the error.
    EXPECT_EQ(
        test::coveredBytes(plan.ranges, test::AllocationDisk::kExtOffset, test::AllocationDisk::kExtSize),
        0u);
    EXPECT_GT(
        test::coveredBytes(plan.ranges, test::AllocationDisk::kFatOffset, test::AllocationDisk::kFatSize),
        0u);
}

TEST(AllocationBrokerFiles, RemovesLeftoversAndRefusesStrangers) {
    test::TempDir dir;
    const fs::path archive = dir / "archive";
    fs::create_directories(archive / "allocation-broker-a");
    fs::create_directories(archive / "allocation-broker-b");
    // Leftovers of an interrupted run: a finished answer with some sequence number and a
    // half-written one. The second folder is empty and must go as well.
    test::writeFile(archive / "allocation-broker-a/allocation-response.bin.17", "x");
    test::writeFile(archive / "allocation-broker-a/allocation-response.partial", "x");
    test::writeFile(archive / "unrelated.txt", "kept");
    removeAllocationBrokerFiles(archive);
    EXPECT_FALSE(fs::exists(archive / "allocation-broker-a"));
    EXPECT_FALSE(fs::exists(archive / "allocation-broker-b"));
    EXPECT_TRUE(fs::exists(archive / "unrelated.txt"));

    // Each case plants one thing that only resembles a broker leftover: a plain file or a link in
    // place of a folder, a number with a letter after it, a foreign name, and a folder named like
    // an answer. The link leads to the archive's own parent, so following it would put unrelated
    // files at risk.
    const struct {
        std::function<void()> plant;
        std::string message;
    } cases[] = {
        {[&] { test::writeFile(archive / "allocation-broker-file", ""); },
         "unexpected allocation broker artifact"},
        {[&] { fs::create_directory_symlink(dir.path(), archive / "allocation-broker-link"); },
         "unexpected allocation broker artifact"},
        {[&] {
             fs::create_directories(archive / "allocation-broker-c");
             test::writeFile(archive / "allocation-broker-c/allocation-response.bin.12a", "");
         },
         "unexpected allocation broker file"},
        {[&] {
             fs::create_directories(archive / "allocation-broker-c");
             test::writeFile(archive / "allocation-broker-c/notes.txt", "");
         },
         "unexpected allocation broker file"},
        {[&] { fs::create_directories(archive / "allocation-broker-c/allocation-response.bin.3"); },
         "unexpected allocation broker file"},
    };
    for (const auto& c : cases) {
        // A refused artifact stays where it was planted, so the archive is rebuilt for each case.
        // remove_all deletes the planted link itself and does not follow it.
        fs::remove_all(archive);
        fs::create_directories(archive);
        c.plant();
        EXPECT_EQ(test::errorOf([&] { removeAllocationBrokerFiles(archive); }), c.message);
    }
}

}  // namespace
}  // namespace tvn
