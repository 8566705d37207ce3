/*
 * Recognises disk image containers, opens the reader for their format and holds what the readers
 * share: bounded file reads, the logical disk's position and text clean-up. openContainerImage
 * classifies the file with containerKind and calls the matching opener. Reads of the logical disk,
 * positioned or not, pass through serve, which checks the range and calls the format's
 * logicalRead. They share unreadable_, so one object must not serve two reads at once.
 */
#include "sources/container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "util/elevation.h"
#include "util/errors.h"
#include "util/read_only_file.h"
#include "util/system.h"
#include "util/text.h"
#include "util/utf16.h"
#include "util/uuid_text.h"

namespace tvn {
namespace container {

void fail(std::string_view reason) { throw ToolError("image container: " + std::string(reason)); }

File::File(const std::filesystem::path& path) : file_(path) {
    if (!file_.isOpen())
        fail("cannot open " + pathToUtf8(path) + " (" +
             describeSystemError(static_cast<unsigned>(file_.error())) + ")");
    length_ = file_.length();
}

std::vector<std::uint8_t> File::get(std::uint64_t offset, std::uint64_t count) const {
    // Checked before the vector is sized, so an absurd length from a damaged image fails here and
    // not in a huge allocation.
    require(count <= kReadBudget && holds(offset, count),
            "metadata or data range exceeds file or read budget");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    readInto(offset, bytes.data(), count);
    return bytes;
}

void File::readInto(std::uint64_t offset, void* destination, std::uint64_t count) const {
    require(count <= kReadBudget && holds(offset, count),
            "metadata or data range exceeds file or read budget");
    const ReadOutcome got = file_.readAt(offset, destination, count);
    if (got.error == EINVAL || got.error == EOVERFLOW) fail("seek failed");
    // The length was taken when the file was opened, so a range that passed the check can still
    // come up short if the file has shrunk since.
    if (got.bytes != count) fail("short read or changed source file");
}

std::uint64_t Container::serve(std::uint64_t offset, void* buffer, std::uint64_t length) {
    require(offset <= size_ && offset % sectorSize_ == 0, "unaligned read or read past logical disk");
    // The offset check above keeps this subtraction from wrapping. Clipping comes before the
    // budget and sector checks, so a large request near the end passes: 4096 bytes asked 512
    // before the end become 512.
    length = std::min(length, size_ - offset);
    require(length <= kReadBudget && length % sectorSize_ == 0,
            "unaligned read or read exceeds 64 MiB budget");
    // Emptied for each request, so the callers see only the ranges this one could not decode.
    unreadable_.clear();
    if (length != 0) logicalRead(offset, static_cast<std::uint8_t*>(buffer), length);
    return length;
}

// Undecodable data is reported like a failed device read: not ok, nothing recorded.
RawReadResult Container::readAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                                std::uint32_t /*timeoutMs*/) {
    RawReadResult result;
    const std::uint64_t served = serve(offset, buffer, length);
    // One undecodable range fails the whole request with 0 bytes, though the buffer may already
    // have been written.
    if (!unreadable_.empty()) {
        result.error = EIO;
        return result;
    }
    result.ok = true;
    result.bytes = served;
    return result;
}

// Undecodable data is zero-filled and recorded, as a drive's unreadable sectors are.
std::uint64_t Container::read(void* buffer, std::uint64_t length) {
    if (position_ >= size_) return 0;
    const std::uint64_t served = serve(position_, buffer, length);
    for (const BadRegion& region : unreadable_) {
        // Regions that touch are merged, but badBytes_ grows on every pass, so reading a bad range
        // again after a seek counts it again.
        appendBadRegion(badRegions_, region.offset, region.length);
        badBytes_ += region.length;
    }
    // Moves only after serve has returned, so a read that throws leaves the position where it was.
    position_ += served;
    return served;
}

void Container::seekTo(std::uint64_t offset) {
    require(offset <= size_ && offset % sectorSize_ == 0, "unaligned seek or seek past logical disk");
    position_ = offset;
}

std::string formatUuid(const std::uint8_t* bytes, bool mixedByteOrder) {
    // An all-zero identifier means that none was set and gives an empty text.
    if (uuidIsNil(bytes)) return "";
    return uuidText(bytes, mixedByteOrder ? UuidLayout::mixedEndian : UuidLayout::textOrder);
}

// Leaves out code points that could upset a terminal or reorder the text around them, such as
// U+202E, along with values that are not characters. Tab, line feed and carriage return pass;
// decodeUtf16Le drops them unless told to keep them.
void appendSanitizedUtf8(std::string& text, std::uint32_t cp) {
    const bool control = (cp < 0x20 && cp != 0x09 && cp != 0x0A && cp != 0x0D) || (cp >= 0x7F && cp <= 0x9F);
    const bool bidi = (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
    const bool invalid = cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF);
    if (control || bidi || invalid) return;
    appendUtf8(text, static_cast<char32_t>(cp));
}

std::string decodeUtf16Le(const std::uint8_t* data, std::size_t bytes, bool keepLineControls) {
    std::u16string units;
    // An odd last byte is ignored, and the text ends at the first zero unit, as fixed-size fields
    // are padded with zeros.
    for (std::size_t i = 0; i < bytes / 2; ++i) {
        const char16_t unit = loadLe16(data + 2 * i);
        if (unit == 0) break;
        units.push_back(unit);
    }
    std::string text;
    forEachUtf16CodePoint(units, UnpairedSurrogate::skip, [&](char32_t cp) {
        if (!keepLineControls && (cp == 0x09 || cp == 0x0A || cp == 0x0D)) return;
        appendSanitizedUtf8(text, cp);
    });
    return text;
}

// Sorts the caller's list in place, after which comparing neighbours is enough. Ranges may touch:
// 0 to 512 and 512 to 1024 pass.
void requireNoOverlap(std::vector<Extent>& extents, const char* reason) {
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    for (std::size_t i = 1; i < extents.size(); ++i) require(extents[i].start >= extents[i - 1].end, reason);
}

}  // namespace container

namespace {

bool startsWith(const std::vector<std::uint8_t>& bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

std::string lowerExtension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
}

}  // namespace

namespace {

enum class ContainerKind { raw, unsupported, vhd, vhdx, ewf };

ContainerKind containerKind(const std::filesystem::path& path) {
    std::vector<std::uint8_t> head, tail;
    {
        const container::File file(path);
        head = file.get(0, std::min<std::uint64_t>(file.length(), 512));
        // A fixed-size VHD has its signature only in the footer, the last 512 bytes.
        if (file.length() >= 512) tail = file.get(file.length() - 512, 512);
    }
    const std::string extension = lowerExtension(path);
    // Unsupported kinds are tested first. An extension counts even without a signature, so a
    // damaged .vhd or .e01 goes to its reader and is not taken for a raw image.
    if (extension == ".ex01" || extension == ".l01" || extension == ".s01" || startsWith(head, "EVF2") ||
        startsWith(head, "LVF"))
        return ContainerKind::unsupported;
    // The length is given because the signature ends in a zero byte, at which a plain literal
    // would be cut.
    static constexpr std::string_view kEwfSignature("EVF\x09\x0D\x0A\xFF\x00", 8);
    if (startsWith(head, "conectix") || startsWith(tail, "conectix") || extension == ".vhd")
        return ContainerKind::vhd;
    if (startsWith(head, "vhdxfile") || extension == ".vhdx") return ContainerKind::vhdx;
    if (startsWith(head, kEwfSignature) || extension == ".e01") return ContainerKind::ewf;
    return ContainerKind::raw;
}

}  // namespace

std::unique_ptr<BlockSource> openContainerImage(const std::filesystem::path& path) {
    const ContainerKind kind = containerKind(path);
    if (kind == ContainerKind::unsupported) {
        container::fail(
            "EWF2, logical evidence and SMART containers are not supported; export a raw image first "
            "(ewfexport does this for Ex01 and S01 files)");
    }
    // Null tells the caller that the file is no container. It is returned before the privilege
    // check, so raw images are not refused when running as root.
    if (kind == ContainerKind::raw) return nullptr;
    if (isRunningElevated())
        container::fail("container imports must run without administrator or root privileges");
    if (kind == ContainerKind::vhd) return container::openVhd(path);
    if (kind == ContainerKind::vhdx) return container::openVhdx(path);
    return container::openEwf(path);
}

bool looksLikeContainerImage(const std::filesystem::path& path) {
    // Unsupported containers count as containers too; opening one then explains why it cannot be
    // read.
    return containerKind(path) != ContainerKind::raw;
}

std::string containerImageFormat(const BlockSource& source) {
    const auto* c = dynamic_cast<const container::Container*>(&source);
    return c != nullptr ? c->format() : "raw";
}

ContainerMetadata containerImageMetadata(const BlockSource& source) {
    const auto* c = dynamic_cast<const container::Container*>(&source);
    return c != nullptr ? c->metadata() : ContainerMetadata{};
}

}  // namespace tvn
