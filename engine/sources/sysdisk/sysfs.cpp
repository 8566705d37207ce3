/*
 * Turns kernel names, device paths, device numbers and folders into BlockNode values, and reads
 * the small attributes that sysfs publishes. Each lookup builds a path below the given Roots and
 * ends in nodeFromFolder, which resolves links and adds the whole disk; a device path first
 * becomes a kernel name through kernelNameFromDevicePath. The attribute readers stack on
 * readBoundedFile, each adding one step of clean-up. Filesystem failures come back as an empty
 * optional, text or list, or as false, so the caller decides what an absent value means.
 */
#include "sources/sysdisk/sysfs.h"

#include <algorithm>
#include <climits>
#include <system_error>

#include "util/number_text.h"
#include "util/read_only_file.h"

namespace tvn::sysdisk {

namespace {

namespace fs = std::filesystem;

// Bounds the memory one attribute can take; longer content is cut at this size, not refused.
constexpr std::size_t kMaxAttributeBytes = 64 * 1024;

std::optional<fs::path> canonicalPath(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return resolved;
}

// A canonical sysfs folder of a block device, completed with its whole disk.
std::optional<BlockNode> nodeFromFolder(const fs::path& folder) {
    // Entries of class/block, dev/block, slaves and holders are links. The parent_path step below
    // gives the disk only on the real folder, so the link is resolved first. The "dev" file marks
    // a block device's folder.
    const auto resolved = canonicalPath(folder);
    if (!resolved || !pathExists(*resolved / "dev")) return std::nullopt;
    BlockNode node;
    node.name = resolved->filename().string();
    node.path = *resolved;
    node.isPartition = pathExists(*resolved / "partition");
    if (node.isPartition) {
        // A partition's real folder lies directly inside its disk's: .../block/sda/sda1 gives the
        // whole name sda.
        node.wholePath = resolved->parent_path();
        node.wholeName = node.wholePath.filename().string();
    } else {
        node.wholePath = node.path;
        node.wholeName = node.name;
    }
    return node;
}

// Keeps a name to a single path component, so that appending it to class/block cannot lead to
// another folder.
bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The part of a path inside the device folder, or none.
std::optional<std::string> relativeToDevFolder(const fs::path& path, const fs::path& devRoot) {
    // Folds "." and ".." by text alone, without following links: /dev/../etc/x becomes /etc/x and
    // counts as outside.
    const std::string full = path.lexically_normal().string();
    std::string root = devRoot.lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The slash must follow the root directly, so /devices/x is not inside /dev, and /dev/ itself
    // gives none. /dev/mapper/root gives mapper/root.
    if (full.size() <= root.size() + 1 || full.compare(0, root.size(), root) != 0 || full[root.size()] != '/')
        return std::nullopt;
    return full.substr(root.size() + 1);
}

std::string slashesToBangs(std::string text) {
    std::replace(text.begin(), text.end(), '/', '!');
    return text;
}

}  // namespace

bool pathExists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

std::string trimSpaces(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\0')) --end;
    std::size_t begin = 0;
    while (begin < end && text[begin] == ' ') ++begin;
    return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> readBinaryAttribute(const fs::path& file) {
    return readBoundedFile(file, kMaxAttributeBytes);
}

std::optional<std::string> readBoundedFile(const fs::path& file, std::size_t maxBytes) {
    BoundedFileRead read =
        readFileBounded(file, maxBytes, ReadOnlyFile::Links::follow, BeyondLimit::keepFirst);
    if (!read.ok()) return std::nullopt;
    return std::move(read.bytes);
}

std::optional<std::string> readAttribute(const fs::path& file) {
    auto text = readBinaryAttribute(file);
    // An empty attribute stays an empty text, distinct from the none of an unreadable file.
    if (text && !text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

std::string readTrimmed(const fs::path& file) {
    const auto text = readAttribute(file);
    return text ? trimSpaces(*text) : std::string();
}

std::optional<std::uint64_t> readUnsigned(const fs::path& file) {
    const auto text = readAttribute(file);
    if (!text) return std::nullopt;
    // A view into text, which therefore has to outlive the parsing. " 512 " is parsed as 512.
    std::string_view digits = *text;
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\n')) digits.remove_suffix(1);
    while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
    return parseDecimal(digits);
}

std::string linkTargetName(const fs::path& link) {
    std::error_code ec;
    // Reads the link's own text, so the target need not exist: ../../../bus/usb gives usb.
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return {};
    return target.filename().string();
}

std::optional<BlockNode> blockNodeAtFolder(const fs::path& folder) { return nodeFromFolder(folder); }

std::optional<BlockNode> blockNodeByName(std::string_view name, const Roots& roots) {
    if (!isPlainName(name)) return std::nullopt;
    return nodeFromFolder(roots.sys / "class" / "block" / std::string(name));
}

std::optional<BlockNode> blockNodeByDevNumber(unsigned major, unsigned minor, const Roots& roots) {
    return nodeFromFolder(roots.sys / "dev" / "block" /
                          (std::to_string(major) + ":" + std::to_string(minor)));
}

std::string kernelNameFromDevicePath(std::string_view devicePath, const Roots& roots) {
    const fs::path path(devicePath);
    if (path.is_relative()) return std::string(devicePath);
    const auto relative = relativeToDevFolder(path, roots.dev);
    if (!relative) return std::string(devicePath);
    // Links such as mapper or by-id names point at the kernel's own node; a path
    // that does not resolve keeps its own spelling.
    if (const auto resolved = canonicalPath(path)) {
        // The resolved path has no links left, so it must be compared with a device folder
        // resolved the same way. /dev/mapper/data pointing to ../dm-0 gives dm-0.
        const auto devCanonical = canonicalPath(roots.dev);
        if (devCanonical) {
            if (const auto inside = relativeToDevFolder(*resolved, *devCanonical))
                return slashesToBangs(*inside);
        }
    }
    // Reached when the path does not resolve or leads out of the device folder: /dev/cciss/c0d0
    // becomes cciss!c0d0.
    return slashesToBangs(*relative);
}

std::optional<BlockNode> blockNodeFromDevicePath(std::string_view devicePath, const Roots& roots) {
    if (devicePath.empty()) return std::nullopt;
    if (devicePath.front() != '/') return blockNodeByName(devicePath, roots);
    // kernelNameFromDevicePath would return an outside path unchanged, so it is turned away here.
    if (!relativeToDevFolder(fs::path(devicePath), roots.dev)) return std::nullopt;
    return blockNodeByName(kernelNameFromDevicePath(devicePath, roots), roots);
}

fs::path devicePathForName(std::string_view kernelName, const Roots& roots) {
    std::string relative(kernelName);
    std::replace(relative.begin(), relative.end(), '!', '/');
    return roots.dev / relative;
}

std::optional<std::vector<std::string>> listFolderNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        // Callers read an empty list as "nothing there" and none as "not known"; the slave and
        // holder walks depend on the difference.
        if (ec == std::errc::no_such_file_or_directory) return names;
        return std::nullopt;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        names.push_back(it->path().filename().string());
    }
    // A failed increment makes the iterator equal to end and leaves the loop, so the error has to
    // be checked again here. Otherwise a partial list would pass as a full one.
    if (ec) return std::nullopt;
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<BlockNode> partitionsOf(const BlockNode& wholeDisk) {
    std::vector<BlockNode> partitions;
    const auto names = listFolderNames(wholeDisk.wholePath);
    if (!names) return partitions;
    for (const auto& name : *names) {
        const fs::path folder = wholeDisk.wholePath / name;
        // The disk's folder also holds others, such as queue and holders. Names arrive in text
        // order, so sda10 comes before sda2.
        if (!pathExists(folder / "partition")) continue;
        if (auto node = nodeFromFolder(folder)) partitions.push_back(std::move(*node));
    }
    return partitions;
}

std::vector<fs::path> deviceAncestors(const fs::path& folder) {
    std::vector<fs::path> ancestors;
    const auto resolved = canonicalPath(folder);
    if (!resolved) return ancestors;
    // Stop at the "devices" folder of the sysfs mount the path lives in.
    fs::path current = resolved->parent_path();
    while (!current.empty() && current != current.root_path()) {
        // The name alone could also belong to a folder further down; the block and dev folders
        // beside it confirm the top of the sysfs tree.
        if (current.filename() == "devices" && pathExists(current.parent_path() / "block") &&
            pathExists(current.parent_path() / "dev"))
            break;
        ancestors.push_back(current);
        current = current.parent_path();
    }
    return ancestors;
}

std::optional<std::int32_t> readDiskSequence(const fs::path& wholeDiskFolder) {
    const auto value = readUnsigned(wholeDiskFolder / "diskseq");
    // A value that does not fit is treated as unpublished, since the cast would otherwise change
    // the number.
    if (!value || *value > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

}  // namespace tvn::sysdisk
