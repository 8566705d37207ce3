// The NTFS file table scan (every in-use record once, at open), directories
// rebuilt from file-name parent references, path lookup and named streams.

#include <algorithm>
#include <map>
#include <set>

#include "filesystems/common/path_resolver.h"
#include "filesystems/common/portable_name.h"
#include "filesystems/common/read_ahead.h"
#include "filesystems/ntfs/ntfs_internal.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/text.h"
#include "util/utf16.h"

namespace tvn {

using namespace ntfs;

namespace {

constexpr std::uint64_t kScanBatch = 1'048'576;
constexpr std::uint64_t kRecordMask = (std::uint64_t{1} << 48) - 1;
constexpr unsigned kMaxPathDepth = 64;
// Nodes reserved ahead at most, whatever a damaged bitmap claims.
constexpr std::uint64_t kMaxReservedNodes = 1'048'576;
// Index blocks read in all to name the records the scan could not read.
constexpr std::uint64_t kMaxIndexBlocks = 262'144;
constexpr std::uint64_t kMaxIndexBitmap = 65'536;

constexpr const char* kReparse = "NTFS reparse points are not extracted or followed";
constexpr const char* kAttributeListReason = "external NTFS attribute lists are not supported yet";
constexpr const char* kCompressed = "compressed or encrypted NTFS data is not supported yet";
constexpr const char* kSplitData = "split NTFS data attributes are not supported yet";
constexpr const char* kNoData = "NTFS file has no readable unnamed data stream";
constexpr const char* kUnsafeName = "unsafe or ambiguous NTFS filename";
// A folder is listed from its files' own records, which name it as their
// parent: its record holds little more than its index.
constexpr const char* kDamagedFolder =
    "An NTFS folder's file record is damaged; its files are listed from their own records.";

// Reparse tags: bit 29 marks a name surrogate (a link to another path).
constexpr std::uint32_t kNameSurrogate = 0x20000000;
constexpr std::uint32_t kCloudTagMask = 0xFFFF0FFF;  // cloud tags carry a subtype in bits 12-15
constexpr std::uint32_t kCloudTag = 0x9000001A;
constexpr std::uint32_t kDeduplicationTag = 0x80000013;
constexpr std::uint32_t kWofTag = 0x80000017;

// Where a storage reparse point keeps a file's data: cloud files (OneDrive and
// other sync providers), the deduplication chunk store, WOF compression.
enum class DataStore { cloud, deduplication, wof, other };

DataStore storeOf(std::uint32_t tag) {
    if ((tag & kCloudTagMask) == kCloudTag) return DataStore::cloud;
    if (tag == kDeduplicationTag) return DataStore::deduplication;
    if (tag == kWofTag) return DataStore::wof;
    return DataStore::other;
}

const char* dataElsewhereReason(std::uint32_t tag) {
    switch (storeOf(tag)) {
        case DataStore::cloud:
            return "NTFS cloud file: its data is kept in cloud storage, not on this volume";
        case DataStore::deduplication:
            return "NTFS deduplicated file: its data is kept in the deduplication store, not in the file";
        case DataStore::wof:
            return "NTFS file compressed by Windows (WOF) is not supported yet";
        case DataStore::other:
            break;
    }
    return "NTFS file data is kept outside the file by a storage reparse point";
}

const char* dataAlsoElsewhereNote(std::uint32_t tag) {
    switch (storeOf(tag)) {
        case DataStore::cloud:
            return "NTFS cloud file: the copy on this volume is extracted; its data is also kept in cloud "
                   "storage";
        case DataStore::deduplication:
        case DataStore::wof:
        case DataStore::other:
            break;
    }
    return "NTFS file with a storage reparse point: the data on this volume is extracted";
}

// The tag of a reparse point attribute; one that cannot be read counts as a name
// surrogate, so the entry stays a link that is never followed.
std::uint32_t reparseTag(std::span<const std::byte> a) {
    if (std::to_integer<unsigned>(a[attribute::kNonResident]) != 0) return kNameSurrogate;
    const std::uint32_t valueLength = loadLe32(a.data() + attribute::kValueLength);
    const std::uint16_t valueOffset = loadLe16(a.data() + attribute::kValueOffset);
    if (valueOffset < attribute::kResidentHeader || valueOffset > a.size() || valueLength < 8 ||
        valueLength > a.size() - valueOffset)
        return kNameSurrogate;
    return loadLe32(a.data() + valueOffset);
}

std::u16string unitsAt(std::span<const std::byte> bytes, std::size_t offset, std::size_t count) {
    std::u16string out(count, u'\0');
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<char16_t>(loadLe16(bytes.data() + offset + 2 * i));
    return out;
}

// Every unit encoded alone, surrogates included.
std::string unitsAsBytes(std::u16string_view units) {
    std::string out;
    for (const char16_t unit : units) appendUtf8(out, unit);
    return out;
}

bool compressedOrEncrypted(const std::span<const std::byte> attribute) {
    const std::uint16_t flags = loadLe16(attribute.data() + attribute::kFlags);
    return (flags & attribute::kCompressionMask) != 0 || (flags & attribute::kEncrypted) != 0;
}

std::uint64_t declaredSize(const std::span<const std::byte> attribute) {
    return std::to_integer<unsigned>(attribute[attribute::kNonResident])
               ? loadLe64(attribute.data() + attribute::kDataSize)
               : loadLe32(attribute.data() + attribute::kValueLength);
}

}  // namespace

std::string ntfs::Filesystem::utf16(std::u16string_view units) const {
    std::string out;
    out.reserve(units.size());
    if (!appendUtf16AsUtf8(units, out)) throw ToolError("invalid NTFS Unicode name");
    return out;
}

std::u16string ntfs::Filesystem::upcased(std::u16string_view units) const {
    std::u16string out(units);
    for (auto& unit : out) unit = static_cast<char16_t>(upcase_[unit]);
    return out;
}

void ntfs::Filesystem::scanFileTable(const std::vector<std::byte>& mftBitmap,
                                     const std::vector<std::byte>& guessed) {
    const auto inUse = [&](std::uint64_t n) {
        return ((std::to_integer<unsigned>(mftBitmap[n / 8]) >> (n % 8)) & 1) != 0;
    };
    nodeIndex_.assign(recordCount_, 0);
    // One node per record in use, made in place: growing the list moved every
    // node made so far, again and again.
    std::uint64_t inUseCount = 0;
    for (std::uint64_t n = 0; n < recordCount_; ++n) inUseCount += inUse(n) ? 1 : 0;
    nodes_.reserve(std::min(inUseCount, kMaxReservedNodes));
    // The whole file table is read next, in order: its runs are announced so
    // that an archive decodes the frames holding them ahead, side by side.
    std::vector<BadRegion> table;
    appendImageRanges(mftData_, mftData_.size, table);
    source_.willRead(table);
    const std::uint64_t perBatch = std::max<std::uint64_t>(1, kScanBatch / recordSize_);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> extensions;
    std::vector<std::byte> batch;
    std::vector<std::byte> single;
    std::string rootDamage;  // why the root's own record did not read
    for (std::uint64_t first = 0; first < recordCount_; first += perBatch) {
        const std::uint64_t end = std::min(recordCount_, first + perBatch);
        std::uint64_t lo = first;
        while (lo < end && !inUse(lo)) ++lo;
        if (lo == end) continue;
        std::uint64_t hi = end;
        while (!inUse(hi - 1)) --hi;
        // One read per window of in-use records; when it touches a capture gap or
        // an unmapped piece, each in-use record is read alone so that only a
        // record the scan needs can fail the open.
        bool batched = true;
        try {
            batch = readStream(mftData_, lo * recordSize_, (hi - lo) * recordSize_);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            batched = false;
        }
        for (std::uint64_t n = lo; n < hi; ++n) {
            if (!inUse(n)) continue;
            throwIfCancelled("reading NTFS file table");
            // One damaged or unreadable record loses that file alone; the
            // root's is stood in for once the scan is through. A spent budget
            // still fails the open; the other system records were read at open
            // or are not listed.
            try {
                std::span<std::byte> bytes;
                if (batched) {
                    bytes = std::span<std::byte>(batch).subspan((n - lo) * recordSize_, recordSize_);
                } else {
                    single = readStream(mftData_, n * recordSize_, recordSize_);
                    bytes = single;
                }
                scanRecord(static_cast<std::uint32_t>(n), bytes, extensions);
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError& error) {
                if (budgetSpent()) throw;
                if (n == 5) rootDamage = error.what();
                const bool guess = !guessed.empty() && std::to_integer<unsigned>(guessed[n / 8]) != 0;
                if (n > 15 && !guess) damaged_.emplace_back(static_cast<std::uint32_t>(n), error.what());
            }
        }
    }
    // Extension records only carry attributes of bases with an attribute list,
    // which are listed and not followed. One whose base does not hold it may be a
    // damaged file record: it is named from the indexes where they name it.
    for (const auto& [number, reference] : extensions) {
        const std::uint64_t base = reference & kRecordMask;
        const std::uint32_t index = base < recordCount_ ? nodeIndex_[base] : 0;
        if (index == 0 || !nodes_[index - 1].hasAttributeList ||
            nodes_[index - 1].sequence != static_cast<std::uint16_t>(reference >> 48)) {
            damaged_.emplace_back(number, base >= recordCount_
                                              ? "NTFS extension references invalid base record"
                                              : "stale or inconsistent NTFS extension reference");
        }
    }
    if (nodeIndex_[5] == 0 && !rootDamage.empty()) standInForRoot(rootDamage);
    if (nodeIndex_[5] == 0 || !nodes_[nodeIndex_[5] - 1].directory)
        throw ToolError("invalid NTFS root directory");
    if (!damaged_.empty()) nameDamagedRecords();
    // A name whose parent record is free, unreadable and named by no index, or
    // a file, lies in no folder a listing enters.
    std::uint64_t homeless = 0;
    for (const auto& [parent, links] : children_) {
        const std::uint32_t index = nodeIndex_[parent];
        if (index == 0 || !nodes_[index - 1].directory) homeless += links.size();
    }
    if (homeless != 0)
        note(homeless == 1 ? std::string("1 NTFS file name gives a parent record that holds no folder the "
                                         "reader could read, and is not listed.")
                           : std::to_string(homeless) +
                                 " NTFS file names give a parent record that holds no folder the reader "
                                 "could read, and are not listed.");
}

void ntfs::Filesystem::standInForRoot(const std::string& reason) {
    // The root's files name it as their parent in their own records, under
    // the sequence number the root's record had: the one most of them give.
    std::map<std::uint16_t, std::uint64_t> votes;
    if (const auto it = children_.find(5); it != children_.end())
        for (const Child& child : it->second)
            ++votes[static_cast<std::uint16_t>(child.parentReference >> 48)];
    Node root;
    root.sequence = 5;
    std::uint64_t most = 0;
    for (const auto& [sequence, count] : votes)
        if (count > most) most = count, root.sequence = sequence;
    root.directory = true;
    root.damaged = true;
    damagedFolders_[5] = damageText(reason);
    note(kDamagedFolder);
    nodes_.push_back(std::move(root));
    nodeIndex_[5] = static_cast<std::uint32_t>(nodes_.size());
    listingIssues_.addEntryDamage(
        "",
        "NTFS folder / has a damaged file record (" + reason +
            "); its files are listed from their own records",
        "listed from its files' own records (its file record is damaged: " + reason + ")");
}

bool ntfs::Filesystem::budgetSpent() const {
    return attributeCount_ > attributeLimit_ || nameCount_ > nameLimit_ || runCount_ > runLimit_;
}

const char* ntfs::Filesystem::damageText(const std::string& text) {
    return damageTexts_.insert(text).first->c_str();
}

void ntfs::Filesystem::scanRecord(std::uint32_t n, std::span<std::byte> bytes,
                                  std::vector<std::pair<std::uint32_t, std::uint64_t>>& extensions) {
    fixup(bytes);
    const auto attrs = attributes(bytes);
    const std::uint16_t flags = loadLe16(bytes.data() + record::kFlags);
    const std::uint16_t sequence = loadLe16(bytes.data() + record::kSequence);
    if ((flags & record::kInUse) == 0 || sequence == 0)
        throw ToolError("NTFS allocation bitmap contradicts file record");
    const std::uint64_t baseReference = loadLe64(bytes.data() + record::kBaseReference);
    if (baseReference != 0) {
        if (n > 15) extensions.emplace_back(n, baseReference);
        return;
    }

    Node node;
    node.sequence = sequence;
    node.directory = (flags & record::kDirectory) != 0;
    // A 3.1 record keeps its own number: one that names another place is a
    // stray copy or was found through a wrong mapping.
    if (loadLe16(bytes.data() + record::kUpdateSequenceOffset) >= record::kRecordNumberArray) {
        const std::uint32_t own = loadLe32(bytes.data() + record::kRecordNumber);
        if (own != n) {
            node.misplaced = true;
            misplacedRecords_[n] = own;
        }
    }
    node.hasAttributeList = std::any_of(attrs.begin(), attrs.end(),
                                        [](const Attribute& a) { return a.type == ntfs::kAttributeList; });
    const bool user = n > 15;
    std::vector<Child> names;
    std::set<std::u16string> streamKeys;
    std::uint32_t storeTag = 0;  // a storage reparse tag, kept as an ordinary entry
    // Names first: a record whose other attributes are damaged is still listed,
    // marked with what failed.
    for (const auto& attribute : attrs) {
        if (attribute.type != kFileName) continue;
        const auto value = resident(attribute);
        if (value.size() < filename::kName) throw ToolError("invalid NTFS filename attribute");
        const unsigned length = std::to_integer<unsigned>(value[filename::kNameLength]);
        const unsigned space = std::to_integer<unsigned>(value[filename::kNameSpace]);
        if (length == 0 || value.size() < filename::kName + 2ull * length || space > 3) {
            throw ToolError("invalid NTFS filename attribute");
        }
        if (++nameCount_ > nameLimit_) throw ToolError("NTFS filename limit exceeded");
        Child child;
        child.record = n;
        child.parentReference = loadLe64(value.data() + filename::kParentReference);
        if ((child.parentReference & kRecordMask) >= recordCount_)
            throw ToolError("NTFS parent outside file table");
        child.nameSpace = static_cast<std::uint8_t>(space);
        child.name = unitsAt(value, filename::kName, length);
        names.push_back(std::move(child));
    }
    if (user && names.empty()) {
        throw ToolError(
            "allocated NTFS user record has no base-record filename; external names are not supported");
    }
    const char* damage = nullptr;
    try {
        for (const auto& attribute : attrs) {
            const auto& a = attribute.bytes;
            switch (attribute.type) {
                case kStandardInformation: {
                    const auto value = resident(attribute);
                    if (value.size() < standard::kMinimumBytes)
                        throw ToolError("invalid NTFS standard information");
                    node.modifiedTime = loadLe64(value.data() + standard::kModifiedTime);
                    node.fileAttributes = loadLe32(value.data() + standard::kFileAttributes);
                    if (node.fileAttributes & standard::kReparseAttribute) node.unsupportedReason = kReparse;
                    break;
                }
                case ntfs::kAttributeList:
                    node.unsupportedReason = kAttributeListReason;
                    break;
                case kReparsePoint: {
                    // Only a name surrogate (symbolic link, junction) stands for
                    // another path. Cloud placeholders, deduplicated and WOF files
                    // and their folders are ordinary entries whose data may live
                    // elsewhere; they are listed as what they are.
                    const std::uint32_t tag = reparseTag(attribute.bytes);
                    if (tag & kNameSurrogate) {
                        node.unsupportedReason = kReparse;
                    } else {
                        storeTag = tag;
                        if (node.unsupportedReason == kReparse) node.unsupportedReason = nullptr;
                    }
                    break;
                }
                case kData:
                    if (!attribute.named) {
                        if (node.hasUnnamedData) {
                            node.unsupportedReason = kSplitData;
                            break;
                        }
                        node.hasUnnamedData = true;
                        if (node.hasAttributeList || compressedOrEncrypted(a)) {
                            node.unsupportedReason =
                                node.hasAttributeList ? kAttributeListReason : kCompressed;
                            node.data.size = declaredSize(a);
                        } else {
                            node.data = stream(attribute, false);
                            node.data.residentRecord = n;
                        }
                    } else if (user || n == 5) {
                        const auto name = unitsAt(a, loadLe16(a.data() + attribute::kNameOffset),
                                                  std::to_integer<unsigned>(a[attribute::kNameLength]));
                        if (name.find(u'\0') != std::u16string::npos)
                            throw ToolError("NTFS stream name contains NUL");
                        std::string converted = utf16(name);
                        if (!streamKeys.insert(upcased(name)).second) {
                            throw ToolError("duplicate or split NTFS named stream");
                        }
                        if (node.hasAttributeList) {
                            node.unsupportedReason = kAttributeListReason;
                        } else if (compressedOrEncrypted(a)) {
                            node.unsupportedReason = kCompressed;
                        } else {
                            Stream s = stream(attribute, false);
                            s.residentRecord = n;
                            node.streams.emplace_back(std::move(converted), std::move(s));
                        }
                    }
                    break;
                default:
                    break;
            }
        }
        if (!node.directory && !node.hasUnnamedData) node.unsupportedReason = kNoData;
        if (storeTag != 0 && !node.directory && !node.unsupportedReason) {
            // A placeholder keeps a hole or an uninitialized tail where the data
            // would be; a file whose bytes are all here is extracted as it is.
            const Stream& data = node.data;
            const bool present =
                !data.nonResident ||
                (data.initializedSize == data.size &&
                 std::none_of(data.runs.begin(), data.runs.end(), [](const Run& run) { return run.sparse; }));
            if (present)
                node.storeNote = dataAlsoElsewhereNote(storeTag);
            else
                node.unsupportedReason = dataElsewhereReason(storeTag);
        }
        std::sort(node.streams.begin(), node.streams.end(),
                  [](const auto& x, const auto& y) { return x.first < y.first; });
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        if (!user || budgetSpent()) throw;
        damage = damageText(error.what());
    }
    node.damaged = damage != nullptr;
    if (damage && node.directory) {
        note(kDamagedFolder);
        damagedFolders_[n] = damage;
    } else if (damage) {
        node.unsupportedReason = damage;
    }
    nodes_.push_back(std::move(node));
    nodeIndex_[n] = static_cast<std::uint32_t>(nodes_.size());
    if (!user) return;

    // A DOS name is shown only when the record has no other name in that directory.
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::uint64_t parent = names[i].parentReference;
        if (names[i].nameSpace == filename::kDosNameSpace &&
            std::any_of(names.begin(), names.end(), [&](const Child& other) {
                return other.nameSpace != filename::kDosNameSpace && other.parentReference == parent;
            })) {
            continue;
        }
        children_[static_cast<std::uint32_t>(parent)].push_back(std::move(names[i]));
    }
}

void ntfs::Filesystem::nameDamagedRecords() {
    std::unordered_map<std::uint32_t, std::string> damaged(damaged_.begin(), damaged_.end());
    damaged_.clear();
    std::unordered_set<std::uint32_t> unnamed;
    for (const auto& entry : damaged) unnamed.insert(entry.first);
    std::uint64_t blockBudget = kMaxIndexBlocks;
    // Once each record has a name the scan stops: a further hard link to one
    // in a folder not yet read is not listed, but a single damaged record no
    // longer costs a read of every index on the volume.
    for (std::uint64_t n = 5; n < recordCount_ && blockBudget != 0 && !unnamed.empty(); ++n) {
        const std::uint32_t index = nodeIndex_[n];
        if (index == 0 || !nodes_[index - 1].directory || nodes_[index - 1].unsupportedReason) continue;
        throwIfCancelled("reading NTFS directory indexes");
        // An index that does not read names nothing; its own files are listed.
        try {
            nameFromIndex(static_cast<std::uint32_t>(n), damaged, unnamed, blockBudget);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            if (budgetSpent()) throw;
        }
    }
    if (unnamed.empty()) return;
    note(unnamed.size() == 1
             ? std::string("1 damaged NTFS file record is named by no folder index the reader could "
                           "read, and is not listed.")
             : std::to_string(unnamed.size()) +
                   " damaged NTFS file records are named by no folder index the reader could read, "
                   "and are not listed.");
}

void ntfs::Filesystem::nameFromIndex(std::uint32_t directory,
                                     const std::unordered_map<std::uint32_t, std::string>& damaged,
                                     std::unordered_set<std::uint32_t>& unnamed, std::uint64_t& blockBudget) {
    std::vector<std::byte> bytes;
    const auto attrs = record(directory, bytes);
    const auto indexNamed = [](const Attribute& a) {
        return a.named && std::to_integer<unsigned>(a.bytes[attribute::kNameLength]) == 4;
    };
    std::vector<Child> found;
    std::uint64_t blockSize = 0;
    for (const auto& attribute : attrs) {
        if (attribute.type != kIndexRoot || !indexNamed(attribute)) continue;
        const auto value = resident(attribute);
        if (value.size() < index::kRootHeader + 16) throw ToolError("invalid NTFS index root");
        blockSize = loadLe32(value.data() + index::kBlockSize);
        indexEntries(std::span<const std::byte>(value).subspan(index::kRootHeader), directory, damaged,
                     found);
    }
    const Attribute* allocation = nullptr;
    const Attribute* bitmap = nullptr;
    for (const auto& attribute : attrs) {
        if (attribute.type == kIndexAllocation && indexNamed(attribute)) allocation = &attribute;
        if (attribute.type == kBitmap && indexNamed(attribute)) bitmap = &attribute;
    }
    if (allocation && bitmap && blockSize >= 512 && blockSize <= 65536 &&
        (blockSize & (blockSize - 1)) == 0) {
        const Stream blocks = stream(*allocation);
        const Stream used = stream(*bitmap);
        const auto inUse =
            readStream(used, 0, std::min<std::uint64_t>(used.initializedSize, kMaxIndexBitmap));
        const std::uint64_t count =
            std::min<std::uint64_t>(blocks.initializedSize / blockSize, 8 * inUse.size());
        for (std::uint64_t k = 0; k < count; ++k) {
            if (((std::to_integer<unsigned>(inUse[k / 8]) >> (k % 8)) & 1) == 0) continue;
            if (blockBudget == 0) break;
            --blockBudget;
            // A damaged block loses its own entries.
            unlessDamaged([&] {
                auto block = readStream(blocks, k * blockSize, blockSize);
                fixupBlock(block, "INDX", 40);
                indexEntries(std::span<const std::byte>(block).subspan(index::kBlockHeader), directory,
                             damaged, found);
            });
        }
    }

    const Node& self = nodes_[nodeIndex_[directory] - 1];
    for (Child& child : found) {
        // As for a record's own names: a DOS name only where no other names the file here.
        if (child.nameSpace == filename::kDosNameSpace &&
            std::any_of(found.begin(), found.end(), [&](const Child& other) {
                return other.record == child.record && other.nameSpace != filename::kDosNameSpace;
            })) {
            continue;
        }
        child.parentReference = (std::uint64_t{self.sequence} << 48) | directory;
        if (++nameCount_ > nameLimit_) throw ToolError("NTFS filename limit exceeded");
        unnamed.erase(child.record);
        children_[directory].push_back(std::move(child));
    }
}

void ntfs::Filesystem::indexEntries(std::span<const std::byte> header, std::uint32_t directory,
                                    const std::unordered_map<std::uint32_t, std::string>& damaged,
                                    std::vector<Child>& found) {
    if (header.size() < 16) return;
    const std::uint64_t first = loadLe32(header.data() + index::kEntriesOffset);
    const std::uint64_t end =
        std::min<std::uint64_t>(loadLe32(header.data() + index::kEntriesEnd), header.size());
    for (std::uint64_t at = first; at + index::kEntryKey <= end;) {
        const std::byte* entry = header.data() + at;
        const std::uint64_t length = loadLe16(entry + index::kEntryLength);
        const std::uint64_t keyLength = loadLe16(entry + index::kEntryKeyLength);
        if ((loadLe16(entry + index::kEntryFlags) & index::kLastEntry) != 0) return;
        if (length < index::kEntryKey || length % 8 != 0 || length > end - at ||
            keyLength > length - index::kEntryKey || keyLength < filename::kName) {
            return;
        }
        const std::uint64_t reference = loadLe64(entry + index::kEntryReference);
        const std::uint64_t number = reference & kRecordMask;
        const auto hit =
            number < recordCount_ ? damaged.find(static_cast<std::uint32_t>(number)) : damaged.end();
        const std::byte* key = entry + index::kEntryKey;
        const unsigned nameLength = std::to_integer<unsigned>(key[filename::kNameLength]);
        const unsigned space = std::to_integer<unsigned>(key[filename::kNameSpace]);
        if (hit != damaged.end() && nameLength != 0 && filename::kName + 2ull * nameLength <= keyLength &&
            space <= 3 && (loadLe64(key + filename::kParentReference) & kRecordMask) == directory) {
            if (nodeIndex_[number] == 0) {
                Node node;
                node.sequence = static_cast<std::uint16_t>(reference >> 48);
                const std::uint32_t attributes = loadLe32(key + filename::kFileAttributes);
                node.directory = (attributes & filename::kDirectoryAttribute) != 0;
                node.data.size = node.directory ? 0 : loadLe64(key + filename::kDataSize);
                node.modifiedTime = loadLe64(key + filename::kModifiedTime);
                node.fileAttributes = attributes & ~filename::kDirectoryAttribute;
                node.damaged = true;
                if (node.directory) {
                    note(kDamagedFolder);
                    damagedFolders_[static_cast<std::uint32_t>(number)] = damageText(hit->second);
                } else {
                    node.unsupportedReason = damageText(hit->second);
                }
                nodes_.push_back(std::move(node));
                nodeIndex_[number] = static_cast<std::uint32_t>(nodes_.size());
            }
            Child child;
            child.record = hit->first;
            child.nameSpace = static_cast<std::uint8_t>(space);
            child.name = unitsAt(std::span<const std::byte>(key, keyLength), filename::kName, nameLength);
            found.push_back(std::move(child));
        }
        at += length;
    }
}

const ntfs::Node& ntfs::Filesystem::node(std::uint64_t id) const {
    if (id >= recordCount_ || nodeIndex_[id] == 0)
        throw ToolError("NTFS entry is not in this volume's file table");
    return nodes_[nodeIndex_[id] - 1];
}

std::vector<ImageFile> ntfs::Filesystem::list(const ImageFile& directory) {
    if (!directory.directory) throw ToolError("path is not a directory");
    if (!directory.unsupportedReason.empty()) throw ToolError(directory.unsupportedReason);
    const Node& self = node(directory.id);
    if (self.unsupportedReason) throw ToolError(self.unsupportedReason);
    const auto& links = children_[static_cast<std::uint32_t>(directory.id)];
    std::vector<ImageFile> out;
    out.reserve(links.size());
    DirectoryNames names;
    std::uint64_t unlistedNames = 0;  // repeated past every escaped spelling
    for (std::size_t k = 0; k < links.size(); ++k) {
        const Child& link = links[k];
        // A name left from an earlier directory in this record is not in this
        // one: its file has lost its folder.
        if (static_cast<std::uint16_t>(link.parentReference >> 48) != self.sequence) {
            listingIssues_.addSkippedFolderEntry(
                directory.path, k,
                "file record " + std::to_string(link.record) +
                    " names an earlier folder at this record number as its parent");
            continue;
        }
        // Names Windows cannot hold (a colon from ntfs-3g, a device name, a
        // trailing dot) and POSIX names that differ only in case are all real
        // files: escape what is not portable and list every one.
        std::string name;
        if (!appendUtf16AsUtf8(link.name, name)) {
            // An unpaired surrogate: each unit as its own three bytes, which are
            // not UTF-8, so the portable form escapes them all.
            name = unitsAsBytes(link.name);
            name = portableName(name.data(), name.size(), kUnsafeName);
        } else if (!safeFileComponent(name)) {
            name = portableName(name.data(), name.size(), kUnsafeName);
        }
        try {
            name = names.claim(std::move(name), kUnsafeName);
        } catch (const ToolError&) {
            ++unlistedNames;
            continue;
        }
        const Node& child = node(link.record);
        ImageFile entry;
        entry.path = directory.path.empty() ? std::move(name) : directory.path + "/" + name;
        entry.size = child.data.size;
        entry.directory = child.directory;
        entry.id = link.record;
        if (child.unsupportedReason) entry.unsupportedReason = child.unsupportedReason;
        // Refused by design, and on volumes ntfs-3g wrote the largest loss: what
        // such a folder holds is named by the catalogue, not only in its entry.
        if (child.directory && child.unsupportedReason == kAttributeListReason)
            listingIssues_.addEntryDamage(
                entry.path,
                "NTFS folder " + entry.path + " is listed and not read (" + kAttributeListReason + ")",
                std::string("listed and not read (") + kAttributeListReason + ")");
        else if (!child.directory && (child.damaged || child.unsupportedReason == kAttributeListReason))
            listingIssues_.addUnreadableEntry(entry.path, child.unsupportedReason);
        else if (child.directory && child.damaged) {
            listingIssues_.addEntryDamage(
                entry.path,
                "NTFS folder " + entry.path + " has a damaged file record (" +
                    damagedFolders_.at(link.record) + "); its files are listed from their own records",
                std::string("listed from its files' own records (its file record is damaged: ") +
                    damagedFolders_.at(link.record) + ")");
        }
        if (!child.unsupportedReason && child.misplaced && tableUnverified_.empty())
            listingIssues_.addUnverifiedEntry(
                entry.path, "file record " + std::to_string(link.record) + ", which holds the number " +
                                std::to_string(misplacedRecords_.at(link.record)) + " of another record");
        entry.ntfsModifiedFiletime = child.modifiedTime;
        entry.ntfsAttributes = child.fileAttributes;
        entry.namedStreamCount = child.streams.size();
        out.push_back(std::move(entry));
    }
    listingIssues_.addUnlistedNames(directory.path, unlistedNames);
    return out;
}

ImageFile ntfs::Filesystem::find(const std::string& path) {
    ImageFile root;
    root.directory = true;
    root.id = 5;
    return resolvePath(std::move(root), normalizeImagePath(path),
                       [this](const ImageFile& d) { return list(d); },
                       {.maxDepth = kMaxPathDepth,
                        .tooDeep = "filesystem path is too deep",
                        .notFoundPrefix = "path not found; use spelling returned by browse: ",
                        .namesWalkedPrefix = true});
}

std::vector<ImageFile> ntfs::Filesystem::namedStreams(const ImageFile& file) {
    const Node& owner = node(file.id);
    if (owner.unsupportedReason) throw ToolError(owner.unsupportedReason);
    std::vector<ImageFile> out;
    for (const auto& [streamName, s] : owner.streams) {
        ImageFile entry = file;
        entry.directory = false;
        entry.streamName = streamName;
        entry.size = s.size;
        entry.namedStreamCount = 0;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace tvn
