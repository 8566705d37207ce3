/*
 * Builds a drive record from an image file and later opens the block source that a record names.
 * describeImageFile() first checks the path, then assumes a raw file with 512-byte sectors, and
 * replaces those values if openContainerImage() returns a container. openDriveSource() works from
 * the record alone: a bus other than "ImageFile" leads to the raw device reader, otherwise the
 * container is tried again before falling back to a raw file. The bus string, path and geometry in
 * the record are what link the two steps.
 */
#include "sources/image_file_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "sources/container_image.h"
#include "sources/file_block_source.h"
#include "sources/raw_disk_reader.h"
#include "util/errors.h"
#include "util/text.h"

namespace tvn {

bool isImageFileSource(const DriveInfo& drive) { return drive.bus == "ImageFile"; }

namespace {

// Refuses what is not a readable regular file, saying what it is: a capture
// reads the image more than once, so a pipe or a folder can never serve.
void requireReadableImageFile(const std::filesystem::path& path) {
    const std::string shown = pathToUtf8(path);
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    // status() follows symbolic links, so a link to a regular file is accepted.
    switch (status.type()) {
        case std::filesystem::file_type::regular:
            break;
        case std::filesystem::file_type::directory:
            throw ToolError("the image path is a folder, not an image file: " + shown);
        case std::filesystem::file_type::fifo:
            throw ToolError("the image path is a FIFO (named pipe), not an image file: " + shown +
                            "; save the image to a regular file first");
        case std::filesystem::file_type::block:
        case std::filesystem::file_type::character:
            throw ToolError("the image path is a device node, not an image file: " + shown +
                            "; to image a drive, name it with --drive");
        case std::filesystem::file_type::not_found:
        case std::filesystem::file_type::none:
            // A failed lookup, for example one refused for lack of permission, also lands here; a
            // path that is simply missing gets the shorter text below.
            if (error && error != std::errc::no_such_file_or_directory)
                throw ToolError("cannot read the image file " + shown + ": " + error.message());
            throw ToolError("image file not found: " + shown);
        default:
            throw ToolError("the image path is not a regular file: " + shown);
    }
    // Non-blocking, so a file swapped for a pipe meanwhile cannot hang the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // errno is copied first, since building the message may allocate and change it.
        const int code = errno;
        std::string message = "cannot read the image file " + shown + ": " +
                              std::error_code(code, std::generic_category()).message();
        if (code == EACCES || code == EPERM)
            message += " (imports read the image as the user who runs the command)";
        throw ToolError(message);
    }
    ::close(fd);
}

}  // namespace

DriveInfo describeImageFile(const std::filesystem::path& path) {
    requireReadableImageFile(path);
    std::error_code error;
    const std::uintmax_t length = std::filesystem::file_size(path, error);
    // A length of 0 is refused ahead of the container probe, so an empty file gets this message
    // and no attempt to parse it.
    if (error || length == 0) throw ToolError("image file is empty or unreadable: " + pathToUtf8(path));

    DriveInfo drive;
    // The absolute path keeps the record usable if the working directory changes before
    // openDriveSource() runs; if it cannot be formed, the path stays as given.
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

    // A null result means the file is taken as raw and the defaults above stand. For a container,
    // sizeBytes becomes its logical size, which can differ from the file length.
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
        // The file is opened a second time here and may have been replaced since it was described.
        // With another size or sector size, offsets planned from the record would no longer fit
        // the data.
        if (container->size() != drive.sizeBytes || container->sectorSize() != drive.sectorSize)
            throw ToolError("image container geometry changed since source selection");
        return container;
    }
    // A raw file that shrank fails when a read reaches the missing bytes; bytes it
    // gained beyond the recorded size are never read.
    return std::make_unique<FileBlockSource>(drive.devicePath, drive.sectorSize, drive.sizeBytes);
}

}  // namespace tvn
