/*
 * Backs the ImageSource interface with either an open file descriptor or an owned byte vector.
 * Each class hands its total size and unreadable regions to the base at construction, then serves
 * raw bytes through readBytes.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "filesystems/reader.h"

namespace tvn::test {

// An image source over a raw image file, for reader tests that run on the output
// of mkfs tools without archiving it first.
class FileImageSource : public ImageSource {
public:
    // The base is initialised before fd_, so a missing path fails in fileSize with "cannot stat",
    // before open is tried.
    explicit FileImageSource(const std::string& path, std::vector<BadRegion> gaps = {})
        : ImageSource(fileSize(path), std::move(gaps)), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    }
    ~FileImageSource() override { ::close(fd_); }

protected:
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override {
        while (length > 0) {
            // pread may return fewer bytes than asked, so the loop advances by n: 4096 wanted and
            // 1000 read leaves 3096 at offset + 1000.
            const ssize_t n = ::pread(fd_, buffer, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            // Zero means end of file, which would otherwise loop forever.
            if (n <= 0) throw std::runtime_error("short read from test image");
            buffer += n;
            offset += static_cast<std::uint64_t>(n);
            length -= static_cast<std::uint64_t>(n);
        }
    }

private:
    static std::uint64_t fileSize(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
        return static_cast<std::uint64_t>(st.st_size);
    }
    int fd_;
};

// An image source over bytes in memory.
class MemoryImageSource : public ImageSource {
public:
    // bytes.size() is taken before the move because bases are initialised before members.
    explicit MemoryImageSource(std::vector<std::byte> bytes, std::vector<BadRegion> gaps = {})
        : ImageSource(bytes.size(), std::move(gaps)), bytes_(std::move(bytes)) {}

protected:
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override {
        std::memcpy(buffer, bytes_.data() + offset, length);
    }

private:
    std::vector<std::byte> bytes_;
};

}  // namespace tvn::test
