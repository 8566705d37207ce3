/*
 * Does arithmetic in GF(2^16), on single elements through logarithm tables and on whole byte
 * regions through a backend chosen for the processor. A region operation splits its n bytes into
 * whole blocks of `granularity`, which the backend handles in its working layout, and a tail,
 * which scalar code handles in plain layout. Regions therefore go through `prepare`, then the
 * multiplications, then `finish`, with the same n throughout, since n decides where the tail
 * begins. The scalar kind has no backend tables, so there the whole region is tail.
 */
#include "par2/gf16.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "par2/gf16_backends.h"
#include "par2/recovery_kernel.h"
#include "util/errors.h"

namespace tvn::par2 {

namespace {

constexpr std::uint32_t kGenerator = 0x1100B;
constexpr std::uint32_t kFieldOrder = 65535;  // multiplicative group

// Walks the powers of 2 from 2^0 to 2^65534, which meet every nonzero value once, so one pass
// fills both tables. The object is never freed, so code still running at exit can use it.
Field* buildField() {
    auto* field = new Field;
    std::uint32_t value = 1;
    for (std::uint32_t i = 0; i < kFieldOrder; ++i) {
        field->antilog[i] = static_cast<std::uint16_t>(value);
        field->log[value] = static_cast<std::uint16_t>(i);
        value <<= 1;
        // Doubling past 16 bits is reduced by the polynomial, which also clears bit 16: 0x8000
        // becomes 0x10000 and then 0x100B.
        if (value & 0x10000) value ^= kGenerator;
    }
    // Zero is no power of 2, so the loop never sets this entry.
    field->log[0] = 0;
    std::memcpy(&field->antilog[kFieldOrder], &field->antilog[0], kFieldOrder * sizeof(std::uint16_t));
    return field;
}

// The first exponents kept are 1, 2, 4, 7 and 8, giving the constants 2, 4, 16, 128 and 256. As
// 65535 = 3 × 5 × 17 × 257, an exponent sharing no factor with it gives a constant whose powers
// run through the whole group. There are 2 × 4 × 16 × 256 = 32768 such exponents below 65535, so
// the table fills without repeating a constant.
const std::array<std::uint16_t, kMaxSlices>& sliceConstants() {
    static const auto* table = [] {
        const Field& field = Field::instance();
        auto* constants = new std::array<std::uint16_t, kMaxSlices>;
        std::uint32_t count = 0;
        for (std::uint32_t n = 1; count < kMaxSlices; ++n) {
            if (n % 3 == 0 || n % 5 == 0 || n % 17 == 0 || n % 257 == 0) continue;
            (*constants)[count++] = field.antilog[n % kFieldOrder];
        }
        return constants;
    }();
    return *table;
}

// Putting the element together from bytes fixes little-endian order on any host and accepts
// unaligned pointers.
inline std::uint16_t loadElement(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline void storeElement(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// The reference arithmetic: two logarithm lookups and one antilogarithm lookup
// per nonzero element. Works in plain layout on `bytes / 2` elements.
void scalarMultiplyAdd(const Field& field, std::uint8_t* dst, const std::uint8_t* src, std::uint64_t bytes,
                       std::uint16_t factor) {
    // Zero has no logarithm, so zero factors and zero elements must be caught before the lookup;
    // both would add nothing.
    if (factor == 0) return;
    const std::uint32_t logFactor = field.log[factor];
    const std::uint64_t elements = bytes / 2;
    for (std::uint64_t i = 0; i < elements; ++i) {
        const std::uint16_t v = loadElement(src + 2 * i);
        if (v == 0) continue;
        const std::uint16_t product = field.antilog[logFactor + field.log[v]];
        // Addition in this field is exclusive-or.
        storeElement(dst + 2 * i, loadElement(dst + 2 * i) ^ product);
    }
}

// Overwrites `dst`, so a zero element must be stored rather than skipped. Each element is read
// before its place is written, which lets `dst` equal `src`. A trailing odd byte is left as it
// was.
void scalarMultiply(const Field& field, std::uint8_t* dst, const std::uint8_t* src, std::uint64_t bytes,
                    std::uint16_t factor) {
    const std::uint64_t elements = bytes / 2;
    if (factor == 0) {
        std::memset(dst, 0, elements * 2);
        return;
    }
    const std::uint32_t logFactor = field.log[factor];
    for (std::uint64_t i = 0; i < elements; ++i) {
        const std::uint16_t v = loadElement(src + 2 * i);
        storeElement(dst + 2 * i, v == 0 ? 0 : field.antilog[logFactor + field.log[v]]);
    }
}

// The block size in bytes of each backend; a region shorter than that goes wholly through the
// scalar code.
std::uint64_t granularityOf(Gf16Accelerator::Kind kind) {
    switch (kind) {
        case Gf16Accelerator::Kind::scalar:
            return 2;
        case Gf16Accelerator::Kind::ssse3:
            return 32;
        case Gf16Accelerator::Kind::avx2:
            return 64;
        case Gf16Accelerator::Kind::avx512gfni:
            return 128;
    }
    return 2;
}

const Gf16Tables* tablesOf(Gf16Accelerator::Kind kind) {
    if (kind == Gf16Accelerator::Kind::scalar) return nullptr;
    // Checked before a backend is touched, so an unsupported kind ends in an exception and not in
    // an illegal instruction.
    if (!Gf16Accelerator::isSupported(kind))
        throw ToolError(std::string("PAR2: the ") + gf16KindName(kind) +
                        " field backend is not supported by this processor");
    switch (kind) {
        case Gf16Accelerator::Kind::ssse3:
            return &ssse3Backend();
        case Gf16Accelerator::Kind::avx2:
            return &avx2Backend();
        case Gf16Accelerator::Kind::avx512gfni:
            return &avx512GfniBackend();
        case Gf16Accelerator::Kind::scalar:
            break;
    }
    return nullptr;
}

// The backend tables are static; the accelerator owns a copy so that it can
// release it like any other table set.
std::unique_ptr<const Gf16Tables> copyTables(Gf16Accelerator::Kind kind) {
    const Gf16Tables* tables = tablesOf(kind);
    if (tables == nullptr) return nullptr;
    return std::make_unique<const Gf16Tables>(*tables);
}

}  // namespace

const Field& Field::instance() {
    // Initialisation of a local static is thread-safe, so concurrent first callers share one
    // table.
    static const Field* field = buildField();
    return *field;
}

std::uint16_t sliceConstant(std::uint32_t index) {
    if (index >= kMaxSlices)
        throw ToolError("PAR2 supports at most " + std::to_string(kMaxSlices) +
                        " slices; asked for constant " + std::to_string(index));
    return sliceConstants()[index];
}

std::uint16_t fieldPower(const Field& field, std::uint16_t c, std::uint64_t e) {
    // Since c^65535 = 1, the exponent may be reduced first, which keeps the product below 2^32.
    // For c = 4 (logarithm 2) and e = 40000, 80000 mod 65535 gives 2^14465.
    const std::uint64_t exponent = (e % kFieldOrder) * field.log[c] % kFieldOrder;
    return field.antilog[exponent];
}

std::uint16_t fieldMultiply(const Field& field, std::uint16_t a, std::uint16_t b) {
    // log[0] reads as 0, the logarithm of 1, so without this test 0 × b would come out as b.
    if (a == 0 || b == 0) return 0;
    return field.antilog[field.log[a] + field.log[b]];
}

std::uint16_t fieldInverse(const Field& field, std::uint16_t x) {
    // The inverse of 2^k is 2^(65535 - k). For x = 1, k is 0 and the modulo brings 65535 back to
    // 0, giving 1.
    return field.antilog[(kFieldOrder - field.log[x]) % kFieldOrder];
}

AlignedBuffer::AlignedBuffer(std::uint64_t bytes, Unfilled) {
    if (bytes == 0) return;
    // `aligned_alloc` wants a multiple of the alignment: 100 bytes are allocated as 128, while
    // `size` stays 100.
    const std::uint64_t rounded = (bytes + 63) / 64 * 64;
    void* p = std::aligned_alloc(64, rounded);
    if (p == nullptr) throw std::bad_alloc();
    data = static_cast<std::uint8_t*>(p);
    size = bytes;
}

AlignedBuffer::AlignedBuffer(std::uint64_t bytes) : AlignedBuffer(bytes, Unfilled{}) {
    // Clears the rounding bytes past `size` too, unlike `zero`, which stops at `size`.
    if (data != nullptr) std::memset(data, 0, (bytes + 63) / 64 * 64);
}

AlignedBuffer::~AlignedBuffer() { std::free(data); }

AlignedBuffer::AlignedBuffer(AlignedBuffer&& other) noexcept : data(other.data), size(other.size) {
    // The source gives up its pointer, so the region is freed once.
    other.data = nullptr;
    other.size = 0;
}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& other) noexcept {
    if (this != &other) {
        std::free(data);
        data = other.data;
        size = other.size;
        other.data = nullptr;
        other.size = 0;
    }
    return *this;
}

void AlignedBuffer::zero() {
    if (data != nullptr) std::memset(data, 0, size);
}

const char* gf16KindName(Gf16Accelerator::Kind kind) {
    switch (kind) {
        case Gf16Accelerator::Kind::scalar:
            return "scalar";
        case Gf16Accelerator::Kind::ssse3:
            return "ssse3";
        case Gf16Accelerator::Kind::avx2:
            return "avx2";
        case Gf16Accelerator::Kind::avx512gfni:
            return "avx512gfni";
    }
    return "unknown";
}

// An unsupported kind throws from `copyTables`, so no accelerator of that kind comes to exist.
Gf16Accelerator::Gf16Accelerator(Kind k)
    : kind(k), name(gf16KindName(k)), granularity(granularityOf(k)), tables(copyTables(k)) {}

// Defined here because the header only declares `Gf16Tables`, and destroying the owning pointer
// needs the complete type.
Gf16Accelerator::~Gf16Accelerator() = default;

bool Gf16Accelerator::isSupported(Kind k) {
    switch (k) {
        case Kind::scalar:
            return true;
        case Kind::ssse3:
            return __builtin_cpu_supports("ssse3");
        case Kind::avx2:
            return __builtin_cpu_supports("avx2");
        case Kind::avx512gfni:
            // The kind needs all of these features together; lacking one, it is not offered.
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("gfni");
    }
    return false;
}

std::vector<Gf16Accelerator::Kind> Gf16Accelerator::supportedKinds() {
    std::vector<Kind> kinds;
    // The order matters: `instance` takes the last entry as the fastest. Scalar is always
    // supported, so the list is never empty.
    for (Kind k : {Kind::scalar, Kind::ssse3, Kind::avx2, Kind::avx512gfni})
        if (isSupported(k)) kinds.push_back(k);
    return kinds;
}

const Gf16Accelerator& Gf16Accelerator::instance() {
    static const Gf16Accelerator* accelerator = new Gf16Accelerator(supportedKinds().back());
    return *accelerator;
}

std::uint64_t Gf16Accelerator::paddedLength(std::uint64_t n) const {
    // With a granularity of 64, 100 bytes become 163 / 64 = 2 blocks, or 128 bytes.
    return (n + granularity - 1) / granularity * granularity;
}

void Gf16Accelerator::prepare(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t n) const {
    // With a granularity of 32, 100 bytes make 3 blocks; the backend converts 96 bytes and the
    // last 4 are copied plain, or stay put when working in place.
    const std::uint64_t blocks = tables ? n / granularity : 0;
    if (blocks > 0) tables->prepare(dst, src, blocks);
    const std::uint64_t done = blocks * granularity;
    if (dst != src && n > done) std::memmove(dst + done, src + done, n - done);
}

void Gf16Accelerator::finish(std::uint8_t* region, std::uint64_t n) const {
    // The tail never left plain layout, so only the blocks are converted back.
    const std::uint64_t blocks = tables ? n / granularity : 0;
    if (blocks > 0) tables->finish(region, blocks);
}

void Gf16Accelerator::multiplyAdd(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t n,
                                  std::uint16_t factor) const {
    multiplyAddMany(dst, &src, &factor, 1, n);
}

void Gf16Accelerator::multiply(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t n,
                               std::uint16_t factor) const {
    if (n <= 1) return;
    const Field& field = Field::instance();
    // Backends take only nonzero factors, so a zero factor sends the whole region to
    // `scalarMultiply`, which clears it.
    const std::uint64_t blocks = tables && factor != 0 ? n / granularity : 0;
    if (blocks > 0) tables->multiplyAddMany(field, dst, &src, &factor, 1, blocks, false);
    const std::uint64_t done = blocks * granularity;
    scalarMultiply(field, dst + done, src + done, n - done, factor);
}

void Gf16Accelerator::multiplyAddMany(std::uint8_t* dst, const std::uint8_t* const* sources,
                                      const std::uint16_t* factors, std::size_t count,
                                      std::uint64_t n) const {
    const Field& field = Field::instance();
    const std::uint64_t blocks = tables ? n / granularity : 0;
    const std::uint64_t done = blocks * granularity;
    if (blocks > 0) {
        // Zero factors contribute nothing; the backends take only nonzero ones.
        constexpr std::size_t kBatch = 32;
        const std::uint8_t* batchSources[kBatch];
        std::uint16_t batchFactors[kBatch];
        std::size_t used = 0;
        // Nonzero factors gather in stack arrays, so nothing is allocated: 70 of them reach the
        // backend as batches of 32, 32 and 6.
        for (std::size_t k = 0; k < count; ++k) {
            if (factors[k] == 0) continue;
            batchSources[used] = sources[k];
            batchFactors[used] = factors[k];
            if (++used == kBatch) {
                tables->multiplyAddMany(field, dst, batchSources, batchFactors, used, blocks, true);
                used = 0;
            }
        }
        if (used > 0) tables->multiplyAddMany(field, dst, batchSources, batchFactors, used, blocks, true);
    }
    // The tail is done source by source, and zero factors return at once inside the call. For the
    // scalar kind `done` is 0, so this loop does all the work.
    if (n > done)
        for (std::size_t k = 0; k < count; ++k)
            scalarMultiplyAdd(field, dst + done, sources[k] + done, n - done, factors[k]);
}

}  // namespace tvn::par2
