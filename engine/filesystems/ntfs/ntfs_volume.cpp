// NTFS boot sector, record geometry, the $MFT bootstrap, the system files read
// at open, and update-sequence fixups of file records.

#include <algorithm>
#include <cstring>
#include <optional>

#include "filesystems/common/gap_read.h"
#include "filesystems/common/read_ahead.h"
#include "filesystems/common/upcase_table.h"
#include "filesystems/ntfs/ntfs_internal.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"

namespace tvn {

using namespace ntfs;

namespace {

constexpr std::uint64_t kMaxMftBitmap = 1'048'576;
constexpr std::uint64_t kMaxClusterBitmap = 67'108'864;
constexpr std::uint64_t kUpcaseBytes = 131'072;
constexpr std::uint64_t kRecordsPerBudgetStep = 100'000;
// The file table is announced at open as far as this: a table of up to about
// 130,000 records of 1 KiB, which an archive's page cache holds beside its
// decoder at default settings. The scan announces the rest as it goes.
constexpr std::uint64_t kTableAheadBytes = 128ull << 20;
// Each announcement asks for no more than this, so that an archive takes all of
// it even with a small budget, and a decoder goes on from one to the next.
constexpr std::uint64_t kAnnouncementBytes = 8ull << 20;

}  // namespace

ntfs::Filesystem::Filesystem(ImageSource& source, const ImageVolume& volume)
    : source_(source), volume_(volume) {
    open();
}

std::vector<std::byte> ntfs::Filesystem::chooseBootSector() {
    if (volume_.length < 512) throw ToolError("NTFS read outside volume");
    std::vector<std::byte> boot;
    std::string fault;
    try {
        boot = source_.read(volume_.offset, 512, false);
        fault = bootFault(boot);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        fault = error.what();
    }
    if (fault.empty()) return boot;
    // The boot sector fails: its backup at the volume's end, then the boot
    // sector's own fields where only its identifier is damaged. Either way the
    // volume is read through something that failed a check on the way, and
    // nothing on it is called intact.
    const std::string failed = "NTFS boot sector fails its checks (" +
                               (boot.empty() ? fault : bootFaultDescription(boot, fault)) + ")";
    const FirstSector first = boot.empty() || hasNtfsOem(boot) ? FirstSector::ntfs
                              : blankSector(boot)              ? FirstSector::blank
                                                               : FirstSector::ntfsFields;
    if (auto backup = findBackupBootSector(source_, volume_.offset, volume_.length, boot, first)) {
        listingIssues_.addVolumeReadThrough(
            failed + "; the volume is read through its backup boot sector at byte " +
                std::to_string(backup->offset) + " of the volume, and no file on it is called intact",
            "read through the NTFS backup boot sector");
        return std::move(backup->bytes);
    }
    if (!boot.empty() && bootFault(boot, false).empty()) {
        listingIssues_.addVolumeReadThrough(
            failed +
                " and no backup boot sector of it could be read; the volume is read through its other "
                "fields, which hold together, and no file on it is called intact",
            "read through an NTFS boot sector whose OEM identifier is damaged");
        return boot;
    }
    throw ToolError(fault + "; no backup boot sector of the volume could be read");
}

void ntfs::Filesystem::open() {
    const auto boot = chooseBootSector();
    const BootFields fields = bootFields(boot);
    const std::uint64_t mftCluster = fields.mftCluster;
    // The volume may declare more sectors than the image holds (its tail was cut
    // off or never read): metadata there fails what needs it, data there is
    // unavailable.
    clusterSize_ = fields.clusterSize();
    totalClusters_ = fields.totalClusters();
    recordSize_ = static_cast<std::uint32_t>(fields.recordSize());

    // Record 0 straight from where the boot sector puts it, then everything else
    // through its own run list. A declared sector count can be large enough for
    // a cluster number below it to overflow as a byte offset.
    constexpr std::uint64_t kMaxOffset = ~std::uint64_t{0};
    const std::uint64_t mftOffset =
        mftCluster > kMaxOffset / clusterSize_ ? kMaxOffset : mftCluster * clusterSize_;
    if (volume_.length < mftOffset || volume_.length - mftOffset < recordSize_) {
        throw ToolError("NTFS read outside volume");
    }
    // A mirror the volume cannot hold is no mirror: record 0's own error stands.
    if (const std::uint64_t mirrorCluster = fields.mirrorCluster;
        mirrorCluster < totalClusters_ && mirrorCluster <= kMaxOffset / clusterSize_)
        mirrorOffset_ = mirrorCluster * clusterSize_;
    std::vector<std::byte> rawRecord0;
    std::vector<std::byte> record0;
    std::vector<Attribute> mftAttributes;
    bool mirrored = false;
    try {
        rawRecord0 = source_.read(volume_.offset + mftOffset, recordSize_, false);
        record0 = rawRecord0;
        fixup(record0);
        mftAttributes = attributes(record0);
        mftData_ = requiredStream(mftAttributes, kData);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        // The table's own error stands when the mirror does not read either.
        try {
            rawRecord0 = mirrorRecord(0, record0);
            mftAttributes = attributes(record0);
            mftData_ = requiredStream(mftAttributes, kData);
            mirrored = true;
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            throw ToolError(error.what());
        }
    }
    if (!mftData_.nonResident || mftData_.size % recordSize_ != 0 ||
        mftData_.initializedSize != mftData_.size || mftData_.size / recordSize_ < 16 ||
        mftData_.size / recordSize_ > kMaxRecords) {
        throw ToolError("NTFS MFT exceeds reader limits or is incomplete");
    }
    recordCount_ = mftData_.size / recordSize_;
    const std::uint64_t budgetSteps = (recordCount_ + kRecordsPerBudgetStep - 1) / kRecordsPerBudgetStep;
    attributeLimit_ = 2'000'000 * budgetSteps;
    runLimit_ = 1'000'000 * budgetSteps;
    nameLimit_ = 400'000 * budgetSteps;

    // A record 0 taken from the mirror stands in for the one the table holds,
    // which is the damaged one.
    if (!mirrored && readStream(mftData_, 0, recordSize_) != rawRecord0) {
        throw ToolError("NTFS MFT bootstrap mapping differs");
    }
    const Stream mftBitmapStream = requiredStream(mftAttributes, kBitmap);
    if (mftBitmapStream.size > kMaxMftBitmap || mftBitmapStream.size < (recordCount_ + 7) / 8) {
        throw ToolError("invalid NTFS MFT bitmap size");
    }
    announceOpenReads(mftBitmapStream);
    // Unreadable parts of either bitmap are taken as in use: the records there
    // are judged by their own in-use flags, the clusters read as data.
    std::vector<BadRegion> unreadable;
    auto mftBitmap = readStream(mftBitmapStream, 0, mftBitmapStream.size, &unreadable);
    std::vector<std::byte> guessed;
    if (!unreadable.empty()) {
        guessed.assign(mftBitmap.size(), std::byte{0});
        markGapsInUse(mftBitmap, unreadable);
        markGapsInUse(guessed, unreadable);
        note(
            "Part of the NTFS file table's bitmap is unreadable; records there were judged by their own "
            "in-use flags.");
    }
    if ((std::to_integer<unsigned>(mftBitmap[0]) & 0x69) != 0x69 ||
        (std::to_integer<unsigned>(mftBitmap[1]) & 0x04) == 0) {
        throw ToolError("NTFS system record not allocated");
    }

    std::vector<std::byte> bytes;
    {
        bool acceptable = false;
        for (const auto& attribute : mirroredRecord(3, bytes)) {
            if (attribute.type != kVolumeInformation) continue;
            const auto value = resident(attribute);
            acceptable = value.size() >= 12 && value[8] == std::byte{3} &&
                         (value[9] == std::byte{0} || value[9] == std::byte{1});
        }
        if (!acceptable) throw ToolError("only NTFS 3.0 and 3.1 are supported");
    }

    // The allocation bitmap is not needed to find a file's bytes, only to
    // check them: a record 6 that does not read leaves every cluster in use,
    // and every file read from clusters unchecked.
    const std::uint64_t bitmapBytes = totalClusters_ / 8 + (totalClusters_ % 8 != 0);
    if (bitmapBytes > kMaxClusterBitmap) throw ToolError("NTFS allocation bitmap exceeds reader limits");
    std::optional<Stream> bitmapStream;
    unreadable.clear();
    try {
        bitmapStream = requiredStream(record(6, bytes), kData);
        if (bitmapStream->size < bitmapBytes || bitmapStream->size > kMaxClusterBitmap)
            throw ToolError("NTFS allocation bitmap exceeds reader limits");
        clusterBitmap_ = readStream(*bitmapStream, 0, bitmapStream->size, &unreadable);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        if (budgetSpent()) throw;
        bitmapStream.reset();
        clusterBitmap_.assign(bitmapBytes, std::byte{0xFF});
        unreadable = {{0, bitmapBytes}};
        uncheckedClusters_ =
            "read without checking its clusters against the NTFS allocation bitmap, whose record cannot be "
            "read";
        note(std::string("The NTFS allocation bitmap (record 6, $Bitmap) cannot be read (") + error.what() +
             "); every cluster was taken as in use, and file data was read without that check.");
    }
    markGapsInUse(clusterBitmap_, unreadable);
    if (bitmapStream && !unreadable.empty())
        note(
            "Part of the NTFS allocation bitmap is unreadable; the clusters it covers were taken as in use.");
    unreadableClusterBitmap_ = std::move(unreadable);

    // The up-case table only compares stream names: one that is damaged or
    // unreadable gives way to the standard mapping.
    std::optional<Stream> upcaseStream;
    try {
        upcaseStream = requiredStream(record(10, bytes), kData);
        if (upcaseStream->size != kUpcaseBytes) throw ToolError("invalid NTFS up-case table size");
        const auto upcase = readStream(*upcaseStream, 0, kUpcaseBytes);
        for (std::size_t k = 0; k < upcase_.size(); ++k) upcase_[k] = loadLe16(upcase.data() + 2 * k);
        for (std::uint16_t k = 0; k < 128; ++k) {
            const std::uint16_t expected = (k >= 'a' && k <= 'z') ? static_cast<std::uint16_t>(k - 32) : k;
            if (upcase_[k] != expected) throw ToolError("invalid NTFS ASCII case mapping");
        }
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        if (budgetSpent()) throw;
        upcaseStream.reset();
        upcase_ = standardUpcaseTable();
        note(std::string("The NTFS up-case table is damaged (") + error.what() +
             "); the standard mapping was used.");
    }

    // The allocation bitmap is a hint here: the table was found through record 0.
    bool allocated = checkSystemAllocation(mftData_) && checkSystemAllocation(mftBitmapStream);
    if (bitmapStream) allocated = allocated && checkSystemAllocation(*bitmapStream);
    if (upcaseStream) allocated = allocated && checkSystemAllocation(*upcaseStream);
    if (!allocated) note("The NTFS allocation bitmap marks clusters of system metadata free.");

    // Every file's record is found through record 0's run list: taken from the
    // mirror alone, or disagreeing with a mirror copy that checks out, it is not
    // confirmed, and nothing read through it is called intact.
    if (mirrored)
        tableUnverified_ =
            "the NTFS file table mirror's copy of record 0, as the table's own fails its checks";
    else if (mirrorDisagrees(record0))
        tableUnverified_ = "an NTFS file table record 0 that disagrees with its mirror copy";
    if (!tableUnverified_.empty()) listingIssues_.addUnverifiedEntry("", tableUnverified_);

    scanFileTable(mftBitmap, guessed);
}

void ntfs::Filesystem::announceOpenReads(const Stream& mftBitmap) {
    // The open reads the system files, then the file table in order. Read on
    // demand, each read far ahead of the last decodes everything between (in
    // a volume made by mkntfs, the file data that lies between the table and
    // $Bitmap), and an archive keeps what it passes over while it has room:
    // memory faulted in for bytes no one reads. Announced in image order, they
    // are decoded once and only they are kept.
    std::vector<BadRegion> ranges;
    appendImageRanges(mftData_, std::min(mftData_.size, kTableAheadBytes), ranges);
    appendImageRanges(mftBitmap, std::min(mftBitmap.size, kMaxMftBitmap), ranges);
    // Record 0's copy in the mirror, which confirms it (mkntfs puts the mirror
    // in the middle of the volume).
    if (mirrorOffset_ && *mirrorOffset_ <= volume_.length && volume_.length - *mirrorOffset_ >= recordSize_)
        ranges.push_back({volume_.offset + *mirrorOffset_, recordSize_});
    // Records 6 and 10 lie beside record 0. One that does not parse is left to
    // the open, which reports it in its own order.
    for (const auto& wanted : {std::pair{6u, kMaxClusterBitmap}, std::pair{10u, kUpcaseBytes}}) {
        unlessDamaged([&] {
            std::vector<std::byte> bytes;
            const Stream system = requiredStream(record(wanted.first, bytes), kData);
            appendImageRanges(system, std::min(system.size, wanted.second), ranges);
        });
    }
    std::vector<BadRegion> announced;
    unlessDamaged([&] { announced = unionAllocatedRanges(std::move(ranges)); });
    std::vector<BadRegion> batch;
    std::uint64_t batchBytes = 0;
    for (BadRegion range : announced) {
        while (range.length != 0) {
            const std::uint64_t take = std::min(range.length, kAnnouncementBytes - batchBytes);
            batch.push_back({range.offset, take});
            batchBytes += take;
            range.offset += take;
            range.length -= take;
            if (batchBytes == kAnnouncementBytes) {
                source_.willRead(batch);
                batch.clear();
                batchBytes = 0;
            }
        }
    }
    if (!batch.empty()) source_.willRead(batch);
}

void ntfs::Filesystem::appendImageRanges(const Stream& stream, std::uint64_t length,
                                         std::vector<BadRegion>& out) const {
    if (!stream.nonResident) return;
    for (const Run& run : stream.runs) {
        if (run.fileOffset >= length) break;
        if (run.sparse || run.volumeOffset >= volume_.length) continue;
        const std::uint64_t bytes =
            std::min({run.length, length - run.fileOffset, volume_.length - run.volumeOffset});
        out.push_back({volume_.offset + run.volumeOffset, bytes});
    }
}

void ntfs::Filesystem::fixup(std::span<std::byte> record) const {
    if (record.size() != recordSize_) throw ToolError("invalid NTFS file record signature");
    fixupBlock(record, "FILE", 42);
}

void ntfs::Filesystem::fixupBlock(std::span<std::byte> record, const char* signature,
                                  std::uint32_t firstArrayOffset) const {
    applyUpdateSequence(record, signature, firstArrayOffset);
}

std::vector<std::byte> ntfs::Filesystem::readMirror(std::uint32_t number, std::vector<std::byte>& bytes) {
    if (!mirrorOffset_ || *mirrorOffset_ > volume_.length) throw ToolError("NTFS read outside volume");
    const std::uint64_t at = *mirrorOffset_ + std::uint64_t{number} * recordSize_;
    if (at > volume_.length || volume_.length - at < recordSize_) throw ToolError("NTFS read outside volume");
    auto raw = source_.read(volume_.offset + at, recordSize_, false);
    bytes = raw;
    fixup(bytes);
    return raw;
}

std::vector<std::byte> ntfs::Filesystem::mirrorRecord(std::uint32_t number, std::vector<std::byte>& bytes) {
    auto raw = readMirror(number, bytes);
    note("The NTFS file table mirror stood in for a damaged system record.");
    return raw;
}

bool ntfs::Filesystem::mirrorDisagrees(const std::vector<std::byte>& record0) {
    std::vector<std::byte> copy;
    try {
        readMirror(0, copy);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        // A mirror that is unreadable or damaged itself is no second copy to
        // disagree: the table's record 0 passed its own checks.
        return false;
    }
    // The bytes in use, fixed up; record 0 was checked to keep them inside it.
    const std::uint32_t inUse = loadLe32(record0.data() + record::kBytesInUse);
    return loadLe32(copy.data() + record::kBytesInUse) != inUse ||
           std::memcmp(copy.data(), record0.data(), inUse) != 0;
}

std::vector<ntfs::Attribute> ntfs::Filesystem::mirroredRecord(std::uint32_t number,
                                                              std::vector<std::byte>& bytes) {
    try {
        return record(number, bytes);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        // The mirror holds the first four records; the table's own error stands
        // when the mirror does not read either.
        try {
            mirrorRecord(number, bytes);
            return attributes(bytes);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            throw ToolError(error.what());
        }
    }
}

std::vector<ntfs::Attribute> ntfs::Filesystem::record(std::uint32_t number, std::vector<std::byte>& bytes) {
    bytes = readStream(mftData_, std::uint64_t{number} * recordSize_, recordSize_);
    fixup(bytes);
    return attributes(bytes);
}

}  // namespace tvn
