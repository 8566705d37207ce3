// Subvolumes, inodes, directory listing and path lookup.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "filesystems/btrfs/btrfs_internal.h"
#include "filesystems/common/path_resolver.h"
#include "filesystems/common/portable_name.h"
#include "util/bytes.h"
#include "util/cancel.h"

namespace tvn::btrfs {

namespace {

constexpr std::uint8_t kInodeItem = 1;
constexpr std::uint8_t kInodeRef = 12;
constexpr std::uint8_t kInodeExtref = 13;
constexpr std::uint8_t kDirItem = 84;
constexpr std::uint8_t kDirIndex = 96;
constexpr std::uint8_t kRootItem = 132;
constexpr std::uint8_t kRootRef = 156;
// Object id of the directory inside the root tree itself, whose name items hold volume-wide
// entries such as "default".
constexpr std::uint64_t kRootTreeDirectory = 6;
// Fixed part of a directory entry before its name: a 17-byte location key (object id at 0, type at
// 8, offset at 9), an 8-byte transaction id, the data length at 25, the name length at 27 and the
// entry type at 29, which makes 30 bytes.
constexpr std::size_t kDirHeader = 30;
constexpr std::size_t kMaxIdentitiesPerOperation = 200'000;
// Bounds the inode facts that facts() caches. Past it inodes are still read and listed, but each
// use reads them again.
constexpr std::size_t kMaxValidated = 200'000;
constexpr std::size_t kMaxCachedPiecesPerFile = 16;
// Inline bodies kept between a listing and the layouts that follow it.
constexpr std::uint64_t kMaxKeptBodyBytes = 16ull << 20;
constexpr std::size_t kMaxDirectoryEntries = 100'000;
constexpr std::size_t kMaxDepth = 64;
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
// The top 256 object ids, less the lowest of them, are reserved: 2^64 - 1 - 255 = 2^64 - 256 is
// the last id that a file, folder or subvolume may have.
constexpr std::uint64_t kLastOrdinaryId = kAllOnes - 255;

bool ordinaryObject(std::uint64_t id) { return id >= 256 && id <= kLastOrdinaryId; }

}  // namespace

// Walks every name item of the root tree's directory instead of looking up one key, because the
// key offset is a hash of the name and no hash is computed here. When no entry is called
// "default", defaultSubvolume_ keeps the value it had before.
void Filesystem::findDefaultSubvolume() {
    Walk state;
    walk(rootTree_.block, rootTree_.level, Key{kRootTreeDirectory, kDirItem, 0},
         Key{kRootTreeDirectory, kDirItem, kAllOnes}, state,
         [&](const Key&, const std::byte* data, std::uint32_t size) {
             if (size < kDirHeader) return true;
             // One item may hold several entries back to back. The length check below keeps p from
             // passing size, so the unsigned size - p cannot wrap.
             for (std::size_t p = 0; size - p >= kDirHeader;) {
                 const std::byte* e = data + p;
                 const std::size_t dataLength = loadLe16(e + 25);
                 const std::size_t nameLength = loadLe16(e + 27);
                 if (nameLength == 0 || nameLength + dataLength > size - p - kDirHeader)
                     throw ToolError("invalid Btrfs root directory item");
                 if (nameLength == 7 && std::memcmp(e + kDirHeader, "default", 7) == 0) {
                     // The entry's location must name a tree. Its object id is then a subvolume
                     // number, which root() later passes to tree().
                     if (static_cast<std::uint8_t>(e[8]) != kRootItem)
                         throw ToolError("Btrfs default subvolume entry is not a tree");
                     defaultSubvolume_ = loadLe64(e);
                     // Returning false ends the walk; true moves on to the next item.
                     return false;
                 }
                 p += kDirHeader + nameLength + dataLength;
             }
             return true;
         });
}

// Turns an object into the number stored in ImageFile::id and gives the same number for the same
// object. Numbers are positions in identities_ plus one, so the first is 1 and 0 can mean "none";
// listChildren() reverses this with identities_[id - 1]. Nothing may be removed from or reordered
// in identities_ while numbers are in use.
std::uint64_t Filesystem::identity(const Identity& id) {
    // Bounded per operation, not over the reader's life, so that a catalogue of a
    // volume of millions of entries lists to the end while one listing stays bounded.
    const auto handOut = [&] {
        if (identitiesInOperation_ >= kMaxIdentitiesPerOperation)
            throw ToolError("Btrfs reader limit of 200,000 entries exceeded");
        ++identitiesInOperation_;
        identities_.push_back(id);
        return std::uint64_t{identities_.size()};
    };
    // Plain inodes keep their number in the files_ record that also holds their facts, so one
    // lookup serves both. Other kinds go through identityIds_.
    if (id.kind == 0 && id.extra == 0) {
        const auto [it, added] = files_.try_emplace(std::make_pair(id.tree, id.objectid));
        // The record may exist without a number, since facts() and the marks set while listing
        // also create records. Only a nonzero id counts as already handed out.
        if (it->second.id != 0) return it->second.id;
        try {
            it->second.id = handOut();
        } catch (const ToolError&) {
            // Removes the record only if this call created it; one made earlier may already carry
            // facts or damage marks.
            if (added) files_.erase(it);
            throw;
        }
        return it->second.id;
    }
    if (const auto it = identityIds_.find(id); it != identityIds_.end()) return it->second;
    const std::uint64_t number = handOut();
    identityIds_.emplace(id, number);
    return number;
}

// Returns the cached record of an inode, reading the inode on first use. A null result means the
// cache is full and the inode is in scratch instead; on a cache hit scratch is left untouched, so
// callers must take the data from whichever side applies. A failed read throws before anything is
// recorded, so a later call tries again.
Filesystem::FileFacts* Filesystem::facts(std::uint64_t treeId, std::uint64_t objectid, InodeInfo& scratch) {
    const auto key = std::make_pair(treeId, objectid);
    auto it = files_.find(key);
    if (it != files_.end() && it->second.known) return &it->second;
    scratch = readInode(treeId, objectid);
    if (cachedFacts_ >= kMaxValidated) return nullptr;
    if (it == files_.end()) it = files_.emplace(key, FileFacts{}).first;
    it->second.known = true;
    it->second.info = scratch;
    ++cachedFacts_;
    return &it->second;
}

Filesystem::InodeInfo Filesystem::inode(std::uint64_t treeId, std::uint64_t objectid) {
    InodeInfo scratch;
    const FileFacts* known = facts(treeId, objectid, scratch);
    return known ? known->info : scratch;
}

// Reads the inode item by its exact key and takes the fields at fixed offsets: size at 16,
// allocated bytes at 24, mode at 52 and modification seconds at 136. Whatever the search reports
// about a leaf that failed its check ends up in info.through. Links and special files do not
// throw; they return with a reason, so they can still be listed.
Filesystem::InodeInfo Filesystem::readInode(std::uint64_t treeId, std::uint64_t objectid) {
    std::vector<std::byte> item;
    InodeInfo info;
    if (!search(tree(treeId), Key{objectid, kInodeItem, 0}, item, &info.through))
        throw ToolError("Btrfs directory references a missing inode");
    if (item.size() < 160) throw ToolError("short Btrfs inode item");
    info.size = loadLe64(item.data() + 16);
    info.allocated = loadLe64(item.data() + 24);
    info.mode = loadLe32(item.data() + 52);
    info.modifiedUnixSeconds = static_cast<std::int64_t>(loadLe64(item.data() + 136));
    // The top four mode bits give the file type: 0x4000 is a directory, 0x8000 a regular file and
    // 0xA000 a symbolic link. For example, mode 0x81A4 gives 0x8000, a regular file with
    // permissions 0644.
    const std::uint32_t type = info.mode & 0xF000;
    info.directory = type == 0x4000;
    if (type == 0xA000)
        info.unsupportedReason = "Btrfs symbolic links are not extracted";
    else if (type != 0x4000 && type != 0x8000)
        info.unsupportedReason = "Btrfs special files (devices, pipes, sockets) are not extracted";
    // Sizes stay below 2^63, so they also fit a signed 64-bit value.
    if (info.size >= (std::uint64_t{1} << 63)) throw ToolError("Btrfs file size exceeds the reader limit");
    return info;
}

// Builds the listing record of one inode and, for a regular file, checks that its extents can be
// laid out. Damage to one inode ends up in the returned record and in issues_ instead of being
// thrown; cancellation and an exhausted listing budget do propagate. The directory argument
// matters only while the inode item cannot be read, since the inode's own type replaces it
// afterwards.
ImageFile Filesystem::entry(std::uint64_t treeId, std::uint64_t objectid, std::string path, bool directory,
                            std::uint64_t* budget, bool listedRegular) {
    ImageFile f;
    f.path = std::move(path);
    f.directory = directory;
    // Numbered before anything is read, so an entry whose inode turns out to be damaged still has
    // an identity that can be opened or listed.
    f.id = identity({0, treeId, objectid, 0});
    InodeInfo info;
    FileFacts* known = nullptr;
    try {
        known = facts(treeId, objectid, info);
        if (known) info = known->info;
    } catch (const CancelledError&) {
        throw;
    } catch (const ListBudgetError&) {
        throw;
    } catch (const ToolError& e) {
        // A folder's entries live in its directory items, not in its inode item:
        // only its own times and mode go with that item.
        if (directory) {
            // Sets inodeLost but leaves known false. listChildren() looks for exactly this pair
            // and then lists the folder without reading its inode again.
            files_[std::make_pair(treeId, objectid)].inodeLost = true;
            const std::string shown = f.path.empty() ? "/" : f.path;
            issues_.addEntryDamage(
                f.path,
                "Btrfs entry " + shown +
                    " is listed from its directory items; its own inode item cannot be read (" + e.what() +
                    "), so its times and mode are unknown",
                "listed from its directory items; its own inode item cannot be read");
            return f;
        }
        // A regular file's bytes live in its file extent items, which tell its
        // size but for the tail of its last block.
        if (std::optional<InodeInfo> found; listedRegular && (found = inodeFromExtents(treeId, objectid))) {
            FileFacts& lost = files_[std::make_pair(treeId, objectid)];
            lost.inodeLost = true;
            // With known set, later calls to facts() return the size rebuilt from the extents
            // instead of failing on the inode item again.
            lost.known = true;
            lost.info = *found;
            known = &lost;
            info = lost.info;
            issues_.addEntryDamage(
                f.path,
                "Btrfs entry " + f.path +
                    " is read from its file extent items; its own inode item cannot be read (" + e.what() +
                    "), so its size is taken from them and its times and mode are unknown",
                "read through its file extent items alone; its own inode item cannot be read");
        } else {
            f.unsupportedReason = e.what();
            issues_.addUnreadableEntry(f.path, f.unsupportedReason);
            return f;
        }
    }
    f.size = info.size;
    f.modifiedUnixSeconds = info.modifiedUnixSeconds;
    // From here on the inode decides the type. listChildren() compares this value with the type in
    // the directory item.
    f.directory = info.directory;
    f.unsupportedReason = info.unsupportedReason;
    // A link or special file is listed and not read: one whose inode item came
    // through a failed check may be a file whose mode that check guarded.
    if (!f.unsupportedReason.empty() && !info.through.empty())
        issues_.addUnverifiedEntry(f.path, info.through);
    if (f.directory || !f.unsupportedReason.empty()) return f;

    // A reason that is damage, and extent items that lack what the inode counts,
    // are named for every path the inode is listed under.
    const auto note = [&](const std::string& reason, bool damage, std::uint64_t uncounted) {
        if (damage) issues_.addUnreadableEntry(f.path, reason);
        if (uncounted != 0) noteUncounted(f.path, uncounted, info.allocated);
    };
    // An inode with several hard links has its extents checked once. Each further path reuses the
    // verdict, and note() reports any damage again under that path.
    if (known && known->validated) {
        f.unsupportedReason = known->reason;
        note(known->reason, known->reasonIsDamage, known->uncounted);
        return f;
    }
    std::string reason;
    bool damage = false;
    std::string through;
    std::uint64_t uncounted = 0;
    std::vector<ExtentPiece> list;
    std::vector<std::byte> body;
    bool isInline = false;
    try {
        // The inline body is requested only when there is a cached record to keep it in.
        list =
            pieces(treeId, objectid, info, known ? &body : nullptr, &isInline, budget, &through, &uncounted);
    } catch (const CancelledError&) {
        throw;
    } catch (const ListBudgetError&) {
        throw;
    } catch (const UnsupportedDataError& e) {
        reason = e.what();
    } catch (const ToolError& e) {
        reason = e.what();
        damage = true;
    }
    note(reason, damage, uncounted);
    // Pieces read through a leaf that failed its checksum are read again by the
    // layout, which names them.
    if (!through.empty()) known = nullptr;
    if (known) {
        known->validated = true;
        known->reason = reason;
        known->reasonIsDamage = damage;
        known->uncounted = uncounted;
        // The verdict is cached for any file, the pieces only for short lists: a file of 16 pieces
        // keeps them, while one of 17 is marked validated but has its pieces read again for a
        // layout.
        if (reason.empty() && !isInline && list.size() <= kMaxCachedPiecesPerFile) {
            known->pieces = std::move(list);
            known->piecesKept = true;
        }
        // The body must fit in what is left of the shared allowance before its size is added, so
        // this sum stays within 16 MiB and the subtraction does not wrap. With 15 MiB kept, a body
        // of up to 1 MiB is still accepted.
        if (reason.empty() && isInline && body.size() <= kMaxKeptBodyBytes - keptBodyBytes_) {
            keptBodyBytes_ += body.size();
            known->body = std::move(body);
            known->bodyKept = true;
        }
    }
    f.unsupportedReason = std::move(reason);
    return f;
}

// For an inode that counts 12288 allocated bytes but has extent items for only 8192, uncounted is
// 4096 and the message reads "lacks the file extent items of 4096 of the 12288 bytes".
void Filesystem::noteUncounted(const std::string& path, std::uint64_t uncounted, std::uint64_t allocated) {
    issues_.addEntryDamage(
        path,
        "Btrfs entry " + path + " lacks the file extent items of " + std::to_string(uncounted) + " of the " +
            std::to_string(allocated) +
            " bytes its inode counts as allocated; the ranges no extent item covers are lost",
        "its file extent items lack " + std::to_string(uncounted) + " of the " + std::to_string(allocated) +
            " bytes its inode counts as allocated");
}

// The root has the empty path, which listChildren() relies on to build child paths without a
// leading slash. An unreadable root inode item is tolerated, because entry() then returns a
// directory without a reason; any reason that entry() does set is fatal here.
ImageFile Filesystem::root() {
    ImageFile f = entry(defaultSubvolume_, tree(defaultSubvolume_).rootDirectory, "", true, nullptr);
    if (!f.unsupportedReason.empty()) throw ToolError(f.unsupportedReason);
    if (!f.directory) throw ToolError("Btrfs default subvolume root is not a directory");
    return f;
}

// Resolves a directory entry that links to another tree. The link counts as real only if the root
// tree holds a reference from the parent tree to this subvolume with the same folder and the same
// name. Without one the entry becomes an empty folder, which is how Btrfs shows nested subvolumes
// inside a snapshot: the snapshot copies their directory items but not their root references.
ImageFile Filesystem::subvolumeEntry(std::uint64_t parentTree, std::uint64_t parentDirectory,
                                     std::uint64_t subvolume, std::uint64_t indexOffset,
                                     const std::byte* storedName, std::size_t nameLength, std::string path,
                                     std::uint64_t* budget) {
    // Tree 5 is the top-level subvolume and the one accepted id below 256.
    if (subvolume != 5 && !ordinaryObject(subvolume))
        throw ToolError("Btrfs directory entry references a reserved tree");
    std::vector<std::byte> ref;
    bool confirmed = false;
    if (search(rootTree_, Key{parentTree, kRootRef, subvolume}, ref)) {
        if (ref.size() < 18) throw ToolError("short Btrfs root reference");
        const std::size_t refName = loadLe16(ref.data() + 16);
        // The 18 fixed bytes are the folder id at 0, a sequence number at 8 and the name length at
        // 16. The size check above must come first, or ref.size() - 18 would wrap.
        if (refName == 0 || refName > 255 || refName > ref.size() - 18)
            throw ToolError("invalid Btrfs root reference");
        confirmed = loadLe64(ref.data()) == parentDirectory && refName == nameLength &&
                    std::memcmp(ref.data() + 18, storedName, nameLength) == 0;
    }
    if (!confirmed) {
        ImageFile f;
        f.path = std::move(path);
        f.directory = true;
        // Kind 1 marks a link with no tree behind it, for which listChildren() returns an empty
        // list. The index offset keeps several such links in one folder apart.
        f.id = identity({1, parentTree, parentDirectory, indexOffset});
        return f;
    }
    try {
        // The path is copied here and not moved, because the handler below still needs it if the
        // tree cannot be opened.
        return entry(subvolume, tree(subvolume).rootDirectory, path, true, budget);
    } catch (const CancelledError&) {
        throw;
    } catch (const ListBudgetError&) {
        throw;
    } catch (const ToolError& e) {
        ImageFile f;
        f.path = std::move(path);
        f.directory = true;
        f.unsupportedReason = e.what();
        // The tree could not supply its root directory number, so 256, the first ordinary object
        // id, stands in for it.
        f.id = identity({0, subvolume, 256, 0});
        issues_.addUnreadableEntry(f.path, f.unsupportedReason);
        return f;
    }
}

std::vector<ImageFile> Filesystem::listDirectory(const ImageFile& directory) {
    return listNamingDirectory(directory, [this](const ImageFile& d) { return listChildren(d); });
}

// Lists a folder in stages: index items give the entries in index order, name items then confirm,
// correct or complete them, and the folder's size shows whether names are still lacking. Only
// after that are the inodes read, in object id order, and the result is sorted by path. Damage to
// single entries goes to issues_ and the rest is still listed.
std::vector<ImageFile> Filesystem::listChildren(const ImageFile& directory) {
    if (!directory.directory) throw ToolError("path is not a directory");
    if (!directory.unsupportedReason.empty()) throw ToolError(directory.unsupportedReason);
    // Identities are valid only within the reader that handed them out; 0 and numbers past the end
    // of identities_ are refused before the lookup below subtracts one.
    if (directory.id == 0 || directory.id > identities_.size())
        throw ToolError("unknown Btrfs entry identity");
    const Identity self = identities_[directory.id - 1];
    if (self.kind == 1) return {};
    const std::uint64_t t = self.tree;
    const std::uint64_t o = self.objectid;
    InodeInfo own;
    // entry() has already reported this folder's inode item as unreadable. Calling inode() would
    // throw, although the entries can still be read from the directory items.
    if (const auto it = files_.find(std::make_pair(t, o));
        it != files_.end() && it->second.inodeLost && !it->second.known)
        own.directory = true;
    else
        own = inode(t, o);
    if (!own.directory) throw ToolError("Btrfs entry is not a directory");

    // The entries first, then their inodes in ascending key order: a volume's
    // inode numbers need not follow its names, and a walk through the tree in key
    // order reads its leaves forwards.
    std::unordered_map<std::string, std::size_t> seen;
    std::vector<Listed> listed;
    const TreeRoot root = tree(t);
    Walk state;
    state.skipDamagedChildren = true;
    const std::string shown = directory.path.empty() ? "/" : directory.path;
    const auto blockText = [](std::uint64_t address) {
        return "Btrfs tree block at logical address " + std::to_string(address);
    };
    // One damaged index item costs that entry alone; its name item may still list it.
    std::uint64_t damagedItems = 0;
    try {
        walk(root.block, root.level, Key{o, kDirIndex, 0}, Key{o, kDirIndex, kAllOnes}, state,
             [&](const Key& key, const std::byte* data, std::uint32_t size) {
                 throwIfCancelled("listing Btrfs directory");
                 // This throw leaves the callback and ends the whole listing. The per-entry errors
                 // below are recorded and the walk continues.
                 if (listed.size() >= kMaxDirectoryEntries)
                     throw ToolError("duplicate or excessive Btrfs directory entries");
                 Listed item;
                 std::string name;
                 try {
                     name = decodeEntry(data, size, item);
                 } catch (const CancelledError&) {
                     throw;
                 } catch (const ToolError& e) {
                     issues_.addSkippedFolderEntry(directory.path, key.offset, e.what());
                     ++damagedItems;
                     return true;
                 }
                 // The first entry with a given name wins. Names are compared after conversion to
                 // their portable form, so two stored names that convert to the same text also
                 // count as a repeat.
                 if (!seen.emplace(name, listed.size()).second) {
                     issues_.addSkippedFolderEntry(directory.path, key.offset,
                                                   "Btrfs directory entry repeats an earlier name");
                     ++damagedItems;
                     return true;
                 }
                 item.path = directory.path.empty() ? std::move(name) : directory.path + "/" + name;
                 item.indexOffset = key.offset;
                 // A nonzero itemLeaf means that this item came from a leaf that failed its check;
                 // the text naming that leaf travels with the entry.
                 if (state.itemLeaf != 0) item.through = leafThrough(state.itemLeaf, state.itemCheck);
                 listed.push_back(std::move(item));
                 return true;
             });
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        // A block that stopped the walk is recorded against the folder before the error goes on.
        // Other errors, such as the entry limit, are passed on without a damage line.
        if (state.failedBlock != 0)
            issues_.addEntryDamage(
                directory.path,
                "the folder " + shown + " is not listed: " + blockText(state.failedBlock) +
                    " cannot be used (" + e.what() + ")",
                "not listed: " + blockText(state.failedBlock) + " cannot be used (" + e.what() + ")");
        throw;
    }
    if (state.skippedBlock != 0) {
        issues_.addEntryDamage(directory.path,
                               "entries of " + shown + " in " + blockText(state.skippedBlock) +
                                   " are not listed (" + state.skippedReason + ")",
                               "listed without its entries in " + blockText(state.skippedBlock) + " (" +
                                   state.skippedReason + ")");
    }
    // Every index item is checked against the name item of its name: either may
    // hold a damaged location, which would move a whole subtree.
    addNameItemEntries(t, o, directory.path, listed, seen);
    // A folder's size counts each of its names twice (its name and index
    // items): entries whose items are both gone leave it short.
    std::uint64_t nameBytes = 0;
    // Uses the stored bytes, not the converted name, since those are what the inode counts. With
    // entries "a.txt" and "notes" the sum is 2*5 + 2*5 = 20; a folder size of 32 leaves 12,
    // reported as 6 bytes of names not listed.
    for (const Listed& l : listed) nameBytes += 2 * l.storedName.size();
    if (nameBytes < own.size)
        issues_.addEntryDamage(directory.path,
                               "entries of " + shown + " are not listed: its Btrfs inode counts " +
                                   std::to_string(own.size / 2) + " bytes of names, the " +
                                   std::to_string(listed.size()) + " entries listed hold " +
                                   std::to_string(nameBytes / 2),
                               "listed without entries its inode counts (" +
                                   std::to_string((own.size - nameBytes) / 2) + " bytes of names)");

    // Sorts positions and leaves listed itself in place. Names with the same location end up next
    // to each other, and the final sort by path restores a stable order for callers.
    std::vector<std::size_t> order(listed.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return listed[a].location < listed[b].location; });
    // Picks one reason to mark the folder as unverified, in this order: the tree's root, the
    // folder's own inode, the item that named the folder, a leaf met during the walk, then the
    // first entry that has a mark.
    std::string through = root.through.empty() ? own.through : root.through;
    // A folder named by an item in a leaf that failed its check is found through it.
    if (const auto it = files_.find(std::make_pair(t, o)); through.empty() && it != files_.end())
        through = it->second.listedThrough;
    if (through.empty() && state.incompleteLeaf != 0) through = walkThrough(state);
    for (const Listed& l : listed)
        if (through.empty() && !l.through.empty()) through = l.through;
    if (!through.empty()) issues_.addUnverifiedEntry(directory.path, through);

    std::vector<ImageFile> result;
    result.reserve(listed.size());
    // Shared by all entries of this listing, so the work of checking extents is bounded for the
    // folder as a whole and not per file.
    std::uint64_t budget = 0;
    for (const std::size_t i : order) {
        throwIfCancelled("listing Btrfs directory");
        Listed& item = listed[i];
        if (item.subvolume) {
            // A link whose root reference cannot be read costs that entry, not the folder.
            try {
                result.push_back(subvolumeEntry(t, o, item.location, item.indexOffset,
                                                reinterpret_cast<const std::byte*>(item.storedName.data()),
                                                item.storedName.size(), item.path, &budget));
            } catch (const CancelledError&) {
                throw;
            } catch (const ListBudgetError&) {
                throw;
            } catch (const ToolError& e) {
                // Once the identity limit is reached every later entry needing a new number would
                // fail as well, so the listing stops instead of recording each one as skipped.
                if (identitiesInOperation_ >= kMaxIdentitiesPerOperation) throw;
                issues_.addSkippedFolderEntry(directory.path, item.indexOffset, e.what());
            }
            continue;
        }
        // An entry whose inode's own back references name other entries only
        // is another entry's inode, its directory items changed together: the
        // entry and its folder are marked, not the inode, which its own entry
        // reads. Checked beside the inode item the entry reads next, whose
        // leaf holds its back references too.
        if (std::string refThrough;
            !item.backChecked && backReference(t, o, item, refThrough) == BackReference::contradicted) {
            issues_.addUnverifiedEntry(item.path, "directory items locating inode " +
                                                      std::to_string(item.location) +
                                                      ", whose back references name other entries");
            issues_.markEntry(directory.path,
                              "listed with an entry whose inode's back references name other entries");
        }
        if (!item.through.empty()) {
            // Stored with the child inode so that listing that child later can report how it was
            // reached. The first mark stays when several entries lead to the same inode.
            std::string& mark = files_[std::make_pair(t, item.location)].listedThrough;
            if (mark.empty()) mark = item.through;
        }
        ImageFile child =
            entry(t, item.location, std::move(item.path), item.directory, &budget, item.regular);
        // An entry that calls something a directory when its inode does not, or the reverse, is
        // dropped. Entries that already have a reason are kept, because that reason explains their
        // state.
        if (child.unsupportedReason.empty() && child.directory != item.directory) {
            issues_.addSkippedFolderEntry(directory.path, item.indexOffset,
                                          "Btrfs directory entry type contradicts its inode");
            continue;
        }
        result.push_back(std::move(child));
    }
    std::sort(result.begin(), result.end(),
              [](const ImageFile& a, const ImageFile& b) { return a.path < b.path; });
    return result;
}

// Decodes exactly one directory entry and returns its portable name; path, index offset and leaf
// mark are left to the caller. The item may be partly filled when this throws, so callers must
// discard it then.
std::string Filesystem::decodeEntry(const std::byte* data, std::size_t size, Listed& item) {
    if (size < kDirHeader) throw ToolError("short Btrfs directory entry");
    const std::size_t dataLength = loadLe16(data + 25);
    const std::size_t nameLength = loadLe16(data + 27);
    const auto type = static_cast<std::uint8_t>(data[29]);
    // The size must match to the byte: a 5-byte name needs an entry of exactly 35. File names
    // carry no data part, so a nonzero data length is rejected.
    if (nameLength == 0 || nameLength > 255 || dataLength != 0 || size != kDirHeader + nameLength)
        throw ToolError("invalid Btrfs directory entry");
    // Types 1 to 7 are regular file, directory, character device, block device, FIFO, socket and
    // symbolic link.
    if (type == 0 || type > 7) throw ToolError("invalid Btrfs directory entry type");
    std::string name = portableName(data + kDirHeader, nameLength, "unrepresentable Btrfs filename");
    item.location = loadLe64(data);
    item.directory = type == 2;
    item.regular = type == 1;
    item.storedName.assign(reinterpret_cast<const char*>(data + kDirHeader), nameLength);
    const auto locationType = static_cast<std::uint8_t>(data[8]);
    // The location is a tree number here, not an inode number. Its range is checked in
    // subvolumeEntry(), which also accepts tree 5.
    if (locationType == kRootItem) {
        if (type != 2) throw ToolError("Btrfs subvolume entry is not a directory");
        item.subvolume = true;
    } else {
        if (locationType != kInodeItem || loadLe64(data + 9) != 0)
            throw ToolError("Btrfs directory entry has an invalid location");
        if (!ordinaryObject(item.location))
            throw ToolError("Btrfs directory entry references a reserved inode");
    }
    return name;
}

// Second pass over the same folder, through the items keyed by name hash. A name not yet in seen
// is added to listed; one that agrees can clear a mark left by a damaged index leaf; one that
// points elsewhere is set aside and settled by back references after the walk. listed and seen are
// updated together.
void Filesystem::addNameItemEntries(std::uint64_t t, std::uint64_t o, const std::string& folderPath,
                                    std::vector<Listed>& listed,
                                    std::unordered_map<std::string, std::size_t>& seen) {
    Walk state;
    state.skipDamagedChildren = true;
    std::uint64_t supplied = 0;
    struct Disagreement {
        std::size_t index;  // in `listed`
        Listed nameItem;
        std::string leaf;  // what the name item was read through, else empty
    };
    std::vector<Disagreement> disagreements;
    try {
        walk(tree(t).block, tree(t).level, Key{o, kDirItem, 0}, Key{o, kDirItem, kAllOnes}, state,
             [&](const Key& key, const std::byte* data, std::uint32_t size) {
                 throwIfCancelled("listing Btrfs directory");
                 // Names whose hashes collide share one item, one entry after another.
                 for (std::size_t p = 0; size - p >= kDirHeader;) {
                     const std::size_t length =
                         kDirHeader + loadLe16(data + p + 25) + std::size_t{loadLe16(data + p + 27)};
                     if (length > size - p) return true;
                     Listed item;
                     std::string name;
                     try {
                         name = decodeEntry(data + p, length, item);
                     } catch (const CancelledError&) {
                         throw;
                     } catch (const ToolError&) {
                         return true;
                     }
                     p += length;
                     if (const auto it = seen.find(name); it != seen.end()) {
                         Listed& same = listed[it->second];
                         // Location and subvolume flag are compared together, since an inode and a
                         // tree can have the same number.
                         if (same.location != item.location || same.subvolume != item.subvolume) {
                             if (disagreements.size() < kMaxDirectoryEntries)
                                 disagreements.push_back({it->second, std::move(item),
                                                          state.itemLeaf != 0
                                                              ? leafThrough(state.itemLeaf, state.itemCheck)
                                                              : ""});
                             continue;
                         }
                         // A name item that passed its checks confirms an index item that did not.
                         if (state.itemLeaf == 0 && same.directory == item.directory) same.through.clear();
                         continue;
                     }
                     if (listed.size() >= kMaxDirectoryEntries)
                         throw ToolError("duplicate or excessive Btrfs directory entries");
                     item.path = folderPath.empty() ? name : folderPath + "/" + name;
                     // Kept apart from index numbers: it only names an unconfirmed subvolume link.
                     item.indexOffset = key.offset | (std::uint64_t{1} << 63);
                     if (state.itemLeaf != 0) item.through = leafThrough(state.itemLeaf, state.itemCheck);
                     // Must run before the push_back, so that the recorded position is the one the
                     // new entry is about to take.
                     seen.emplace(std::move(name), listed.size());
                     listed.push_back(std::move(item));
                     ++supplied;
                 }
                 return true;
             });
    } catch (const CancelledError&) {
        throw;
    } catch (const ListBudgetError&) {
        throw;
    } catch (const ToolError&) {
        // The index items listed stand; the blocks that failed have their own lines.
    }
    for (Disagreement& d : disagreements) {
        throwIfCancelled("listing Btrfs directory");
        Listed& index = listed[d.index];
        std::string indexThrough;
        std::string nameThrough;
        const bool indexReferenced = backReference(t, o, index, indexThrough) == BackReference::confirmed;
        const bool nameReferenced = backReference(t, o, d.nameItem, nameThrough) == BackReference::confirmed;
        // The object whose own back reference names this folder and name is the
        // entry; when that settles nothing the name item is taken, its key being
        // the name itself.
        const bool takeIndex = indexReferenced && !nameReferenced;
        const bool confirmed = indexReferenced != nameReferenced;
        const auto object = [](const Listed& l) {
            return (l.subvolume ? "subvolume " : "inode ") + std::to_string(l.location);
        };
        // A reference into index or the name item, so the message must be built before the moves
        // below empty them.
        const Listed& taken = takeIndex ? index : d.nameItem;
        issues_.addEntryDamage(folderPath,
                               "the Btrfs index item of " + index.path + " names " + object(index) +
                                   " and its name item " + object(d.nameItem) + "; " + object(taken) +
                                   (confirmed ? ", whose back reference names the entry, is listed"
                                              : " is listed, no back reference settling which is the entry"),
                               "listed through directory items that disagree on an entry");
        if (!takeIndex) {
            // The replacement keeps the path and index offset of the slot it fills; only what the
            // entry points to, and how that was read, comes from the name item.
            d.nameItem.path = std::move(index.path);
            d.nameItem.indexOffset = index.indexOffset;
            d.nameItem.through = std::move(d.leaf);
            index = std::move(d.nameItem);
        }
        // Tells listChildren() that the back references have been consulted already.
        index.backChecked = true;
        std::string& through = index.through;
        if (through.empty()) through = takeIndex ? indexThrough : nameThrough;
        // An unsettled choice always leaves some text here, which makes listChildren() report the
        // folder as unverified.
        if (!confirmed && through.empty()) through = "Btrfs directory items that disagree on its location";
    }
    if (supplied != 0)
        issues_.addEntryDamage(
            folderPath,
            "entries of " + (folderPath.empty() ? std::string("/") : folderPath) +
                " listed from their Btrfs name items, their index items being damaged or lost: " +
                std::to_string(supplied),
            "listed with " + std::to_string(supplied) +
                " entries from their name items, their index items being damaged or lost");
}

// Asks the target itself whether it belongs in this folder under this name. An inode can answer
// confirmed, contradicted or unknown; a subvolume answers only confirmed or unknown, since no root
// reference is normal for links inside snapshots. Read errors count as unknown, so damage alone
// does not contradict an entry.
Filesystem::BackReference Filesystem::backReference(std::uint64_t t, std::uint64_t o, const Listed& item,
                                                    std::string& through) {
    const auto named = [&](const std::byte* name, std::size_t length) {
        return length == item.storedName.size() && std::memcmp(name, item.storedName.data(), length) == 0;
    };
    try {
        if (item.subvolume) {
            std::vector<std::byte> ref;
            if (!search(rootTree_, Key{t, kRootRef, item.location}, ref, &through) || ref.size() < 18)
                return BackReference::unknown;
            const std::size_t length = loadLe16(ref.data() + 16);
            return loadLe64(ref.data()) == o && length <= ref.size() - 18 && named(ref.data() + 18, length)
                       ? BackReference::confirmed
                       : BackReference::unknown;
        }
        if (!ordinaryObject(item.location)) return BackReference::unknown;
        // Its INODE_REF items (one per folder, keyed by it: index, name length,
        // name, for each name) and INODE_EXTREF items (folder, index, name
        // length, name), which hold the names past what one INODE_REF item holds.
        bool confirmed = false;
        bool others = false;
        Walk state;
        const TreeRoot root = tree(t);
        // The two item types have neighbouring numbers, 12 and 13, so one key range for the inode
        // covers both.
        walk(root.block, root.level, Key{item.location, kInodeRef, 0},
             Key{item.location, kInodeExtref, kAllOnes}, state,
             [&](const Key& key, const std::byte* data, std::uint32_t size) {
                 // The name length is the last two bytes of either header: at offset 8 of the
                 // 10-byte form and at offset 16 of the 18-byte form.
                 const std::size_t header = key.type == kInodeRef ? 10 : 18;
                 for (std::size_t p = 0; size - p >= header;) {
                     const std::size_t length = loadLe16(data + p + header - 2);
                     if (length > size - p - header) break;
                     // The short form has its folder in the item key; the extended form is keyed
                     // by a hash and stores the folder in front of each name.
                     const std::uint64_t folder = key.type == kInodeRef ? key.offset : loadLe64(data + p);
                     if (folder == o && named(data + p + header, length)) {
                         confirmed = true;
                         return false;
                     }
                     // A well-formed name for another folder, or another name in this one. A
                     // hard-linked file has such names too, so this counts against the entry only
                     // if the walk ends with no match.
                     others = true;
                     p += header + length;
                 }
                 return true;
             });
        through = walkThrough(state);
        if (confirmed) return BackReference::confirmed;
        // Items lost with a damaged leaf may have held the one that names it.
        return others && state.incompleteLeaf == 0 ? BackReference::contradicted : BackReference::unknown;
    } catch (const CancelledError&) {
        throw;
    } catch (const ListBudgetError&) {
        throw;
    } catch (const ToolError&) {
        return BackReference::unknown;
    }
}

// Starts a new operation for each call. listDirectory() does not do so itself, which lets find()
// resolve a whole path as one operation.
std::vector<ImageFile> Filesystem::list(const ImageFile& directory) {
    beginOperation();
    return listDirectory(directory);
}

// Resolves the path by listing each folder on the way, so a lookup meets the same checks, limits
// and damage reports as a listing. The operation must begin before root() runs, because root()
// already hands out an identity.
ImageFile Filesystem::find(const std::string& path) {
    beginOperation();
    return resolvePath(root(), normalizeImagePath(path),
                       [this](const ImageFile& directory) { return listDirectory(directory); },
                       {.maxDepth = kMaxDepth,
                        .tooDeep = "filesystem path is too deep",
                        .notFoundPrefix = "Btrfs path not found: "});
}

}  // namespace tvn::btrfs
