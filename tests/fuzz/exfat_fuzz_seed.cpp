// Writes the exFAT fuzz seeds with the test builder: small volumes holding
// chained, contiguous and tail files and a folder. Usage: exfat_fuzz_seed DIR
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
    tvn::test::buildExfat(std::string(argv[1]) + "/exfat-512", nodes,
                          {.clusterShift = 0, .volumeBytes = 96 * 1024});
    tvn::test::buildExfat(std::string(argv[1]) + "/exfat-2048", nodes,
                          {.clusterShift = 2, .volumeBytes = 128 * 1024});
    return 0;
}
