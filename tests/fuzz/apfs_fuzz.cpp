// libFuzzer target over the APFS reader: the input is a whole container, opened,
// walked within small budgets with every file laid out, then its allocation
// scanned (the shared body in reader_fuzz_walk.h). Every 4 KiB block that carries
// an object type gets its checksum recomputed first, so that mutations reach the
// parsers behind the checksum test instead of stopping there.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "filesystems/apfs/apfs_internal.h"
#include "filesystems/apfs/apfs_reader.h"
#include "filesystems/drivers.h"
#include "reader_fuzz_walk.h"
#include "util/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> fixed(data, data + size);
    for (std::size_t at = 0; at + 4096 <= fixed.size(); at += 4096) {
        auto* block = reinterpret_cast<std::byte*>(fixed.data() + at);
        if (tvn::loadLe32(block + 24) != 0) tvn::storeLe64(block, tvn::apfs::checksum(block, 4096));
    }
    tvn::fuzz::walkVolume(tvn::apfsDriver(), fixed.data(), fixed.size());
    return 0;
}
