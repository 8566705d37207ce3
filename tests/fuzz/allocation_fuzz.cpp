// libFuzzer target over the allocation-priority parsers: the worker's output as
// the broker reads it (fed in pieces), a saved allocation-order.txt, and a
// priority cache index. Expected failures are ToolError; anything else crashes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "capture/allocation_plan_file.h"
#include "capture/allocation_worker.h"
#include "capture/priority_cache_source.h"
#include "fuzz_files.h"
#include "util/errors.h"

namespace {

// 1 MiB of a pattern with 512-byte sectors; never fails.
class PatternSource final : public tvn::BlockSource {
public:
    // Clips to what is left after position_, so a read at the end returns 0. From position
    // 1048000, a request for 1000 bytes fills and returns 576.
    std::uint64_t read(void* buffer, std::uint64_t length) override {
        length = std::min(length, size() - position_);
        std::memset(buffer, 0x5a, length);
        position_ += length;
        return length;
    }
    // Works from the given offset alone and leaves position_ as it was, so it can be mixed with
    // sequential reads.
    tvn::RawReadResult readAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                              std::uint32_t) override {
        tvn::RawReadResult r;
        r.ok = true;
        r.bytes = std::min(length, size() - offset);
        std::memset(buffer, 0x5a, r.bytes);
        return r;
    }
    void seekTo(std::uint64_t offset) override { position_ = offset; }
    std::uint64_t position() const override { return position_; }
    std::uint64_t size() const override { return 1 << 20; }
    std::uint32_t sectorSize() const override { return 512; }
    const std::vector<tvn::BadRegion>& badRegions() const override { return regions_; }
    std::uint64_t badBytes() const override { return 0; }

private:
    std::uint64_t position_ = 0;
    std::vector<tvn::BadRegion> regions_;
};

const std::string kId = "0f8e2c1a-5b7d-4e6f-9a0b-1c2d3e4f5a6b";

}  // namespace

// Byte 0 picks the parser, byte 1 tunes how it is driven, and the rest is the text to parse.
// Shorter inputs leave early, since size - 2 would wrap around.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
    PatternSource source;
    const std::filesystem::path& dir = tvn::fuzz::workFolder("tvn-allocation-fuzz");
    try {
        switch (data[0] % 3) {
            case 0: {
                tvn::AllocationBrokerSession session(source, dir / "allocation-response.bin",
                                                     dir / "allocation-response.partial");
                // Pieces run from 1 to 256 bytes; the added 1 keeps the loop moving when data[1]
                // is 0. With data[1] = 2, a 7-byte text arrives as 3, 3 and 1.
                const std::size_t piece = 1 + data[1];
                for (std::size_t at = 0; at < text.size(); at += piece)
                    session.onOutput(text.data() + at, std::min(piece, text.size() - at));
                if (session.complete() && session.plan().ranges.size() > 100000) __builtin_trap();
                break;
            }
            case 1: {
                const tvn::AllocationPlan plan = tvn::parseAllocationPlanFile(text, kId, source.size(), 512);
                std::uint64_t total = 0;
                for (const tvn::BadRegion& r : plan.ranges) total += r.length;
                // An accepted plan must state the same total as its ranges add up to; the trap
                // turns a mismatch into a crash libFuzzer reports.
                if (total != plan.totalBytes) __builtin_trap();
                break;
            }
            default: {
                // The work folder outlives a single input, so the cache is emptied each time;
                // otherwise a result could depend on earlier inputs.
                std::filesystem::remove_all(dir / "cache");
                std::filesystem::create_directory(dir / "cache");
                tvn::AllocationPlan plan;
                // Two ranges with a gap: 0 to 524288 and 786432 to 1048576, the source's end.
                // Their lengths add up to 786432, which is 3 << 18.
                plan.ranges = {{0, 1 << 19}, {3 << 18, 1 << 18}};
                plan.totalBytes = 3 << 18;
                std::string index = text;
                if (data[1] & 1) {
                    // Past the header: a fresh cache's first line.
                    { tvn::PriorityCacheSource fresh(source, dir / "cache", kId, plan); }
                    // The inner braces have already destroyed the fresh cache, so its index is
                    // read back only after its destructor has run.
                    std::ifstream in(dir / "cache/index.txt");
                    std::string header;
                    std::getline(in, header);
                    index = header + "\n" + text;
                }
                FILE* f = std::fopen((dir / "cache/index.txt").c_str(), "wb");
                if (f == nullptr) __builtin_trap();
                std::fwrite(index.data(), 1, index.size(), f);
                std::fclose(f);
                // Opens with the same id and plan as the fresh cache, now over the fuzzed index.
                tvn::PriorityCacheSource cache(source, dir / "cache", kId, plan);
                // Whatever the index claims, cached and failed bytes together may not exceed the
                // plan's 786432.
                if (cache.cachedBytes() + cache.failedBytes() > plan.totalBytes) __builtin_trap();
                break;
            }
        }
    } catch (const tvn::ToolError&) {
    }
    return 0;
}
