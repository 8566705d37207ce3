#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "capture/allocation_plan.h"
#include "filesystems/reader.h"
#include "sources/block_source.h"

namespace tvn {

// The allocation plan of a drive is computed by parsing metadata from the
// untrusted disk, so it runs in an unelevated child, the allocation worker. The
// elevated engine (the broker) keeps the device, serves each block the worker asks
// for with a request line on its standard output as a response file in a private
// broker directory, and reads the plan back as text lines.

// The worker's view of the source: every block comes from the broker. Blocks of
// 64 KiB are requested once and kept (1024 at most; the lowest offset goes first).
class BrokerImage final : public ImageSource {
public:
    BrokerImage(std::filesystem::path responseBase, std::uint64_t size);

    std::uint64_t requestCount() const { return requests_; }

protected:
    // Throws ToolError "allocation broker did not respond" (no answer within 90 s),
    // "allocation metadata could not be read", "invalid allocation broker response",
    // "invalid allocation response length"; CancelledError.
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override;

private:
    const std::vector<std::byte>& block(std::uint64_t blockOffset);

    std::filesystem::path responseBase_;
    std::map<std::uint64_t, std::vector<std::byte>> cache_;
    std::uint64_t requests_ = 0;
};

// The body of the hidden command `allocation-worker`: plans over a BrokerImage and
// prints the plan as A, N and D lines. Returns 0. Throws ToolError "allocation
// reader must run unelevated" when the effective user is root.
int runAllocationWorker(const std::filesystem::path& responseBase, std::uint64_t imageSize,
                        std::uint32_t sectorSize);

// The broker's reading of one worker run's standard output: answers each `R`
// line with a response file before the next line is read and gathers the plan
// from the `A`, `N` and `D` lines. Every protocol violation throws ToolError
// with its message; DeviceDisconnectedError when the source goes away. The
// destructor removes the last response file and the partial file.
class AllocationBrokerSession {
public:
    AllocationBrokerSession(BlockSource& source, std::filesystem::path responseBase,
                            std::filesystem::path partial);
    ~AllocationBrokerSession();
    AllocationBrokerSession(const AllocationBrokerSession&) = delete;
    AllocationBrokerSession& operator=(const AllocationBrokerSession&) = delete;

    // One piece of the worker's output, in order.
    void onOutput(const char* data, std::size_t size);
    // A `D` line was accepted and no unterminated line is left.
    bool complete() const { return complete_ && buffer_.empty(); }
    const AllocationPlan& plan() const { return plan_; }

private:
    void handleLine(std::string_view line);
    void serve(std::uint64_t sequence, std::uint64_t offset, std::uint64_t length);

    BlockSource& source_;
    std::filesystem::path responseBase_;
    std::filesystem::path partial_;
    std::filesystem::path current_;  // the latest response file
    std::string buffer_;             // output not yet ended by a line feed
    bool complete_ = false;
    std::uint64_t requests_ = 0;
    std::uint64_t served_ = 0;
    AllocationPlan plan_;
};

// Starts `enginePath allocation-worker ...` as the invoking user, serves its block
// requests from `source` through the new directory `brokerDirectory` (created here,
// left in place, emptied of response files on every way out) and returns the plan
// it prints. Throws ToolError for every protocol or file error,
// DeviceDisconnectedError when the source goes away, CancelledError.
AllocationPlan readAllocationPlanInWorker(BlockSource& source, const std::filesystem::path& enginePath,
                                          const std::filesystem::path& brokerDirectory);

// Removes every `allocation-broker-*` directory of the archive directory with the
// response files in it. Throws ToolError for anything it does not recognise.
void removeAllocationBrokerFiles(const std::filesystem::path& archiveDirectory);

// A whole word of decimal digits (leading zeros allowed) that fits in 64 bits;
// else ToolError "invalid allocation worker number".
std::uint64_t parseAllocationNumber(std::string_view word);

// The words of a line split at white space.
std::vector<std::string_view> allocationLineWords(std::string_view line);

}  // namespace tvn
