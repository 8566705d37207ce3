/*
 * Builds an in-memory tree of folders and files from the leaf records of an HFS or HFS Plus
 * catalogue, then answers path lookups, listings and damage reports from it. loadCatalog passes
 * the leaf records to loadCatalogRecord, which fills catalog_ by id and sets folder threads aside.
 * buildHierarchy then brings back lost folders from those threads, drops entries cut off from the
 * root and fills children_ with sorted names. find, list and markFolders rely on that finished
 * state, so loadCatalog has to run first. Losses met on the way are counted in damage_, which
 * issues puts into words.
 */
#include <algorithm>
#include <cstring>

#include "filesystems/common/path_resolver.h"
#include "filesystems/common/portable_name.h"
#include "filesystems/hfs/hfs_internal.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/utf16.h"

namespace tvn {

namespace {

// Walks up the parents end at this id, and pathOf gives it the empty path.
constexpr std::uint32_t kRootId = 2;
// The parent the root folder names. No entry can have this id, as reservedId refuses it.
constexpr std::uint32_t kRootParentId = 1;
// Folders and files kept in memory, the most the image catalogue holds.
constexpr std::size_t kMaxCatalogEntries = 2'000'000;
// Bounds both the recursion of restoreFolder and the walk to the root in buildHierarchy, so a loop
// of parents ends instead of running on.
constexpr int kMaxDepth = 64;
constexpr const char* kNameFailure = "unrepresentable HFS name";
// A reason set on a node leaves the entry listed; entry hands it on as the unsupportedReason.
constexpr const char* kLinkReason = "HFS links and special files are not extracted";
constexpr const char* kCompressedReason =
    "HFS compressed files require decompression not supported by this reader";

// True for the ids below 16 except the root's: 2 gives false, 5 gives true and 16 gives false.
bool reservedId(std::uint32_t id) { return id != kRootId && id < 16; }

}  // namespace

// Takes big-endian UTF-16 units as they lie in the record. The byte count is halved, so an odd
// last byte would be ignored. Text that is not well-formed UTF-16 throws, and so fails the record
// or thread it came from.
std::string hfs::Filesystem::plusName(std::span<const std::byte> units) const {
    std::string utf8;
    utf8.reserve(units.size());
    const std::size_t count = units.size() / 2;
    std::u16string codeUnits;
    for (std::size_t i = 0; i < count; ++i) codeUnits.push_back(loadBe16(units.data() + 2 * i));
    switch (appendUtf16(codeUnits, utf8)) {
        case Utf16Status::ok:
            break;
        case Utf16Status::truncated:
            throw ToolError("truncated HFS Unicode name");
        case Utf16Status::invalid:
            throw ToolError("invalid HFS Unicode name");
    }
    return portableName(utf8.data(), utf8.size(), kNameFailure);
}

// The hierarchy is built after the whole tree is read, because an entry can come before the record
// of the folder that holds it.
void hfs::Filesystem::loadCatalog(const hfs::Fork& fork) {
    // Keys compare by parent folder id first; the names within a folder are
    // compared by rules (case folding) the order check leaves to them.
    const auto keyOf = [](std::span<const std::byte> r) -> std::optional<TreeKey> {
        // A record too short to hold the parent id yields no key to compare; loadCatalogRecord
        // makes its own length check.
        if (r.size() < catalogKey::kParent + 4) return std::nullopt;
        return TreeKey{loadBe32(r.data() + catalogKey::kParent), 0, 0};
    };
    tree(fork, "catalog", keyOf, [&](const LeafRecord& record) { loadCatalogRecord(record); });
    buildHierarchy(fork);
}

// Splits a leaf record into key and data, then makes a node of a folder or file record. The node
// enters catalog_ as the last step, so a record refused on the way leaves no half-filled entry.
// Damage confined to a file's forks does not refuse the record: the entry stays, with the error as
// its reason.
void hfs::Filesystem::loadCatalogRecord(const LeafRecord& leaf) {
    const std::span<const std::byte> r = leaf.bytes;
    const std::uint64_t offset = leaf.offset;
    const std::size_t n = r.size();
    // The parent id and name length lie before the name, so this one check covers reading them in
    // both formats.
    if (n < catalogKey::kPlusName) throw ToolError("short HFS catalog key");
    const std::byte* p = r.data();

    std::size_t keyLength, nameLength, nameOffset, dataOffset;
    if (plus_) {
        // The stored key length leaves out its own field, which is two bytes here and one byte in
        // the classic format; hence the 2 and the 1 added below.
        keyLength = loadBe16(p);
        nameLength = loadBe16(p + catalogKey::kNameLength);
        nameOffset = catalogKey::kPlusName;
        // The name length counts UTF-16 units: a name of 5 units needs 10 bytes after nameOffset,
        // and the key must reach that far.
        if (nameLength > catalogKey::kPlusMaxName || keyLength + 2 < nameOffset + 2 * nameLength)
            throw ToolError("invalid HFS catalog key");
        // The data starts on an even offset. A key length of 16 ends the key at 18, where the data
        // begins; a length of 17 ends it at 19, and the data begins at 20.
        dataOffset = (keyLength + 2 + 1) & ~std::size_t{1};
    } else {
        keyLength = static_cast<std::uint8_t>(p[0]);
        nameLength = static_cast<std::uint8_t>(p[catalogKey::kNameLength]);
        nameOffset = catalogKey::kClassicName;
        if (nameLength > catalogKey::kClassicMaxName || keyLength + 1 < nameOffset + nameLength)
            throw ToolError("invalid HFS catalog key");
        // The same rounding with a one-byte length field: a key length of 11 puts the data at 12,
        // while 12 ends the key at 13 and puts the data at 14.
        dataOffset = (keyLength + 1 + 1) & ~std::size_t{1};
    }
    // The first test keeps the subtraction from wrapping. What passes has at least the two bytes
    // the type is read from, and since the key ends at or before dataOffset, the name lies inside
    // the record too.
    if (dataOffset > n || n - dataOffset < 2) throw ToolError("invalid HFS catalog key");

    const std::byte* d = p + dataOffset;
    const std::size_t dataBytes = n - dataOffset;
    const std::uint16_t type =
        plus_ ? loadBe16(d + plusCatalog::kType) : static_cast<std::uint8_t>(d[classicCatalog::kType]);
    // In a thread record the key's parent field holds the id of the folder itself; the real parent
    // stands in the data.
    if (type == catalogRecord::kFolderThread)
        loadThreadRecord(loadBe32(p + catalogKey::kParent), r.subspan(dataOffset), offset + dataOffset);
    // File threads are passed over, since restoring works on folders alone.
    if (type == catalogRecord::kFolderThread || type == catalogRecord::kFileThread) return;
    if (type != catalogRecord::kFolder && type != catalogRecord::kFile)
        throw ToolError("unknown HFS catalog record");
    const bool folder = type == catalogRecord::kFolder;

    // The fixed size of the record's kind. Once the data is known to reach it, the reads of fields
    // below need no checks of their own.
    const std::size_t minimum = plus_ ? (folder ? plusCatalog::kFolderBytes : plusCatalog::kFileBytes)
                                      : (folder ? classicCatalog::kFolderBytes : classicCatalog::kFileBytes);
    if (dataBytes < minimum) throw ToolError("invalid or oversized HFS catalog");
    if (catalog_.size() >= kMaxCatalogEntries)
        throw ToolError("HFS catalog exceeds the reader limit of 2,000,000 folders and files");

    hfs::Node node;
    node.folder = folder;
    node.parent = loadBe32(p + catalogKey::kParent);
    // The number of entries the folder claims to hold, which markFolders compares with what could
    // be listed.
    if (folder)
        node.valence = plus_ ? loadBe32(d + plusCatalog::kValence) : loadBe16(d + classicCatalog::kValence);
    std::uint32_t id;
    if (plus_) {
        id = loadBe32(d + plusCatalog::kIdentifier);
        node.modified = loadBe32(d + plusCatalog::kModified);
    } else {
        id = loadBe32(d + (folder ? classicCatalog::kFolderIdentifier : classicCatalog::kFileIdentifier));
        node.modified =
            loadBe32(d + (folder ? classicCatalog::kFolderModified : classicCatalog::kFileModified));
    }
    // The key was checked to hold the name's bytes (both are inside the record).
    if (plus_)
        node.nodeName = plusName(r.subspan(nameOffset, 2 * nameLength));
    else
        node.nodeName = portableLegacyName(p + nameOffset, nameLength, kNameFailure);

    if (plus_) {
        const auto ownerFlags = static_cast<std::uint8_t>(d[plusCatalog::kOwnerFlags]);
        // Only the type bits of the mode count. Zero means no type was recorded and is accepted; a
        // type that is neither zero nor the one fitting the record marks the entry as a link or
        // special file.
        const std::uint16_t fileType = loadBe16(d + plusCatalog::kFileMode) & plusCatalog::kModeTypeMask;
        if (fileType != 0 && fileType != (folder ? plusCatalog::kModeDirectory : plusCatalog::kModeRegular))
            node.reason = kLinkReason;
        // A hard link is stored as a regular file with this Finder type, so the mode test above
        // does not catch it.
        if (!folder && std::memcmp(d + plusCatalog::kFinderType, "hlnk", 4) == 0) node.reason = kLinkReason;
        // Tested last, so for an entry that is both, this reason replaces the link reason.
        if (ownerFlags & plusCatalog::kOwnerCompressed) node.reason = kCompressedReason;
    }

    if (!folder) {
        const auto data = r.subspan(dataOffset);
        // A fork that cannot be made sense of costs the file its contents but not its place in the
        // listing. Its error also replaces a reason set above.
        try {
            if (plus_) {
                node.dataFork = plusFork(data.subspan(plusCatalog::kDataFork, plus::kForkBytes));
                node.resourceFork = plusFork(data.subspan(plusCatalog::kResourceFork, plus::kForkBytes));
            } else {
                constexpr std::size_t extentRecord = kClassicExtentCount * kClassicExtentBytes;
                node.dataFork = classicFork(loadBe32(d + classicCatalog::kDataLogicalSize),
                                            loadBe32(d + classicCatalog::kDataPhysicalSize),
                                            data.subspan(classicCatalog::kDataExtents, extentRecord));
                node.resourceFork = classicFork(loadBe32(d + classicCatalog::kResourceLogicalSize),
                                                loadBe32(d + classicCatalog::kResourcePhysicalSize),
                                                data.subspan(classicCatalog::kResourceExtents, extentRecord));
            }
        } catch (const CancelledError&) {
            // Caught ahead of ToolError so that a cancelled run stops here and is not noted as
            // damage to the file.
            throw;
        } catch (const ToolError& e) {
            node.reason = e.what();
            // Tells list to report the entry as unreadable, which a link or compressed file is
            // not.
            node.damaged = true;
        }
    }

    // Of two records with one id the first stays as it is and the later one is refused, as
    // children_ and the parent links address entries by id alone.
    if (reservedId(id) || id == 0 || catalog_.count(id) != 0)
        throw ToolError("duplicate or reserved HFS catalog ID");
    catalog_.emplace(id, std::move(node));
    // Kept beside the node, by id, so that list can say why the entry could not be verified. A
    // record refused above never gets here.
    if (!leaf.unverified.empty()) unverifiedRecords_.emplace(id, leaf.unverified);
}

void hfs::Filesystem::loadThreadRecord(std::uint32_t id, std::span<const std::byte> data,
                                       std::uint64_t offset) {
    // A thread names its folder's parent and name: enough to list the folder's
    // children when the folder's own record is lost. Only where the name lies is
    // kept; it is decoded for such a folder alone.
    const std::size_t parentAt = plus_ ? 4 : 10, lengthAt = plus_ ? 8 : 14, nameAt = plus_ ? 10 : 15;
    // The fixed fields end where the name begins, so this covers the reads of parent and length
    // and keeps the subtraction from wrapping further down.
    if (data.size() < nameAt) return;
    const std::size_t length =
        plus_ ? loadBe16(data.data() + lengthAt) : static_cast<std::uint8_t>(data[lengthAt]);
    // HFS Plus counts units of two bytes, the classic format single bytes: a length of 8 means 16
    // bytes or 8.
    const std::size_t bytes = plus_ ? 2 * length : length;
    // A thread that fails here is dropped without an error, as it matters only if its folder's
    // record is lost. The offset, counted from the start of the catalogue fork, must fit the 32
    // bits it is stored in.
    if (length == 0 || length > (plus_ ? catalogKey::kPlusMaxName : catalogKey::kClassicMaxName) ||
        bytes > data.size() - nameAt || offset + nameAt > UINT32_MAX ||
        folderThreads_.size() >= kMaxCatalogEntries)
        return;
    hfs::FolderThread thread;
    thread.id = id;
    thread.parent = loadBe32(data.data() + parentAt);
    thread.nameOffset = static_cast<std::uint32_t>(offset + nameAt);
    thread.nameBytes = static_cast<std::uint16_t>(bytes);
    folderThreads_.push_back(thread);
}

// Finds the thread of a folder by binary search, sorting on the first call. Adding a thread does
// not clear the sorted flag, so threads have to be loaded before the first lookup. The pointer
// leads into the vector, which lets callers record the thread's state.
hfs::FolderThread* hfs::Filesystem::folderThread(std::uint32_t id) {
    const auto byId = [](const hfs::FolderThread& a, const hfs::FolderThread& b) { return a.id < b.id; };
    if (!folderThreadsSorted_) {
        // Stable: of two threads for one folder the first in the catalogue counts.
        std::stable_sort(folderThreads_.begin(), folderThreads_.end(), byId);
        folderThreadsSorted_ = true;
    }
    hfs::FolderThread key;
    key.id = id;
    // Lands on the first of several threads with equal ids, which the stable sort left in
    // catalogue order.
    const auto found = std::lower_bound(folderThreads_.begin(), folderThreads_.end(), key, byId);
    if (found == folderThreads_.end() || found->id != id) return nullptr;
    return &*found;
}

// Reads the name from the catalogue fork at the place loadThreadRecord noted. The outcome is
// stored in the thread, so one that failed is not tried again by restoreFolder.
std::optional<std::string> hfs::Filesystem::threadName(const hfs::Fork& catalog, hfs::FolderThread& thread) {
    try {
        const auto bytes = forkRead(catalog, thread.nameOffset, thread.nameBytes);
        std::string name =
            plus_ ? plusName(bytes) : portableLegacyName(bytes.data(), bytes.size(), kNameFailure);
        thread.state = hfs::FolderThread::State::usable;
        return name;
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        // Counted as the record it is: a thread whose name cannot be read restores nothing.
        thread.state = hfs::FolderThread::State::unusable;
        // The count is tested before it is raised, so the text kept is that of the first failure.
        if (damage_.skippedRecords++ == 0) damage_.firstRecord = std::string("catalog: ") + e.what();
        return std::nullopt;
    }
}

// Returns whether `id` is a folder in catalog_ once the call is done, adding it and its missing
// ancestors from their threads if need be. Parents go in before children: with 30 in 20 in the
// root, 20 is added first, then 30. Threads that name each other as parents run into the depth
// limit and add nothing.
bool hfs::Filesystem::restoreFolder(const hfs::Fork& catalog, std::uint32_t id, int depth) {
    const auto found = catalog_.find(id);
    // An entry already there is left alone; if it is a file it cannot serve as a parent, hence
    // false.
    if (found != catalog_.end()) return found->second.folder;
    hfs::FolderThread* thread = folderThread(id);
    if (thread == nullptr || thread->state == hfs::FolderThread::State::unusable || depth > kMaxDepth ||
        reservedId(id) || id == 0)
        return false;
    // The name is checked before the parent is restored, as a thread whose name
    // cannot be read brings back no folder; each thread is decoded at most twice.
    std::optional<std::string> name;
    if (thread->state == hfs::FolderThread::State::unread && !(name = threadName(catalog, *thread)))
        return false;
    const std::uint32_t parent = thread->parent;
    if (id != kRootId && !restoreFolder(catalog, parent, depth + 1)) return false;
    // A root thread naming another parent is not believed; buildHierarchy would refuse such a root
    // anyway.
    if (id == kRootId && parent != kRootParentId) return false;
    // The name is still missing when an earlier call had decoded it but could not restore the
    // parent.
    if (!name && !(name = threadName(catalog, *thread))) return false;
    hfs::Node node;
    node.folder = true;
    node.parent = parent;
    node.nodeName = std::move(*name);
    // markFolders goes by this mark, as a restored folder has no entry count from a record to
    // compare with.
    node.restored = true;
    catalog_.emplace(id, std::move(node));
    ++damage_.restoredFolders;
    return true;
}

void hfs::Filesystem::buildHierarchy(const hfs::Fork& catalog) {
    // The root folder always exists: lost with its thread (both lie in the
    // catalogue's first leaf), it is made again bare.
    if (!restoreFolder(catalog, kRootId, 0) && catalog_.count(kRootId) == 0 && damage_.skippedNodes != 0) {
        // Made up only when tree nodes were skipped, since the root's record may have been in one;
        // otherwise its absence ends in the error below.
        hfs::Node root;
        root.folder = true;
        root.parent = kRootParentId;
        root.nodeName = "root";
        root.restored = true;
        catalog_.emplace(kRootId, std::move(root));
        ++damage_.restoredFolders;
    }
    // Also refuses an id 2 that belongs to a file or names a parent other than kRootParentId.
    const auto root = catalog_.find(kRootId);
    if (root == catalog_.end() || !root->second.folder || root->second.parent != kRootParentId)
        throw ToolError("missing HFS root folder");

    // A folder whose record lay in a lost node comes back from its thread;
    // an entry whose folder cannot is lost with it, not the volume. A sound
    // catalogue has no entry whose parent is missing and skips both passes.
    std::vector<std::uint32_t> orphans;
    // The ids are collected first because restoring adds to catalog_, which must not change while
    // it is being walked.
    for (const auto& [id, node] : catalog_)
        if (id != kRootId && catalog_.count(node.parent) == 0) orphans.push_back(id);
    // The result can be ignored: the next pass looks again for parents that are still missing.
    for (const std::uint32_t id : orphans) restoreFolder(catalog, catalog_.at(id).parent, 0);
    // A folder lost with its thread still holds its children: it is made again
    // under the root, named "#" and its id as a repair's lost+found names it.
    for (const std::uint32_t id : orphans) {
        const std::uint32_t parent = catalog_.at(id).parent;
        // The parent may be back by now, from its thread or made for an earlier orphan: two
        // orphans of folder 40 share one "#40". Reserved ids get no folder, so their orphans are
        // dropped further down.
        if (catalog_.count(parent) != 0 || reservedId(parent) || parent == 0) continue;
        hfs::Node lost;
        lost.folder = true;
        lost.parent = kRootId;
        lost.nodeName = "#" + std::to_string(parent);
        lost.restored = true;
        catalog_.emplace(parent, std::move(lost));
        ++damage_.restoredFolders;
    }

    std::vector<std::uint32_t> lost;
    for (const auto& [id, node] : catalog_) {
        if (id == kRootId) continue;
        std::uint32_t current = id;
        bool reachedRoot = false, orphan = false;
        // Climbs one parent per step. For 30 in 20 in the root, step 0 finds folder 20 and step 1
        // reaches the root. A missing parent, or one that is a file, makes the entry an orphan;
        // running out of steps means a loop or more than 64 levels.
        for (int step = 0; step < kMaxDepth; ++step) {
            const auto found = catalog_.find(current);
            current = found->second.parent;
            if (current == kRootId) {
                reachedRoot = true;
                break;
            }
            const auto parent = catalog_.find(current);
            if (parent == catalog_.end() || !parent->second.folder) {
                orphan = true;
                break;
            }
        }
        if (orphan) {
            // Erased after the loop, as removing entries here would disturb the walk over
            // catalog_. Descendants of a lost folder climb to the same gap and are collected
            // themselves.
            lost.push_back(id);
            continue;
        }
        if (!reachedRoot) throw ToolError("cyclic or deep HFS hierarchy");
        // Reached only by entries whose whole line of parents exists, so the lookups in pathOf
        // find each of them.
        children_[node.parent].push_back(id);
    }
    for (const std::uint32_t id : lost) catalog_.erase(id);
    damage_.lostEntries += lost.size();

    for (auto& [folder, list] : children_) {
        // The id breaks ties, so which of several equal names keeps its plain spelling does not
        // depend on the order of the map.
        std::sort(list.begin(), list.end(), [&](std::uint32_t a, std::uint32_t b) {
            const auto& x = catalog_.at(a).nodeName;
            const auto& y = catalog_.at(b).nodeName;
            return x != y ? x < y : a < b;
        });
        // Entries under one name (a damaged catalogue) are all listed: each later
        // one under a spelling escaped one byte further.
        bool renamed = false;
        DirectoryNames names;
        std::vector<std::uint32_t> kept;
        kept.reserve(list.size());
        for (const std::uint32_t id : list) {
            auto& name = catalog_.at(id).nodeName;
            std::string claimed;
            try {
                claimed = names.claim(name, kNameFailure);
            } catch (const ToolError&) {
                // The entry is left out of the child list but stays in catalog_, so its id still
                // resolves.
                ++damage_.unlistedNames;
                continue;
            }
            renamed = renamed || claimed != name;
            name = std::move(claimed);
            kept.push_back(id);
        }
        renamed = renamed || kept.size() != list.size();
        list = std::move(kept);
        // A changed spelling can belong elsewhere in the order, and the binary search in find
        // depends on that order.
        if (renamed)
            std::sort(list.begin(), list.end(), [&](std::uint32_t a, std::uint32_t b) {
                return catalog_.at(a).nodeName < catalog_.at(b).nodeName;
            });
    }
}

// Collects names from the entry upwards and joins them in reverse: "b" in folder "a" is gathered
// as b, a and becomes "a/b". Each ancestor must be in catalog_, which holds once buildHierarchy
// has removed the lost entries.
std::string hfs::Filesystem::pathOf(std::uint32_t id) const {
    std::vector<const std::string*> names;
    for (int step = 0; id != kRootId && step <= kMaxDepth; ++step) {
        const hfs::Node& n = catalog_.at(id);
        names.push_back(&n.nodeName);
        id = n.parent;
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path += (path.empty() ? "" : "/") + **it;
    return path;
}

// Adds the notes on single folders to listingIssues_. It needs the finished child lists, as it
// compares their length with the count in the folder's record.
void hfs::Filesystem::markFolders() {
    for (const auto& [id, node] : catalog_) {
        if (!node.folder) continue;
        if (node.restored) {
            // The volume's line on restored folders says it for all of them.
            listingIssues_.markEntry(pathOf(id),
                                     "listed from its entries' own records (its folder record is lost)");
            continue;
        }
        // A folder record counts its entries: fewer listed means some were
        // lost with a damaged node or record, wherever they were kept.
        const auto kids = children_.find(id);
        const std::uint64_t listed = kids == children_.end() ? 0 : kids->second.size();
        // Passing this point means fewer are listed than counted, so the subtraction below cannot
        // wrap: a count of 5 with 3 listed reads "2 of the 5 entries".
        if (listed >= node.valence) continue;
        const std::string path = pathOf(id);
        const std::string missing = std::to_string(node.valence - listed) + " of the " +
                                    std::to_string(node.valence) + " entries its folder record counts";
        listingIssues_.addEntryDamage(path,
                                      filesystemName_ + " folder " + (path.empty() ? "/" : path) +
                                          " is listed without " + missing + "; they are lost",
                                      "listed without " + missing);
    }
}

// Enters the same sentences browseNote shows as damage to the volume as a whole.
void hfs::Filesystem::recordDamage() {
    for (std::string& line : issues()) listingIssues_.addVolumeDamage(std::move(line));
}

// Turns the counters into sentences in a fixed order; a counter at zero adds none, so an empty
// result means nothing was noted. The sentences carry no full stop, which browseNote appends.
std::vector<std::string> hfs::Filesystem::issues() const {
    const Damage& d = damage_;
    std::vector<std::string> out;
    const auto add = [&](std::string sentence) { out.push_back(std::move(sentence)); };
    if (d.skippedNodes != 0)
        add(std::to_string(d.skippedNodes) + " damaged or unreadable HFS B-tree nodes were skipped (first: " +
            d.firstNode + "); the entries recorded there are not shown");
    if (d.skippedRecords != 0)
        add(std::to_string(d.skippedRecords) +
            " damaged HFS B-tree records were skipped (first: " + d.firstRecord + ")");
    if (d.missingRecords != 0)
        add(std::to_string(d.missingRecords) + " HFS B-tree records the tree header counts were not found");
    if (d.restoredFolders != 0)
        add(std::to_string(d.restoredFolders) +
            " HFS folders whose records are lost are shown from their thread records, or under the root as "
            "\"#\" and their id");
    if (d.lostEntries != 0)
        add(std::to_string(d.lostEntries) +
            " HFS folders and files whose parent folder is lost are not shown");
    if (d.unlistedNames != 0)
        add(std::to_string(d.unlistedNames) +
            " HFS entries share their name with too many others and are not shown");
    if (!d.overflowFailure.empty())
        add("The HFS extents overflow file could not be read (" + d.overflowFailure +
            "); files that need it are not extractable");
    if (d.unreadableBitmapBlocks != 0)
        add(std::to_string(d.unreadableBitmapBlocks) +
            " blocks of the HFS allocation bitmap could not be read; the blocks they map count as in use");
    if (d.metadataOnFreeBlocks)
        add("HFS metadata references unallocated blocks: the allocation bitmap disagrees with the volume's "
            "B-trees, which were read all the same");
    return out;
}

std::string hfs::Filesystem::browseNote() const {
    std::string note;
    for (const std::string& issue : issues()) note += (note.empty() ? "" : " ") + issue + ".";
    return note;
}

// Looks up an id as an ImageFile carries it, in 64 bits. One beyond 32 bits is refused rather than
// cut down: 4294967298 would otherwise turn into 2, the root.
const hfs::Node& hfs::Filesystem::node(std::uint64_t id) const {
    const auto found = id <= UINT32_MAX ? catalog_.find(static_cast<std::uint32_t>(id)) : catalog_.end();
    if (found == catalog_.end()) throw ToolError("HFS entry is not in this volume's catalog");
    return found->second;
}

ImageFile hfs::Filesystem::entry(std::uint32_t id, std::string path) const {
    const auto& n = node(id);
    ImageFile f;
    f.path = std::move(path);
    f.size = n.dataFork.logicalSize;
    f.directory = n.folder;
    f.id = id;
    f.unsupportedReason = n.reason;
    // Must agree with namedStreams, which offers the resource fork under the same condition.
    f.namedStreamCount = n.resourceFork.logicalSize != 0 ? 1 : 0;
    f.hfsModifiedSecondsSince1904 = n.modified;
    return f;
}

// Follows the path from the root, one child list per component. A file has no child list, so a
// path that goes on below one ends as not found. The result carries the path in its stored
// spelling.
ImageFile hfs::Filesystem::find(const std::string& path) {
    const std::string normalized = normalizeImagePath(path);
    if (normalized.empty()) return entry(kRootId, "");
    std::uint32_t current = kRootId;
    // The stored spelling, which differs from the asked one when an older one matched.
    std::string stored;
    std::size_t begin = 0;
    // The last component sets begin one past the end, which stops the loop: for "a/bc", begin goes
    // 0, 2, 5 against a size of 4.
    while (begin <= normalized.size()) {
        std::size_t end = normalized.find('/', begin);
        if (end == std::string::npos) end = normalized.size();
        const std::string_view component(normalized.data() + begin, end - begin);
        const auto kids = children_.find(current);
        bool found = false;
        if (kids != children_.end()) {
            // Child lists are sorted by byte order of the portable names.
            const auto& list = kids->second;
            const auto it = std::lower_bound(list.begin(), list.end(), component,
                                             [&](std::uint32_t id, std::string_view name) {
                                                 return std::string_view(catalog_.at(id).nodeName) < name;
                                             });
            // lower_bound gives the first name not below the component, which may be a different
            // one, so equality is still to be checked.
            if (it != list.end() && catalog_.at(*it).nodeName == component) {
                current = *it;
                found = true;
            } else {
                // Catalogues of older archives escaped every byte from 0x80;
                // their paths still find the file when no name matches exactly.
                const auto older = std::find_if(list.begin(), list.end(), [&](std::uint32_t id) {
                    return matchesOlderSpelling(catalog_.at(id).nodeName, component);
                });
                if (older != list.end()) {
                    current = *older;
                    found = true;
                }
            }
        }
        if (!found) throw ToolError("HFS path not found: " + normalized);
        if (!stored.empty()) stored += '/';
        stored += catalog_.at(current).nodeName;
        begin = end + 1;
    }
    return entry(current, std::move(stored));
}

// The folder is found by its id; the path passed in serves only as the prefix of the children's
// paths. Listing also records issues for children that are damaged or unverified.
std::vector<ImageFile> hfs::Filesystem::list(const ImageFile& directory) {
    const auto& dir = node(directory.id);
    if (!dir.folder) throw ToolError("not an HFS folder");
    std::vector<ImageFile> out;
    const auto kids = children_.find(static_cast<std::uint32_t>(directory.id));
    // A folder without listed entries has no child list at all, and gives an empty result.
    if (kids == children_.end()) return out;
    out.reserve(kids->second.size());
    for (const std::uint32_t id : kids->second) {
        const hfs::Node& child = catalog_.at(id);
        const auto& name = child.nodeName;
        out.push_back(entry(id, directory.path.empty() ? name : directory.path + "/" + name));
        // An unverified record is reported only when the entry has no other reason against it and
        // catalogUnverified_ is empty.
        if (child.damaged)
            listingIssues_.addUnreadableEntry(out.back().path, child.reason);
        else if (const auto unverified = unverifiedRecords_.find(id);
                 unverified != unverifiedRecords_.end() && child.reason.empty() && catalogUnverified_.empty())
            listingIssues_.addUnverifiedEntry(out.back().path, unverified->second);
    }
    return out;
}

// Offers the resource fork as the one named stream of a file; folders and files with an empty fork
// have none.
std::vector<ImageFile> hfs::Filesystem::namedStreams(const ImageFile& file) {
    const auto& n = node(file.id);
    if (n.folder || n.resourceFork.logicalSize == 0) return {};
    // Copied from the file so that path and id stay the same; the stream name tells the two forks
    // apart.
    ImageFile stream = file;
    stream.directory = false;
    stream.streamName = hfs::kResourceForkStream;
    stream.size = n.resourceFork.logicalSize;
    stream.namedStreamCount = 0;
    return {stream};
}

}  // namespace tvn
