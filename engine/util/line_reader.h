#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tvn {

// Lines of an open file read from its start through one 4 MiB buffer, without
// moving the descriptor's position (positioned reads), so a list of any size
// is streamed and never held whole. A line is copied apart only when it crosses
// the buffer's end, and never beyond `maxLineBytes`.
class LineReader {
public:
    enum class Buffer {
        threadShared,  // the calling thread's buffer, reused by every reader that is not nested
        own,           // a buffer of its own, for a reader nested inside another one
    };

    // `label` names the file in the read error "error while reading <label>".
    LineReader(int fd, std::string label, std::size_t maxLineBytes, Buffer buffer = Buffer::threadShared);

    // The next line without its line feed (a carriage return before it is kept);
    // nullopt at the end. When a line passes maxLineBytes, `tooLong` is set and
    // an empty view returned: the caller words the error and stops reading.
    // The view is valid until the next call. Throws ToolError on a read error.
    std::optional<std::string_view> next(bool& tooLong);

    // Called with every block of bytes as it is read, so a caller can hash
    // exactly the bytes it parsed.
    void observeBytes(std::function<void(const char* data, std::size_t size)> observer) {
        observer_ = std::move(observer);
    }

private:
    void fill();

    int fd_;
    std::string label_;
    std::size_t maxLineBytes_;
    std::unique_ptr<char[]> own_;
    char* buffer_ = nullptr;
    off_t offset_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    std::string carry_;
    std::function<void(const char*, std::size_t)> observer_;
};

}  // namespace tvn
