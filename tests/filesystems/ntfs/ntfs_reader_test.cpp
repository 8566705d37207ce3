#include "filesystems/ntfs/ntfs_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "filesystems/drivers.h"
#include "filesystems/file_image_source.h"
#include "filesystems/ntfs/ntfs_internal.h"
#include "support/test_support.h"
#include "util/bytes.h"
#include "util/utf16.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;
using test::FileImageSource;

// The images made by make_ntfs_images.sh, built once per build tree.
fs::path imageDir() {
    static const fs::path dir = test::sharedFixture("ntfs-images-v5", [](const fs::path& out) {
        const auto r = test::runCommand(
            {"bash", std::string(TVN_SOURCE_DIR) + "/tests/filesystems/ntfs/make_ntfs_images.sh",
             out.string()});
        if (r.status != 0) throw std::runtime_error("make_ntfs_images.sh failed: " + r.err);
    });
    return dir;
}

const std::vector<std::string> kToolImages = {"c512", "c4k", "c64k", "s4k", "c2k-s4k"};

// The tool images and, where a FUSE mount could fill it, the FUSE image.
std::vector<std::string> everyImage() {
    std::vector<std::string> images = kToolImages;
    if (fs::exists(imageDir() / "fuse.img")) images.push_back("fuse");
    return images;
}

ImageVolume wholeImage(const ImageSource& source) {
    ImageVolume v;
    v.offset = 0;
    v.length = source.size();
    v.filesystem = "NTFS";
    return v;
}

std::string run(const std::vector<std::string>& argv) {
    const auto r = test::runCommand(argv);
    if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
    return r.out;
}

// The bytes an extraction would write for a layout.
std::string readThroughLayout(ImageSource& source, const FileLayout& layout) {
    std::string out(reinterpret_cast<const char*>(layout.residentData.data()), layout.residentData.size());
    for (const auto& e : layout.extents) {
        EXPECT_EQ(e.fileOffset, out.size() - layout.residentData.size() + layout.residentData.size());
        if (e.zero || e.unavailable) {
            out.append(e.length, '\0');
            continue;
        }
        for (std::uint64_t done = 0; done < e.length;) {
            const std::uint64_t piece = std::min<std::uint64_t>(e.length - done, 4u << 20);
            const auto bytes = source.read(e.imageOffset + done, piece, true);
            out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            done += piece;
        }
    }
    return out;
}

void walk(NtfsReader& reader, const ImageFile& dir, std::map<std::string, ImageFile>& out,
          std::set<std::uint64_t>& seenDirs) {
    ASSERT_TRUE(seenDirs.insert(dir.id).second) << "directory entered twice: " << dir.path;
    for (const auto& e : reader.list(dir)) {
        out[e.path] = e;
        if (e.directory && e.unsupportedReason.empty()) walk(reader, e, out, seenDirs);
    }
}

std::map<std::string, ImageFile> tree(NtfsReader& reader) {
    std::map<std::string, ImageFile> out;
    std::set<std::uint64_t> seen;
    walk(reader, reader.find(""), out, seen);
    return out;
}

struct FlsEntry {
    std::string address;  // inode-type-id
    std::uint64_t inode = 0;
    bool directory = false;
};

// `fls -r -p` without the reserved metadata files and the virtual orphan folder;
// named streams keep their "path:name" form.
std::map<std::string, FlsEntry> flsListing(const fs::path& img) {
    std::map<std::string, FlsEntry> out;
    std::istringstream in(run({"fls", "-r", "-p", img.string()}));
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        const auto colon = line.rfind(':', tab);
        if (tab == std::string::npos || colon == std::string::npos) continue;
        const std::string path = line.substr(tab + 1);
        if (path.starts_with("$") || line.starts_with("V/V")) continue;
        const auto space = line.find(' ');
        FlsEntry e;
        e.address = line.substr(space + 1, colon - space - 1);
        e.inode = std::stoull(e.address);
        e.directory = line[2] == 'd';
        out[path] = e;
    }
    return out;
}

TEST(NtfsReader, ProbesAndNamesTheVolume) {
    for (const auto& name : kToolImages) {
        SCOPED_TRACE(name);
        FileImageSource source((imageDir() / (name + ".img")).string());
        EXPECT_EQ(ntfsDriver().probe(source, 0, source.size()), "NTFS");
        EXPECT_EQ(ntfsDriver().probe(source, 0, 511), "");
        auto reader = ntfsDriver().open(source, wholeImage(source));
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->name(), "NTFS");
        EXPECT_EQ(
            reader->browseNote(),
            "NTFS browsing lists user-file records; reserved filesystem metadata records are excluded.");
    }
    FileImageSource ext((imageDir() / "src" / "big.bin").string());
    EXPECT_EQ(ntfsDriver().probe(ext, 0, ext.size()), "");
}

// Listings, contents and named streams agree with sleuthkit on every image, and
// allocated ranges hold exactly the bytes blkls -a gives.
TEST(NtfsReader, AgreesWithSleuthkitOnEveryImage) {
    for (const auto& name : everyImage()) {
        SCOPED_TRACE(name);
        const fs::path img = imageDir() / (name + ".img");
        FileImageSource source(img.string());
        NtfsReader reader(source, wholeImage(source));
        const auto ours = tree(reader);
        const auto theirs = flsListing(img);
        std::size_t streams = 0;
        for (const auto& [path, entry] : theirs) {
            SCOPED_TRACE(path);
            const auto colon = path.find(':');
            if (colon != std::string::npos) {
                const auto owner = ours.find(path.substr(0, colon));
                ASSERT_NE(owner, ours.end());
                const auto named = reader.namedStreams(owner->second);
                const std::string streamName = path.substr(colon + 1);
                const auto it = std::find_if(named.begin(), named.end(),
                                             [&](const ImageFile& s) { return s.streamName == streamName; });
                ASSERT_NE(it, named.end());
                EXPECT_EQ(it->path, owner->second.path);
                EXPECT_EQ(readThroughLayout(source, reader.layout(*it)),
                          run({"icat", img.string(), entry.address}));
                ++streams;
                continue;
            }
            const auto it = ours.find(path);
            ASSERT_NE(it, ours.end());
            EXPECT_EQ(it->second.id, entry.inode);
            EXPECT_EQ(it->second.directory, entry.directory);
            if (it->second.directory || !it->second.unsupportedReason.empty()) continue;
            const FileLayout layout = reader.layout(it->second);
            EXPECT_EQ(layout.state, FileState::intact) << layout.detail;
            const auto bytes = readThroughLayout(source, layout);
            EXPECT_EQ(bytes.size(), it->second.size);
            EXPECT_EQ(bytes, run({"icat", img.string(), std::to_string(entry.inode)}));
        }
        // A sound volume: its mirror agrees with the table, each record is where
        // its own number says.
        EXPECT_EQ(reader.volumeIssues(), std::vector<std::string>{});
        std::size_t ourStreams = 0;
        for (const auto& [path, entry] : ours) {
            EXPECT_TRUE(theirs.count(path)) << path;
            ourStreams += entry.namedStreamCount;
        }
        EXPECT_EQ(ourStreams, streams);

        std::string allocated;
        const std::uint64_t clusterSize = ntfs::Filesystem(source, wholeImage(source)).clusterSize();
        for (const auto& range : reader.allocatedRanges()) {
            ASSERT_EQ(range.offset % clusterSize, 0u);
            const auto bytes = source.read(range.offset, range.length, false);
            allocated.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        EXPECT_TRUE(allocated == run({"blkls", "-a", img.string()}))
            << "allocated bytes differ from blkls -a";
    }
}

// The walk's size hint is the file records in use, as sleuthkit's ils -a counts
// them (the images hold no extension records; ils adds a virtual folder for
// orphans past the last record); every entry listed, and the root, is one of them.
TEST(NtfsReader, TheWalkHintCountsTheRecordsInUseAsIlsDoes) {
    for (const auto& name : everyImage()) {
        SCOPED_TRACE(name);
        const fs::path img = imageDir() / (name + ".img");
        FileImageSource source(img.string());
        NtfsReader reader(source, wholeImage(source));
        const std::uint64_t tableRecords = ntfs::Filesystem(source, wholeImage(source)).recordCount();
        std::istringstream in(run({"ils", "-a", img.string()}));
        std::uint64_t allocated = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.find("|a|") != std::string::npos && std::stoull(line) < tableRecords) ++allocated;
        }
        EXPECT_GT(allocated, 16u);
        EXPECT_EQ(reader.walkEntriesHint(), allocated);
        std::set<std::uint64_t> records{reader.find("").id};
        for (const auto& [path, f] : tree(reader)) records.insert(f.id);
        EXPECT_LE(records.size(), reader.walkEntriesHint());
    }
}

TEST(NtfsReader, FilesMadeByTheNtfsToolsReadAsWritten) {
    const auto src = imageDir() / "src";
    for (const auto& name : kToolImages) {
        SCOPED_TRACE(name);
        FileImageSource source((imageDir() / (name + ".img")).string());
        NtfsReader reader(source, wholeImage(source));
        const auto all = tree(reader);
        EXPECT_EQ(all.size(), 7u);

        // Resident data comes back as resident bytes.
        const auto a = reader.find("a.txt");
        const auto aLayout = reader.layout(a);
        EXPECT_TRUE(aLayout.extents.empty());
        EXPECT_EQ(readThroughLayout(source, aLayout), "hello\n");
        EXPECT_EQ(aLayout.state, FileState::intact);
        EXPECT_EQ(a.namedStreamCount, 2u);
        EXPECT_NE(a.ntfsModifiedFiletime, 0u);
        const auto receipt = reader.receiptFields(a);
        ASSERT_EQ(receipt.size(), 2u);
        EXPECT_EQ(receipt[0].key, "ntfs_modified_filetime");
        EXPECT_EQ(receipt[0].value, std::to_string(a.ntfsModifiedFiletime));
        EXPECT_EQ(receipt[1].key, "ntfs_attributes");
        EXPECT_EQ(receipt[1].value, std::to_string(a.ntfsAttributes));

        // Streams in byte order of their names; each lays out its own bytes.
        const auto streams = reader.namedStreams(a);
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_EQ(streams[0].streamName, "Zeta");
        EXPECT_EQ(streams[1].streamName, "alt");
        EXPECT_EQ(streams[1].path, "a.txt");
        EXPECT_FALSE(streams[1].directory);
        EXPECT_EQ(readThroughLayout(source, reader.layout(streams[0])), "hello\n");
        EXPECT_EQ(readThroughLayout(source, reader.layout(streams[1])), test::readFile(src / "mid.bin"));

        EXPECT_EQ(readThroughLayout(source, reader.layout(reader.find("big.bin"))),
                  test::readFile(src / "big.bin"));
        EXPECT_EQ(readThroughLayout(source, reader.layout(reader.find("r\xc3\xa9sum\xc3\xa9.bin"))),
                  test::readFile(src / "mid.bin"));
        const auto empty = reader.layout(reader.find("empty"));
        EXPECT_TRUE(empty.extents.empty());
        EXPECT_TRUE(empty.residentData.empty());

        // The allocated but uninitialized tail is a zero extent, never read.
        const auto pre = reader.find("prealloc.bin");
        EXPECT_EQ(pre.size, 65536u);
        const auto preLayout = reader.layout(pre);
        ASSERT_GE(preLayout.extents.size(), 2u);
        EXPECT_FALSE(preLayout.extents.front().zero);
        EXPECT_TRUE(preLayout.extents.back().zero);
        EXPECT_EQ(preLayout.extents.back().fileOffset + preLayout.extents.back().length, 65536u);
        EXPECT_EQ(readThroughLayout(source, preLayout), "hello\n" + std::string(65536 - 6, '\0'));

        const auto extended = reader.find("extended.bin");
        EXPECT_EQ(extended.size, 200000u);
        EXPECT_EQ(readThroughLayout(source, reader.layout(extended)),
                  test::readFile(src / "block.bin") + std::string(200000 - 4097, '\0'));

        EXPECT_EQ(reader.layout(reader.find("")).extents.size(), 0u);
    }
}

TEST(NtfsReader, PathsResolveOnlyAsListed) {
    FileImageSource source((imageDir() / "c4k.img").string());
    NtfsReader reader(source, wholeImage(source));
    const auto root = reader.find("/");
    EXPECT_TRUE(root.directory);
    EXPECT_EQ(root.path, "");
    EXPECT_EQ(root.id, 5u);
    EXPECT_EQ(reader.find("").id, 5u);
    EXPECT_EQ(test::errorOf([&] { reader.find("A.TXT"); }),
              "path not found; use spelling returned by browse: A.TXT");
    EXPECT_EQ(test::errorOf([&] { reader.find("a.txt/x"); }), "path is not a directory");
    EXPECT_EQ(test::errorOf([&] { reader.find("/a.txt"); }), "use a relative image path, or / for the root");
    EXPECT_EQ(test::errorOf([&] { reader.list(reader.find("a.txt")); }), "path is not a directory");
    // Reserved records never show.
    for (const auto& e : reader.list(root)) EXPECT_GT(e.id, 15u) << e.path;
}

TEST(NtfsReader, FuseMadeTreeWithLinksSparseAndCompressedFiles) {
    if (!fs::exists(imageDir() / "fuse.img")) {
        GTEST_SKIP() << test::readFile(imageDir() / "nofuse");
    }
    FileImageSource source((imageDir() / "fuse.img").string());
    NtfsReader reader(source, wholeImage(source));
    const auto all = tree(reader);
    EXPECT_EQ(all.at("docs/hard.txt").id, all.at("a.txt").id);
    EXPECT_TRUE(reader.list(reader.find("empty dir")).empty());
    EXPECT_EQ(reader.list(reader.find("many")).size(), 400u);
    EXPECT_EQ(all.at("link").unsupportedReason, "");  // an Interix link is a plain file
    EXPECT_EQ(all.at("reparse").unsupportedReason, "NTFS reparse points are not extracted or followed");
    EXPECT_EQ(test::errorOf([&] { reader.layout(all.at("reparse")); }),
              "NTFS reparse points are not extracted or followed");
    const auto& squeezed = all.at("packed/squeezed.bin");
    EXPECT_EQ(squeezed.unsupportedReason, "compressed or encrypted NTFS data is not supported yet");
    EXPECT_EQ(squeezed.size, 300u * 1024 + 17);
    EXPECT_TRUE(all.count("\xf0\x9f\x98\x80.txt"));
    EXPECT_EQ(readThroughLayout(source, reader.layout(all.at("docs/sub/deep/er/leaf.bin"))),
              test::readFile(imageDir() / "src" / "block.bin"));

    const auto sparse = reader.layout(all.at("sparse.bin"));
    std::uint64_t holes = 0;
    for (const auto& e : sparse.extents) holes += e.zero ? e.length : 0;
    EXPECT_GE(holes, 2u * 1024 * 1024);
    const auto bytes = readThroughLayout(source, sparse);
    ASSERT_EQ(bytes.size(), 3u * 1024 * 1024 + 18);
    EXPECT_EQ(bytes.substr(0, 8), "headhead");
    EXPECT_EQ(bytes.substr(3 * 1024 * 1024), "tail after a hole\n");
    EXPECT_EQ(bytes.substr(4096, 3 * 1024 * 1024 - 4096), std::string(3 * 1024 * 1024 - 4096, '\0'));

    // The DOS name of a file that also has a long name in that directory is not listed.
    const auto dos = reader.list(reader.find("dos"));
    ASSERT_EQ(dos.size(), 1u);
    EXPECT_EQ(dos[0].path, "dos/Long File Name.txt");

    const auto named = reader.namedStreams(all.at("docs/big.bin"));
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].streamName, "note");
}

// Names ntfs-3g writes that Windows cannot hold are listed under portable
// spellings (each escape decodes to the stored byte); every file reads as
// written and the listing holds every record fls lists.
TEST(NtfsReader, ListsNamesWindowsCannotHoldUnderPortableSpellings) {
    if (!fs::exists(imageDir() / "fuse-odd.img")) {
        GTEST_SKIP() << test::readFile(imageDir() / "nofuse");
    }
    const fs::path img = imageDir() / "fuse-odd.img";
    FileImageSource source(img.string());
    NtfsReader reader(source, wholeImage(source));
    const auto all = tree(reader);
    const struct {
        const char* path;
        const char* content;
    } cases[] = {
        {"names/Case.txt", "names Case.txt 1\n"},
        {"names/case.txt", "names case.txt 2\n"},
        {"names/a.txt%3Aads1", "names a.txt:ads1 3\n"},
        {"names/%61ux.txt", "names aux.txt 4\n"},
        {"names/%43ON", "names CON 5\n"},
        {"names/trailing%2E", "names trailing. 6\n"},
        {"names/plain.txt", "names plain.txt 7\n"},
        {"names/percent%3A.txt", "names percent%3A.txt 8\n"},
        {"names/%61ux/inner.txt", "below a device name\n"},
        {"good/kept.txt", "good\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto it = all.find(c.path);
        ASSERT_NE(it, all.end());
        EXPECT_EQ(readThroughLayout(source, reader.layout(it->second)), c.content);
        EXPECT_EQ(reader.find(c.path).id, it->second.id);
    }
    EXPECT_TRUE(all.count("case/Case") && all.count("case/case") && all.count("colon/a%3Ab"));

    // Every record fls lists, once per name and per named stream.
    std::multiset<std::uint64_t> ours;
    for (const auto& [path, entry] : all) {
        ours.insert(entry.id);
        for (const auto& stream : reader.namedStreams(entry)) ours.insert(stream.id);
    }
    std::multiset<std::uint64_t> theirs;
    for (const auto& [path, entry] : flsListing(img)) theirs.insert(entry.inode);
    EXPECT_EQ(ours, theirs);
}

// A folder or file with a storage reparse point (OneDrive, deduplication) is
// listed as what it is; a junction stays a link that is never followed.
TEST(NtfsReader, StorageReparsePointsAreListedAndJunctionsAreNot) {
    if (!fs::exists(imageDir() / "fuse-reparse.img")) {
        GTEST_SKIP() << test::readFile(imageDir() / "nofuse");
    }
    FileImageSource source((imageDir() / "fuse-reparse.img").string());
    NtfsReader reader(source, wholeImage(source));
    const auto all = tree(reader);
    const std::string cloudNote =
        "NTFS cloud file: the copy on this volume is extracted; its data is also kept in cloud storage";
    const struct {
        const char* path;
        std::string reason;
        std::string detail;
        std::string content;
    } cases[] = {
        {"OneDrive", "", "", ""},
        {"OneDrive/Docs/a.txt", "", "", "inside a cloud folder\n"},
        {"OneDrive/here.txt", "", cloudNote, "hydrated cloud file\n"},
        {"OneDrive/big.bin", "", cloudNote, test::readFile(imageDir() / "src" / "big.bin")},
        {"OneDrive/online.txt", "NTFS cloud file: its data is kept in cloud storage, not on this volume", "",
         ""},
        {"deduped.bin", "", "NTFS file with a storage reparse point: the data on this volume is extracted",
         test::readFile(imageDir() / "src" / "mid.bin")},
        {"junction", "NTFS reparse points are not extracted or followed", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto it = all.find(c.path);
        ASSERT_NE(it, all.end());
        EXPECT_EQ(it->second.unsupportedReason, c.reason);
        if (!c.reason.empty()) {
            EXPECT_EQ(test::errorOf([&] { reader.layout(it->second); }), c.reason);
            continue;
        }
        const auto layout = reader.layout(it->second);
        EXPECT_EQ(layout.state, FileState::intact);
        EXPECT_EQ(layout.detail, c.detail);
        if (!it->second.directory) {
            EXPECT_EQ(readThroughLayout(source, layout), c.content);
        }
    }
    EXPECT_EQ(reader.list(reader.find("OneDrive")).size(), 4u);
    EXPECT_EQ(all.count("junction/hidden.txt"), 0u);
    EXPECT_EQ(test::errorOf([&] { reader.list(all.at("junction")); }),
              "NTFS reparse points are not extracted or followed");
}

// A capture gap under file data makes the layout partial; under metadata it
// refuses the open.
TEST(NtfsReader, CaptureGapsMarkFilesPartialAndRefuseMetadata) {
    const auto img = imageDir() / "c4k.img";
    std::uint64_t bigOffset = 0;
    {
        FileImageSource source(img.string());
        NtfsReader reader(source, wholeImage(source));
        const auto layout = reader.layout(reader.find("big.bin"));
        ASSERT_FALSE(layout.extents.empty());
        bigOffset = layout.extents[0].imageOffset;
    }
    FileImageSource gapped(img.string(), {BadRegion{bigOffset + 4096, 512}});
    NtfsReader reader(gapped, wholeImage(gapped));
    const auto layout = reader.layout(reader.find("big.bin"));
    EXPECT_EQ(layout.state, FileState::partial);
    ASSERT_EQ(layout.gaps.size(), 1u);
    EXPECT_EQ(layout.gaps[0].offset, 4096u);
    EXPECT_EQ(layout.gaps[0].length, 512u);

    FileImageSource bootGap(img.string(), {BadRegion{0, 512}});
    EXPECT_EQ(test::errorOf([&] { ntfsDriver().probe(bootGap, 0, bootGap.size()); }),
              "filesystem metadata overlaps unreadable source bytes");
    // The backup boot sector stands in for an unreadable one (see
    // ABootSectorThatFailsIsReadThroughItsBackup); both unreadable, the volume
    // is refused.
    const std::uint64_t size = fs::file_size(img);
    FileImageSource bothGaps(img.string(), {BadRegion{0, 512}, BadRegion{size - 512, 512}});
    EXPECT_EQ(
        test::errorOf([&] { NtfsReader r(bothGaps, wholeImage(bothGaps)); }),
        "filesystem metadata overlaps unreadable source bytes; no backup boot sector of the volume could "
        "be read");
}

// ---- Damage: copies of a tool-made image with single fields changed. ----

class Patcher {
public:
    explicit Patcher(const fs::path& img) : path_(img), bytes_(test::readFile(img)) {}

    std::uint8_t* at(std::uint64_t offset) { return reinterpret_cast<std::uint8_t*>(bytes_.data()) + offset; }
    std::uint64_t clusterSize() { return std::uint64_t{loadLe16(at(0x0B))} * *at(0x0D); }
    std::uint64_t recordSize() {
        const auto perRecord = static_cast<std::int8_t>(*at(0x40));
        return perRecord > 0 ? perRecord * clusterSize() : std::uint64_t{1} << -perRecord;
    }
    // The backup boot sector: the volume's last sector.
    std::uint64_t backupOffset() { return bytes_.size() - loadLe16(at(0x0B)); }

    // The image offset of file record n (found by the record number kept in its
    // header; record 0 is the one the boot sector names, not its mirror).
    std::uint64_t recordOffset(std::uint32_t n) {
        if (n == 0) return loadLe64(at(0x30)) * clusterSize();
        for (std::uint64_t o = 0; o + 1024 <= bytes_.size(); o += 512) {
            if (std::memcmp(at(o), "FILE", 4) == 0 && loadLe32(at(o + 0x2C)) == n && o != mirror()) return o;
        }
        throw std::runtime_error("record not found");
    }
    // Offset of the first attribute of a type (and name length) in record n.
    std::uint64_t attribute(std::uint32_t n, std::uint32_t type, int nameLength = 0) {
        const std::uint64_t r = recordOffset(n);
        for (std::uint64_t d = r + loadLe16(at(r + 0x14)); loadLe32(at(d)) != 0xFFFFFFFF;
             d += loadLe32(at(d + 4))) {
            if (loadLe32(at(d)) == type && (nameLength < 0 || *at(d + 9) == nameLength)) return d;
        }
        throw std::runtime_error("attribute not found");
    }
    std::uint32_t recordOf(const std::string& name) {
        FileImageSource source(path_.string());
        NtfsReader reader(source, wholeImage(source));
        return static_cast<std::uint32_t>(reader.find(name).id);
    }
    fs::path write(const test::TempDir& dir) {
        const auto copy = dir / "damaged.img";
        test::writeFile(copy, bytes_);
        return copy;
    }
    std::string openError(const test::TempDir& dir) {
        const auto copy = dir / "damaged.img";
        test::writeFile(copy, bytes_);
        return test::errorOf([&] {
            FileImageSource source(copy.string());
            NtfsReader reader(source, wholeImage(source));
            for (const auto& e : tree(reader)) {
                if (!e.second.directory && e.second.unsupportedReason.empty()) reader.layout(e.second);
            }
        });
    }

private:
    std::uint64_t mirror() { return loadLe64(at(0x38)) * clusterSize(); }
    fs::path path_;
    std::string bytes_;
};

TEST(NtfsReader, DamagedVolumesFailWithTheirReason) {
    const auto img = imageDir() / "c4k.img";
    struct Case {
        const char* name;
        std::function<void(Patcher&)> patch;
        std::string error;
    };
    // A boot sector that fails is read through its backup (see
    // ABootSectorThatFailsIsReadThroughItsBackup): here the backup fails too.
    const auto noBackup = [](Patcher& p) { std::memset(p.at(p.backupOffset()), 0, 512); };
    const std::string noCopy = "; no backup boot sector of the volume could be read";
    const std::vector<Case> cases = {
        {"sectors per cluster 3",
         [&](Patcher& p) {
             noBackup(p);
             *p.at(0x0D) = 3;
         },
         "invalid NTFS boot geometry" + noCopy},
        {"boot signature",
         [&](Patcher& p) {
             noBackup(p);
             *p.at(510) = 0;
         },
         "invalid NTFS boot geometry" + noCopy},
        {"clusters per record -8",
         [&](Patcher& p) {
             noBackup(p);
             *p.at(0x40) = 0xF8;
         },
         "unsupported NTFS record geometry" + noCopy},
        {"volume version 3.2", [](Patcher& p) { *p.at(p.attribute(3, 0x70) + 24 + 9) = 2; },
         "only NTFS 3.0 and 3.1 are supported"},
        // A cluster number whose byte offset wraps around onto the real mirror:
        // out of range, it must not stand in for the torn record 0.
        {"mirror cluster past the volume, record 0 torn",
         [](Patcher& p) {
             *p.at(p.recordOffset(0) + 1022) ^= 0x55;
             storeLe64(p.at(0x38), loadLe64(p.at(0x38)) + ~std::uint64_t{0} / p.clusterSize() + 1);
         },
         "torn NTFS file record"},
        // The same wrap for the table itself, under a sector count that admits it.
        {"file table cluster wrapping past the end of the volume",
         [](Patcher& p) {
             storeLe64(p.at(0x28), std::uint64_t{1} << 62);
             storeLe64(p.at(0x30), loadLe64(p.at(0x30)) + ~std::uint64_t{0} / p.clusterSize() + 1);
         },
         "NTFS read outside volume"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Patcher p(img);
        c.patch(p);
        EXPECT_EQ(p.openError(dir), c.error);
    }
}

// An entry's bytes as an extraction writes them, after its state and detail
// when it is not intact.
std::string stateAndBytes(ImageSource& source, const FileLayout& layout) {
    std::string state;
    if (layout.state != FileState::intact)
        state = (layout.state == FileState::partial ? "partial: " : "not intact: ") + layout.detail + ": ";
    return state + readThroughLayout(source, layout);
}

// Every entry of a volume: a marked one as its reason, any other as its size and
// bytes (named streams after the file, with a ':'); `issues`, when given, gets
// the volume's issue lines.
std::map<std::string, std::string> ntfsEntries(const fs::path& img, std::vector<BadRegion> gaps = {},
                                               std::vector<std::string>* issues = nullptr) {
    FileImageSource source(img.string(), std::move(gaps));
    NtfsReader reader(source, wholeImage(source));
    std::map<std::string, std::string> out;
    for (const auto& [path, e] : tree(reader)) {
        if (!e.unsupportedReason.empty()) {
            out[path] = "marked: " + e.unsupportedReason;
            continue;
        }
        if (e.directory) {
            out[path] = "directory";
            continue;
        }
        const FileLayout layout = reader.layout(e);
        out[path] = layout.state == FileState::intact
                        ? std::to_string(e.size) + " " + readThroughLayout(source, layout)
                        : stateAndBytes(source, layout) + " (" + std::to_string(e.size) + ")";
        for (const auto& s : reader.namedStreams(e))
            out[path + ":" + s.streamName] = stateAndBytes(source, reader.layout(s));
    }
    if (issues) *issues = reader.volumeIssues();
    return out;
}

// The entries of an undamaged volume as a damaged one reads them when every
// file is read through metadata that is not confirmed: `detail` says how. With
// `clustersOnly`, only what is read from clusters (not from its record).
std::map<std::string, std::string> unverifiedEntries(const fs::path& img, const std::string& detail,
                                                     bool clustersOnly = false) {
    FileImageSource source(img.string());
    NtfsReader reader(source, wholeImage(source));
    std::map<std::string, std::string> out = ntfsEntries(img);
    for (const auto& [path, e] : tree(reader)) {
        if (e.directory || !e.unsupportedReason.empty()) continue;
        const FileLayout layout = reader.layout(e);
        if (!clustersOnly || !layout.extents.empty())
            out[path] = "partial: " + detail + ": " + readThroughLayout(source, layout) + " (" +
                        std::to_string(e.size) + ")";
        for (const auto& s : reader.namedStreams(e)) {
            const FileLayout stream = reader.layout(s);
            if (!clustersOnly || !stream.extents.empty())
                out[path + ":" + s.streamName] =
                    "partial: " + detail + ": " + readThroughLayout(source, stream);
        }
    }
    return out;
}

// Every folder's state and detail, the root's as "/".
std::map<std::string, std::string> folderStates(ImageSource& source) {
    NtfsReader reader(source, wholeImage(source));
    std::map<std::string, std::string> out;
    ImageFile root = reader.find("");
    auto entries = tree(reader);
    entries[""] = root;
    for (const auto& [path, e] : entries) {
        if (!e.directory || !e.unsupportedReason.empty()) continue;
        reader.list(e);
        const FileLayout layout = reader.layout(e);
        out[path.empty() ? "/" : path] =
            layout.state == FileState::intact ? "intact" : "partial: " + layout.detail;
    }
    return out;
}

// One damaged file record loses that file: the volume opens, every other file
// reads as before, and the file is listed under the name its folder's index
// gives, marked with what is wrong, or (a record whose own name is stale) left
// out; either way an issue line names it. A record used despite a failed check
// is read, and not called intact.
TEST(NtfsReader, OneDamagedRecordLosesOnlyThatFile) {
    const auto img = imageDir() / "c4k.img";
    const auto intact = ntfsEntries(img);
    std::uint32_t aTxt = 0, big = 0;
    {
        Patcher p(img);
        aTxt = p.recordOf("a.txt");
        big = p.recordOf("big.bin");
    }
    struct Case {
        const char* name;
        const char* file;
        std::function<void(Patcher&)> patch;
        std::string reason;  // empty: not listed, or (with `detail`) read
        // The issue line, or a part of it; empty: the one for an entry listed and not read.
        std::string line = {};
        std::string detail = {};  // the file is read, not intact, for this reason
    };
    const auto pairs = [&](Patcher& p) {
        const auto d = p.attribute(big, 0x80);
        return p.at(d + loadLe16(p.at(d + 0x20)));
    };
    const std::vector<Case> cases = {
        {"torn record", "a.txt", [&](Patcher& p) { *p.at(p.recordOffset(aTxt) + 1022) ^= 0x55; },
         "torn NTFS file record"},
        {"zeroed first sector", "big.bin",
         [&](Patcher& p) { std::memset(p.at(p.recordOffset(big)), 0, 512); },
         "invalid NTFS file record signature"},
        {"zero update sequence number", "a.txt",
         [&](Patcher& p) {
             const auto r = p.recordOffset(aTxt);
             storeLe16(p.at(r + loadLe16(p.at(r + 4))), 0);
         },
         "invalid NTFS update sequence number"},
        {"update sequence count", "a.txt", [&](Patcher& p) { storeLe16(p.at(p.recordOffset(aTxt) + 6), 2); },
         "invalid NTFS update sequence array"},
        {"record signature", "big.bin", [&](Patcher& p) { *p.at(p.recordOffset(big)) = 'B'; },
         "invalid NTFS file record signature"},
        {"run past the volume", "big.bin",
         [&](Patcher& p) {
             auto* run = pairs(p);
             const std::uint32_t clusters = static_cast<std::uint32_t>(loadLe64(p.at(0x28)) / *p.at(0x0D));
             run[0] = 0x41;
             run[1] = 1;
             storeLe32(run + 2, clusters);
             run[6] = 0;
         },
         "NTFS run outside volume"},
        {"negative cluster", "big.bin",
         [&](Patcher& p) {
             auto* run = pairs(p);
             run[0] = 0x11;
             run[1] = 1;
             run[2] = 0xFF;
             run[3] = 0;
         },
         "negative NTFS cluster address"},
        {"mapping pair header 0x09", "big.bin", [&](Patcher& p) { *pairs(p) = 0x09; },
         "invalid NTFS mapping pair"},
        {"sparse run without the sparse flag", "big.bin",
         [&](Patcher& p) {
             auto* run = pairs(p);
             run[0] = 0x01;
             run[1] = 1;
         },
         "NTFS sparse run lacks sparse attribute flag"},
        {"run list one cluster short", "big.bin",
         [&](Patcher& p) {
             const auto d = p.attribute(big, 0x80);
             storeLe64(p.at(d + 0x18), loadLe64(p.at(d + 0x18)) + 1);
         },
         "incomplete NTFS run list"},
        {"attribute length zero", "big.bin",
         [&](Patcher& p) { storeLe32(p.at(p.attribute(big, 0x80) + 4), 0); },
         "invalid NTFS attribute length"},
        {"attribute length past the record", "big.bin",
         [&](Patcher& p) { storeLe32(p.at(p.attribute(big, 0x10) + 4), 0x2000); },
         "invalid NTFS attribute length"},
        {"extension record that names itself as base", "big.bin",
         [&](Patcher& p) { storeLe64(p.at(p.recordOffset(big) + 0x20), (std::uint64_t{1} << 48) | big); },
         "stale or inconsistent NTFS extension reference"},
        {"extension beyond the table", "big.bin",
         [&](Patcher& p) { storeLe64(p.at(p.recordOffset(big) + 0x20), 5000000); },
         "NTFS extension references invalid base record"},
        {"parent outside the table", "a.txt",
         [&](Patcher& p) { storeLe64(p.at(p.attribute(aTxt, 0x30) + 24), 5000000); },
         "NTFS parent outside file table"},
        {"bitmap names a free record", "big.bin", [&](Patcher& p) { *p.at(p.recordOffset(big) + 0x16) = 0; },
         "NTFS allocation bitmap contradicts file record"},
        {"stream names differing only in case", "a.txt",
         [&](Patcher& p) {
             const auto d = p.attribute(aTxt, 0x80, 4);  // "Zeta" becomes "ALT", beside "alt"
             *p.at(d + 9) = 3;
             const auto name = d + loadLe16(p.at(d + 0x0A));
             storeLe16(p.at(name), 'A');
             storeLe16(p.at(name + 2), 'L');
             storeLe16(p.at(name + 4), 'T');
         },
         "duplicate or split NTFS named stream"},
        {"stream name with a NUL", "a.txt",
         [&](Patcher& p) {
             const auto d = p.attribute(aTxt, 0x80, 4);
             storeLe16(p.at(d + loadLe16(p.at(d + 0x0A))), 0);
         },
         "NTFS stream name contains NUL"},
        {"stale parent sequence", "a.txt",
         [&](Patcher& p) { *p.at(p.attribute(aTxt, 0x30) + 24 + 6) ^= 0x01; }, "",
         "skipped: file record " + std::to_string(aTxt) +
             " names an earlier folder at this record number as its parent)"},
        {"parent reference to a file", "a.txt",
         [&](Patcher& p) {
             const auto parent = p.at(p.attribute(aTxt, 0x30) + 24);
             storeLe32(parent, big);
             storeLe16(parent + 4, 0);
         },
         "",
         "1 NTFS file name gives a parent record that holds no folder the reader could read, and is not "
         "listed."},
        {"record holding another record's number", "big.bin",
         [&](Patcher& p) { storeLe32(p.at(p.recordOffset(big) + 0x2C), aTxt); }, "",
         "NTFS entry big.bin is read through file record " + std::to_string(big) +
             ", which holds the number " + std::to_string(aTxt) +
             " of another record; it is not called intact",
         "read through an NTFS file record that holds the number of another record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Patcher p(img);
        c.patch(p);
        auto expected = intact;
        for (auto it = expected.begin(); it != expected.end();) {
            it = it->first == c.file || it->first.starts_with(std::string(c.file) + ":") ? expected.erase(it)
                                                                                         : std::next(it);
        }
        if (!c.reason.empty()) expected[c.file] = "marked: " + c.reason;
        if (!c.detail.empty()) {
            const std::string& whole = intact.at(c.file);  // its size, a space, its bytes
            const auto space = whole.find(' ');
            expected[c.file] =
                "partial: " + c.detail + ": " + whole.substr(space + 1) + " (" + whole.substr(0, space) + ")";
        }
        std::vector<std::string> issues;
        EXPECT_EQ(ntfsEntries(p.write(dir), {}, &issues), expected);
        const std::string line = !c.line.empty() ? c.line
                                                 : "NTFS entry " + std::string(c.file) + " cannot be read (" +
                                                       c.reason + "); it is listed and not read";
        EXPECT_TRUE(std::any_of(issues.begin(), issues.end(), [&](const std::string& issue) {
            return issue.find(line) != std::string::npos;
        })) << testing::PrintToString(issues);
    }
    // sleuthkit lists the same names for a torn record (the file itself as damaged).
    test::TempDir dir;
    Patcher p(img);
    *p.at(p.recordOffset(big) + 1022) ^= 0x55;
    const auto torn = p.write(dir);
    std::set<std::string> ours, theirs;
    for (const auto& entry : ntfsEntries(torn)) ours.insert(entry.first);
    for (const auto& entry : flsListing(torn)) theirs.insert(entry.first);
    EXPECT_EQ(ours, theirs);
}

// An unreadable sector under one file's record (a gap in the capture) marks
// that file, listed with its size from the folder's index.
TEST(NtfsReader, UnreadableRecordSectorMarksThatFileAlone) {
    const auto img = imageDir() / "c4k.img";
    Patcher p(img);
    const std::uint32_t big = p.recordOf("big.bin");
    auto expected = ntfsEntries(img);
    expected.erase("big.bin");
    expected["big.bin"] = "marked: filesystem metadata overlaps unreadable source bytes";
    EXPECT_EQ(ntfsEntries(img, {BadRegion{p.recordOffset(big) + 512, 512}}), expected);
    FileImageSource source(img.string(), {BadRegion{p.recordOffset(big), 512}});
    NtfsReader reader(source, wholeImage(source));
    EXPECT_EQ(reader.find("big.bin").size, 300u * 1024 + 17);
}

// A folder whose own record is damaged is still entered: its files name it as
// their parent in their own records. An issue line names the folder.
TEST(NtfsReader, AFolderWithADamagedRecordListsItsFiles) {
    const auto img = imageDir() / "fuse-odd.img";
    if (!fs::exists(img))
        GTEST_SKIP() << "FUSE mounts are unavailable, so the image with folders was not made";
    const auto intact = ntfsEntries(img);
    ASSERT_EQ(intact.at("good/kept.txt"), "5 good\n");
    const struct {
        const char* name;
        std::function<void(Patcher&, std::uint32_t)> patch;
        std::string reason;
    } cases[] = {
        {"torn record", [](Patcher& p, std::uint32_t r) { *p.at(p.recordOffset(r) + 1022) ^= 0x55; },
         "torn NTFS file record"},
        {"standard information too short",
         [](Patcher& p, std::uint32_t r) { storeLe32(p.at(p.attribute(r, 0x10) + 0x10), 8); },
         "invalid NTFS standard information"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Patcher p(img);
        c.patch(p, p.recordOf("good"));
        const auto copy = p.write(dir);
        std::vector<std::string> issues;
        EXPECT_EQ(ntfsEntries(copy, {}, &issues), intact);
        const std::string line = "NTFS folder good has a damaged file record (" + c.reason +
                                 "); its files are listed from their own records";
        EXPECT_EQ(std::count(issues.begin(), issues.end(), line), 1) << testing::PrintToString(issues);
        FileImageSource source(copy.string());
        EXPECT_EQ(
            NtfsReader(source, wholeImage(source)).browseNote(),
            "NTFS browsing lists user-file records; reserved filesystem metadata records are excluded. An "
            "NTFS folder's file record is damaged; its files are listed from their own records.");
        // Listed from its files' records, the folder is not called intact.
        NtfsReader reader(source, wholeImage(source));
        reader.list(reader.find(""));
        const FileLayout listing = reader.layout(reader.find("good"));
        EXPECT_EQ(listing.state, FileState::partial);
        EXPECT_EQ(listing.detail,
                  "listed from its files' own records (its file record is damaged: " + c.reason + ")");
    }
    // Undamaged, it is.
    FileImageSource source(img.string());
    NtfsReader reader(source, wholeImage(source));
    reader.list(reader.find(""));
    EXPECT_EQ(reader.layout(reader.find("good")).state, FileState::intact);
}

// The first cluster of a system file's data (or another non-resident
// attribute), from its first run.
std::uint64_t firstDataCluster(Patcher& p, std::uint32_t record, std::uint32_t type = 0x80) {
    const auto d = p.attribute(record, type);
    auto* pairs = p.at(d + loadLe16(p.at(d + 0x20)));
    const unsigned n = pairs[0] & 0xF, k = pairs[0] >> 4;
    std::uint64_t cluster = 0;
    for (unsigned i = 0; i < k; ++i) cluster |= std::uint64_t{pairs[1 + n + i]} << (8 * i);
    return cluster;
}

// The up-case table only compares stream names and the allocation bitmap is a
// hint for system files: damage to either is noted, and every file reads.
TEST(NtfsReader, DamagedUpcaseTableAndSystemBitsAreNoted) {
    const auto img = imageDir() / "c4k.img";
    const auto intact = ntfsEntries(img);
    const std::string base =
        "NTFS browsing lists user-file records; reserved filesystem metadata records are excluded. ";
    const struct {
        const char* name;
        std::function<void(Patcher&)> patch;
        std::string note;
    } cases[] = {
        {"up-case maps a to a",
         [](Patcher& p) { storeLe16(p.at(firstDataCluster(p, 10) * p.clusterSize() + 2 * 'a'), 'a'); },
         "The NTFS up-case table is damaged (invalid NTFS ASCII case mapping); the standard mapping was "
         "used."},
        {"up-case record torn", [](Patcher& p) { *p.at(p.recordOffset(10) + 1022) ^= 0x55; },
         "The NTFS up-case table is damaged (torn NTFS file record); the standard mapping was used."},
        {"up-case table's cluster marked free",
         [](Patcher& p) {
             const std::uint64_t cluster = firstDataCluster(p, 10);
             *p.at(firstDataCluster(p, 6) * p.clusterSize() + cluster / 8) &= ~(1u << (cluster % 8));
         },
         "The NTFS allocation bitmap marks clusters of system metadata free."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Patcher p(img);
        c.patch(p);
        const auto copy = p.write(dir);
        EXPECT_EQ(ntfsEntries(copy), intact);
        FileImageSource source(copy.string());
        EXPECT_EQ(NtfsReader(source, wholeImage(source)).browseNote(), base + c.note);
    }
}

// An unreadable sector of either bitmap is taken as in use: every file reads,
// and the note says so.
TEST(NtfsReader, UnreadableBitmapSectorsAreTakenAsInUse) {
    const auto img = imageDir() / "c4k.img";
    const auto intact = ntfsEntries(img);
    Patcher p(img);
    ASSERT_EQ(*p.at(p.attribute(0, 0xB0) + 8), 1) << "the file table's bitmap is expected non-resident";
    const std::string base =
        "NTFS browsing lists user-file records; reserved filesystem metadata records are excluded. ";
    const struct {
        const char* name;
        std::uint64_t offset;
        std::string note;
    } cases[] = {
        {"allocation bitmap", firstDataCluster(p, 6) * p.clusterSize(),
         "Part of the NTFS allocation bitmap is unreadable; the clusters it covers were taken as in use."},
        {"file table bitmap", firstDataCluster(p, 0, 0xB0) * p.clusterSize(),
         "Part of the NTFS file table's bitmap is unreadable; records there were judged by their own in-use "
         "flags."},
    };
    // Data on clusters whose bits did not read is read without the check
    // the bitmap makes: it is not called intact.
    const auto unchecked = unverifiedEntries(img,
                                             "read without checking its clusters against the NTFS allocation "
                                             "bitmap, whose bytes for them are unreadable",
                                             true);
    ASSERT_NE(unchecked, intact);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ntfsEntries(img, {{c.offset, 512}}),
                  c.name == std::string("allocation bitmap") ? unchecked : intact);
        FileImageSource source(img.string(), {{c.offset, 512}});
        EXPECT_EQ(NtfsReader(source, wholeImage(source)).browseNote(), base + c.note);
    }
}

// The allocation bitmap's own record lost: finding a file's bytes does not
// need it, so every file reads as before; what the bitmap would have checked
// (the clusters a file's data lies on) is not called intact, every cluster
// counts as allocated, and a line says why.
TEST(NtfsReader, ALostAllocationBitmapRecordLeavesEveryClusterInUse) {
    const std::string unchecked =
        "read without checking its clusters against the NTFS allocation bitmap, whose record cannot be read";
    const struct {
        const char* name;
        std::function<void(Patcher&)> patch;
        std::string reason;
    } cases[] = {
        {"record zeroed", [](Patcher& p) { std::memset(p.at(p.recordOffset(6)), 0, p.recordSize()); },
         "invalid NTFS file record signature"},
        {"record torn", [](Patcher& p) { *p.at(p.recordOffset(6) + 510) ^= 0x55; }, "torn NTFS file record"},
        {"no data attribute", [](Patcher& p) { storeLe32(p.at(p.attribute(6, 0x80)), 0x82); },
         "missing NTFS system stream"},
    };
    for (const std::string image : {"c4k", "c512", "s4k"}) {
        const auto img = imageDir() / (image + ".img");
        const auto expected = unverifiedEntries(img, unchecked, true);
        for (const auto& c : cases) {
            SCOPED_TRACE(image + ": " + c.name);
            test::TempDir dir;
            Patcher p(img);
            c.patch(p);
            const auto copy = p.write(dir);
            std::vector<std::string> issues;
            EXPECT_EQ(ntfsEntries(copy, {}, &issues), expected);
            EXPECT_EQ(issues,
                      std::vector<std::string>{
                          "The NTFS allocation bitmap (record 6, $Bitmap) cannot be read (" + c.reason +
                          "); every cluster was taken as in use, and file data was read without that "
                          "check."});
            FileImageSource source(copy.string());
            NtfsReader reader(source, wholeImage(source));
            const std::uint64_t clusters = loadLe64(p.at(0x28)) / *p.at(0x0D);
            const auto ranges = reader.allocatedRanges();
            ASSERT_EQ(ranges.size(), 1u);
            EXPECT_EQ(ranges[0].offset, 0u);
            EXPECT_EQ(ranges[0].length, clusters * p.clusterSize());
            if (image != "c4k" || c.name != std::string("record zeroed")) continue;
            // 7-Zip reads the volume, as sleuthkit and ntfs-3g do not, and the same bytes.
            if (test::haveTool("7zz")) {
                EXPECT_EQ(run({"7zz", "e", "-so", copy.string(), "big.bin"}),
                          readThroughLayout(source, reader.layout(reader.find("big.bin"))));
            }
        }
    }
}

// A damaged record that no folder index names cannot be listed; the catalogue
// counts it rather than losing it without a word.
TEST(NtfsReader, DamagedRecordsNoIndexNamesAreCounted) {
    const auto img = imageDir() / "c4k.img";
    const auto intact = ntfsEntries(img);
    test::TempDir dir;
    Patcher p(img);
    ASSERT_EQ(*p.at(p.attribute(0, 0xB0) + 8), 1) << "the file table's bitmap is expected non-resident";
    // A free record marked in use: it does not read as a file, and nothing names it.
    const std::uint32_t free = 40;
    std::uint8_t* bits = p.at(firstDataCluster(p, 0, 0xB0) * p.clusterSize() + free / 8);
    ASSERT_EQ(*bits & (1u << (free % 8)), 0u) << "record 40 is expected free";
    *bits |= static_cast<std::uint8_t>(1u << (free % 8));
    const auto copy = p.write(dir);
    EXPECT_EQ(ntfsEntries(copy), intact);
    FileImageSource source(copy.string());
    EXPECT_EQ(NtfsReader(source, wholeImage(source)).volumeIssues(),
              std::vector<std::string>{"1 damaged NTFS file record is named by no folder index the reader "
                                       "could read, and is not listed."});
}

// An image source that counts the reads touching one range.
class WatchingSource : public FileImageSource {
public:
    WatchingSource(const fs::path& img, BadRegion watched)
        : FileImageSource(img.string()), watched_(watched) {}
    std::uint64_t readsOfWatched() const { return reads_; }

protected:
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override {
        if (offset < watched_.offset + watched_.length && watched_.offset < offset + length) ++reads_;
        FileImageSource::readBytes(offset, buffer, length);
    }

private:
    BadRegion watched_;
    std::uint64_t reads_ = 0;
};

// Damaged records are named from folder indexes, read only until each has a
// name: one named by the root's index costs no read of another folder's.
TEST(NtfsReader, NamingDamagedRecordsStopsWhenAllAreNamed) {
    const auto img = imageDir() / "fuse.img";
    if (!fs::exists(img)) GTEST_SKIP() << test::readFile(imageDir() / "nofuse");
    const auto intact = ntfsEntries(img);
    Patcher intactImage(img);
    const std::uint32_t many = intactImage.recordOf("many");
    // The first index block of the folder, from the first run of its "$I30" allocation.
    const auto allocation = intactImage.attribute(many, 0xA0, 4);
    const std::uint8_t* run = intactImage.at(allocation + loadLe16(intactImage.at(allocation + 0x20)));
    std::uint64_t cluster = 0;
    for (unsigned i = 0; i < (run[0] >> 4); ++i)
        cluster |= std::uint64_t{run[1 + (run[0] & 0xF) + i]} << (8 * i);
    const BadRegion manyIndex{cluster * intactImage.clusterSize(), 4096};
    const struct {
        const char* file;
        bool manyIndexRead;
    } cases[] = {
        {nullptr, false},
        {"sparse.bin", false},  // in the root, whose record comes before the folder's
        {"many/f0007.txt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "intact");
        test::TempDir dir;
        Patcher p(img);
        auto expected = intact;
        if (c.file) {
            *p.at(p.recordOffset(p.recordOf(c.file)) + 1022) ^= 0x55;
            expected[c.file] = "marked: torn NTFS file record";
        }
        const auto copy = p.write(dir);
        EXPECT_EQ(ntfsEntries(copy), expected);
        WatchingSource source(copy, manyIndex);
        const NtfsReader reader(source, wholeImage(source));
        EXPECT_EQ(source.readsOfWatched() != 0, c.manyIndexRead);
        EXPECT_TRUE(reader.volumeIssues().empty());
    }
}

// A damaged or unreadable record among the first four is read from the file
// table mirror, and the browse note says so; when the mirror is damaged too, the
// table's own error stands.
TEST(NtfsReader, TheMirrorStandsInForDamagedFirstRecords) {
    const auto img = imageDir() / "c4k.img";
    const auto intact = ntfsEntries(img);
    Patcher p(img);
    const std::uint64_t mirror = loadLe64(p.at(0x38)) * p.clusterSize();
    const std::string note =
        "NTFS browsing lists user-file records; reserved filesystem metadata records are excluded. The NTFS "
        "file table mirror stood in for a damaged system record.";
    // Record 0 places every other record: from the mirror alone it is not
    // confirmed, and no file read through it is called intact.
    const std::string viaMirror =
        "the NTFS file table mirror's copy of record 0, as the table's own fails its checks";
    const auto afterMirror = unverifiedEntries(img, "read through " + viaMirror);
    for (const std::uint32_t n : {0u, 3u}) {
        SCOPED_TRACE(n);
        const auto& expected = n == 0 ? afterMirror : intact;
        std::vector<std::string> issues{"The NTFS file table mirror stood in for a damaged system record."};
        if (n == 0)
            issues.push_back("NTFS entry / is read through " + viaMirror + "; it is not called intact");
        {
            test::TempDir dir;
            Patcher torn(img);
            *torn.at(torn.recordOffset(n) + 1022) ^= 0x55;
            const auto copy = torn.write(dir);
            EXPECT_EQ(ntfsEntries(copy), expected);
            FileImageSource source(copy.string());
            EXPECT_EQ(NtfsReader(source, wholeImage(source)).browseNote(), note);
        }
        {
            const BadRegion gap{p.recordOffset(n), 512};
            EXPECT_EQ(ntfsEntries(img, {gap}), expected);
            FileImageSource source(img.string(), {gap});
            const NtfsReader reader(source, wholeImage(source));
            EXPECT_EQ(reader.browseNote(), note);
            // The catalogue names it too, as an issue line.
            EXPECT_EQ(reader.volumeIssues(), issues);
        }
        {
            test::TempDir dir;
            Patcher both(img);
            *both.at(both.recordOffset(n) + 1022) ^= 0x55;
            *both.at(mirror + n * 1024 + 1022) ^= 0x55;
            EXPECT_EQ(both.openError(dir), "torn NTFS file record");
        }
    }
    FileImageSource source(img.string());
    const NtfsReader reader(source, wholeImage(source));
    EXPECT_EQ(reader.browseNote(),
              "NTFS browsing lists user-file records; reserved filesystem metadata records are excluded.");
    EXPECT_TRUE(reader.volumeIssues().empty());
}

// The table's record 0 is read, and checked against its mirror copy: a sound
// copy that disagrees leaves it unconfirmed (every file read, none called
// intact, sleuthkit reading the same bytes); a damaged copy confirms nothing
// and refutes nothing.
TEST(NtfsReader, ARecordZeroItsMirrorDisagreesWithIsNotConfirmed) {
    const auto img = imageDir() / "c4k.img";
    const std::string disagrees = "an NTFS file table record 0 that disagrees with its mirror copy";
    const struct {
        const char* name;
        std::function<void(Patcher&, std::uint64_t)> patch;
        bool confirmed;
    } cases[] = {
        {"log sequence number of the copy", [](Patcher& p, std::uint64_t m) { *p.at(m + 0x08) ^= 0x01; },
         false},
        {"bytes in use of the copy",
         [](Patcher& p, std::uint64_t m) { storeLe32(p.at(m + 0x18), loadLe32(p.at(m + 0x18)) + 8); }, false},
        {"torn copy", [](Patcher& p, std::uint64_t m) { *p.at(m + 1022) ^= 0x55; }, true},
        {"copy zeroed", [](Patcher& p, std::uint64_t m) { std::memset(p.at(m), 0, 1024); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Patcher p(img);
        c.patch(p, loadLe64(p.at(0x38)) * p.clusterSize());
        const auto copy = p.write(dir);
        std::vector<std::string> issues;
        const auto entries = ntfsEntries(copy, {}, &issues);
        if (c.confirmed) {
            EXPECT_EQ(entries, ntfsEntries(img));
            EXPECT_EQ(issues, std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(entries, unverifiedEntries(img, "read through " + disagrees));
        EXPECT_EQ(issues, std::vector<std::string>{"NTFS entry / is read through " + disagrees +
                                                   "; it is not called intact"});
        FileImageSource source(copy.string());
        NtfsReader reader(source, wholeImage(source));
        const ImageFile big = reader.find("big.bin");
        EXPECT_EQ(readThroughLayout(source, reader.layout(big)),
                  run({"icat", copy.string(), std::to_string(big.id)}));
    }
}

// What the driver's copy probe makes of a whole image (nothing where it has none).
CopyProbe ntfsCopyProbe(ImageSource& source) {
    return ntfsDriver().probeCopy ? ntfsDriver().probeCopy(source, 0, source.size()) : CopyProbe{};
}

// A boot sector that fails (its identifier changed, a field impossible, its
// sector unreadable) gives way to its backup, the volume's last sector: the
// driver recognises the volume by it, every file reads as before and none is
// called intact, and a line names what failed and what was used. sleuthkit
// reads the same files.
TEST(NtfsReader, ABootSectorThatFailsIsReadThroughItsBackup) {
    const std::string detail = "read through the NTFS backup boot sector";
    const struct {
        const char* name;
        std::function<void(Patcher&)> patch;
        bool unreadable;    // the boot sector lies in a capture gap instead
        bool ownSignature;  // the driver's own probe still answers
        std::string fault;
    } cases[] = {
        {"identifier MTFS", [](Patcher& p) { *p.at(3) = 'M'; }, false, false,
         "its OEM identifier is not \"NTFS    \""},
        {"identifier 0xFF", [](Patcher& p) { std::memset(p.at(3), 0xFF, 8); }, false, false,
         "its OEM identifier is not \"NTFS    \""},
        {"sectors per cluster 3", [](Patcher& p) { *p.at(0x0D) = 3; }, false, true,
         "invalid NTFS boot geometry"},
        {"boot signature", [](Patcher& p) { *p.at(510) = 0; }, false, true,
         "it lacks the boot signature 0x55 0xAA"},
        {"clusters per record -8", [](Patcher& p) { *p.at(0x40) = 0xF8; }, false, true,
         "unsupported NTFS record geometry"},
        {"unreadable", [](Patcher&) {}, true, false, "filesystem metadata overlaps unreadable source bytes"},
        {"zeroed", [](Patcher& p) { std::memset(p.at(0), 0, 512); }, false, false, "its sector is blank"},
        {"erased to 0xFF", [](Patcher& p) { std::memset(p.at(0), 0xFF, 512); }, false, false,
         "its sector is blank"},
    };
    for (const std::string image : {"c4k", "s4k", "c512"}) {
        const auto img = imageDir() / (image + ".img");
        const auto expected = unverifiedEntries(img, detail);
        FileImageSource clean(img.string());
        auto folders = folderStates(clean);
        for (auto& [path, state] : folders) state = "partial: " + detail;
        for (const auto& c : cases) {
            SCOPED_TRACE(image + ": " + c.name);
            test::TempDir dir;
            Patcher p(img);
            const std::uint64_t backup = p.backupOffset();
            c.patch(p);
            const auto copy = p.write(dir);
            std::vector<BadRegion> gaps;
            if (c.unreadable) gaps.push_back({0, 512});
            FileImageSource source(copy.string(), gaps);
            EXPECT_EQ(test::errorOf([&] { ntfsDriver().probe(source, 0, source.size()); }) == "(no error)" &&
                          ntfsDriver().probe(source, 0, source.size()) == "NTFS",
                      c.ownSignature);
            EXPECT_EQ(ntfsCopyProbe(source).name, "NTFS");
            std::vector<std::string> issues;
            EXPECT_EQ(ntfsEntries(copy, gaps, &issues), expected);
            EXPECT_EQ(issues,
                      std::vector<std::string>{"NTFS boot sector fails its checks (" + c.fault +
                                               "); the volume is read through its backup boot sector at "
                                               "byte " +
                                               std::to_string(backup) +
                                               " of the volume, and no file on it is called intact"});
            EXPECT_EQ(folderStates(source), folders);
        }
    }
    // sleuthkit lists the same files on a volume whose identifier is gone.
    test::TempDir dir;
    Patcher p(imageDir() / "c4k.img");
    *p.at(3) = 'M';
    const auto copy = p.write(dir);
    std::set<std::string> ours, theirs;
    for (const auto& entry : ntfsEntries(copy)) ours.insert(entry.first);
    for (const auto& entry : flsListing(copy)) theirs.insert(entry.first);
    EXPECT_EQ(ours, theirs);
}

// Without a backup, a boot sector whose identifier alone fails is read through
// its other fields, which hold together, and nothing is called intact; one
// whose fields fail too is lost, and the copy probe's fault says why. A first
// sector that bears nothing of NTFS is not recognised by a backup left at the
// end (a drive formatted again without wiping keeps its old one).
TEST(NtfsReader, WithoutItsBackupOnlyTheIdentifierMayFail) {
    const auto img = imageDir() / "c4k.img";
    const std::string detail = "read through an NTFS boot sector whose OEM identifier is damaged";
    {
        test::TempDir dir;
        Patcher p(img);
        *p.at(3) = 'M';
        std::memset(p.at(p.backupOffset()), 0, 512);
        const auto copy = p.write(dir);
        FileImageSource source(copy.string());
        EXPECT_EQ(ntfsCopyProbe(source).name, "NTFS");
        std::vector<std::string> issues;
        EXPECT_EQ(ntfsEntries(copy, {}, &issues), unverifiedEntries(img, detail));
        EXPECT_EQ(issues,
                  std::vector<std::string>{
                      "NTFS boot sector fails its checks (its OEM identifier is not \"NTFS    \") and no "
                      "backup boot sector of it could be read; the volume is read through its other "
                      "fields, which hold together, and no file on it is called intact"});
    }
    {
        test::TempDir dir;
        Patcher p(img);
        *p.at(3) = 'M';
        *p.at(0x0D) = 3;
        std::memset(p.at(p.backupOffset()), 0, 512);
        const auto copy = p.write(dir);
        FileImageSource source(copy.string());
        const CopyProbe found = ntfsCopyProbe(source);
        EXPECT_EQ(found.name, "");
        EXPECT_EQ(
            found.fault,
            "NTFS boot sector fails its checks (its OEM identifier is not \"NTFS    \"), and no backup boot "
            "sector of it could be read at the volume's end");
        EXPECT_EQ(p.openError(dir),
                  "invalid NTFS boot geometry; no backup boot sector of the volume could be read");
    }
    // A blank first sector: the backup counts only where the file table it
    // names names itself ($MFT in record 0, which its mirror does not stand in for).
    for (const char* table : {"zeroed", "renamed", "torn"}) {
        SCOPED_TRACE(table);
        test::TempDir dir;
        Patcher p(img);
        const std::uint64_t record0 = p.recordOffset(0);
        if (table == std::string("zeroed")) std::memset(p.at(record0), 0, p.recordSize());
        if (table == std::string("renamed")) {
            const std::uint64_t name = p.attribute(0, 0x30);
            *p.at(name + loadLe16(p.at(name + 0x14)) + 0x42 + 2) = 'X';
        }
        if (table == std::string("torn")) *p.at(record0 + 510) ^= 0x55;
        std::memset(p.at(0), 0, 512);
        const auto copy = p.write(dir);
        FileImageSource source(copy.string());
        const CopyProbe found = ntfsCopyProbe(source);
        EXPECT_EQ(found.name, "");
        EXPECT_EQ(found.fault, "");
        EXPECT_EQ(p.openError(dir),
                  "invalid NTFS boot geometry; no backup boot sector of the volume could be read");
    }
}

// The root's own record unreadable (a stretch of the file table over records
// 2 to 5 that did not read): record 3 comes from the table's mirror, and the
// root is listed from the records that name it as their parent. Every file
// reads as before and is intact, its own record having passed every check; the
// root is not, and a line names it.
TEST(NtfsReader, AnUnreadableRootRecordIsListedFromItsFilesRecords) {
    std::vector<std::string> images = {"c4k", "s4k", "c512"};
    if (fs::exists(imageDir() / "fuse.img")) images.push_back("fuse");
    for (const std::string& image : images) {
        const auto img = imageDir() / (image + ".img");
        const auto intact = ntfsEntries(img);
        FileImageSource clean(img.string());
        const auto folders = folderStates(clean);
        Patcher p(img);
        const struct {
            const char* name;
            std::vector<BadRegion> gaps;
            bool tear;
            std::string reason;
        } cases[] = {
            {"records 2 to 5 unreadable",
             {{p.recordOffset(2), 4 * p.recordSize()}},
             false,
             "filesystem metadata overlaps unreadable source bytes"},
            {"root record torn", {}, true, "torn NTFS file record"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(image + ": " + c.name);
            test::TempDir dir;
            Patcher torn(img);
            if (c.tear) *torn.at(torn.recordOffset(5) + 510) ^= 0x55;
            const auto copy = torn.write(dir);
            std::vector<std::string> issues;
            EXPECT_EQ(ntfsEntries(copy, c.gaps, &issues), intact);
            const std::string line = "NTFS folder / has a damaged file record (" + c.reason +
                                     "); its files are listed from their own records";
            EXPECT_EQ(std::count(issues.begin(), issues.end(), line), 1) << testing::PrintToString(issues);
            if (!c.tear) {
                EXPECT_EQ(std::count(issues.begin(), issues.end(),
                                     "The NTFS file table mirror stood in for a damaged system record."),
                          1);
            }
            FileImageSource source(copy.string(), c.gaps);
            auto expected = folders;
            expected["/"] =
                "partial: listed from its files' own records (its file record is damaged: " + c.reason + ")";
            EXPECT_EQ(folderStates(source), expected);
        }
    }
}

// A name with an unpaired surrogate is listed under an escaped spelling beside
// its folder's other files.
TEST(NtfsReader, UnpairedSurrogateNamesAreEscapedNotFatal) {
    const auto img = imageDir() / "c4k.img";
    Patcher p(img);
    const std::uint32_t aTxt = p.recordOf("a.txt");
    storeLe16(p.at(p.attribute(aTxt, 0x30) + 24 + 0x42), 0xD800);
    test::TempDir dir;
    auto expected = ntfsEntries(img);
    for (auto it = expected.begin(); it != expected.end();) {
        if (!it->first.starts_with("a.txt")) {
            ++it;
            continue;
        }
        expected["%ED%A0%80" + it->first.substr(1)] = it->second;
        it = expected.erase(it);
    }
    EXPECT_EQ(ntfsEntries(p.write(dir)), expected);
}

// A name repeated past every escaped spelling leaves its entry out, and the
// catalogue counts it for its folder: "x" has one byte to escape, so a third
// "x" has no spelling left.
TEST(NtfsReader, NamesRepeatedPastEverySpellingAreCounted) {
    const auto img = imageDir() / "c4k.img";
    const auto intact = ntfsEntries(img);
    Patcher p(img);
    for (const char* file : {"a.txt", "empty", "block.bin"}) {
        const auto name = p.attribute(p.recordOf(file), 0x30);
        const auto value = name + loadLe16(p.at(name + 0x14));
        *p.at(value + 0x40) = 1;  // name length, in units
        storeLe16(p.at(value + 0x42), 'x');
    }
    test::TempDir dir;
    const auto copy = p.write(dir);
    FileImageSource source(copy.string());
    NtfsReader reader(source, wholeImage(source));
    const auto top = [](const std::map<std::string, ImageFile>& entries) {
        std::set<std::string> out;
        for (const auto& [path, entry] : entries)
            if (path.find_first_of("/:") == std::string::npos) out.insert(path);
        return out;
    };
    std::set<std::string> expected;
    for (const auto& [path, entry] : intact)
        if (path.find_first_of("/:") == std::string::npos && path != "a.txt" && path != "empty" &&
            path != "block.bin")
            expected.insert(path);
    expected.insert({"x", "%78"});
    EXPECT_EQ(top(tree(reader)), expected);
    EXPECT_EQ(reader.volumeIssues(),
              std::vector<std::string>{
                  "1 NTFS entries in / share their name with too many others and are not shown"});
}

// Data on clusters the volume marks free is reported missing, not read.
TEST(NtfsReader, FreeClustersUnderFileDataBecomeGaps) {
    const auto img = imageDir() / "c4k.img";
    FileLayout before;
    {
        FileImageSource source(img.string());
        NtfsReader reader(source, wholeImage(source));
        before = reader.layout(reader.find("big.bin"));
    }
    ASSERT_EQ(before.extents.size(), 1u);
    const std::uint64_t firstCluster = before.extents[0].imageOffset / 4096;
    const std::uint64_t clusters = (before.extents[0].length + 4095) / 4096;
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all);
        Patcher p(img);
        const auto d = p.attribute(6, 0x80);
        auto* pairs = p.at(d + loadLe16(p.at(d + 0x20)));
        const unsigned n = pairs[0] & 0xF, k = pairs[0] >> 4;
        std::uint64_t bitmapCluster = 0;
        for (unsigned i = 0; i < k; ++i) bitmapCluster |= std::uint64_t{pairs[1 + n + i]} << (8 * i);
        for (std::uint64_t c = firstCluster + 1; c < firstCluster + (all ? clusters : 2); ++c) {
            *p.at(bitmapCluster * 4096 + c / 8) &= static_cast<std::uint8_t>(~(1u << (c % 8)));
        }
        if (all)
            *p.at(bitmapCluster * 4096 + firstCluster / 8) &=
                static_cast<std::uint8_t>(~(1u << (firstCluster % 8)));
        test::TempDir dir;
        test::writeFile(dir / "free.img",
                        std::string(reinterpret_cast<const char*>(p.at(0)), fs::file_size(img)));
        FileImageSource source((dir / "free.img").string());
        NtfsReader reader(source, wholeImage(source));
        const auto layout = reader.layout(reader.find("big.bin"));
        EXPECT_EQ(layout.detail, "NTFS data references an unallocated cluster");
        EXPECT_EQ(layout.state, all ? FileState::missing : FileState::partial);
        if (!all) {
            ASSERT_EQ(layout.gaps.size(), 1u);
            EXPECT_EQ(layout.gaps[0].offset, 4096u);
            EXPECT_EQ(layout.gaps[0].length, 4096u);
            ASSERT_EQ(layout.extents.size(), 3u);
            EXPECT_TRUE(layout.extents[1].unavailable);
        }
    }
}

TEST(NtfsReader, Utf16NamesBecomeUtf8) {
    std::string out;
    EXPECT_TRUE(appendUtf16AsUtf8(u"a\u00e9\u20ac\U0001F600", out));
    EXPECT_EQ(out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    for (const std::u16string& bad :
         {std::u16string(1, char16_t(0xD800)), std::u16string(1, char16_t(0xDC00)),
          std::u16string{char16_t(0xD800), u'a'}}) {
        std::string ignored;
        EXPECT_FALSE(appendUtf16AsUtf8(bad, ignored));
    }
}

// Files the reader lists but cannot extract carry their reason.
TEST(NtfsReader, UnreadableFilesAreListedWithTheirReason) {
    const auto img = imageDir() / "c4k.img";
    struct Case {
        const char* name;
        std::function<void(Patcher&, std::uint32_t)> patch;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"compressed data",
         [](Patcher& p, std::uint32_t r) { storeLe16(p.at(p.attribute(r, 0x80) + 0x0C), 1); },
         "compressed or encrypted NTFS data is not supported yet"},
        {"encrypted data",
         [](Patcher& p, std::uint32_t r) { storeLe16(p.at(p.attribute(r, 0x80) + 0x0C), 0x4000); },
         "compressed or encrypted NTFS data is not supported yet"},
        {"no unnamed data", [](Patcher& p, std::uint32_t r) { storeLe32(p.at(p.attribute(r, 0x80)), 0x90); },
         "NTFS file has no readable unnamed data stream"},
        {"reparse flag", [](Patcher& p, std::uint32_t r) { *p.at(p.attribute(r, 0x10) + 24 + 0x21) |= 0x04; },
         "NTFS reparse points are not extracted or followed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Patcher p(img);
        c.patch(p, p.recordOf("big.bin"));
        test::TempDir dir;
        test::writeFile(dir / "x.img",
                        std::string(reinterpret_cast<const char*>(p.at(0)), fs::file_size(img)));
        FileImageSource source((dir / "x.img").string());
        NtfsReader reader(source, wholeImage(source));
        const auto big = reader.find("big.bin");
        EXPECT_EQ(big.unsupportedReason, c.reason);
        EXPECT_EQ(test::errorOf([&] { reader.layout(big); }), c.reason);
        if (c.reason.starts_with("compressed")) {
            EXPECT_EQ(big.size, 300u * 1024 + 17);
        }
    }
}

// A type 0x20 attribute stands for an attribute list: the file is listed with
// its reason and never followed, so a list that loops cannot hang the reader.
TEST(NtfsReader, AttributeListsAreListedNotFollowed) {
    const auto img = imageDir() / "c4k.img";
    Patcher p(img);
    const auto record = p.recordOf("big.bin");
    storeLe32(p.at(p.attribute(record, 0x10)), 0x20);
    test::TempDir dir;
    test::writeFile(dir / "list.img",
                    std::string(reinterpret_cast<const char*>(p.at(0)), fs::file_size(img)));
    FileImageSource source((dir / "list.img").string());
    NtfsReader reader(source, wholeImage(source));
    const auto big = reader.find("big.bin");
    EXPECT_EQ(big.unsupportedReason, "external NTFS attribute lists are not supported yet");
    EXPECT_EQ(big.ntfsModifiedFiletime, 0u);
    EXPECT_EQ(test::errorOf([&] { reader.layout(big); }),
              "external NTFS attribute lists are not supported yet");
    EXPECT_EQ(test::errorOf([&] { reader.namedStreams(big); }),
              "external NTFS attribute lists are not supported yet");
    // Refused by design, and named in an issue line as its folder is listed.
    EXPECT_EQ(
        reader.volumeIssues(),
        std::vector<std::string>{"NTFS entry big.bin cannot be read (external NTFS attribute lists are not "
                                 "supported yet); it is listed and not read"});
}

// Folders that ntfs-3g gave an attribute list (their index grew in many
// pieces) stay listed and not read, and each is named in an issue line, so
// that what they hold is seen as not read; fls reads them, and everything
// beside them is listed as fls lists it.
TEST(NtfsReader, FoldersWithAnAttributeListAreNamedInIssueLines) {
    const fs::path img = imageDir() / "fuse-attrlist.img";
    if (!fs::exists(img)) GTEST_SKIP() << test::readFile(imageDir() / "nofuse");
    for (const char* folder : {"/one", "/two"})
        EXPECT_NE(run({"ntfsinfo", "-F", folder, img.string()}).find("$ATTRIBUTE_LIST"), std::string::npos)
            << folder;
    FileImageSource source(img.string());
    NtfsReader reader(source, wholeImage(source));
    const auto all = tree(reader);
    const std::string reason = "external NTFS attribute lists are not supported yet";
    std::size_t beyond = 0;
    for (const auto& [path, entry] : flsListing(img)) {
        if (path.starts_with("one/") || path.starts_with("two/")) {
            ++beyond;
            EXPECT_EQ(all.count(path), 0u) << path;
        } else if (path.find(':') == std::string::npos) {
            EXPECT_EQ(all.count(path), 1u) << path;
        }
    }
    EXPECT_EQ(beyond, 300u);
    for (const char* folder : {"one", "two"}) {
        EXPECT_EQ(all.at(folder).unsupportedReason, reason);
        EXPECT_EQ(test::errorOf([&] { reader.list(all.at(folder)); }), reason);
    }
    EXPECT_EQ(readThroughLayout(source, reader.layout(all.at("kept/a.txt"))), "kept\n");
    const std::vector<std::string> issues = reader.volumeIssues();
    for (const char* folder : {"one", "two"})
        EXPECT_NE(
            std::find(issues.begin(), issues.end(),
                      std::string("NTFS folder ") + folder + " is listed and not read (" + reason + ")"),
            issues.end())
            << folder;
}

TEST(NtfsReader, SmallAndForeignVolumesAreRefused) {
    FileImageSource source((imageDir() / "c4k.img").string());
    ImageVolume tiny;
    tiny.length = 511;
    EXPECT_EQ(test::errorOf([&] { NtfsReader r(source, tiny); }), "NTFS read outside volume");
    // A volume cut short opens as far as the metadata it needs is there: cut
    // after its file table's first records, it lost only its allocation bitmap,
    // which finding files does not need; cut before them, it is lost.
    Patcher p(imageDir() / "c4k.img");
    const std::uint64_t table = p.recordOffset(0);
    ImageVolume shorter = wholeImage(source);
    shorter.length = 1024 * 1024;
    ASSERT_GT(firstDataCluster(p, 6) * p.clusterSize(), shorter.length);
    ASSERT_LT(table + 16 * p.recordSize(), shorter.length);
    EXPECT_EQ(test::errorOf([&] {
                  NtfsReader r(source, shorter);
                  const auto issues = r.volumeIssues();
                  ASSERT_FALSE(issues.empty());
                  EXPECT_EQ(
                      issues[0],
                      "The NTFS allocation bitmap (record 6, $Bitmap) cannot be read (NTFS read outside "
                      "volume); every cluster was taken as in use, and file data was read without that "
                      "check.");
              }),
              "(no error)");
    shorter.length = table;
    EXPECT_EQ(test::errorOf([&] { NtfsReader r(source, shorter); }), "NTFS read outside volume");
}

}  // namespace
}  // namespace tvn
