#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tvn {

// Thrown by a pipeline's stop check when the pipeline is being torn down. Not an
// error: a job lets it pass, and the pipeline records nothing for that job.
struct PipelineStopped {};

// Builds the PAR2 set of each chunk a capture commits while the capture keeps
// reading: one producer thread hands over the chunk's bytes with `submit` (or,
// for a chunk too large to keep, its name with `submitFile`), one worker thread
// of the pipeline turns them into the chunk's set. A memory budget bounds the
// cost of the queued and running jobs together; both wait while the budget is
// taken.
//
// Calling order: constructor, `submit` any number of times from one thread,
// `finish` once, destruction. Destruction without `finish` stops the worker at
// the running job's next stop check and drops the queue.
class RecoveryPipeline {
public:
    // Builds one chunk's set from its complete file bytes, or from the chunk file
    // in the folder when `bytes` is empty (a job of submitFile); reports failure
    // by throwing. It calls `stopCheck` where it may be abandoned; the check
    // throws PipelineStopped once the pipeline is stopping.
    using JobFunction = std::function<void(const std::string& name, const std::vector<std::uint8_t>& bytes,
                                           const std::function<void()>& stopCheck)>;

    struct Job {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::uint64_t cost = 0;
    };

    struct Summary {
        std::uint64_t setsBuilt = 0;
        std::vector<std::string> failures;  // "chunk: reason", in the order the jobs ended
        std::uint64_t peakBytes = 0;        // largest cost held at once
        double waitSeconds = 0;             // time submit spent waiting for room
        // Files of the built sets whose SHA-256 the default job took as it wrote
        // them (a set made a column at a time has none), with that hash.
        std::vector<std::pair<std::filesystem::path, std::string>> hashedFiles;
        // Of the sets built, those done before markInputEnded; and when the last
        // set done after it ended, in seconds after it (0 when none was).
        std::uint64_t setsBuiltBeforeInputEnded = 0;
        double lastSetSecondsAfterInputEnded = 0;
    };

    // An empty job function selects the default job: Par2::createFromBytes into
    // `folder` with `redundancy` (Par2::createFromFile within fileJobMemory() for
    // a job of submitFile), abandoned at its next progress report once the
    // pipeline stops, and ended by the user's cancel (CancelledError). Starts the
    // worker thread; a failure to start it throws std::system_error.
    RecoveryPipeline(std::filesystem::path folder, std::int32_t redundancy, std::uint64_t memoryBudget,
                     JobFunction job);
    ~RecoveryPipeline();
    RecoveryPipeline(const RecoveryPipeline&) = delete;
    RecoveryPipeline& operator=(const RecoveryPipeline&) = delete;

    // The bytes a chunk of `bytes` bytes is charged against the budget: the chunk,
    // 64 MiB of working memory and its recovery slices half again over.
    std::uint64_t costOf(std::uint64_t bytes) const;
    // The largest chunk whose cost fits the budget; 0 when none does.
    std::uint64_t chunkLimit() const;
    // What a job of submitFile may hold: the budget less the working memory a
    // job is charged besides its chunk; 0 when chunkLimit is.
    std::uint64_t fileJobMemory() const;

    // Threads the default job gives each set it starts from now on; 0 (the
    // initial value) means Par2::createThreads. The capture widens it once its
    // compressor is done, so the sets built after that have every core.
    void setJobThreads(std::uint32_t threads) { jobThreads_.store(threads, std::memory_order_relaxed); }
    std::uint32_t jobThreads() const { return jobThreads_.load(std::memory_order_relaxed); }

    // Queues the chunk, first waiting for room in the budget. A chunk that alone
    // costs more than the budget, or any chunk once the pipeline is stopping, is
    // not queued and `bytes` is left untouched; otherwise `bytes` is moved out.
    // Throws ToolError "cannot submit work to a finished recovery pipeline"
    // after `finish` (also when `finish` comes while this call waits).
    void submit(const std::string& name, std::vector<std::uint8_t>&& bytes);
    // Queues the set of a committed chunk of `bytes` bytes to be built from its
    // file in the folder, charged the smaller of its cost and the whole budget,
    // so it runs alone once the jobs before it are done. Not queued while the
    // pipeline is stopping, or when no chunk fits the budget. Throws as submit.
    void submitFile(const std::string& name, std::uint64_t bytes);

    // Marks the end of the producer's input (the end of imaging): the summary
    // counts the sets done before it apart from those done after. The first call
    // counts; finish marks it when no call came before.
    void markInputEnded();

    // Runs every queued job, joins the worker, fills `summary` and returns the
    // names of the chunks whose sets were built. Throws CancelledError "cancelled
    // by user during PAR2 creation" when a job ended with the user's cancel; the
    // summary is then left untouched.
    std::set<std::string> finish(Summary& summary);

private:
    void run();
    JobFunction defaultJob();
    // Waits for room for `cost`, then queues the job, moving *bytes in (none for a
    // file job); queues nothing once stopping. Throws after `finish`.
    void enqueue(std::unique_lock<std::mutex>& lock, const std::string& name, std::uint64_t cost,
                 std::vector<std::uint8_t>* bytes);
    // The default job's record of the files a set it built was written to.
    void recordHashedFiles(std::vector<std::pair<std::filesystem::path, std::string>>&& files);

    std::filesystem::path folder_;
    std::int32_t redundancy_;
    std::uint64_t memoryBudget_;
    JobFunction job_;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable workReady_;
    std::condition_variable spaceFreed_;
    std::deque<Job> queue_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint32_t> jobThreads_{0};
    bool finished_ = false;
    bool cancelled_ = false;
    std::uint64_t inFlightBytes_ = 0;
    std::uint64_t peakBytes_ = 0;
    std::int64_t waitedNanoseconds_ = 0;
    std::set<std::string> built_;
    bool inputEnded_ = false;
    std::chrono::steady_clock::time_point inputEndedAt_;
    std::chrono::steady_clock::time_point lastBuiltAt_;
    std::uint64_t builtBeforeInputEnded_ = 0;
    std::vector<std::string> failures_;
    std::vector<std::pair<std::filesystem::path, std::string>> hashedFiles_;
};

}  // namespace tvn
