// Directory listings of the exFAT reader: file entry sets with their checksum,
// stream extension, name entries and name hash.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include "filesystems/common/portable_name.h"
#include "filesystems/fat/exfat_reader.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/number_text.h"
#include "util/utf16.h"

namespace tvn {

namespace {

namespace E = fat::exfat::entry;
using fat::exfat::kNameEntry;
using fat::exfat::kStreamEntry;
constexpr std::size_t kEntryBytes = E::kBytes;
constexpr std::size_t kUnitsPerNameEntry = 15;
constexpr std::size_t kMaxEntries = 100'000;
// A file entry set at its longest: the primary, the stream extension and 17
// name entries (255 units).
constexpr std::size_t kMaxSetEntries = 19;
constexpr std::uint64_t kMaxDirectoryBytes = 32ull * 1024 * 1024;
constexpr const char* kUnsafeName = "unsafe or ambiguous exFAT filename";

std::uint16_t rotateAdd16(std::uint16_t sum, std::uint8_t byte) {
    return static_cast<std::uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + byte);
}

std::uint8_t at(const std::byte* entry, std::size_t i) { return static_cast<std::uint8_t>(entry[i]); }

// The checksum over a file entry set, its own checksum field left out.
std::uint16_t setChecksum(const std::byte* entry, std::size_t secondaries) {
    std::uint16_t sum = 0;
    for (std::size_t k = 0; k < (secondaries + 1) * kEntryBytes; ++k)
        if (k != E::kSetChecksum && k != E::kSetChecksum + 1) sum = rotateAdd16(sum, at(entry, k));
    return sum;
}

std::string unknownCriticalEntry(std::uint8_t type) {
    std::string out = "unsupported critical exFAT entry type 0x";
    appendHexByte(out, type, HexCase::upper);
    return out;
}

}  // namespace

ImageFile ExfatReader::fileEntry(const std::byte* entry, std::size_t secondaries, const ImageFile& directory,
                                 DirectoryNames& names, bool& hashMatches) const {
    hashMatches = true;
    const bool root = directory.path.empty();
    const std::byte* streamEntry = entry + kEntryBytes;
    const std::uint8_t streamFlags = at(streamEntry, E::kFlags);
    const std::size_t nameLength = at(streamEntry, E::kNameLength);
    if (at(streamEntry, E::kType) != kStreamEntry || !(streamFlags & 1) || nameLength == 0)
        throw ToolError("invalid exFAT stream entry");
    const std::size_t nameEntries = (nameLength + kUnitsPerNameEntry - 1) / kUnitsPerNameEntry;
    if (nameEntries > secondaries - 1) throw ToolError("truncated exFAT filename");
    std::u16string units;
    for (std::size_t k = 0; k < nameEntries; ++k) {
        const std::byte* nameEntry = entry + (2 + k) * kEntryBytes;
        if (at(nameEntry, E::kType) != kNameEntry || (at(nameEntry, E::kFlags) & 0x03))
            throw ToolError("invalid exFAT filename entry");
        for (std::size_t u = 0; u < kUnitsPerNameEntry && units.size() < nameLength; ++u)
            units.push_back(static_cast<char16_t>(loadLe16(nameEntry + E::kNameUnits + u * 2)));
    }
    std::vector<std::uint16_t> stored(units.begin(), units.end());
    std::optional<std::string> name = utf16ToUtf8(stored);
    if (!name) throw ToolError("invalid UTF-16 exFAT name");
    if (!safeFileComponent(*name)) {
        // exFAT allows device names (AUX.C) and, from some writers, a trailing
        // dot or space: written portably they stay listable.
        *name = portableName(name->data(), name->size(), kUnsafeName);
    }
    // Two entries with one name (a damaged or foreign-written volume) are
    // both listed; the second under an escaped spelling.
    *name = names.claim(std::move(*name), kUnsafeName);

    const std::uint16_t attributes = loadLe16(entry + E::kAttributes);
    ImageFile file;
    file.path = root ? *name : directory.path + "/" + *name;
    file.size = loadLe64(streamEntry + E::kDataLength);
    file.validDataLength = loadLe64(streamEntry + E::kValidDataLength);
    file.id = loadLe32(streamEntry + E::kFirstCluster);
    file.contiguous = streamFlags & 0x02;
    file.directory = attributes & fat::kDirectory;
    file.fatAttributes = static_cast<std::uint8_t>(attributes & 0xFF);
    file.fatModifiedTime = loadLe16(entry + E::kModifiedTime);
    file.fatModifiedDate = loadLe16(entry + E::kModifiedDate);

    // With its name read, an entry whose other fields fail is listed with the reason.
    for (std::size_t k = 2 + nameEntries; k <= secondaries; ++k)
        if (at(entry, k * kEntryBytes) < 0xE0) {
            file.unsupportedReason = "unsupported critical exFAT secondary entry";
            return file;
        }
    std::uint16_t hash = 0;
    for (std::size_t k = 0; k < units.size(); ++k) {
        const std::uint16_t mapped = upcaseTable_[units[k]];
        hash = rotateAdd16(hash, static_cast<std::uint8_t>(mapped & 0xFF));
        hash = rotateAdd16(hash, static_cast<std::uint8_t>(mapped >> 8));
    }
    // The hash only speeds up lookups: a name that fails it is still listed.
    hashMatches = hash == loadLe16(streamEntry + E::kNameHash);
    return file;
}

std::optional<std::uint64_t> ExfatReader::clustersHeld(const ImageFile& file, std::uint64_t atMost) {
    std::uint64_t count = 0;
    std::uint64_t cluster = file.id;
    if (file.contiguous) {
        while (
            count <= atMost && validCluster(cluster) && !allocationBitmap_.empty() &&
            (static_cast<std::uint8_t>(allocationBitmap_[(cluster - 2) / 8]) & (1u << ((cluster - 2) % 8)))) {
            ++count;
            ++cluster;
        }
        // A first cluster the bitmap has free bounds nothing: the layout names it.
        return count != 0 ? std::optional<std::uint64_t>(count) : std::nullopt;
    }
    std::unordered_set<std::uint64_t> visited;
    try {
        while (cluster != 0 && count <= atMost) {
            if (!validCluster(cluster) || !visited.insert(cluster).second) return std::nullopt;
            ++count;
            cluster = next(cluster);
        }
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        return std::nullopt;  // a broken chain says nothing of the lengths
    }
    return count;
}

std::string ExfatReader::checkStream(ImageFile& file, bool checksumMatches) {
    if (!file.unsupportedReason.empty()) return "";
    const std::uint64_t dataLength = file.size;
    const std::uint64_t validLength = file.validDataLength;
    std::string what;
    if (!checksumMatches || validLength > dataLength) {
        what = checksumMatches ? "entry set whose valid data length passes its data length"
                               : "entry set that fails its checksum";
        const auto clusters = [&](std::uint64_t bytes) {
            return bytes / bytesPerCluster_ + (bytes % bytesPerCluster_ != 0);
        };
        const std::uint64_t atMost = std::min(clusters(std::max(dataLength, validLength)), clusterCount_);
        std::uint64_t size = std::min(dataLength, validLength);
        if (const auto held = validCluster(file.id) ? clustersHeld(file, atMost) : std::nullopt) {
            // One flipped byte changes one of the two: the chain's length
            // shows which one holds. A contiguous stream's run only bounds it.
            const bool dataHolds = clusters(dataLength) == *held;
            const bool validHolds = clusters(validLength) == *held;
            if (!file.contiguous && dataHolds != validHolds) size = dataHolds ? dataLength : validLength;
            size = std::min(size, *held * bytesPerCluster_);
        }
        file.size = size;
        file.validDataLength = std::min(validLength, size);
        if (file.size != dataLength || file.validDataLength != validLength)
            what += " (data length " + std::to_string(dataLength) + ", valid data length " +
                    std::to_string(validLength) + "; read as " + std::to_string(file.size) + " bytes)";
    }
    const std::uint64_t length = file.size;
    const bool lengthsValid = file.validDataLength <= length && length <= clusterCount_ * bytesPerCluster_ &&
                              (!file.directory || length == 0 ||
                               (length % bytesPerCluster_ == 0 && length == file.validDataLength)) &&
                              (length != 0 || (file.id == 0 && !file.contiguous && !file.directory));
    if (!lengthsValid) {
        file.unsupportedReason = "invalid exFAT stream lengths";
    } else if (length != 0) {
        const std::uint64_t clustersNeeded = (length + bytesPerCluster_ - 1) / bytesPerCluster_;
        if (!validCluster(file.id))
            file.unsupportedReason = "invalid exFAT cluster";
        else if (file.contiguous && clustersNeeded > clusterCount_ + 2 - file.id)
            file.unsupportedReason = "exFAT contiguous stream outside heap";
    }
    return file.unsupportedReason.empty() ? what : "";
}

std::vector<ImageFile> ExfatReader::list(const ImageFile& directory) {
    if (!directory.directory) throw ToolError("path is not a directory");
    if (!directory.unsupportedReason.empty())
        throw ToolError(directory.unsupportedReason + ": " + directory.path);
    if (const auto kept = keptListings_.find(directory.path);
        kept != keptListings_.end() && kept->second.first == directory.id) {
        std::vector<ImageFile> entries = std::move(kept->second.second);
        keptListings_.erase(kept);
        return entries;
    }
    exfatSteps_.reset();
    const bool root = directory.path.empty();
    std::vector<std::byte> stream;
    std::vector<BadRegion> streamGaps;
    ChainDamage chain;
    if (!root) {
        stream = metadata(directory.id, directory.size, directory.contiguous, kMaxDirectoryBytes, &streamGaps,
                          &chain);
        if (chain.readOn)
            damage_.addUnverifiedEntry(directory.path,
                                       "a cluster chain with a free FAT entry, read on in cluster order");
        if (!chain.broken.empty()) {
            damage_.addEntryDamage(directory.path,
                                   "the cluster chain of exFAT folder " + directory.path + " breaks after " +
                                       std::to_string(stream.size()) + " bytes (" + chain.broken +
                                       "); the entries before the break are listed",
                                   "listed as far as its cluster chain breaks (" + chain.broken + ")");
        }
    }
    const std::vector<std::byte>& bytes = root ? rootDirectory_ : stream;
    const std::vector<BadRegion>& gaps = root ? rootGaps_ : streamGaps;
    damage_.addUnreadableFolderBytes(directory.path, 0, gaps);

    // Each set carries its own length, so one that is damaged or lies on an
    // unreadable sector is passed over entry by entry: its primary is skipped
    // and its secondaries, left without one, after it; its siblings are kept.
    std::vector<ImageFile> result;
    DirectoryNames names;
    // Every entry listed with what it is read through, or why it is not read.
    // A set that fails its checksum may hold a damaged name as well: the
    // folder listing it no longer vouches for its names.
    const auto noteEntry = [&](const ImageFile& file, const std::string& unverified, bool hashMatches,
                               bool checksumMatches) {
        if (!checksumMatches && (!file.unsupportedReason.empty() || unverified.empty()))
            damage_.markEntry(directory.path,
                              "listed with an entry whose name was lost or damaged (" + file.path + ")");
        if (!file.unsupportedReason.empty()) {
            damage_.addUnreadableEntry(file.path, file.unsupportedReason);
        } else if (!unverified.empty()) {
            if (checksumMatches)
                damage_.addUnverifiedEntry(file.path, "an " + unverified);
            else
                damage_.addDamagedName(file.path,
                                       "exFAT entry " + file.path + " is read through an " + unverified +
                                           "; it is not called intact",
                                       "read through an " + unverified);
            entryDamage_[file.path] = {"read through an exFAT " + unverified, true};
        } else if (!hashMatches) {
            entryDamage_[file.path] = {"exFAT name hash mismatch", false};
        }
    };
    const std::size_t count = bytes.size() / kEntryBytes;
    // An end-of-directory entry may be a zeroed sector or one cleared type
    // byte: past it, only entry sets whose checksum holds are listed.
    std::optional<std::size_t> end;
    bool endsAtBlankSector = false;
    bool entriesAfterEnd = false;
    std::uint64_t listedAfterEnd = 0;
    // Entries before this one belong to a primary already met (or may, after
    // unreadable bytes): secondaries there are no sign of a lost primary.
    std::size_t claimedUntil = 0;
    const auto claim = [&](std::size_t upTo) { claimedUntil = std::max(claimedUntil, upTo); };
    // In-use secondaries that follow no primary: the primary of each was lost
    // (a sector overwritten), and with it an entry. One line per run of them.
    std::size_t orphanStart = 0, orphans = 0;
    const auto reportOrphans = [&] {
        if (orphans == 0) return;
        damage_.addSkippedFolderEntry(directory.path, orphanStart,
                                      orphans == 1
                                          ? std::string("a secondary entry outside any entry set")
                                          : "it and the " + std::to_string(orphans - 1) +
                                                " entries after it are secondary entries outside any "
                                                "entry set");
        orphans = 0;
    };
    const auto isSecondary = [&](std::size_t k) {
        return (at(bytes.data() + k * kEntryBytes, E::kType) & 0xC0) == 0xC0;
    };
    // The secondaries right after a primary that a listing passed over are
    // its own: as many as it counts, or where its count is impossible, the
    // whole run of them.
    const auto claimSecondariesAfter = [&](std::size_t primary, std::size_t counted) {
        std::size_t k = primary + 1;
        while (k < count && k <= primary + counted && !overlapsGap(gaps, k * kEntryBytes, kEntryBytes) &&
               isSecondary(k))
            ++k;
        claim(k);
    };
    for (std::size_t i = 0; i < count;) {
        const std::byte* entry = bytes.data() + i * kEntryBytes;
        if (overlapsGap(gaps, i * kEntryBytes, kEntryBytes)) {
            claim(i + 1 + kMaxSetEntries);
            ++i;
            continue;
        }
        const std::uint8_t type = at(entry, E::kType);
        if (!end && (type & 0xC0) == 0xC0 && i >= claimedUntil) {
            if (orphans++ == 0) orphanStart = i;
            ++i;
            continue;
        }
        reportOrphans();
        if (end && std::any_of(entry, entry + kEntryBytes, [](std::byte b) { return b != std::byte{0}; }))
            entriesAfterEnd = true;
        if (type == fat::exfat::kEndOfDirectory) {
            if (!end) {
                end = i;
                // An end entry that opens a sector blank throughout may be a
                // zeroed sector: the claims name such a folder where entries
                // were lost and it may hide some.
                const std::size_t sectorEnd =
                    std::min<std::size_t>(i * kEntryBytes + bytesPerSector_, bytes.size());
                endsAtBlankSector = (i * kEntryBytes) % bytesPerSector_ == 0 &&
                                    !overlapsGap(gaps, i * kEntryBytes, sectorEnd - i * kEntryBytes) &&
                                    std::all_of(entry, bytes.data() + sectorEnd,
                                                [](std::byte b) { return b == std::byte{0}; });
            }
            ++i;
            continue;
        }
        if (end) {
            const std::size_t secondaries = at(entry, E::kSecondaryCount);
            if (type != fat::exfat::kFileEntry || secondaries < 2 || secondaries + 1 > count - i ||
                overlapsGap(gaps, i * kEntryBytes, (secondaries + 1) * kEntryBytes) ||
                setChecksum(entry, secondaries) != loadLe16(entry + E::kSetChecksum)) {
                ++i;
                continue;
            }
            try {
                bool hashMatches = true;
                ImageFile file = fileEntry(entry, secondaries, directory, names, hashMatches);
                const std::string unverified = checkStream(file, true);
                noteEntry(file, unverified, hashMatches, true);
                // A stale set past the end checks out as well as a live one:
                // the folder's line names it, and its bytes are not called intact.
                if (file.unsupportedReason.empty() && unverified.empty())
                    entryDamage_[file.path] = {"read through an exFAT entry set past its folder's end entry",
                                               true};
                if (result.size() >= kMaxEntries) break;  // what damage hid is listed as far as the limit
                result.push_back(std::move(file));
                ++listedAfterEnd;
                i += secondaries + 1;
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError&) {
                ++i;
            }
            continue;
        }
        if (!(type & fat::exfat::kInUse) || (type & 0x40) ||
            (root && (type == fat::exfat::kBitmapEntry || type == fat::exfat::kUpcaseEntry ||
                      type == fat::exfat::kLabelEntry))) {
            ++i;
            continue;
        }
        const std::size_t secondaries = at(entry, E::kSecondaryCount);
        if (type != fat::exfat::kFileEntry) {
            // A benign primary the reader does not know is passed over with
            // its secondaries, as the format allows. A critical one it cannot
            // follow may describe a file this listing then lacks, and a benign
            // one whose count covers other entries than benign secondaries (a
            // file's stream and name entries, another set) is damage: both are
            // reported.
            const bool benign = (type & 0x20) != 0;
            bool ownSecondaries = secondaries < count - i;
            for (std::size_t k = i + 1; ownSecondaries && k <= i + secondaries; ++k)
                ownSecondaries = !overlapsGap(gaps, k * kEntryBytes, kEntryBytes) &&
                                 at(bytes.data() + k * kEntryBytes, E::kType) >= 0xE0;
            if (benign && ownSecondaries) {
                i += secondaries + 1;
                continue;
            }
            damage_.addSkippedFolderEntry(directory.path, i,
                                          benign
                                              ? "a benign exFAT entry whose secondary count covers entries "
                                                "that are not benign secondaries"
                                              : unknownCriticalEntry(type));
            claimSecondariesAfter(i, secondaries);
            ++i;
            continue;
        }
        claimSecondariesAfter(i, secondaries >= 2 ? secondaries : count);
        if (secondaries < 2 || secondaries + 1 > count - i) {
            damage_.addSkippedFolderEntry(directory.path, i, "invalid exFAT secondary count");
            ++i;
            continue;
        }
        // A set on unreadable bytes is already reported with those bytes.
        if (overlapsGap(gaps, i * kEntryBytes, (secondaries + 1) * kEntryBytes)) {
            ++i;
            continue;
        }
        // A set whose checksum or name hash alone fails is listed as its stream
        // extension describes; its files' layouts carry the mismatch.
        const bool checksumMatches = setChecksum(entry, secondaries) == loadLe16(entry + E::kSetChecksum);
        ImageFile file;
        bool hashMatches = true;
        try {
            file = fileEntry(entry, secondaries, directory, names, hashMatches);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& error) {
            damage_.addSkippedFolderEntry(directory.path, i, error.what());
            ++i;
            continue;
        }
        noteEntry(file, checkStream(file, checksumMatches), hashMatches, checksumMatches);
        if (result.size() >= kMaxEntries) throw ToolError("directory exceeds entry limit");
        result.push_back(std::move(file));
        // A set that fails its checksum may also have lost its length: the
        // entries after its primary are looked at again, one by one.
        i += checksumMatches ? secondaries + 1 : 1;
    }
    reportOrphans();
    // A folder empty from its first entry is one as made, unless it is the
    // root, which always holds the bitmap's and the up-case table's entries.
    if (endsAtBlankSector && blankSectorMayHideRecords(entriesAfterEnd, root && *end == 0))
        blankSectorEnds_.insert(directory.path);
    if (entriesAfterEnd) damage_.addRecordsAfterEnd(directory.path, *end, listedAfterEnd);
    if (listedAfterEnd != 0)
        damage_.markEntry(directory.path, "listed with entries read through entry sets past its end entry");
    return result;
}

}  // namespace tvn
