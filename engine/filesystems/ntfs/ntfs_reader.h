#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "filesystems/ntfs/ntfs_internal.h"
#include "filesystems/reader.h"

namespace tvn {

// Read-only NTFS 3.0/3.1 reader. The whole file table is read once while the
// reader is constructed; afterwards browsing answers from the in-memory model
// (per record: names, stream runs, reason it cannot be extracted). Directories
// are rebuilt from the parent references of file names; the $I30 indexes and the
// $LogFile are never read. Every inconsistency in needed metadata refuses the
// whole volume.
class NtfsReader : public FilesystemReader {
public:
    NtfsReader(ImageSource& source, const ImageVolume& volume);
    ~NtfsReader() override;

    ImageFile find(const std::string& path) override;
    std::vector<ImageFile> list(const ImageFile& directory) override;
    FileLayout layout(const ImageFile& file) override;
    std::vector<ImageFile> namedStreams(const ImageFile& file) override;
    std::vector<BadRegion> allocatedRanges() override;
    std::string name() const override;
    std::vector<ReceiptField> receiptFields(const ImageFile& file) const override;
    std::string browseNote() const override;

    // Largest file table the reader opens: its index (not the records' bytes) is
    // kept in memory, about 150 bytes per record.
    static constexpr std::uint64_t kMaxRecords = 4'194'304;

    std::uint64_t clusterSize() const { return clusterSize_; }
    std::uint32_t recordSize() const { return recordSize_; }
    std::uint64_t recordCount() const { return recordCount_; }

private:
    using Attribute = ntfs::Attribute;
    using Run = ntfs::Run;
    using Stream = ntfs::Stream;
    using Node = ntfs::Node;
    using Child = ntfs::Child;

    // Volume and records.
    void open();
    void fixup(std::span<std::byte> record) const;
    std::vector<Attribute> record(std::uint32_t number, std::vector<std::byte>& bytes);
    std::vector<Attribute> attributes(std::span<const std::byte> record);

    // Attributes, runs and streams.
    static std::vector<std::byte> resident(const Attribute& attribute);
    Stream requiredStream(const std::vector<Attribute>& attributes, std::uint32_t type);
    Stream stream(const Attribute& attribute, bool keepResidentBytes = true);
    std::vector<std::byte> readStream(const Stream& stream, std::uint64_t offset, std::uint64_t length);
    void checkSystemAllocation(const Stream& stream) const;
    bool clusterInUse(std::uint64_t cluster) const;

    // File table and directories.
    void scanFileTable(const std::vector<std::byte>& mftBitmap);
    void scanRecord(std::uint32_t number, std::span<std::byte> bytes,
                    std::vector<std::pair<std::uint32_t, std::uint64_t>>& extensions);
    const Node& node(std::uint64_t id) const;
    std::string utf16(std::u16string_view units) const;
    std::u16string upcased(std::u16string_view units) const;

    ImageSource& source_;
    ImageVolume volume_;
    std::uint64_t clusterSize_ = 0;
    std::uint64_t totalClusters_ = 0;
    std::uint64_t recordCount_ = 0;
    std::uint32_t recordSize_ = 0;
    Stream mftData_;
    std::vector<std::byte> clusterBitmap_;
    std::array<std::uint16_t, 65536> upcase_{};
    std::vector<std::uint32_t> nodeIndex_;  // by record number: 0 absent, else index + 1 into nodes_
    std::vector<Node> nodes_;
    std::unordered_map<std::uint32_t, std::vector<Child>> children_;
    std::uint64_t attributeCount_ = 0;
    std::uint64_t nameCount_ = 0;
    std::uint64_t runCount_ = 0;
    // Budgets for the whole open; they grow with the size of the file table.
    std::uint64_t attributeLimit_ = 2'000'000;
    std::uint64_t nameLimit_ = 400'000;
    std::uint64_t runLimit_ = 1'000'000;
};

}  // namespace tvn
