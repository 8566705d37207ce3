// Captures with --allocation-priority of a loop device and of an image file
// holding an ext4 and a FAT volume: the allocated pieces are read first, the raw
// image is the source's, and a capture killed in either phase resumes with the
// cache it left (its pieces are not read from the source again).
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/capture_journal.h"
#include "attached_image.h"
#include "capture/allocation_disk_fixture.h"
#include "capture/allocation_plan.h"
#include "capture/archive_command.h"
#include "capture/resume_archive.h"
#include "capture_cli_fixture.h"
#include "cli/cmd_archive.h"
#include "support/runs_as_root.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kPiece = 16 * kMiB;

const passwd& testUser() {
    const passwd* user = ::getpwnam("tolvane-test");
    if (user == nullptr) throw std::runtime_error("the user tolvane-test is missing; run scripts/setup");
    return *user;
}

std::vector<std::string> sudoCaller() {
    const passwd& user = testUser();
    return {"SUDO_UID=" + std::to_string(user.pw_uid), "SUDO_GID=" + std::to_string(user.pw_gid),
            "SUDO_USER=tolvane-test"};
}

// A copy of the shared disk in a folder of the test user's, where a root run
// for that user may write.
fs::path copyOfDisk(const test::TempDir& dir) {
    ::chmod(dir.path().c_str(), 0755);
    if (tvn::test::runsAsRoot()) {
        EXPECT_EQ(::chown(dir.path().c_str(), testUser().pw_uid, testUser().pw_gid), 0);
    }
    const fs::path copy = dir / "disk.img";
    const auto cp =
        test::runCommand({"cp", "--sparse=always", test::allocationDisk().disk().string(), copy.string()});
    EXPECT_EQ(cp.status, 0) << cp.err;
    return copy;
}

// The A lines of allocation-order.txt.
std::vector<BadRegion> savedRanges(const fs::path& archive) {
    std::vector<BadRegion> ranges;
    std::istringstream lines(test::readFile(archive / "allocation-order.txt"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string tag;
        BadRegion r;
        if (words >> tag >> r.offset >> r.length && tag == "A") ranges.push_back(r);
    }
    return ranges;
}

// Offset to length of the 16 MiB pieces of the plan's ranges.
std::map<std::uint64_t, std::uint64_t> piecesOf(const std::vector<BadRegion>& ranges) {
    std::map<std::uint64_t, std::uint64_t> pieces;
    for (const BadRegion& r : ranges)
        for (std::uint64_t at = r.offset; at < r.offset + r.length; at += kPiece)
            pieces[at] = std::min(kPiece, r.offset + r.length - at);
    return pieces;
}

// The records of a receipt or cache index: offset to state.
std::map<std::uint64_t, std::string> recordStates(const fs::path& file) {
    std::map<std::uint64_t, std::string> states;
    std::istringstream lines(test::readFile(file));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::uint64_t offset = 0, length = 0;
        std::string state;
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
        if (words >> offset >> length >> state) states[offset] = state;
    }
    return states;
}

// What a finished allocation-priority capture leaves: the plan and the receipt
// with every piece good, no cache and no broker folder.
void expectPriorityRecords(const fs::path& archive) {
    const auto ranges = savedRanges(archive);
    ASSERT_FALSE(ranges.empty());
    const auto pieces = piecesOf(ranges);
    const auto states = recordStates(archive / "allocation-acquisitions.txt");
    EXPECT_EQ(states.size(), pieces.size());
    for (const auto& [offset, length] : pieces)
        EXPECT_EQ(states.count(offset) ? states.at(offset) : "", "good") << offset;
    EXPECT_FALSE(fs::exists(archive / "capture-priority-cache"));
    for (const auto& entry : fs::directory_iterator(archive))
        EXPECT_EQ(entry.path().filename().string().rfind("allocation-broker-", 0), std::string::npos)
            << entry.path();
    EXPECT_NE(test::readFile(archive / "manifest.toml").find("allocated-priority-then-complete-sweep"),
              std::string::npos);
}

// The plan read back equals the disk's used blocks as dumpe2fs and fsck.fat count them.
void expectPlanOfTheDisk(const fs::path& archive) {
    const auto ranges = savedRanges(archive);
    std::uint64_t blockSize = 0, freeBlocks = 0, blockCount = 0;
    std::vector<BadRegion> free =
        test::extFreeRanges(test::allocationDisk().ext(), blockSize, freeBlocks, blockCount);
    EXPECT_EQ(test::coveredBytes(ranges, test::AllocationDisk::kExtOffset, test::AllocationDisk::kExtSize),
              (blockCount - freeBlocks) * blockSize);
    for (const BadRegion& r : free)
        EXPECT_EQ(test::coveredBytes(ranges, test::AllocationDisk::kExtOffset + r.offset, r.length), 0u);
    EXPECT_GT(test::coveredBytes(ranges, test::AllocationDisk::kFatOffset, test::AllocationDisk::kFatSize),
              0u);
}

// Phases in order, and every allocation-priority progress event before the first
// imaging progress event.
void expectPriorityFirst(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> phases;
    for (const auto& e : test::eventsNamed(events, "phase")) phases.push_back(e["name"]);
    ASSERT_GE(phases.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(phases.begin(), phases.begin() + 3),
              (std::vector<std::string>{"imaging", "allocation-priority", "imaging"}));
    bool imagingSeen = false;
    int priorityEvents = 0;
    double lastPct = 0;
    for (const auto& e : test::eventsNamed(events, "progress")) {
        if (e["phase"] == "imaging") imagingSeen = true;
        if (e["phase"] != "allocation-priority") continue;
        EXPECT_FALSE(imagingSeen) << "allocated pieces are read before the sweep";
        ++priorityEvents;
        lastPct = e["pct"];
    }
    EXPECT_GT(priorityEvents, 0);
    EXPECT_EQ(lastPct, 100.0);
}

TEST(AllocationPriority, LoopDeviceCaptureReadsAllocatedPiecesFirst) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root for loop devices";
    test::TempDir dir;
    const fs::path disk = copyOfDisk(dir);
    test::AttachedImage loop(disk);
    if (!loop.attached()) GTEST_SKIP() << loop.error();
    const auto run = test::runCommand(
        {test::cliPath(), "--porcelain", "archive", "--drive", std::to_string(loop.number()), "--out",
         (dir / "out").string(), "--allocation-priority", "--zstd-level", "1", "--par2-redundancy", "5"},
        {}, sudoCaller());
    ASSERT_EQ(run.status, 0) << run.err;
    const fs::path archive = test::onlyArchiveIn(dir / "out");
    expectPriorityFirst(test::porcelainLines(run.out));
    test::expectCompleteArchive(archive, test::sha256Of(disk));
    expectPriorityRecords(archive);
    expectPlanOfTheDisk(archive);
}

TEST(AllocationPriority, ImageFileCaptureGivesThePlainCapturesImage) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root to act for the unprivileged test user";
    test::TempDir dir;
    const fs::path disk = copyOfDisk(dir);
    std::string raw[2];
    for (const bool priority : {false, true}) {
        std::vector<std::string> argv{test::cliPath(),
                                      "--porcelain",
                                      "archive",
                                      "--from-image",
                                      disk.string(),
                                      "--out",
                                      (dir / (priority ? "priority" : "plain")).string(),
                                      "--zstd-level",
                                      "1",
                                      "--par2-redundancy",
                                      "5",
                                      "--skip-verify"};
        if (priority) argv.push_back("--allocation-priority");
        const auto run = test::runCommand(argv, {}, sudoCaller());
        ASSERT_EQ(run.status, 0) << run.err;
        const fs::path archive = test::onlyArchiveIn(dir / (priority ? "priority" : "plain"));
        raw[priority] = test::manifestValue(archive, "raw_image_sha256");
        if (priority) {
            expectPriorityFirst(test::porcelainLines(run.out));
            expectPriorityRecords(archive);
        }
    }
    EXPECT_EQ(raw[1], raw[0]);
    EXPECT_EQ(raw[1], test::sha256Of(disk));
}

// One system call of an strace -f -y log: where it started and where it ended
// (line numbers), its arguments and its result.
struct TracedCall {
    std::string name;
    std::string args;
    std::string result;
    std::size_t entry = 0;
    std::size_t exit = 0;
};

// Where "args) = result" splits: the ')' and the result. strace pads the
// result of a resumed call into a column ("<... fsync resumed>)     = 0"), and
// quoted data may itself hold ") = ", so the last such split counts.
std::optional<std::pair<std::size_t, std::size_t>> resultSplit(const std::string& text) {
    for (std::size_t at = text.rfind("= "); at != std::string::npos && at > 0;
         at = text.rfind("= ", at - 1)) {
        std::size_t before = at;
        while (before > 0 && text[before - 1] == ' ') --before;
        if (before < at && before > 0 && text[before - 1] == ')') return std::make_pair(before - 1, at + 2);
    }
    return std::nullopt;
}

std::vector<TracedCall> tracedCalls(const std::string& log) {
    std::vector<TracedCall> calls;
    std::map<std::string, TracedCall> pending;  // by thread
    std::istringstream lines(log);
    std::size_t number = 0;
    for (std::string line; std::getline(lines, line); ++number) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string tid = line.substr(0, space);
        std::string rest = line.substr(space + 1);
        while (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        if (rest.rfind("<... ", 0) == 0) {
            const auto it = pending.find(tid);
            const std::size_t resumed = rest.find(" resumed>");
            if (it == pending.end() || resumed == std::string::npos) continue;
            TracedCall call = it->second;
            pending.erase(it);
            const std::string tail = rest.substr(resumed + 9);
            const auto split = resultSplit(tail);
            call.args += split ? tail.substr(0, split->first) : tail;
            call.result = split ? tail.substr(split->second) : "";
            call.exit = number;
            calls.push_back(call);
            continue;
        }
        const std::size_t paren = rest.find('(');
        if (paren == std::string::npos) continue;
        TracedCall call;
        call.name = rest.substr(0, paren);
        call.entry = number;
        const std::size_t unfinished = rest.rfind(" <unfinished ...>");
        if (unfinished != std::string::npos) {
            call.args = rest.substr(paren + 1, unfinished - paren - 1);
            pending[tid] = call;
            continue;
        }
        const auto split = resultSplit(rest);
        if (!split || split->first < paren) continue;
        call.args = rest.substr(paren + 1, split->first - paren - 1);
        call.result = rest.substr(split->second);
        call.exit = number;
        calls.push_back(call);
    }
    std::sort(calls.begin(), calls.end(),
              [](const TracedCall& a, const TracedCall& b) { return a.exit < b.exit; });
    return calls;
}

// The piece offset of a cache range file named in `text` (also of a temporary
// file beside it), or none.
// The last range file named in `text`, by path or relative to the cache
// folder's descriptor (strace -y shows it as "<.../capture-priority-cache>, \"range-N.raw\"").
std::optional<std::uint64_t> rangeFileOffset(const std::string& text, bool exactName) {
    static const std::regex name(R"(/capture-priority-cache(?:/|>, ")range-([0-9]+)\.raw([^0-9]|$))");
    std::smatch m;
    bool found = false;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
        m = *it;
        found = true;
    }
    if (!found) return std::nullopt;
    if (exactName && m[2].matched && m[2].length() > 0 && m[2].str() != "\"" && m[2].str() != ">")
        return std::nullopt;
    return std::stoull(m[1].str());
}

// Under strace: a good piece's index line is written only after the piece's
// bytes were written and synced, and after the cache folder was synced with the
// piece's file under its name, so a piece counted as cached survives a power loss.
TEST(AllocationPriority, APieceIsRecordedOnlyOnceItsBytesAndNameAreOnDisk) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root to act for the unprivileged test user";
    test::TempDir dir;
    const fs::path disk = copyOfDisk(dir);
    const fs::path trace = dir / "trace.txt";
    const auto run = test::runCommand({"strace",
                                       "-f",
                                       "-y",
                                       "-qq",
                                       "-s",
                                       "4096",
                                       "-e",
                                       "trace=openat,rename,renameat,renameat2,write,fsync,fdatasync",
                                       "-o",
                                       trace.string(),
                                       test::cliPath(),
                                       "archive",
                                       "--from-image",
                                       disk.string(),
                                       "--out",
                                       (dir / "out").string(),
                                       "--allocation-priority",
                                       "--zstd-level",
                                       "1",
                                       "--par2-redundancy",
                                       "5",
                                       "--skip-verify"},
                                      {}, sudoCaller());
    if (run.status != 0 && run.err.find("ptrace") != std::string::npos)
        GTEST_SKIP() << "strace cannot trace here (ptrace refused): " << run.err;
    ASSERT_EQ(run.status, 0) << run.err;
    const fs::path archive = test::onlyArchiveIn(dir / "out");
    test::expectCompleteArchive(archive, test::sha256Of(disk));
    const auto pieces = piecesOf(savedRanges(archive));
    ASSERT_GE(pieces.size(), 3u);

    std::map<std::uint64_t, std::size_t> named;    // last creation or rename to the name: exit
    std::map<std::uint64_t, std::size_t> written;  // last write to the file: exit
    std::map<std::uint64_t, std::size_t> synced;   // sync begun after that write: exit
    std::vector<std::pair<std::size_t, std::size_t>> folderSyncs;  // entry, exit
    std::set<std::uint64_t> checked;
    const auto calls = tracedCalls(test::readFile(trace));
    // Index writes are judged where they begin, everything before them where it ended.
    std::vector<const TracedCall*> byEntry;
    for (const TracedCall& call : calls) byEntry.push_back(&call);
    std::stable_sort(byEntry.begin(), byEntry.end(),
                     [](const TracedCall* a, const TracedCall* b) { return a->entry < b->entry; });
    for (const TracedCall* index : byEntry) {
        if (index->name != "write" ||
            index->args.find("/capture-priority-cache/index.txt>") == std::string::npos)
            continue;
        named.clear();
        written.clear();
        synced.clear();
        folderSyncs.clear();
        for (const TracedCall& call : calls) {
            if (call.exit >= index->entry) break;
            if (call.result.rfind("-1", 0) == 0) continue;
            if (call.name == "openat" && call.args.find("O_CREAT") != std::string::npos) {
                if (const auto at = rangeFileOffset(call.args, true)) named[*at] = call.exit;
            } else if (call.name.rfind("rename", 0) == 0) {
                if (const auto at = rangeFileOffset(call.args, true)) named[*at] = call.exit;
            } else if (call.name == "write") {
                if (const auto at = rangeFileOffset(call.args.substr(0, call.args.find(", ")), false))
                    written[*at] = call.exit;
            } else if (call.name == "fsync" || call.name == "fdatasync") {
                if (call.args.size() > 2 && call.args.ends_with("/capture-priority-cache>")) {
                    folderSyncs.emplace_back(call.entry, call.exit);
                } else if (const auto at = rangeFileOffset(call.args, false)) {
                    if (written.count(*at) != 0 && call.entry > written[*at]) synced[*at] = call.exit;
                }
            }
        }
        // The records in the written bytes, as strace quotes them.
        const std::size_t quote = index->args.find('"');
        ASSERT_NE(quote, std::string::npos) << index->args;
        std::string text = index->args.substr(quote + 1);
        for (std::size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1))
            text.replace(at, 2, "\n");
        std::istringstream records(text);
        for (std::string record; std::getline(records, record);) {
            std::istringstream words(record);
            std::uint64_t offset = 0, length = 0;
            std::string state;
            if (!(words >> offset >> length >> state) || state != "good") continue;
            SCOPED_TRACE("piece " + std::to_string(offset));
            ASSERT_EQ(named.count(offset), 1u) << "no range file was made";
            ASSERT_EQ(synced.count(offset), 1u) << "the bytes were not synced before the record";
            EXPECT_TRUE(std::any_of(folderSyncs.begin(), folderSyncs.end(), [&](const auto& sync) {
                return sync.first > named[offset];
            })) << "the folder was not synced after the file got its name";
            checked.insert(offset);
        }
    }
    std::set<std::uint64_t> expected;
    for (const auto& [offset, length] : pieces) expected.insert(offset);
    EXPECT_EQ(checked, expected);
}

// Killed (SIGKILL) at chosen reads of either phase, then resumed: the cache of
// the killed run is reused and the image is the source's.
class KilledPriorityCapture : public ::testing::Test {
protected:
    void SetUp() override {
        if (tvn::test::runsAsRoot()) caller_.emplace(sudoCaller());
        disk_ = copyOfDisk(dir_);
        sourceSha_ = test::sha256Of(disk_);
        ::chmod(dir_.path().c_str(), 0755);
    }
    void TearDown() override { caller_.reset(); }

    ArchiveOptions options() const {
        ArchiveOptions o;
        o.sourceImage = disk_;
        o.outputDirectory = dir_ / "out";
        o.label = "priority";
        o.allocationPriority = true;
        o.zstdLevel = 1;
        o.zstdThreads = 1;
        o.chunkSizeBytes = 32 * kMiB;
        o.frameSpanBytes = 4 * kMiB;
        o.par2RedundancyPercent = 5;
        o.skipVerify = true;
        return o;
    }

    CaptureServices services(std::vector<std::uint64_t>* reads = nullptr) const {
        CaptureServices s = captureServices();
        s.enginePath = test::cliPath();
        if (reads != nullptr)
            s.faultPoint = [reads](std::string_view at, std::uint64_t value) {
                if (at == "read") reads->push_back(value);
            };
        return s;
    }

    // Runs the capture in a child that kills itself before the source read at
    // `offset`, once the cache index holds `records` records: pieces read earlier
    // are committed beside the reading, so the kill waits for them.
    int captureKilledAtRead(std::uint64_t offset, std::size_t records = 0) {
        const pid_t child = ::fork();
        if (child == 0) {
            CaptureServices s = services();
            const fs::path out = dir_ / "out";
            s.faultPoint = [offset, records, out](std::string_view at, std::uint64_t value) {
                if (at != "read" || value != offset) return;
                if (records != 0) {
                    // Woken by each change in the cache folder; two minutes means a broken test.
                    const fs::path cache = test::onlyArchiveIn(out) / "capture-priority-cache";
                    const int watch = ::inotify_init1(IN_CLOEXEC);
                    if (watch >= 0 &&
                        ::inotify_add_watch(watch, cache.c_str(),
                                            IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) >= 0) {
                        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
                        while (recordStates(cache / "index.txt").size() < records) {
                            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now());
                            if (left.count() <= 0) break;
                            pollfd ready{watch, POLLIN, 0};
                            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
                            char events[4096];
                            (void)!::read(watch, events, sizeof events);
                        }
                    }
                }
                ::kill(::getpid(), SIGKILL);
            };
            try {
                runArchive(options(), s);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return status;
    }

    fs::path archive() const { return test::onlyArchiveIn(dir_ / "out"); }

    // Resumes here, returning the offsets the source was read at.
    std::vector<std::uint64_t> resume() {
        std::vector<std::uint64_t> reads;
        ResumeOptions r;
        r.archiveDirectory = archive();
        resumeArchive(r, services(&reads));
        return reads;
    }

    std::optional<test::ScopedCaller> caller_;  // in-process captures act for the test user
    test::TempDir dir_;
    fs::path disk_;
    std::string sourceSha_;
};

// The plan as this process computes it (the same as the worker's, tested beside the worker).
std::map<std::uint64_t, std::uint64_t> diskPieces() {
    class Bytes final : public ImageSource {
    public:
        explicit Bytes(std::string b) : ImageSource(b.size(), {}), b_(std::move(b)) {}

    protected:
        void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override {
            std::memcpy(buffer, b_.data() + offset, length);
        }

    private:
        std::string b_;
    };
    Bytes image(test::readFile(test::allocationDisk().disk()));
    return piecesOf(readAllocationPlan(image, 512).ranges);
}

bool insideAny(std::uint64_t offset, const std::map<std::uint64_t, std::uint64_t>& pieces) {
    for (const auto& [at, length] : pieces)
        if (offset >= at && offset < at + length) return true;
    return false;
}

TEST_F(KilledPriorityCapture, KilledWhileCopyingAllocatedPiecesResumesWithTheCache) {
    const auto pieces = diskPieces();
    ASSERT_GE(pieces.size(), 3u) << "the plan spans several pieces";
    const auto third = std::next(pieces.begin(), 2)->first;
    const int status = captureKilledAtRead(third, 2);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    const auto cached = recordStates(archive() / "capture-priority-cache/index.txt");
    ASSERT_EQ(cached.size(), 2u);
    const std::map<std::uint64_t, std::uint64_t> firstTwo(pieces.begin(), std::next(pieces.begin(), 2));
    struct stat planBefore {};
    ASSERT_EQ(::stat((archive() / "allocation-order.txt").c_str(), &planBefore), 0);
    const auto reads = resume();
    struct stat planAfter {};
    ASSERT_EQ(::stat((archive() / "allocation-order.txt").c_str(), &planAfter), 0);
    EXPECT_EQ(planAfter.st_ino, planBefore.st_ino) << "the saved plan is read back, not computed again";
    for (const std::uint64_t offset : reads)
        EXPECT_FALSE(insideAny(offset, firstTwo)) << "read again: " << offset;
    EXPECT_NE(std::find(reads.begin(), reads.end(), third), reads.end());
    test::expectCompleteArchive(archive(), sourceSha_);
    expectPriorityRecords(archive());
}

TEST_F(KilledPriorityCapture, KilledDuringTheSweepResumesWithTheCache) {
    const auto pieces = diskPieces();
    // The sweep's first read from the source in the second chunk: at 32 MiB, or
    // where the piece holding 32 MiB ends.
    std::uint64_t sweepRead = 32 * kMiB;
    for (const auto& [at, length] : pieces)
        if (sweepRead >= at && sweepRead < at + length) sweepRead = at + length;
    ASSERT_LT(sweepRead, test::AllocationDisk::kSize);
    const int status = captureKilledAtRead(sweepRead);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    EXPECT_EQ(readCaptureJournal(archive()).chunks.size(), 1u);
    EXPECT_EQ(recordStates(archive() / "capture-priority-cache/index.txt").size(), pieces.size());

    const auto reads = resume();
    for (const std::uint64_t offset : reads)
        EXPECT_FALSE(insideAny(offset, pieces)) << "read again: " << offset;
    test::expectCompleteArchive(archive(), sourceSha_);
    expectPriorityRecords(archive());
}

// A worker that fails fails the capture (no silent plain sweep) and leaves its
// broker folder; the retry accepts that folder and the completed capture removes it.
TEST_F(KilledPriorityCapture, AFailedWorkerFailsTheCaptureAndTheRetryFinishesIt) {
    const fs::path broken = dir_ / "broken-worker";
    test::writeFile(broken, "#!/bin/sh\nexit 1\n");
    ::chmod(broken.c_str(), 0755);
    CaptureServices failing = services();
    failing.enginePath = broken;
    EXPECT_EQ(test::errorOf([&] { runArchive(options(), failing); }),
              "allocation worker did not return a complete plan");
    const CaptureJournal journal = readCaptureJournal(archive());
    EXPECT_EQ(journal.state, CaptureState::failed);
    EXPECT_FALSE(fs::exists(archive() / "allocation-order.txt"));
    int brokers = 0;
    for (const auto& entry : fs::directory_iterator(archive()))
        brokers += entry.path().filename().string().rfind("allocation-broker-", 0) == 0;
    EXPECT_EQ(brokers, 1);

    ResumeOptions retry;
    retry.archiveDirectory = archive();
    retry.retryArchiveId = journal.archive_id;
    resumeArchive(retry, services());
    test::expectCompleteArchive(archive(), sourceSha_);
    expectPriorityRecords(archive());
}

// A real engine killed while paused in the allocation-priority phase, waited on
// through its porcelain events, then resumed by the engine.
TEST(AllocationPriority, EngineKilledWhilePausedInThePriorityPhaseResumes) {
    if (!tvn::test::runsAsRoot()) GTEST_SKIP() << "needs root to act for the unprivileged test user";
    test::TempDir dir;
    const fs::path disk = copyOfDisk(dir);
    fs::create_directories(dir / "control");
    test::writeFile(dir / "control/pause", "");
    test::ChildProcess capture({test::cliPath(), "--porcelain", "--control-dir", (dir / "control").string(),
                                "archive", "--from-image", disk.string(), "--out", (dir / "out").string(),
                                "--allocation-priority", "--zstd-level", "1", "--par2-redundancy", "5"},
                               sudoCaller());
    std::string phase;
    bool paused = false;
    for (std::string line = capture.readLine(); !line.empty(); line = capture.readLine()) {
        const auto event = nlohmann::json::parse(line);
        if (event["e"] == "phase") phase = event["name"];
        if (event["e"] == "capture-state" && event["state"] == "paused") {
            paused = true;
            break;
        }
    }
    ASSERT_TRUE(paused);
    EXPECT_EQ(phase, "allocation-priority");
    capture.signal(SIGKILL);
    EXPECT_EQ(capture.wait(), 128 + SIGKILL);
    const fs::path archive = test::onlyArchiveIn(dir / "out");
    EXPECT_TRUE(fs::exists(archive / "allocation-order.txt"));

    fs::remove(dir / "control/pause");
    const auto resumed =
        test::runCommand({test::cliPath(), "--porcelain", "resume", archive.string()}, {}, sudoCaller());
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    expectPriorityFirst(test::porcelainLines(resumed.out));
    test::expectCompleteArchive(archive, test::sha256Of(disk));
    expectPriorityRecords(archive);
}

}  // namespace
}  // namespace tvn
