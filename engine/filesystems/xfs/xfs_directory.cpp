// Directory listing (short-form forks and directory data blocks), entries'
// records and path lookup.
#include <algorithm>
#include <unordered_set>

#include "filesystems/common/inode_entry.h"
#include "filesystems/common/path_resolver.h"
#include "filesystems/common/portable_name.h"
#include "filesystems/xfs/xfs_internal.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn::xfs {

namespace {

// The error text in blocks() names this limit as 64 MiB and has to change with it.
constexpr std::uint64_t kMaxDirectoryBytes = 64ull * 1024 * 1024;
// Counts the entries kept for one directory, without "." and "..".
constexpr std::size_t kMaxEntries = 100'000;
constexpr std::size_t kMaxDepth = 64;
// The inode type (mode & 0xF000) each directory file-type byte 1..8 names.
constexpr std::uint16_t kTypeForFileType[9] = {0,      0x8000, 0x4000, 0x2000, 0x6000,
                                               0x1000, 0xC000, 0xA000, 0x2000};

}  // namespace

// One listing of one directory: entries are collected from the short-form fork
// or from every directory data block, checked and turned into ImageFile records.
class DirectoryListing {
public:
    // `record` is held by reference and must outlive the listing; listDirectory builds and runs
    // the listing in one expression.
    DirectoryListing(Filesystem& reader, std::shared_ptr<const Inode> directory, const ImageFile& record)
        : reader_(reader), directory_(std::move(directory)), record_(record) {}

    // Collects the names first and reads the inodes afterwards, so a malformed directory fails
    // before any entry's inode is read. It can run once, because it moves the result out of
    // entries_.
    std::vector<ImageFile> run() {
        // A short-form directory lies inside its inode, so the inode's place is where the listing
        // stands. blocks() moves lastRead_ on with each piece it reads.
        if (const auto at = reader_.inodeLocation(directory_->number)) lastRead_ = at->first;
        if (directory_->format == inode::kFormatLocal)
            shortForm();
        else
            blocks();
        // The entries' inodes are read from where the listing stands onwards,
        // then from the volume's start up to there: an archive decodes its
        // frames forwards, and going back to read an inode behind costs the
        // frame's whole start again.
        const auto locations = [&](const Pending& p) {
            const auto at = reader_.inodeLocation(p.number);
            const std::uint64_t offset = at ? at->first : 0;
            // False sorts before true, so inodes ahead come first. With lastRead_ at 500, offsets
            // 100, 700 and 600 are read as 600, 700, 100. An inode without a location counts as
            // offset 0.
            return std::make_pair(offset < lastRead_, offset);
        };
        std::stable_sort(pending_.begin(), pending_.end(),
                         [&](const Pending& a, const Pending& b) { return locations(a) < locations(b); });
        entries_.reserve(pending_.size());
        for (Pending& p : pending_) resolve(p);
        // Restores an order by name, which the sort by disk position had broken up.
        std::sort(entries_.begin(), entries_.end(),
                  [](const ImageFile& a, const ImageFile& b) { return a.path < b.path; });
        return std::move(entries_);
    }

private:
    // Parses entries kept in the inode's own fork. A header of count, wide flag and parent number
    // is followed by packed entries: name length, two offset bytes, name, optional type byte and
    // inode number.
    void shortForm() {
        const Inode& in = *directory_;
        // The lower bound lets the two header bytes be read, and the upper one keeps the entries
        // inside the data fork.
        if (in.size < 2 || in.size > in.dataForkSize)
            throw ToolError("XFS short-form directory does not fit its inode fork");
        const std::byte* fork = in.raw.data() + in.literalOffset;
        const std::uint64_t size = in.size;
        const unsigned count = static_cast<std::uint8_t>(fork[0]);
        const unsigned wide = static_cast<std::uint8_t>(fork[1]);
        // Two count bytes and the parent's inode number of 8 or 4 bytes.
        const std::uint64_t headerLength = wide != 0 ? 10 : 6;
        if (count < wide || size < headerLength)
            throw ToolError("XFS short-form directory header is malformed");
        // The width holds for the whole directory: a non-zero wide byte makes the number in each
        // entry 8 bytes long.
        const std::uint64_t numberBytes = wide != 0 ? 8 : 4;
        const std::uint64_t typeBytes = reader_.hasFileType_ ? 1 : 0;
        std::uint64_t x = headerLength;
        for (unsigned k = 0; k < count; ++k) {
            const std::uint64_t left = size - x;
            if (left < 3) throw ToolError("XFS short-form directory entry is truncated");
            const std::uint64_t nameLength = static_cast<std::uint8_t>(fork[x]);
            // A five-letter name with a type byte and a 4-byte number takes 5 + 3 + 1 + 4 = 13
            // bytes; there is no padding between entries.
            const std::uint64_t entryLength = nameLength + 3 + typeBytes + numberBytes;
            if (nameLength == 0 || left < entryLength)
                throw ToolError("XFS short-form directory entry is truncated");
            const std::byte* name = fork + x + 3;
            // 0 stands for an unknown type, and resolve() then skips the comparison with the
            // inode.
            const std::uint8_t fileType = typeBytes ? static_cast<std::uint8_t>(name[nameLength]) : 0;
            const std::byte* number = name + nameLength + typeBytes;
            const std::uint64_t inodeNumber = numberBytes == 8 ? loadBe64(number) : loadBe32(number);
            entry(inodeNumber, name, nameLength, fileType);
            x += entryLength;
        }
        // The entries must fill the recorded size exactly; bytes left over mean that the count or
        // a length is wrong.
        if (x != size) throw ToolError("XFS short-form directory size disagrees with its entries");
    }

    // Reads the directory blocks that the inode's size covers, one at a time. Holes are passed
    // over, and cancellation is checked before each block.
    void blocks() {
        const std::uint64_t size = directory_->size;
        const std::uint64_t dirBlock = reader_.dirBlockSize_;
        if (size == 0 || size > kMaxDirectoryBytes || size % dirBlock != 0)
            throw ToolError("XFS directory size is not whole directory blocks or exceeds 64 MiB");
        // gather() searches this map by file block, so it must be loaded before the loop.
        map_ = reader_.extents(*directory_);
        const std::uint64_t blockCount = size / dirBlock;
        for (std::uint64_t k = 0; k < blockCount; ++k) {
            throwIfCancelled("reading XFS directory");
            std::vector<std::byte> block;
            std::uint64_t firstFsBlock = 0;
            if (!gather(k, block, firstFsBlock)) continue;
            parseBlock(block, firstFsBlock, blockCount);
        }
    }

    // Reads directory block k into `block`; false for a hole in the directory.
    bool gather(std::uint64_t k, std::vector<std::byte>& block, std::uint64_t& firstFsBlock) {
        // A directory block may span several file system blocks, and these may lie in separate
        // extents. With dirBlockLog_ = 2, directory block 3 covers file blocks 12 to 15.
        const std::uint64_t perBlock = std::uint64_t{1} << reader_.dirBlockLog_;
        const std::uint64_t begin = k * perBlock;
        const std::uint64_t end = begin + perBlock;
        const std::uint64_t b = reader_.blockSize_;
        std::uint64_t p = begin;
        while (p < end) {
            auto it =
                std::upper_bound(map_.begin(), map_.end(), p,
                                 [](std::uint64_t v, const ExtentRecord& r) { return v < r.fileBlock; });
            if (it == map_.begin()) break;
            const ExtentRecord& r = *std::prev(it);
            // The nearest extent ends before p, so nothing is mapped there; what that means is
            // decided after the loop.
            if (r.fileBlock + r.blockCount <= p) break;
            if (r.unwritten) throw ToolError("XFS directory block is unwritten");
            const std::uint64_t fsBlock = r.fsBlock + (p - r.fileBlock);
            const auto [agNumber, agBlock] = reader_.splitBlock(fsBlock);
            // A piece ends with its extent or with the directory block, whichever comes first, and
            // the loop goes on from there.
            const std::uint64_t pieceEnd = std::min(end, r.fileBlock + r.blockCount);
            const std::uint64_t pieceBlocks = pieceEnd - p;
            // Without free-space records the block's own checks decide, and
            // the listing is not called intact.
            const FreeList free = reader_.freeHint(agNumber);
            if (!free) {
                reader_.issues_.markEntry(record_.path, reader_.uncheckedFreeSpace(agNumber));
            } else {
                // The last free record starting before the piece's end is the only
                // one that can reach into it (records are ascending and apart).
                auto after =
                    std::upper_bound(free->begin(), free->end(), agBlock + pieceBlocks - 1,
                                     [](std::uint64_t v, const FreeRange& f) { return v < f.start; });
                // For a piece starting at block 100, a free record at 90 of length 10 ends just
                // before it and is no conflict, while one of length 11 reaches into it.
                if (after != free->begin() &&
                    std::uint64_t{std::prev(after)->start} + std::prev(after)->length > agBlock)
                    throw ToolError("XFS directory block is in free space");
            }
            // parseBlock compares the address in the block's header with the place of the first
            // piece, wherever the others lie.
            if (p == begin) firstFsBlock = reader_.linearBlock(agNumber, agBlock);
            lastRead_ = reader_.linearBlock(agNumber, agBlock) * b;
            const auto bytes = reader_.readVolume(lastRead_, pieceBlocks * b);
            block.insert(block.end(), bytes.begin(), bytes.end());
            p = pieceEnd;
        }
        if (p == end) return true;
        // A true hole has nothing mapped from begin to end. If the walk stopped midway, or an
        // extent starts further inside, part of the block is missing and that is an error.
        const bool recordInside = std::any_of(map_.begin(), map_.end(), [&](const ExtentRecord& r) {
            return r.fileBlock > p && r.fileBlock < end;
        });
        if (p != begin || recordInside) throw ToolError("XFS directory block is only partly mapped");
        return false;
    }

    // Checks one directory block and passes its names to entry(). The header's magic tells whether
    // the block also holds the leaf table at its end, which must be cut off before the entries are
    // walked.
    void parseBlock(const std::vector<std::byte>& block, std::uint64_t firstLinear,
                    std::uint64_t blockCount) {
        const bool v5 = reader_.version5_;
        namespace db = dir_block;
        const std::byte* p = block.data();
        const std::uint32_t magic = loadBe32(p + db::kMagic);
        const bool singleBlock = magic == (v5 ? db::kSingleMagicV5 : db::kSingleMagicV4);
        if (!singleBlock && magic != (v5 ? db::kDataMagicV5 : db::kDataMagicV4))
            throw ToolError("XFS directory block magic mismatch");
        if (singleBlock && blockCount > 1) throw ToolError("XFS single-block directory spans several blocks");
        // The address and owner tell a block that is intact but belongs elsewhere, such as one
        // left from another directory, from the block expected here.
        if (v5 && (!checksumValid(block, db::kChecksum) ||
                   loadBe64(p + db::kAddress) != reader_.v5Address(firstLinear) ||
                   !reader_.uuidMatches(p + db::kUuid) || loadBe64(p + db::kOwner) != directory_->number))
            throw ToolError("XFS directory block checksum, UUID, address or owner mismatch");
        const std::uint64_t header = v5 ? db::kHeaderV5 : db::kHeaderV4;
        std::uint64_t end = block.size();
        if (singleBlock) {
            const std::uint64_t leafCount = loadBe32(p + block.size() - 8);
            // The last 8 bytes begin with the leaf count, and each leaf takes 8 bytes before them.
            // In a 4096-byte block with 10 leaves the tail is 88 bytes, and the entries end at
            // 4008.
            const std::uint64_t tail = 8 + 8 * leafCount;
            // The first test keeps the subtraction in the second from wrapping.
            if (tail > block.size() || block.size() - tail < header)
                throw ToolError("XFS directory block leaf count is out of range");
            end = block.size() - tail;
        }
        const std::uint64_t typeBytes = reader_.hasFileType_ ? 1 : 0;
        for (std::uint64_t x = header; x < end;) {
            const std::uint64_t left = end - x;
            if (left < 8) throw ToolError("XFS directory entry is truncated");
            if (loadBe16(p + x) == db::kUnusedTag) {
                const std::uint64_t length = loadBe16(p + x + 2);
                // A record's last two bytes repeat its own offset, which shows that the walk is
                // still in step. The minimum length of 8 makes the loop advance.
                if (length < 8 || length % 8 != 0 || length > left || loadBe16(p + x + length - 2) != x)
                    throw ToolError("XFS unused directory entry is malformed");
                x += length;
                continue;
            }
            // The smallest entry, with a one-letter name, needs 12 bytes and is padded to 16.
            if (left < 16) throw ToolError("XFS directory entry is truncated");
            const std::uint64_t nameLength = static_cast<std::uint8_t>(p[x + 8]);
            if (nameLength == 0) throw ToolError("XFS directory entry has an empty name");
            // Inode number, length byte, name, type byte and the two-byte tag, rounded up to 8. A
            // five-letter name with a type byte needs 17 bytes and takes 24.
            const std::uint64_t length = (8 + 1 + nameLength + typeBytes + 2 + 7) / 8 * 8;
            if (length > left || loadBe16(p + x + length - 2) != x)
                throw ToolError("XFS directory entry size or tag is malformed");
            const std::uint8_t fileType = typeBytes ? static_cast<std::uint8_t>(p[x + 9 + nameLength]) : 0;
            entry(loadBe64(p + x), p + x + 9, nameLength, fileType);
            x += length;
        }
    }

    // Takes an entry from either directory form, checks its name and queues it for resolve(). The
    // inode is not touched here, as the reading order is chosen once all entries are known.
    void entry(std::uint64_t number, const std::byte* name, std::size_t nameLength, std::uint8_t fileType) {
        const std::string_view stored(reinterpret_cast<const char*>(name), nameLength);
        if (stored == "." || stored == "..") return;
        // Also keeps the later index into kTypeForFileType within its nine elements.
        if (fileType > 8) throw ToolError("XFS directory entry has an unknown file type");
        const std::string portable = portableName(name, nameLength, "unrepresentable XFS filename");
        if (pending_.size() >= kMaxEntries) throw ToolError("XFS directory exceeds the entry limit");
        std::string key = portable;
        // Just the key is folded, and the path keeps its spelling. On a case-insensitive volume
        // "README" and "readme" then collide.
        if (reader_.asciiCaseInsensitive_)
            for (char& c : key)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Two entries with one key could not be told apart by path, so the whole listing is
        // refused.
        if (!keys_.insert(std::move(key)).second) throw ToolError("duplicate XFS directory entry");
        // An entry of the root gets no leading slash, because the root's own path is empty.
        pending_.push_back(
            {number, record_.path.empty() ? portable : record_.path + "/" + portable, fileType});
    }

    // An entry whose inode is looked up once all entries are known.
    struct Pending {
        std::uint64_t number = 0;
        std::string path;
        std::uint8_t fileType = 0;
    };

    // Turns a queued entry into one record. Where the inode is unreadable or disagrees with the
    // entry, the record still appears and carries the reason; cancellation alone is passed on
    // among the errors caught here.
    void resolve(Pending& p) {
        const std::uint8_t fileType = p.fileType;
        ImageFile f;
        f.path = std::move(p.path);
        f.id = p.number;
        std::shared_ptr<const Inode> child;
        try {
            child = reader_.inode(p.number);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& e) {
            // One unreadable inode does not hide its siblings.
            reader_.issues_.addUnreadableEntry(f.path, e.what());
            // With no inode to ask, the entry's type byte tells a folder; 2 is the directory type
            // in kTypeForFileType.
            f.directory = fileType == 2;
            f.unsupportedReason = e.what();
        }
        // Type 1 expects 0x8000, so a mode of 0x81A4 agrees with it. A damaged inode is not
        // compared, since its mode may be what is damaged.
        if (child && !child->damaged && fileType != 0 &&
            (child->mode & inode::kTypeMask) != kTypeForFileType[fileType]) {
            // Which of the two is wrong cannot be told: the entry is not read,
            // and its siblings are.
            static const std::string kDisagrees = "XFS directory entry type disagrees with its inode";
            reader_.issues_.addUnreadableEntry(f.path, kDisagrees);
            f.directory = fileType == 2;
            f.unsupportedReason = kDisagrees;
            // Keeps the step below from overwriting the reason with the fields of an inode that is
            // in doubt.
            child.reset();
        }
        if (child) {
            f.size = child->size;
            f.directory = child->directory;
            f.unsupportedReason = child->unsupportedReason;
            f.modifiedUnixSeconds = child->modifiedUnixSeconds;
            // A damaged inode still supplies its size and time, but the entry is reported as
            // unreadable.
            if (child->damaged) reader_.issues_.addUnreadableEntry(f.path, child->unsupportedReason);
        }
        entries_.push_back(std::move(f));
    }

    Filesystem& reader_;
    // Held by value: entry lookups may empty the inode cache mid-walk.
    const std::shared_ptr<const Inode> directory_;
    const ImageFile& record_;
    // The directory's extents in ascending file block order; stays empty for a short-form
    // directory.
    std::vector<ExtentRecord> map_;
    // Names seen so far, folded to lower case on a case-insensitive volume.
    std::unordered_set<std::string> keys_;
    std::vector<Pending> pending_;
    std::vector<ImageFile> entries_;
    std::uint64_t lastRead_ = 0;  // volume offset of the listing's last read
};

std::vector<ImageFile> Filesystem::list(const ImageFile& directory) { return listDirectory(directory); }

// Finds the directory by the inode number in the record's id and lists it. A failure inside the
// listing is noted under the folder's path and then thrown on, so the caller learns of it as well.
std::vector<ImageFile> Filesystem::listDirectory(const ImageFile& directory) {
    return listNamingDirectory(directory, [this](const ImageFile& d) {
        std::shared_ptr<const Inode> in = inode(d.id);
        if (!in->unsupportedReason.empty()) throw ToolError(in->unsupportedReason);
        if (!in->directory) throw ToolError("XFS path is not a directory");
        try {
            // The listing takes over the pointer and so keeps the directory's inode alive until it
            // is done.
            return DirectoryListing(*this, std::move(in), d).run();
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& e) {
            issues_.addUnlistedFolder(d.path, e.what());
            throw;
        }
    });
}

// Resolves a path from the root inode, using listDirectory to look into folders. A lookup
// therefore meets the same checks and leaves the same issue notes as a listing.
ImageFile Filesystem::find(const std::string& path) {
    return resolvePath(
        inodeEntry(*inode(rootInode_), ""), normalizeImagePath(path),
        [this](const ImageFile& directory) { return listDirectory(directory); },
        {.maxDepth = kMaxDepth, .tooDeep = "XFS path is too deep", .notFoundPrefix = "XFS path not found: "});
}

}  // namespace tvn::xfs
