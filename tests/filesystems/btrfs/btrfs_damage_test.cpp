// One edit each to the file tree of a fresh single-metadata Btrfs volume, read
// by the reader and by `btrfs restore`: what the peer reads we read with the same
// bytes; what came through a failed check is not intact and has its line; what
// is lost is named.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "filesystems/btrfs/btrfs_fixture.h"
#include "filesystems/btrfs/btrfs_internal.h"
#include "filesystems/btrfs/btrfs_reader.h"
#include "support/ordered_tree.h"

namespace tvn {
// Named: in a unity build the other tests' helpers share the anonymous namespace.
namespace btrfs_damage {
namespace {

namespace fs = std::filesystem;
using test::FileImageSource;
using test::mustRun;

constexpr std::uint8_t kDamageExtentData = 108;
constexpr std::uint8_t kDamageDirItem = 84;
constexpr std::uint8_t kDamageDirIndex = 96;
constexpr std::uint8_t kDamageInodeItem = 1;

// A folder of 80 small (inline) files beside two files of their own extents,
// and a folder of 5 files whose folder holds 12 more; single metadata
// (volume.img) and DUP metadata (dup.img).
// mkfs.btrfs --rootdir keeps the source's inode numbers, which order the items
// of the tree and so decide which share a leaf, and every row's edit depends on
// that: the tree is made where they follow the order its files are made in.
fs::path damageFixture() {
    return test::sharedFixture("btrfs-damage-v4", [](const fs::path& dir) {
        const test::OrderedTree tree(dir / "src");
        const fs::path src = tree.path();
        fs::create_directories(src / "many");
        for (int i = 0; i < 80; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "file-%02d", i);
            std::string body;
            for (int k = 0; k < 10 + i * 3; ++k) body += std::string(name) + " ";
            test::writeFile(src / "many" / name, body);
        }
        std::string big(20'000, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
        test::writeFile(src / "top.bin", big);
        test::writeFile(src / "small.txt", "small\n");
        fs::create_directories(src / "outer" / "inner");
        for (int i = 0; i < 5; ++i)
            test::writeFile(src / "outer" / ("o-" + std::to_string(i)), "outer " + std::to_string(i));
        for (int i = 0; i < 12; ++i)
            test::writeFile(src / "outer" / "inner" / ("i-" + std::to_string(i)),
                            "inner " + std::to_string(i * i));
        const fs::path image = dir / "volume.img";
        mustRun({"truncate", "-s", "128M", image.string()});
        mustRun(test::mkfsBtrfs(
            {"-q", "-f", "-m", "single", "-d", "single", "--rootdir", src.string(), image.string()}));
        const fs::path dup = dir / "dup.img";
        mustRun({"truncate", "-s", "128M", dup.string()});
        mustRun(test::mkfsBtrfs(
            {"-q", "-f", "-m", "dup", "-d", "single", "--rootdir", src.string(), dup.string()}));
        if (tree.ordered()) mustRun({"cp", "-a", src.string(), (dir / "src").string()});
    });
}

// One item of a leaf of the default file tree, where it lies in the image.
struct DamageItem {
    btrfs::Filesystem::Key key;
    std::uint64_t leaf = 0;    // logical address
    std::uint64_t leafAt = 0;  // image offset of the leaf
    std::uint32_t index = 0;   // among the leaf's items
    std::uint32_t count = 0;   // the leaf's items
    std::uint64_t dataAt = 0;  // image offset of the item's data
    std::uint32_t size = 0;
    std::string name;  // a directory item's name
};

std::vector<DamageItem> damageTreeItems(const fs::path& image, std::uint32_t& nodeSize) {
    FileImageSource source(image.string());
    btrfs::Filesystem internals(source, test::wholeImage(image));
    nodeSize = internals.nodeSize();
    const auto root = internals.tree(5);
    std::vector<std::uint64_t> blocks;
    btrfs::Filesystem::Walk walk;
    walk.recorder = &blocks;
    internals.walk(root.block, root.level, {0, 0, 0}, {~0ull, 255, ~0ull}, walk,
                   [](const btrfs::Filesystem::Key&, const std::byte*, std::uint32_t) { return true; });
    const std::string bytes = test::readFile(image);
    std::vector<DamageItem> items;
    for (const std::uint64_t block : blocks) {
        const auto& c = internals.chunk(block, nodeSize, 0x6, "tree block");
        const std::uint64_t at = block - c.logicalStart + c.stripes.at(0);
        const char* b = bytes.data() + at;
        if (b[100] != 0) continue;
        const std::uint32_t count = loadLe32(b + 96);
        for (std::uint32_t i = 0; i < count; ++i) {
            const char* h = b + 101 + 25 * i;
            DamageItem item;
            item.key = {loadLe64(h), static_cast<std::uint8_t>(h[8]), loadLe64(h + 9)};
            item.leaf = block;
            item.leafAt = at;
            item.index = i;
            item.count = count;
            item.dataAt = at + 101 + loadLe32(h + 17);
            item.size = loadLe32(h + 21);
            if (item.key.type == kDamageDirIndex || item.key.type == kDamageDirItem)
                item.name.assign(bytes.data() + item.dataAt + 30, loadLe16(bytes.data() + item.dataAt + 27));
            items.push_back(item);
        }
    }
    return items;
}

const DamageItem& findDamageItem(const std::vector<DamageItem>& items,
                                 const std::function<bool(const DamageItem&)>& match) {
    for (const DamageItem& i : items)
        if (match(i)) return i;
    throw std::runtime_error("no such item in the fixture's file tree");
}

// What `btrfs restore` writes: relative path to bytes (directories empty).
std::map<std::string, std::string> restoredBytes(const fs::path& image) {
    test::TempDir out;
    // It reports damage it reads past on stderr and may end with a failure;
    // what it wrote is what it could read.
    test::runCommand({"btrfs", "restore", image.string(), out.path().string()});
    std::map<std::string, std::string> files;
    for (const auto& it : fs::recursive_directory_iterator(out.path()))
        if (!it.is_directory())
            files[it.path().lexically_relative(out.path()).string()] = test::readFile(it.path());
    return files;
}

std::string extractedBytes(ImageSource& source, const FileLayout& layout, std::uint64_t size) {
    std::string out(reinterpret_cast<const char*>(layout.residentData.data()), layout.residentData.size());
    for (const auto& e : layout.extents) {
        if (e.zero || e.unavailable) {
            out.append(e.length, '\0');
        } else {
            const auto bytes =
                e.decoder ? e.decoder->read(0, e.length) : source.read(e.imageOffset, e.length, true);
            out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
    }
    out.resize(size);
    return out;
}

bool hasLine(const std::vector<std::string>& issues, const std::string& pattern) {
    const std::regex re(pattern);
    return std::any_of(issues.begin(), issues.end(),
                       [&](const std::string& s) { return std::regex_match(s, re); });
}

std::string regexQuoted(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST(BtrfsDamage, EachEditCostsWhatItTouchesAndNamesIt) {
    const fs::path dir = damageFixture();
    const fs::path pristine = dir / "volume.img";
    std::uint32_t nodeSize = 0;
    const auto items = damageTreeItems(pristine, nodeSize);
    const std::string pristineBytes = test::readFile(pristine);
    const auto source = [&](const std::string& path) { return test::readFile(dir / "src" / path); };
    const DamageItem& index40 = findDamageItem(
        items, [](const DamageItem& i) { return i.key.type == kDamageDirIndex && i.name == "file-40"; });
    const DamageItem& index10 = findDamageItem(
        items, [](const DamageItem& i) { return i.key.type == kDamageDirIndex && i.name == "file-10"; });
    const std::uint64_t file10 = loadLe64(pristineBytes.data() + index10.dataAt);
    const DamageItem& inline10 = findDamageItem(items, [&](const DamageItem& i) {
        return i.key.objectid == file10 && i.key.type == kDamageExtentData;
    });
    ASSERT_GT(inline10.size, 21u + 40u) << "file-10 is stored inline";
    // The leaf of file-10's inline data, its item table zeroed from its last
    // file extent item on: that file's data is lost, the files whose items come
    // before it are read from the items kept.
    const std::uint64_t cutLeaf = inline10.leaf;
    const std::uint64_t cutAt = inline10.leafAt;
    const std::uint32_t allItems = inline10.count;
    // Each inode's path, from the index items of the folders above it.
    std::map<std::uint64_t, std::pair<std::uint64_t, std::string>> parentOf;
    for (const DamageItem& i : items)
        if (i.key.type == kDamageDirIndex)
            parentOf[loadLe64(pristineBytes.data() + i.dataAt)] = {i.key.objectid, i.name};
    const std::function<std::string(std::uint64_t)> pathOf = [&](std::uint64_t inode) -> std::string {
        const auto& [parent, name] = parentOf.at(inode);
        return parentOf.contains(parent) ? pathOf(parent) + "/" + name : name;
    };
    std::map<std::uint64_t, std::string> nameOf;
    for (const auto& [inode, parent] : parentOf) nameOf[inode] = pathOf(inode);
    const auto inodeOf = [&](const std::string& path) {
        for (const auto& [inode, name] : nameOf)
            if (name == path) return inode;
        throw std::runtime_error("no inode for " + path);
    };
    const auto dirItem = [&](std::uint8_t type, std::uint64_t parent,
                             const std::string& name) -> const DamageItem& {
        return findDamageItem(items, [&](const DamageItem& i) {
            return i.key.type == type && i.key.objectid == parent && i.name == name;
        });
    };
    const std::uint64_t rootInode = parentOf.at(inodeOf("many")).first;
    const std::uint64_t outerInode = inodeOf("outer");
    const std::uint64_t innerInode = inodeOf("outer/inner");
    const std::uint64_t outerFileInode = inodeOf("outer/o-0");
    const DamageItem& outerIndex = dirItem(kDamageDirIndex, rootInode, "outer");
    const DamageItem& outerName = dirItem(kDamageDirItem, rootInode, "outer");
    const std::uint64_t manyInode = inodeOf("many");
    const DamageItem& manyInodeItem = findDamageItem(items, [&](const DamageItem& i) {
        return i.key.objectid == manyInode && i.key.type == kDamageInodeItem;
    });
    std::vector<const DamageItem*> extentItems;
    for (const DamageItem& i : items)
        if (i.leaf == cutLeaf && i.key.type == kDamageExtentData) extentItems.push_back(&i);
    ASSERT_GE(extentItems.size(), 2u) << "the leaf holds the data of several files";
    const std::uint32_t keptItems = extentItems.back()->index;
    const std::string lostFile = nameOf.at(extentItems.back()->key.objectid);
    const std::string keptFile = nameOf.at(extentItems[extentItems.size() - 2]->key.objectid);

    // The one leaf of the root tree and of the chunk tree, each with a byte of
    // its free space between the item table and the items' data: changed, only
    // the leaf's checksum fails.
    FileImageSource plain(pristine.string());
    btrfs::Filesystem internals(plain, test::wholeImage(pristine));
    const auto freeByteOf = [&](std::uint64_t leaf) -> std::uint64_t {
        const auto& c = internals.chunk(leaf, nodeSize, 0x6, "tree block");
        const std::uint64_t at = leaf - c.logicalStart + c.stripes.at(0);
        EXPECT_EQ(static_cast<std::uint8_t>(pristineBytes[at + 100]), 0) << leaf << " is a leaf";
        const std::uint32_t count = loadLe32(pristineBytes.data() + at + 96);
        const std::uint32_t lowest = loadLe32(pristineBytes.data() + at + 101 + 25 * (count - 1) + 17);
        EXPECT_GT(lowest, 25 * count + 64) << leaf << " has free space";
        return at + 101 + 25 * count + 32;
    };
    const std::uint64_t topInode = inodeOf("top.bin");
    const DamageItem& topExtent = findDamageItem(items, [&](const DamageItem& i) {
        return i.key.objectid == topInode && i.key.type == kDamageExtentData;
    });
    // The root folder's last index item.
    const DamageItem* rootLastIndex = nullptr;
    for (const DamageItem& i : items)
        if (i.key.objectid == rootInode && i.key.type == kDamageDirIndex) rootLastIndex = &i;
    ASSERT_NE(rootLastIndex, nullptr);
    ASSERT_GT(rootLastIndex->index, 0u);
    // The items of small.txt, outer/o-3 and outer/o-1.
    const std::uint64_t smallInode = inodeOf("small.txt");
    const DamageItem& smallInodeItem = findDamageItem(items, [&](const DamageItem& i) {
        return i.key.objectid == smallInode && i.key.type == kDamageInodeItem;
    });
    const DamageItem& o3Index = dirItem(kDamageDirIndex, outerInode, "o-3");
    const DamageItem& o3Name = dirItem(kDamageDirItem, outerInode, "o-3");
    const std::uint64_t o0Inode = inodeOf("outer/o-0");
    const DamageItem& o1Index = dirItem(kDamageDirIndex, outerInode, "o-1");
    const DamageItem& o1Name = dirItem(kDamageDirItem, outerInode, "o-1");
    const std::uint64_t rootLeaf = loadLe64(pristineBytes.data() + 65'536 + 80);
    const std::uint64_t chunkLeaf = loadLe64(pristineBytes.data() + 65'536 + 88);
    const std::uint64_t rootFreeByte = freeByteOf(rootLeaf);
    const std::uint64_t chunkFreeByte = freeByteOf(chunkLeaf);
    const auto leafText = [](std::uint64_t leaf) {
        return regexQuoted("the tree leaf at logical address " + std::to_string(leaf) +
                           ", which fails its checksum");
    };
    const auto resum = [&](std::uint64_t leafAt) {
        return [leafAt, &nodeSize](std::fstream& f) {
            std::string b(nodeSize, '\0');
            f.seekg(static_cast<std::streamoff>(leafAt));
            f.read(b.data(), nodeSize);
            storeLe32(b.data(), crc32c(b.data() + 32, nodeSize - 32));
            f.seekp(static_cast<std::streamoff>(leafAt));
            f.write(b.data(), 4);
        };
    };
    const std::function<void(std::fstream&)> none = [](std::fstream&) {};
    // A directory item's location set to `inode`; with `leafAt`, its leaf's checksum made good.
    const auto setLocation = [&](std::uint64_t at, std::uint64_t inode, std::optional<std::uint64_t> leafAt) {
        return [at, inode, leafAt, resum](std::fstream& f) {
            std::string b(8, '\0');
            storeLe64(b.data(), inode);
            f.seekp(static_cast<std::streamoff>(at));
            f.write(b.data(), 8);
            if (leafAt) resum (*leafAt)(f);
        };
    };
    const auto disagreement = [](std::uint64_t index, std::uint64_t name, std::uint64_t taken) {
        return "the Btrfs index item of outer names inode " + std::to_string(index) +
               " and its name item inode " + std::to_string(name) + "; inode " + std::to_string(taken) +
               ", whose back reference names the entry, is listed";
    };
    // One item taken out of a leaf as the filesystem would: the headers after it
    // move up, the data of those items moves to close the gap, the count drops
    // and the checksum is made good.
    const auto removeItem = [&](std::uint64_t leafAt, std::uint32_t index) {
        return [leafAt, index, &nodeSize](std::fstream& f) {
            std::string b(nodeSize, '\0');
            f.seekg(static_cast<std::streamoff>(leafAt));
            f.read(b.data(), nodeSize);
            char* table = b.data() + 101;
            const std::uint32_t count = loadLe32(b.data() + 96);
            const auto offsetOf = [&](std::uint32_t i) { return loadLe32(table + 25 * i + 17); };
            const std::uint32_t removedAt = offsetOf(index);
            const std::uint32_t removedSize = loadLe32(table + 25 * index + 21);
            const std::uint32_t lowest = offsetOf(count - 1);
            std::memmove(table + lowest + removedSize, table + lowest, removedAt - lowest);
            for (std::uint32_t i = index + 1; i < count; ++i)
                storeLe32(table + 25 * i + 17, offsetOf(i) + removedSize);
            std::memmove(table + 25 * index, table + 25 * (index + 1), 25 * (count - 1 - index));
            std::memset(table + 25 * (count - 1), 0, 25);
            storeLe32(b.data() + 96, count - 1);
            storeLe32(b.data(), crc32c(b.data() + 32, nodeSize - 32));
            f.seekp(static_cast<std::streamoff>(leafAt));
            f.write(b.data(), nodeSize);
        };
    };
    const std::string inodeLostLine =
        "Btrfs entry many is listed from its directory items; its own inode item cannot be read \\(Btrfs "
        "directory references a missing inode\\), so its times and mode are unknown";
    const struct Row {
        const char* name;
        std::uint64_t at;  // image offset of the edit
        std::size_t length;
        std::uint8_t flip;  // the first byte's bits changed; 0: the whole range zeroed
        std::function<void(std::fstream&)> after;
        std::set<std::string> notIntact;            // at least these are read, not intact
        std::vector<std::string> lines;             // issue lines (regular expressions)
        std::optional<bool> lists40 = true;         // many/file-40 is listed (nullopt: either)
        std::set<std::string> partialFolders = {};  // catalogued partial (paths; "" the root)
        bool listsAll = false;                      // every file of the source is listed
        std::set<std::string> peerReads = {};       // btrfs restore writes these with their bytes
        std::set<std::string> intact = {};          // read intact
    } rows[] = {
        // The name item of file-40 lies in a leaf that passes its checksum: it
        // supplies the entry, and confirms the index items of the damaged leaf.
        {"a directory index item zeroed",
         index40.dataAt,
         index40.size,
         0,
         none,
         {},
         {"damaged Btrfs directory entry in many \\(entry " + std::to_string(index40.key.offset) +
              " skipped: invalid Btrfs directory entry\\)",
          "entries of many listed from their Btrfs name items, their index items being damaged or lost: 1",
          "Btrfs tree leaf at logical address " + std::to_string(index40.leaf) +
              " fails its checksum; its items are used as found"}},
        {"a directory index item zeroed, its leaf's checksum made good",
         index40.dataAt,
         index40.size,
         0,
         resum(index40.leafAt),
         {},
         {"damaged Btrfs directory entry in many \\(entry " + std::to_string(index40.key.offset) +
              " skipped: invalid Btrfs directory entry\\)",
          "entries of many listed from their Btrfs name items, their index items being damaged or lost: 1"}},
        {"inline data changed",
         inline10.dataAt + 21 + 5,
         1,
         0x20,
         none,
         {"many/file-10"},
         {"Btrfs entry many/file-10 is read through " + leafText(inline10.leaf) +
          "; it is not called intact"}},
        // An index item that names a folder for a file costs that entry alone.
        {"a directory index item's type contradicts its inode",
         index40.dataAt + 29,
         1,
         0x03,
         resum(index40.leafAt),
         {},
         {"damaged Btrfs directory entry in many \\(entry " + std::to_string(index40.key.offset) +
          " skipped: Btrfs directory entry type contradicts its inode\\)"},
         false},
        // The root item of the file tree places every file of it.
        {"the root tree's leaf fails its checksum",
         rootFreeByte,
         1,
         0x20,
         none,
         {"top.bin", "small.txt", "many/file-00"},
         {"Btrfs tree leaf at logical address " + std::to_string(rootLeaf) +
              " fails its checksum; its items are used as found",
          "Btrfs entry / is read through " + leafText(rootLeaf) + "; it is not called intact"}},
        // The chunk items that map file data come from the chunk tree alone;
        // inline data does not go through them.
        {"the chunk tree's leaf fails its checksum",
         chunkFreeByte,
         1,
         0x20,
         none,
         {"top.bin"},
         {"Btrfs tree leaf at logical address " + std::to_string(chunkLeaf) +
              " fails its checksum; its items are used as found",
          "Btrfs entry top.bin is read through a chunk item in a tree leaf that fails its checksum; it is "
          "not called intact"}},
        {"the end of a leaf's item table zeroed",
         cutAt + 101 + 25 * keptItems,
         25 * (allItems - keptItems),
         0,
         none,
         {keptFile, lostFile},
         {"Btrfs tree leaf at logical address " + std::to_string(cutLeaf) + " fails its checksum; " +
              std::to_string(keptItems) + " of its " + std::to_string(allItems) +
              " items hold together and are used as found, the others are lost",
          "Btrfs entry " + keptFile + " is read through " + leafText(cutLeaf) + "; it is not called intact",
          "Btrfs entry " + lostFile + " is read through " + leafText(cutLeaf) +
              "( and lost items)?; it is not called intact"}},
        // An index item that locates a folder at its own child would list that
        // child's entries in its place: its name item and the folder's own back
        // reference settle it.
        {"a directory index item locates a folder at its child",
         outerIndex.dataAt,
         8,
         0,
         setLocation(outerIndex.dataAt, innerInode, std::nullopt),
         {},
         {disagreement(innerInode, outerInode, outerInode)},
         true,
         {""},
         true},
        {"a directory index item locates a folder at its child, its leaf's checksum made good",
         outerIndex.dataAt,
         8,
         0,
         setLocation(outerIndex.dataAt, innerInode, outerIndex.leafAt),
         {},
         {disagreement(innerInode, outerInode, outerInode)},
         true,
         {""},
         true},
        // The name item is the one that is wrong: the index item's back reference confirms it.
        {"a directory name item locates a folder at its child, its leaf's checksum made good",
         outerName.dataAt,
         8,
         0,
         setLocation(outerName.dataAt, innerInode, outerName.leafAt),
         {},
         {disagreement(outerInode, innerInode, outerInode)},
         true,
         {""},
         true},
        // Neither location has a back reference naming the entry: the name
        // item's is taken, and here its inode (a file) contradicts its type.
        {"both directory items of a folder locate it elsewhere, their leaves' checksums made good",
         outerIndex.dataAt,
         8,
         0,
         [&](std::fstream& f) {
             setLocation(outerIndex.dataAt, innerInode, std::nullopt)(f);
             setLocation(outerName.dataAt, outerFileInode, std::nullopt)(f);
             resum(outerIndex.leafAt)(f);
             resum(outerName.leafAt)(f);
         },
         {},
         {"the Btrfs index item of outer names inode " + std::to_string(innerInode) +
              " and its name item inode " + std::to_string(outerFileInode) + "; inode " +
              std::to_string(outerFileInode) + " is listed, no back reference settling which is the entry",
          "damaged Btrfs directory entry in / \\(entry " + std::to_string(outerIndex.key.offset) +
              " skipped: Btrfs directory entry type contradicts its inode\\)"},
         true,
         {""}},
        // A leaf whose item count reads 0: its item table still holds together,
        // and many's name items in a leaf that passes its checksum confirm its
        // index items there.
        {"the item count of the leaf of many's index items zeroed",
         index40.leafAt + 96,
         4,
         0,
         none,
         {},
         {"Btrfs tree leaf at logical address " + std::to_string(index40.leaf) +
          " fails its checksum and records 0 items; the [0-9]+ items its item table holds together are used "
          "as "
          "found(, others may be lost)?"},
         true,
         {},
         true},
        // ... and one whose item table does not hold together either: what the
        // listing of many met there is named, with the folder.
        {"the item count and the first item header of the leaf of many's index items destroyed",
         index40.leafAt + 96,
         5 + 25,
         0,
         [&](std::fstream& f) {
             const std::string junk(25, '\xEE');
             f.seekp(static_cast<std::streamoff>(index40.leafAt + 101));
             f.write(junk.data(), 25);
         },
         {},
         {"Btrfs tree block at logical address " + std::to_string(index40.leaf) +
              " cannot be used \\(Btrfs tree block checksum mismatch\\)",
          "entries of many in Btrfs tree block at logical address " + std::to_string(index40.leaf) +
              " are not listed \\(Btrfs tree block checksum mismatch\\)"},
         std::nullopt,
         {"many"}},
        // A folder whose inode item went with the damaged part of a leaf's item
        // table is listed from its directory items ...
        {"the item header of many's inode item zeroed",
         manyInodeItem.leafAt + 101 + 25 * manyInodeItem.index,
         25,
         0,
         none,
         {},
         {inodeLostLine},
         true,
         {"many"},
         true},
        // ... as is one whose inode item is gone from a leaf that passes its
        // checksum, which btrfs restore reads too.
        {"many's inode item removed from its leaf, its checksum made good",
         manyInodeItem.leafAt,
         0,
         0,
         removeItem(manyInodeItem.leafAt, manyInodeItem.index),
         {},
         {inodeLostLine},
         true,
         {"many"},
         true,
         {"many/file-00", "many/file-40", "many/file-79", "outer/inner/i-11"}},
        // A leaf that matches its checksum but not its structure is read as one
        // that fails its checksum: the items that hold together are used, and
        // the name item of the index item left out lists its entry.
        {"one index item of the root folder out of order, its leaf's checksum made good",
         rootLastIndex->leafAt + 101 + 25 * rootLastIndex->index + 9,
         8,
         0,
         resum(rootLastIndex->leafAt),
         {"top.bin", "small.txt"},
         {"Btrfs tree leaf at logical address " + std::to_string(rootLastIndex->leaf) +
              " fails its checks \\(Btrfs leaf keys are not ascending\\); " +
              std::to_string(rootLastIndex->count - 1) + " of its " + std::to_string(rootLastIndex->count) +
              " items hold together and are used as found, the others are lost",
          "entries of / listed from their Btrfs name items, their index items being damaged or lost: 1"},
         true,
         {""},
         true},
        // Items cut off by a lowered count, the leaf's checksum made good: what
        // the folder's inode counts of its names, and a file's inode of its
        // allocated bytes, tell what went.
        {"the item count of the leaf of many's index items halved, its checksum made good",
         index40.leafAt + 96,
         0,
         0,
         [&](std::fstream& f) {
             std::string count(4, '\0');
             storeLe32(count.data(), index40.count / 2);
             f.seekp(static_cast<std::streamoff>(index40.leafAt + 96));
             f.write(count.data(), 4);
             resum(index40.leafAt)(f);
         },
         {},
         {},
         std::nullopt,
         {"many"}},
        // A folder's size counts its names twice: one whose items are both
        // gone leaves the listing short of it.
        {"both directory items of outer/o-3 taken out of their leaves, their checksums made good",
         o3Index.leafAt,
         0,
         0,
         [&](std::fstream& f) {
             // The index item first: in one leaf it follows the name item.
             removeItem(o3Index.leafAt, o3Index.index)(f);
             removeItem(o3Name.leafAt, o3Name.index)(f);
         },
         {},
         {"entries of outer are not listed: its Btrfs inode counts 20 bytes of names, the 5 entries listed "
          "hold 17"},
         true,
         {"outer"}},
        {"the item count of the leaf of top.bin's extent item cut before it, its checksum made good",
         topExtent.leafAt + 96,
         0,
         0,
         [&](std::fstream& f) {
             std::string count(4, '\0');
             storeLe32(count.data(), topExtent.index);
             f.seekp(static_cast<std::streamoff>(topExtent.leafAt + 96));
             f.write(count.data(), 4);
             resum(topExtent.leafAt)(f);
         },
         {"top.bin"},
         {"Btrfs entry top.bin lacks the file extent items of 20480 of the 20480 bytes its inode counts as "
          "allocated; the ranges no extent item covers are lost"},
         std::nullopt},
        // An extent item that cannot hold costs its file, which is named.
        {"top.bin's extent item of impossible length, its leaf failing its checksum",
         topExtent.dataAt + 45,
         1,
         0x01,
         none,
         {},
         {"Btrfs entry top.bin cannot be read \\(invalid Btrfs file extent geometry\\); it is listed and not "
          "read"}},
        // A regular file's mode turned into a FIFO's in a leaf that fails its
        // checksum: listed and not read, and named.
        {"small.txt's inode mode turned to a FIFO's, its leaf failing its checksum",
         smallInodeItem.dataAt + 53,
         1,
         0x91,
         none,
         {},
         {"Btrfs entry small.txt is read through the tree leaf at logical address " +
          std::to_string(smallInodeItem.leaf) + ", which fails its checksum; it is not called intact"}},
        // Both directory items of a name locate another file's inode: that
        // inode's own back reference names the other name.
        {"both directory items of outer/o-1 locate outer/o-0's inode, their leaves' checksums made good",
         o1Index.dataAt,
         8,
         0,
         [&](std::fstream& f) {
             setLocation(o1Index.dataAt, o0Inode, o1Index.leafAt)(f);
             setLocation(o1Name.dataAt, o0Inode, o1Name.leafAt)(f);
         },
         {"outer/o-1"},
         {"Btrfs entry outer/o-1 is read through directory items locating inode " + std::to_string(o0Inode) +
          ", whose back references name other entries; it is not called intact"},
         true,
         {"outer"},
         true,
         {},
         {"outer/o-0", "outer/o-2"}},
    };
    test::TempDir scratch;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path copy =
            test::editedCopy(scratch.path(), pristine, "damaged.img", row.at, row.length, [&](std::byte* b) {
                if (row.flip == 0)
                    std::fill(b, b + row.length, std::byte{0});
                else
                    b[0] ^= std::byte{row.flip};
            });
        {
            std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
            row.after(f);
        }
        const auto theirs = restoredBytes(copy);
        FileImageSource image(copy.string());
        BtrfsReader reader(image, test::wholeImage(copy));
        std::map<std::string, ImageFile> all;
        std::map<std::string, std::string> failures;
        test::walkTree(reader, reader.find(""), all, &failures);
        std::map<std::string, std::string> ours;
        std::set<std::string> notIntact;
        for (const auto& [path, f] : all) {
            if (f.directory || !f.unsupportedReason.empty()) continue;
            FileLayout layout;
            try {
                layout = reader.layout(f);
            } catch (const ToolError&) {
                continue;
            }
            ours[path] = extractedBytes(image, layout, f.size);
            if (layout.state == FileState::intact) {
                EXPECT_EQ(ours[path], source(path)) << path << " is called intact";
            } else {
                notIntact.insert(path);
            }
            if (layout.state == FileState::partial && layout.gaps.empty()) {
                EXPECT_EQ(layout.detail.rfind("read through ", 0), 0u) << path << ": " << layout.detail;
            }
        }
        // A file the peer writes with its own bytes we read alike; one it writes
        // otherwise (empty, when it could not read its extents) we do not call intact.
        for (const auto& [path, bytes] : theirs) {
            if (bytes != source(path)) continue;
            EXPECT_EQ(ours.contains(path) ? ours[path] : "(not read)", bytes)
                << path << " is read by btrfs restore";
        }
        if (row.lists40) {
            EXPECT_EQ(ours.contains("many/file-40"), *row.lists40);
        }
        // Nothing is listed at a path the source does not hold.
        for (const auto& [path, f] : all) EXPECT_TRUE(fs::exists(dir / "src" / path)) << path << " is listed";
        for (const std::string& path : row.peerReads)
            EXPECT_EQ(theirs.contains(path) ? theirs.at(path) : "(not written)", source(path))
                << path << " is written by btrfs restore";
        if (row.listsAll) {
            for (const auto& it : fs::recursive_directory_iterator(dir / "src"))
                EXPECT_TRUE(all.contains(it.path().lexically_relative(dir / "src").string()))
                    << it.path() << " is not listed";
        }
        for (const std::string& folder : row.partialFolders) {
            const ImageFile listedFolder = folder.empty() ? reader.find("") : all.at(folder);
            const FileLayout state = reader.layout(listedFolder);
            EXPECT_EQ(state.state, FileState::partial) << "folder " << folder;
            EXPECT_FALSE(state.detail.empty()) << "folder " << folder;
        }
        for (const std::string& path : row.notIntact) EXPECT_TRUE(notIntact.contains(path)) << path;
        for (const std::string& path : row.intact)
            EXPECT_TRUE(ours.contains(path) && !notIntact.contains(path)) << path << " is not read intact";
        const auto issues = reader.volumeIssues();
        for (const std::string& line : row.lines)
            EXPECT_TRUE(hasLine(issues, line)) << line << "\n" << ::testing::PrintToString(issues);
        // Every file of the source that is not read intact is named, or its folder is.
        for (const auto& it : fs::recursive_directory_iterator(dir / "src")) {
            if (it.is_directory()) continue;
            const std::string path = it.path().lexically_relative(dir / "src").string();
            if (ours.contains(path) && !notIntact.contains(path)) continue;
            const std::string folder =
                path.find('/') == std::string::npos ? "/" : path.substr(0, path.find('/'));
            const bool named = std::any_of(issues.begin(), issues.end(), [&](const std::string& s) {
                return s.find(" " + path + " ") != std::string::npos ||
                       s.find(" " + folder + " ") != std::string::npos ||
                       s.find(" " + path + ";") != std::string::npos ||
                       s.find(" " + folder + ";") != std::string::npos;
            });
            EXPECT_TRUE(named) << path << " is not read intact and no line names it or its folder\n"
                               << ::testing::PrintToString(issues);
        }
        // An entry of the source that is not listed lies in a listed folder that
        // is not intact, and a line names it or a folder on its path.
        for (const auto& it : fs::recursive_directory_iterator(dir / "src")) {
            const std::string path = it.path().lexically_relative(dir / "src").string();
            if (all.contains(path)) continue;
            std::string above = path;
            do above = above.find('/') == std::string::npos ? "" : above.substr(0, above.rfind('/'));
            while (!above.empty() && !all.contains(above));
            if (failures.contains(above)) continue;  // a folder that cannot be listed is not called intact
            const FileLayout folder = reader.layout(above.empty() ? reader.find("") : all.at(above));
            EXPECT_NE(folder.state, FileState::intact)
                << path << " is absent and its folder /" << above << " is intact";
            std::vector<std::string> onPath{"/", path};
            for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
                onPath.push_back(path.substr(0, at));
            const bool named = std::any_of(onPath.begin(), onPath.end(), [&](const std::string& on) {
                return std::any_of(issues.begin(), issues.end(), [&](const std::string& line) {
                    return line.find(" " + on + " ") != std::string::npos ||
                           line.find(" " + on + ";") != std::string::npos ||
                           line.find(" " + on + ":") != std::string::npos;
                });
            });
            EXPECT_TRUE(named) << path << " is absent and no line names it or a folder above it\n"
                               << ::testing::PrintToString(issues);
        }
    }
}

// DUP metadata: a copy of a leaf that fails its checksum, or matches it but
// fails a check of its structure, is damaged, and its other copy is read, as
// btrfs restore reads it, with a line naming the copy passed over; what the
// copy read holds, having passed every check, stays intact. Only when every
// copy fails is the leaf read for the items that hold together.
TEST(BtrfsDamage, ALeafCopyThatFailsItsStructureChecksGivesWayToItsMirror) {
    const fs::path dir = damageFixture();
    const fs::path pristine = dir / "dup.img";
    std::uint32_t nodeSize = 0;
    const auto items = damageTreeItems(pristine, nodeSize);
    const DamageItem& index40 = findDamageItem(
        items, [](const DamageItem& i) { return i.key.type == kDamageDirIndex && i.name == "file-40"; });
    ASSERT_GT(index40.index, 1u);
    std::vector<std::uint64_t> copies;
    std::uint64_t chunkStart = 0, chunkLength = 0;
    {
        FileImageSource plain(pristine.string());
        btrfs::Filesystem internals(plain, test::wholeImage(pristine));
        const auto& c = internals.chunk(index40.leaf, nodeSize, 0x6, "tree block");
        for (const std::uint64_t stripe : c.stripes) copies.push_back(index40.leaf - c.logicalStart + stripe);
        chunkStart = c.stripes.front();
        chunkLength = c.length;
    }
    ASSERT_EQ(copies.size(), 2u);
    ASSERT_EQ(copies[0], index40.leafAt);
    const std::uint64_t header = 101 + 25 * std::uint64_t{index40.index};
    const auto source = [&](const std::string& path) { return test::readFile(dir / "src" / path); };
    // The line of blocks read through their second copy.
    const auto throughMirror = [&](const std::string& count, const std::string& first,
                                   const std::string& why) {
        return count +
               " Btrfs tree blocks read through another copy, an earlier copy failing its checks \\(first: "
               "logical address " +
               first + ", its copy at byte [0-9]+: " + why + "\\)";
    };
    const std::string leaf40 = std::to_string(index40.leaf);
    const std::string atLeaf40 = std::string("Btrfs tree block checksum mismatch");
    const struct {
        const char* name;
        std::function<void(char* leaf)> edit;  // of the leaf's bytes; its checksum is made good after
        std::size_t copiesEdited;
        bool mirrorServes;
        std::vector<std::string> lines;  // issue lines (regular expressions)
        bool zeroFirstCopy = false;      // every block of the chunk's first copy zeroed, in place of `edit`
    } rows[] = {
        {"a key out of order",
         [&](char* b) { storeLe64(b + header + 9, 0); },
         1,
         true,
         {throughMirror("1", leaf40, "Btrfs leaf keys are not ascending")}},
        {"an item's data past the block",
         [&](char* b) { storeLe32(b + header + 17, nodeSize); },
         1,
         true,
         {throughMirror("1", leaf40, ".*")}},
        {"an item count past the block",
         [&](char* b) { storeLe32(b + 96, 0xFFFF); },
         1,
         true,
         {throughMirror("1", leaf40, ".*")}},
        {"the whole first copy of the metadata zeroed",
         [](char*) {},
         0,
         true,
         {throughMirror("[0-9]+", "[0-9]+", atLeaf40)},
         true},
        // Every copy fails: the items that hold together are used, and named.
        {"a key out of order in every copy",
         [&](char* b) { storeLe64(b + header + 9, 0); },
         2,
         false,
         {"Btrfs tree leaf at logical address " + std::to_string(index40.leaf) +
              " fails its checks \\(Btrfs leaf keys are not ascending\\); [0-9]+ of its [0-9]+ items hold "
              "together and are used as found, the others are lost",
          "Btrfs entry many is read through the tree leaf at logical address " +
              std::to_string(index40.leaf) +
              ", which fails its checks \\(Btrfs leaf keys are not ascending\\)( and lost items)?; it is not "
              "called intact"}},
    };
    test::TempDir scratch;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path copy = scratch / "dup-damaged.img";
        mustRun({"cp", "--sparse=always", pristine.string(), copy.string()});
        {
            std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
            if (row.zeroFirstCopy) {
                const std::string zeros(chunkLength, '\0');
                f.seekp(static_cast<std::streamoff>(chunkStart));
                f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
            }
            for (std::size_t k = 0; k < row.copiesEdited; ++k) {
                std::string b(nodeSize, '\0');
                f.seekg(static_cast<std::streamoff>(copies[k]));
                f.read(b.data(), nodeSize);
                row.edit(b.data());
                storeLe32(b.data(), crc32c(b.data() + 32, nodeSize - 32));
                f.seekp(static_cast<std::streamoff>(copies[k]));
                f.write(b.data(), nodeSize);
            }
        }
        const auto theirs = restoredBytes(copy);
        FileImageSource image(copy.string());
        BtrfsReader reader(image, test::wholeImage(copy));
        std::map<std::string, ImageFile> all;
        test::walkTree(reader, reader.find(""), all);
        const auto issues = reader.volumeIssues();
        for (const auto& it : fs::recursive_directory_iterator(dir / "src")) {
            const std::string path = it.path().lexically_relative(dir / "src").string();
            ASSERT_TRUE(all.contains(path)) << path << " is not listed";
            if (it.is_directory()) continue;
            const FileLayout layout = reader.layout(all.at(path));
            const std::string ours = extractedBytes(image, layout, all.at(path).size);
            EXPECT_EQ(ours, source(path)) << path;
            if (row.mirrorServes) {
                EXPECT_EQ(layout.state, FileState::intact) << path << ": " << layout.detail;
            }
            if (theirs.contains(path) && theirs.at(path) == source(path)) continue;
            EXPECT_FALSE(row.mirrorServes) << path << " is not written by btrfs restore";
        }
        if (row.mirrorServes) {
            EXPECT_EQ(issues.size(), 1u) << ::testing::PrintToString(issues);
            EXPECT_EQ(reader.layout(all.at("many")).state, FileState::intact);
        } else {
            EXPECT_EQ(reader.layout(all.at("many")).state, FileState::partial);
        }
        for (const std::string& line : row.lines)
            EXPECT_TRUE(hasLine(issues, line)) << line << "\n" << ::testing::PrintToString(issues);
    }
}

}  // namespace
}  // namespace btrfs_damage
}  // namespace tvn
