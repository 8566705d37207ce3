/*
 * Runs a single worker thread that turns queued chunks into PAR2 sets while the producer carries
 * on, with a byte budget as the brake. A submission is priced, waits until its price fits beside
 * what is already held, and joins the queue; the worker takes jobs in order, runs each outside the
 * mutex, then gives the price back and wakes the waiting side. One mutex guards the queue, the
 * counters and the results, while the stop flag is atomic so that a running job can poll it
 * without locking. Finishing lets the queue drain and reads the results after the join; stopping
 * abandons what is left.
 */
#include "par2/recovery_pipeline.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

#include "par2/par2_engine.h"
#include "util/errors.h"

namespace tvn {
namespace {

constexpr double kWorkingBytes = 67108864.0;  // 64 MiB per job besides its chunk

constexpr const char* kFinishedMessage = "cannot submit work to a finished recovery pipeline";

// Converting a double outside the target's range is undefined, so the ends are clamped: NaN, zero
// and negatives give 0, and the literal below, which rounds to 2^64 as a double, and anything
// above it give the maximum.
std::uint64_t truncateToU64(double value) {
    if (!(value > 0)) return 0;
    if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

}  // namespace

RecoveryPipeline::JobFunction RecoveryPipeline::defaultJob() {
    return [this](const std::string& name, const std::vector<std::uint8_t>& bytes,
                  const std::function<void()>& stopCheck) {
        // The progress value is ignored; the callback serves as the place where a stop can throw
        // out of the creation.
        const auto progress = [&stopCheck](double) { stopCheck(); };
        Par2::WrittenFiles written;
        if (bytes.empty()) {
            Par2::createFromFile(folder_, name, redundancy_, progress, jobThreads(), fileJobMemory(),
                                 &written);
        } else {
            Par2::createFromBytes(folder_, name, bytes, redundancy_, progress, &written, jobThreads());
        }
        // Reached when creation returned normally, so an abandoned or failed set leaves no hashes
        // behind.
        recordHashedFiles(std::move(written));
    };
}

// Called from inside a job, which run() executes with the mutex released; holding it there would
// deadlock here.
void RecoveryPipeline::recordHashedFiles(std::vector<std::pair<std::filesystem::path, std::string>>&& files) {
    std::lock_guard lock(mutex_);
    for (auto& file : files) hashedFiles_.push_back(std::move(file));
}

RecoveryPipeline::RecoveryPipeline(std::filesystem::path folder, std::int32_t redundancy,
                                   std::uint64_t memoryBudget, JobFunction job)
    : folder_(std::move(folder)), redundancy_(redundancy), memoryBudget_(memoryBudget), job_(std::move(job)) {
    if (!job_) job_ = defaultJob();
    // Started last, once every member the worker touches exists.
    worker_ = std::thread([this] { run(); });
}

RecoveryPipeline::~RecoveryPipeline() {
    stopping_.store(true, std::memory_order_release);
    // Taking the mutex once makes sure no waiter tests its condition between the
    // store and the notification and then sleeps through it.
    { std::lock_guard lock(mutex_); }
    workReady_.notify_all();
    spaceFreed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

std::uint64_t RecoveryPipeline::costOf(std::uint64_t bytes) const {
    const double b = static_cast<double>(bytes);
    // With redundancy 10, a 100 MiB chunk costs 100 + 64 + 0.10 × 100 × 1.5 = 179 MiB.
    return truncateToU64(b + kWorkingBytes + (redundancy_ / 100.0) * b * 1.5);
}

// Solves costOf for the chunk size: a 179 MiB budget at redundancy 10 leaves 115 MiB of room, and
// 115 / 1.15 gives about 100 MiB. The early return also keeps the unsigned subtraction from
// wrapping.
std::uint64_t RecoveryPipeline::chunkLimit() const {
    if (memoryBudget_ <= static_cast<std::uint64_t>(kWorkingBytes)) return 0;
    const double room = static_cast<double>(memoryBudget_ - static_cast<std::uint64_t>(kWorkingBytes));
    return truncateToU64(room / (redundancy_ * 1.5 / 100 + 1));
}

std::uint64_t RecoveryPipeline::fileJobMemory() const {
    if (chunkLimit() == 0) return 0;
    return memoryBudget_ - static_cast<std::uint64_t>(kWorkingBytes);
}

void RecoveryPipeline::submit(const std::string& name, std::vector<std::uint8_t>&& bytes) {
    std::unique_lock lock(mutex_);
    if (finished_) throw ToolError(kFinishedMessage);
    const std::uint64_t cost = costOf(bytes.size());
    if (cost > memoryBudget_ || stopping_.load(std::memory_order_acquire)) return;
    enqueue(lock, name, cost, &bytes);
}

void RecoveryPipeline::submitFile(const std::string& name, std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    if (finished_) throw ToolError(kFinishedMessage);
    if (chunkLimit() == 0 || bytes == 0 || stopping_.load(std::memory_order_acquire)) return;
    // Without the cap, a chunk costing more than the budget would wait forever; capped, it is
    // admitted once nothing else is in flight.
    enqueue(lock, name, std::min(costOf(bytes), memoryBudget_), nullptr);
}

// Expects the mutex held through `lock`. The wait releases it, so both flags are tested again
// afterwards; it is unlocked here once the job is queued.
void RecoveryPipeline::enqueue(std::unique_lock<std::mutex>& lock, const std::string& name,
                               std::uint64_t cost, std::vector<std::uint8_t>* bytes) {
    const auto started = std::chrono::steady_clock::now();
    spaceFreed_.wait(lock, [&] {
        if (stopping_.load(std::memory_order_acquire) || finished_) return true;
        // Compared by subtraction, since inFlightBytes_ + cost could overflow; the first test
        // keeps the subtraction from wrapping.
        return inFlightBytes_ <= memoryBudget_ && memoryBudget_ - inFlightBytes_ >= cost;
    });
    waitedNanoseconds_ +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
            .count();
    if (finished_) throw ToolError(kFinishedMessage);
    if (stopping_.load(std::memory_order_acquire)) return;

    inFlightBytes_ += cost;
    if (inFlightBytes_ > peakBytes_) peakBytes_ = inFlightBytes_;
    Job job{name, {}, cost};
    if (bytes != nullptr) job.bytes = std::move(*bytes);
    queue_.push_back(std::move(job));
    lock.unlock();
    workReady_.notify_one();
}

void RecoveryPipeline::markInputEnded() {
    std::lock_guard lock(mutex_);
    if (inputEnded_) return;
    inputEnded_ = true;
    inputEndedAt_ = std::chrono::steady_clock::now();
}

std::set<std::string> RecoveryPipeline::finish(Summary& summary) {
    // Takes the mutex itself, so it has to come before the locks below.
    markInputEnded();
    {
        // Held just for the flag: the worker needs the mutex to drain the queue, so joining under
        // it would deadlock.
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    workReady_.notify_all();
    // Every job queued before this point still runs: finishing does not stop the worker.
    if (worker_.joinable()) worker_.join();

    std::lock_guard lock(mutex_);
    if (cancelled_) throw CancelledError("cancelled by user during PAR2 creation");
    summary.setsBuilt = built_.size();
    summary.setsBuiltBeforeInputEnded = builtBeforeInputEnded_;
    // lastBuiltAt_ is set just for sets done after the mark; without one, the summary field keeps
    // its value.
    if (summary.setsBuilt > builtBeforeInputEnded_)
        summary.lastSetSecondsAfterInputEnded =
            std::chrono::duration<double>(lastBuiltAt_ - inputEndedAt_).count();
    summary.failures = failures_;
    summary.peakBytes = peakBytes_;
    summary.waitSeconds = static_cast<double>(waitedNanoseconds_) / 1e9;
    summary.hashedFiles = hashedFiles_;
    return built_;
}

void RecoveryPipeline::run() {
    const std::function<void()> stopCheck = [this] {
        if (stopping_.load(std::memory_order_acquire)) throw PipelineStopped{};
    };
    for (;;) {
        std::unique_lock lock(mutex_);
        workReady_.wait(
            lock, [&] { return stopping_.load(std::memory_order_acquire) || finished_ || !queue_.empty(); });
        // Jobs left queued while stopping are freed with the pipeline.
        if (stopping_.load(std::memory_order_acquire) || queue_.empty()) return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();

        enum class Outcome { done, failed, stopped, cancelled } outcome = Outcome::done;
        std::string failure;
        try {
            job_(job.name, job.bytes, stopCheck);
        } catch (const PipelineStopped&) {
            outcome = Outcome::stopped;
        } catch (const CancelledError&) {
            // Caught ahead of std::exception so that a cancel is not listed as a chunk's failure.
            outcome = Outcome::cancelled;
        } catch (const std::exception& error) {
            outcome = Outcome::failed;
            failure = job.name + ": " + error.what();
        } catch (...) {
            outcome = Outcome::failed;
            failure = job.name + ": unexpected failure";
        }
        // The bytes go before their cost is given back, so the budget never
        // undercounts what is held.
        std::vector<std::uint8_t>().swap(job.bytes);

        lock.lock();
        inFlightBytes_ -= job.cost;
        if (outcome == Outcome::cancelled) {
            cancelled_ = true;
            stopping_.store(true, std::memory_order_release);
            // Dropped jobs give their cost back too; the min keeps the unsigned total from
            // wrapping below zero.
            for (const Job& dropped : queue_) inFlightBytes_ -= std::min(dropped.cost, inFlightBytes_);
            queue_.clear();
        } else if (outcome == Outcome::failed) {
            failures_.push_back(std::move(failure));
        } else if (outcome == Outcome::done) {
            built_.insert(job.name);
            if (inputEnded_) {
                lastBuiltAt_ = std::chrono::steady_clock::now();
            } else {
                ++builtBeforeInputEnded_;
            }
        }
        lock.unlock();
        // Needed after a cancel as well: a producer waiting for room then wakes, sees stopping_
        // and returns without queueing.
        spaceFreed_.notify_all();
        if (outcome == Outcome::cancelled || outcome == Outcome::stopped) return;
    }
}

}  // namespace tvn
