#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "par2/create.h"
#include "par2/gf16.h"
#include "par2/packets.h"

namespace tvn::par2 {

// What the two ways of creating a set share (all of a file in memory, or a file
// read a column at a time): its shape, the arithmetic of one tile of recovery
// slices, and the head of a Recovery Slice packet. Private to the codec.

inline constexpr std::uint64_t kMaxSlices = 32768;
// An item's accumulators (kSlicesPerBlock tiles, 1 MiB) stay in a core's L2
// cache while every source tile streams past them once. Each source tile is read
// from memory and brought into working layout once per block of recovery
// slices, so the wider the block, the fewer times the input is read: with 64
// slices a block, that conversion alone took an eighth of the creation time.
inline constexpr std::uint64_t kMaxTileBytes = 4096;
inline constexpr std::uint32_t kSlicesPerBlock = 256;
inline constexpr std::uint64_t kStopCheckSlices = 32;
// Source tiles combined per pass over an accumulator; divides kStopCheckSlices.
// Eight 4 KiB tiles and the accumulator fit in L1, so an accumulator leaves L2
// once per eight sources.
inline constexpr std::size_t kSourceBatch = 8;
static_assert(kStopCheckSlices % kSourceBatch == 0);

struct SetShape {
    std::uint64_t fileBytes = 0;
    std::uint64_t sliceSize = 0;
    std::uint64_t sourceSlices = 0;
    std::uint32_t recoverySlices = 0;
};

// Checks the options against the file. Throws ToolError for a slice size that is
// not a nonzero multiple of 4, an empty file, and counts PAR2 cannot number.
SetShape shapeOf(std::uint64_t fileBytes, const std::string& fileName, const CreateOptions& options);

// The arithmetic of recovery slices over one byte range (a tile) of every source
// slice. Immutable once built; any thread may use it.
class RecoveryKernel {
public:
    explicit RecoveryKernel(const SetShape& shape);

    const Gf16Accelerator& accelerator() const { return accel_; }
    // The slice size rounded up to the accelerator's granularity.
    std::uint64_t padded() const { return padded_; }
    // Bytes of a tile: every range handed to accumulate is at most this long.
    std::uint64_t tile() const { return tile_; }

    // Sums factor × source tile over every source slice into `count` recovery
    // slices from `firstExponent` on (count at most kSlicesPerBlock), for one
    // range of `length` bytes. load(slice, scratch, target) puts that range of the
    // slice, in working layout, at target (scratch: one tile of spare memory).
    // `working` holds kSourceBatch tiles, `accumulators` kSlicesPerBlock tiles;
    // the sums end in the accumulators in plain layout, tile() apart. Every
    // kStopCheckSlices sources it calls checkpoint(), and returns false when
    // `stop` is set.
    template <typename Load, typename Checkpoint>
    bool accumulate(std::uint64_t firstExponent, std::uint64_t count, std::uint64_t length, const Load& load,
                    AlignedBuffer& scratch, AlignedBuffer& working, AlignedBuffer& accumulators,
                    const std::atomic<bool>& stop, const Checkpoint& checkpoint) const {
        for (std::uint64_t j = 0; j < count; ++j) std::memset(accumulators.data + j * tile_, 0, length);
        const std::uint8_t* sources[kSourceBatch];
        std::uint16_t factors[kSlicesPerBlock][kSourceBatch];
        const std::uint64_t sourceSlices = shape_.sourceSlices;
        for (std::uint64_t first = 0; first < sourceSlices; first += kSourceBatch) {
            const std::size_t batch =
                static_cast<std::size_t>(std::min<std::uint64_t>(kSourceBatch, sourceSlices - first));
            for (std::size_t b = 0; b < batch; ++b) {
                const std::uint64_t slice = first + b;
                std::uint8_t* target = working.data + b * tile_;
                load(slice, scratch.data, target);
                sources[b] = target;
                // c^(f + j) for j = 0, 1, …: exponents of c = 2^n step by n.
                const std::uint64_t logConstant = logConstants_[slice];
                std::uint64_t exponent = firstExponent * logConstant % 65535;
                for (std::uint64_t j = 0; j < count; ++j) {
                    factors[j][b] = field_.antilog[exponent];
                    exponent += logConstant;
                    if (exponent >= 65535) exponent -= 65535;
                }
            }
            for (std::uint64_t j = 0; j < count; ++j)
                accel_.multiplyAddMany(accumulators.data + j * tile_, sources, factors[j], batch, length);
            const std::uint64_t done = first + batch;
            if (done % kStopCheckSlices == 0 && done < sourceSlices) {
                if (stop) return false;
                checkpoint();
            }
        }
        for (std::uint64_t j = 0; j < count; ++j) accel_.finish(accumulators.data + j * tile_, length);
        return true;
    }

private:
    const Field& field_;
    const Gf16Accelerator& accel_;
    SetShape shape_;
    std::uint64_t padded_ = 0;
    std::uint64_t tile_ = 0;
    std::vector<std::uint16_t> logConstants_;
};

// Header and exponent of one Recovery Slice packet; its data follow it in the file.
using RecoveryPacketHead = std::array<std::uint8_t, kPacketHeaderSize + 4>;

// The head with its hash left zero: the packet hash covers the head from byte
// kPacketHashStart on, then the sliceSize bytes of data.
RecoveryPacketHead recoveryPacketHeadUnhashed(const Id16& setId, std::uint32_t exponent,
                                              std::uint64_t sliceSize);
inline constexpr std::size_t kPacketHashStart = 32;
// The head with its hash taken over `data` (sliceSize bytes).
RecoveryPacketHead recoveryPacketHead(const Id16& setId, std::uint32_t exponent, const std::uint8_t* data,
                                      std::uint64_t sliceSize);

// The index file's packets: Main, File Description, slice checksums, Creator.
std::vector<std::uint8_t> buildIndex(const Id16& setId, const MainPacket& main,
                                     const FileDescriptionPacket& description, const IfscPacket& ifsc);

// The index file name's stem: its name without ".par2".
std::string indexStem(const std::filesystem::path& indexPath);

}  // namespace tvn::par2
