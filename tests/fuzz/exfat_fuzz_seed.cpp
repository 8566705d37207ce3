// Writes the exFAT fuzz seeds with the test builder: small volumes holding
// chained, contiguous and tail files and a folder, and copies of the smallest
// with one damage each (main boot region, up-case table, an entry set's
// checksum, a repeated name, a set cut to its primary, a flipped data length,
// a valid data length past the data length). Usage: exfat_fuzz_seed DIR
#include <fstream>
#include <iterator>
#include <string>

#include "filesystems/fat/exfat_builder.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    using tvn::test::ExfatNode;
    const std::vector<ExfatNode> nodes = {
        {.name = "a.txt", .data = "hello"},
        {.name = "chained.bin", .data = std::string(1500, 'c'), .fatChain = true},
        {.name = "back.bin", .data = std::string(1500, 'b'), .reversed = true},
        {.name = "tail.bin", .data = std::string(600, 't'), .size = 2000},
        {.name = "Ünïcødé",
         .directory = true,
         .children = {{.name = "inner.txt", .data = "x"}, {.name = "empty"}}},
    };
    const std::string small = std::string(argv[1]) + "/exfat-512";
    const auto built = tvn::test::buildExfat(small, nodes, {.clusterShift = 0, .volumeBytes = 96 * 1024});
    std::string image;
    {
        std::ifstream in(small, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto damaged = [&](const char* name, auto&& damage) {
        std::string copy = image;
        damage(copy);
        copy.erase(copy.find_last_not_of('\0') + 1);
        std::ofstream(std::string(argv[1]) + "/" + name, std::ios::binary) << copy;
    };
    const std::uint64_t aTxt = built.entrySet.at("a.txt");
    damaged("main-boot-checksum", [](std::string& b) { b[200] ^= 1; });
    damaged("upcase-checksum", [&](std::string& b) { b[built.clusterOffset(3)] ^= 1; });
    damaged("set-checksum", [&](std::string& b) { b[aTxt + 16] ^= 0xFF; });
    damaged("repeated-name", [&](std::string& b) {
        // "chained.bin"'s set becomes a second "a.txt" set.
        const std::uint64_t other = built.entrySet.at("chained.bin");
        b.replace(other + 64, 32, b, aTxt + 64, 32);
        b[other + 32 + 3] = b[aTxt + 32 + 3];
        b[other + 32 + 4] = b[aTxt + 32 + 4];
        b[other + 32 + 5] = b[aTxt + 32 + 5];
        std::uint16_t sum = 0;
        for (std::uint64_t k = 0; k < 96; ++k)
            if (k != 2 && k != 3)
                sum = static_cast<std::uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) +
                                                 static_cast<std::uint8_t>(b[other + k]));
        b[other + 2] = static_cast<char>(sum & 0xFF);
        b[other + 3] = static_cast<char>(sum >> 8);
    });
    damaged("set-cut-to-primary", [&](std::string& b) { b[aTxt + 1] = 0; });
    // A stream extension's data length one byte larger, its set checksum
    // left failing: the size is settled by the chain and valid data length.
    damaged("data-length-flip",
            [&](std::string& b) { b[built.entrySet.at("chained.bin") + 32 + 24 + 1] ^= 0x40; });
    // A valid data length past the data length (the set checksum fails too).
    damaged("valid-length-past-data", [&](std::string& b) { b[aTxt + 32 + 8 + 2] = 1; });
    tvn::test::buildExfat(std::string(argv[1]) + "/exfat-2048", nodes,
                          {.clusterShift = 2, .volumeBytes = 128 * 1024});
    return 0;
}
