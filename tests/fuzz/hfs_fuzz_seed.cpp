// Writes HFS+ and HFSX fuzz seeds with the test builder: small volumes holding a
// folder, a file with a resource fork, a fragmented file with overflow records, a
// compressed file and a symbolic link. Usage: hfs_fuzz_seed DIR
#include <fstream>
#include <string>

#include "filesystems/hfs/hfsplus_builder.h"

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
    return 0;
}
