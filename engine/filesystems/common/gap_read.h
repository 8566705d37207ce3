#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "filesystems/reader.h"

namespace tvn {

// Reads of metadata that may lie partly on unreadable sectors, for readers that
// skip what they could not read instead of failing the whole structure.

// Appends `length` bytes at image offset `at` to `out`, unreadable ones as
// zeros, and their offsets within `out` to `gaps`.
void appendReadWithGaps(ImageSource& source, std::uint64_t at, std::uint64_t length,
                        std::vector<std::byte>& out, std::vector<BadRegion>& gaps);
// The same, with the bytes at or past the image offset `readableEnd` (where an
// image cut short stops holding its volume) taken as unreadable too.
void appendReadWithGaps(ImageSource& source, std::uint64_t at, std::uint64_t length,
                        std::uint64_t readableEnd, std::vector<std::byte>& out, std::vector<BadRegion>& gaps);

// Sets every byte of `bitmap` under `gaps` (offsets within it) to 0xFF: an
// allocation bitmap's unreadable stretches are taken as in use, so what they
// cover is read rather than passed over as free.
void markGapsInUse(std::vector<std::byte>& bitmap, const std::vector<BadRegion>& gaps);

// The `length` bytes at `at` in a volume, where they lie inside it and read
// clean; nothing otherwise (a copy looked for that is not there). A
// cancellation passes through.
std::optional<std::vector<std::byte>> readIfReadable(ImageSource& source, std::uint64_t volumeOffset,
                                                     std::uint64_t volumeLength, std::uint64_t at,
                                                     std::uint64_t length);

// Whether [offset, offset + length) meets one of `gaps` (ascending, disjoint).
bool overlapsGap(const std::vector<BadRegion>& gaps, std::uint64_t offset, std::uint64_t length);

}  // namespace tvn
