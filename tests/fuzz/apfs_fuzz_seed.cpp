// Writes the APFS fuzz seeds with the test builder: small containers holding
// folders, extent and sparse files, attributes, a resource fork, zlib-compressed
// files of both kinds, a symbolic link, a second volume and a second checkpoint.
// Each seed keeps the container's bytes up to its last used block (the target pads
// with zeros). Usage: apfs_fuzz_seed DIR
#include <fstream>
#include <string>

#include "filesystems/apfs/apfs_builder.h"

namespace {

void trim(const std::filesystem::path& image) {
    std::ifstream in(image, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = bytes.find_last_not_of('\0');
    bytes.resize(end == std::string::npos ? 0 : end + 1);
    std::ofstream(image, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    using tvn::test::ApfsBuilder;
    const std::filesystem::path dir = argv[1];
    for (int variant = 0; variant < 3; ++variant) {
        const auto image = dir / ("apfs-" + std::to_string(variant));
        std::ofstream(image).put('\0');
        ApfsBuilder::format(image, 2048);
        ApfsBuilder b(image);
        b.explicitHoles = variant != 1;
        const auto slot = b.addVolume("Seed", variant == 2);
        const auto sub = b.mkdir(slot, 2, "dir");
        b.addFile(slot, 2, "a.txt", "hello\n");
        b.addFile(slot, sub, "b.bin", std::string(9000, 'q'));
        b.addFile(slot, sub, "sparse", 40000, {{0, "x"}, {20480, "y"}});
        const auto f = b.addFile(slot, 2, "forked", "data");
        b.addXattr(slot, f, "user.note", "value");
        b.addXattr(slot, f, "com.apple.ResourceFork", std::string(5000, 'r'), true);
        b.addCompressed(slot, 2, "c3", std::string(3000, 'z'), 3);
        b.addCompressed(slot, 2, "c4", std::string(70000, 'w'), 4, variant == 1);
        b.addSymlink(slot, 2, "link", "a.txt");
        if (variant == 2) {
            const auto other = b.addVolume("Other");
            b.addFile(other, 2, "x", "y");
        }
        b.write();
        if (variant == 0) b.addCheckpoint();
        trim(image);
    }
    return 0;
}
