#pragma once

#include <cstdint>

namespace tvn {

// A byte range that stayed unreadable (of a source, an image or a file) and is
// zero-filled where it is stored.
struct BadRegion {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    bool operator==(const BadRegion&) const = default;
};

}  // namespace tvn
