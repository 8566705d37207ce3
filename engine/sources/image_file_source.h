#pragma once

#include <filesystem>
#include <memory>

#include "sources/block_source.h"
#include "sources/drive_info.h"

namespace tvn {

// Image files (raw, VHD, VHDX, E01) as capture sources: the drive record that
// lets the rest of a capture treat an image like a drive.

// True exactly when the record's bus is "ImageFile".
bool isImageFileSource(const DriveInfo& drive);

// The drive record of an image file: number -1, bus "ImageFile", the absolute
// path, the file name as model, and for a container its logical size, sector
// size, format word, bad regions and recorded metadata. Throws ToolError
// "image file not found: " + path, a sentence saying what else the path is (a
// folder, a FIFO, a device node), "cannot read the image file " + path + the
// reason, "image file is empty or unreadable: " + path, and every refusal of
// the container readers.
DriveInfo describeImageFile(const std::filesystem::path& path);

// Opens the source a drive record names, owned by the caller: for an image file
// its container (which must still have the recorded size and sector size, else
// ToolError "image container geometry changed since source selection") or a raw
// file source with the recorded geometry; for a drive its raw device, with block
// and sector time-outs of 60 s and 10 s.
std::unique_ptr<BlockSource> openDriveSource(const DriveInfo& drive);

}  // namespace tvn
