#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tvn::par2 {

// The field GF(2^16) of PAR 2.0 (generator polynomial 0x1100B) as log and antilog
// tables, the input-slice constants, aligned slice buffers and the region engine
// that applies field arithmetic to whole byte regions. Everything here is built
// once per process and immutable afterwards, so any thread may use it without locks.

struct Field {
    // antilog[i] = 2^(i mod 65535); doubled so that a sum of two logarithms
    // (at most 131068) indexes it without a modulo.
    std::array<std::uint16_t, 131070> antilog;
    // log[antilog[i]] = i for i in 0..65534; log[0] is 0 and meaningless: callers
    // test a value for zero before looking up its logarithm.
    std::array<std::uint16_t, 65536> log;

    // The one shared field, built on first use, alive until exit.
    static const Field& instance();
};

// The PAR 2.0 constant of input slice `index` (counted from 0): the index-th power
// 2^n whose exponent n is divisible by none of 3, 5, 17 and 257. Throws ToolError
// for an index of 32768 or more.
std::uint16_t sliceConstant(std::uint32_t index);

// c^e for c != 0, with the exponent product taken in 64 bits (exponents read from
// foreign sets use all 32 bits).
std::uint16_t fieldPower(const Field& field, std::uint16_t c, std::uint64_t e);
// a × b and 1 / x (x != 0) through the log tables.
std::uint16_t fieldMultiply(const Field& field, std::uint16_t a, std::uint16_t b);
std::uint16_t fieldInverse(const Field& field, std::uint16_t x);

// An owned byte region aligned to 64 bytes, zero-filled unless asked not to be.
// Moved, never copied.
class AlignedBuffer {
public:
    // For a region the caller overwrites whole before reading it.
    struct Unfilled {};

    AlignedBuffer() = default;
    // Throws std::bad_alloc when no aligned memory can be had; size 0 allocates nothing.
    explicit AlignedBuffer(std::uint64_t bytes);
    AlignedBuffer(std::uint64_t bytes, Unfilled);
    ~AlignedBuffer();
    AlignedBuffer(AlignedBuffer&& other) noexcept;
    AlignedBuffer& operator=(AlignedBuffer&& other) noexcept;
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;

    void zero();

    std::uint8_t* data = nullptr;  // null when empty
    std::uint64_t size = 0;
};

struct Gf16Tables;

// Field arithmetic over byte regions: sequences of little-endian 16-bit elements
// (a trailing odd byte takes no part). A backend may keep regions in a working
// layout of its own between `prepare` and `finish`; every other operation takes
// and leaves regions in that layout. All results after `finish` equal the scalar
// backend's, byte for byte. Operations are const, allocate nothing and may run on
// many threads at once.
class Gf16Accelerator {
public:
    enum class Kind : std::uint32_t { scalar = 0, ssse3 = 1, avx2 = 2, avx512gfni = 3 };

    // Throws ToolError when this processor cannot run the kind.
    explicit Gf16Accelerator(Kind kind);
    ~Gf16Accelerator();
    Gf16Accelerator(const Gf16Accelerator&) = delete;
    Gf16Accelerator& operator=(const Gf16Accelerator&) = delete;

    // The process-wide accelerator: the fastest kind this processor supports.
    static const Gf16Accelerator& instance();
    // Whether this processor (and its operating system) can run the kind.
    static bool isSupported(Kind kind);
    // Every kind this processor supports, scalar first, fastest last.
    static std::vector<Kind> supportedKinds();

    // n rounded up to a multiple of `granularity`; regions handed to the
    // operations are allocated at least this long.
    std::uint64_t paddedLength(std::uint64_t n) const;
    // Copies n bytes of a plain region into working layout (dst may equal src).
    void prepare(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t n) const;
    // Converts n bytes in working layout back to plain layout, in place.
    void finish(std::uint8_t* region, std::uint64_t n) const;
    // dst ^= factor × src over the elements of the first n bytes.
    void multiplyAdd(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t n, std::uint16_t factor) const;
    // dst = factor × src over the elements of the first n bytes (dst may equal src).
    void multiply(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t n, std::uint16_t factor) const;
    // dst ^= sum over k < count of factors[k] × sources[k]: the same result as
    // `count` calls of multiplyAdd, reading and writing dst once.
    void multiplyAddMany(std::uint8_t* dst, const std::uint8_t* const* sources, const std::uint16_t* factors,
                         std::size_t count, std::uint64_t n) const;

    const Kind kind;
    const std::string name;
    const std::uint64_t granularity;
    const std::unique_ptr<const Gf16Tables> tables;  // null for scalar
};

// "scalar", "ssse3", "avx2", "avx512gfni".
const char* gf16KindName(Gf16Accelerator::Kind kind);

}  // namespace tvn::par2
