#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/file_descriptor.h"

namespace tvn {

// The loop devices of the mount layer. Devices are opened by their names in
// /dev with root's rights: /dev is the kernel's own device folder, which only
// root can change, so such a name leads nowhere else.

// Attaches a read-only loop device over the open image (a window of it when
// sizeLimit is not 0), with the kernel's partition scan when asked. imagePath
// is what the device records as its file name. Returns the device's path
// (/dev/loopN). Throws ToolError.
std::string attachLoop(int imageFd, const std::string& imagePath, std::uint64_t offset,
                       std::uint64_t sizeLimit, bool partscan);

// Detaches the loop device (a device already detached is no error). Throws ToolError.
void detachLoop(const std::string& device);

// A loop device held open, by its kernel name (loop3).
struct HeldLoop {
    std::string name;
    FileDescriptor fd;
};

// Every attached loop device whose backing file is the file described by
// `image` (its device and inode numbers, as the kernel reports them for the
// device), in name order, each held open.
std::vector<HeldLoop> loopsReading(const struct stat& image);

// Detaches a held loop device; throws ToolError naming it.
void detachHeldLoop(const HeldLoop& loop);

// The path the kernel shows for the file behind a loop device (kernel name);
// empty when the device is not a loop device or not attached.
std::filesystem::path loopBackingFile(const std::string& name);

// The partition devices the kernel made for a whole device, in name order.
std::vector<std::string> kernelPartitions(const std::string& name);

// Where a partition of a whole device starts, in bytes; all ones when unknown.
std::uint64_t partitionStartBytes(const std::string& whole, const std::string& part);

// "loop3" for "loop3p1" and for "loop3"; empty for a name that is neither.
std::string wholeLoopName(const std::string& name);

}  // namespace tvn
