#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "sources/block_source.h"

namespace tvn {

// A raw image file read as a source. The sector size and size are the opener's;
// neither is checked against the file, so a file that shrank fails when a read
// reaches the missing part and bytes beyond the size are never read.
class FileBlockSource final : public BlockSource {
public:
    // Throws ToolError "cannot open image file: " + path.
    FileBlockSource(const std::filesystem::path& path, std::uint32_t sectorSize, std::uint64_t size);
    ~FileBlockSource() override;
    FileBlockSource(const FileBlockSource&) = delete;
    FileBlockSource& operator=(const FileBlockSource&) = delete;

    // A block that cannot be positioned is zero-filled and recorded; a file that
    // ends early or fails to read throws DeviceDisconnectedError, position unchanged.
    std::uint64_t read(void* buffer, std::uint64_t length) override;
    // The time-out is ignored; the length need not be whole sectors.
    RawReadResult readAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                         std::uint32_t timeoutMs) override;
    void seekTo(std::uint64_t offset) override;
    std::uint64_t position() const override { return position_; }
    std::uint64_t size() const override { return size_; }
    std::uint32_t sectorSize() const override { return sectorSize_; }
    const std::vector<BadRegion>& badRegions() const override { return badRegions_; }
    std::uint64_t badBytes() const override { return badBytes_; }

private:
    int fd_ = -1;
    std::uint32_t sectorSize_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::vector<BadRegion> badRegions_;
    std::uint64_t badBytes_ = 0;
};

}  // namespace tvn
