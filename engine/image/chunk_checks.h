#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tvn {

// Hashes chunk files against their recorded SHA-256 on a thread of its own, one
// after another in the order they are handed in, while the caller goes on
// reading them. Holds one read buffer of 4 MiB while a file is hashed. The
// thread starts with the first check and is stopped and joined by the
// destructor, at the next piece of the file it is reading.
class ChunkChecks {
public:
    ChunkChecks() = default;
    ~ChunkChecks();
    ChunkChecks(const ChunkChecks&) = delete;
    ChunkChecks& operator=(const ChunkChecks&) = delete;

    // Queues the check of the file at `path`; `failure` is what wait() reports
    // when the file's hash differs. False when no thread can be started: the
    // caller checks the file itself.
    bool add(std::filesystem::path path, std::string sha256, std::string failure);

    // Waits for every check queued so far. Returns the first failure in the
    // order the checks were queued (a hash that differs gives its `failure`, a
    // file that cannot be read the reason), or nullopt when every file matched;
    // the checks after a failure are not run. Throws CancelledError when a
    // cancel request stopped the checks.
    std::optional<std::string> wait();

    // The first failure found so far, without waiting; nullopt while none is.
    std::optional<std::string> failureSoFar();

private:
    struct Check {
        std::filesystem::path path;
        std::string sha256;
        std::string failure;
    };

    void run();
    // The failure of one check, or nullopt; throws CancelledError.
    std::optional<std::string> check(const Check& check);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Check> pending_;
    bool busy_ = false;
    bool cancelled_ = false;
    std::optional<std::string> failure_;
    std::atomic<bool> failed_{false};  // failure_ is set: read without the lock
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tvn
