// libFuzzer target over the whitelist that stands between another account's
// output and root's terminal: whatever is fed, what passes holds no control
// character and no ill-formed UTF-8 (it passes again unchanged), and the same
// passes whether the bytes come whole or cut into pieces (the first byte
// chooses the piece size).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/text_whitelist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] % 7 + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string whole;
    tvn::test::TextWhitelist once;
    once.feed(bytes, whole);
    std::string pieces;
    tvn::test::TextWhitelist cut;
    for (std::size_t at = 0; at < bytes.size(); at += piece) cut.feed(bytes.substr(at, piece), pieces);
    if (pieces != whole) __builtin_trap();
    for (std::size_t at = 0; at < whole.size(); ++at) {
        const auto byte = static_cast<unsigned char>(whole[at]);
        if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F) __builtin_trap();
        if (byte == 0xC2 && at + 1 < whole.size() && static_cast<unsigned char>(whole[at + 1]) < 0xA0)
            __builtin_trap();
    }
    std::string again;
    tvn::test::TextWhitelist second;
    second.feed(whole, again);
    second.finish();
    if (again != whole) __builtin_trap();
    return 0;
}
