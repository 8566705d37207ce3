// Directory listing: linear blocks with their checksum tails, hashed indexes
// walked to every leaf, inline directories, and the entries' records.
#include <algorithm>
#include <span>
#include <string_view>
#include <unordered_set>

#include "filesystems/common/gap_read.h"
#include "filesystems/common/inode_entry.h"
#include "filesystems/common/path_resolver.h"
#include "filesystems/common/portable_name.h"
#include "filesystems/common/read_ahead.h"
#include "filesystems/ext/ext_internal.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/crc32c.h"
#include "util/errors.h"

namespace tvn::ext {

namespace {

constexpr std::uint64_t kMaxDirectoryBytes = 64ull * 1024 * 1024;
constexpr std::size_t kMaxEntries = 100'000;
constexpr std::size_t kMaxIndexBlocks = 65'536;
constexpr std::size_t kInlineAreaBytes = inode::kBlockAreaSize;
// A record of a name of about 16 bytes.
constexpr std::uint64_t kTypicalRecordBytes = 24;
// Unreadable blocks of one directory named one by one; the volume's issues are
// few anyway.
constexpr std::size_t kMaxLostBlocksNamed = 4;

}  // namespace

// The state of one directory listing: blocks are read through the directory's
// own mapping, entries collected from every leaf the directory reaches.
class DirectoryListing {
public:
    DirectoryListing(Filesystem& reader, const Inode& inode, const ImageFile& directory)
        : reader_(reader),
          inode_(inode),
          directory_(directory),
          prefixLength_(directory.path.empty() ? 0 : directory.path.size() + 1) {}

    std::vector<ImageFile> run() {
        const std::uint64_t bs = reader_.blockSize_;
        // The folder's own inode, or what placed it, failed a check.
        if (const std::string detail = reader_.unverifiedDetail(inode_, false); !detail.empty())
            markListing(detail);
        if (inode_.flags & inode::kFlagInline) {
            parseInline();
            return finish();
        }
        if (!inode_.directory || inode_.size > kMaxDirectoryBytes || inode_.size % bs != 0)
            throw ToolError("invalid or oversized ext directory");
        // Blocks the image lacks are skipped one at a time, below.
        layout_ = reader_.mapping(inode_, &directory_.path);
        // Room for as many entries as records of typical names fill its blocks:
        // a listing grown entry by entry moves them all at every doubling.
        const std::uint64_t expected =
            std::min<std::uint64_t>(inode_.size / kTypicalRecordBytes, kMaxEntries);
        entries_.reserve(expected);
        resizeNameSlots(expected);
        if (inode_.flags & inode::kFlagIndex) {
            try {
                const auto root = readBlock(0);
                checkIndexRoot(root);
                visited_.insert(0);
                walkIndexNode(root, dirent::kRootCountLimit,
                              static_cast<std::uint8_t>(root[dirent::kRootLevels]));
                readUnreachedBlocks();
                return finish();
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError& e) {
                if (excessive_) throw;
                // The index only speeds lookups: every leaf is one of the
                // directory's blocks, so reading them all in order lists it whole.
                noteListing(
                    std::string(e.what()) + " in " + shownPath() + "; its blocks were read in order instead",
                    "listed by reading its blocks in order; its hash index is damaged (" +
                        std::string(e.what()) + ")");
                entries_.clear();
                std::fill(nameSlots_.begin(), nameSlots_.end(), 0);
            }
        }
        // Blocks the image lacks are named once some block was read; a
        // directory with none left fails as a whole, as it did before any
        // block could be skipped.
        std::vector<std::pair<std::string, std::string>> lost;  // line, detail
        std::string firstError;
        bool anyRead = false;
        for (std::uint64_t n = 0; n < inode_.size / bs; ++n) {
            std::vector<std::byte> block;
            std::vector<BadRegion> gaps;
            if (std::string error; !readBlockOrSkip(n, block, error, &gaps)) {
                if (lost.size() < kMaxLostBlocksNamed)
                    lost.emplace_back(skippedBlock(error, n), skippedDetail(error, n));
                markListing(skippedDetail(error, n));
                if (firstError.empty()) firstError = std::move(error);
                continue;
            }
            anyRead = true;
            if (gaps.empty() && (inode_.flags & inode::kFlagIndex) && holdsNoNames(block, n)) continue;
            parseLeaf(block, n, n == 0 ? DotRecords::lead : DotRecords::none, gaps);
        }
        if (!anyRead && !firstError.empty())
            throw ToolError(!layout_.gaps.empty() ? "ext directory has missing metadata" : firstError);
        for (auto& [text, detail] : lost) noteListing(std::move(text), std::move(detail));
        return finish();
    }

private:
    // Every block of an indexed directory is its root, a node or a leaf the
    // index names; one it does not reach (a node lost a branch, a count shrank)
    // is read as a leaf, so that the names in it are not lost.
    void readUnreachedBlocks() {
        const std::uint64_t blocks = inode_.size / reader_.blockSize_;
        if (visited_.size() >= blocks) return;
        for (std::uint64_t n = 1; n < blocks; ++n) {
            if (visited_.contains(n)) continue;
            std::vector<std::byte> block;
            std::vector<BadRegion> gaps;
            if (std::string error; !readBlockOrSkip(n, block, error, &gaps)) {
                noteListing(skippedBlock(error, n), skippedDetail(error, n));
                continue;
            }
            if (gaps.empty() && holdsNoNames(block, n)) continue;
            const std::size_t before = entries_.size();
            parseLeaf(block, n, DotRecords::none, gaps);
            if (entries_.size() != before)
                noteListing("ext directory index of " + shownPath() + " does not reach directory block " +
                                std::to_string(n) + "; its entries are listed",
                            "listed with the entries of directory block " + std::to_string(n) +
                                ", which its hash index does not reach");
        }
    }

    std::vector<ImageFile> finish() {
        // Every path shares the directory's prefix: names alone decide the order.
        const auto byName = [this](const ImageFile& a, const ImageFile& b) {
            return std::string_view(a.path).substr(prefixLength_) <
                   std::string_view(b.path).substr(prefixLength_);
        };
        if (!std::is_sorted(entries_.begin(), entries_.end(), byName))
            std::sort(entries_.begin(), entries_.end(), byName);
        return std::move(entries_);
    }

    std::string_view entryName(std::size_t index) const {
        return std::string_view(entries_[index].path).substr(prefixLength_);
    }

    // The names listed so far, as an open-addressed table of entry numbers plus
    // one (0: free), kept at most half full: a listing of thousands of entries
    // costs no allocation per name.
    void resizeNameSlots(std::size_t names) {
        if (2 * names <= nameSlots_.size()) return;
        std::size_t slots = std::max<std::size_t>(nameSlots_.size(), 16);
        while (slots < 2 * names) slots *= 2;
        nameSlots_.assign(slots, 0);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            std::size_t at = std::hash<std::string_view>{}(entryName(i)) & (slots - 1);
            while (nameSlots_[at] != 0) at = (at + 1) & (slots - 1);
            nameSlots_[at] = static_cast<std::uint32_t>(i + 1);
        }
    }

    // Whether `name` is new here; if so, it is taken for the entry added next.
    bool claimName(std::string_view name) {
        resizeNameSlots(entries_.size() + 1);
        const std::size_t mask = nameSlots_.size() - 1;
        for (std::size_t at = std::hash<std::string_view>{}(name)&mask;; at = (at + 1) & mask) {
            if (nameSlots_[at] == 0) {
                nameSlots_[at] = static_cast<std::uint32_t>(entries_.size() + 1);
                return true;
            }
            if (entryName(nameSlots_[at] - 1) == name) return false;
        }
    }

    std::string shownPath() const { return directory_.path.empty() ? "/" : directory_.path; }

    // Block `n` into `block`; false, with the reason in `error`, when the image
    // cannot give it. With `gaps`, a block only part of which lies on unreadable
    // sectors is read all the same, those bytes as zeros and their offsets in
    // the block in `gaps`.
    bool readBlockOrSkip(std::uint64_t n, std::vector<std::byte>& block, std::string& error,
                         std::vector<BadRegion>* gaps = nullptr) {
        throwIfCancelled("reading ext directory");
        try {
            block = readBlock(n);
            return true;
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& e) {
            error = e.what();
        }
        if (!gaps) return false;
        try {
            const std::uint64_t at = blockImageOffset(n);
            const std::uint64_t bs = reader_.blockSize_;
            std::uint64_t unreadable = 0;
            for (const BadRegion& gap : reader_.source_.gaps(at, bs)) {
                gaps->push_back({gap.offset - at, gap.length});
                unreadable += gap.length;
            }
            if (gaps->empty() || unreadable >= bs) {
                gaps->clear();
                return false;
            }
            block = reader_.source_.read(at, bs, true);
            return true;
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            gaps->clear();
            return false;
        }
    }

    std::string skippedBlock(const std::string& error, std::uint64_t n) const {
        return error + " in " + shownPath() + " (directory block " + std::to_string(n) + " skipped)";
    }

    // The folder's listing came through a failed check or left records out:
    // its own state says so (the first `detail` given is kept), with a line.
    void noteListing(std::string text, std::string detail) {
        reader_.issues_.addEntryDamage(directory_.path, std::move(text), std::move(detail));
    }
    // A mark alone, where the line follows later.
    void markListing(std::string detail) { reader_.issues_.markEntry(directory_.path, std::move(detail)); }
    static std::string skippedDetail(const std::string& error, std::uint64_t n) {
        return "listed without directory block " + std::to_string(n) + " (" + error + ")";
    }

    // Whether a block of an indexed directory holds index records and no names:
    // the root ("." and ".." over the whole block) or an interior node (one
    // empty record over the whole block). A leaf of those shapes lists nothing.
    bool holdsNoNames(const std::vector<std::byte>& block, std::uint64_t n) const {
        const std::byte* b = block.data();
        if (loadLe32(b + dirent::kInode) == 0 && recordLength(b + dirent::kRecordLength) == block.size())
            return true;
        return n == 0 && block.size() >= 24 && recordLength(b + dirent::kRecordLength) == 12 &&
               static_cast<std::uint8_t>(b[dirent::kNameLength]) == 1 &&
               recordLength(b + dirent::kRootDotDotLength) == block.size() - 12 &&
               static_cast<std::uint8_t>(b[dirent::kRootDotDotNameLength]) == 2;
    }

    std::vector<std::byte> readBlock(std::uint64_t n) { return reader_.readImageBlock(blockImageOffset(n)); }

    // Where block `n` of the directory lies in the image.
    std::uint64_t blockImageOffset(std::uint64_t n) const {
        const std::uint64_t bs = reader_.blockSize_;
        if (n >= inode_.size / bs) throw ToolError("ext directory index outside file");
        const std::uint64_t offset = n * bs;
        const auto& extents = layout_.extents;
        auto it = std::upper_bound(extents.begin(), extents.end(), offset,
                                   [](std::uint64_t o, const FileExtent& e) { return o < e.fileOffset; });
        if (it == extents.begin()) throw ToolError("missing ext directory mapping");
        const FileExtent& e = *std::prev(it);
        if (e.zero || e.unavailable || offset + bs > e.fileOffset + e.length)
            throw ToolError("sparse or incomplete ext directory block");
        return e.imageOffset + (offset - e.fileOffset);
    }

    void checkIndexRoot(const std::vector<std::byte>& b) {
        const std::uint64_t bs = reader_.blockSize_;
        const std::uint8_t maxLevels = (reader_.incompatFeatures_ & feature::kIncompatLargeDir) ? 3 : 2;
        const bool ok = b.size() >= 40 && loadLe32(b.data() + dirent::kInode) == inode_.number &&
                        loadLe16(b.data() + dirent::kRecordLength) == 12 &&
                        static_cast<std::uint8_t>(b[dirent::kNameLength]) == 1 &&
                        loadLe16(b.data() + dirent::kRootDotDotLength) == bs - 12 &&
                        static_cast<std::uint8_t>(b[dirent::kRootDotDotNameLength]) == 2 &&
                        loadLe32(b.data() + dirent::kRootReserved) == 0 &&
                        static_cast<std::uint8_t>(b[dirent::kRootInfoLength]) == 8 &&
                        static_cast<std::uint8_t>(b[dirent::kRootLevels]) <= maxLevels;
        if (!ok) throw ToolError("invalid ext directory index root");
    }

    void walkIndexNode(const std::vector<std::byte>& block, std::size_t offset, unsigned levels) {
        const bool checksums = reader_.metadataChecksums_;
        if (block.size() < offset + 4) throw ToolError("invalid ext directory index count");
        const std::uint16_t limit = loadLe16(block.data() + offset);
        const std::uint16_t count = loadLe16(block.data() + offset + 2);
        const std::size_t tableEnd = offset + std::size_t{limit} * dirent::kIndexEntrySize;
        if (count < 1 || count > limit || block.size() < tableEnd ||
            (checksums && block.size() < tableEnd + 8))
            throw ToolError("invalid ext directory index count");
        if (checksums) {
            std::uint32_t crc = crc32cUpdate(inode_.checksumSeed, block.data(),
                                             offset + std::size_t{count} * dirent::kIndexEntrySize);
            crc = crc32cUpdate(crc, block.data() + tableEnd, 4);
            // The checksum field itself counts as four zero bytes.
            const std::byte zero[4]{};
            crc = crc32cUpdate(crc, zero, 4);
            if (crc != loadLe32(block.data() + tableEnd + 4))
                throw ToolError("ext directory index checksum mismatch");
        }
        for (std::size_t i = 0; i < count; ++i) {
            throwIfCancelled("reading ext directory index");
            const std::uint64_t child =
                loadLe32(block.data() + offset + dirent::kIndexEntrySize * i + dirent::kIndexChild) &
                0x0FFFFFFF;
            if (visited_.size() >= kMaxIndexBlocks || !visited_.insert(child).second)
                throw ToolError("cyclic ext directory index");
            const auto bytes = readBlock(child);
            if (levels > 0) {
                const bool emptyLead = loadLe32(bytes.data() + dirent::kInode) == 0 &&
                                       recordLength(bytes.data() + dirent::kRecordLength) == bytes.size() &&
                                       static_cast<std::uint8_t>(bytes[dirent::kNameLength]) == 0 &&
                                       static_cast<std::uint8_t>(bytes[dirent::kFileType]) == 0;
                if (!emptyLead) throw ToolError("invalid ext directory index node");
                walkIndexNode(bytes, dirent::kNodeCountLimit, levels - 1);
            } else {
                parseLeaf(bytes, child, DotRecords::none);
            }
        }
    }

    std::uint32_t recordLength(const std::byte* p) const {
        const std::uint32_t length = loadLe16(p);
        if (reader_.blockSize_ == 65'536 && (length == 0 || length == 0xFFFF)) return 65'536;
        return length;
    }

    // Where a block's records may hold the directory's own "." and "..": only
    // as the first two records of a linear directory's first block. Elsewhere
    // (index leaves, inline data, later records) those names are ordinary
    // entries that mkfs never writes, listed under their escaped names.
    enum class DotRecords { none, lead };

    // The records of one leaf block. A checksum that fails names the block and
    // its records are still listed as they check out; a record that cannot be
    // read is skipped up to the next one whose chain ends the block.
    // Records on unreadable bytes (`gaps`, offsets in the block) are skipped up
    // to the first after them whose chain ends the block; such a block's
    // checksum cannot match and is not checked.
    void parseLeaf(const std::vector<std::byte>& block, std::uint64_t n, DotRecords dots,
                   const std::vector<BadRegion>& gaps = {}) {
        std::size_t end = block.size();
        if (reader_.metadataChecksums_ && !gaps.empty()) {
            const std::byte* tail = block.data() + block.size() - dirent::kTailSize;
            if (block.size() >= dirent::kTailSize &&
                !overlapsGap(gaps, block.size() - dirent::kTailSize, dirent::kTailSize) &&
                loadLe16(tail + dirent::kRecordLength) == dirent::kTailSize &&
                static_cast<std::uint8_t>(tail[dirent::kFileType]) == dirent::kTailFileType)
                end -= dirent::kTailSize;
        } else if (reader_.metadataChecksums_) {
            const std::byte* tail = block.data() + block.size() - dirent::kTailSize;
            const bool tailed = block.size() >= dirent::kTailSize && loadLe32(tail + dirent::kInode) == 0 &&
                                loadLe16(tail + dirent::kRecordLength) == dirent::kTailSize &&
                                static_cast<std::uint8_t>(tail[dirent::kNameLength]) == 0 &&
                                static_cast<std::uint8_t>(tail[dirent::kFileType]) == dirent::kTailFileType;
            if (tailed) end -= dirent::kTailSize;
            if (!tailed ||
                crc32cUpdate(inode_.checksumSeed, block.data(), block.size() - dirent::kTailSize) !=
                    loadLe32(tail + dirent::kTailChecksum)) {
                noteListing(
                    "ext directory checksum mismatch in " + shownPath() + " (directory block " +
                        std::to_string(n) + "; its entries are listed as found)",
                    "read through ext directory block " + std::to_string(n) + ", which fails its checksum");
            }
        }
        parseRecords(block.data(), end, dots, n, gaps);
    }

    // The first four-byte boundary after `offset` from which readable records
    // chain exactly to `end`, else `end`. Worked out from the end back, once
    // per damaged block: linear in the block's size.
    std::size_t resume(const std::byte* data, std::size_t offset, std::size_t end, bool fileTypes) const {
        if (end % 4 != 0) return end;
        std::vector<bool> chains(end / 4 + 1, false);  // records chain from 4 * i to the end
        chains[end / 4] = true;
        for (std::size_t i = end / 4; i-- > offset / 4 + 1;) {
            const std::size_t at = 4 * i;
            if (end - at < 8) continue;
            const std::byte* r = data + at;
            const std::uint32_t length = recordLength(r + dirent::kRecordLength);
            const std::uint32_t nameLength = fileTypes ? static_cast<std::uint8_t>(r[dirent::kNameLength])
                                                       : loadLe16(r + dirent::kNameLength);
            chains[i] = length >= 8 && length % 4 == 0 && length <= end - at && nameLength <= 255 &&
                        nameLength <= length - 8 && loadLe32(r + dirent::kInode) <= reader_.inodeCount_ &&
                        chains[(at + length) / 4];
        }
        for (std::size_t i = offset / 4 + 1; i < end / 4; ++i)
            if (chains[i]) return 4 * i;
        return end;
    }

    void skipped(const char* what, std::uint64_t n, std::size_t from, std::size_t to) {
        noteListing(std::string(what) + " in " + shownPath() + " (directory block " + std::to_string(n) +
                        ", bytes " + std::to_string(from) + " to " + std::to_string(to) + " skipped)",
                    "listed without a damaged record (" + std::string(what) + " in directory block " +
                        std::to_string(n) + ")");
    }

    // `n` names the block in issues (inline data: the inode's block area, 0).
    void parseRecords(const std::byte* data, std::size_t end, DotRecords dots, std::uint64_t n,
                      const std::vector<BadRegion>& gaps = {}) {
        const bool fileTypes = reader_.incompatFeatures_ & feature::kIncompatFileType;
        std::size_t offset = 0;
        for (std::size_t ordinal = 0; offset < end; ++ordinal) {
            const std::byte* r = data + offset;
            if (!gaps.empty()) {
                // A record whose header or name lies on unreadable bytes is lost;
                // records resume after the last such stretch it touches.
                const std::size_t named =
                    end - offset < 8
                        ? end - offset
                        : std::min<std::size_t>(end - offset,
                                                8 + static_cast<std::uint8_t>(r[dirent::kNameLength]));
                std::uint64_t past = 0;
                for (const BadRegion& gap : gaps)
                    if (gap.offset < offset + std::max<std::size_t>(named, 8) &&
                        gap.offset + gap.length > offset)
                        past = gap.offset + gap.length;
                if (past != 0) {
                    const std::size_t next =
                        past >= end ? end : resume(data, static_cast<std::size_t>(past) - 1, end, fileTypes);
                    reader_.issues_.addUnreadableFolderBytes(directory_.path, n * reader_.blockSize_,
                                                             {{offset, next - offset}});
                    offset = next;
                    continue;
                }
            }
            const std::uint32_t length = end - offset < 8 ? 0 : recordLength(r + dirent::kRecordLength);
            const std::uint32_t nameLength = end - offset < 8 ? 0
                                             : fileTypes ? static_cast<std::uint8_t>(r[dirent::kNameLength])
                                                         : loadLe16(r + dirent::kNameLength);
            if (length < 8 || length % 4 != 0 || length > end - offset || nameLength > 255 ||
                nameLength > length - 8) {
                // Records start on four-byte boundaries: the next place from
                // which they chain to the end of the block is where they resume.
                const std::size_t next = resume(data, offset, end, fileTypes);
                skipped("invalid ext directory record", n, offset, next);
                offset = next;
                continue;
            }
            offset += length;
            const std::uint32_t number = loadLe32(r + dirent::kInode);
            if (number == 0) continue;
            const std::uint8_t type = fileTypes ? static_cast<std::uint8_t>(r[dirent::kFileType]) : 0;
            if (nameLength == 0 || type > 7) {
                skipped("invalid ext directory name or type", n, offset - length, offset);
                continue;
            }
            const std::string_view raw(reinterpret_cast<const char*>(r + dirent::kName), nameLength);
            if (dots == DotRecords::lead && ((ordinal == 0 && raw == ".") || (ordinal == 1 && raw == "..")))
                continue;
            addEntry(number, portableName(r + dirent::kName, nameLength, "unrepresentable ext filename"),
                     fileTypes && type == dirent::kFileTypeDirectory, n);
        }
    }

    void addEntry(std::uint32_t number, std::string name, bool typedDirectory, std::uint64_t n) {
        if (entries_.size() >= kMaxEntries) {
            excessive_ = true;
            throw ToolError("duplicate or excessive ext directory entries");
        }
        if (!claimName(name)) {
            // A repeated name (damage, or a writer that broke the rule) is listed
            // with one more stored byte escaped per repeat; each spelling still
            // decodes to the stored name.
            std::string escaped = name;
            bool claimed = false;
            for (unsigned attempt = 0; attempt < DirectoryNames::kMaxRepeats && !claimed; ++attempt) {
                escaped = escapeNextStoredByte(escaped);
                if (escaped.empty() || !safeFileComponent(escaped)) break;
                claimed = claimName(escaped);
            }
            if (!claimed) {
                noteListing("duplicate ext directory entry " + name + " in " + shownPath() +
                                " (directory block " + std::to_string(n) + ") skipped",
                            "listed without a duplicate entry " + name);
                return;
            }
            name = std::move(escaped);
        }
        std::string path;
        path.reserve(prefixLength_ + name.size());
        if (prefixLength_ != 0) path.append(directory_.path).append(1, '/');
        path.append(name);
        std::shared_ptr<const Inode> in;
        try {
            in = reader_.inode(number);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& e) {
            reader_.issues_.addUnreadableEntry(path, e.what());
            ImageFile f;
            f.path = std::move(path);
            f.id = number;
            f.directory = typedDirectory;
            f.unsupportedReason = e.what();
            entries_.push_back(std::move(f));
            return;
        }
        if (in->checksumFailed) reader_.noteInodeChecksumFailed(*in, path);
        if (in->deleted)
            reader_.issues_.addUnreadableEntry(path, "ext inode is deleted or has no links");
        else
            reader_.noteInodeDoubts(*in, path);
        entries_.push_back(inodeEntry(*in, std::move(path)));
    }

    // An inline directory keeps its parent's number in the first four bytes of
    // the inode's block area, then records there and in the system.data value.
    void parseInline() {
        if (!inode_.directory) throw ToolError("invalid or oversized ext directory");
        const auto data = reader_.inlineData(inode_);
        if (data.size() < 4) throw ToolError("short ext directory record");
        const std::size_t areaEnd = std::min(data.size(), kInlineAreaBytes);
        parseRecords(data.data() + 4, areaEnd - 4, DotRecords::none, 0);
        if (data.size() > kInlineAreaBytes)
            parseRecords(data.data() + kInlineAreaBytes, data.size() - kInlineAreaBytes, DotRecords::none, 0);
    }

    Filesystem& reader_;
    const Inode& inode_;
    const ImageFile& directory_;
    const std::size_t prefixLength_;  // of every entry's path: the directory's, and '/'
    FileLayout layout_;
    std::vector<std::uint32_t> nameSlots_;
    std::unordered_set<std::uint64_t> visited_;
    std::vector<ImageFile> entries_;
    bool excessive_ = false;  // the entry budget ran out: no fallback reads more
};

std::vector<ImageFile> Filesystem::listDirectory(const ImageFile& directory) {
    return listNamingDirectory(directory, [this](const ImageFile& d) {
        try {
            if (d.id == 0 || d.id > inodeCount_) throw ToolError("invalid or excessive ext inode count");
            const auto in = inode(static_cast<std::uint32_t>(d.id));
            return DirectoryListing(*this, *in, d).run();
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& e) {
            issues_.addUnlistedFolder(d.path, e.what());
            throw;
        }
    });
}

// The bytes of an inline inode: the 60-byte block area, continued by the value
// of the in-inode extended attribute system.data.
std::vector<std::byte> Filesystem::inlineData(const Inode& in) {
    const std::byte* r = in.raw.data();
    std::vector<std::byte> data(r + inode::kBlockArea, r + inode::kBlockArea + kInlineAreaBytes);
    const std::uint32_t extra = inodeSize_ > 128 ? loadLe16(r + inode::kExtraSize) : 0;
    const std::size_t xattrStart = 128 + extra;
    std::span<const std::byte> value;
    if (in.raw.size() >= xattrStart + 4 && loadLe32(r + xattrStart) == 0xEA020000) {
        const std::size_t entriesStart = xattrStart + 4;
        ByteCursor c(std::span<const std::byte>(in.raw).subspan(entriesStart), "invalid ext inline data");
        while (c.remaining() >= 4 && c.le32At(c.position()) != 0) {
            const std::uint8_t nameLength = c.u8();
            const std::uint8_t nameIndex = c.u8();
            const std::uint16_t valueOffset = c.le16();
            const std::uint32_t valueInode = c.le32();
            const std::uint32_t valueSize = c.le32();
            c.skip(4);
            const auto name = c.bytes(nameLength);
            c.skip((4 - (16 + nameLength) % 4) % 4);
            const bool isData = nameIndex == 7 && nameLength == 4 &&
                                std::string_view(reinterpret_cast<const char*>(name.data()), 4) == "data";
            if (isData && valueInode == 0) {
                value = c.bytesAt(valueOffset, valueSize);
                break;
            }
        }
    }
    const std::uint64_t wanted = in.directory ? kInlineAreaBytes + value.size() : in.size;
    if (wanted > kInlineAreaBytes + value.size()) throw ToolError("invalid ext inline data");
    data.insert(data.end(), value.begin(), value.end());
    data.resize(wanted);
    return data;
}

FileLayout Filesystem::inlineLayout(const Inode& in) {
    FileLayout layout;
    if (in.directory) return layout;
    layout.residentData = inlineData(in);
    return layout;
}

namespace {

// Inode tables announced, then scanned for directories, at a time.
constexpr std::uint64_t kAnnounceBatchBytes = 16ull << 20;
constexpr std::uint64_t kMaxAnnouncedTableBytes = 1ull << 30;
constexpr std::size_t kMaxAnnouncedRanges = 100'000;
constexpr std::uint64_t kScanPieceBytes = 1 << 20;

}  // namespace

// The blocks an extent node points at: its leaves' blocks into `ranges`, its
// children into `nodes`. Values are only checked to lie inside the volume.
void Filesystem::addExtentNode(std::span<const std::byte> node, std::vector<BadRegion>& ranges,
                               std::vector<std::uint64_t>& nodes) {
    if (node.size() < extent::kHeaderSize || loadLe16(node.data() + extent::kMagic) != extent::kMagicValue)
        return;
    const std::uint64_t bs = blockSize_;
    const std::size_t entries = std::min<std::size_t>(
        loadLe16(node.data() + extent::kEntries), (node.size() - extent::kHeaderSize) / extent::kEntrySize);
    const bool leaves = loadLe16(node.data() + extent::kDepth) == 0;
    for (std::size_t i = 0; i < entries && ranges.size() + nodes.size() < kMaxAnnouncedRanges; ++i) {
        const std::byte* e = node.data() + extent::kHeaderSize + extent::kEntrySize * i;
        const std::uint64_t block = leaves ? loadLe32(e + extent::kLeafStartLow) |
                                                 std::uint64_t{loadLe16(e + extent::kLeafStartHigh)} << 32
                                           : loadLe32(e + extent::kIndexChildLow) |
                                                 std::uint64_t{loadLe16(e + extent::kIndexChildHigh)} << 32;
        const std::uint64_t count = leaves ? loadLe16(e + extent::kLeafLength) : 1;
        if (count > extent::kUninitializedLength || block < firstDataBlock_ || block >= blockCount_ ||
            count > blockCount_ - block || block * bs >= volume_.length)
            continue;
        if (leaves)
            ranges.push_back(
                {volume_.offset + block * bs, std::min(count * bs, volume_.length - block * bs)});
        else
            nodes.push_back(block);
    }
}

// The blocks a listing of this inode reads, when it is a directory: through its
// extent root, or its direct and first indirect blocks.
void Filesystem::addDirectoryBlocks(const std::byte* raw, std::vector<BadRegion>& ranges,
                                    std::vector<std::uint64_t>& nodes) {
    if (loadLe16(raw + inode::kMode) >> 12 != inode::kTypeDirectory ||
        loadLe16(raw + inode::kLinkCount) == 0 || loadLe32(raw + inode::kDeletionTime) != 0)
        return;
    const std::uint32_t flags = inodeFlags(raw, nullptr);
    if (flags & inode::kFlagInline) return;
    const std::span<const std::byte> area(raw + inode::kBlockArea, inode::kBlockAreaSize);
    if (flags & inode::kFlagExtents) return addExtentNode(area, ranges, nodes);
    const std::uint64_t bs = blockSize_;
    for (std::size_t i = 0; i < 13 && ranges.size() < kMaxAnnouncedRanges; ++i) {
        const std::uint64_t block = loadLe32(area.data() + 4 * i);
        if (block >= firstDataBlock_ && block < blockCount_ && block * bs < volume_.length)
            ranges.push_back({volume_.offset + block * bs, std::min(bs, volume_.length - block * bs)});
    }
}

void Filesystem::announceTree() {
    namespace gd = descriptor;
    const std::uint64_t bs = blockSize_;
    const bool unusedKnown = metadataChecksums_ || (roCompatFeatures_ & feature::kRoCompatGdtCsum);
    std::vector<BadRegion> bitmaps;
    std::vector<BadRegion> tables;  // volume-relative: the used part of each table
    std::uint64_t tableBytes = 0;
    for (std::uint32_t group = 0; group < groupCount_; ++group) {
        throwIfCancelled("reading ext inode tables");
        const std::vector<std::byte>* d = nullptr;
        unlessDamaged([&] { d = &descriptor(group); });
        if (!d) continue;  // the walk meets it, if it must
        const std::uint16_t flags = loadLe16(d->data() + gd::kFlags);
        for (const bool inodeBitmap : {false, true}) {
            if (flags & (inodeBitmap ? gd::kInodeBitmapUninitialized : gd::kBlockBitmapUninitialized))
                continue;
            const std::uint64_t block = inodeBitmap
                                            ? descriptorBlock(*d, gd::kInodeBitmapLow, gd::kInodeBitmapHigh)
                                            : descriptorBlock(*d, gd::kBlockBitmapLow, gd::kBlockBitmapHigh);
            if (block >= firstDataBlock_ && block < blockCount_ && block * bs < volume_.length)
                bitmaps.push_back(
                    {volume_.offset + block * bs, std::min<std::uint64_t>(bs, volume_.length - block * bs)});
        }
        if (flags & gd::kInodeBitmapUninitialized) continue;
        std::uint64_t used = inodesPerGroup_;
        if (unusedKnown) {
            std::uint64_t unused = loadLe16(d->data() + gd::kInodeTableUnusedLow);
            if (descriptorSize_ >= 64)
                unused |= std::uint64_t{loadLe16(d->data() + gd::kInodeTableUnusedHigh)} << 16;
            used = unused < used ? used - unused : 0;
        }
        const std::uint64_t table = descriptorBlock(*d, gd::kInodeTableLow, gd::kInodeTableHigh);
        const std::uint64_t bytes = used * inodeSize_;
        if (bytes == 0 || table < firstDataBlock_ || table >= blockCount_ ||
            !rangeInside(table * bs, bytes, volume_.length))
            continue;
        if (bytes > kMaxAnnouncedTableBytes - tableBytes) break;
        tables.push_back({table * bs, bytes});
        tableBytes += bytes;
    }

    std::vector<BadRegion> directories;
    std::vector<std::uint64_t> nodes;  // extent blocks below directories' roots
    for (std::size_t first = 0; first < tables.size();) {
        std::vector<BadRegion> batch = first == 0 ? bitmaps : std::vector<BadRegion>{};
        std::size_t last = first;
        for (std::uint64_t bytes = 0;
             last < tables.size() && (bytes == 0 || bytes + tables[last].length <= kAnnounceBatchBytes);
             ++last) {
            bytes += tables[last].length;
            batch.push_back({volume_.offset + tables[last].offset, tables[last].length});
        }
        source_.willRead(batch);
        for (; first < last; ++first) {
            for (std::uint64_t done = 0; done < tables[first].length;) {
                throwIfCancelled("reading ext inode tables");
                const std::uint64_t piece =
                    std::min(kScanPieceBytes / inodeSize_ * inodeSize_, tables[first].length - done);
                std::vector<std::byte> bytes;  // left empty when unreadable: the walk meets it, if it must
                unlessDamaged([&] { bytes = readVolume(tables[first].offset + done, piece); });
                for (std::size_t at = 0; at + inodeSize_ <= bytes.size(); at += inodeSize_)
                    addDirectoryBlocks(bytes.data() + at, directories, nodes);
                done += piece;
            }
        }
    }
    // A directory of many blocks has them in a tree: announced level by level,
    // each level with the blocks already known. The blocks below a node are
    // known only once the node is read, yet lie around it: those the decoding
    // passes that look like directory blocks or nodes are kept, so that the last
    // level does not pass every frame again.
    const ImageSource::SeenBytes keep = [this](std::uint64_t offset, std::span<const std::byte> bytes) {
        noteFoundBlocks(offset, bytes);
    };
    for (int level = 0; level < 5 && !nodes.empty(); ++level) {
        std::vector<BadRegion> known = directories;
        for (const std::uint64_t block : nodes) known.push_back({volume_.offset + block * bs, bs});
        source_.willRead(known, keep);
        std::vector<std::uint64_t> children;
        for (const std::uint64_t block : nodes) {
            throwIfCancelled("reading ext extent tree");
            unlessDamaged([&] { addExtentNode(readVolume(block * bs, bs), directories, children); });
        }
        nodes = std::move(children);
    }
    std::vector<BadRegion> missing;
    for (const BadRegion& range : directories) {
        for (std::uint64_t at = range.offset; at < range.offset + range.length; at += bs) {
            if (found(at)) continue;
            const std::uint64_t length = std::min(bs, range.offset + range.length - at);
            if (!missing.empty() && missing.back().offset + missing.back().length == at)
                missing.back().length += length;
            else
                missing.push_back({at, length});
        }
    }
    if (!missing.empty()) source_.willRead(missing);
}

}  // namespace tvn::ext
