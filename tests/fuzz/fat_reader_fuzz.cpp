// libFuzzer target over the FAT reader: the input is one FAT volume.
#include "filesystems/drivers.h"
#include "reader_fuzz_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tvn::fuzz::walkVolume(tvn::fatDriver(), data, size);
    return 0;
}
