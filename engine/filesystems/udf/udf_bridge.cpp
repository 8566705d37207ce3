// Listings of UDF directories, and the ISO 9660 side of a bridge disc: its
// UDF and ISO 9660 structures describe the same files, so what a folder's UDF
// side cannot read (an entry whose file entry cannot be used, identifiers lost
// to damage, a folder whose contents cannot be read) is read from the other.
#include <algorithm>

#include "filesystems/common/folder_compare.h"
#include "filesystems/drivers.h"
#include "filesystems/udf/udf_internal.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn::udf {

namespace {

// Listings of the ISO 9660 side one reader may make to compare a damaged
// folder with it; a crafted disc could otherwise have every listing compare
// every folder.
constexpr std::uint64_t kMaxBridgeLists = 10'000;
constexpr std::size_t kMaxBridgeFolders = 100'000;

struct BridgeListsSpent {};

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string shown(const std::string& path) { return "/" + path; }

// `parent`/the last component of `child`; the root's children have no prefix.
std::string joinedPath(const std::string& parent, const std::string& child) {
    const std::string name = lastComponent(child);
    return parent.empty() ? name : parent + "/" + name;
}

// An entry of the ISO 9660 side as listings are compared: its id is where a
// file's data begins, in 2,048-byte blocks.
std::vector<ComparedEntry> comparedIso(const std::vector<ImageFile>& files) {
    std::vector<ComparedEntry> out;
    out.reserve(files.size());
    for (const ImageFile& f : files) {
        ComparedEntry c{lastComponent(f.path), f.directory, f.size, std::nullopt};
        if (!f.directory) c.dataPlace = (f.id & ~kBridged) * kSector;
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace

bool hasIso9660Side(ImageSource& source, const ImageVolume& volume) {
    const FilesystemDriver& iso = iso9660Driver();
    return !iso.probe(source, volume.offset, volume.length).empty() ||
           !iso.probeCopy(source, volume.offset, volume.length).name.empty();
}

FilesystemReader* Filesystem::bridge() {
    if (!bridgeTried_) {
        bridgeTried_ = true;
        try {
            if (hasIso9660Side(source_, volume_)) bridge_ = iso9660Driver().open(source_, volume_);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            // Not a bridge disc, or its ISO 9660 side cannot be opened either.
        }
    }
    return bridge_.get();
}

std::vector<ImageFile> Filesystem::bridgeComparisonList(const ImageFile& isoDirectory) {
    if (++bridgeLists_ > kMaxBridgeLists) {
        if (bridgeLists_ == kMaxBridgeLists + 1)
            entryIssues_.addVolumeDamage(
                "UDF folders met after the reader's limit of 10,000 listings of the disc's ISO 9660 tree "
                "were "
                "not compared with it");
        throw BridgeListsSpent{};
    }
    return bridge_->list(isoDirectory);
}

std::optional<std::uint64_t> Filesystem::dataPlace(const ImageFile& file) {
    if (file.directory || file.size == 0 || (file.id & kBridged) != 0) return std::nullopt;
    const auto reference = static_cast<std::uint16_t>(file.id >> 32);
    try {
        const Icb entry = icb(reference, static_cast<std::uint32_t>(file.id));
        if (entry.allocationType > allocationType::kLong) return std::nullopt;
        const std::size_t size =
            entry.allocationType == allocationType::kShort ? allocation::kShortBytes : allocation::kLongBytes;
        if (entry.descriptors.size() < size) return std::nullopt;
        const std::byte* d = entry.descriptors.data();
        const std::uint32_t word = loadLe32(d + allocation::kLengthWord);
        if (word >> allocation::kTypeShift != 0 || (word & allocation::kLengthMask) == 0) return std::nullopt;
        const std::uint16_t partition =
            size == allocation::kLongBytes ? loadLe16(d + allocation::kReference) : reference;
        return locate(partition, loadLe32(d + allocation::kPosition)).physicalBlock * blockSize_;
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        return std::nullopt;
    }
}

bool Filesystem::bridgeConfirms(const ImageFile& record) {
    try {
        if (bridge() == nullptr) return false;
        if (record.directory) return isoFolderAt(record.path).has_value();
        const auto place = dataPlace(record);
        if (!place) return false;
        const auto slash = record.path.rfind('/');
        const auto parent =
            isoFolderAt(slash == std::string::npos ? std::string() : record.path.substr(0, slash));
        if (!parent) return false;
        for (const ImageFile& f : bridgeComparisonList(*parent))
            if (!f.directory && f.unsupportedReason.empty() && f.size == record.size &&
                (f.id & ~kBridged) * kSector == *place)
                return true;
    } catch (const CancelledError&) {
        throw;
    } catch (const BridgeListsSpent&) {
        // Past the limit, with its line: the folder is not compared.
    } catch (const ToolError&) {
        // The ISO 9660 side cannot say: nothing confirms the record.
    }
    return false;
}

std::vector<ComparedEntry> Filesystem::compared(const std::vector<ImageFile>& files) {
    std::vector<ComparedEntry> out;
    out.reserve(files.size());
    for (const ImageFile& f : files)
        out.push_back({lastComponent(f.path), f.directory, f.size, dataPlace(f)});
    return out;
}

std::vector<ComparedEntry> Filesystem::quietlyCompared(const ImageFile& directory) {
    if ((directory.id & kBridged) != 0 || !directory.directory || !directory.unsupportedReason.empty())
        return {};
    try {
        return compared(readIdentifiers(directory, false).files);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        return {};
    }
}

std::optional<ImageFile> Filesystem::isoFolderAt(const std::string& path) {
    if (bridge() == nullptr) return std::nullopt;
    if (path.empty()) return bridge_->find("");
    if (const auto known = bridgeFolders_.find(path); known != bridgeFolders_.end()) return known->second;
    const auto slash = path.rfind('/');
    const auto parent = isoFolderAt(slash == std::string::npos ? std::string() : path.substr(0, slash));
    if (!parent) return std::nullopt;
    const std::vector<ImageFile> siblings = bridgeComparisonList(*parent);
    std::vector<ImageFile> folders;
    for (const ImageFile& f : siblings)
        if (f.directory && f.unsupportedReason.empty()) folders.push_back(f);
    const std::string parentPath = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const auto udfListing = [&](const std::string& at) -> std::vector<ImageFile> {
        try {
            const ImageFile d = find(at);
            if ((d.id & kBridged) != 0) return {};
            return readIdentifiers(d, false).files;
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            return {};
        }
    };
    auto same = sameFolder(
        lastComponent(path), comparedIso(folders), [&] { return compared(udfListing(path)); },
        [&](std::size_t i) { return comparedIso(bridgeComparisonList(folders[i])); });
    if (!same) {
        // What the folder holds cannot tell it (its identifiers are lost): it
        // is the one folder of the ISO 9660 side that no other of its UDF
        // siblings is.
        std::vector<ImageFile> others = udfListing(parentPath);
        std::erase_if(others, [&](const ImageFile& f) { return f.path == path; });
        const std::vector<std::size_t> lacking =
            entriesLacking(compared(others), comparedIso(siblings), [&](std::size_t m, std::size_t t) {
                return sharedEntries(quietlyCompared(others[m]),
                                     comparedIso(bridgeComparisonList(siblings[t]))) != 0;
            });
        std::optional<std::size_t> alone;
        std::size_t count = 0;
        for (const std::size_t i : lacking)
            if (siblings[i].directory && siblings[i].unsupportedReason.empty()) {
                alone = i;
                ++count;
            }
        if (count == 1)
            for (std::size_t k = 0; k < folders.size(); ++k)
                if (folders[k].id == siblings[*alone].id) same = k;
    }
    if (!same) return std::nullopt;
    if (bridgeFolders_.size() >= kMaxBridgeFolders) bridgeFolders_.clear();
    bridgeFolders_.emplace(path, folders[*same]);
    return folders[*same];
}

std::vector<ImageFile> Filesystem::listBridged(const ImageFile& directory) {
    if (bridge() == nullptr) throw ToolError("UDF bridge entry without an ISO 9660 side");
    // The ISO 9660 reader lists the folder under its own path, which its
    // checks and marks go by, and names the children below it; they are
    // listed here below the UDF path.
    std::vector<ImageFile> children = bridge_->list(isoSide(directory));
    for (ImageFile& child : children) {
        // Named before the entry is moved into its bridged form.
        const std::string path = joinedPath(directory.path, child.path);
        child = bridged(std::move(child), path);
    }
    return children;
}

ImageFile Filesystem::bridged(ImageFile iso, const std::string& path) {
    // Not a cache: an entry whose ISO 9660 path is forgotten would be looked
    // up there under its UDF path, past the checks and marks kept under the
    // other, so past the limit an entry is refused rather than forgotten.
    if (iso.path != path) {
        if (isoPaths_.size() >= kMaxBridgeFolders && !isoPaths_.contains(path))
            throw ToolError(
                "UDF bridge exceeds the reader limit of 100,000 entries named apart from "
                "their ISO 9660 records");
        isoPaths_.insert_or_assign(path, iso.path);
    } else {
        isoPaths_.erase(path);
    }
    iso.path = path;
    iso.id |= kBridged;
    bridgeUsed_ = true;
    return iso;
}

ImageFile Filesystem::isoSide(const ImageFile& file) const {
    ImageFile iso = file;
    iso.id &= ~kBridged;
    if (const auto known = isoPaths_.find(file.path); known != isoPaths_.end()) iso.path = known->second;
    return iso;
}

std::vector<ImageFile> Filesystem::listChildren(const ImageFile& directory) {
    if (!directory.directory) throw ToolError("path is not a directory");
    if (!directory.unsupportedReason.empty()) throw ToolError(directory.unsupportedReason);
    if ((directory.id & kBridged) != 0) return listBridged(directory);
    Listing listing;
    try {
        listing = readIdentifiers(directory, true);
    } catch (const CancelledError&) {
        throw;
    } catch (const EntryLimit&) {
        throw;
    } catch (const ToolError& error) {
        // The folder's contents cannot be read: a bridge disc's ISO 9660 side
        // lists them.
        std::optional<ImageFile> iso;
        try {
            iso = isoFolderAt(directory.path);
        } catch (const CancelledError&) {
            throw;
        } catch (const BridgeListsSpent&) {
            // Past the limit, with its line: the folder is not compared.
        } catch (const ToolError&) {
        }
        const std::string why =
            "the UDF folder " + shown(directory.path) + " cannot be read (" + error.what() + ")";
        if (!iso) {
            entryIssues_.addEntryDamage(directory.path, why + "; its entries are not listed",
                                        std::string("not listed (") + error.what() + ")");
            throw;
        }
        entryIssues_.addEntryDamage(
            directory.path, why + "; its entries are listed from the disc's ISO 9660 tree",
            std::string("listed from the disc's ISO 9660 tree (its UDF folder cannot be "
                        "read: ") +
                error.what() + ")");
        return listBridged(bridged(*iso, directory.path));
    }
    if (!listing.lost.empty() || listing.identifiersSkipped) completeFromBridge(directory, listing);
    return std::move(listing.files);
}

void Filesystem::completeFromBridge(const ImageFile& directory, Listing& listing) {
    std::vector<ImageFile>& files = listing.files;
    std::vector<ImageFile> theirs;
    bool comparable = false;
    try {
        if (const auto iso = isoFolderAt(directory.path)) {
            theirs = bridgeComparisonList(*iso);
            comparable = true;
        }
    } catch (const CancelledError&) {
        throw;
    } catch (const BridgeListsSpent&) {
        // Past the limit, with its line: the folder is not compared.
    } catch (const ToolError&) {
        // The ISO 9660 side of the folder cannot be read either.
    }
    std::vector<bool> isLost(files.size(), false);
    for (const auto& [index, reason] : listing.lost) isLost[index] = true;
    std::vector<ImageFile> mine;
    std::vector<std::size_t> mineIndex;  // into files
    for (std::size_t i = 0; i < files.size(); ++i)
        if (!isLost[i]) {
            mine.push_back(files[i]);
            mineIndex.push_back(i);
        }
    std::vector<std::size_t> lacking;
    if (comparable) {
        try {
            lacking = entriesLacking(compared(mine), comparedIso(theirs), [&](std::size_t m, std::size_t t) {
                return sharedEntries(quietlyCompared(mine[m]),
                                     comparedIso(bridgeComparisonList(theirs[t]))) != 0;
            });
        } catch (const CancelledError&) {
            throw;
        } catch (const BridgeListsSpent&) {
            // Past the limit, with its line: the folder is not compared.
            comparable = false;
        } catch (const ToolError&) {
            comparable = false;
        }
    }
    std::vector<bool> used(theirs.size(), false);
    const auto pick = [&](const ImageFile& lost) -> std::optional<std::size_t> {
        const std::string name = lastComponent(lost.path);
        for (const bool folded : {false, true})
            for (const std::size_t i : lacking)
                if (!used[i] && theirs[i].directory == lost.directory &&
                    (folded ? asciiFolded(lastComponent(theirs[i].path)) == asciiFolded(name)
                            : lastComponent(theirs[i].path) == name))
                    return i;
        // Names spelt apart: the one left of its kind is the one lost alone.
        std::optional<std::size_t> alone;
        std::size_t candidates = 0;
        for (const std::size_t i : lacking)
            if (!used[i] && theirs[i].directory == lost.directory) {
                alone = i;
                ++candidates;
            }
        return listing.lost.size() == 1 && candidates == 1 ? alone : std::nullopt;
    };
    for (const auto& [index, reason] : listing.lost) {
        const std::string why =
            "UDF file entry of " + shown(files[index].path) + " cannot be used (" + reason + ")";
        const auto found = comparable ? pick(files[index]) : std::nullopt;
        if (!found) {
            entryIssues_.addEntryDamage(files[index].path, why + "; the entry is listed and not read",
                                        "its UDF file entry cannot be used (" + reason + ")");
            continue;
        }
        used[*found] = true;
        files[index] = bridged(theirs[*found], files[index].path);
        entryIssues_.addEntryDamage(
            files[index].path, why + "; the entry is read from the disc's ISO 9660 tree",
            "read from the disc's ISO 9660 tree (its UDF file entry cannot be used: " + reason + ")");
    }
    if (!comparable || !listing.identifiersSkipped) return;
    // What the lost identifiers named: the rest the ISO 9660 side holds.
    std::string first;
    std::size_t added = 0;
    for (const std::size_t i : lacking) {
        if (used[i]) continue;
        std::string name;
        try {
            name = listing.names.claim(lastComponent(theirs[i].path), "duplicate UDF filename");
        } catch (const ToolError&) {
            continue;  // past every spelling of a name: its folder has bigger trouble
        }
        const std::string path = directory.path.empty() ? name : directory.path + "/" + name;
        files.push_back(bridged(theirs[i], path));
        if (first.empty()) first = name;
        ++added;
    }
    if (added != 0)
        entryIssues_.addEntryDamage(
            directory.path,
            std::to_string(added) + " entries of " + shown(directory.path) +
                " that its UDF file identifiers lack are listed from the disc's ISO 9660 tree (first: " +
                first + ")",
            "listed with " + std::to_string(added) +
                " entries from the disc's ISO 9660 tree, which its UDF file identifiers lack");
}

// The ISO 9660 reader's layout of the entry under its own path: the checks
// of its record and the marks of its lines go by that path.
FileLayout Filesystem::bridgedLayout(const ImageFile& file) {
    if (bridge() == nullptr) throw ToolError("UDF bridge entry without an ISO 9660 side");
    return bridge_->layout(isoSide(file));
}

}  // namespace tvn::udf
