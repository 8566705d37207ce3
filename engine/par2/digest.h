#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tvn::par2 {

// The digests of PAR 2.0: MD5 (RFC 1321) for packet hashes, ids and slice
// checksums, and the CRC-32 of zlib for slice checksums.

using Md5Digest = std::array<std::uint8_t, 16>;

// Incremental MD5. One object belongs to one thread at a time.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(Md5&&) noexcept;
    Md5& operator=(Md5&&) noexcept;
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void update(const void* data, std::size_t size);
    // Pads, appends the bit length and returns the digest; the object is then spent.
    Md5Digest finalize();

    static Md5Digest of(const void* data, std::size_t size);

    // Bytes every finished (destroyed) Md5 of this process hashed: what tells how many
    // times a verification hashes each byte it reads.
    static std::uint64_t bytesHashed();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// CRC-32 (reflected polynomial 0xEDB88320, initial value and final exclusive-or all
// ones) continued from `running`: pass 0 to start, or the CRC of the bytes before.
std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t running);

// The CRC-32 of `running`'s bytes followed by `count` zero bytes, without
// touching that many bytes.
std::uint32_t crc32ZeroExtend(std::uint32_t running, std::uint64_t count);

}  // namespace tvn::par2
