// Opening of ISO 9660 volumes: the volume descriptor set, the root records,
// and the choice of the tree and names served; recording dates.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <tuple>

#include "filesystems/common/civil_date.h"
#include "filesystems/iso9660/iso9660_internal.h"
#include "util/bytes.h"

namespace tvn::iso9660 {

namespace {

constexpr std::size_t kMaxDotRecords = 100'000;

bool validSp(const std::byte* p, std::size_t available) {
    return available >= 7 && p[0] == std::byte{'S'} && p[1] == std::byte{'P'} && p[2] == std::byte{7} &&
           p[3] == std::byte{1} && p[4] == std::byte{0xBE} && p[5] == std::byte{0xEF};
}

std::int64_t toUnix(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                    unsigned second, int offset) {
    std::int64_t t = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    if (offset >= -48 && offset <= 52) t -= static_cast<std::int64_t>(offset) * 900;
    return t;
}

}  // namespace

std::uint32_t Record::extent() const { return loadLe32(bytes + record::kExtent); }
std::uint32_t Record::dataLength() const { return loadLe32(bytes + record::kDataLength); }
std::uint32_t Record::extentBigEndian() const { return loadBe32(bytes + record::kExtent + 4); }
std::uint32_t Record::dataLengthBigEndian() const { return loadBe32(bytes + record::kDataLength + 4); }
bool Record::byteOrdersAgree() const {
    return extentBigEndian() == extent() && dataLengthBigEndian() == dataLength();
}

std::int64_t shortTime(const std::byte* b) {
    const auto u = [&](int i) { return static_cast<unsigned>(static_cast<std::uint8_t>(b[i])); };
    if (u(1) == 0 || u(1) > 12 || u(2) == 0 || u(2) > 31 || u(3) > 23 || u(4) > 59 || u(5) > 59) return 0;
    return toUnix(1900 + u(0), u(1), u(2), u(3), u(4), u(5), static_cast<std::int8_t>(b[6]));
}

std::int64_t longTime(const std::byte* b) {
    unsigned digits[16];
    for (int i = 0; i < 16; ++i) {
        const auto c = static_cast<unsigned char>(b[i]);
        if (c < '0' || c > '9') return 0;
        digits[i] = c - '0';
    }
    const auto two = [&](int i) { return digits[i] * 10 + digits[i + 1]; };
    const unsigned year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
    const unsigned month = two(4), day = two(6), hour = two(8), minute = two(10), second = two(12);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return 0;
    return toUnix(year, month, day, hour, minute, second, static_cast<std::int8_t>(b[16]));
}

std::vector<std::byte> Filesystem::readVolume(std::uint64_t position, std::uint64_t length) {
    if (!rangeInside(position, length, volume_.length))
        throw ToolError("ISO 9660 metadata outside its volume");
    return source_.read(volume_.offset + position, length, false);
}

std::vector<std::byte> Filesystem::readExtent(std::uint64_t extent, std::uint64_t size, std::string_view what,
                                              std::vector<BadRegion>* gaps) {
    const std::string w(what);
    if (size == 0 || size > kMaxDirectory)
        throw ToolError("ISO 9660 " + w + " has an empty or oversized extent");
    // Inside the volume space but past the end of a capture cut short, bytes
    // are unreadable rather than misplaced: a walk told of gaps loses the
    // records there, as it does those on any capture gap.
    const std::uint64_t limit = gaps == nullptr
                                    ? readableLimit_
                                    : std::max(readableLimit_, std::uint64_t{volumeSpaceBlocks_} * kBlock);
    if (extent > limit / kBlock || extent * kBlock + size > limit)
        throw ToolError("ISO 9660 " + w + " lies outside the volume");
    std::vector<std::byte> out;
    out.reserve(size);
    constexpr std::uint64_t kPiece = 1 << 20;
    for (std::uint64_t done = 0; done < size; done += kPiece) {
        throwIfCancelled("reading ISO 9660 directory");
        const std::uint64_t position = extent * kBlock + done, length = std::min(kPiece, size - done);
        if (gaps == nullptr) {
            const auto piece = readVolume(position, length);
            out.insert(out.end(), piece.begin(), piece.end());
            continue;
        }
        const auto lose = [&](std::uint64_t at, std::uint64_t bytes) {
            if (!gaps->empty() && gaps->back().offset + gaps->back().length == done + at)
                gaps->back().length += bytes;  // one gap across two pieces
            else
                gaps->push_back({done + at, bytes});
        };
        // Bytes on a capture gap read as zeros, and the walk is told where they are.
        const std::uint64_t held =
            position >= readableLimit_ ? 0 : std::min(length, readableLimit_ - position);
        std::vector<std::byte> piece;
        if (held != 0) {
            if (!rangeInside(position, held, volume_.length))
                throw ToolError("ISO 9660 metadata outside its volume");
            piece = source_.read(volume_.offset + position, held, true);
            for (const BadRegion& gap : source_.gaps(volume_.offset + position, held)) {
                const std::uint64_t at = gap.offset - volume_.offset - position;
                std::fill_n(piece.begin() + static_cast<std::ptrdiff_t>(at), gap.length, std::byte{0});
                lose(at, gap.length);
            }
        }
        if (held != length) {
            piece.resize(length, std::byte{0});
            lose(held, length - held);
        }
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

void Filesystem::pathTables(const std::byte* d) {
    namespace vd = descriptor;
    const std::uint32_t size = loadLe32(d + vd::kPathTableSize);
    for (const std::uint32_t location :
         {loadLe32(d + vd::kPathTableL), loadLe32(d + vd::kPathTableLOptional), loadBe32(d + vd::kPathTableM),
          loadBe32(d + vd::kPathTableMOptional)})
        if (location != 0) pathTables_.push_back(makePiece(location, size));
}

void Filesystem::rootRecord(const std::byte* r, const char* tree, std::uint32_t& extent, std::uint32_t& size,
                            std::int64_t& time) {
    if (r[record::kLength] != std::byte{34} || r[record::kIdentifierLength] != std::byte{1} ||
        (static_cast<std::uint8_t>(r[record::kFlags]) & record::kFlagDirectory) == 0)
        throw ToolError("invalid ISO 9660 root directory record");
    extent = loadLe32(r + record::kExtent);
    size = loadLe32(r + record::kDataLength);
    time = shortTime(r + record::kRecordingDate);
    const std::uint32_t bigExtent = loadBe32(r + record::kExtent + 4);
    const std::uint32_t bigSize = loadBe32(r + record::kDataLength + 4);
    if (bigExtent != extent || bigSize != size) {
        descriptorByteOrdersDisagree_ = true;
        // The root's own "." record repeats its extent and size: the values it
        // confirms are used.
        std::set<std::pair<std::uint32_t, std::uint32_t>> confirmed;
        for (const std::uint32_t candidate : {extent, bigExtent})
            if (const DotRecord dot = dotRecordAt(candidate, candidate);
                dot.namesItself && (dot.size == size || dot.size == bigSize))
                confirmed.emplace(candidate, dot.size);
        if (confirmed.size() == 1) {
            const bool little = *confirmed.begin() == std::pair{extent, size};
            std::tie(extent, size) = *confirmed.begin();
            settledRoots_.emplace_back(tree, little ? "little-endian" : "big-endian");
        } else
            issues_.addUnverifiedEntry(
                "/", std::string("the ") + tree +
                         " tree's root directory record, whose extent fields disagree between their two byte "
                         "orders (the little-endian values are used)");
    }
    // Past the end of a capture cut short the root is unreadable, not misplaced.
    if (size == 0 || size > kMaxDirectory ||
        std::uint64_t{extent} * kBlock + size > std::uint64_t{volumeSpaceBlocks_} * kBlock)
        throw ToolError("ISO 9660 root directory lies outside the volume or exceeds 32 MiB");
}

void Filesystem::readDescriptorSet(std::vector<std::byte>& primary, std::vector<std::byte>& joliet,
                                   std::string& primaryFault) {
    // A descriptor is needed only for the fields this reader uses: its type
    // and identifier, and in the primary and Joliet descriptors the fields up
    // to the root record's end. An unreadable sector elsewhere in the set (an
    // unused tail, the terminator's) costs nothing and is named. A slot whose
    // type cannot be read is passed over, and taken as the terminator when no
    // descriptor follows it. A primary descriptor that cannot be read (its
    // slot damaged, its fields unreadable) leaves a later descriptor that
    // repeats the volume's fields (another primary one, the Joliet one) to
    // read the volume through.
    struct Unreadable {
        std::uint32_t slot;
        std::uint64_t first, last;  // volume bytes
        std::string consequence;
    };
    std::vector<Unreadable> unreadable;
    std::optional<std::uint32_t> unknownRun;  // first of the slots whose type could not be read, in a row
    const auto endsSetAtUnknown = [&] {
        for (Unreadable& u : unreadable)
            if (u.slot == *unknownRun)
                u.consequence = "its type cannot be read; the set is taken to end with it";
        descriptorCount_ = *unknownRun + 1;
    };
    // A descriptor after the primary without its identifier ends the set there:
    // it costs itself (and a Joliet tree it would have named), not the volume.
    std::string endedAt;
    const auto endsSetBefore = [&](std::uint32_t slot) {
        if (primary.empty() && joliet.empty()) return false;
        endedAt = "ISO 9660 volume descriptor at block " + std::to_string(16 + slot) +
                  " cannot be read (it lacks the CD001 identifier); the descriptors before it are used";
        return true;
    };
    // The first slot holds the primary descriptor: damaged, it is passed over
    // for the descriptors after it.
    const auto firstSlotLost = [&](std::uint32_t slot, const char* why) {
        if (slot != 0) return false;
        primaryFault = std::string("the volume descriptor at block 16 ") + why;
        return true;
    };
    bool primaryUnreadable = false;
    for (std::uint32_t i = 0; i < 64; ++i) {
        const std::uint64_t position = kSystemArea + std::uint64_t{i} * kBlock;
        if (position + kBlock > readableLimit_) {
            if (unknownRun) {
                endsSetAtUnknown();
                break;
            }
            throw ToolError("ISO 9660 volume descriptor set is truncated");
        }
        if (!rangeInside(position, kBlock, volume_.length))
            throw ToolError("ISO 9660 metadata outside its volume");
        const auto gaps = source_.gaps(volume_.offset + position, kBlock);
        if (gaps.empty()) {
            auto d = readVolume(position, kBlock);
            descriptorCount_ = i + 1;
            if (!isCd001(d.data())) {
                if (unknownRun)
                    endsSetAtUnknown();
                else if (firstSlotLost(i, "lacks the CD001 identifier"))
                    continue;
                else if (!endsSetBefore(i))
                    throw ToolError("ISO 9660 volume descriptor lacks the CD001 identifier");
                break;
            }
            unknownRun.reset();
            const auto type = static_cast<std::uint8_t>(d[descriptor::kType]);
            if (type == descriptor::kTypePrimary) {
                if (primary.empty()) primary = std::move(d);
            } else if (type == descriptor::kTypeSupplementary) {
                if (joliet.empty() && hasJolietEscape(d.data())) joliet = std::move(d);
            } else if (type == descriptor::kTypeTerminator) {
                break;
            }
            continue;
        }
        auto d = source_.read(volume_.offset + position, kBlock, true);
        const auto readable = [&](std::uint64_t from, std::uint64_t to) {
            for (const BadRegion& gap : gaps)
                if (gap.offset - volume_.offset - position < to &&
                    gap.offset + gap.length - volume_.offset - position > from)
                    return false;
            return true;
        };
        for (const BadRegion& gap : gaps)
            std::fill_n(d.begin() + static_cast<std::ptrdiff_t>(gap.offset - volume_.offset - position),
                        gap.length, std::byte{0});
        descriptorCount_ = i + 1;
        Unreadable u{i, gaps.front().offset - volume_.offset,
                     gaps.back().offset + gaps.back().length - volume_.offset, "its fields in use were read"};
        if (!readable(0, descriptor::kHeaderBytes)) {
            u.consequence = "its type cannot be read; it is passed over";
            unreadable.push_back(std::move(u));
            firstSlotLost(i, "cannot be read");
            if (!unknownRun) unknownRun = i;
            continue;
        }
        if (!isCd001(d.data())) {
            if (unknownRun)
                endsSetAtUnknown();
            else if (firstSlotLost(i, "lacks the CD001 identifier"))
                continue;
            else if (!endsSetBefore(i))
                throw ToolError("ISO 9660 volume descriptor lacks the CD001 identifier");
            break;
        }
        unknownRun.reset();
        const auto type = static_cast<std::uint8_t>(d[descriptor::kType]);
        const bool fieldsReadable = readable(0, descriptor::kFieldBytes);
        if (type == descriptor::kTypePrimary && primary.empty()) {
            // The primary descriptor's fields are the volume's: without them
            // only another copy of them can be read.
            if (fieldsReadable) {
                primary = std::move(d);
            } else {
                primaryUnreadable = true;
                if (primaryFault.empty())
                    primaryFault = "the primary volume descriptor's fields overlap unreadable source bytes";
                u.consequence = "the primary volume descriptor's fields cannot be read";
            }
        } else if (type == descriptor::kTypeSupplementary && joliet.empty()) {
            if (!fieldsReadable)
                u.consequence =
                    "the supplementary descriptor is passed over, and a Joliet tree it names is not read";
            else if (hasJolietEscape(d.data()))
                joliet = std::move(d);
        }
        unreadable.push_back(std::move(u));
        if (type == descriptor::kTypeTerminator) break;
    }
    if (unknownRun) endsSetAtUnknown();
    // Without another copy of the primary's fields the volume is lost, and the
    // primary may be the one whose type could not be read.
    if (primary.empty() && joliet.empty() && (primaryUnreadable || !unreadable.empty()))
        throw ToolError("filesystem metadata overlaps unreadable source bytes");
    if (primary.empty() && joliet.empty() && !primaryFault.empty())
        throw ToolError("ISO 9660 volume descriptor lacks the CD001 identifier");
    for (const Unreadable& u : unreadable)
        issues_.addVolumeDamage("unreadable bytes in the ISO 9660 volume descriptor at volume byte " +
                                std::to_string(kSystemArea + std::uint64_t{u.slot} * kBlock) +
                                " (volume bytes " + std::to_string(u.first) + " to " +
                                std::to_string(u.last) + "): " + u.consequence);
    if (!endedAt.empty()) issues_.addVolumeDamage(std::move(endedAt));
}

namespace {

// How a both-byte-order field whose halves disagree is read: its little-endian
// half, unless only the big-endian one is `possible` (or, both possible, only
// it `likely`). Whether the big-endian half was taken is returned beside it.
template <typename Possible, typename Likely>
std::pair<std::uint32_t, bool> eitherOrder(std::uint32_t little, std::uint32_t big, Possible possible,
                                           Likely likely) {
    if (little == big || possible(little) == possible(big)) {
        if (little != big && possible(little) && likely(big) && !likely(little)) return {big, true};
        return {little, false};
    }
    return possible(little) ? std::pair{little, false} : std::pair{big, true};
}

}  // namespace

DescriptorFields Filesystem::descriptorFields(const std::vector<std::byte>& d) const {
    namespace vd = descriptor;
    const std::byte* p = d.data();
    DescriptorFields out;
    if (const auto version = static_cast<std::uint8_t>(p[vd::kVersion]); version != 1)
        out.settled.push_back({"has version " + std::to_string(version) + " where 1 is written",
                               "its fields, which hold together, are read as version 1's",
                               "of version " + std::to_string(version)});
    const std::uint16_t littleBlock = loadLe16(p + vd::kBlockSize),
                        bigBlock = loadBe16(p + vd::kBlockSize + 2);
    const auto [blockSize, blockFromBig] = eitherOrder(
        littleBlock, bigBlock, [](std::uint32_t v) { return v == kBlock; },
        [](std::uint32_t) { return false; });
    if (blockSize == 512 || blockSize == 1024)
        throw ToolError("ISO 9660 logical block size " + std::to_string(blockSize) +
                        " is not supported; only 2048-byte blocks are read");
    if (blockSize != kBlock) throw ToolError("invalid ISO 9660 logical block size");
    if (blockFromBig)
        out.settled.push_back({"has a logical block size of " + std::to_string(littleBlock) +
                                   " in its little-endian half and 2048 in its big-endian half",
                               "the big-endian value is used",
                               "whose logical block size is taken from its big-endian half"});
    // A volume space that ends past the image is a capture cut short: where
    // both halves could hold, the one the image holds is the likelier.
    const std::uint32_t littleSpace = loadLe32(p + vd::kVolumeSpaceSize),
                        bigSpace = loadBe32(p + vd::kVolumeSpaceSize + 4);
    const std::uint64_t least = std::uint64_t{descriptorCount_} + 16;
    const auto [space, spaceFromBig] = eitherOrder(
        littleSpace, bigSpace, [&](std::uint32_t v) { return v >= least; },
        [&](std::uint32_t v) { return std::uint64_t{v} * kBlock <= volume_.length; });
    if (space < least) throw ToolError("ISO 9660 volume space size is smaller than its descriptors");
    if (spaceFromBig)
        out.settled.push_back({"has a volume space size of " + std::to_string(littleSpace) +
                                   " blocks in its little-endian half and " + std::to_string(bigSpace) +
                                   " in its big-endian half",
                               "the big-endian value is used",
                               "whose volume space size is taken from its big-endian half"});
    out.volumeSpaceBlocks = space;
    out.volumeSetSize = loadLe16(p + vd::kVolumeSetSize);
    out.sequenceNumber = loadLe16(p + vd::kSequenceNumber);
    // The little-endian halves of the other fields are used; a disc whose two
    // halves differ was written by a faulty tool, and the browse note says so.
    out.byteOrdersDisagree = (!spaceFromBig && bigSpace != space) ||
                             (!blockFromBig && bigBlock != blockSize) ||
                             loadBe16(p + vd::kVolumeSetSize + 2) != out.volumeSetSize ||
                             loadBe16(p + vd::kSequenceNumber + 2) != out.sequenceNumber ||
                             loadBe32(p + vd::kPathTableSize + 4) != loadLe32(p + vd::kPathTableSize);
    return out;
}

Filesystem::Filesystem(ImageSource& source, const ImageVolume& volume) : source_(source), volume_(volume) {
    readableLimit_ = volume_.length;
    std::vector<std::byte> primary, joliet;
    std::string descriptorFault;  // why the primary descriptor at block 16 cannot be used
    readDescriptorSet(primary, joliet, descriptorFault);
    namespace vd = descriptor;
    if (primary.empty() && joliet.empty())
        throw ToolError("ISO 9660 volume has no Primary Volume Descriptor");
    if (primary.empty() && descriptorFault.empty())
        descriptorFault = "the volume has no primary volume descriptor";
    // The volume's fields come from its primary descriptor, else from the
    // Joliet descriptor, which repeats them: then the volume is read through
    // it, and the Joliet tree is listed.
    std::optional<DescriptorFields> fields;
    if (!primary.empty()) try {
            fields = descriptorFields(primary);
        } catch (const ToolError& e) {
            if (joliet.empty()) throw;
            descriptorFault = e.what();
        }
    const bool throughJoliet = !fields;
    std::string jolietFault;  // why the Joliet descriptor cannot be used beside the primary
    if (throughJoliet) {
        try {
            fields = descriptorFields(joliet);
        } catch (const ToolError&) {
            if (primary.empty()) throw;
            throw ToolError(descriptorFault);
        }
        issues_.addVolumeReadThrough(
            "ISO 9660 primary volume descriptor cannot be used (" + descriptorFault +
                "); the volume is read through its Joliet descriptor, and the Joliet tree is listed",
            "read through the ISO 9660 Joliet descriptor, the primary volume descriptor being unusable (" +
                descriptorFault + ")");
    } else {
        // A later primary descriptor in place of a damaged first one.
        if (!descriptorFault.empty())
            issues_.addVolumeReadThrough(
                "ISO 9660 primary volume descriptor cannot be used (" + descriptorFault +
                    "); the volume is read through a later primary volume descriptor",
                "read through a later ISO 9660 primary volume descriptor (" + descriptorFault + ")");
        // Beside a primary that holds, a Joliet descriptor that fails a check
        // costs only its tree.
        if (!joliet.empty()) try {
                if (const DescriptorFields own = descriptorFields(joliet); !own.settled.empty())
                    jolietFault = "it " + own.settled.front().failure;
            } catch (const ToolError& e) {
                jolietFault = e.what();
            }
    }
    const std::string which = throughJoliet ? "Joliet" : "primary";
    for (const SettledField& f : fields->settled)
        issues_.addVolumeReadThrough("ISO 9660 " + which + " volume descriptor " + f.failure + "; " + f.how,
                                     "read through an ISO 9660 " + which + " volume descriptor " + f.detail);
    volumeSpaceBlocks_ = fields->volumeSpaceBlocks;
    const std::uint64_t declared = std::uint64_t{volumeSpaceBlocks_} * kBlock;
    readableLimit_ = std::min(volume_.length, declared);
    captureTruncated_ = volume_.length < declared;
    if (captureTruncated_) issues_.addImageEndsBeforeVolume(declared - volume_.length);
    volumeSetSize_ = fields->volumeSetSize;
    volumeSequenceNumber_ = fields->sequenceNumber;
    descriptorByteOrdersDisagree_ = fields->byteOrdersDisagree;
    pathTables(throughJoliet ? joliet.data() : primary.data());
    // Either tree serves when the other's root cannot be read: both describe
    // the same files.
    std::string rootFault;  // why the primary tree cannot be read
    if (!throughJoliet) {
        try {
            rootRecord(primary.data() + vd::kRootRecord, "primary", primaryRootExtent_, primaryRootSize_,
                       rootModifiedTime_);
        } catch (const ToolError& e) {
            if (joliet.empty() || !jolietFault.empty()) throw;
            rootFault = e.what();
        }
    }
    rootExtent_ = primaryRootExtent_;
    rootSize_ = primaryRootSize_;
    std::int64_t jolietTime = 0;
    if (!joliet.empty() && jolietFault.empty()) {
        try {
            rootRecord(joliet.data() + vd::kRootRecord, "Joliet", jolietRootExtent_, jolietRootSize_,
                       jolietTime);
        } catch (const ToolError& e) {
            if (throughJoliet || !rootFault.empty()) throw;
            jolietFault = e.what();
        }
    }
    if (!jolietFault.empty()) {
        issues_.addVolumeDamage("ISO 9660 Joliet descriptor cannot be used (" + jolietFault +
                                "); the Joliet tree is not read");
    } else if (!joliet.empty()) {
        hasJoliet_ = true;
        if (!throughJoliet) pathTables(joliet.data());
    }
    if (!throughJoliet && rootFault.empty()) {
        try {
            scanRoot();
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& e) {
            if (!hasJoliet_ || !firstSectorReadable(jolietRootExtent_)) throw;
            rootFault = e.what();
        }
    }
    if (throughJoliet) {
        nameMode_ = kJoliet;
        otherTreeUnreadable_ = true;
    } else if (!rootFault.empty()) {
        nameMode_ = kJoliet;
        otherTreeUnreadable_ = true;
        issues_.addVolumeDamage("ISO 9660 primary root directory cannot be read (" + rootFault +
                                "); the Joliet tree is listed instead");
    } else if (hasJoliet_ && !firstSectorReadable(jolietRootExtent_)) {
        // The Joliet tree can neither complete nor check the primary one.
        otherTreeUnreadable_ = true;
        if (nameMode_ == kJoliet) {
            nameMode_ = kPlain;
            issues_.addVolumeDamage(
                "ISO 9660 Joliet root directory cannot be read (filesystem metadata overlaps unreadable "
                "source bytes); the primary tree is listed instead");
        }
    }
    // A root read through the byte order its own "." record confirms: the
    // served tree's root is not called intact; the other tree's is named.
    const std::string served = nameMode_ == kJoliet ? "Joliet" : "primary";
    for (const auto& [tree, order] : settledRoots_) {
        const std::string text = "ISO 9660 " + tree +
                                 " tree's root directory record has extent fields whose two byte orders "
                                 "disagree; the " +
                                 order + " values, which its own \".\" record repeats, are used";
        if (tree == served)
            issues_.addEntryDamage(
                "", text,
                "read through a root directory record whose extent fields disagree between "
                "their two byte orders (the " +
                    order + " values, which its own \".\" record repeats, are used)");
        else
            issues_.addVolumeDamage(text);
    }
    if (nameMode_ == kJoliet) {
        rootExtent_ = jolietRootExtent_;
        rootSize_ = jolietRootSize_;
        rootModifiedTime_ = jolietTime;
    }
}

bool Filesystem::firstSectorReadable(std::uint32_t extent) const {
    const std::uint64_t at = std::uint64_t{extent} * kBlock;
    return rangeInside(at, kBlock, readableLimit_) && source_.gaps(volume_.offset + at, kBlock).empty();
}

DotRecord Filesystem::dotRecordAt(std::uint32_t extent, std::uint32_t parent) {
    // Each listing asks again of every folder it holds.
    const std::uint64_t key = std::uint64_t{extent} << 32 | parent;
    if (const auto known = dotRecords_.find(key); known != dotRecords_.end()) return known->second;
    if (dotRecords_.size() >= kMaxDotRecords) dotRecords_.clear();
    return dotRecords_[key] = readDotRecord(extent, parent);
}

DotRecord Filesystem::readDotRecord(std::uint32_t extent, std::uint32_t parent) {
    DotRecord out;
    if (!firstSectorReadable(extent)) return out;
    std::vector<std::byte> bytes;
    try {
        bytes = readVolume(std::uint64_t{extent} * kBlock, kBlock);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        return out;  // unreadable: it tells nothing
    }
    out.readable = true;
    // The first two records: "." naming `extent`, ".." naming `parent`.
    const auto names = [&](std::size_t at, std::byte identifier, std::uint32_t block) {
        const std::byte* d = bytes.data() + at;
        return plausibleRecord(d, bytes.size() - at, volumeSpaceBlocks_) &&
               d[record::kIdentifierLength] == std::byte{1} && d[record::kIdentifier] == identifier &&
               (static_cast<std::uint8_t>(d[record::kFlags]) & record::kFlagDirectory) != 0 &&
               loadLe32(d + record::kExtent) == block;
    };
    if (!names(0, std::byte{0}, extent)) return out;
    const std::uint32_t size = loadLe32(bytes.data() + record::kDataLength);
    if (size == 0 || size > kMaxDirectory ||
        !names(static_cast<std::uint8_t>(bytes[record::kLength]), std::byte{1}, parent))
        return out;
    out.namesItself = true;
    out.size = size;
    return out;
}

void Filesystem::scanRoot() {
    std::vector<BadRegion> gaps;
    const auto extent = readExtent(primaryRootExtent_, primaryRootSize_, "root directory", &gaps);
    // The root's own record says whether the disc has Rock Ridge.
    if (gapMeeting(gaps, 0, 1) != nullptr ||
        gapMeeting(gaps, 0, std::max<std::size_t>(34, static_cast<std::uint8_t>(extent[0]))) != nullptr)
        throw ToolError("filesystem metadata overlaps unreadable source bytes");
    std::uint64_t budget = kContinuationBudget;
    bool first = true;
    bool sign = false;
    // Damaged or unreadable records of the root are the listing's to name; the
    // scan reads the rest.
    const auto record = [&](const Record& r) {
        if (first) {
            first = false;
            if (r.identifierLength != 1 || r.identifier[0] != std::byte{0} || !r.isDirectory())
                throw ToolError("ISO 9660 root directory does not begin with its own record");
            std::size_t k = r.systemUseLength;
            std::size_t spOffset = 0;
            if (k >= 7 && !validSp(r.systemUse, k) && k >= 21 && r.systemUse[6] == std::byte{'X'} &&
                r.systemUse[7] == std::byte{'A'} && validSp(r.systemUse + 14, k - 14)) {
                spOffset = 14;
                k -= 14;
            }
            if (k > 6 && validSp(r.systemUse + spOffset, k)) {
                suspPresent_ = true;
                rootSuspOffset_ = static_cast<std::uint8_t>(spOffset);
                suspSkip_ = static_cast<std::uint8_t>(r.systemUse[spOffset + 6]);
                // The entries before zeros in the root's own field still say
                // whether the disc has Rock Ridge; the root's entries themselves
                // are not listed.
                RockRidge rr;
                try {
                    parseSystemUse(r.systemUse + spOffset, k, rr, budget);
                } catch (const ToolError& e) {
                    if (std::string_view(e.what()) != kZerosInSystemUse) throw;
                }
                sign = rr.sign();
            }
            return;
        }
        if (suspPresent_ && !sign && suspSkip_ < r.systemUseLength) {
            RockRidge rr;
            try {
                parseSystemUse(r.systemUse + suspSkip_, r.systemUseLength - suspSkip_, rr, budget);
            } catch (const CancelledError&) {
                throw;
            } catch (const ToolError&) {
                return;  // one record's damaged entries; its siblings may sign
            }
            sign = rr.sign();
        }
    };
    struct On {
        decltype(record)& visitRecord;
        void visit(const Record& r) { visitRecord(r); }
        void damaged(std::size_t, std::size_t, std::size_t, const char*) {}
        void unreadable(std::size_t, std::size_t, std::size_t) {}
        void recordsEnd(std::size_t, std::size_t) {}
    } on{record};
    walkExtent(extent, volumeSpaceBlocks_, gaps, on);
    if (first) throw ToolError("ISO 9660 root directory does not begin with its own record");
    if (suspPresent_ && sign)
        nameMode_ = kRockRidge;
    else
        nameMode_ = hasJoliet_ ? kJoliet : kPlain;
}

}  // namespace tvn::iso9660
