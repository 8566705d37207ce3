// The walk of one directory extent into entries: multi-extent files, Rock Ridge
// child links and relocation, duplicate names, path lookup and listing.
#include <optional>
#include <set>

#include "filesystems/common/folder_compare.h"
#include "filesystems/common/path_resolver.h"
#include "filesystems/common/portable_name.h"
#include "filesystems/iso9660/iso9660_internal.h"
#include "util/bytes.h"

namespace tvn::iso9660 {

namespace {

constexpr std::size_t kMaxPieces = 10000;
constexpr std::uint64_t kMaxCachedFiles = 10000;
constexpr std::uint64_t kMaxCachedPieces = 1000000;
constexpr std::size_t kMaxCheckedFiles = 100'000;
constexpr std::size_t kMaxListedFolders = 100'000;

const char* const kByteOrdersUnconfirmed =
    "record whose extent fields disagree between their two byte orders (the little-endian values are used)";

void setReason(Entry& e, const char* reason) {
    if (e.unsupportedReason.empty()) e.unsupportedReason = reason;
}

}  // namespace

std::string NameKeys::claim(std::string name) {
    // Plain ISO 9660 names match whatever their case.
    const auto keyOf = [&](std::string key) {
        if (mode_ == kPlain)
            for (char& c : key)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return key;
    };
    if (keys_.insert(keyOf(name)).second) return name;
    // Repeats of one name (a damaged or foreign-written directory) are all
    // listed, each with one more stored byte escaped; every spelling still
    // decodes to the stored name.
    std::string escaped = name;
    for (unsigned attempt = 0;; ++attempt) {
        if (attempt != DirectoryNames::kMaxRepeats) escaped = escapeNextStoredByte(escaped);
        if (attempt == DirectoryNames::kMaxRepeats || escaped.empty() || !safeFileComponent(escaped))
            throw ToolError("duplicate ISO 9660 name in one directory: " + name);
        if (keys_.insert(keyOf(escaped)).second) return escaped;
    }
}

class DirectoryWalk {
public:
    // `notes`: whether the damage met is counted in the reader's issues.
    DirectoryWalk(Filesystem& reader, const ImageFile& directory, std::vector<Piece>* continuationOut,
                  bool notes)
        : r_(reader),
          directory_(directory),
          continuationOut_(continuationOut),
          notes_(notes),
          otherTree_((directory.id & kOtherTree) != 0),
          mode_(otherTree_ ? r_.otherTreeMode() : r_.nameMode_),
          walked_{{}, NameKeys(mode_), false, {}, false, std::nullopt} {}

    Walked run() {
        if (!directory_.directory) throw ToolError("ISO 9660 path is not a directory");
        if (!directory_.unsupportedReason.empty()) throw ToolError(directory_.unsupportedReason);
        if (directory_.id >= 2 * kOtherTree || (otherTree_ && !r_.hasOtherTree()))
            throw ToolError("invalid ISO 9660 directory identity");
        extentBlock_ = static_cast<std::uint32_t>(directory_.id);
        extent_ = r_.readExtent(extentBlock_, directory_.size, "directory", &gaps_);
        base_ = extent_.data();
        walkExtent(extent_, r_.volumeSpaceBlocks_, gaps_, *this);
        if (pending_) dropPending("ISO 9660 multi-extent file is not terminated");
        endsEarly();
        return std::move(walked_);
    }

    // The walk's events (walkExtent).
    void damaged(std::size_t sector, std::size_t at, std::size_t next, const char* reason) {
        walked_.suspect = true;
        const std::uint64_t start = std::uint64_t{extentBlock_} * kBlock;
        const std::string what = std::string(reason) + "; volume bytes " + std::to_string(start + at) +
                                 " to " + std::to_string(start + next) + " skipped";
        if (notes_) r_.noteSkipped(directory_.path, start + at, start + sector, what.c_str());
    }
    void unreadable(std::size_t, std::size_t from, std::size_t to) {
        walked_.suspect = true;
        const std::uint64_t start = std::uint64_t{extentBlock_} * kBlock;
        if (notes_) r_.noteUnreadable(directory_.path, start + from, start + to);
    }
    void recordsEnd(std::size_t sector, std::size_t at) { recordsEnd_.emplace_back(sector, at); }

private:
    // Blocks whose records end early: a block of the extent ends in zeros
    // while a later block holds a record that would have fitted there (the
    // writers pack records), or its zeros reach back to a device sector
    // boundary (a zeroed sector, which may have cut the last record listed).
    // The first are counted as damage when the folder cannot be compared with
    // the disc's other tree; both make it worth comparing.
    void endsEarly() {
        const std::uint64_t start = std::uint64_t{extentBlock_} * kBlock;
        // From the last block back: the length of the first record of the
        // nearest later block that holds one, or 0.
        std::uint8_t laterRecord = 0;
        auto end = recordsEnd_.rbegin();
        for (std::size_t sector = (extent_.size() - 1) / kBlock * kBlock;; sector -= kBlock) {
            for (; end != recordsEnd_.rend() && end->first == sector; ++end) {
                const std::size_t at = end->second;
                const std::size_t blockEnd = std::min<std::size_t>(extent_.size(), sector + kBlock);
                std::size_t zeros = at;
                while (zeros > sector && extent_[zeros - 1] == std::byte{0}) --zeros;
                if (sector + (at - sector) / kDeviceSector * kDeviceSector >= zeros) walked_.suspect = true;
                if (laterRecord != 0 && (at == sector || blockEnd - at > laterRecord)) {
                    walked_.suspect = true;
                    walked_.earlyEnds.push_back({start + sector, start + at, start + blockEnd});
                }
            }
            const auto length = static_cast<std::uint8_t>(extent_[sector]);
            if (length != 0 && gapMeeting(gaps_, sector, sector + 1) == nullptr) laterRecord = length;
            if (sector == 0) break;
        }
    }

public:
    void visit(const Record& record) {
        if (pending_) {
            if (continues(record)) {
                // A damaged piece loses its file, not the folder.
                try {
                    continueFile(record);
                } catch (const CancelledError&) {
                    throw;
                } catch (const ToolError& error) {
                    // The last piece's finish may fail after the file left pending_.
                    if (pending_)
                        dropPending(error.what());
                    else
                        noteSkipped(pendingAt_, error.what());
                }
                return;
            }
            // The next piece was lost (damaged, or in a sector cut short or
            // unreadable): the file goes, and this record, likely the next
            // file's, starts an entry of its own.
            dropPending("ISO 9660 multi-extent file is not terminated");
        }
        if (record.isDotOrDotDot()) {
            if (continuationOut_ != nullptr && mode_ == kRockRidge) {
                const bool rootDot =
                    record.identifier[0] == std::byte{0} && directory_.id == r_.primaryRootExtent_;
                const std::size_t skip = rootDot ? r_.rootSuspOffset_ : r_.suspSkip_;
                if (skip < record.systemUseLength) {
                    RockRidge rr;
                    try {
                        r_.parseSystemUse(record.systemUse + skip, record.systemUseLength - skip, rr,
                                          budget_);
                    } catch (const CancelledError&) {
                        throw;
                    } catch (const ToolError& error) {
                        noteSkipped(offsetOf(record), error.what());
                    }
                    continuationOut_->insert(continuationOut_->end(), rr.continuationAreas.begin(),
                                             rr.continuationAreas.end());
                }
            }
            return;
        }
        // A record that cannot be read is skipped; its siblings stay listed.
        try {
            startEntry(record);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& error) {
            noteSkipped(offsetOf(record), error.what());
        }
    }

private:
    // Counts a record this walk could not list, at volume byte `place`.
    void noteSkipped(std::uint64_t place, const char* reason) {
        walked_.suspect = true;
        if (notes_) r_.noteSkipped(directory_.path, place, reason);
    }

    // The record's volume byte offset.
    std::uint64_t offsetOf(const Record& record) const {
        return std::uint64_t{extentBlock_} * kBlock + static_cast<std::uint64_t>(record.bytes - base_);
    }

    void unsupportedFeatures(Entry& e, const Record& record) const {
        if (record.bytes[record::kExtendedAttributeLength] != std::byte{0}) {
            setReason(e, "ISO 9660 extended attribute records are not supported");
            e.mappable = false;
        }
        if (record.bytes[record::kUnitSize] != std::byte{0} ||
            record.bytes[record::kGapSize] != std::byte{0}) {
            setReason(e, "ISO 9660 interleaved file is not supported");
            e.mappable = false;
        }
        if (r_.volumeSetSize_ > 1 &&
            loadLe16(record.bytes + record::kSequenceNumber) != r_.volumeSequenceNumber_) {
            setReason(e, "ISO 9660 multi-volume set member is not supported");
            e.mappable = false;
        }
    }

    RockRidge parse(const Record& record) {
        RockRidge rr;
        if (mode_ == kRockRidge && r_.suspSkip_ < record.systemUseLength)
            r_.parseSystemUse(record.systemUse + r_.suspSkip_, record.systemUseLength - r_.suspSkip_, rr,
                              budget_);
        return rr;
    }

    // The record's Rock Ridge fields; none when its system use entries cannot
    // be read, and then `lost` says why.
    RockRidge parseOrLose(const Record& record, std::string& lost) {
        try {
            return parse(record);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& error) {
            lost = error.what();
            walked_.suspect = true;  // a cut record, maybe, and more lost after it
            return RockRidge{};
        }
    }

    void startEntry(const Record& record) {
        Entry e;
        e.hidden = (record.flags() & record::kFlagHidden) != 0;
        e.flags = record.flags();
        firstIdentifier_.assign(record.identifier, record.identifier + record.identifierLength);
        e.modifiedTime = shortTime(record.bytes + record::kRecordingDate);
        unsupportedFeatures(e, record);
        // Damaged system use entries lose the Rock Ridge name and attributes,
        // not the record: it is listed under its ISO 9660 identifier (or the
        // other tree's name), and a file is read but not called intact, since
        // it may have been a link or compressed.
        std::string rockRidgeLost;
        const RockRidge rr = parseOrLose(record, rockRidgeLost);
        e.systemUsePieces = rr.continuationAreas;
        if (rr.relocated) e.hidden = true;
        if (rr.modifiedTimePresent) e.modifiedTime = rr.modifiedTime;
        const bool multi = (record.flags() & record::kFlagMultiExtent) != 0;
        e.directory = record.isDirectory();
        if (!e.hidden && !rr.childLink && !multi) e.directory = checkKind(record, rr, e);
        if (!e.hidden) {
            e.name = r_.entryName(record, rr, mode_, e.directory);
            if (mode_ == kRockRidge && rr.namePresent) e.nameFrom = Entry::NameFrom::rockRidge;
            if (!rockRidgeLost.empty()) nameWithoutRockRidge(record, rockRidgeLost, e);
        }
        if (e.directory) {
            if (multi) throw ToolError("ISO 9660 directory recorded in multiple extents is not supported");
            if (rr.childLink) return childLink(std::move(e), rr.childLinkBlock);
            const auto [extent, length] = checkByteOrders(record, e);
            addPiece(e, extent, length);
            return finish(std::move(e));
        }
        e.linked = rr.linkCount > 1;
        if (rr.childLink) {
            if (multi) throw ToolError("Rock Ridge child link cannot be a multi-extent record");
            return childLink(std::move(e), rr.childLinkBlock);
        }
        if (e.unsupportedReason.empty()) {
            if (rr.special) {
                e.unsupportedReason = "Rock Ridge symbolic links and special files are not extracted";
            } else if (rr.compressed) {
                // The extent holds zisofs-compressed bytes; copying them out as the
                // file would be wrong.
                e.unsupportedReason = "Rock Ridge zisofs compressed files are not supported";
            } else if (rr.sparse) {
                e.unsupportedReason = "Rock Ridge sparse files are not supported";
                e.mappable = false;
            }
        }
        if (multi) {
            // The other tree cannot confirm one piece of a file.
            if (!record.byteOrdersAgree() && e.unverified.empty()) e.unverified = kByteOrdersUnconfirmed;
            addPiece(e, record.extent(), record.dataLength());
            pending_ = std::move(e);
            pendingAt_ = offsetOf(record);
        } else {
            const auto [extent, length] = checkByteOrders(record, e);
            addPiece(e, extent, length);
            finish(std::move(e));
        }
    }

    // The other tree's copy of this folder, read once per walk and only in a
    // walk of the served tree that names its damage.
    const std::vector<Entry>* otherCopy() {
        if (!walked_.otherCopyRead) {
            walked_.otherCopyRead = true;
            if (notes_ && !otherTree_) walked_.otherCopy = r_.otherCopy(directory_);
        }
        return walked_.otherCopy ? &*walked_.otherCopy : nullptr;
    }

    const char* otherTreeName() const { return r_.nameMode_ == kJoliet ? "primary" : "Joliet"; }

    // Whether the record is a folder. Its directory flag is checked against
    // its Rock Ridge mode; without one, a file whose extent begins like a
    // directory, and a folder whose extent does not while the other tree holds
    // a file in its place, are checked. Where they disagree the other tree has
    // its say too, and the extent: a directory's begins with its own "." and
    // ".." records. What two of them agree on wins, else the directory reading
    // when the extent begins so; a file read where nothing settles it is not
    // called intact.
    bool checkKind(const Record& record, const RockRidge& rr, Entry& e) {
        const bool flag = record.isDirectory();
        std::optional<DotRecord> dot;
        const auto dotRecord = [&]() -> const DotRecord& {
            if (!dot) dot = r_.dotRecordAt(record.extent(), extentBlock_);
            return *dot;
        };
        std::optional<bool> other;
        if (rr.modePresent) {
            if (rr.modeDirectory == flag) return flag;
            other = otherKind(record, rr);
        } else if (flag) {
            if (!dotRecord().readable || dotRecord().namesItself) return flag;
            other = otherKind(record, rr);
            if (other != false) return flag;
        } else {
            const std::uint32_t size = record.dataLength();
            if (size == 0 || size % kBlock != 0 || size > kMaxDirectory || !dotRecord().namesItself)
                return flag;
            other = otherKind(record, rr);
        }
        std::vector<std::string> says[2];  // the sources that make it a file, a folder
        says[flag].push_back("its flags");
        if (rr.modePresent) says[rr.modeDirectory].push_back("its Rock Ridge mode");
        if (other) says[*other].push_back(std::string("the ") + otherTreeName() + " tree");
        const bool agreed = says[0].size() >= 2 || says[1].size() >= 2;
        if (!agreed && dotRecord().readable)
            says[dotRecord().namesItself].push_back(
                dotRecord().namesItself ? "the \".\" and \"..\" records its extent begins with"
                                        : "its extent (which does not begin with \".\" and \"..\" records)");
        const auto joined = [](const std::vector<std::string>& sources) {
            std::string out;
            for (const std::string& source : sources) out += (out.empty() ? "" : " and ") + source;
            return out;
        };
        const std::string both = "a " + std::string(flag ? "folder" : "file") + " by " + joined(says[flag]) +
                                 " but a " + (flag ? "file" : "folder") + " by " + joined(says[!flag]);
        // Two that agree; else, the extent deciding, the directory reading.
        bool directory = flag;
        if (says[0].size() >= 2 || says[1].size() >= 2)
            directory = says[1].size() > says[0].size();
        else if (dotRecord().readable)
            directory = dotRecord().namesItself;
        if (directory || agreed || dotRecord().readable)
            e.settled = "is " + both + "; it is read as a " + (directory ? "folder" : "file");
        else
            e.unverified = "record that is " + both;
        return directory;
    }

    // What the other tree's copy of this folder makes of the record: a file
    // when it holds a file in the same place, a folder when it holds one
    // folder of its name; nothing when it cannot tell.
    std::optional<bool> otherKind(const Record& record, const RockRidge& rr) {
        const std::vector<Entry>* copy = otherCopy();
        if (copy == nullptr) return std::nullopt;
        for (const Entry& c : *copy)
            if (!c.directory && c.location == record.extent() && c.size == record.dataLength()) return false;
        std::set<std::string> names;
        for (const bool directory : {true, false}) try {
                names.insert(asciiFolded(r_.entryName(record, rr, mode_, directory)));
            } catch (const ToolError&) {
                // An unrepresentable name matches nothing.
            }
        std::size_t folders = 0;
        for (const Entry& c : *copy)
            if (c.directory && names.contains(asciiFolded(c.name))) ++folders;
        if (folders == 1) return true;
        return std::nullopt;
    }

    // A record whose Rock Ridge entries cannot be read keeps its ISO 9660
    // name, or takes the other tree's name for the same file or folder.
    void nameWithoutRockRidge(const Record& record, const std::string& reason, Entry& e) {
        std::string from = "ISO 9660";
        if (const std::vector<Entry>* copy = otherCopy()) {
            const Entry* same = nullptr;
            std::size_t matches = 0;
            for (const Entry& c : *copy)
                if (c.directory == e.directory &&
                    (e.directory ? asciiFolded(c.name) == asciiFolded(e.name)
                                 : c.location == record.extent() && c.size == record.dataLength())) {
                    same = &c;
                    ++matches;
                }
            if (matches == 1) {
                e.name = same->name;
                e.nameFrom = Entry::NameFrom::otherTree;
                from = otherTreeName();
            }
        }
        // The other tree's name is the entry's own, spelt as that tree may.
        e.nameLost = e.nameFrom != Entry::NameFrom::otherTree;
        const std::string lost = "cannot be read (" + reason +
                                 "), so its Rock Ridge name is lost and it is listed under its " + from +
                                 " name";
        if (e.directory)
            e.settled = "has Rock Ridge entries that " + lost;
        else if (e.unverified.empty())
            e.unverified = "record whose Rock Ridge entries " + lost;
    }

    // The extent and size of a record whose fields' two byte orders may
    // disagree: a file's as the other tree confirms them, a folder's as its
    // own "." record repeats them; else the little-endian ones, not confirmed.
    std::pair<std::uint32_t, std::uint32_t> checkByteOrders(const Record& record, Entry& e) {
        const std::uint32_t extent = record.extent(), length = record.dataLength();
        if (record.byteOrdersAgree()) return {extent, length};
        const std::uint32_t extents[] = {extent, record.extentBigEndian()};
        const std::uint32_t lengths[] = {length, record.dataLengthBigEndian()};
        // A neighbour of the same size may lie at the other value: a copy
        // under the entry's own name confirms before one under any name.
        std::set<std::pair<std::uint32_t, std::uint32_t>> confirmed, named;
        std::string by;
        if (e.directory) {
            by = "its own \".\" record repeats";
            for (const std::uint32_t candidate : extents) {
                const DotRecord dot = r_.dotRecordAt(candidate, extentBlock_);
                if (dot.namesItself && (dot.size == lengths[0] || dot.size == lengths[1]))
                    confirmed.emplace(candidate, dot.size);
            }
        } else if (const std::vector<Entry>* copy = otherCopy()) {
            by = std::string("the ") + otherTreeName() + " tree confirms";
            const std::string name = asciiFolded(e.name);
            for (const Entry& c : *copy)
                for (const std::uint32_t x : extents)
                    for (const std::uint32_t l : lengths)
                        if (!c.directory && c.location == x && c.size == l) {
                            confirmed.emplace(x, l);
                            if (asciiFolded(c.name) == name) named.emplace(x, l);
                        }
        }
        if (named.size() == 1) confirmed = named;
        if (confirmed.size() == 1) {
            if (e.settled.empty())
                e.settled =
                    "has extent fields whose two byte orders disagree; the values " + by + " are used";
            return *confirmed.begin();
        }
        if (e.unverified.empty()) e.unverified = kByteOrdersUnconfirmed;
        return {extent, length};
    }

    // Whether `record` is a further piece of the pending file: the same
    // identifier and kind.
    bool continues(const Record& record) const {
        return !record.isDotOrDotDot() && record.identifierLength == firstIdentifier_.size() &&
               std::equal(firstIdentifier_.begin(), firstIdentifier_.end(), record.identifier) &&
               record.isDirectory() == pending_->directory;
    }

    // Counts the pending file as skipped at its first record, under its name.
    void dropPending(const char* reason) {
        const std::string& name = pending_->name;
        const std::string what = name.empty() ? std::string(reason) : std::string(reason) + ": " + name;
        noteSkipped(pendingAt_, what.c_str());
        pending_.reset();
    }

    void continueFile(const Record& record) {
        Entry& e = *pending_;
        unsupportedFeatures(e, record);
        std::string rockRidgeLost;
        const RockRidge rr = parseOrLose(record, rockRidgeLost);
        if (!rockRidgeLost.empty() && e.unverified.empty())
            e.unverified = "record whose Rock Ridge entries cannot be read (" + rockRidgeLost + ")";
        e.systemUsePieces.insert(e.systemUsePieces.end(), rr.continuationAreas.begin(),
                                 rr.continuationAreas.end());
        if (!record.byteOrdersAgree() && e.unverified.empty()) e.unverified = kByteOrdersUnconfirmed;
        addPiece(e, record.extent(), record.dataLength());
        if ((record.flags() & record::kFlagMultiExtent) == 0) {
            Entry done = std::move(*pending_);
            pending_.reset();
            finish(std::move(done));
        }
    }

    void addPiece(Entry& e, std::uint32_t extent, std::uint32_t length) {
        if (e.pieces.size() >= kMaxPieces)
            throw ToolError("ISO 9660 multi-extent file exceeds the 10,000 piece limit");
        // An extent past the end of a capture cut short stays readable up to
        // that end (its layout has the rest as gaps); one past the declared
        // volume space is damage.
        const std::uint64_t end = std::uint64_t{extent} * kBlock + length;
        if (end > std::uint64_t{r_.volumeSpaceBlocks_} * kBlock) {
            setReason(e, kOutsideVolumeSpace);
            e.mappable = false;
            e.damaged = true;
        }
        if (e.pieces.empty()) e.location = extent;
        e.pieces.push_back(makePiece(extent, length));
        e.size += length;
    }

    void childLink(Entry e, std::uint32_t block) {
        if (e.hidden) return;
        const std::uint64_t position = std::uint64_t{block} * kBlock;
        if (position + kBlock > r_.readableLimit_)
            throw ToolError("Rock Ridge child link lies outside the volume");
        const auto bytes = r_.readVolume(position, kBlock);
        const auto* d = bytes.data();
        if (static_cast<std::uint8_t>(d[0]) < 34 || d[32] != std::byte{1} || d[33] != std::byte{0} ||
            (static_cast<std::uint8_t>(d[25]) & 0x02) == 0 || loadLe32(d + 2) != block)
            throw ToolError("Rock Ridge child link does not reference a directory");
        const std::uint32_t size = loadLe32(d + 10);
        if (size == 0 || size > kMaxDirectory || position + size > r_.readableLimit_)
            throw ToolError("Rock Ridge relocated directory has an invalid extent");
        e.directory = true;
        e.size = size;
        e.location = block;
        e.pieces = {makePiece(block, size)};
        finish(std::move(e));
    }

    void finish(Entry e) {
        if (e.hidden) return;
        // A folder that cannot be listed has lost what it holds.
        if (e.directory && !e.unsupportedReason.empty()) walked_.suspect = true;
        e.otherTree = otherTree_;
        e.name = walked_.names.claim(std::move(e.name));
        walked_.entries.push_back(std::move(e));
    }

    Filesystem& r_;
    const ImageFile& directory_;
    std::vector<Piece>* continuationOut_;
    const bool notes_;
    const bool otherTree_;  // the directory lies in the tree not served
    const NameMode mode_;   // of the tree walked
    std::uint32_t extentBlock_ = 0;
    std::vector<std::byte> extent_;
    std::vector<BadRegion> gaps_;                                  // unreadable bytes of extent_
    std::vector<std::pair<std::size_t, std::size_t>> recordsEnd_;  // (sector, where its records end)
    const std::byte* base_ = nullptr;                              // the directory extent's first byte
    std::uint64_t budget_ = kContinuationBudget;
    std::optional<Entry> pending_;
    std::uint64_t pendingAt_ = 0;  // volume byte of the pending file's first record
    std::vector<std::byte> firstIdentifier_;
    Walked walked_;
};

Walked Filesystem::walkDirectory(const ImageFile& directory, std::vector<Piece>* continuationOut,
                                 bool notes) {
    return DirectoryWalk(*this, directory, continuationOut, notes).run();
}

std::vector<Entry> Filesystem::entries(const ImageFile& directory, std::vector<Piece>* continuationOut) {
    Walked walked = walkDirectory(directory, continuationOut, true);
    if ((directory.id & kOtherTree) == 0) {
        if (walked.suspect) completeFromOtherTree(directory, walked);
        settleExtents(directory, walked);
    }
    noteChecks(directory.path, walked.entries);
    updateCache(walked.entries);
    return std::move(walked.entries);
}

void Filesystem::noteChecks(const std::string& directory, const std::vector<Entry>& found) {
    // Past the limits both are forgotten: layout() lists a folder again.
    if (listedFolders_.size() >= kMaxListedFolders || checkedFiles_.size() >= kMaxCheckedFiles) {
        listedFolders_.clear();
        checkedFiles_.clear();
    }
    listedFolders_.insert(directory);
    for (const Entry& e : found) {
        const std::string path = directory.empty() ? e.name : directory + "/" + e.name;
        if (e.damaged && !e.unsupportedReason.empty())
            issues_.addUnreadableEntry("/" + path, e.unsupportedReason);
        if (!e.otherName.empty()) {
            const std::string own = e.nameFrom == Entry::NameFrom::rockRidge ? "Rock Ridge"
                                    : nameMode_ == kJoliet                   ? "Joliet"
                                                                             : "ISO 9660";
            const std::string other = nameMode_ == kJoliet ? "primary" : "Joliet";
            issues_.addDamagedName(
                path,
                "ISO 9660 entry /" + path + " has a " + own + " name that its " + other +
                    " record cannot share (the " + other + " tree names it " + e.otherName +
                    "); one of the two is damaged",
                "its " + own + " name disagrees with the " + other + " tree's name for it, " + e.otherName);
        }
        if (e.unverified.empty() && e.settled.empty()) continue;
        // A name lost marks the folder listing it as well.
        if (!e.unverified.empty() && e.nameLost)
            issues_.addDamagedName(path,
                                   "ISO 9660 entry /" + path + " is read through a " + e.unverified +
                                       "; it is not called intact",
                                   "read through a " + e.unverified);
        else if (!e.unverified.empty())
            issues_.addUnverifiedEntry("/" + path, "a " + e.unverified);
        else if (e.nameLost)
            issues_.addDamagedName(path, "ISO 9660 entry /" + path + " " + e.settled,
                                   "its ISO 9660 record " + e.settled);
        else
            issues_.addEntryDamage(path, "ISO 9660 entry /" + path + " " + e.settled,
                                   "its ISO 9660 record " + e.settled);
        if (e.directory) continue;
        checkedFiles_[path] =
            e.unverified.empty()
                ? Checked{e.location, e.size, false, "ISO 9660 record " + e.settled}
                : Checked{e.location, e.size, true, "read through an ISO 9660 " + e.unverified};
    }
}

void Filesystem::updateCache(const std::vector<Entry>& found) {
    std::uint64_t newFiles = 0, newPieces = 0;
    for (const auto& e : found) {
        if (e.pieces.size() < 2 || multiExtentCache_.count({e.location, e.size}) != 0) continue;
        ++newFiles;
        newPieces += e.pieces.size();
    }
    if (newFiles > kMaxCachedFiles || newPieces > kMaxCachedPieces)
        throw ToolError("ISO 9660 directory exceeds the 10,000 multi-extent file or 1,000,000 piece limit");
    if (cachedFiles_ + newFiles > kMaxCachedFiles || cachedPieces_ + newPieces > kMaxCachedPieces) {
        multiExtentCache_.clear();
        cachedFiles_ = 0;
        cachedPieces_ = 0;
    }
    for (const auto& e : found) {
        if (e.pieces.size() < 2) continue;
        const auto [it, inserted] = multiExtentCache_.try_emplace({e.location, e.size}, e.pieces);
        if (inserted) {
            ++cachedFiles_;
            cachedPieces_ += e.pieces.size();
        } else if (it->second != e.pieces) {
            throw ToolError("ISO 9660 files share an extent with different layouts");
        }
    }
}

void Filesystem::noteSkipped(const std::string& directory, std::uint64_t place, std::uint64_t shown,
                             const char* reason) {
    issues_.addSkippedFolderDamage(
        directory, "listed without a damaged ISO 9660 record (" + std::string(reason) + ")",
        "damaged ISO 9660 directory records", {0, place},
        [&] { return "in /" + directory + " at volume byte " + std::to_string(shown) + ": " + reason; });
}

void Filesystem::noteUnreadable(const std::string& directory, std::uint64_t from, std::uint64_t to) {
    issues_.addSkippedFolderDamage(
        directory, "listed without the ISO 9660 directory records in its unreadable bytes",
        "unreadable stretches of ISO 9660 directory records", {0, from}, [&] {
            return "in /" + directory + " at volume bytes " + std::to_string(from) + " to " +
                   std::to_string(to) + ": filesystem metadata overlaps unreadable source bytes";
        });
}

ImageFile Filesystem::toFile(const Entry& entry, const std::string& parentPath) const {
    ImageFile f;
    f.path = parentPath.empty() ? entry.name : parentPath + "/" + entry.name;
    f.size = entry.size;
    f.directory = entry.directory;
    f.id = entry.location | (entry.directory && entry.otherTree ? kOtherTree : 0);
    f.unsupportedReason = entry.unsupportedReason;
    f.modifiedUnixSeconds = entry.modifiedTime;
    f.contiguous = entry.pieces.size() <= 1;
    return f;
}

std::vector<ImageFile> Filesystem::list(const ImageFile& directory) { return listDirectory(directory); }

std::vector<ImageFile> Filesystem::listDirectory(const ImageFile& directory) {
    return listNamingDirectory(directory, [this](const ImageFile& d) {
        const auto found = entries(d, nullptr);
        std::vector<ImageFile> out;
        out.reserve(found.size());
        for (const auto& e : found) out.push_back(toFile(e, d.path));
        return out;
    });
}

ImageFile Filesystem::find(const std::string& path) {
    ImageFile root;
    root.directory = true;
    root.id = rootExtent_;
    root.size = rootSize_;
    root.modifiedUnixSeconds = rootModifiedTime_;
    root.contiguous = true;
    return resolvePath(std::move(root), normalizeImagePath(path),
                       [this](const ImageFile& directory) { return listDirectory(directory); },
                       {.maxDepth = 64,
                        .tooDeep = "ISO 9660 path is too deep",
                        .notFoundPrefix = "ISO 9660 path not found; use the spelling returned by browse: ",
                        .namesWalkedPrefix = true});
}

}  // namespace tvn::iso9660
