// libFuzzer target over the exFAT reader: the input is one exFAT volume.
#include "filesystems/drivers.h"
#include "reader_fuzz_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tvn::fuzz::walkVolume(tvn::exfatDriver(), data, size);
    return 0;
}
