// libFuzzer target over the ISO 9660 reader: the input is a whole volume image, opened,
// walked within small budgets with every file laid out, then its allocation
// scanned (the shared body in reader_fuzz_walk.h); sectors marked as gaps are
// unreadable.
#include <cstddef>
#include <cstdint>

#include "filesystems/drivers.h"
#include "reader_fuzz_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tvn::fuzz::walkVolume(tvn::iso9660Driver(), data, size, true);
    return 0;
}
