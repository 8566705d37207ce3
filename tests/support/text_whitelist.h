#pragma once

#include <string>
#include <string_view>

namespace tvn::test {

// What passes, of text another account wrote, on to a terminal or a log: tab,
// line feed, printable ASCII, and well-formed UTF-8 from U+00A0 up. Every other
// byte is dropped: C0 and C1 controls, DEL, and each byte of an ill-formed
// sequence (a stray continuation byte, an overlong form, a surrogate, a code
// point past U+10FFFF, a sequence cut short). What passes is well-formed UTF-8
// without a control character, whatever was fed, and passes again unchanged.
// Text may be fed in pieces: a sequence split between two is judged whole.
// Header-only: the program that enters another account builds it on its own.
class TextWhitelist {
public:
    // Appends to `out` what passes of `bytes`.
    void feed(std::string_view bytes, std::string& out) {
        for (const char byte : bytes) take(static_cast<unsigned char>(byte), out);
    }
    // Drops a sequence left incomplete by the last piece.
    void finish() {
        pending_.clear();
        need_ = 0;
    }

private:
    void take(unsigned char byte, std::string& out) {
        if (need_ > 0) {
            if (byte >= low_ && byte <= high_) {
                pending_.push_back(static_cast<char>(byte));
                point_ = (point_ << 6) | (byte & 0x3Fu);
                low_ = 0x80;
                high_ = 0xBF;
                if (--need_ == 0) {
                    if (point_ >= 0xA0) out += pending_;  // below: a C1 control
                    pending_.clear();
                }
                return;
            }
            // The sequence broke off: what it had is dropped, and this byte read afresh.
            finish();
        }
        if (byte < 0x80) {
            if (byte == '\t' || byte == '\n' || (byte >= 0x20 && byte < 0x7F))
                out.push_back(static_cast<char>(byte));
            return;
        }
        // The lead bytes of well-formed sequences and the range each allows its
        // second byte (Unicode's table of well-formed UTF-8 byte sequences).
        low_ = 0x80;
        high_ = 0xBF;
        if (byte >= 0xC2 && byte <= 0xDF) {
            need_ = 1;
            point_ = byte & 0x1Fu;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            need_ = 2;
            point_ = byte & 0x0Fu;
            if (byte == 0xE0) low_ = 0xA0;
            if (byte == 0xED) high_ = 0x9F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            need_ = 3;
            point_ = byte & 0x07u;
            if (byte == 0xF0) low_ = 0x90;
            if (byte == 0xF4) high_ = 0x8F;
        } else {
            return;
        }
        pending_.assign(1, static_cast<char>(byte));
    }

    std::string pending_;  // the bytes of the sequence being read
    int need_ = 0;         // its continuation bytes still to come
    unsigned char low_ = 0x80;
    unsigned char high_ = 0xBF;  // the range its next byte must lie in
    unsigned point_ = 0;         // its code point so far
};

}  // namespace tvn::test
