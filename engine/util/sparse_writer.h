#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tvn {

// Writes a stream of bytes into an empty file from offset 0, leaving a hole
// wherever a whole block of the file (kBlockBytes, at a multiple of it) is
// zeros, so the file takes room only for its other blocks. A filesystem that
// keeps no holes stores the zeros in full; reading gives the same bytes either
// way. The descriptor stays the caller's; the file position is not used.
class SparseWriter {
public:
    static constexpr std::size_t kBlockBytes = 4096;

    explicit SparseWriter(int fd);

    // Appends the bytes; 0 or the error number of the failed write (EIO for a
    // write of nothing). After a failure the file ends at an unknown point.
    int write(const void* data, std::size_t size);
    // Writes what is held back and sets the file's size to the stream's length,
    // so a stream that ends in zeros ends in a hole. 0 or the error number.
    int finish();

    // Bytes of the stream so far.
    std::uint64_t length() const { return length_; }
    // Bytes given to the file so far (the blocks that are not all zeros).
    std::uint64_t stored() const { return stored_; }

private:
    int writeBlocks(const char* data, std::size_t size, std::uint64_t offset);
    int flushRun();

    int fd_;
    std::array<char, kBlockBytes> partial_{};  // the stream's last, incomplete block
    std::size_t partialBytes_ = 0;
    std::uint64_t length_ = 0;  // the stream's length, the partial block included
    // The data blocks not yet written: where they start in memory and in the file.
    const char* runStart_ = nullptr;
    std::size_t runBytes_ = 0;
    std::uint64_t runOffset_ = 0;
    std::uint64_t stored_ = 0;
};

}  // namespace tvn
