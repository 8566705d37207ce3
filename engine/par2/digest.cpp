#include "par2/digest.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <new>

namespace tvn::par2 {

namespace {
std::atomic<std::uint64_t> md5Bytes{0};
}  // namespace

struct Md5::Context {
    EVP_MD_CTX* ctx = nullptr;
    // Counted here and added to the process's count once, not per update: the
    // shared counter must not cost the threads that hash side by side.
    std::uint64_t bytes = 0;
    ~Context() {
        EVP_MD_CTX_free(ctx);
        md5Bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
};

Md5::Md5() : context_(std::make_unique<Context>()) {
    context_->ctx = EVP_MD_CTX_new();
    if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_md5(), nullptr) != 1)
        throw std::bad_alloc();
}

Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(const void* data, std::size_t size) {
    if (size == 0) return;
    EVP_DigestUpdate(context_->ctx, data, size);
    context_->bytes += size;
}

Md5Digest Md5::finalize() {
    Md5Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->ctx, digest.data(), &length);
    return digest;
}

Md5Digest Md5::of(const void* data, std::size_t size) {
    Md5Digest digest{};
    unsigned int length = 0;
    static const unsigned char kEmpty = 0;
    EVP_Digest(size > 0 ? data : &kEmpty, size, digest.data(), &length, EVP_md5(), nullptr);
    md5Bytes.fetch_add(size, std::memory_order_relaxed);
    return digest;
}

std::uint64_t Md5::bytesHashed() { return md5Bytes.load(std::memory_order_relaxed); }

std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t running) {
    const auto* bytes = static_cast<const Bytef*>(data);
    uLong crc = running;
    while (size > 0) {
        const uInt piece = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
        crc = ::crc32(crc, bytes, piece);
        bytes += piece;
        size -= piece;
    }
    return static_cast<std::uint32_t>(crc);
}

std::uint32_t crc32ZeroExtend(std::uint32_t running, std::uint64_t count) {
    // CRC(A ‖ Z) = combine(CRC(A), CRC(Z), |Z|), with the CRC of 2^k zero bytes
    // from doubling. zlib takes lengths as signed 64-bit values, so no run handed
    // to it may reach 2^63: counts from 2^62 on go in runs of 2^62.
    constexpr std::uint64_t kLargestRun = 1ull << 62;
    std::uint32_t crc = running;
    while (count > kLargestRun) {
        crc = crc32ZeroExtend(crc, kLargestRun);
        count -= kLargestRun;
    }
    static const unsigned char kZero = 0;
    std::uint32_t zerosCrc = crc32(&kZero, 1, 0);  // CRC of zerosLength zero bytes
    std::uint64_t zerosLength = 1;
    while (count > 0) {
        if (count & 1)
            crc = static_cast<std::uint32_t>(
                crc32_combine64(crc, zerosCrc, static_cast<z_off64_t>(zerosLength)));
        count >>= 1;
        if (count > 0) {
            zerosCrc = static_cast<std::uint32_t>(
                crc32_combine64(zerosCrc, zerosCrc, static_cast<z_off64_t>(zerosLength)));
            zerosLength *= 2;
        }
    }
    return crc;
}

}  // namespace tvn::par2
