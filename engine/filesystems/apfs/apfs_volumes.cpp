/*
 * Opens the container's volumes and answers path, listing and attribute lookups from their
 * file-system trees. readVolumeTable() fills volumes_ and keeps a volume that fails its checks,
 * together with the reason. An ImageFile id packs slot and inode number; volumeOf() splits it, and
 * fsRange() visits the tree records for one identifier and kind. inode(), findXattr() and
 * listDirectory() are built on fsRange(). entryFor() describes each listed file and turns a
 * ToolError into that entry's reason, so that one bad file does not spoil the folder. find()
 * resolves a path through list().
 */
#include <algorithm>
#include <cstring>
#include <set>

#include "filesystems/apfs/apfs_internal.h"
#include "filesystems/common/path_resolver.h"
#include "filesystems/common/portable_name.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

namespace {

constexpr std::uint32_t kVolumeMagic = 0x42535041;  // "APSB"
constexpr std::uint32_t kKindRoot = 2;
constexpr std::uint32_t kKindNode = 3;
constexpr std::uint32_t kKindOmap = 11;
constexpr std::uint32_t kKindVolume = 13;
constexpr std::uint32_t kSubtypeFsTree = 14;
constexpr std::uint32_t kRecordInode = 3;
constexpr std::uint32_t kRecordXattr = 4;
constexpr std::uint32_t kRecordDirectory = 9;
constexpr std::uint64_t kIncompatCaseInsensitive = 0x1;
constexpr std::uint64_t kIncompatNormalizationInsensitive = 0x8;
constexpr std::uint64_t kIncompatIncompleteRestore = 0x10;
constexpr std::uint64_t kIncompatSealed = 0x20;
constexpr std::uint64_t kIncompatSecondaryRoot = 0x100;
constexpr std::uint64_t kOmapTransitionFlags = 0x2 | 0x4 | 0x8;
// The container root has no inode, so all ones stands for it. Its top byte would be slot 255,
// while slots end at 99, so it cannot clash with a real entry.
constexpr std::uint64_t kRootId = ~std::uint64_t{0};
// Ids hold the slot in the top 8 bits and the inode number in the low 56: slot 2 with inode 18
// gives 0x0200000000000012.
constexpr std::uint64_t kInodeMask = (std::uint64_t{1} << 56) - 1;
constexpr std::uint64_t kRootInode = 2;
constexpr std::uint64_t kPrivateDirectoryInode = 3;
// These limits bound the work on damaged trees and paths. Passing one throws, except for
// kMaxInodes, where inode() empties its cache and goes on.
constexpr std::size_t kMaxTreeNodes = 65'536;
constexpr std::size_t kMaxInodes = 100'000;
constexpr std::size_t kMaxDirectoryEntries = 100'000;
constexpr std::size_t kMaxDepth = 64;
constexpr std::uint16_t kXattrStream = 0x1;
constexpr std::uint16_t kXattrEmbedded = 0x2;
constexpr std::uint8_t kFieldDataStream = 8;
constexpr std::uint8_t kFieldSparseBytes = 13;
constexpr const char* kNameFailure = "unrepresentable APFS name";

// (identifier, kind) of a file-system key; the caller checked 8 bytes.
std::pair<std::uint64_t, std::uint32_t> keyHeader(std::span<const std::byte> key) {
    // The top 4 bits are the record kind and the low 60 the identifier: 0x3000000000000002 gives
    // {2, 3}, the inode record of a volume's root folder. Pairs compare by identifier first and
    // then by kind, the order that fsRange() relies on.
    const std::uint64_t header = loadLe64(key.data());
    return {header & ((std::uint64_t{1} << 60) - 1), static_cast<std::uint32_t>(header >> 60)};
}

// Folds A to Z only; the bytes of a multi-byte UTF-8 character pass through unchanged.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void apfs::Filesystem::readVolumeTable() {
    // The superblock has 100 slots of 8 bytes, and a 0 marks an empty one. Empty slots are
    // skipped, so a volume's slot can differ from its index in volumes_.
    for (std::uint32_t slot = 0; slot < 100; ++slot) {
        const std::uint64_t id =
            loadLe64(superblock_.data() + container::kVolumeIdentifiers + 8 * std::size_t{slot});
        if (id == 0) continue;
        Volume v;
        v.volumeId = id;
        v.slot = slot;
        // A stand-by name for a volume that fails before readVolume() gets to its real one. An
        // encrypted volume still shows its own name, because the name is set ahead of the
        // encryption check.
        v.name = "volume " + std::to_string(slot);
        try {
            readVolume(v);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& e) {
            v.reason = e.what();
        }
        volumes_.push_back(std::move(v));
    }
    // Volume names become the top-level folders, so they have to differ. Two volumes named Data in
    // slots 0 and 3 become "Data (volume 0)" and "Data (volume 3)"; counting beforehand gives both
    // a suffix, not just the second.
    std::map<std::string, int> counts;
    for (const Volume& v : volumes_) ++counts[v.name];
    for (Volume& v : volumes_)
        if (counts[v.name] > 1) v.name += " (volume " + std::to_string(v.slot) + ")";
    // A suffixed name can still equal the real name of a third volume. Paths would then be
    // ambiguous, so the whole table is refused.
    std::set<std::string> names;
    for (const Volume& v : volumes_)
        if (!names.insert(v.name).second) throw ToolError("duplicate APFS volume names");
}

// Throws at the first check that fails, leaving in v what was set so far; readVolumeTable() stores
// the message as the volume's reason.
void apfs::Filesystem::readVolume(Volume& v) {
    // The volume identifier is virtual, so the container's object map supplies the block, and the
    // object there must bear that same identifier.
    const OmapValue mapping = omapLookup(omapRoot_, v.volumeId);
    if (mapping.size != blockSize_) throw ToolError("APFS volume superblock has an unexpected size");
    const Bytes sb = object(mapping.block, kKindVolume, v.volumeId);
    const std::byte* p = sb->data();
    if (loadLe32(p + volumeSuperblock::kMagic) != kVolumeMagic)
        throw ToolError("APFS volume superblock magic is missing");
    const auto* nameBytes = p + volumeSuperblock::kName;
    const auto* nameEnd = nameBytes + volumeSuperblock::kNameBytes;
    // The search stays inside the fixed name field, so a name without a terminator is refused
    // instead of running on into the next fields.
    const auto* nul = std::find(nameBytes, nameEnd, std::byte{0});
    if (nul == nameEnd) throw ToolError("APFS volume name is not terminated");
    v.name = portableName(nameBytes, static_cast<std::size_t>(nul - nameBytes), kNameFailure);

    const std::uint64_t incompat = loadLe64(p + volumeSuperblock::kIncompatibleFeatures);
    // The flag marks the unencrypted state, so it is the absence of the bit that means encrypted.
    if ((loadLe64(p + volumeSuperblock::kFlags) & volumeSuperblock::kUnencrypted) == 0)
        throw ToolError("APFS encrypted volume; not opened");
    if (incompat & kIncompatSealed)
        throw ToolError("APFS sealed system volumes use hashed B-trees that this reader does not read");
    if (incompat & kIncompatIncompleteRestore)
        throw ToolError("APFS volume with an incomplete restore is not opened");
    if (incompat & kIncompatSecondaryRoot)
        throw ToolError("APFS volume with a secondary file-system root is not supported");
    // True as soon as bit 9 or a higher one is set, whatever the lower bits are. An incompatible
    // feature may change the layout, so an unknown one stops the volume here.
    if (incompat >= 0x200) throw ToolError("APFS volume uses unknown incompatible features");
    // Either flag switches directory keys to the hashed layout, whereas only the first one makes
    // listDirectory() ignore case when it looks for duplicates.
    v.hashedNames = (incompat & (kIncompatCaseInsensitive | kIncompatNormalizationInsensitive)) != 0;
    v.caseInsensitive = (incompat & kIncompatCaseInsensitive) != 0;

    const std::uint64_t omapId = loadLe64(p + volumeSuperblock::kOmapIdentifier);
    // The volume's object map is a physical object, so its identifier is also its block address.
    const Bytes omap = object(omapId, kKindOmap, omapId);
    if (loadLe32(omap->data() + kOmapFlags) & kOmapTransitionFlags)
        throw ToolError("APFS volume encryption state is in transition; not opened");
    v.omapRoot = loadLe64(omap->data() + kOmapTree);
    v.treeId = loadLe64(p + volumeSuperblock::kRootTreeIdentifier);
    // The root tree identifier is virtual within this volume, so it goes through the volume's own
    // map and not the container's.
    const OmapValue tree = omapLookup(v.omapRoot, v.treeId);
    if (tree.block >= blockCount_) throw ToolError("APFS object lies outside its container");
    const Bytes root = object(tree.block, kKindRoot, v.treeId);
    // The root node ends in a footer with the key and value sizes for the whole tree. view() is
    // called only for its checks: a malformed root is then found on opening, not at the first
    // listing.
    const std::byte* footer = root->data() + root->size();
    (void)view(root, kSubtypeFsTree, true, loadLe32(footer - treeInfo::kKeySizeFromEnd),
               loadLe32(footer - treeInfo::kValueSizeFromEnd));
    v.treeRoot = tree.block;
}

// Compares slots instead of indexing, since volumes_ has no entries for empty slots. A volume that
// failed to open throws its stored reason, and inodeNumber is written only on success.
const apfs::Volume& apfs::Filesystem::volumeOf(std::uint64_t id, std::uint64_t& inodeNumber) const {
    if (id != kRootId) {
        const std::uint32_t slot = static_cast<std::uint32_t>(id >> 56);
        for (const Volume& v : volumes_) {
            if (v.slot != slot) continue;
            if (!v.reason.empty()) throw ToolError(v.reason);
            inodeNumber = id & kInodeMask;
            return v;
        }
    }
    throw ToolError("APFS entry refers to an unknown volume");
}

// Calls back for each leaf record whose identifier and kind both match, in tree order. Finding
// none is no error here, so callers keep their own count; an exception from the callback ends the
// walk.
void apfs::Filesystem::fsRange(const Volume& volume, std::uint64_t identifier, std::uint32_t kind,
                               const std::function<void(const Entry&)>& callback) {
    const Bytes root = object(volume.treeRoot, kKindRoot, volume.treeId);
    const std::byte* footer = root->data() + root->size();
    const std::uint32_t keySize = loadLe32(footer - treeInfo::kKeySizeFromEnd);
    const std::uint32_t valueSize = loadLe32(footer - treeInfo::kValueSizeFromEnd);
    const std::pair<std::uint64_t, std::uint32_t> wanted{identifier, kind};
    // Holds physical block numbers, with the root already in it, so that a child leading back to
    // the root is caught as well.
    std::set<std::uint64_t> visited{volume.treeRoot};
    std::size_t nodes = 0;

    const std::function<void(Bytes, bool, std::uint32_t)> visit = [&](Bytes bytes, bool isRoot,
                                                                      std::uint32_t parentLevel) {
        throwIfCancelled("reading APFS file-system tree");
        if (++nodes > kMaxTreeNodes) throw ToolError("APFS file-system tree traversal limit exceeded");
        const NodeView v = view(std::move(bytes), kSubtypeFsTree, isRoot, keySize, valueSize);
        // Each child must sit exactly one level below its parent, so levels fall at every step and
        // the recursion ends at 0. The root has no parent, and the 0 passed for it is not looked
        // at.
        if (!isRoot && v.level + 1u != parentLevel)
            throw ToolError("APFS file-system tree levels are inconsistent");
        if (v.keyCount == 0) return;
        const auto headerOf = [&](const Entry& e) {
            if (e.key.size() < 8) throw ToolError("short APFS file-system key");
            return keyHeader(e.key);
        };
        if (v.level == 0) {
            for (std::uint32_t i = 0; i < v.keyCount; ++i) {
                const Entry e = entry(v, i);
                if (headerOf(e) == wanted) callback(e);
            }
            return;
        }
        for (std::uint32_t i = 0; i < v.keyCount; ++i) {
            const Entry e = entry(v, i);
            // An index entry carries the first key of its child. With children starting at 10, 20
            // and 30 and 20 wanted, the first is visited because records for 20 may begin at its
            // end, the second because it starts with them, and 30 ends the loop. A child is
            // skipped only if the next one also starts before the wanted key.
            if (headerOf(e) > wanted) break;
            if (i + 1 < v.keyCount && headerOf(entry(v, i + 1)) < wanted) continue;
            const std::uint64_t childId = loadLe64(e.value.data());
            // Child pointers are virtual identifiers, so each one is resolved through the volume's
            // object map before the node can be read.
            const OmapValue mapping = omapLookup(volume.omapRoot, childId);
            if (mapping.block >= blockCount_) throw ToolError("APFS object lies outside its container");
            // A block reached twice is refused, whether by a loop or by two parents sharing a
            // child; either would yield records more than once.
            if (visited.size() >= kMaxTreeNodes || !visited.insert(mapping.block).second)
                throw ToolError("cyclic APFS file-system tree");
            visit(object(mapping.block, kKindNode, childId), false, v.level);
        }
    };
    visit(root, true, 0);
}

// The result is a reference into inodes_, which is emptied once it holds 100,000 entries. It may
// dangle after another inode() call, so copy it if it has to live longer.
const apfs::Inode& apfs::Filesystem::inode(const Volume& volume, std::uint64_t number) {
    const std::uint64_t key = std::uint64_t{volume.slot} << 56 | (number & kInodeMask);
    if (const auto it = inodes_.find(key); it != inodes_.end()) return it->second;
    if (number < 1 || number > kInodeMask) throw ToolError("APFS inode number is out of range");
    std::vector<std::byte> value;
    int records = 0;
    fsRange(volume, number, kRecordInode, [&](const Entry& e) {
        if (++records > 1) throw ToolError("APFS inode has duplicate records");
        // Copied so that the record outlives the tree walk; the parsing starts only after
        // fsRange() has returned.
        value.assign(e.value.begin(), e.value.end());
    });
    if (records == 0) throw ToolError("APFS directory references a missing inode");
    if (value.size() < inodeValue::kFixedBytes) throw ToolError("short APFS inode record");
    const std::byte* p = value.data();
    Inode n;
    n.number = number;
    n.dataStreamId = loadLe64(p + inodeValue::kPrivateId);
    // APFS keeps signed nanoseconds since 1970. The cast comes before the division so that earlier
    // dates stay negative; 1,500,000,000 gives 1 second.
    n.modifiedUnixSeconds = static_cast<std::int64_t>(loadLe64(p + inodeValue::kModified)) / 1'000'000'000;
    const std::uint64_t internal = loadLe64(p + inodeValue::kInternalFlags);
    const std::uint32_t bsd = loadLe32(p + inodeValue::kBsdFlags);
    const std::uint16_t type = loadLe16(p + inodeValue::kMode) & inodeValue::kModeTypeMask;
    n.uncompressedSize = loadLe64(p + inodeValue::kUncompressedSize);
    n.directory = type == inodeValue::kModeDirectory;
    n.regular = type == inodeValue::kModeRegular;
    n.compressed = n.regular && (bsd & inodeValue::kBsdCompressed);
    n.sparse = internal & inodeValue::kSparse;
    n.hasResourceFork = internal & inodeValue::kHasResourceFork;
    n.hasUncompressedSize = internal & inodeValue::kHasUncompressedSize;
    n.symlink = type == inodeValue::kModeSymlink;
    // Recorded instead of thrown, so that links and special files can still be listed with an
    // explanation.
    if (!n.directory && !n.regular)
        n.reason = n.symlink ? "APFS symbolic links are not extracted"
                             : "APFS special files (devices, sockets, FIFOs) are not extracted";
    // A record may end after its fixed part. If it goes on, a table of descriptors comes first and
    // then the values in the same order. No offsets are stored, so the position of a value follows
    // from the sizes of those before it.
    if (value.size() > inodeValue::kFixedBytes) {
        if (value.size() < inodeValue::kFieldDescriptors) throw ToolError("short APFS inode extended fields");
        const std::size_t count = loadLe16(p + inodeValue::kFieldCount);
        const std::size_t descriptorsEnd =
            inodeValue::kFieldDescriptors + inodeValue::kFieldDescriptorBytes * count;
        if (descriptorsEnd > value.size()) throw ToolError("APFS inode extended fields exceed the record");
        std::size_t at = descriptorsEnd;
        std::set<std::uint8_t> kinds;
        for (std::size_t i = 0; i < count; ++i) {
            const std::byte* d = p + inodeValue::kFieldDescriptors + inodeValue::kFieldDescriptorBytes * i;
            const auto fieldKind = static_cast<std::uint8_t>(d[inodeValue::kFieldKind]);
            const std::size_t size = loadLe16(d + inodeValue::kFieldSize);
            // Rounds up to a multiple of 8, the alignment of the values: 13 becomes 16 and 40
            // stays 40.
            const std::size_t padded = (size + 7) & ~std::size_t{7};
            // at starts no higher than value.size() and grows only by amounts that passed this
            // check, so the subtraction cannot wrap.
            if (padded > value.size() - at) throw ToolError("APFS inode extended fields exceed the record");
            // With two fields of one kind, the result would depend on which came last, so a repeat
            // is refused.
            if (!kinds.insert(fieldKind).second) throw ToolError("invalid APFS inode extended field");
            if (fieldKind == kFieldDataStream) {
                if (size < inodeValue::kDataStreamBytes) throw ToolError("short APFS data stream field");
                n.size = loadLe64(p + at);
                if (n.size > std::uint64_t{blockSize_} * blockCount_)
                    throw ToolError("APFS file size exceeds the container");
            } else if (fieldKind == kFieldSparseBytes) {
                // Only the presence of this field counts; the number stored in it is not used.
                if (size < 8) throw ToolError("short APFS sparse byte field");
                n.sparse = true;
            }
            // Also done for kinds not handled above, or the next value would be read from the
            // wrong place.
            at += padded;
        }
    }
    // The real size of a compressed file is in its decmpfs header, from which entryFor() fills it
    // in.
    if (n.compressed) n.size = 0;
    if (inodes_.size() >= kMaxInodes) inodes_.clear();
    return inodes_.emplace(key, std::move(n)).first->second;
}

// Returns false if the inode has no such attribute. The key checks run before the name is
// compared, so a malformed key of another attribute on the same inode fails the lookup too.
bool apfs::Filesystem::findXattr(const Volume& volume, std::uint64_t inodeNumber, std::string_view attribute,
                                 Xattr& out) {
    bool found = false;
    fsRange(volume, inodeNumber, kRecordXattr, [&](const Entry& e) {
        if (e.key.size() < xattrRecord::kName) throw ToolError("short APFS attribute key");
        const std::size_t length = loadLe16(e.key.data() + xattrRecord::kNameLength);
        // The stored length counts the closing NUL: "com.apple.decmpfs" has 17 characters and is
        // stored with length 18, which is why the name below takes length - 1.
        if (length == 0 || length > e.key.size() - xattrRecord::kName ||
            e.key[xattrRecord::kName + length - 1] != std::byte{0})
            throw ToolError("invalid APFS attribute name");
        const std::string_view name(reinterpret_cast<const char*>(e.key.data() + xattrRecord::kName),
                                    length - 1);
        if (name != attribute) return;
        if (found) throw ToolError("duplicate APFS attribute");
        found = true;
        if (e.value.size() < xattrRecord::kData) throw ToolError("short APFS attribute value");
        const std::uint16_t flags = loadLe16(e.value.data() + xattrRecord::kFlags);
        const std::size_t dataLength = loadLe16(e.value.data() + xattrRecord::kDataLength);
        const bool stream = flags & kXattrStream;
        // Exactly one of the two flags has to be set; the comparison is true when both or neither
        // are.
        if (stream == ((flags & kXattrEmbedded) != 0) || dataLength > e.value.size() - xattrRecord::kData)
            throw ToolError("invalid APFS attribute value");
        // Cleared first, so that nothing from an earlier use of out remains beside the new values.
        out = Xattr{};
        out.stream = stream;
        if (!stream) {
            const auto data = e.value.begin() + xattrRecord::kData;
            out.embedded.assign(data, data + static_cast<std::ptrdiff_t>(dataLength));
            return;
        }
        if (dataLength < xattrRecord::kStreamBytes) throw ToolError("short APFS attribute stream");
        // For a stream the record holds just an identifier and a size; the content has to be
        // mapped with mapStream().
        out.streamId = loadLe64(e.value.data() + xattrRecord::kStreamId);
        out.streamSize = loadLe64(e.value.data() + xattrRecord::kStreamSize);
        if (out.streamSize > std::uint64_t{blockSize_} * blockCount_)
            throw ToolError("APFS attribute stream size exceeds the container");
    });
    return found;
}

// Returns the compression type and leaves the attribute itself in the caller's Xattr. The 16-byte
// header holds the magic, the type at offset 4 and the uncompressed size at offset 8.
std::uint32_t apfs::Filesystem::decmpfs(const Volume& volume, std::uint64_t inodeNumber, Xattr& attribute,
                                        std::uint64_t& uncompressedSize) {
    if (!findXattr(volume, inodeNumber, "com.apple.decmpfs", attribute))
        throw ToolError("APFS compressed file lacks its decmpfs attribute");
    std::vector<std::byte> header;
    if (!attribute.stream) {
        // min() keeps the copy inside a short attribute; the header then comes out too short and
        // fails the size test below.
        header.assign(attribute.embedded.begin(),
                      attribute.embedded.begin() +
                          static_cast<std::ptrdiff_t>(std::min<std::size_t>(16, attribute.embedded.size())));
    } else if (attribute.streamSize >= 16) {
        const FileLayout map = mapStream(volume, attribute.streamId, attribute.streamSize, false);
        header = apfs::streamBytes(source_, map.extents, 0, 16);
    }
    // The size test comes first, so memcmp() has its 4 bytes. A stream under 16 bytes leaves the
    // header empty and ends here as well.
    if (header.size() < 16 || std::memcmp(header.data(), "fpmc", 4) != 0)
        throw ToolError("APFS decmpfs attribute header is invalid");
    uncompressedSize = loadLe64(header.data() + 8);
    return loadLe32(header.data() + 4);
}

std::vector<ImageFile> apfs::Filesystem::list(const ImageFile& directory) {
    if (!directory.directory) throw ToolError("APFS path is not a directory");
    // Listing a volume that could not be opened thus fails with the reason its folder already
    // shows.
    if (!directory.unsupportedReason.empty()) throw ToolError(directory.unsupportedReason);
    if (directory.id == kRootId) return listRoot();
    return listDirectory(directory);
}

std::vector<ImageFile> apfs::Filesystem::listRoot() {
    std::vector<ImageFile> out;
    for (const Volume& v : volumes_) {
        ImageFile f;
        f.path = v.name;
        f.directory = true;
        f.id = std::uint64_t{v.slot} << 56 | kRootInode;
        f.unsupportedReason = v.reason;
        if (v.reason.empty()) {
            // A failure here marks just this volume's folder, and the others are still listed.
            try {
                const Inode& root = inode(v, kRootInode);
                if (!root.directory)
                    f.unsupportedReason = "APFS volume root inode is not a directory";
                else
                    f.modifiedUnixSeconds = root.modifiedUnixSeconds;
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError& e) {
                f.unsupportedReason = e.what();
            }
        }
        out.push_back(std::move(f));
    }
    return out;
}

// Gathers the records first and looks up their inodes afterwards, so no inode lookup starts a
// second tree walk from inside the callback.
std::vector<ImageFile> apfs::Filesystem::listDirectory(const ImageFile& directory) {
    std::uint64_t self = 0;
    const Volume& volume = volumeOf(directory.id, self);
    if (!inode(volume, self).directory) throw ToolError("APFS inode is not a directory");
    struct Record {
        std::string name;
        std::uint64_t inodeNumber;
        bool directory;
    };
    std::vector<Record> records;
    std::set<std::string> keys;
    fsRange(volume, self, kRecordDirectory, [&](const Entry& e) {
        // A hashed key packs the name length and a hash into one 32-bit field, so the length is
        // masked out and the name starts further on. A plain key has a 16-bit length.
        const std::size_t header = volume.hashedNames ? directoryRecord::kHashedName : directoryRecord::kName;
        if (e.key.size() <= header) throw ToolError("short APFS directory record");
        const std::size_t length =
            volume.hashedNames
                ? (loadLe32(e.key.data() + directoryRecord::kNameLength) & directoryRecord::kHashedLengthMask)
                : loadLe16(e.key.data() + directoryRecord::kNameLength);
        if (length == 0 || length > e.key.size() - header || e.key[header + length - 1] != std::byte{0})
            throw ToolError("invalid APFS directory record name");
        // length includes the NUL, so 256 stands for a name of 255 bytes, the longest accepted.
        if (length > 256) throw ToolError("APFS directory entry name exceeds 255 bytes");
        if (e.value.size() < directoryRecord::kValueBytes)
            throw ToolError("short APFS directory record value");
        const std::uint64_t number = loadLe64(e.value.data() + directoryRecord::kInode);
        // Inode 3 is the volume's private directory and is left out of the listing. The next check
        // refuses 0, 1 and the root inode 2, none of which can be a child, and a folder that
        // contains itself.
        if (number == kPrivateDirectoryInode) return;
        if (number < kPrivateDirectoryInode || number > kInodeMask || number == self)
            throw ToolError("APFS directory entry references an invalid inode");
        std::string name = portableName(e.key.data() + header, length - 1, kNameFailure);
        std::string key = name;
        // Only the comparison key is folded: Readme and README collide on such a volume, while the
        // listed name keeps its spelling.
        if (volume.caseInsensitive)
            for (char& c : key) c = asciiLower(c);
        if (!keys.insert(std::move(key)).second) throw ToolError("duplicate APFS directory entry");
        if (records.size() >= kMaxDirectoryEntries) throw ToolError("APFS directory exceeds the entry limit");
        const std::uint16_t entryType =
            loadLe16(e.value.data() + directoryRecord::kFlags) & directoryRecord::kTypeMask;
        records.push_back({std::move(name), number, entryType == directoryRecord::kTypeDirectory});
    });
    std::vector<ImageFile> out;
    out.reserve(records.size());
    const std::string prefix = directory.path.empty() ? std::string() : directory.path + "/";
    for (Record& r : records) out.push_back(entryFor(volume, r.inodeNumber, r.directory, prefix + r.name));
    // Tree order need not be name order, as hashed keys sort by more than the name, so the result
    // is put in path order.
    std::sort(out.begin(), out.end(), [](const ImageFile& a, const ImageFile& b) { return a.path < b.path; });
    return out;
}

std::uint64_t apfs::Filesystem::symlinkTargetLength(const Volume& volume, std::uint64_t inodeNumber) {
    // The target lives in an attribute, stored with its NUL; a link whose
    // attribute cannot be read keeps size 0 and its reason, as before.
    try {
        Xattr target;
        if (!findXattr(volume, inodeNumber, "com.apple.fs.symlink", target)) return 0;
        if (target.stream) return target.streamSize;
        const auto& bytes = target.embedded;
        // Leaves out the closing NUL: "/usr" stored in 5 bytes gives 4. The emptiness test comes
        // first because back() needs at least one byte.
        return bytes.size() - (!bytes.empty() && bytes.back() == std::byte{0} ? 1 : 0);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        return 0;
    }
}

// Lets cancellation through but turns a ToolError into unsupportedReason, so the caller gets an
// entry either way.
ImageFile apfs::Filesystem::entryFor(const Volume& volume, std::uint64_t inodeNumber, bool recordIsDirectory,
                                     std::string path) {
    ImageFile f;
    f.path = std::move(path);
    f.id = std::uint64_t{volume.slot} << 56 | inodeNumber;
    f.directory = recordIsDirectory;
    try {
        // Taken as a copy, so that it does not depend on the inode cache during the lookups that
        // follow.
        const Inode n = inode(volume, inodeNumber);
        f.directory = n.directory;
        f.size = n.size;
        f.modifiedUnixSeconds = n.modifiedUnixSeconds;
        f.unsupportedReason = n.reason;
        if (n.symlink) f.size = symlinkTargetLength(volume, inodeNumber);
        if (n.regular && n.reason.empty()) {
            if (n.compressed) {
                Xattr attribute;
                std::uint64_t uncompressed = 0;
                const std::uint32_t type = decmpfs(volume, inodeNumber, attribute, uncompressed);
                f.size = uncompressed;
                // Types 3 and 4 are the zlib forms, with the data in the attribute or in the
                // resource fork. Only they get past the first two branches, and their size must
                // then match the inode's own figure if it has one.
                if (type == 7 || type == 8 || type == 11 || type == 12)
                    f.unsupportedReason = "APFS LZVN/LZFSE compressed file is not supported";
                else if (type != 3 && type != 4)
                    f.unsupportedReason =
                        "APFS compressed file uses unsupported compression type " + std::to_string(type);
                else if (n.hasUncompressedSize && n.uncompressedSize != uncompressed)
                    f.unsupportedReason = "APFS compressed file size disagrees with its decmpfs header";
            } else {
                // Set only for uncompressed files: in a compressed one the resource fork may hold
                // the packed data, as with type 4.
                f.namedStreamCount = n.hasResourceFork ? 1 : 0;
            }
        }
        // Thrown after the fields are filled in, so that the handler below resets them along with
        // the rest.
        if (n.directory != recordIsDirectory)
            throw ToolError("APFS directory entry type contradicts its inode");
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        // The failure may have come after some fields were set, so they are put back and the type
        // falls back to what the directory record says.
        f.directory = recordIsDirectory;
        f.size = 0;
        f.modifiedUnixSeconds = 0;
        f.namedStreamCount = 0;
        f.unsupportedReason = e.what();
    }
    return f;
}

// Starts from a made-up entry for the container root, which is also the answer for an empty path.
ImageFile apfs::Filesystem::find(const std::string& path) {
    const std::string normal = normalizeImagePath(path);
    ImageFile current;
    current.directory = true;
    current.id = kRootId;
    if (normal.empty()) return current;
    // Depth is measured by separators: 63 slashes pass and 64 are refused.
    if (static_cast<std::size_t>(std::count(normal.begin(), normal.end(), '/')) >= kMaxDepth)
        throw ToolError("filesystem path is too deep");
    // list() supplies the children at each step, so path lookups see the same names and the same
    // hidden entries as browsing does.
    return resolvePath(current, normal, [this](const ImageFile& directory) { return list(directory); },
                       {.notFoundPrefix = "APFS path not found; use the spelling returned by browse: ",
                        .namesWalkedPrefix = true});
}

}  // namespace tvn
