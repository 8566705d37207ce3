#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "filesystems/apfs/apfs_internal.h"
#include "filesystems/reader.h"

namespace tvn {

// Reads an Apple File System container, strictly read-only: the newest checkpoint
// that validates, objects checked by checksum, type and identifier, virtual
// identifiers resolved through the object maps at that checkpoint. The root lists
// one folder per volume; snapshots are never read. Every field is checked against
// the container's bounds before use. One thread at a time.
class ApfsReader : public FilesystemReader {
public:
    using Bytes = apfs::Bytes;
    using NodeView = apfs::NodeView;
    using Entry = apfs::Entry;
    using OmapValue = apfs::OmapValue;
    using Volume = apfs::Volume;
    using Inode = apfs::Inode;
    using Xattr = apfs::Xattr;
    using ChunkInfo = apfs::ChunkInfo;

    // Throws ToolError with the reader's fixed texts when the container cannot be read.
    ApfsReader(ImageSource& source, const ImageVolume& volume);

    ImageFile find(const std::string& path) override;
    std::vector<ImageFile> list(const ImageFile& directory) override;
    FileLayout layout(const ImageFile& file) override;
    std::vector<ImageFile> namedStreams(const ImageFile& file) override;
    std::vector<BadRegion> allocatedRanges() override;
    std::string name() const override { return "APFS"; }
    std::vector<ReceiptField> receiptFields(const ImageFile& file) const override;
    std::string browseNote() const override;

    // The container layer below the interface (blocks, objects, B-tree nodes,
    // object maps, the space manager) and the volume layer (trees, inodes,
    // attributes), shared by the reader's files. Each throws ToolError with the
    // reader's fixed texts.
    std::vector<std::byte> readBlocks(std::uint64_t block, std::uint32_t count);
    // One validated block; an identifier of 0 skips the identifier test.
    Bytes object(std::uint64_t address, std::uint32_t kind, std::uint64_t identifier);
    NodeView view(Bytes node, std::uint32_t subtype, bool isRoot, std::uint32_t fixedKeySize,
                  std::uint32_t fixedValueSize) const;
    Entry entry(const NodeView& node, std::uint32_t index) const;
    OmapValue omapLookup(std::uint64_t treeRoot, std::uint64_t identifier);

    const Volume& volumeOf(std::uint64_t id, std::uint64_t& inodeNumber) const;
    void fsRange(const Volume& volume, std::uint64_t identifier, std::uint32_t kind,
                 const std::function<void(const Entry&)>& callback);
    const Inode& inode(const Volume& volume, std::uint64_t number);
    bool findXattr(const Volume& volume, std::uint64_t inodeNumber, std::string_view attribute, Xattr& out);
    std::uint32_t decmpfs(const Volume& volume, std::uint64_t inodeNumber, Xattr& attribute,
                          std::uint64_t& uncompressedSize);

    FileLayout mapStream(const Volume& volume, std::uint64_t streamId, std::uint64_t size, bool sparse);
    static FileLayout unavailableWhole(std::uint64_t size, const std::string& detail);

    void loadSpaceman();
    ChunkInfo chunkInfo(std::uint64_t chunk);
    Bytes rawBlock(std::uint64_t block);

    std::uint32_t blockSize() const { return blockSize_; }
    std::uint64_t blockCount() const { return blockCount_; }
    std::uint64_t checkpointTransaction() const { return checkpointXid_; }
    bool fellBack() const { return fellBack_; }
    const std::vector<Volume>& volumes() const { return volumes_; }
    const std::vector<std::uint64_t>& checkpointMaps() const { return checkpointMaps_; }

private:
    struct Candidate {
        std::uint64_t xid = 0;
        std::uint32_t position = 0;  // descriptorBlocks_ stands for block 0
        std::vector<std::byte> superblock;
    };
    struct DescriptorBlock {
        bool valid = false;
        bool map = false;
        bool last = false;
        bool superblock = false;
        std::uint64_t xid = 0;
    };
    enum class MapTest { allocated, free };

    void chooseCheckpoint(const std::vector<std::byte>& block0);
    void adopt(const std::vector<std::byte>& superblock);
    bool ringValidates(const Candidate& candidate, const std::vector<DescriptorBlock>& area,
                       std::vector<std::uint64_t>& maps) const;
    void readVolumeTable();
    void readVolume(Volume& volume);
    std::vector<ImageFile> listRoot();
    std::vector<ImageFile> listDirectory(const ImageFile& directory);
    ImageFile entryFor(const Volume& volume, std::uint64_t inodeNumber, bool recordIsDirectory,
                       std::string path);
    // A symbolic link's size: the length of its target, without the NUL.
    std::uint64_t symlinkTargetLength(const Volume& volume, std::uint64_t inodeNumber);
    FileLayout compressedLayout(const Volume& volume, const Inode& inode, std::uint64_t size);
    FileLayout inlineCompressed(const Volume& volume, const Xattr& decmpfsAttribute, std::uint64_t size);
    FileLayout forkCompressed(const Volume& volume, std::uint64_t inodeNumber, std::uint64_t size);

    ImageSource& source_;
    ImageVolume volume_;
    std::uint32_t blockSize_ = 0;
    std::uint64_t blockCount_ = 0;
    std::uint64_t checkpointXid_ = 0;
    std::uint64_t descriptorBase_ = 0;
    std::uint32_t descriptorBlocks_ = 0;
    std::uint64_t dataBase_ = 0;
    std::uint32_t dataBlocks_ = 0;
    std::uint64_t omapRoot_ = 0;
    std::vector<std::byte> superblock_;
    std::vector<std::uint64_t> checkpointMaps_;
    bool fellBack_ = false;

    std::unordered_map<std::uint64_t, Bytes> objects_;
    std::deque<std::uint64_t> objectOrder_;
    std::uint64_t objectBytes_ = 0;

    std::vector<Volume> volumes_;
    std::unordered_map<std::uint64_t, Inode> inodes_;

    // Space manager.
    bool smAttempted_ = false;
    bool smAvailable_ = false;
    std::string smError_;
    std::uint32_t blocksPerChunk_ = 0;
    std::uint32_t chunksPerInfoBlock_ = 0;
    std::uint32_t infoBlocksPerAddressBlock_ = 0;
    std::uint32_t infoBlockCount_ = 0;
    std::uint64_t chunkCount_ = 0;
    bool hasAddressBlocks_ = false;
    std::vector<std::uint64_t> addressTable_;
    std::map<std::uint64_t, Bytes> bitmaps_;
};

}  // namespace tvn
