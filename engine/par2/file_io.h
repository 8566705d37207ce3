#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "util/file_descriptor.h"

namespace tvn::par2 {

// Whole-file reading and durable replacement for the codec's set and data files.

// The file's bytes. Throws ToolError "cannot open ", "cannot size " or
// "short read on " followed by the path.
std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& path);

// The replacement of a file, written beside it under the target path with
// ".partial" appended (created exclusively, never through a link): `sync` ends
// the writing and syncs it to stable storage, `commit` renames it over the
// target. The target is untouched until then; a replacement that goes without
// being committed is removed. Throws ToolError "cannot write ", "failed while
// writing " or "cannot replace ".
class Replacement {
public:
    explicit Replacement(std::filesystem::path target);
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    // Appends the pieces, in order, then `trailingZeros` zero bytes.
    void append(std::span<const std::span<const std::uint8_t>> pieces, std::uint64_t trailingZeros = 0);
    // Writes the bytes at `offset`, over what was appended.
    void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Reads back `count` bytes written at `offset`, before `sync`. Throws
    // ToolError "cannot read back " when they are not all there.
    void readAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) const;
    // Sends what is written to stable storage, leaving the file open (`sync`
    // still ends the writing; it then has little left to do).
    void flush();
    // Starts writing what is appended so far to stable storage without waiting
    // for it, so that the final sync has little left; failures surface there.
    void startWriteback();
    // From here on, appended bytes collect in an aligned buffer of `bytes` (a
    // multiple of 4096) and reach the file a whole buffer at a time around the
    // page cache, where the filesystem allows it: a large file written once
    // then takes no page-cache memory. Every other operation first writes out
    // what has collected, its unaligned tail through the page cache.
    void appendAroundPageCache(std::size_t bytes);
    void sync();
    void commit();

private:
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    void collect(const std::uint8_t* data, std::size_t size);
    // Writes the collected bytes; `all` includes an unaligned tail.
    void writeCollected(bool all) const;

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    FileDescriptor fd_;
    bool synced_ = false;
    bool committed_ = false;
    std::unique_ptr<std::uint8_t, Free> collected_;
    std::size_t capacity_ = 0;
    mutable std::size_t collectedBytes_ = 0;
    mutable std::uint64_t collectedAt_ = 0;  // file offset of the first collected byte
    mutable bool direct_ = false;
};

// Writes the pieces, in order, then `trailingZeros` zero bytes, to the target path
// with ".partial" appended (created exclusively, never through a link), syncs it
// to stable storage and renames it over the target. A failed rename removes the
// temporary file. Throws ToolError "cannot write ", "failed while writing " or
// "cannot replace ".
void writeWholeFile(const std::filesystem::path& path, std::span<const std::span<const std::uint8_t>> pieces,
                    std::uint64_t trailingZeros = 0);
void writeWholeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace tvn::par2
