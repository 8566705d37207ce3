/*
 * Streams a file as lines: next searches the unread part of the buffer, and fill replaces the
 * buffer's content once that part is used up. A line found whole is returned as a view into the
 * buffer; a split one is gathered in carry_ first, so "ab" at the end of one block and "c" with a
 * line feed in the next give "abc".
 */
#include "util/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/errors.h"
#include "util/system.h"

namespace tvn {
namespace {

constexpr std::size_t kReadBufferBytes = std::size_t{4} << 20;

}  // namespace

LineReader::LineReader(int fd, std::string label, std::size_t maxLineBytes, Buffer buffer)
    : fd_(fd), label_(std::move(label)), maxLineBytes_(maxLineBytes) {
    static thread_local std::unique_ptr<char[]> shared;
    if (buffer == Buffer::own) {
        own_.reset(new char[kReadBufferBytes]);
        buffer_ = own_.get();
    } else {
        if (!shared) shared.reset(new char[kReadBufferBytes]);
        buffer_ = shared.get();
    }
}

std::optional<std::string_view> LineReader::next(bool& tooLong) {
    carry_.clear();
    for (;;) {
        if (begin_ < end_) {
            const char* start = buffer_ + begin_;
            const auto* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
            const std::size_t length = feed ? static_cast<std::size_t>(feed - start) : end_ - begin_;
            // Checked before copying, so carry_ stays within the limit; a line of exactly
            // maxLineBytes passes.
            if (carry_.size() + length > maxLineBytes_) {
                tooLong = true;
                return std::string_view{};
            }
            if (feed) {
                begin_ += length + 1;
                if (carry_.empty()) return std::string_view(start, length);
                carry_.append(start, length);
                return std::string_view(carry_);
            }
            carry_.append(start, length);
            begin_ = end_;
        }
        if (eof_) {
            // A last line without a line feed still counts; after a closing line feed there is no
            // extra empty line.
            if (carry_.empty()) return std::nullopt;
            return std::string_view(carry_);
        }
        fill();
    }
}

void LineReader::fill() {
    // Empties the buffer before reading, so a failed read leaves no old bytes to be taken for a
    // line.
    begin_ = end_ = 0;
    for (;;) {
        const ssize_t n = ::pread(fd_, buffer_, kReadBufferBytes, offset_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwLastSystemError("error while reading " + label_);
        if (n == 0) eof_ = true;
        end_ = static_cast<std::size_t>(n);
        if (observer_ && n > 0) observer_(buffer_, end_);
        offset_ += n;
        return;
    }
}

}  // namespace tvn
