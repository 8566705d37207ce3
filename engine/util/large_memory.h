#pragma once

#include <cstddef>

namespace tvn {

// Memory for big buffers that are filled once and then used for long (a
// decoder's window, decoded image bytes): anonymous mappings the kernel may back
// with huge pages, so that first use costs one page fault per 2 MiB instead of
// one per 4 KiB. Requests below 1 MiB come from the ordinary heap.

// `bytes` of memory (contents unspecified) aligned to 64 bytes, released with
// freeLarge; null
// when the system has none to give.
void* allocateLarge(std::size_t bytes) noexcept;
// Releases what allocateLarge returned; null does nothing.
void freeLarge(void* memory) noexcept;

}  // namespace tvn
