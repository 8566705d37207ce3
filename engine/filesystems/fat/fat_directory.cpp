// Directory listings of the FAT reader: the fixed FAT12/FAT16 root, cluster
// chains, short names with their case flags, and long-name runs.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "filesystems/common/portable_name.h"
#include "filesystems/fat/fat_reader.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/utf16.h"

namespace tvn {

namespace {

constexpr std::uint64_t kMaxDirectoryBytes = 32ull * 1024 * 1024;
constexpr std::size_t kMaxEntries = 100'000;
constexpr std::size_t kShortNameBytes = 11;  // name and extension, the long-name checksum's input
constexpr std::size_t kUnitsPerLongRecord = 13;
constexpr std::size_t kMaxLongNameUnits = 255;
constexpr const char* kUnsafeName = "unsafe or ambiguous FAT filename";
// What an entry read from a record that failed a check is read through.
constexpr const char* kPastEndRecord = "a record past its folder's end record";
constexpr const char* kLabelRecord = "a volume label record that holds a first cluster and a size";

// Byte offsets of the 13 UTF-16 units in a long-name record.
constexpr std::size_t kLongNameUnitOffsets[kUnitsPerLongRecord] = {1,  3,  5,  7,  9,  14, 16,
                                                                   18, 20, 22, 24, 28, 30};

std::uint8_t at(const std::byte* record, std::size_t i) { return static_cast<std::uint8_t>(record[i]); }

// A long name written so that a line can show it: every byte escaped that
// a file name cannot hold.
std::string portableLongName(const std::string& decoded) {
    try {
        return portableName(decoded.data(), decoded.size(), kUnsafeName);
    } catch (const ToolError&) {
        return "a name that cannot be shown";
    }
}

// Characters no FAT long name holds: controls and the nine that name paths
// and devices on the systems FAT was made for.
bool forbiddenInLongName(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos;
}

// One half of a short name: trailing blanks dropped, a leading 0x05 standing for
// 0xE5, bytes above 0x7E and '%' written as %XX, letters lowered on request.
std::string shortPart(const std::byte* bytes, std::size_t count, bool lowerCase) {
    while (count > 0 && at(bytes, count - 1) == 0x20) --count;
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t b = at(bytes, i);
        if (i == 0 && b == 0x05) b = 0xE5;
        if (b > 0x7E || b == '%')
            appendPercentEscape(out, b);
        else if (lowerCase && b >= 'A' && b <= 'Z')
            out.push_back(static_cast<char>(b - 'A' + 'a'));
        else
            out.push_back(static_cast<char>(b));
    }
    return out;
}

std::uint8_t shortNameChecksum(const std::byte* raw) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < kShortNameBytes; ++i)
        sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + at(raw, i));
    return sum;
}

// The name a complete run of long-name units spells: up to a 0 unit, after
// which only padding (0xFFFF, or 0 from some writers) may follow. nullopt
// where the units are damaged.
std::optional<std::string> longNameOf(std::span<const std::uint16_t> units) {
    const auto end = std::find(units.begin(), units.end(), std::uint16_t{0});
    if (!std::all_of(end, units.end(), [](std::uint16_t u) { return u == 0 || u == 0xFFFF; }))
        return std::nullopt;
    units = units.first(static_cast<std::size_t>(end - units.begin()));
    if (units.empty() || units.size() > kMaxLongNameUnits ||
        std::find(units.begin(), units.end(), 0xFFFF) != units.end())
        return std::nullopt;
    return utf16ToUtf8(units);
}

}  // namespace

// Parse state that lives across the clusters of one listing.
struct FatReader::ListingState {
    std::uint64_t totalBytes = 0;
    // The first end-of-directory record, when met: records after it inside the
    // folder's own clusters are listed only when they check out.
    std::optional<std::uint64_t> endRecord;
    bool recordsAfterEnd = false;  // non-zero records follow the end marker
    std::uint64_t listedAfterEnd = 0;
    // Entries whose record failed a check but was read: path, and what it is.
    std::vector<std::pair<std::string, const char*>> unverified;
    std::vector<std::uint16_t> longName;  // empty: no run in progress
    std::uint32_t expected = 0;           // next sequence number; 0 with a non-empty run: complete
    std::uint8_t checksum = 0;
    // Long-name records met since the last short record: the next short
    // record that does not take a long name from them has lost it.
    bool longNameRecordsMet = false;
    std::vector<std::string> lostLongNames;  // paths listed under their short name
    // Paths listed under their short name as their long name holds a
    // character FAT does not allow, with that name written portably.
    std::vector<std::pair<std::string, std::string>> refusedLongNames;
    // The folder's end record opens a sector that is blank throughout.
    bool endsAtBlankSector = false;
    // Unreadable records were passed over and no record has been read since:
    // a short record met next may have had its long name in them.
    bool afterGap = false;
    std::vector<std::string> namesAfterGap;  // paths listed under a short name that may not be their own
    DirectoryNames names;
    std::uint64_t unlistedNames = 0;  // repeated past every escaped spelling
    std::vector<ImageFile> entries;
    // Records of the first cluster that are the folder's "." and ".." (none for
    // the root), whatever damage made of them.
    std::uint64_t dotSlots = 0;

    void discardRun() {
        longName.clear();
        expected = 0;
    }
};

std::vector<ImageFile> FatReader::list(const ImageFile& directory) {
    if (!directory.directory) throw ToolError("path is not a directory");
    if (!directory.unsupportedReason.empty())
        throw ToolError(directory.unsupportedReason + ": " + directory.path);
    if (const auto kept = keptListings_.find(directory.path);
        kept != keptListings_.end() && kept->second.first == directory.id) {
        std::vector<ImageFile> entries = std::move(kept->second.second);
        keptListings_.erase(kept);
        return entries;
    }
    fatSteps_.reset();
    copiesDisagree_ = false;
    readFromMirror_ = false;
    ListingState state;
    if (directory.path.empty() && fatBits_ < 32) {
        const std::uint64_t length = rootDirectoryBytes_;
        parseDirectory(readDirectory(rootDirectoryOffset_, length), directory, state);
        return finishListing(directory, state);
    }
    if (!directory.path.empty()) state.dotSlots = 2;
    std::unordered_set<std::uint64_t> visited;
    std::uint64_t cluster = directory.id;
    // Why the chain ended before the folder's end record, when it did: the
    // records read until then are listed, and the loss gets its line.
    std::string broken;
    bool chainFromOtherCopy = false;
    for (;;) {
        if (!visited.insert(cluster).second) {
            if (!state.endRecord) broken = "cycle in FAT directory chain";
            break;
        }
        if (!validCluster(cluster)) throw ToolError("invalid FAT cluster number");
        parseDirectory(readDirectory(clusterOffset(static_cast<std::uint32_t>(cluster)), bytesPerCluster_),
                       directory, state);
        // Past the end marker the chain is read only for records that damage
        // may have hidden: where it breaks, the listing ends as it would have.
        try {
            cluster = next(static_cast<std::uint32_t>(cluster));
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& error) {
            // The table in use may have lost the chain (a zeroed sector of
            // it) where the other copy still holds it.
            std::optional<std::uint64_t> fromOther;
            if (mirrorFatOffset_ != 0 && !state.endRecord) {
                readMirrorOnly_ = true;
                try {
                    fromOther = next(static_cast<std::uint32_t>(cluster));
                } catch (const CancelledError&) {
                    readMirrorOnly_ = false;
                    throw;
                } catch (const ToolError&) {
                }
                readMirrorOnly_ = false;
            }
            if (!fromOther) {
                if (!state.endRecord) broken = error.what();
                break;
            }
            cluster = *fromOther;
            chainFromOtherCopy = true;
        }
        // Past the end marker, a long chain ends the reading, not the listing.
        if (cluster == 0 || (state.endRecord && state.totalBytes + bytesPerCluster_ > kMaxDirectoryBytes))
            break;
    }
    if (chainFromOtherCopy)
        issues_.addUnverifiedEntry(
            directory.path,
            "FAT entries of its chain taken from the other FAT copy where the chain of "
            "the FAT in use ends early");
    if (!broken.empty()) {
        issues_.addEntryDamage(directory.path,
                               "the cluster chain of FAT folder " +
                                   (directory.path.empty() ? "/" : directory.path) + " breaks after " +
                                   std::to_string(state.totalBytes) + " bytes (" + broken +
                                   "); the records before the break are listed",
                               "listed as far as its cluster chain breaks (" + broken + ")");
    }
    return finishListing(directory, state);
}

std::vector<ImageFile> FatReader::finishListing(const ImageFile& directory, ListingState& state) {
    if (copiesDisagree_) issues_.addUnverifiedEntry(directory.path, kCopiesDisagree);
    // The volume's line names the table's sector; it names no entry.
    if (readFromMirror_) issues_.markEntry(directory.path, kReadFromOtherFat);
    issues_.addUnlistedNames(directory.path, state.unlistedNames);
    if (state.recordsAfterEnd)
        issues_.addRecordsAfterEnd(directory.path, *state.endRecord, state.listedAfterEnd);
    if (state.listedAfterEnd != 0)
        issues_.markEntry(directory.path, std::string("listed with entries read through ") + kPastEndRecord);
    for (const std::string& path : state.lostLongNames)
        issues_.addDamagedName(path,
                               "the long name of FAT entry " + path +
                                   " could not be read (its long-name records are damaged); it is listed "
                                   "under its short name",
                               "listed under its short name; its long name could not be read");
    for (const auto& [path, longName] : state.refusedLongNames)
        issues_.addDamagedName(path,
                               "the long name of FAT entry " + path + " (" + longName +
                                   ") holds a character FAT does not allow in names; it is listed under its "
                                   "short name",
                               "listed under its short name; its long name holds a character FAT does not "
                               "allow in names");
    for (const std::string& path : state.namesAfterGap)
        issues_.addDamagedName(
            path,
            "FAT entry " + path +
                " follows unreadable directory records and has no long-name records of its "
                "own after them; its long name may have been in the unreadable records",
            "listed under its short name; its long name may have been in the unreadable "
            "records");
    for (const auto& [path, what] : state.unverified) {
        unverifiedEntries_[path] = what;
        // Past the end record, the folder's line above names them all.
        if (std::string_view(what) == kLabelRecord) issues_.addUnverifiedEntry(path, what);
    }
    // The root's first record, on a volume with anything in use, is never
    // its end; a folder's first are its dot records.
    if (state.endsAtBlankSector && blankSectorMayHideRecords(state.recordsAfterEnd, *state.endRecord == 0))
        blankSectorEnds_.insert(directory.path);
    checkSubfolders(directory, state.entries);
    return std::move(state.entries);
}

FatReader::FolderStart FatReader::folderStart(std::span<const std::byte> bytes, std::uint64_t parent,
                                              const std::vector<BadRegion>& gaps) const {
    FolderStart start;
    if (bytes.size() < 2 * fat::record::kBytes) return start;
    const auto clusterOf = [&](const std::byte* raw) {
        return loadLe16(raw + fat::record::kClusterLow) |
               (fatBits_ == 32 ? std::uint64_t{loadLe16(raw + fat::record::kClusterHigh)} << 16 : 0);
    };
    // Bytes of a dot record's name that differ from what they must be, and
    // those and its attribute byte when it does not say "folder".
    const auto wrongNameBytes = [&](const std::byte* raw, std::size_t dots) {
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < kShortNameBytes; ++i) wrong += at(raw, i) != (i < dots ? '.' : ' ');
        return wrong;
    };
    const auto wrongBytes = [&](const std::byte* raw, std::size_t dots) {
        const std::uint8_t attributes = at(raw, fat::record::kAttributes);
        return wrongNameBytes(raw, dots) + (attributes == fat::kLongName || !(attributes & fat::kDirectory));
    };
    const std::byte* dot = bytes.data();
    const std::byte* dotDot = bytes.data() + fat::record::kBytes;
    const std::uint64_t named = clusterOf(dotDot);
    // Some writers name the FAT32 root by its cluster instead of 0.
    const bool namesParent = named == parent || (parent == 0 && fatBits_ == 32 && named == rootCluster_);
    start.dotDamaged = wrongBytes(dot, 1) != 0;
    start.dotDotDamaged = wrongBytes(dotDot, 2) != 0 || !namesParent;
    if (!start.dotDamaged && !start.dotDotDamaged) {
        start.folder = true;
        return start;
    }
    if (wrongBytes(dotDot, 2) == 0 && !namesParent) start.otherParent = named;
    if (wrongNameBytes(dot, 1) == 0) {
        start.folder = true;  // the first record is named "."
        return start;
    }
    // A record a writer could have made: a deleted one, a long-name part, or
    // a short record that checks out.
    const auto wellFormed = [&](const std::byte* raw) {
        const std::uint8_t first = at(raw, 0);
        if (first == 0xE5) return true;
        if (at(raw, fat::record::kAttributes) != fat::kLongName) return recordChecksOut(raw);
        const std::uint32_t sequence = first & 0x1F;
        return sequence >= 1 && sequence <= 20 && (first & 0xA0) == 0 && at(raw, fat::longname::kType) == 0 &&
               loadLe16(raw + fat::longname::kCluster) == 0;
    };
    // Past the dot records, up to the end record: only records a writer could
    // have made.
    std::size_t live = 0;
    for (std::size_t pos = 2 * fat::record::kBytes; pos + fat::record::kBytes <= bytes.size();
         pos += fat::record::kBytes) {
        if (overlapsGap(gaps, pos, fat::record::kBytes)) continue;
        const std::byte* raw = bytes.data() + pos;
        const std::uint8_t first = at(raw, 0);
        if (first == 0x00) break;
        if (!wellFormed(raw)) return start;
        if (first != 0xE5 && at(raw, fat::record::kAttributes) != fat::kLongName) ++live;
    }
    // One damaged byte leaves a dot record recognisable. Two dot records that
    // are zeroed or no record at all (a wiped or overwritten start) before
    // well-formed records still begin a folder; the middle of another folder's
    // chain has records a writer made there, or nothing.
    const bool dotLike = wrongBytes(dot, 1) <= 1;
    const bool dotDotLike = wrongBytes(dotDot, 2) <= 1;
    const auto lost = [&](const std::byte* raw) { return at(raw, 0) == 0x00 || !wellFormed(raw); };
    start.folder = ((dotLike || dotDotLike) && (live != 0 || (dotLike && dotDotLike))) ||
                   (lost(dot) && lost(dotDot) && live != 0);
    return start;
}

bool FatReader::namesAFolder(std::uint64_t cluster) {
    if (cluster == 0 || (fatBits_ == 32 && cluster == rootCluster_)) return true;
    if (!validCluster(cluster)) return false;
    const std::uint64_t offset = clusterOffset(static_cast<std::uint32_t>(cluster));
    if (!rangeInside(offset, fat::record::kBytes, volume_.length) ||
        !source_.gaps(volume_.offset + offset, fat::record::kBytes).empty())
        return false;
    return fat::isDotRecord(source_.read(volume_.offset + offset, fat::record::kBytes, false).data(), 1);
}

void FatReader::checkSubfolders(const ImageFile& directory, std::vector<ImageFile>& entries) {
    const std::uint64_t parent = directory.path.empty() ? 0 : directory.id;
    const std::uint64_t head = 2 * fat::record::kBytes;
    for (ImageFile& entry : entries) {
        // A folder whose cluster cannot be read, or lies outside the volume,
        // is left to its own listing, which says why.
        if (!entry.directory || !validCluster(entry.id)) continue;
        const std::uint64_t offset = clusterOffset(static_cast<std::uint32_t>(entry.id));
        if (!rangeInside(offset, bytesPerSector_, volume_.length)) continue;
        // The first sector: the dot records and, where they are damaged, the
        // records that decide (one read where the two records alone took one).
        DirectoryBytes first = readDirectory(offset, bytesPerSector_);
        if (overlapsGap(first.gaps, 0, head)) continue;
        FolderStart start = folderStart(first.bytes, parent, first.gaps);
        if (start.folder && !start.dotDamaged && !start.dotDotDamaged) continue;
        // Damaged dot records: the whole first cluster decides.
        if (bytesPerCluster_ > bytesPerSector_) {
            first = readDirectory(offset, bytesPerCluster_);
            start = folderStart(first.bytes, parent, first.gaps);
        }
        // A ".." naming another folder is that folder's child, met here by a
        // second record: it is read where it belongs.
        if (start.folder && start.otherParent && namesAFolder(*start.otherParent)) start.folder = false;
        if (!start.folder) {
            entry.unsupportedReason = "FAT folder does not begin with its . and .. records";
            issues_.addEntryDamage(
                entry.path,
                "damaged FAT folder " + entry.path +
                    " (it does not begin with its . and .. records; it is listed and not read)",
                "it does not begin with its . and .. records; it is listed and not read");
            continue;
        }
        const char* which = !start.dotDotDamaged ? "its . record is damaged"
                            : !start.dotDamaged  ? "its .. record is damaged"
                                                 : "its . and .. records are damaged";
        issues_.addEntryDamage(entry.path,
                               "damaged FAT folder " + entry.path + " (" + which + "; its entries are read)",
                               std::string("listed though ") + which);
    }
}

FatReader::DirectoryBytes FatReader::readDirectory(std::uint64_t offset, std::uint64_t length) {
    // Records past the end of an image cut short are unreadable ones: those
    // before the cut are still listed.
    DirectoryBytes out;
    appendReadWithGaps(source_, volume_.offset + offset, length, volume_.offset + volume_.length, out.bytes,
                       out.gaps);
    return out;
}

void FatReader::parseDirectory(const DirectoryBytes& read, const ImageFile& directory,
                               ListingState& state) const {
    const std::vector<std::byte>& bytes = read.bytes;
    state.totalBytes += bytes.size();
    if (state.totalBytes > kMaxDirectoryBytes) throw ToolError("directory exceeds the 32 MiB reader limit");
    issues_.addUnreadableFolderBytes(directory.path, state.totalBytes - bytes.size(), read.gaps);
    const std::uint64_t firstRecord = (state.totalBytes - bytes.size()) / fat::record::kBytes;
    for (std::size_t pos = 0; pos + fat::record::kBytes <= bytes.size(); pos += fat::record::kBytes) {
        if (firstRecord + pos / fat::record::kBytes < state.dotSlots) continue;
        // A record on an unreadable sector is passed over, never read as the
        // zeros that would end the directory; a long name it was part of is lost.
        if (overlapsGap(read.gaps, pos, fat::record::kBytes)) {
            state.discardRun();
            state.afterGap = true;
            continue;
        }
        const std::byte* raw = bytes.data() + pos;
        const std::uint8_t first = at(raw, fat::longname::kOrdinal);
        const std::uint8_t attributes = at(raw, fat::record::kAttributes);
        // Long-name records sit right before their short record: only the
        // first record read after a gap can have lost its own to it.
        const bool firstAfterGap = std::exchange(state.afterGap, false);
        // An end marker may be a zeroed sector or one damaged byte: the records
        // after it are read on, and those that check out are listed.
        if (state.endRecord) {
            if (std::all_of(raw, raw + fat::record::kBytes, [](std::byte b) { return b == std::byte{0}; })) {
                state.discardRun();
                continue;
            }
            state.recordsAfterEnd = true;
            if (first == 0x00 || (attributes != fat::kLongName && first != 0xE5 && !recordChecksOut(raw))) {
                if (first != 0x00) state.longNameRecordsMet = false;
                state.discardRun();
                continue;
            }
        } else if (first == 0x00) {
            state.endRecord = firstRecord + pos / fat::record::kBytes;
            const std::size_t sectorEnd = std::min<std::size_t>(pos + bytesPerSector_, bytes.size());
            state.endsAtBlankSector =
                pos % bytesPerSector_ == 0 && !overlapsGap(read.gaps, pos, sectorEnd - pos) &&
                std::all_of(raw, bytes.data() + sectorEnd, [](std::byte b) { return b == std::byte{0}; });
            state.discardRun();
            continue;
        }
        if (first == 0xE5) {
            // A deleted short record's long name went with it.
            state.longNameRecordsMet = false;
            state.discardRun();
            continue;
        }
        if (attributes == fat::kLongName) {
            state.longNameRecordsMet = true;
            const std::uint32_t sequence = first & 0x1F;
            if (first & 0x40) {
                state.longName.assign(sequence * kUnitsPerLongRecord, 0xFFFF);
                state.expected = sequence;
                state.checksum = at(raw, fat::longname::kChecksum);
            }
            const bool accepted = sequence >= 1 && sequence <= 20 && sequence == state.expected &&
                                  (first & 0xA0) == 0 && at(raw, fat::longname::kType) == 0 &&
                                  loadLe16(raw + fat::longname::kCluster) == 0 &&
                                  at(raw, fat::longname::kChecksum) == state.checksum &&
                                  state.longName.size() >= sequence * kUnitsPerLongRecord;
            if (!accepted) {
                state.discardRun();
                continue;
            }
            const std::size_t base = (sequence - 1) * kUnitsPerLongRecord;
            for (std::size_t k = 0; k < kUnitsPerLongRecord; ++k)
                state.longName[base + k] = loadLe16(raw + kLongNameUnitOffsets[k]);
            state.expected = sequence - 1;
            continue;
        }

        const std::uint8_t caseFlags = at(raw, fat::record::kCaseFlags);
        std::string name = shortPart(raw + fat::record::kName, 8, caseFlags & 0x08);
        if (const std::string extension = shortPart(raw + fat::record::kExtension, 3, caseFlags & 0x10);
            !extension.empty())
            name += "." + extension;
        bool longNameTaken = false;
        std::optional<std::string> refusedLongName;
        if (!state.longName.empty() && state.expected == 0 && state.checksum == shortNameChecksum(raw)) {
            if (auto decoded = longNameOf(state.longName)) {
                longNameTaken = true;
                // A name unsafe to write out that FAT allows (a device name)
                // keeps the short one; one holding a character no FAT name
                // holds is damaged, and named.
                if (safeFileComponent(*decoded))
                    name = std::move(*decoded);
                else if (std::any_of(decoded->begin(), decoded->end(), forbiddenInLongName))
                    refusedLongName = portableLongName(*decoded);
            }
        }
        const bool longNameLost = state.longNameRecordsMet && !longNameTaken;
        state.longNameRecordsMet = false;
        state.discardRun();

        // A volume label names the volume; one that holds a first cluster and
        // a size (damage or a writer's mistake) is listed like a file, so that
        // its data is not lost.
        const std::uint64_t firstCluster =
            loadLe16(raw + fat::record::kClusterLow) |
            (fatBits_ == 32 ? std::uint64_t{loadLe16(raw + fat::record::kClusterHigh)} << 16 : 0);
        const std::uint32_t size = loadLe32(raw + fat::record::kSize);
        const bool holdsData = firstCluster != 0 && (size != 0 || (attributes & fat::kDirectory));
        if ((attributes & fat::kVolumeLabel) && !holdsData) continue;
        const bool labelHoldingData = (attributes & fat::kVolumeLabel) != 0;
        if (name == "." || name == "..") {
            issues_.addSkippedFolderEntry(
                directory.path, firstRecord + pos / fat::record::kBytes,
                "a record named " + name + " that is not one of the folder's first two");
            continue;
        }
        if (!safeFileComponent(name)) {
            // A device name such as AUX.C is legal on FAT; escaping its first byte
            // keeps the entry listable instead of losing the whole directory.
            std::string escaped;
            if (!name.empty()) appendPercentEscape(escaped, static_cast<unsigned char>(name[0]));
            escaped += name.substr(name.empty() ? 0 : 1);
            // A damaged record can hold any byte: written portably, it stays
            // one listable entry instead of hiding its directory.
            name = safeFileComponent(escaped) ? std::move(escaped)
                                              : portableName(name.data(), name.size(), kUnsafeName);
        }
        // Names that differ only in case are distinct entries (written by
        // another system, or damage); an exact repeat is listed escaped.
        try {
            name = state.names.claim(std::move(name), kUnsafeName);
        } catch (const ToolError&) {
            ++state.unlistedNames;
            continue;
        }
        if (state.entries.size() >= kMaxEntries) {
            if (state.endRecord) return;  // what damage hid is listed as far as the limit
            throw ToolError("directory exceeds the entry limit");
        }

        ImageFile entry;
        entry.path = directory.path.empty() ? name : directory.path + "/" + name;
        entry.size = size;
        entry.directory = (attributes & fat::kDirectory) != 0;
        entry.id = firstCluster;
        entry.fatModifiedTime = loadLe16(raw + fat::record::kModifiedTime);
        entry.fatModifiedDate = loadLe16(raw + fat::record::kModifiedDate);
        entry.fatAttributes = attributes;
        if (labelHoldingData) state.unverified.emplace_back(entry.path, kLabelRecord);
        if (longNameLost && !labelHoldingData) state.lostLongNames.push_back(entry.path);
        if (refusedLongName && !labelHoldingData)
            state.refusedLongNames.emplace_back(entry.path, *refusedLongName);
        if (firstAfterGap && !labelHoldingData) state.namesAfterGap.push_back(entry.path);
        if (state.endRecord) {
            ++state.listedAfterEnd;
            state.unverified.emplace_back(entry.path, kPastEndRecord);
        }
        state.entries.push_back(std::move(entry));
    }
}

bool FatReader::recordChecksOut(const std::byte* raw) const {
    static constexpr std::string_view kForbidden = "\"*+,./:;<=>?[\\]|";
    for (std::size_t i = 0; i < kShortNameBytes; ++i) {
        const std::uint8_t b = at(raw, i);
        if ((b < 0x20 && !(i == 0 && b == 0x05)) || (b >= 'a' && b <= 'z') ||
            kForbidden.find(static_cast<char>(b)) != std::string_view::npos)
            return false;
    }
    if (at(raw, 0) == ' ') return false;
    const std::uint8_t attributes = at(raw, fat::record::kAttributes);
    if (attributes & (0xC0 | fat::kVolumeLabel)) return false;
    if (fatBits_ < 32 && loadLe16(raw + fat::record::kClusterHigh) != 0) return false;
    const std::uint64_t cluster =
        loadLe16(raw + fat::record::kClusterLow) |
        (fatBits_ == 32 ? std::uint64_t{loadLe16(raw + fat::record::kClusterHigh)} << 16 : 0);
    const std::uint64_t size = loadLe32(raw + fat::record::kSize);
    if (attributes & fat::kDirectory) return size == 0 && validCluster(cluster);
    if (size == 0) return cluster == 0;
    return validCluster(cluster) && size <= std::uint64_t{clusterCount_} * bytesPerCluster_;
}

}  // namespace tvn
