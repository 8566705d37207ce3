// Writes small UDF volumes made by the tests' builder (physical, sparable and
// metadata partitions, 512-byte blocks, embedded, unrecorded and continued
// files) into a folder, as seeds for the UDF fuzz target.
#include <fstream>
#include <iostream>
#include <string>

#include "filesystems/udf/udf_builder.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: udf_fuzz_seed FOLDER\n";
        return 1;
    }
    using tvn::test::UdfNode;
    using tvn::test::UdfSpec;
    // Nodes are held by value: `children` takes copies, so each node must be complete before it is
    // put into its parent.
    UdfNode root;
    root.directory = true;
    UdfNode a;
    a.name = "a.txt";
    a.data = "hello\n";
    UdfNode emb = a;
    emb.name = "emb";
    emb.alloc = UdfNode::Alloc::embedded;
    UdfNode holes;
    holes.name = "holes";
    // The data is 1536 bytes, and the three 512-byte extents below add up to the same length, one
    // block each at the block size used for every volume here.
    holes.data = std::string(3 * 512, 'h');
    holes.extents = {{0, 512}, {1, 512}, {0, 512}};
    holes.continuationAfter = 1;
    UdfNode sub;
    sub.name = "sub";
    sub.directory = true;
    sub.children = {a};
    root.children = {a, emb, holes, sub};
    // Numbers the images from 0 to 5 and also picks the entry form. The inner loop has two steps,
    // so even numbers are the bitmap volumes, with extended entries, and odd ones the table
    // volumes, without. For example, builder-3 is sparable with a table. The increment comes in
    // the file name, after the spec has read the number.
    int i = 0;
    for (const auto kind : {UdfSpec::Kind::physical, UdfSpec::Kind::sparable, UdfSpec::Kind::metadata})
        for (const auto space : {UdfSpec::Space::bitmap, UdfSpec::Space::table}) {
            UdfSpec spec{.blockSize = 512,
                         .blocks = 440,
                         .revision = 0x0250,
                         .kind = kind,
                         .space = space,
                         .extendedEntries = i % 2 == 0};
            const auto image = tvn::test::buildUdf(spec, root);
            std::ofstream out(std::string(argv[1]) + "/builder-" + std::to_string(i++), std::ios::binary);
            out.write(reinterpret_cast<const char*>(image.bytes.data()),
                      static_cast<std::streamsize>(image.bytes.size()));
        }
    return 0;
}
