// Writes HFS+ and HFSX fuzz seeds with the test builder: small volumes holding a
// folder, a file with a resource fork, a fragmented file with overflow records, a
// compressed file and a symbolic link; and an HFS+ volume with a damaged catalogue
// leaf, record and allocation bitmap, and one whose overflow and catalogue
// records are used despite a failed check. Usage: hfs_fuzz_seed DIR
#include <algorithm>
#include <fstream>
#include <string>

#include "filesystems/hfs/hfsplus_builder.h"
#include "util/bytes.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    for (bool hfsx : {false, true}) {
        tvn::test::HfsPlusBuilder b(hfsx, 4096, 60, u"Seed");
        const auto docs = b.addFolder(2, u"Docs");
        b.addFile(docs, u"a.txt", "hello\n");
        tvn::test::HfsPlusBuilder::FileOptions res;
        res.resourceFork = std::string(300, 'r');
        b.addFile(2, u"withrsrc", "data", res);
        tvn::test::HfsPlusBuilder::FileOptions frag;
        frag.fragmented = true;
        b.addFile(2, u"frag.bin", std::string(10 * 4096 + 5, 'f'), frag);
        tvn::test::HfsPlusBuilder::FileOptions compressed;
        compressed.ownerFlags = 0x20;
        compressed.decmpfs = std::string("fpmc\x03\0\0\0\x02\0\0\0\0\0\0\0\xFFhi", 19);
        b.addFile(2, u"compressed", "", compressed);
        tvn::test::HfsPlusBuilder::FileOptions link;
        link.fileMode = 0120755;
        b.addFile(2, u"link", "Docs/a.txt", link);
        const auto image = b.build();
        std::ofstream(std::string(argv[1]) + (hfsx ? "/hfsx.img" : "/plus.img"), std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    // Damage that a volume steps past: a catalogue of several leaves, one of
    // an unknown kind, one record of an unknown type, two files under one
    // name, and a bitmap that marks the catalogue's first block free.
    tvn::test::HfsPlusBuilder b(false, 4096, 64, u"Damaged", 8, 16);
    const auto docs = b.addFolder(2, u"Docs");
    for (int i = 0; i < 80; ++i) {
        const std::string name = "file-with-a-long-name-" + std::to_string(100 + i);
        b.addFile(docs, std::u16string(name.begin(), name.end()), i % 10 == 0 ? name : "");
    }
    b.addFile(2, u"same", "1");
    b.addFile(2, u"same", "2");
    auto image = b.build();
    std::byte* header = image.data() + 1024;
    const std::uint64_t catalog = std::uint64_t{tvn::loadBe32(header + 272 + 16)} * 4096;
    const std::uint32_t nodeSize = tvn::loadBe16(image.data() + catalog + 32);
    image[catalog + 2 * nodeSize + 8] = std::byte{0x55};
    std::byte* lastLeaf =
        image.data() + catalog + std::uint64_t{tvn::loadBe32(image.data() + catalog + 28)} * nodeSize;
    std::byte* record = lastLeaf + tvn::loadBe16(lastLeaf + nodeSize - 2);
    tvn::storeBe16(record + 2 + tvn::loadBe16(record), 9);
    const std::uint64_t bitmap = std::uint64_t{tvn::loadBe32(header + 112 + 16)} * 4096;
    image[bitmap + catalog / 4096 / 8] &= ~std::byte(0x80 >> (catalog / 4096 % 8));
    std::ofstream(std::string(argv[1]) + "/damaged.img", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));

    // Records used despite a failed check: the overflow leaf's two records
    // swapped (out of key order), and a catalogue leaf whose record offsets
    // fail after its first records.
    tvn::test::HfsPlusBuilder u(false, 4096, 96, u"Unconfirmed", 8, 16);
    for (int i = 0; i < 60; ++i) {
        const std::string name = "file-with-a-long-name-" + std::to_string(100 + i);
        u.addFile(2, std::u16string(name.begin(), name.end()), i % 10 == 0 ? name : "");
    }
    tvn::test::HfsPlusBuilder::FileOptions frag;
    frag.fragmented = true;
    u.addFile(2, u"frag.bin", std::string(20 * 4096 + 5, 'f'), frag);
    auto unconfirmed = u.build();
    std::byte* h = unconfirmed.data() + 1024;
    const std::uint64_t extents = std::uint64_t{tvn::loadBe32(h + 192 + 16)} * 4096;
    const std::uint32_t extentsNode = tvn::loadBe16(unconfirmed.data() + extents + 32);
    std::byte* overflowLeaf = unconfirmed.data() + extents +
                              std::uint64_t{tvn::loadBe32(unconfirmed.data() + extents + 24)} * extentsNode;
    const auto at = [&](int k) { return tvn::loadBe16(overflowLeaf + extentsNode - 2 - 2 * k); };
    if (at(2) - at(1) == at(1) - at(0))
        std::swap_ranges(overflowLeaf + at(0), overflowLeaf + at(1), overflowLeaf + at(1));
    const std::uint64_t catalogue = std::uint64_t{tvn::loadBe32(h + 272 + 16)} * 4096;
    const std::uint32_t catalogueNode = tvn::loadBe16(unconfirmed.data() + catalogue + 32);
    std::byte* firstLeaf = unconfirmed.data() + catalogue +
                           std::uint64_t{tvn::loadBe32(unconfirmed.data() + catalogue + 24)} * catalogueNode;
    tvn::storeBe16(firstLeaf + catalogueNode - 2 - 2 * 4, 2);
    std::ofstream(std::string(argv[1]) + "/unconfirmed.img", std::ios::binary)
        .write(reinterpret_cast<const char*>(unconfirmed.data()),
               static_cast<std::streamsize>(unconfirmed.size()));
    return 0;
}
