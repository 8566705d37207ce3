#include "sources/sysdisk/mount_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "util/number_text.h"

namespace tvn::sysdisk {

namespace {

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        if (pos >= line.size()) break;
        std::size_t end = pos;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        fields.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes blanks, tabs, line feeds and backslashes in paths as a
// backslash and three octal digits.
std::string decodeOctalEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && isOctal(text[i + 1]) && isOctal(text[i + 2]) &&
            isOctal(text[i + 3])) {
            out.push_back(
                static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool parseDevNumber(std::string_view text, unsigned& major, unsigned& minor) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::optional<std::uint64_t> a = parseDecimal(text.substr(0, colon), UINT32_MAX);
    const std::optional<std::uint64_t> b = parseDecimal(text.substr(colon + 1), UINT32_MAX);
    if (!a || !b) return false;
    major = static_cast<unsigned>(*a);
    minor = static_cast<unsigned>(*b);
    return true;
}

template <typename LineFn>
void forEachLine(std::string_view text, LineFn fn) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        fn(text.substr(pos, end - pos));
        pos = end + 1;
    }
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
    std::vector<MountEntry> entries;
    forEachLine(text, [&](std::string_view line) {
        const auto fields = splitFields(line);
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        if (fields.size() < 6 || separator + 1 >= fields.size()) return;
        MountEntry entry;
        const std::optional<std::uint64_t> id = parseDecimal(fields[0]);
        if (!id || !parseDevNumber(fields[2], entry.major, entry.minor)) return;
        entry.mountId = *id;
        entry.mountPoint = decodeOctalEscapes(fields[4]);
        entry.filesystemType = decodeOctalEscapes(fields[separator + 1]);
        if (separator + 2 < fields.size()) entry.source = decodeOctalEscapes(fields[separator + 2]);
        entries.push_back(std::move(entry));
    });
    return entries;
}

namespace {

// The kernel's tables grow with every mount (hosts with many containers pass
// 64 KiB easily); one past the bound means the table cannot be read whole.
std::optional<std::string> readKernelTable(const std::filesystem::path& file) {
    constexpr std::size_t kMaxTableBytes = 64u << 20;
    auto text = readBoundedFile(file, kMaxTableBytes + 1);
    if (text && text->size() > kMaxTableBytes) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::vector<MountEntry>> readMountTable(const Roots& roots) {
    const auto text = readKernelTable(roots.mountinfo);
    if (!text) return std::nullopt;
    return parseMountInfo(*text);
}

std::vector<std::string> parseSwaps(std::string_view text) {
    std::vector<std::string> names;
    bool header = true;
    forEachLine(text, [&](std::string_view line) {
        if (header) {
            header = false;
            return;
        }
        const auto fields = splitFields(line);
        if (!fields.empty()) names.push_back(decodeOctalEscapes(fields[0]));
    });
    return names;
}

std::optional<std::vector<std::string>> readSwapAreas(const Roots& roots) {
    const auto text = readKernelTable(roots.swaps);
    if (!text) return std::nullopt;
    return parseSwaps(*text);
}

std::optional<BlockNode> mountedBlockNode(const MountEntry& entry, const Roots& roots) {
    if (entry.major != 0) {
        if (auto node = blockNodeByDevNumber(entry.major, entry.minor, roots)) return node;
    }
    if (entry.source.empty() || entry.source.front() != '/') return std::nullopt;
    return blockNodeFromDevicePath(entry.source, roots);
}

std::string MountPointEntry::throughFolder() const {
    return "/proc/self/fd/" + std::to_string(folder.get()) + "/" + name;
}

std::optional<MountPointEntry> openMountPointFolder(const std::string& mountPoint) {
    const std::filesystem::path path(mountPoint);
    if (!path.is_absolute()) {
        errno = EINVAL;
        return std::nullopt;
    }
    MountPointEntry entry;
    entry.folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!entry.folder.isOpen()) return std::nullopt;
    const std::filesystem::path relative = path.relative_path();
    std::filesystem::path parent = relative.parent_path();
    entry.name = relative.filename().native();
    if (entry.name.empty()) entry.name = ".";
    for (const std::filesystem::path& part : parent) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            errno = EINVAL;
            return std::nullopt;
        }
        FileDescriptor next(
            ::openat(entry.folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.isOpen()) return std::nullopt;
        entry.folder = std::move(next);
    }
    return entry;
}

namespace {

bool isRootOfMountAt(int folderFd, const char* name, int flags, const MountEntry& entry) {
    struct statx status {};
    if (::statx(folderFd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID | STATX_TYPE,
                &status) != 0)
        return false;
    errno = 0;
    if ((status.stx_mask & STATX_MNT_ID) == 0 || status.stx_mnt_id != entry.mountId) return false;
    if ((status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
        (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0)
        return false;
    // Block-device filesystems show their device number at their root; btrfs
    // subvolumes show anonymous numbers that differ from the table's.
    return entry.major == 0 || (status.stx_dev_major == entry.major && status.stx_dev_minor == entry.minor);
}

}  // namespace

bool isRootOfMount(const MountPointEntry& point, const MountEntry& entry) {
    return isRootOfMountAt(point.folder.get(), point.name.c_str(), 0, entry);
}

bool isRootOfMount(int folderFd, const MountEntry& entry) {
    return isRootOfMountAt(folderFd, "", AT_EMPTY_PATH, entry);
}

bool isNetworkFilesystemType(std::string_view type) {
    // clang-format off
    static constexpr std::string_view kNetworkTypes[] = {
        "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "9p", "ceph", "glusterfs", "afs", "coda", "davfs",
        "fuse.sshfs", "fuse.davfs", "fuse.rclone", "fuse.s3fs", "fuse.glusterfs", "fuse.smbnetfs",
        "fuse.curlftpfs", "lustre", "orangefs", "beegfs"};
    // clang-format on
    for (const auto known : kNetworkTypes)
        if (type == known) return true;
    return false;
}

}  // namespace tvn::sysdisk
