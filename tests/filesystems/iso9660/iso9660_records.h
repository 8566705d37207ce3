#pragma once

// Finding a file's directory record on a disc, for tests that damage one.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tvn::test {

// The image offset of the directory record, in the directory extent at image
// offset `extent` of `length` bytes, that holds a Rock Ridge NM entry and
// `name`. Throws when there is none.
inline std::size_t rockRidgeRecordOf(const std::vector<std::byte>& img, std::size_t extent,
                                     std::size_t length, const std::string& name) {
    for (std::size_t at = extent; at < extent + length && at < img.size();) {
        const auto size = static_cast<std::uint8_t>(img[at]);
        if (size == 0) {
            at = (at / 2048 + 1) * 2048;
            continue;
        }
        const std::string record(reinterpret_cast<const char*>(img.data() + at), size);
        if (record.find("NM") != std::string::npos && record.find(name) != std::string::npos) return at;
        at += size;
    }
    throw std::runtime_error("no record for " + name);
}

// The image offset of the record of the primary tree's root directory whose
// identifier is `identifier`. Throws when there is none.
inline std::size_t primaryRootRecordOf(const std::vector<std::byte>& img, const std::string& identifier) {
    const std::size_t root = std::size_t{static_cast<std::uint8_t>(img[32768 + 158])} |
                             std::size_t{static_cast<std::uint8_t>(img[32768 + 159])} << 8 |
                             std::size_t{static_cast<std::uint8_t>(img[32768 + 160])} << 16 |
                             std::size_t{static_cast<std::uint8_t>(img[32768 + 161])} << 24;
    for (std::size_t at = root * 2048; at < img.size() && img[at] != std::byte{0};
         at += static_cast<std::uint8_t>(img[at]))
        if (static_cast<std::uint8_t>(img[at + 32]) == identifier.size() &&
            std::string(reinterpret_cast<const char*>(img.data() + at + 33), identifier.size()) == identifier)
            return at;
    throw std::runtime_error("no root record for " + identifier);
}

}  // namespace tvn::test
