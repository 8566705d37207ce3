#include "sources/image_file_source.h"

#include <system_error>

#include "sources/container_image.h"
#include "sources/file_block_source.h"
#include "sources/raw_disk_reader.h"
#include "util/errors.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {

bool isImageFileSource(const DriveInfo& drive) { return drive.bus == "ImageFile"; }

DriveInfo describeImageFile(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (error && error != std::errc::no_such_file_or_directory)
        throw ToolError("cannot reach image file " + pathToUtf8(path) + ": " +
                        describeSystemError(static_cast<unsigned>(error.value())));
    if (!std::filesystem::is_regular_file(status))
        throw ToolError("image file not found: " + pathToUtf8(path));
    const std::uintmax_t length = std::filesystem::file_size(path, error);
    if (error || length == 0) throw ToolError("image file is empty or unreadable: " + pathToUtf8(path));

    DriveInfo drive;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) absolute = path;
    drive.number = -1;
    drive.devicePath = absolute;
    drive.model = displayText(pathToUtf8(path.filename()));
    drive.bus = "ImageFile";
    drive.sizeBytes = length;
    drive.sectorSize = 512;
    drive.mediaKind = MediaKind::unknown;
    drive.containerFormat = "raw";

    if (const std::unique_ptr<BlockSource> container = openContainerImage(absolute)) {
        drive.sizeBytes = container->size();
        drive.sectorSize = container->sectorSize();
        drive.badRegions = container->badRegions();
        drive.containerFormat = containerImageFormat(*container);
        ContainerMetadata m = containerImageMetadata(*container);
        drive.diskUuid = std::move(m.diskUuid);
        drive.creator = std::move(m.creator);
        drive.physicalSectorSize = m.physicalSectorSize;
        drive.sourceMd5 = std::move(m.sourceMd5);
        drive.sourceSha1 = std::move(m.sourceSha1);
        drive.caseNumber = std::move(m.caseNumber);
        drive.evidenceNumber = std::move(m.evidenceNumber);
        drive.examiner = std::move(m.examiner);
        drive.description = std::move(m.description);
        drive.acquiredDate = std::move(m.acquiredDate);
    }
    return drive;
}

std::unique_ptr<BlockSource> openDriveSource(const DriveInfo& drive) {
    constexpr std::uint32_t kBlockTimeoutMs = 60000;
    constexpr std::uint32_t kSectorTimeoutMs = 10000;
    if (!isImageFileSource(drive))
        return std::make_unique<RawDiskReader>(drive.devicePath, drive.sectorSize, drive.sizeBytes,
                                               kBlockTimeoutMs, kSectorTimeoutMs);
    if (std::unique_ptr<BlockSource> container = openContainerImage(drive.devicePath)) {
        if (container->size() != drive.sizeBytes || container->sectorSize() != drive.sectorSize)
            throw ToolError("image container geometry changed since source selection");
        return container;
    }
    // A raw file that shrank fails when a read reaches the missing bytes; bytes it
    // gained beyond the recorded size are never read.
    return std::make_unique<FileBlockSource>(drive.devicePath, drive.sectorSize, drive.sizeBytes);
}

}  // namespace tvn
