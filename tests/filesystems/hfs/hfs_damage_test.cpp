#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "filesystems/driver_probe.h"
#include "filesystems/drivers.h"
#include "filesystems/hfs/hfs_fixture.h"
#include "filesystems/hfs/hfs_internal.h"
#include "filesystems/hfs/hfs_reader.h"

namespace tvn {
namespace {

using Image = std::vector<std::byte>;
constexpr std::uint32_t kBlock = 4096;

std::unique_ptr<FilesystemReader> openBytes(ImageSource& source) {
    ImageVolume v;
    v.number = 1;
    v.length = source.size();
    return hfsDriver().open(source, v);
}

std::string openError(Image image) {
    test::MemoryImageSource source(std::move(image));
    return test::errorOf([&] { openBytes(source); });
}

std::string asBytesText(const Image& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::byte* header(Image& img) { return img.data() + 1024; }
std::uint64_t catalogNode(Image& img, std::uint32_t node) {
    return std::uint64_t{loadBe32(header(img) + 272 + 16)} * kBlock + std::uint64_t{node} * kBlock;
}
void clearAllocated(Image& img, std::uint32_t block) {
    const std::uint64_t bitmap = std::uint64_t{loadBe32(header(img) + 112 + 16)} * kBlock;
    img[bitmap + block / 8] &= ~std::byte(0x80 >> (block % 8));
}
// The record data of the file record keyed (parent 2, name) in the catalogue.
std::byte* fileRecord(Image& img, const std::u16string& name) {
    std::vector<std::byte> key(8 + 2 * name.size());
    storeBe16(key.data(), static_cast<std::uint16_t>(6 + 2 * name.size()));
    storeBe32(key.data() + 2, 2);
    storeBe16(key.data() + 6, static_cast<std::uint16_t>(name.size()));
    for (std::size_t i = 0; i < name.size(); ++i) storeBe16(key.data() + 8 + 2 * i, name[i]);
    const auto it = std::search(img.begin(), img.end(), key.begin(), key.end());
    if (it == img.end()) throw std::runtime_error("record not found");
    return &*it + key.size();
}

TEST(HfsDamage, EachBrokenStructureFailsWithItsReason) {
    const Image pristine = test::plusVolume(false);
    const struct {
        const char* what;
        std::function<void(Image&)> damage;
        std::string error;
    } cases[] = {
        {"intact", [](Image&) {}, "(no error)"},
        // The alternate header at the volume's end stands in for the primary.
        {"bad signature", [](Image& i) { header(i)[0] = std::byte{'X'}; }, "(no error)"},
        {"bad signature, the alternate's too",
         [](Image& i) {
             header(i)[0] = std::byte{'X'};
             i[i.size() - 1024] = std::byte{'X'};
         },
         "not an HFS volume"},
        // A primary that fails a check gives way to the alternate (see
        // APrimaryHeaderThatFailsACheckGivesWayToItsAlternate).
        {"H+ version 5", [](Image& i) { storeBe16(header(i) + 2, 5); }, "(no error)"},
        {"content protected", [](Image& i) { header(i)[4] |= std::byte{0x40}; },
         "HFS content-protected volume is not opened"},
        {"block size 1536", [](Image& i) { storeBe32(header(i) + 40, 1536); }, "(no error)"},
        {"block size 1536, the alternate's too",
         [](Image& i) {
             storeBe32(header(i) + 40, 1536);
             storeBe32(i.data() + i.size() - 1024 + 40, 1536);
         },
         "invalid HFS allocation geometry"},
        {"blocks beyond volume (a volume cut short)", [](Image& i) { storeBe32(header(i) + 44, 1025); },
         "(no error)"},
        {"empty extent with a start", [](Image& i) { storeBe32(header(i) + 272 + 24, 7); }, "(no error)"},
        {"catalogue node size 256", [](Image& i) { storeBe16(i.data() + catalogNode(i, 0) + 32, 256); },
         "invalid HFS B-tree header"},
        {"catalogue node size 4000", [](Image& i) { storeBe16(i.data() + catalogNode(i, 0) + 32, 4000); },
         "invalid HFS B-tree header"},
        {"200,001 leaf records", [](Image& i) { storeBe32(i.data() + catalogNode(i, 0) + 20, 200001); },
         "invalid HFS B-tree header"},
        {"depth 33", [](Image& i) { storeBe16(i.data() + catalogNode(i, 0) + 14, 33); },
         "invalid HFS B-tree header"},
        {"first leaf 0 with records", [](Image& i) { storeBe32(i.data() + catalogNode(i, 0) + 24, 0); },
         "(no error)"},
        // This volume's catalogue has one leaf: losing it loses every entry,
        // and the volume opens with a bare root.
        {"leaf of the wrong kind", [](Image& i) { i[catalogNode(i, 1) + 8] = std::byte{0}; }, "(no error)"},
        {"leaf chain loop", [](Image& i) { storeBe32(i.data() + catalogNode(i, 1), 1); }, "(no error)"},
        {"broken backward link", [](Image& i) { storeBe32(i.data() + catalogNode(i, 1) + 4, 5); },
         "(no error)"},
        {"record inside the descriptor",
         [](Image& i) { storeBe16(i.data() + catalogNode(i, 1) + kBlock - 2, 10); }, "(no error)"},
        {"catalogue node on a free block",
         [](Image& i) { clearAllocated(i, static_cast<std::uint32_t>(catalogNode(i, 1) / kBlock)); },
         "(no error)"},
        {"unknown record type", [](Image& i) { storeBe16(fileRecord(i, u"hello.txt"), 9); }, "(no error)"},
        {"reserved id", [](Image& i) { storeBe32(fileRecord(i, u"hello.txt") + 8, 5); }, "(no error)"},
    };
    for (const auto& c : cases) {
        Image img = pristine;
        c.damage(img);
        EXPECT_EQ(openError(std::move(img)), c.error) << c.what;
    }
}

// A folder whose record is lost comes back from its thread record with its
// children; without the thread too, it lists under the root as "#" and its id.
TEST(HfsDamage, AFolderWithALostRecordIsShownFromItsThread) {
    const Image pristine = test::plusVolume(false);
    const auto thread = [](Image& i) {
        const std::vector<std::byte> docsThread{std::byte{0}, std::byte{3}, std::byte{0}, std::byte{0},
                                                std::byte{0}, std::byte{0}, std::byte{0}, std::byte{2},
                                                std::byte{0}, std::byte{4}, std::byte{0}, std::byte{'D'}};
        const auto it = std::search(i.begin(), i.end(), docsThread.begin(), docsThread.end());
        if (it == i.end()) throw std::runtime_error("no Docs thread");
        return &*it;
    };
    for (bool threadToo : {false, true}) {
        Image img = pristine;
        std::byte* docs = fileRecord(img, u"Docs");
        const std::uint32_t docsId = loadBe32(docs + 8);
        storeBe16(docs, 9);
        if (threadToo) storeBe16(thread(img), 9);
        test::MemoryImageSource source(std::move(img));
        const auto reader = openBytes(source);
        std::vector<std::string> top;
        for (const auto& f : reader->list(reader->find(""))) top.push_back(f.path);
        const std::string folder = threadToo ? "#" + std::to_string(docsId) : "Docs";
        EXPECT_EQ(std::count(top.begin(), top.end(), folder), 1) << folder;
        EXPECT_EQ(std::count(top.begin(), top.end(), "hello.txt"), 1);
        EXPECT_NE(
            reader->browseNote().find("1 HFS folders whose records are lost are shown from their thread"),
            std::string::npos)
            << reader->browseNote();
        const auto children = reader->list(reader->find(folder));
        ASSERT_EQ(children.size(), 2u);
        EXPECT_EQ(children[1].path, folder + "/a.txt");
        EXPECT_EQ(reader->layout(children[1]).state, FileState::intact);
    }
}

// Each is listed, and named in an issue line when its folder is listed or its
// layout asked for.
TEST(HfsDamage, DamagedForksStayListedWithTheirReason) {
    Image img = test::plusVolume(false);
    storeBe32(fileRecord(img, u"hello.txt") + 88 + 16, 2000);  // data extent past the last block
    storeBe64(header(img) + 192, 0);                           // no extents-overflow file
    test::MemoryImageSource source(std::move(img));
    const auto reader = openBytes(source);
    reader->list(reader->find(""));
    const ImageFile hello = reader->find("hello.txt");
    EXPECT_EQ(hello.unsupportedReason, "invalid HFS extent bounds");
    EXPECT_EQ(test::errorOf([&] { reader->layout(hello); }), "invalid HFS extent bounds");
    // Without the overflow file the fragmented file's tail cannot be found.
    EXPECT_EQ(test::errorOf([&] { reader->layout(reader->find("frag.bin")); }),
              "HFS fork needs missing or unreadable overflow extents");
    EXPECT_EQ(test::errorOf([&] { reader->layout(reader->find("three.bin")); }), "(no error)");
    const auto issues = reader->volumeIssues();
    for (const std::string line :
         {"HFS+ entry hello.txt cannot be read (invalid HFS extent bounds); it is listed and not read",
          "HFS+ entry frag.bin cannot be read (HFS fork needs missing or unreadable overflow extents); it is "
          "listed and not read"})
        EXPECT_EQ(std::count(issues.begin(), issues.end(), line), 1)
            << line << testing::PrintToString(issues);
}

TEST(HfsDamage, ProbeAndShortVolumes) {
    const Image img = test::plusVolume(false);
    test::MemoryImageSource source(img);
    EXPECT_EQ(hfsDriver().probe(source, 0, 2047), "");
    EXPECT_EQ(hfsDriver().probe(source, 0, 2048), "HFS+");
    ImageVolume v;
    v.length = 1535;
    EXPECT_EQ(test::errorOf([&] { hfsDriver().open(source, v); }), "HFS read outside volume");
}

// Every entry of `source` is listed and read as on `sound`, and none is
// called intact (the volume is read through a copy).
void expectReadAsSoundAndNotIntact(ImageSource& source, ImageSource& sound) {
    const auto good = openBytes(sound);
    const auto reader = openBytes(source);
    std::function<void(const ImageFile&)> walk = [&](const ImageFile& folder) {
        EXPECT_EQ(reader->layout(folder).state, FileState::partial) << folder.path;
        const auto expected = good->list(folder);
        const auto listed = reader->list(folder);
        ASSERT_EQ(listed.size(), expected.size()) << folder.path;
        for (std::size_t k = 0; k < listed.size(); ++k) {
            EXPECT_EQ(listed[k].path, expected[k].path);
            if (listed[k].directory) {
                walk(listed[k]);
                continue;
            }
            if (!listed[k].unsupportedReason.empty()) continue;
            const FileLayout layout = reader->layout(listed[k]);
            const FileLayout original = good->layout(expected[k]);
            EXPECT_EQ(layout.state, original.state == FileState::intact ? FileState::partial : original.state)
                << listed[k].path;
            EXPECT_EQ(test::readThroughLayout(source, layout, listed[k].size),
                      test::readThroughLayout(sound, original, expected[k].size))
                << listed[k].path;
        }
    };
    walk(reader->find(""));
}

// A primary volume header (or master directory block) destroyed or unreadable:
// the volume is recognised through the alternate one at its end, once no
// format's own signature answers, and opened through it (see above); where
// the alternate bears a signature and does not hold together, what failed is
// said. hformat's classic volumes keep an alternate master directory block.
TEST(HfsDamage, AVolumeWhosePrimaryHeaderIsLostIsKnownByItsAlternate) {
    const Image plus = test::plusVolume(false);
    const Image classic = [] {
        const std::string bytes = test::readFile(test::classicFixture() / "classic.img");
        const auto* b = reinterpret_cast<const std::byte*>(bytes.data());
        return Image(b, b + bytes.size());
    }();
    const auto zeroPrimary = [](Image& i) { std::fill_n(i.begin() + 1024, 512, std::byte{0}); };
    const std::string plusAlternateAt = std::to_string(plus.size() - 1024);
    const struct {
        const char* what;
        const Image& image;
        std::function<void(Image&)> damage;
        std::vector<BadRegion> gaps;
        std::string name;   // the driver's answer through the registry, or empty
        std::string fault;  // the copy probe's, where nothing answers
    } cases[] = {
        {"plus primary zeroed", plus, zeroPrimary, {}, "HFS+", ""},
        {"plus primary unreadable", plus, [](Image&) {}, {{1024, 512}}, "HFS+", ""},
        {"classic primary zeroed", classic, zeroPrimary, {}, "HFS", ""},
        {"plus alternate of another version",
         plus,
         [&](Image& i) {
             zeroPrimary(i);
             storeBe16(i.data() + i.size() - 1024 + 2, 9);
         },
         {},
         "",
         "HFS volume header bears no signature, and its alternate copy at byte " + plusAlternateAt +
             " bears a signature, but its version is not HFS+'s"},
        {"plus alternate of another size",
         plus,
         [&](Image& i) { storeBe32(i.data() + i.size() - 1024 + 44, 4096); },
         {{1024, 512}},
         "",
         "HFS volume header cannot be read, and its alternate copy at byte " + plusAlternateAt +
             " bears a signature, but its allocation geometry does not fit the volume"},
        {"both lost",
         plus,
         [&](Image& i) {
             zeroPrimary(i);
             std::fill_n(i.end() - 1024, 512, std::byte{0});
         },
         {},
         "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image img = c.image;
        c.damage(img);
        test::MemoryImageSource source(img, c.gaps);
        // Its own signature is gone: only the copy says HFS.
        std::string own;
        try {
            own = hfsDriver().probe(source, 0, source.size());
        } catch (const ToolError&) {
        }
        EXPECT_EQ(own, "");
        EXPECT_EQ(test::recognisedBy(hfsDriver(), source, 0, source.size()), c.name);
        ASSERT_NE(hfsDriver().probeCopy, nullptr);
        EXPECT_EQ(hfsDriver().probeCopy(source, 0, source.size()).fault, c.fault);
        if (c.name.empty()) continue;
        // Every entry is read as it is on the sound volume, none called intact.
        test::MemoryImageSource sound(c.image);
        expectReadAsSoundAndNotIntact(source, sound);
    }
}

// A primary master directory block or volume header that keeps its signature
// and fails a check on the way to the catalogue: the alternate copy at the
// volume's end stands in, every entry reads as on the sound volume, none is
// called intact, and a line names what failed. Where the alternate fails too,
// the error names both; a volume refused by design is not opened through it.
TEST(HfsDamage, APrimaryHeaderThatFailsACheckGivesWayToItsAlternate) {
    const Image plus = test::plusVolume(false);
    const Image classic = [] {
        const std::string bytes = test::readFile(test::classicFixture() / "classic.img");
        const auto* b = reinterpret_cast<const std::byte*>(bytes.data());
        return Image(b, b + bytes.size());
    }();
    const auto viaAlternate = [](const std::string& what, const std::string& failed) {
        return "HFS" + std::string(what == "master directory block" ? "" : "+") +
               " entry / is read through the alternate " + what + ", as the primary fails its checks (" +
               failed + "); it is not called intact";
    };
    const std::string classicAlternateAt = std::to_string(classic.size() - 1024);
    const struct {
        const char* what;
        const Image& image;
        std::function<void(Image&)> damage;
        std::string line;   // the one line of an opened volume
        std::string error;  // else
    } cases[] = {
        {"classic: a byte of the allocation block count", classic,
         [](Image& i) { i[1024 + 18] = std::byte{0}; },
         viaAlternate("master directory block", "invalid HFS extent bounds"), ""},
        {"classic: allocation block size 0", classic, [](Image& i) { storeBe32(i.data() + 1024 + 20, 0); },
         viaAlternate("master directory block", "invalid HFS allocation geometry"), ""},
        {"classic: catalogue size past the volume", classic,
         [](Image& i) { storeBe32(i.data() + 1024 + 146, 0x7FFFFFFF); },
         viaAlternate("master directory block", "invalid HFS fork allocation"), ""},
        {"plus: a byte of the block count", plus, [](Image& i) { i[1024 + 46] = std::byte{0}; },
         viaAlternate("volume header", "invalid HFS allocation geometry"), ""},
        {"plus: version 5", plus, [](Image& i) { storeBe16(i.data() + 1024 + 2, 5); },
         viaAlternate("volume header", "unsupported HFS+ version"), ""},
        {"plus: an empty catalogue extent with a start", plus,
         [](Image& i) { storeBe32(i.data() + 1024 + 272 + 24, 7); },
         viaAlternate("volume header", "invalid empty HFS extent"), ""},
        {"classic: both copies fail, each its own way", classic,
         [](Image& i) {
             i[1024 + 18] = std::byte{0};
             storeBe32(i.data() + i.size() - 1024 + 146, 0x7FFFFFFF);
         },
         "",
         "invalid HFS extent bounds; its alternate copy at byte " + classicAlternateAt +
             " fails too (invalid HFS fork allocation)"},
        {"classic: both copies fail alike", classic,
         [](Image& i) {
             i[1024 + 18] = std::byte{0};
             i[i.size() - 1024 + 18] = std::byte{0};
         },
         "", "invalid HFS extent bounds; its alternate copy at byte " + classicAlternateAt + " fails alike"},
        {"plus: content protected", plus, [](Image& i) { i[1024 + 4] |= std::byte{0x40}; }, "",
         "HFS content-protected volume is not opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image img = c.image;
        c.damage(img);
        test::MemoryImageSource source(img);
        // The primary's own signature still answers.
        EXPECT_EQ(hfsDriver().probe(source, 0, source.size()), &c.image == &plus ? "HFS+" : "HFS");
        if (!c.error.empty()) {
            EXPECT_EQ(openError(img), c.error);
            continue;
        }
        test::MemoryImageSource sound(c.image);
        expectReadAsSoundAndNotIntact(source, sound);
        const auto reader = openBytes(source);
        std::function<void(const ImageFile&)> listAll = [&](const ImageFile& folder) {
            for (const ImageFile& f : reader->list(folder))
                if (f.directory) listAll(f);
        };
        listAll(reader->find(""));
        EXPECT_EQ(reader->volumeIssues(), std::vector<std::string>{c.line});
    }
}

// A classic HFS wrapper whose embedded volume starts 8 KiB in.
Image wrapped(const Image& inner, const char* signature, std::uint16_t blocks) {
    Image img(8192 + inner.size());
    std::copy(inner.begin(), inner.end(), img.begin() + 8192);
    std::byte* mdb = img.data() + 1024;
    mdb[0] = std::byte{'B'};
    mdb[1] = std::byte{'D'};
    storeBe16(mdb + 18, static_cast<std::uint16_t>(img.size() / kBlock - 2));
    storeBe32(mdb + 20, kBlock);
    storeBe16(mdb + 28, 16);  // allocation block 0 at sector 16
    mdb[124] = std::byte{static_cast<unsigned char>(signature[0])};
    mdb[125] = std::byte{static_cast<unsigned char>(signature[1])};
    storeBe16(mdb + 126, 0);
    storeBe16(mdb + 128, blocks);
    return img;
}

TEST(HfsDamage, WrappedVolumesOpenAsTheirEmbeddedVolume) {
    for (bool hfsx : {false, true}) {
        const Image inner = test::plusVolume(hfsx);
        test::MemoryImageSource source(wrapped(inner, hfsx ? "HX" : "H+", 1024));
        EXPECT_EQ(hfsDriver().probe(source, 0, source.size()), "HFS");
        const auto reader = openBytes(source);
        EXPECT_EQ(reader->name(), hfsx ? "HFSX" : "HFS+");
        const auto layout = reader->layout(reader->find("hello.txt"));
        ASSERT_EQ(layout.extents.size(), 1u);
        EXPECT_EQ(asBytesText(source.read(layout.extents[0].imageOffset, 12, false)), test::plusHello());
        EXPECT_EQ(reader->allocatedRanges().front().offset, 8192u);
    }
    EXPECT_EQ(openError(wrapped(test::plusVolume(false), "H+", 0)), "invalid embedded HFS+ volume");
    // An embedded volume reaching past the wrapper's end is one cut short.
    EXPECT_EQ(openError(wrapped(test::plusVolume(false), "H+", 1025)), "(no error)");
}

TEST(HfsLayout, UnallocatedBlocksAndCaptureGapsBecomeGaps) {
    Image img = test::plusVolume(false);
    std::uint32_t first;
    {
        test::MemoryImageSource source(img);
        const auto reader = openBytes(source);
        const auto hello = reader->layout(reader->find("hello.txt"));
        ASSERT_EQ(hello.extents.size(), 1u);
        EXPECT_EQ(hello.extents[0].length, 12u);
        EXPECT_EQ(hello.state, FileState::intact);
        const auto three = reader->layout(reader->find("three.bin"));
        ASSERT_EQ(three.extents.size(), 1u);
        first = static_cast<std::uint32_t>(three.extents[0].imageOffset / kBlock);

        // A capture gap inside the file: one extent, one gap, partial.
        test::MemoryImageSource gapped(img, {{three.extents[0].imageOffset + 5000, 100}});
        const auto reader2 = openBytes(gapped);
        const auto g = reader2->layout(reader2->find("three.bin"));
        EXPECT_EQ(g.extents.size(), 1u);
        ASSERT_EQ(g.gaps.size(), 1u);
        EXPECT_EQ(g.gaps[0].offset, 5000u);
        EXPECT_EQ(g.gaps[0].length, 100u);
        EXPECT_EQ(g.state, FileState::partial);
    }
    clearAllocated(img, first + 1);
    {
        test::MemoryImageSource source(img);
        const auto reader = openBytes(source);
        const auto l = reader->layout(reader->find("three.bin"));
        ASSERT_EQ(l.extents.size(), 3u);
        EXPECT_TRUE(l.extents[1].unavailable);
        ASSERT_EQ(l.gaps.size(), 1u);
        EXPECT_EQ(l.gaps[0].offset, 4096u);
        EXPECT_EQ(l.gaps[0].length, 4096u);
        EXPECT_EQ(l.detail, "HFS data references unallocated blocks");
        EXPECT_EQ(l.state, FileState::partial);
    }
    clearAllocated(img, first);
    clearAllocated(img, first + 2);
    {
        test::MemoryImageSource source(img);
        const auto reader = openBytes(source);
        const auto l = reader->layout(reader->find("three.bin"));
        EXPECT_EQ(l.extents.size(), 1u);
        EXPECT_EQ(l.state, FileState::missing);
    }
}

// A folder restored from its thread gets the thread's name as every name is
// listed, escapes and all; a thread whose name cannot be decoded restores
// nothing, and the folder's children list under "#" and its id.
TEST(HfsDamage, AFolderRestoredFromItsThreadGetsItsPortableName) {
    const struct {
        std::u16string stored;
        bool loseRecord;  // a bad name loses the folder record by itself
        std::string listed;
        std::string note;
    } cases[] = {
        {u"caf\u00e9: 100%", true, "caf\xC3\xA9%3A 100%25", "1 HFS folders whose records are lost"},
        {u"con", true, "%63on", "1 HFS folders whose records are lost"},
        {std::u16string(1, char16_t(0xDC00)), false, "#16", "(first: catalog: invalid HFS Unicode name)"},
    };
    for (const auto& c : cases) {
        test::HfsPlusBuilder b(false, kBlock, 64, u"Names");
        ASSERT_EQ(b.addFolder(2, c.stored), 16u);
        b.addFile(16, u"inside.txt", "inside\n");
        b.addFile(2, u"top.txt", "top\n");
        Image img = b.build();
        if (c.loseRecord) storeBe16(fileRecord(img, c.stored), 9);
        test::MemoryImageSource source(std::move(img));
        const auto reader = openBytes(source);
        std::vector<std::string> top;
        for (const auto& f : reader->list(reader->find(""))) top.push_back(f.path);
        EXPECT_EQ(top, (std::vector<std::string>{c.listed, "top.txt"})) << c.listed;
        const auto inside = reader->list(reader->find(c.listed));
        ASSERT_EQ(inside.size(), 1u) << c.listed;
        EXPECT_EQ(inside[0].path, c.listed + "/inside.txt");
        EXPECT_EQ(reader->layout(inside[0]).state, FileState::intact);
        EXPECT_NE(reader->browseNote().find(c.note), std::string::npos) << reader->browseNote();
    }
}

// One-entry volumes for the name rules.
Image nameVolume(const std::u16string& name) {
    test::HfsPlusBuilder b(false, kBlock, 64, u"Names");
    b.addFile(2, name, "x");
    return b.build();
}

TEST(HfsNames, StoredNamesBecomePortableNames) {
    const struct {
        std::u16string stored;
        std::string listed;
    } cases[] = {{u"a/b", "a%2Fb"},
                 {u"name.", "name%2E"},
                 {u"con", "%63on"},
                 {std::u16string(u"a\0b", 3), "a%00b"},
                 {u"100%", "100%25"},
                 {u"caf\u00e9", "caf\xC3\xA9"},
                 {u"\U0001F600", "\xF0\x9F\x98\x80"}};
    for (const auto& c : cases) {
        test::MemoryImageSource source(nameVolume(c.stored));
        const auto reader = openBytes(source);
        const auto root = reader->list(reader->find(""));
        ASSERT_EQ(root.size(), 1u) << c.listed;
        EXPECT_EQ(root[0].path, c.listed);
        EXPECT_EQ(reader->find(c.listed).id, root[0].id);
    }
    // A record whose name cannot be read is skipped, its siblings kept.
    const struct {
        std::u16string stored;
        std::string reason;
    } bad[] = {{std::u16string(1, char16_t(0xD800)), "truncated HFS Unicode name"},
               {std::u16string(1, char16_t(0xDC00)), "invalid HFS Unicode name"},
               {u"", "unrepresentable HFS name"}};
    for (const auto& c : bad) {
        test::MemoryImageSource source(nameVolume(c.stored));
        const auto reader = openBytes(source);
        EXPECT_TRUE(reader->list(reader->find("")).empty()) << c.reason;
        EXPECT_NE(reader->browseNote().find("(first: catalog: " + c.reason + ")"), std::string::npos)
            << reader->browseNote();
    }
}

// Catalogues of older archives name non-ASCII files with every byte from 0x80
// escaped; find takes that spelling too, and only where no name matches exactly.
TEST(HfsNames, OlderEscapedSpellingFindsTheUtf8Name) {
    test::HfsPlusBuilder b(false, kBlock, 64, u"Names");
    const std::uint32_t folder = b.addFolder(2, u"d\u00e9j\u00e0");
    b.addFile(folder, u"r\u00e9sum\u00e9.txt", "cv\n");
    b.addFile(2, u"r%C3%A9.txt", "literal\n");
    b.addFile(2, u"r\u00e9.txt", "utf-8\n");
    test::MemoryImageSource source(b.build());
    const auto reader = openBytes(source);
    const ImageFile older = reader->find("d%C3%A9j%C3%A0/r%C3%A9sum%C3%A9.txt");
    EXPECT_EQ(older.path, "d\xc3\xa9j\xc3\xa0/r\xc3\xa9sum\xc3\xa9.txt");
    EXPECT_EQ(older.size, 3u);
    // A stored '%' is listed escaped, so the two spellings never meet.
    EXPECT_EQ(reader->find("r%25C3%25A9.txt").size, 8u);
    EXPECT_EQ(reader->find("r%C3%A9.txt").size, 6u);
    EXPECT_EQ(test::errorOf([&] { reader->find("d%C3%A9j%C3%A0/r%C3%A9sum%C3%A9.tx"); }),
              "HFS path not found: d%C3%A9j%C3%A0/r%C3%A9sum%C3%A9.tx");
}

TEST(HfsHierarchy, SixtyFourLevelsOpenAndSixtyFiveDoNot) {
    for (int depth : {64, 65}) {
        test::HfsPlusBuilder b(false, kBlock, 256, u"Deep");
        std::uint32_t parent = 2;
        for (int i = 1; i < depth; ++i) parent = b.addFolder(parent, u"d");
        b.addFile(parent, u"f", "deep");
        EXPECT_EQ(openError(b.build()), depth == 64 ? "(no error)" : "cyclic or deep HFS hierarchy") << depth;
    }
}

TEST(HfsHierarchy, ListingIsInByteOrderAndDuplicatesAreEscaped) {
    test::HfsPlusBuilder b(true, kBlock, 64, u"Order");
    for (const char16_t* n : {u"b", u"B", u"a b", u"a", u"_x", u"ab"}) b.addFile(2, n, "x");
    test::MemoryImageSource source(b.build());
    const auto reader = openBytes(source);
    std::vector<std::string> names;
    for (const auto& f : reader->list(reader->find(""))) names.push_back(f.path);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "_x", "a", "a b", "ab", "b"}));

    // Entries under one name are all listed, each later one escaped one byte
    // further; every spelling still decodes to the stored name.
    test::HfsPlusBuilder twice(true, kBlock, 64, u"Twice");
    twice.addFile(2, u"same", "1");
    twice.addFile(2, u"same", "2");
    twice.addFile(2, u"same", "3");
    test::MemoryImageSource twiceSource(twice.build());
    const auto twiceReader = openBytes(twiceSource);
    std::vector<std::string> paths;
    for (const auto& f : twiceReader->list(twiceReader->find(""))) paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"%73%61me", "%73ame", "same"}));
    EXPECT_LT(twiceReader->find("same").id, twiceReader->find("%73ame").id);
    EXPECT_LT(twiceReader->find("%73ame").id, twiceReader->find("%73%61me").id);
    EXPECT_EQ(twiceReader->browseNote(), "");
}

}  // namespace
}  // namespace tvn

namespace tvn {
namespace {

TEST(HfsOverflow, CatalogueCompletedByOverflowRecordsOpens) {
    test::HfsPlusBuilder b(false, kBlock, 128, u"Split");
    for (int i = 0; i < 40; ++i)
        b.addFile(2, u"file " + std::u16string(1, u'A' + i % 26) + (i < 26 ? u"" : u"2"), "x");
    b.fragmentCatalog();
    Image img = b.build();
    {
        test::MemoryImageSource source(img);
        const auto reader = openBytes(source);
        EXPECT_EQ(reader->list(reader->find("")).size(), 40u);
    }
    // Without its overflow record the catalogue cannot be completed (the
    // alternate header, which would stand in, says so too).
    storeBe64(header(img) + 192, 0);
    storeBe64(img.data() + img.size() - 1024 + 192, 0);
    EXPECT_EQ(openError(img), "HFS fork needs missing or unreadable overflow extents");
}

// An ordinary macOS volume holds hundreds of thousands of catalogue records:
// 120,000 folders (240,000 records with their threads) open and list.
TEST(HfsLimits, CataloguesOfHundredsOfThousandsOfRecordsOpen) {
    test::HfsPlusBuilder b(false, kBlock, 5200, u"Large", 8, 5000);
    for (char16_t d = u'a'; d < u'a' + 12; ++d) {
        const std::uint32_t parent = b.addFolder(2, std::u16string(1, d));
        for (int i = 0; i < 10'000; ++i) {
            const std::string digits = std::to_string(100'000 + i);
            b.addFolder(parent, std::u16string(digits.begin(), digits.end()));
        }
    }
    test::MemoryImageSource source(b.build());
    const auto reader = openBytes(source);
    const auto top = reader->list(reader->find(""));
    ASSERT_EQ(top.size(), 12u);
    std::size_t listed = 0;
    for (const auto& folder : top) listed += reader->list(folder).size();
    EXPECT_EQ(listed, 120'000u);
    EXPECT_EQ(reader->find("l/109999").path, "l/109999");
}

// Every file of a volume as a catalogue walk reads it: its bytes, after
// "(<detail>) " when they are read and not called intact, or "(not read: <why>)";
// folders as "/". The volume's issue lines go to `issues`.
std::map<std::string, std::string> readAll(Image img, std::vector<std::string>& issues,
                                           std::vector<BadRegion> gaps = {}) {
    test::MemoryImageSource source(std::move(img), std::move(gaps));
    const auto reader = openBytes(source);
    std::map<std::string, std::string> out;
    std::function<void(const ImageFile&)> walk = [&](const ImageFile& folder) {
        for (const ImageFile& f : reader->list(folder)) {
            if (f.directory) {
                out[f.path] = "/";
                walk(f);
                continue;
            }
            if (!f.unsupportedReason.empty()) continue;
            FileLayout layout;
            const std::string error = test::errorOf([&] { layout = reader->layout(f); });
            if (error != "(no error)") {
                out[f.path] = "(not read: " + error + ")";
                continue;
            }
            std::string data;
            for (const FileExtent& e : layout.extents)
                data += e.zero ? std::string(e.length, '\0')
                               : asBytesText(source.read(e.imageOffset, e.length, false));
            EXPECT_TRUE(layout.gaps.empty()) << f.path;
            out[f.path] = (layout.state == FileState::intact ? "" : "(" + layout.detail + ") ") + data;
        }
    };
    walk(reader->find(""));
    issues = reader->volumeIssues();
    return out;
}

// The leaf node of the extents overflow tree of a builder volume, as an offset.
std::uint64_t overflowLeaf(Image& img) {
    const std::uint64_t tree = std::uint64_t{loadBe32(header(img) + 192 + 16)} * kBlock;
    return tree + std::uint64_t{loadBe32(img.data() + tree + 24)} * loadBe16(img.data() + tree + 32);
}

// Metadata used despite a failed check: the alternate volume header for an
// unreadable primary, overflow records out of key order or from a node whose
// record offsets fail. What it places is read, never called intact, and a line
// names the entry (the root folder, for the header and the catalogue's own
// extents); an overflow record lost with the rest of its node leaves its file
// unread, with a line. Where sleuthkit reads the damaged volume, it reads the
// same bytes.
TEST(HfsDamage, MetadataUsedDespiteAFailedCheckIsNotCalledIntact) {
    test::HfsPlusBuilder b(false, kBlock, 256, u"Checks");
    b.addFile(2, u"hello.txt", test::plusHello());
    const auto docs = b.addFolder(2, u"Docs");
    b.addFile(docs, u"a.txt", "in docs\n");
    test::HfsPlusBuilder::FileOptions frag;
    frag.fragmented = true;
    b.addFile(2, u"frag.bin", test::plusFragmented(), frag);
    const Image pristine = b.build();
    std::vector<std::string> issues;
    const auto sound = readAll(pristine, issues);
    ASSERT_EQ(issues, std::vector<std::string>{});
    ASSERT_EQ(sound.at("frag.bin"), test::plusFragmented());

    // Two overflow records of one size, swapped in their node.
    const auto swapFirstTwo = [](Image& i) {
        const std::uint64_t leaf = overflowLeaf(i);
        const std::uint32_t nodeSize = kBlock;
        const auto at = [&](int k) { return leaf + loadBe16(i.data() + leaf + nodeSize - 2 - 2 * k); };
        ASSERT_EQ(at(2) - at(1), at(1) - at(0));
        std::swap_ranges(i.begin() + static_cast<std::ptrdiff_t>(at(0)),
                         i.begin() + static_cast<std::ptrdiff_t>(at(1)),
                         i.begin() + static_cast<std::ptrdiff_t>(at(1)));
    };
    const std::string alternate = "the alternate volume header, as the primary cannot be read";
    const std::string swapped = "extents overflow records out of key order in B-tree node 1";
    const std::string unread = "HFS fork needs missing or unreadable overflow extents";
    const struct {
        const char* what;
        std::function<void(Image&)> damage;
        std::vector<BadRegion> gaps;
        std::vector<std::string> unconfirmed;  // every file, when "*"
        std::string detail;
        std::map<std::string, std::string> changed;
        std::vector<std::string> lines;
        bool peer = false;  // icat reads frag.bin (the last row: a skip ends the test)
    } cases[] = {
        {"unreadable primary volume header",
         [](Image&) {},
         {{1024, 512}},
         {"*"},
         alternate,
         {},
         {"HFS+ entry / is read through " + alternate + "; it is not called intact"}},
        {"destroyed primary volume header",
         [](Image& i) { std::fill_n(i.begin() + 1024, 512, std::byte{0}); },
         {},
         {"*"},
         alternate,
         {},
         {"HFS+ entry / is read through " + alternate + "; it is not called intact"}},
        {"overflow record offsets failing after the first",
         [](Image& i) {
             const std::uint64_t leaf = overflowLeaf(i);
             storeBe16(i.data() + leaf + kBlock - 2 - 2 * 2, kBlock);  // the second record's end
         },
         {},
         {},
         {},
         {{"frag.bin", "(not read: " + unread + ")"}},
         {"HFS+ entry frag.bin cannot be read (" + unread + "); it is listed and not read"}},
        {"overflow records out of key order",
         swapFirstTwo,
         {},
         {"frag.bin"},
         swapped,
         {},
         {"HFS+ entry frag.bin is read through " + swapped + "; it is not called intact"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image img = pristine;
        c.damage(img);
        auto expected = sound;
        for (auto& [path, data] : expected) {
            const bool all = !c.unconfirmed.empty() && c.unconfirmed[0] == "*";
            if (data != "/" && (all || std::count(c.unconfirmed.begin(), c.unconfirmed.end(), path) != 0))
                data = "(read through " + c.detail + ") " + data;
        }
        for (const auto& [path, data] : c.changed) expected[path] = data;
        EXPECT_EQ(readAll(img, issues, c.gaps), expected);
        for (const std::string& line : c.lines)
            EXPECT_EQ(std::count(issues.begin(), issues.end(), line), 1)
                << line << testing::PrintToString(issues);
        if (!c.peer) continue;
        if (!test::haveTool("icat")) GTEST_SKIP() << "icat (sleuthkit) is not installed";
        test::TempDir dir;
        test::writeFile(dir / "damaged.img", asBytesText(img));
        test::MemoryImageSource source(img);
        const auto fragFile = openBytes(source)->find("frag.bin");
        const auto icat = test::runCommand(
            {"icat", "-f", "hfsp", (dir / "damaged.img").string(), std::to_string(fragFile.id)});
        ASSERT_EQ(icat.status, 0) << icat.err;
        EXPECT_TRUE(icat.out == test::plusFragmented());
    }
}

// The catalogue's own overflow extents from records out of key order: every
// entry is read through them.
TEST(HfsOverflow, ACatalogueCompletedByUnconfirmedRecordsIsNotCalledIntact) {
    test::HfsPlusBuilder b(false, kBlock, 256, u"Split");
    for (int i = 0; i < 40; ++i)
        b.addFile(2, u"file " + std::u16string(1, u'A' + i % 26) + (i < 26 ? u"" : u"2"), "x");
    test::HfsPlusBuilder::FileOptions frag;
    frag.fragmented = true;
    b.addFile(2, u"frag.bin", test::plusFragmented(), frag);
    b.fragmentCatalog();
    Image img = b.build();
    std::vector<std::string> issues;
    const auto sound = readAll(img, issues);
    ASSERT_EQ(sound.size(), 41u);
    ASSERT_EQ(issues, std::vector<std::string>{});
    // The catalogue's record (file 4) first, then frag.bin's: swapped, both are out of order.
    const std::uint64_t leaf = overflowLeaf(img);
    const auto at = [&](int k) { return leaf + loadBe16(img.data() + leaf + kBlock - 2 - 2 * k); };
    ASSERT_EQ(loadBe32(img.data() + at(0) + 4), 4u);
    ASSERT_EQ(at(2) - at(1), at(1) - at(0));
    std::swap_ranges(img.begin() + static_cast<std::ptrdiff_t>(at(0)),
                     img.begin() + static_cast<std::ptrdiff_t>(at(1)),
                     img.begin() + static_cast<std::ptrdiff_t>(at(1)));
    const std::string via =
        "a catalog file whose extents come from extents overflow records out of key order in B-tree node 1";
    auto expected = sound;
    for (auto& [path, data] : expected) data = "(read through " + via + ") " + data;
    EXPECT_EQ(readAll(img, issues), expected);
    EXPECT_EQ(issues,
              std::vector<std::string>{"HFS+ entry / is read through " + via + "; it is not called intact"});
}

TEST(HfsOverflow, MetadataReadsAreBounded) {
    test::MemoryImageSource source(test::plusVolume(false));
    ImageVolume v;
    v.length = source.size();
    hfs::Filesystem reader(source, v);
    hfs::Fork fork;
    fork.logicalSize = 16ull << 20;
    fork.totalBlocks = 1;
    fork.extents = {{0, 1}};
    fork.ends = {kBlock};
    EXPECT_EQ(test::errorOf([&] { reader.forkRead(fork, 0, 8388609); }), "invalid HFS fork read");
    EXPECT_EQ(test::errorOf([&] { reader.forkRead(fork, 0, 8192); }), "incomplete HFS metadata fork");
    EXPECT_EQ(test::errorOf([&] { reader.forkRead(fork, 0, 4096); }), "(no error)");
}

}  // namespace
}  // namespace tvn
