/*
 * Tests a pipeline that takes chunks, builds a recovery set for each through a job function and
 * keeps the memory charged for them within a byte budget. A test sets it up over a temporary
 * folder, hands over work with submit or submitFile and calls finish, which waits for the queue,
 * returns the names built and fills a Summary; a submit after that throws. Jobs run on another
 * thread than the submitter, so the tests meet them through atomics, a promise and variables read
 * after finish. An empty function in place of the job selects the default one, whose sets par2
 * itself checks.
 */
#include "par2/recovery_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "par2/par2_engine.h"
#include "par2_fixtures.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {
namespace {

using par2::fixtures::randomBytes;
using par2::fixtures::runPar2;
using par2::fixtures::writeBytes;

constexpr std::uint64_t kPipelineGiB = 1073741824;
constexpr std::uint64_t kWorking = 67108864;

RecoveryPipeline::JobFunction noJob() {
    return [](const std::string&, const std::vector<std::uint8_t>&, const std::function<void()>&) {};
}

TEST(RecoveryPipelineBudget, CostAndChunkLimitMeetExactly) {
    test::TempDir dir;
    const RecoveryPipeline gib(dir.path(), 100, kPipelineGiB, noJob());
    EXPECT_EQ(gib.chunkLimit(), 402653184u);  // (1 GiB - 64 MiB) / 2.5
    // The limit fits with no byte to spare: 402653184 * 2.5 is 1006632960, and the 64 MiB on top
    // make 1 GiB. One byte more must cost more than the budget, however the half byte is rounded.
    EXPECT_EQ(gib.costOf(402653184), kPipelineGiB);
    EXPECT_GT(gib.costOf(402653185), kPipelineGiB);
    EXPECT_EQ(gib.costOf(0), kWorking);
    EXPECT_EQ(gib.costOf(1000), kWorking + 2500);

    // The limits follow (budget - 64 MiB) / (1 + 1.5 * redundancy / 100), rounded down: at 100 %
    // five spare bytes hold a chunk of 2, at 10 % 1150 spare bytes hold 1000. A budget below 64
    // MiB must give 0, where a plain unsigned subtraction would wrap to a huge limit.
    const struct {
        std::int32_t redundancy;
        std::uint64_t budget;
        std::uint64_t limit;
    } cases[] = {{100, kWorking, 0}, {100, kWorking + 2, 0},     {100, kWorking + 5, 2},
                 {100, 0, 0},        {0, kWorking + 1000, 1000}, {10, kWorking + 1150, 1000}};
    for (const auto& c : cases) {
        const RecoveryPipeline pipeline(dir.path(), c.redundancy, c.budget, noJob());
        EXPECT_EQ(pipeline.chunkLimit(), c.limit) << c.redundancy << " " << c.budget;
    }
}

TEST(RecoveryPipelineBudget, FinishWithoutWorkIsEmpty) {
    test::TempDir dir;
    RecoveryPipeline pipeline(dir.path(), 100, kPipelineGiB, noJob());
    RecoveryPipeline::Summary summary;
    // A value left by the caller must not survive: finish has to overwrite it.
    summary.setsBuilt = 99;
    EXPECT_TRUE(pipeline.finish(summary).empty());
    EXPECT_EQ(summary.setsBuilt, 0u);
    EXPECT_TRUE(summary.failures.empty());
    EXPECT_EQ(summary.peakBytes, 0u);
    EXPECT_EQ(summary.waitSeconds, 0.0);
    std::vector<std::uint8_t> bytes(10, 1);
    try {
        pipeline.submit("late", std::move(bytes));
        ADD_FAILURE() << "submit after finish was accepted";
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "cannot submit work to a finished recovery pipeline");
    }
}

TEST(RecoveryPipelineBudget, AChunkOverTheWholeBudgetStaysWithTheCaller) {
    test::TempDir dir;
    std::atomic<int> jobs{0};
    // The budget is exactly the cost of 1000 bytes at 100 %, 64 MiB + 2500, so 1001 bytes cannot
    // fit even when the pipeline is idle.
    RecoveryPipeline pipeline(dir.path(), 100, kWorking + 2500,
                              [&](const auto&, const auto&, const auto&) { ++jobs; });
    std::vector<std::uint8_t> fits(1000, 1);
    std::vector<std::uint8_t> tooLarge(1001, 2);
    pipeline.submit("fits", std::move(fits));
    pipeline.submit("large", std::move(tooLarge));
    // std::move is only a cast, so the vector may still be read here: a refused chunk must keep
    // its bytes for the caller. A submit that took them before checking the size would leave it
    // empty.
    EXPECT_EQ(tooLarge.size(), 1001u);
    EXPECT_EQ(tooLarge.front(), 2);
    RecoveryPipeline::Summary summary;
    EXPECT_EQ(pipeline.finish(summary), std::set<std::string>{"fits"});
    EXPECT_EQ(jobs.load(), 1);
    EXPECT_EQ(summary.peakBytes, kWorking + 2500);
}

// True when the thread sleeps in the kernel (a wait on a condition variable).
bool threadSleeps(pid_t tid) {
    const std::string stat = test::readFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    // The line reads "tid (name) state ..." and the name may itself contain parentheses, so the
    // last ')' is the one that ends it; the state letter stands two characters further on.
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// With room for two jobs, the third submit waits until the first job has ended:
// while job k runs, at most k + 2 submits have returned, and the budget is never
// exceeded. Each job holds until the producer has handed over all it may and
// sleeps in submit (or is done), so the result does not depend on speed.
TEST(RecoveryPipelineBudget, SubmitBlocksWhileTheBudgetIsTaken) {
    test::TempDir dir;
    constexpr std::size_t kJobs = 6;
    constexpr std::uint64_t kCost = kWorking + 2500;
    const std::uint64_t budget = 2 * kCost + 100;
    std::atomic<std::size_t> returned{0};
    std::atomic<pid_t> producer{0};
    // 999 marks a job that did not run and would fail the k + 2 check below. Each job writes its
    // own element and the test reads them after finish, so the vector needs no lock.
    std::vector<std::size_t> returnedDuringJob(kJobs, 999);
    RecoveryPipeline pipeline(
        dir.path(), 100, budget,
        [&](const std::string& name, const std::vector<std::uint8_t>& bytes, const auto&) {
            EXPECT_EQ(bytes.size(), 1000u);
            const std::size_t k = std::stoul(name);
            // Jobs 0 to k - 1 have given their share back and two more fit, so 2 submits can
            // return while job 0 runs and 5 while job 3 runs. From job 4 on the count stops at 6.
            const std::size_t mayHaveReturned = std::min(k + 2, kJobs);
            while (returned.load() < mayHaveReturned) std::this_thread::yield();
            // A producer that did not wait would now run ahead; one that waits sleeps.
            while (returned.load() < kJobs && !threadSleeps(producer.load())) std::this_thread::yield();
            returnedDuringJob[k] = returned.load();
        });
    std::thread submitter([&] {
        // Stored before the first submit, so a job, which can only start after one, reads a real
        // thread id. The kernel's id is needed because /proc/self/task names its entries by it.
        producer = static_cast<pid_t>(::syscall(SYS_gettid));
        for (std::size_t k = 0; k < kJobs; ++k) {
            pipeline.submit(std::to_string(k), std::vector<std::uint8_t>(1000, 3));
            ++returned;
        }
    });
    submitter.join();
    RecoveryPipeline::Summary summary;
    EXPECT_EQ(pipeline.finish(summary).size(), kJobs);
    for (std::size_t k = 0; k < kJobs; ++k) EXPECT_LE(returnedDuringJob[k], k + 2) << "job " << k;
    EXPECT_LE(summary.peakBytes, budget);
    // The peak is the sum of the costs held at once, so the spare 100 bytes of the budget do not
    // show in it.
    EXPECT_EQ(summary.peakBytes, 2 * kCost);
    EXPECT_GT(summary.waitSeconds, 0.0);
}

// An exception derived from std::exception is recorded with its text, while the thrown int has
// none and gets a fixed message. Failures keep the order of submission, and setsBuilt counts the 3
// jobs that returned.
TEST(RecoveryPipelineJobs, AFailingJobIsRecordedAndTheOthersStillRun) {
    test::TempDir dir;
    RecoveryPipeline pipeline(dir.path(), 100, kPipelineGiB,
                              [](const std::string& name, const auto&, const auto&) {
                                  if (name == "b") throw std::runtime_error("disk full");
                                  if (name == "x") throw 42;
                              });
    for (const char* name : {"a", "b", "c", "x", "d"})
        pipeline.submit(name, std::vector<std::uint8_t>(10, 1));
    RecoveryPipeline::Summary summary;
    EXPECT_EQ(pipeline.finish(summary), (std::set<std::string>{"a", "c", "d"}));
    EXPECT_EQ(summary.setsBuilt, 3u);
    EXPECT_EQ(summary.failures, (std::vector<std::string>{"b: disk full", "x: unexpected failure"}));
}

// Only the sets done before the input ended count as built before it: "a" is
// recorded before "b" starts, and "b" holds until the input has ended.
TEST(RecoveryPipelineJobs, SetsDoneAfterTheInputEndedAreCountedApart) {
    test::TempDir dir;
    std::atomic<bool> bStarted{false};
    std::atomic<bool> release{false};
    RecoveryPipeline pipeline(dir.path(), 100, kPipelineGiB,
                              [&](const std::string& name, const auto&, const auto&) {
                                  if (name != "b") return;
                                  bStarted = true;
                                  while (!release.load()) std::this_thread::yield();
                              });
    pipeline.submit("a", std::vector<std::uint8_t>(10, 1));
    pipeline.submit("b", std::vector<std::uint8_t>(10, 2));
    while (!bStarted.load()) std::this_thread::yield();
    // "b" is known to be running and cannot end before release is set, so at this mark exactly one
    // set is done. Setting release first would let "b" slip in before the mark.
    pipeline.markInputEnded();
    release = true;
    pipeline.submit("c", std::vector<std::uint8_t>(10, 3));
    pipeline.markInputEnded();  // only the first mark counts
    RecoveryPipeline::Summary summary;
    EXPECT_EQ(pipeline.finish(summary).size(), 3u);
    EXPECT_EQ(summary.setsBuilt, 3u);
    EXPECT_EQ(summary.setsBuiltBeforeInputEnded, 1u);
    EXPECT_GE(summary.lastSetSecondsAfterInputEnded, 0.0);
}

TEST(RecoveryPipelineJobs, TheDefaultJobWritesSetsPar2Accepts) {
    test::TempDir dir;
    RecoveryPipeline pipeline(dir.path(), 50, kPipelineGiB, {});
    for (const char* name : {"one.zst", "two.zst"}) {
        std::vector<std::uint8_t> bytes = randomBytes(60000, name[0]);
        // par2 checks the set against the file on disk while the job works from memory, so the
        // file has to be written before submit takes the vector's contents.
        writeBytes(dir / name, bytes);
        pipeline.submit(name, std::move(bytes));
        EXPECT_TRUE(bytes.empty()) << "the chunk's bytes were copied, not moved";
    }
    RecoveryPipeline::Summary summary;
    EXPECT_EQ(pipeline.finish(summary), (std::set<std::string>{"one.zst", "two.zst"}));
    EXPECT_TRUE(summary.failures.empty());
    for (const char* name : {"one.zst", "two.zst"}) {
        EXPECT_EQ(runPar2("verify", {}, dir.path(), dir.path() / (std::string(name) + ".par2")).status, 0)
            << name;
        EXPECT_TRUE(Par2::hasRecoveryVolume(dir.path(), name)) << name;
    }
}

// A committed chunk too large to keep is built from its file: the job sees no
// bytes, and the default job makes within the budget (a column at a time, for a
// chunk over what the budget can hold whole) the set par2 accepts.
TEST(RecoveryPipelineJobs, AChunkTooLargeToKeepIsBuiltFromItsFile) {
    test::TempDir dir;
    std::vector<std::size_t> seen;
    RecoveryPipeline recording(dir.path(), 100, kPipelineGiB,
                               [&](const std::string&, const std::vector<std::uint8_t>& bytes,
                                   const std::function<void()>&) { seen.push_back(bytes.size()); });
    recording.submitFile("chunk.zst", 123);
    RecoveryPipeline::Summary summary;
    EXPECT_EQ(recording.finish(summary), std::set<std::string>{"chunk.zst"});
    EXPECT_EQ(seen, std::vector<std::size_t>{0});

    // 4 MiB at 100 % needs about 6.5 MiB whole; the budget leaves 3 MiB.
    RecoveryPipeline pipeline(dir.path(), 100, kWorking + 3 * (1u << 20), {});
    // What the budget leaves beyond the fixed 64 MiB is the memory for a job that reads from a
    // file.
    EXPECT_EQ(pipeline.fileJobMemory(), 3u << 20);
    writeBytes(dir / "big.zst", randomBytes(4 << 20, 11));
    pipeline.submitFile("big.zst", 4 << 20);
    EXPECT_EQ(pipeline.finish(summary), std::set<std::string>{"big.zst"});
    EXPECT_TRUE(summary.failures.empty());
    EXPECT_EQ(test::verifyWithPar2(dir.path(), "big.zst").status, 0);
}

// However many threads the default job is given, the set's files are the same
// bytes.
TEST(RecoveryPipelineJobs, TheSetsAreTheSameBytesAtAnyJobThreadCount) {
    const std::vector<std::uint8_t> chunk = randomBytes(3 << 20, 7);
    std::vector<std::map<std::string, std::string>> sets;
    for (const std::uint32_t threads : {1u, 5u, 0u}) {
        test::TempDir dir;
        RecoveryPipeline pipeline(dir.path(), 100, kPipelineGiB, {});
        // Set before the submit, as the job may start at once. 0 is accepted too, and jobThreads
        // gives it back unchanged.
        pipeline.setJobThreads(threads);
        EXPECT_EQ(pipeline.jobThreads(), threads);
        pipeline.submit("chunk.zst", std::vector<std::uint8_t>(chunk));
        RecoveryPipeline::Summary summary;
        EXPECT_EQ(pipeline.finish(summary), std::set<std::string>{"chunk.zst"});
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            files[entry.path().filename().string()] = test::readFile(entry.path());
        // Guards the comparison below, which empty folders would also pass.
        EXPECT_GT(files.size(), 5u);
        sets.push_back(std::move(files));
    }
    EXPECT_TRUE(sets[0] == sets[1]);
    EXPECT_TRUE(sets[0] == sets[2]);
}

// Destruction stops the running job at its next stop check and runs none of the
// queued ones.
TEST(RecoveryPipelineJobs, DestructionAbandonsTheRunningJobAndTheQueue) {
    test::TempDir dir;
    std::promise<void> started;
    std::atomic<bool> firstStopped{false};
    std::atomic<int> othersRun{0};
    {
        RecoveryPipeline pipeline(
            dir.path(), 100, kPipelineGiB,
            [&](const std::string& name, const auto&, const std::function<void()>& stopCheck) {
                if (name != "first") {
                    ++othersRun;
                    return;
                }
                // The loop has no way out but an exception from stopCheck, so the flag set by this
                // destructor shows that the job was unwound. As it is read after the pipeline is
                // gone, it also shows that destruction waited for the job.
                struct Unwound {
                    std::atomic<bool>& flag;
                    ~Unwound() { flag = true; }
                } unwound{firstStopped};
                started.set_value();
                for (;;) {
                    stopCheck();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        for (const char* name : {"first", "second", "third"})
            pipeline.submit(name, std::vector<std::uint8_t>(10, 1));
        // Without this wait the pipeline could be destroyed before "first" began, and that job
        // would be dropped like the queued ones instead of being stopped midway.
        started.get_future().wait();
    }
    EXPECT_TRUE(firstStopped.load());
    EXPECT_EQ(othersRun.load(), 0);
}

// A cancel inside a job: the creation stops at its next progress report, the
// queue is dropped (neither built nor failed) and finish reports the cancel.
TEST(RecoveryPipelineJobs, ACancelStopsWithinOneReportAndDropsTheQueue) {
    const std::string previousStyle = GTEST_FLAG_GET(death_test_style);
    // In this style the child runs the test program anew instead of going on from a fork, where
    // the parent's other threads would be missing. The flag is global, so the old value is put
    // back at the end.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    // The cancel is raised in a child process, so the signal and its handler do not reach other
    // tests. The pattern matches what the child prints: the message finish threw, 0 reports after
    // the cancel, 1 for an empty folder and 0 failures.
    EXPECT_EXIT(
        {
            installCancelHandler();
            // One thread reports every few slices; with more, the others may take every tile.
            Par2::setCreateThreads(1);
            std::atomic<int> reports{0};
            std::atomic<int> reportsAfterCancel{0};
            std::atomic<bool> cancelled{false};
            const auto job = [&](const std::string& name, const std::vector<std::uint8_t>& bytes,
                                 const std::function<void()>& stopCheck) {
                Par2::createFromBytes(
                    dir.path(), name, bytes, 100,
                    [&](double) {
                        if (cancelled) ++reportsAfterCancel;
                        if (++reports == 2) {
                            cancelled = true;
                            // raise returns after the handler has run, so the stopCheck that
                            // follows in this same report already sees the cancel and throws out
                            // of the creation.
                            std::raise(SIGINT);
                        }
                        stopCheck();
                    },
                    nullptr);
            };
            RecoveryPipeline pipeline(dir.path(), 100, 4 * kPipelineGiB, job);
            pipeline.submit("a.zst", randomBytes(1 << 20, 1));
            pipeline.submit("b.zst", randomBytes(1 << 16, 2));
            RecoveryPipeline::Summary summary;
            std::string message;
            try {
                pipeline.finish(summary);
            } catch (const CancelledError& e) {
                message = e.what();
            }
            const bool nothingWritten = std::filesystem::is_empty(dir.path());
            std::fprintf(stderr, "%s|%d|%d|%llu\n", message.c_str(), reportsAfterCancel.load(),
                         nothingWritten ? 1 : 0, static_cast<unsigned long long>(summary.failures.size()));
            test::endDeathTestChild(0);
        },
        testing::ExitedWithCode(0), "cancelled by user during PAR2 creation\\|0\\|1\\|0");
    GTEST_FLAG_SET(death_test_style, previousStyle);
}

}  // namespace
}  // namespace tvn
