#include <algorithm>
#include <bit>
#include <exception>
#include <map>
#include <memory>
#include <optional>

#include "filesystems/common/arithmetic.h"
#include "filesystems/hfs/hfs_internal.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

namespace {

constexpr std::uint32_t kExtentsFileId = 3;
constexpr std::uint32_t kCatalogFileId = 4;
constexpr std::uint32_t kAllocationFileId = 6;
constexpr std::uint64_t kMaxForkRead = 8ull << 20;
// A macOS volume holds several hundred thousand files: a catalogue of a few
// hundred MiB with two records (file and thread) per file.
constexpr std::uint64_t kMaxTreeBytes = 1ull << 30;
constexpr std::uint32_t kMaxLeafRecords = 4'000'000;
// The smallest leaf record with its offset: a key length, parent and name
// length (8 bytes), a record type (2) and the offset (2).
constexpr std::uint32_t kMinLeafRecordBytes = 12;
constexpr std::size_t kMaxForkExtents = 100000;
constexpr std::uint64_t kBitmapPiece = 1ull << 20;
constexpr const char* kContentProtected = "HFS content-protected volume is not opened";

}  // namespace

std::vector<std::byte> hfs::readHeader(ImageSource& source, std::uint64_t offset, std::uint64_t length,
                                       bool* alternate) {
    std::vector<std::byte> primary;
    std::exception_ptr unreadable;
    try {
        primary = source.read(offset + kHeaderOffset, kHeaderBytes, false);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        unreadable = std::current_exception();
    }
    if (!unreadable && !headerName(primary).empty()) return primary;
    // A primary unreadable, overwritten or zeroed: the copy at the volume's end stands in.
    auto copy = alternateHeader(source, offset, length);
    if (copy.empty()) {
        if (unreadable) std::rethrow_exception(unreadable);
        return primary;
    }
    if (alternate) *alternate = true;
    return copy;
}

std::vector<std::byte> hfs::alternateHeader(ImageSource& source, std::uint64_t offset, std::uint64_t length,
                                            std::string* fault) {
    if (length < kHeaderOffset + 2 * kHeaderBytes || offset + length > source.size()) return {};
    const std::uint64_t at = length - kHeaderOffset;
    std::vector<std::byte> copy;
    try {
        copy = source.read(offset + at, kHeaderBytes, false);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        return {};
    }
    const std::string name = headerName(copy);
    if (name.empty()) return {};
    std::string why;
    if (name == "HFS") {
        // A master directory block: its allocation blocks end inside the volume.
        const std::uint64_t blockSize = loadBe32(copy.data() + mdb::kBlockSize);
        const std::uint64_t blocks = loadBe16(copy.data() + mdb::kTotalBlocks);
        const std::uint64_t start = std::uint64_t{loadBe16(copy.data() + mdb::kFirstBlock)} * 512;
        if (blockSize < 512 || blockSize % 512 != 0 || blocks == 0 || start + blocks * blockSize > length)
            why = "its allocation geometry does not fit the volume";
    } else {
        // A volume header: its blocks end where the volume does.
        const std::uint64_t blockSize = loadBe32(copy.data() + plus::kBlockSize);
        const std::uint64_t bytes = blockSize * loadBe32(copy.data() + plus::kTotalBlocks);
        if (loadBe16(copy.data() + plus::kVersion) != (name == "HFS+" ? 4 : 5))
            why = "its version is not " + name + "'s";
        else if (blockSize < 512 || blockSize > 1048576 || !std::has_single_bit(blockSize) || bytes == 0 ||
                 bytes > length || length - bytes >= blockSize)
            why = "its allocation geometry does not fit the volume";
    }
    if (why.empty()) return copy;
    if (fault) *fault = "its alternate copy at byte " + std::to_string(at) + " bears a signature, but " + why;
    return {};
}

std::string hfs::headerName(const std::vector<std::byte>& header) {
    if (signatureIs(header, mdb::kSignature, "BD")) return "HFS";
    if (signatureIs(header, plus::kSignature, "H+")) return "HFS+";
    if (signatureIs(header, plus::kSignature, "HX")) return "HFSX";
    return {};
}

bool hfs::signatureIs(const std::vector<std::byte>& header, std::size_t at, const char (&sig)[3]) {
    return header[at] == static_cast<std::byte>(sig[0]) && header[at + 1] == static_cast<std::byte>(sig[1]);
}

hfs::Filesystem::Filesystem(ImageSource& source, const ImageVolume& volume)
    : source_(source), volume_(volume) {
    if (volume_.length < kHeaderOffset + kHeaderBytes) throw ToolError("HFS read outside volume");
    bool alternate = false;
    const auto header = readHeader(source_, volume_.offset, volume_.length, &alternate);
    // The alternate header has no second copy to confirm it: what it places
    // (the catalogue, and through it every entry) is read, not called intact.
    if (alternate) {
        load(header, "the alternate volume header, as the primary cannot be read");
        return;
    }
    std::string failed;
    try {
        load(header, {});
        return;
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        failed = error.what();
    }
    // A primary that bears its signature and fails a check on the way to the
    // catalogue: the alternate stands in where it holds together and opens.
    // A volume refused by design is not damaged, and a copy identical to the
    // primary fails alike.
    auto copy = headerName(header).empty() || failed == kContentProtected
                    ? std::vector<std::byte>{}
                    : alternateHeader(source_, volume.offset, volume.length);
    if (copy.empty() || copy == header) throw ToolError(failed);
    const std::string what = headerName(header) == "HFS" ? "master directory block" : "volume header";
    reset(volume);
    try {
        load(copy, "the alternate " + what + ", as the primary fails its checks (" + failed + ")");
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        const std::string alternateAt =
            "; its alternate copy at byte " + std::to_string(volume.length - kHeaderOffset);
        if (failed == error.what()) throw ToolError(failed + alternateAt + " fails alike");
        throw ToolError(failed + alternateAt + " fails too (" + error.what() + ")");
    }
}

void hfs::Filesystem::reset(const ImageVolume& volume) {
    volume_ = volume;
    plus_ = false;
    blockSize_ = totalBlocks_ = 0;
    allocationStart_ = 0;
    filesystemName_.clear();
    bitmap_.clear();
    bitmapLoaded_ = false;
    treeForks_.clear();
    catalogFork_ = {};
    lostLeaves_.clear();
    overflow_.clear();
    overflowUnverified_.clear();
    catalogUnverified_.clear();
    listingIssues_ = VolumeIssueList("HFS");
    catalog_.clear();
    unverifiedRecords_.clear();
    children_.clear();
    folderThreads_.clear();
    folderThreadsSorted_ = false;
    damage_ = {};
}

void hfs::Filesystem::load(std::vector<std::byte> header, const std::string& via) {
    if (signatureIs(header, mdb::kSignature, "BD") && (signatureIs(header, mdb::kEmbedSignature, "H+") ||
                                                       signatureIs(header, mdb::kEmbedSignature, "HX"))) {
        const std::uint64_t wrapperBlock = loadBe32(header.data() + mdb::kBlockSize);
        const std::uint64_t start = std::uint64_t{loadBe16(header.data() + mdb::kFirstBlock)} * 512 +
                                    std::uint64_t{loadBe16(header.data() + mdb::kEmbedStart)} * wrapperBlock;
        const std::uint64_t length =
            std::uint64_t{loadBe16(header.data() + mdb::kEmbedBlocks)} * wrapperBlock;
        if (start > volume_.length || volume_.length - start < 2048 || length < 2048)
            throw ToolError("invalid embedded HFS+ volume");
        volume_.offset += start;
        volume_.length = std::min(length, volume_.length - start);
        header = source_.read(volume_.offset + kHeaderOffset, kHeaderBytes, false);
    }

    if (signatureIs(header, plus::kSignature, "H+")) {
        plus_ = true;
        filesystemName_ = "HFS+";
    } else if (signatureIs(header, plus::kSignature, "HX")) {
        plus_ = true;
        filesystemName_ = "HFSX";
    } else if (signatureIs(header, mdb::kSignature, "BD")) {
        filesystemName_ = "HFS";
    } else {
        throw ToolError("not an HFS volume");
    }
    listingIssues_ = VolumeIssueList(filesystemName_);
    catalogUnverified_ = via;

    if (plus_) {
        const std::uint16_t version = loadBe16(header.data() + plus::kVersion);
        if (version != (filesystemName_ == "HFS+" ? 4 : 5)) throw ToolError("unsupported HFS+ version");
        if ((static_cast<unsigned>(header[plus::kAttributes]) & 0x40u) != 0)
            throw ToolError(kContentProtected);
        blockSize_ = loadBe32(header.data() + plus::kBlockSize);
        totalBlocks_ = loadBe32(header.data() + plus::kTotalBlocks);
    } else {
        blockSize_ = loadBe32(header.data() + mdb::kBlockSize);
        totalBlocks_ = loadBe16(header.data() + mdb::kTotalBlocks);
        allocationStart_ = std::uint64_t{loadBe16(header.data() + mdb::kFirstBlock)} * 512;
    }

    // The volume may declare more blocks than the image holds (its tail was cut
    // off or never read): metadata there fails what needs it, data there is
    // unavailable.
    if (blockSize_ < 512 || blockSize_ > 1048576 || blockSize_ % 512 != 0 ||
        (plus_ && !std::has_single_bit(blockSize_)) || totalBlocks_ == 0 || volume_.length < allocationStart_)
        throw ToolError("invalid HFS allocation geometry");
    if (totalBlocks_ > (1u << 29)) throw ToolError("HFS allocation bitmap exceeds limit");

    hfs::Fork allocationFork, extentsFork, catalogFork;
    const std::span<const std::byte> headerSpan(header);
    if (plus_) {
        allocationFork = plusFork(headerSpan.subspan(plus::kAllocationFork, plus::kForkBytes));
        extentsFork = plusFork(headerSpan.subspan(plus::kExtentsFork, plus::kForkBytes));
        catalogFork = plusFork(headerSpan.subspan(plus::kCatalogFork, plus::kForkBytes));
    } else {
        const auto special = [&](std::size_t sizeAt, std::size_t extentsAt) {
            hfs::Fork fork;
            fork.logicalSize = loadBe32(header.data() + sizeAt);
            fork.totalBlocks = static_cast<std::uint32_t>(divideRoundingUp(fork.logicalSize, blockSize_));
            fork.extents = extents(headerSpan.subspan(extentsAt, kClassicExtentCount * kClassicExtentBytes));
            checkFork(fork);
            return fork;
        };
        extentsFork = special(mdb::kExtentsSize, mdb::kExtentsExtents);
        catalogFork = special(mdb::kCatalogSize, mdb::kCatalogExtents);
    }

    std::uint64_t described = 0;
    for (const auto& e : extentsFork.extents) described += e.blockCount;
    if (described < extentsFork.totalBlocks)
        throw ToolError("self-fragmented HFS extent tree is not supported");
    if (extentsFork.logicalSize != 0) {
        // Without its overflow index a volume still serves every file whose
        // extents fit in its catalogue record.
        try {
            treeForks_.push_back(resolve(extentsFork, kExtentsFileId, false));
            loadOverflow(treeForks_.back());
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& e) {
            damage_.overflowFailure = e.what();
        }
    }

    std::string catalogExtents;
    catalogFork = resolve(catalogFork, kCatalogFileId, false, &catalogExtents);
    if (catalogUnverified_.empty() && !catalogExtents.empty())
        catalogUnverified_ = "a catalog file whose extents come from " + catalogExtents;
    // Every entry, folders too, is read through what placed the catalogue.
    if (!catalogUnverified_.empty())
        listingIssues_.addVolumeReadThrough(
            filesystemName_ + " entry / is read through " + catalogUnverified_ + "; it is not called intact",
            "read through " + catalogUnverified_);
    loadBitmap(header, plus_ ? resolve(allocationFork, kAllocationFileId, false) : allocationFork);
    bitmapLoaded_ = true;

    treeForks_.push_back(catalogFork);
    catalogFork_ = catalogFork;
    loadCatalog(catalogFork_);
    recordDamage();
    markFolders();
    nameLostLeaves();
    // Reading the index checks the allocation bitmap as the open's reads do.
    recordDamage();
}

void hfs::Filesystem::nameLostLeaves() {
    if (lostLeaves_.empty()) return;
    std::sort(lostLeaves_.begin(), lostLeaves_.end());
    std::map<std::uint32_t, std::uint32_t> heldBy;  // lost leaf to the folder its first key names
    // The index only names; one that cannot be read names nothing and costs
    // the volume nothing.
    try {
        // Index nodes from the root down: each record is a key (its parent
        // folder first) and the node it leads to, which begins with that key.
        const auto head = forkRead(catalogFork_, 0, 512);
        const std::uint32_t nodeSize = loadBe16(head.data() + treeHeader::kNodeSize);
        const std::uint32_t totalNodes = loadBe32(head.data() + treeHeader::kTotalNodes);
        if (nodeSize < 512 || nodeSize > 32768 || totalNodes > catalogFork_.logicalSize / nodeSize) return;
        std::vector<bool> seen(totalNodes, false);
        std::vector<std::uint32_t> pending;
        const auto visit = [&](std::uint32_t number) {
            if (number == 0 || number >= totalNodes || seen[number]) return;
            seen[number] = true;
            pending.push_back(number);
        };
        visit(loadBe32(head.data() + treeHeader::kRootNode));
        while (!pending.empty()) {
            const std::uint32_t number = pending.back();
            pending.pop_back();
            throwIfCancelled("reading HFS catalog index");
            std::vector<std::byte> node;
            try {
                node = forkRead(catalogFork_, std::uint64_t{number} * nodeSize, nodeSize);
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError&) {
                continue;
            }
            const std::byte* n = node.data();
            const std::uint32_t count = loadBe16(n + nodeDescriptor::kRecordCount);
            if (static_cast<std::int8_t>(n[nodeDescriptor::kKind]) != nodeDescriptor::kIndexNode ||
                count > (nodeSize - 16) / 2)
                continue;
            const std::uint32_t recordArea = nodeSize - 2 - 2 * count;
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint32_t start = loadBe16(n + nodeSize - 2 - 2 * i);
                const std::uint32_t end = loadBe16(n + nodeSize - 4 - 2 * i);
                if (start < nodeDescriptor::kBytes || end > recordArea || end < start + 2) continue;
                const std::uint32_t keyBytes =
                    plus_ ? 2u + loadBe16(n + start) : (1u + static_cast<std::uint8_t>(n[start]) + 1u) & ~1u;
                if (keyBytes < catalogKey::kParent + 4 || end - start < keyBytes + 4) continue;
                const std::uint32_t child = loadBe32(n + start + keyBytes);
                if (std::binary_search(lostLeaves_.begin(), lostLeaves_.end(), child))
                    heldBy.try_emplace(child, loadBe32(n + start + catalogKey::kParent));
                else if (static_cast<std::uint8_t>(n[nodeDescriptor::kHeight]) > 2)
                    visit(child);
            }
        }
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        return;
    }
    for (const auto& [leaf, folder] : heldBy) {
        const auto found = catalog_.find(folder);
        const bool listed = found != catalog_.end() && found->second.folder;
        const std::string path = listed ? pathOf(folder) : std::string();
        const std::string name = listed ? (path.empty() ? "/" : path) : "with id " + std::to_string(folder);
        const std::string text = filesystemName_ + " catalog node " + std::to_string(leaf) +
                                 " is lost; by the catalogue's index it held entries of folder " + name;
        if (listed)
            listingIssues_.addEntryDamage(
                path, text, "listed without the entries of lost catalog node " + std::to_string(leaf));
        else
            listingIssues_.addVolumeDamage(text);
    }
}

void hfs::Filesystem::loadBitmap(const std::vector<std::byte>& header, const hfs::Fork& allocationFork) {
    const std::uint64_t bitmapBytes = divideRoundingUp(totalBlocks_, 8);
    if (plus_) {
        // The bitmap is a hint to a reader: a piece that cannot be read (a bad
        // sector, a volume cut short) marks its blocks in use, so that the data
        // the catalogue places there is still read.
        const auto readPiece = [&](std::uint64_t length) {
            try {
                const auto bytes = forkRead(allocationFork, bitmap_.size(), length);
                bitmap_.insert(bitmap_.end(), bytes.begin(), bytes.end());
                return true;
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError&) {
                return false;
            }
        };
        bitmap_.reserve(bitmapBytes);
        while (bitmap_.size() < bitmapBytes) {
            const std::uint64_t piece = std::min<std::uint64_t>(bitmapBytes - bitmap_.size(), kBitmapPiece);
            if (readPiece(piece)) continue;
            for (const std::uint64_t end = bitmap_.size() + piece; bitmap_.size() < end;) {
                const std::uint64_t block = std::min<std::uint64_t>(end - bitmap_.size(), blockSize_);
                if (readPiece(block)) continue;
                bitmap_.insert(bitmap_.end(), block, std::byte{0xFF});
                ++damage_.unreadableBitmapBlocks;
            }
        }
        return;
    }
    const std::uint64_t start = std::uint64_t{loadBe16(header.data() + mdb::kBitmapStart)} * 512;
    if (start > volume_.length || volume_.length - start < bitmapBytes)
        throw ToolError("HFS read outside volume");
    bitmap_ = source_.read(volume_.offset + start, bitmapBytes, false);
}

std::vector<hfs::Extent> hfs::Filesystem::extents(std::span<const std::byte> descriptors) const {
    const std::size_t count = plus_ ? kPlusExtentCount : kClassicExtentCount;
    const std::size_t width = plus_ ? kPlusExtentBytes : kClassicExtentBytes;
    if (descriptors.size() < count * width) throw ToolError("invalid HFS extent bounds");
    std::vector<hfs::Extent> out;
    bool sawEmpty = false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::byte* p = descriptors.data() + i * width;
        hfs::Extent e;
        e.startBlock = plus_ ? loadBe32(p) : loadBe16(p);
        e.blockCount = plus_ ? loadBe32(p + kPlusExtentBlockCount) : loadBe16(p + kClassicExtentBlockCount);
        if (e.blockCount == 0) {
            if (e.startBlock != 0) throw ToolError("invalid empty HFS extent");
            sawEmpty = true;
            continue;
        }
        if (sawEmpty || e.startBlock >= totalBlocks_ || e.blockCount > totalBlocks_ - e.startBlock)
            throw ToolError("invalid HFS extent bounds");
        out.push_back(e);
    }
    return out;
}

void hfs::Filesystem::checkFork(const hfs::Fork& fork) const {
    if (fork.totalBlocks > totalBlocks_ || std::uint64_t{fork.totalBlocks} * blockSize_ < fork.logicalSize)
        throw ToolError("invalid HFS fork allocation");
    std::uint64_t blocks = 0;
    for (const auto& e : fork.extents) blocks += e.blockCount;
    if (blocks > fork.totalBlocks) throw ToolError("excess HFS fork extents");
}

hfs::Fork hfs::Filesystem::plusFork(std::span<const std::byte> forkData) const {
    if (forkData.size() < plus::kForkBytes) throw ToolError("invalid HFS fork allocation");
    hfs::Fork fork;
    fork.logicalSize = loadBe64(forkData.data() + forkData::kLogicalSize);
    fork.totalBlocks = loadBe32(forkData.data() + forkData::kTotalBlocks);
    fork.extents = extents(forkData.subspan(forkData::kExtents, kPlusExtentCount * kPlusExtentBytes));
    checkFork(fork);
    return fork;
}

hfs::Fork hfs::Filesystem::classicFork(std::uint64_t logicalSize, std::uint64_t physicalSize,
                                       std::span<const std::byte> descriptors) const {
    if (logicalSize >= (1ull << 31) || physicalSize % blockSize_ != 0 ||
        physicalSize / blockSize_ > totalBlocks_)
        throw ToolError("invalid HFS fork size");
    hfs::Fork fork;
    fork.logicalSize = logicalSize;
    fork.totalBlocks = static_cast<std::uint32_t>(physicalSize / blockSize_);
    fork.extents = extents(descriptors);
    checkFork(fork);
    return fork;
}

hfs::Fork hfs::Filesystem::resolve(hfs::Fork fork, std::uint32_t fileId, bool resource,
                                   std::string* unverified) const {
    std::uint64_t covered = 0;
    for (const auto& e : fork.extents) covered += e.blockCount;
    while (covered < fork.totalBlocks) {
        throwIfCancelled("mapping HFS extents");
        if (fork.extents.size() > kMaxForkExtents) throw ToolError("HFS extent limit exceeded");
        const hfs::OverflowKey key{fileId, resource, static_cast<std::uint32_t>(covered)};
        const auto found = overflow_.find(key);
        if (found == overflow_.end() || found->second.empty())
            throw ToolError("HFS fork needs missing or unreadable overflow extents");
        if (const auto unconfirmed = overflowUnverified_.find(key);
            unverified && unverified->empty() && unconfirmed != overflowUnverified_.end())
            *unverified = unconfirmed->second;
        for (const auto& e : found->second) {
            if (e.blockCount > fork.totalBlocks - covered) throw ToolError("HFS overflow exceeds allocation");
            fork.extents.push_back(e);
            covered += e.blockCount;
        }
    }

    auto sorted = fork.extents;
    std::sort(sorted.begin(), sorted.end(),
              [](const hfs::Extent& a, const hfs::Extent& b) { return a.startBlock < b.startBlock; });
    for (std::size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i].startBlock < std::uint64_t{sorted[i - 1].startBlock} + sorted[i - 1].blockCount)
            throw ToolError("overlapping HFS fork extents");

    fork.ends.clear();
    std::uint64_t end = 0;
    for (const auto& e : fork.extents) {
        end += std::uint64_t{e.blockCount} * blockSize_;
        fork.ends.push_back(end);
    }
    return fork;
}

std::vector<std::byte> hfs::Filesystem::forkRead(const hfs::Fork& fork, std::uint64_t offset,
                                                 std::uint64_t length) {
    if (offset > fork.logicalSize || length > kMaxForkRead || length > fork.logicalSize - offset)
        throw ToolError("invalid HFS fork read");
    std::vector<std::byte> out;
    out.reserve(length);
    std::size_t index = static_cast<std::size_t>(
        std::upper_bound(fork.ends.begin(), fork.ends.end(), offset) - fork.ends.begin());
    std::uint64_t position = offset;
    while (out.size() < length) {
        if (index >= fork.extents.size() || index >= fork.ends.size())
            throw ToolError("incomplete HFS metadata fork");
        const auto& e = fork.extents[index];
        const std::uint64_t extentBytes = std::uint64_t{e.blockCount} * blockSize_;
        const std::uint64_t extentStart = fork.ends[index] - extentBytes;
        const std::uint64_t within = position - extentStart;
        const std::uint64_t piece = std::min<std::uint64_t>(extentBytes - within, length - out.size());
        if (bitmapLoaded_) {
            const std::uint64_t first = e.startBlock + within / blockSize_;
            const std::uint64_t last = e.startBlock + (within + piece - 1) / blockSize_;
            for (std::uint64_t b = first; b <= last && !damage_.metadataOnFreeBlocks; ++b)
                if (!allocated(b)) damage_.metadataOnFreeBlocks = true;
        }
        const std::uint64_t volumePosition =
            std::uint64_t{e.startBlock} * blockSize_ + within + allocationStart_;
        if (volumePosition > volume_.length || piece > volume_.length - volumePosition)
            throw ToolError("HFS read outside volume");
        const auto bytes = source_.read(volume_.offset + volumePosition, piece, false);
        out.insert(out.end(), bytes.begin(), bytes.end());
        position += piece;
        ++index;
    }
    return out;
}

std::vector<BadRegion> hfs::Filesystem::freeTreeNodes() {
    // Free nodes, as runs in a tree file, then as image ranges through its extents.
    std::vector<BadRegion> out;
    const auto addFree = [&](const Fork& fork, std::uint64_t offset, std::uint64_t length) {
        std::size_t index = static_cast<std::size_t>(
            std::upper_bound(fork.ends.begin(), fork.ends.end(), offset) - fork.ends.begin());
        while (length > 0 && index < fork.extents.size() && index < fork.ends.size()) {
            const Extent& e = fork.extents[index];
            const std::uint64_t extentBytes = std::uint64_t{e.blockCount} * blockSize_;
            const std::uint64_t within = offset - (fork.ends[index] - extentBytes);
            const std::uint64_t piece = std::min(extentBytes - within, length);
            const std::uint64_t at = std::uint64_t{e.startBlock} * blockSize_ + within + allocationStart_;
            if (at > volume_.length || piece > volume_.length - at) return;
            out.push_back({volume_.offset + at, piece});
            offset += piece;
            length -= piece;
            ++index;
        }
    };
    for (const Fork& fork : treeForks_) {
        try {
            if (fork.logicalSize < 512 || fork.logicalSize > kMaxTreeBytes) continue;
            const auto head = forkRead(fork, 0, 512);
            const std::uint32_t nodeSize = loadBe16(head.data() + treeHeader::kNodeSize);
            const std::uint32_t totalNodes = loadBe32(head.data() + treeHeader::kTotalNodes);
            if (nodeSize < 512 || nodeSize > 32768 || !std::has_single_bit(nodeSize) || totalNodes == 0 ||
                totalNodes > fork.logicalSize / nodeSize)
                continue;
            // The map is the header node's third record, continued in map nodes
            // linked from it; each record's bounds come from the offsets at the
            // node's end.
            std::vector<std::uint8_t> map;
            std::uint32_t number = 0;
            for (std::uint32_t hops = 0; hops <= totalNodes && map.size() * 8 < totalNodes; ++hops) {
                const auto node = forkRead(fork, std::uint64_t{number} * nodeSize, nodeSize);
                const std::byte* n = node.data();
                const bool header = number == 0;
                if (static_cast<std::int8_t>(n[nodeDescriptor::kKind]) !=
                    (header ? nodeDescriptor::kHeaderNode : 2))
                    break;
                const std::size_t record = header ? 2 : 0;
                const std::uint32_t start = loadBe16(n + nodeSize - 2 * (record + 1));
                const std::uint32_t end = loadBe16(n + nodeSize - 2 * (record + 2));
                if (start < nodeDescriptor::kBytes || end < start || end > nodeSize - 2 * (record + 2)) break;
                for (std::uint32_t i = start; i < end; ++i) map.push_back(static_cast<std::uint8_t>(n[i]));
                number = loadBe32(n + nodeDescriptor::kNext);
                if (number == 0 || number >= totalNodes) break;
            }
            // Nodes the map does not reach are left as allocated.
            const std::uint64_t mapped = std::min<std::uint64_t>(totalNodes, map.size() * 8);
            for (std::uint64_t node = 0; node < mapped;) {
                const auto used = [&](std::uint64_t i) { return (map[i / 8] >> (7 - i % 8)) & 1u; };
                if (used(node)) {
                    ++node;
                    continue;
                }
                std::uint64_t end = node + 1;
                while (end < mapped && !used(end)) ++end;
                addFree(fork, node * nodeSize, (end - node) * nodeSize);
                node = end;
            }
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            // A map that cannot be read claims nothing: the tree's space stays written.
        }
    }
    // Its reads check the allocation bitmap as the open's do.
    recordDamage();
    std::sort(out.begin(), out.end(),
              [](const BadRegion& a, const BadRegion& b) { return a.offset < b.offset; });
    return out;
}

void hfs::Filesystem::tree(const hfs::Fork& fork, const char* treeName,
                           const std::function<std::optional<TreeKey>(std::span<const std::byte>)>& keyOf,
                           const std::function<void(const LeafRecord&)>& record) {
    if (fork.logicalSize < 512) throw ToolError("HFS B-tree exceeds metadata limits");
    if (fork.logicalSize > kMaxTreeBytes) throw ToolError("HFS B-tree exceeds the reader limit of 1 GiB");
    const auto head = forkRead(fork, 0, 512);
    const std::byte* h = head.data();
    const std::uint16_t depth = loadBe16(h + treeHeader::kDepth);
    const std::uint32_t leafRecords = loadBe32(h + treeHeader::kLeafRecords);
    const std::uint32_t firstLeaf = loadBe32(h + treeHeader::kFirstLeaf);
    const std::uint32_t lastLeaf = loadBe32(h + treeHeader::kLastLeaf);
    const std::uint32_t nodeSize = loadBe16(h + treeHeader::kNodeSize);
    const std::uint32_t totalNodes = loadBe32(h + treeHeader::kTotalNodes);
    if (static_cast<std::int8_t>(h[nodeDescriptor::kKind]) != nodeDescriptor::kHeaderNode ||
        loadBe16(h + nodeDescriptor::kRecordCount) != 3 || nodeSize < 512 || nodeSize > 32768 ||
        !std::has_single_bit(nodeSize) || totalNodes == 0 || totalNodes > fork.logicalSize / nodeSize ||
        leafRecords > std::uint64_t{totalNodes} * (nodeSize / kMinLeafRecordBytes) ||
        firstLeaf >= totalNodes || lastLeaf >= totalNodes || depth > 32)
        throw ToolError("invalid HFS B-tree header");
    if (leafRecords > kMaxLeafRecords)
        throw ToolError("HFS B-tree exceeds the reader limit of 4,000,000 records");
    if (firstLeaf == 0 && lastLeaf == 0 && leafRecords == 0) return;

    const auto noteNode = [&](std::uint32_t number, const char* reason) {
        if (damage_.skippedNodes++ == 0)
            damage_.firstNode = std::string(treeName) + " node " + std::to_string(number) + ": " + reason;
    };
    // A leaf whose records were not all handed on: the catalogue's index may
    // still say whose entries it held.
    const auto loseLeaf = [&](std::uint32_t number, const char* reason) {
        noteNode(number, reason);
        if (&fork == &catalogFork_) lostLeaves_.push_back(number);
    };
    std::uint64_t handed = 0;
    // The key handed on last in chain order, which the next leaf's records
    // follow; a leaf read in node order has no known predecessor.
    std::optional<TreeKey> lastKey;
    // Hands one leaf's records and gives its forward link; nothing when the node
    // cannot be read or is not a leaf (a link from it is not trusted). With
    // `previous`, a node whose backward link names another is left alone and
    // `misplaced` set: the link that led there may be the damaged one.
    bool misplaced = false;
    const auto leaf = [&](std::uint32_t number, std::optional<std::uint32_t> previous,
                          bool quietUnlessLeaf) -> std::optional<std::uint32_t> {
        std::vector<std::byte> node;
        try {
            node = forkRead(fork, std::uint64_t{number} * nodeSize, nodeSize);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& e) {
            loseLeaf(number, e.what());
            return std::nullopt;
        }
        const std::byte* n = node.data();
        const std::uint32_t count = loadBe16(n + nodeDescriptor::kRecordCount);
        const bool leafShape =
            static_cast<std::int8_t>(n[nodeDescriptor::kKind]) == nodeDescriptor::kLeafNode &&
            static_cast<std::uint8_t>(n[nodeDescriptor::kHeight]) == 1;
        if (!leafShape && quietUnlessLeaf) return std::nullopt;
        if (leafShape && previous && loadBe32(n + nodeDescriptor::kPrevious) != *previous) {
            misplaced = true;
            return std::nullopt;
        }
        if (!leafShape || count < 1 || count > (nodeSize - 16) / 2) {
            loseLeaf(number, "invalid HFS leaf node");
            return std::nullopt;
        }
        const std::uint32_t recordArea = nodeSize - 2 - 2 * count;
        const auto offsetOf = [&](std::uint32_t i) { return loadBe16(n + nodeSize - 2 - 2 * i); };
        std::uint32_t start = offsetOf(0);
        if (start < nodeDescriptor::kBytes || start > recordArea) {
            loseLeaf(number, "invalid HFS record offset");
            return loadBe32(n + nodeDescriptor::kNext);
        }
        std::vector<LeafRecord> records;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t end = offsetOf(i + 1);
            // The records before a bad offset lie where the table puts them, but
            // the table fails its check: they are read, not confirmed.
            if (end <= start || end > recordArea) {
                loseLeaf(number, "invalid HFS record bounds");
                for (LeafRecord& r : records)
                    r.unverified = std::string(treeName) + " B-tree node " + std::to_string(number) +
                                   ", whose record offsets fail their check";
                break;
            }
            records.push_back({std::span<const std::byte>(node).subspan(start, end - start),
                               std::uint64_t{number} * nodeSize + start,
                               {}});
            start = end;
        }
        // Two records out of key order: either may be the damaged one.
        const std::string outOfOrder =
            std::string(treeName) + " records out of key order in B-tree node " + std::to_string(number);
        std::optional<TreeKey> before = previous ? lastKey : std::nullopt;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const std::optional<TreeKey> key = keyOf(records[i].bytes);
            if (!key) continue;
            if (before && *key < *before) {
                if (records[i].unverified.empty()) records[i].unverified = outOfOrder;
                if (i > 0 && records[i - 1].unverified.empty()) records[i - 1].unverified = outOfOrder;
            }
            before = key;
        }
        if (previous) lastKey = before;
        for (const LeafRecord& r : records) {
            if (++handed > kMaxLeafRecords)
                throw ToolError("HFS B-tree exceeds the reader limit of 4,000,000 records");
            try {
                record(r);
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError& e) {
                if (damage_.skippedRecords++ == 0)
                    damage_.firstRecord = std::string(treeName) + ": " + e.what();
            }
        }
        return loadBe32(n + nodeDescriptor::kNext);
    };

    std::vector<bool> visited(totalNodes, false);
    visited[0] = true;
    std::uint32_t previous = 0;
    bool chainWhole = false;
    for (std::uint32_t number = firstLeaf; number != 0;) {
        throwIfCancelled("reading HFS catalog");
        if (number >= totalNodes || visited[number]) {
            noteNode(number, "cyclic or oversized HFS B-tree leaves");
            break;
        }
        visited[number] = true;
        const auto next = leaf(number, previous, false);
        if (misplaced) {
            visited[number] = false;  // left for the sweep below
            break;
        }
        if (!next) break;
        previous = number;
        if (*next == 0) chainWhole = previous == lastLeaf;
        number = *next;
    }
    if (chainWhole && handed == leafRecords) return;

    // The chain broke: every other leaf in use is read in node order. The map
    // record of the header node tells nodes in use from free ones, whose old
    // contents would bring deleted entries back; nodes past it count as in use.
    std::vector<std::byte> whole;
    std::uint32_t mapStart = 0, mapEnd = 0;
    try {
        whole = forkRead(fork, 0, nodeSize);
        const auto recordAt = [&](std::uint32_t i) { return loadBe16(whole.data() + nodeSize - 2 - 2 * i); };
        mapStart = recordAt(2);
        mapEnd = recordAt(3);
        if (mapStart < nodeDescriptor::kBytes || mapEnd > nodeSize - 8 || mapEnd < mapStart)
            mapStart = mapEnd = 0;
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        // An unreadable map: every node counts as in use.
    }
    const auto inUse = [&](std::uint32_t number) {
        if (std::uint64_t{number} / 8 >= mapEnd - mapStart) return true;
        return ((static_cast<unsigned>(whole[mapStart + number / 8]) >> (7 - number % 8)) & 1u) != 0;
    };
    for (std::uint32_t number = 1; number < totalNodes; ++number) {
        if (visited[number] || !inUse(number)) continue;
        throwIfCancelled("reading HFS catalog");
        visited[number] = true;
        leaf(number, std::nullopt, true);
    }
    if (handed < leafRecords) damage_.missingRecords += leafRecords - handed;
}

void hfs::Filesystem::loadOverflow(const hfs::Fork& fork) {
    const std::size_t recordBytes =
        plus_ ? overflowKey::kPlusExtents + kPlusExtentCount * kPlusExtentBytes
              : overflowKey::kClassicExtents + kClassicExtentCount * kClassicExtentBytes;
    // Keys compare by file id, then fork type, then start block.
    const auto keyOf = [&](std::span<const std::byte> r) -> std::optional<TreeKey> {
        if (r.size() < recordBytes) return std::nullopt;
        return TreeKey{
            loadBe32(r.data() + (plus_ ? overflowKey::kPlusFileId : overflowKey::kClassicFileId)),
            static_cast<std::uint8_t>(r[plus_ ? overflowKey::kPlusForkType : overflowKey::kClassicForkType]),
            plus_ ? loadBe32(r.data() + overflowKey::kPlusStartBlock)
                  : loadBe16(r.data() + overflowKey::kClassicStartBlock)};
    };
    tree(fork, "extents overflow", keyOf, [&](const LeafRecord& leaf) {
        const std::span<const std::byte> r = leaf.bytes;
        if (r.size() < recordBytes ||
            (plus_ ? loadBe16(r.data()) : static_cast<std::uint16_t>(r[0])) !=
                (plus_ ? overflowKey::kPlusKeyLength : overflowKey::kClassicKeyLength))
            throw ToolError("invalid HFS overflow record");
        const auto forkType =
            static_cast<std::uint8_t>(r[plus_ ? overflowKey::kPlusForkType : overflowKey::kClassicForkType]);
        if (forkType != overflowKey::kDataFork && forkType != overflowKey::kResourceFork)
            throw ToolError("invalid HFS fork type");
        const std::uint32_t fileId =
            loadBe32(r.data() + (plus_ ? overflowKey::kPlusFileId : overflowKey::kClassicFileId));
        const std::uint32_t startBlock = plus_ ? loadBe32(r.data() + overflowKey::kPlusStartBlock)
                                               : loadBe16(r.data() + overflowKey::kClassicStartBlock);
        auto list = extents(r.subspan(plus_ ? overflowKey::kPlusExtents : overflowKey::kClassicExtents));
        const hfs::OverflowKey key{fileId, forkType == overflowKey::kResourceFork, startBlock};
        if (!overflow_.emplace(key, std::move(list)).second) throw ToolError("duplicate HFS overflow key");
        if (!leaf.unverified.empty()) overflowUnverified_.emplace(key, leaf.unverified);
    });
}

}  // namespace tvn
