/*
 * Turns raw bytes into integers of a stated byte order and back, and walks a byte span with
 * checked accesses. The free load and store functions copy through memcpy and swap only where the
 * machine's order differs from the wanted one; they check no bounds, so that duty lies with their
 * callers. ByteCursor puts the check in front: its reads pass one range test and either yield
 * bytes inside the span or throw before the position moves. Sequential reads advance the position,
 * while the At forms leave it alone.
 */
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace tvn {

// Byte-order loads from raw bytes, and a bounds-checked cursor for parsing
// structures that may be hostile.

namespace bytes_detail {
// Copying instead of casting the pointer lets p have any alignment and keeps within the aliasing
// rules.
template <typename T>
inline T loadNative(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
// Serves loads and stores alike, since swapping twice gives the value back. On a little-endian
// machine the bytes 12 34 load natively as 0x3412; wanted as big, they become 0x1234.
template <typename T>
inline T swapIf(T v, std::endian wanted) {
    if (std::endian::native == wanted) return v;
    if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(v));
    if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(v));
    if constexpr (sizeof(T) == 8) return static_cast<T>(__builtin_bswap64(v));
    return v;
}
}  // namespace bytes_detail

// The caller has checked that the bytes exist.
inline std::uint16_t loadLe16(const void* p) {
    return bytes_detail::swapIf(bytes_detail::loadNative<std::uint16_t>(p), std::endian::little);
}
inline std::uint32_t loadLe32(const void* p) {
    return bytes_detail::swapIf(bytes_detail::loadNative<std::uint32_t>(p), std::endian::little);
}
inline std::uint64_t loadLe64(const void* p) {
    return bytes_detail::swapIf(bytes_detail::loadNative<std::uint64_t>(p), std::endian::little);
}
inline std::uint16_t loadBe16(const void* p) {
    return bytes_detail::swapIf(bytes_detail::loadNative<std::uint16_t>(p), std::endian::big);
}
inline std::uint32_t loadBe32(const void* p) {
    return bytes_detail::swapIf(bytes_detail::loadNative<std::uint32_t>(p), std::endian::big);
}
inline std::uint64_t loadBe64(const void* p) {
    return bytes_detail::swapIf(bytes_detail::loadNative<std::uint64_t>(p), std::endian::big);
}
// The stores need room for the full width at p, at any alignment. v is the function's own copy, so
// swapping it in place does not touch the caller's value.
inline void storeLe16(void* p, std::uint16_t v) {
    v = bytes_detail::swapIf(v, std::endian::little);
    std::memcpy(p, &v, sizeof v);
}
inline void storeLe32(void* p, std::uint32_t v) {
    v = bytes_detail::swapIf(v, std::endian::little);
    std::memcpy(p, &v, sizeof v);
}
inline void storeLe64(void* p, std::uint64_t v) {
    v = bytes_detail::swapIf(v, std::endian::little);
    std::memcpy(p, &v, sizeof v);
}
inline void storeBe16(void* p, std::uint16_t v) {
    v = bytes_detail::swapIf(v, std::endian::big);
    std::memcpy(p, &v, sizeof v);
}
inline void storeBe32(void* p, std::uint32_t v) {
    v = bytes_detail::swapIf(v, std::endian::big);
    std::memcpy(p, &v, sizeof v);
}
inline void storeBe64(void* p, std::uint64_t v) {
    v = bytes_detail::swapIf(v, std::endian::big);
    std::memcpy(p, &v, sizeof v);
}

// Whether [offset, offset + length) lies inside a buffer of `size` bytes,
// without overflow.
constexpr bool rangeInside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    // The first test must come first: it keeps size - offset from wrapping. For a size of 10,
    // offset 8 with length 3 fails (3 > 2), while offset 10 with length 0 passes, so an empty
    // range at the very end counts as inside.
    return offset <= size && length <= size - offset;
}

// Reads fixed-size fields from a byte span, front to back or at explicit
// offsets. Every access is checked; one that would leave the span throws
// ToolError with the text given at construction, so a parser names what it was
// reading ("short ext directory record"). The span must outlive the cursor.
class ByteCursor {
public:
    ByteCursor(std::span<const std::byte> data, std::string_view errorText)
        : data_(data), error_(errorText) {}

    std::size_t size() const { return data_.size(); }
    std::size_t position() const { return position_; }
    // Cannot wrap, because seek, skip and take never let the position pass the end of the span.
    std::size_t remaining() const { return data_.size() - position_; }
    bool atEnd() const { return position_ == data_.size(); }

    void seek(std::size_t offset) {
        // The end itself is a valid position; only a later read of one byte or more fails there.
        if (offset > data_.size()) fail();
        position_ = offset;
    }
    void skip(std::size_t count) {
        require(position_, count);
        position_ += count;
    }

    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
    std::uint16_t le16() { return loadLe16(take(2).data()); }
    std::uint32_t le32() { return loadLe32(take(4).data()); }
    std::uint64_t le64() { return loadLe64(take(8).data()); }
    std::uint16_t be16() { return loadBe16(take(2).data()); }
    std::uint32_t be32() { return loadBe32(take(4).data()); }
    std::uint64_t be64() { return loadBe64(take(8).data()); }
    // A view into the caller's bytes, not a copy, so it lives only as long as they do. A count of
    // zero gives an empty view.
    std::span<const std::byte> bytes(std::size_t count) { return take(count); }

    // Loads at an absolute offset; the position does not move.
    std::uint8_t u8At(std::size_t offset) const { return static_cast<std::uint8_t>(at(offset, 1)[0]); }
    std::uint16_t le16At(std::size_t offset) const { return loadLe16(at(offset, 2).data()); }
    std::uint32_t le32At(std::size_t offset) const { return loadLe32(at(offset, 4).data()); }
    std::uint64_t le64At(std::size_t offset) const { return loadLe64(at(offset, 8).data()); }
    std::uint16_t be16At(std::size_t offset) const { return loadBe16(at(offset, 2).data()); }
    std::uint32_t be32At(std::size_t offset) const { return loadBe32(at(offset, 4).data()); }
    std::uint64_t be64At(std::size_t offset) const { return loadBe64(at(offset, 8).data()); }
    std::span<const std::byte> bytesAt(std::size_t offset, std::size_t count) const {
        return at(offset, count);
    }

private:
    [[noreturn]] void fail() const { throw ToolError(error_); }
    // The one check behind every read and skip. A huge count parsed from the data fails here
    // instead of wrapping around.
    void require(std::size_t offset, std::size_t count) const {
        if (!rangeInside(offset, count, data_.size())) fail();
    }
    std::span<const std::byte> at(std::size_t offset, std::size_t count) const {
        require(offset, count);
        return data_.subspan(offset, count);
    }
    std::span<const std::byte> take(std::size_t count) {
        auto s = at(position_, count);
        // Moved only after at() has passed, so a read that throws leaves the cursor where it was.
        position_ += count;
        return s;
    }

    std::span<const std::byte> data_;
    // An own copy, so the text given at construction may be a temporary.
    std::string error_;
    std::size_t position_ = 0;
};

}  // namespace tvn
