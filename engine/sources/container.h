#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sources/block_source.h"
#include "sources/container_image.h"
#include "util/bytes.h"
#include "util/read_only_file.h"

namespace tvn::container {

// What the VHD, VHDX and E01 readers share; nothing here is used outside them.

// Throws ToolError "image container: " + reason.
[[noreturn]] void fail(std::string_view reason);
inline void require(bool condition, const char* reason) {
    if (!condition) fail(reason);
}

// Largest single structure or data range read from a container file.
inline constexpr std::uint64_t kReadBudget = 67108864;

// A container file opened read-only, with its length taken at open. Every range
// is checked against that length and the read budget before anything is
// allocated or read.
class File {
public:
    explicit File(const std::filesystem::path& path);

    std::uint64_t length() const { return length_; }
    // Whether [offset, offset + count) lies inside the file.
    bool holds(std::uint64_t offset, std::uint64_t count) const {
        return offset <= length_ && count <= length_ - offset;
    }
    std::vector<std::uint8_t> get(std::uint64_t offset, std::uint64_t count) const;
    // get without the allocation, for data served to readers.
    void readInto(std::uint64_t offset, void* destination, std::uint64_t count) const;

private:
    ReadOnlyFile file_;
    std::uint64_t length_ = 0;
};

// The base of every container source: BlockSource on top of logicalRead.
class Container : public BlockSource {
public:
    std::uint64_t read(void* buffer, std::uint64_t length) final;
    // The time-out is ignored; failures are thrown, never reported in the result.
    RawReadResult readAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                         std::uint32_t timeoutMs) final;
    void seekTo(std::uint64_t offset) final;
    std::uint64_t position() const final { return position_; }
    std::uint64_t size() const final { return size_; }
    std::uint32_t sectorSize() const final { return sectorSize_; }
    const std::vector<BadRegion>& badRegions() const final { return badRegions_; }
    std::uint64_t badBytes() const final { return badBytes_; }

    // Fills destination with [offset, offset + length) of the logical disk; the
    // caller has checked the range. Data the container holds but cannot decode (a
    // damaged E01 chunk) is zero-filled and its range added to `unreadable_`.
    virtual void logicalRead(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length) = 0;
    virtual const char* format() const = 0;
    const ContainerMetadata& metadata() const { return metadata_; }

protected:
    explicit Container(const std::filesystem::path& path) : file_(std::make_unique<File>(path)) {}

    std::unique_ptr<File> file_;  // for E01 the first segment
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
    std::uint32_t sectorSize_ = 512;
    std::vector<BadRegion> badRegions_;
    ContainerMetadata metadata_;
    std::vector<BadRegion> unreadable_;  // of the logicalRead in progress
    std::uint64_t badBytes_ = 0;         // zero-filled by read

private:
    // The checked, clipped logicalRead behind read and readAt; returns the length served.
    std::uint64_t serve(std::uint64_t offset, void* buffer, std::uint64_t length);
};

std::unique_ptr<Container> openVhd(const std::filesystem::path& path);
std::unique_ptr<Container> openVhdx(const std::filesystem::path& path);
std::unique_ptr<Container> openEwf(const std::filesystem::path& path);

// "" when all 16 bytes are zero; otherwise 8-4-4-4-12 lower-case hex, in stored
// order, or with the first three groups byte-reversed (a GUID's little-endian layout).
std::string formatUuid(const std::uint8_t* bytes, bool mixedByteOrder);

// Appends a code point as UTF-8, dropping control characters (except tab, line
// feed, carriage return) and the bidirectional embedding, override and isolate
// controls, which could disguise text shown to the user.
void appendSanitizedUtf8(std::string& text, std::uint32_t codePoint);
// Text of UTF-16LE code units up to the first zero unit: pairs joined, lone
// surrogates skipped (a high surrogate in the last unit ends the text), each
// code point through appendSanitizedUtf8. Without keepLineControls, tab, line
// feed and carriage return are dropped too.
std::string decodeUtf16Le(const std::uint8_t* data, std::size_t bytes, bool keepLineControls);

// A sorted list of occupied file ranges, with the overlap check every reader ends with.
struct Extent {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};
void requireNoOverlap(std::vector<Extent>& extents, const char* reason);

// Byte-order loads come from util/bytes.h (loadLe16/32/64, loadBe32/64).

}  // namespace tvn::container
