/*
 * Works off a queue of file hashes on one thread that the first add() starts. run() takes one
 * check at a time and hashes it without the lock, so add() and failureSoFar() need not wait for a
 * file to finish. Both sides sleep on the same condition variable, and the first failure or
 * cancellation empties the queue for good.
 */
#include "image/chunk_checks.h"

#include <exception>
#include <system_error>
#include <utility>

#include "archive/digest.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

namespace {

constexpr const char* kChecksContext = "checking image chunks";

}  // namespace

ChunkChecks::~ChunkChecks() {
    {
        // Set under the lock: otherwise the worker could test its condition, miss the notification
        // and sleep on, and the join would never return.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool ChunkChecks::add(std::filesystem::path path, std::string sha256, std::string failure) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            return false;
        }
    }
    // Once the outcome is settled a new check is dropped, yet the caller still gets true: wait()
    // reports the earlier failure or cancellation.
    if (!cancelled_ && !failure_)
        pending_.push_back({std::move(path), std::move(sha256), std::move(failure)});
    changed_.notify_all();
    return true;
}

std::optional<std::string> ChunkChecks::wait() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: the last check has left it while its file is still being
    // hashed, which busy_ shows.
    changed_.wait(lock, [&] { return cancelled_ || (pending_.empty() && !busy_); });
    if (cancelled_) {
        throwIfCancelled(kChecksContext);
        throw CancelledError(std::string("cancelled by user during ") + kChecksContext);
    }
    return failure_;
}

std::optional<std::string> ChunkChecks::failureSoFar() {
    // Saves taking the lock while nothing has failed. run() sets failure_ before this flag.
    if (!failed_) return std::nullopt;
    std::lock_guard lock(mutex_);
    return failure_;
}

void ChunkChecks::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || !pending_.empty(); });
        if (stop_) return;
        const Check next = std::move(pending_.front());
        pending_.pop_front();
        busy_ = true;
        lock.unlock();
        std::optional<std::string> failure;
        bool cancelled = false;
        try {
            failure = check(next);
        } catch (const CancelledError&) {
            cancelled = true;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        lock.lock();
        busy_ = false;
        if (cancelled) {
            cancelled_ = true;
            pending_.clear();
        } else if (failure) {
            // The first failure settles the outcome: the rest need not be read.
            failure_ = std::move(failure);
            failed_ = true;
            pending_.clear();
        }
        changed_.notify_all();
    }
}

std::optional<std::string> ChunkChecks::check(const Check& check) {
    const std::string actual = hashFileSha256(check.path, [&] {
        if (stop_) throw CancelledError("image chunk check stopped");
        throwIfCancelled(kChecksContext);
    });
    if (actual != check.sha256) return check.failure;
    return std::nullopt;
}

}  // namespace tvn
