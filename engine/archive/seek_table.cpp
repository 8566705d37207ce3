/*
 * Writes and reads the table of frame sizes that sits at the end of a zstd chunk. renderSeekTable
 * builds the bytes, parseSeekTable checks and decodes them from the end backwards, and
 * readSeekTable fetches just the needed tail of a file and hands it to the parser. Data that does
 * not end in the seekable magic gives nullopt, meaning no table; data that has the magic but
 * contradicts itself throws.
 */
#include "archive/seek_table.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "archive/zstd_bytes.h"
#include "util/archive_file.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/read_only_file.h"
#include "util/text.h"

namespace tvn {
namespace {

using zstdfmt::loadLe32;
using zstdfmt::storeLe32;

// Four bytes of count, one of descriptor and four of magic, at offsets 0, 4 and 5.
constexpr std::size_t kFooterBytes = 9;  // frame count, descriptor, seekable magic
constexpr std::uint8_t kChecksumFlag = 0x80;
constexpr std::uint8_t kReservedBits = 0x7C;

// Returns 64 bits so that multiplying by a 32-bit frame count cannot overflow: even 12 *
// 4294967295 fits.
std::uint64_t entryBytes(std::uint8_t descriptor) { return (descriptor & kChecksumFlag) ? 12 : 8; }

}  // namespace

std::vector<std::byte> renderSeekTable(std::span<const SeekTableEntry> entries) {
    // The size field leaves out the 8 bytes of magic and size before it. Three entries give 8 * 3
    // + 9 = 33, and the whole table takes 41 bytes.
    const std::uint64_t frameBytes = 8 * static_cast<std::uint64_t>(entries.size()) + 9;
    if (frameBytes > 0xFFFFFFFFu) throw ToolError("seek table would need more than 4 GiB");
    std::vector<std::byte> table(frameBytes + 8);
    std::byte* p = table.data();
    storeLe32(p, kSeekTableSkippableMagic);
    storeLe32(p + 4, static_cast<std::uint32_t>(frameBytes));
    p += 8;
    for (const SeekTableEntry& entry : entries) {
        storeLe32(p, entry.compressedSize);
        storeLe32(p + 4, entry.decompressedSize);
        p += 8;
    }
    storeLe32(p, static_cast<std::uint32_t>(entries.size()));
    // A zero descriptor announces entries without checksums, matching the 8 bytes written for
    // each.
    p[4] = std::byte{0};
    storeLe32(p + 5, kSeekableMagic);
    return table;
}

std::optional<std::vector<SeekTableEntry>> parseSeekTable(std::span<const std::byte> tail) {
    const std::size_t length = tail.size();
    // Even a table without entries takes 8 + 9 = 17 bytes, so anything shorter cannot hold one.
    // The caller may pass more data than the table; it is located from the end.
    if (length <= 16 || loadLe32(tail.data() + length - 4) != kSeekableMagic) return std::nullopt;
    const auto descriptor = static_cast<std::uint8_t>(tail[length - 5]);
    if (descriptor & kReservedBits) throw ToolError("seek table descriptor has reserved bits set");
    const std::uint64_t count = loadLe32(tail.data() + length - 9);
    const std::uint64_t entrySize = entryBytes(descriptor);
    const std::uint64_t tableBytes = entrySize * count + kSeekTableFixedBytes;
    // Must precede the subtraction below, which would wrap around, and it also keeps a false count
    // from causing a huge allocation.
    if (length < tableBytes) throw ToolError("seek table claims more frames than the file holds");
    const std::byte* table = tail.data() + (length - tableBytes);
    if (loadLe32(table) != kSeekTableSkippableMagic)
        throw ToolError("seek table is not inside a zstd skippable frame");
    if (loadLe32(table + 4) != tableBytes - 8)
        throw ToolError("seek table's frame size disagrees with its footer");
    std::vector<SeekTableEntry> entries(count);
    const std::byte* p = table + 8;
    for (SeekTableEntry& entry : entries) {
        entry.compressedSize = loadLe32(p);
        entry.decompressedSize = loadLe32(p + 4);
        // Steps by the size the descriptor gives, so with 12-byte entries the 4 checksum bytes are
        // passed over unread.
        p += entrySize;
    }
    return entries;
}

std::optional<std::vector<SeekTableEntry>> readSeekTable(const std::filesystem::path& chunkPath) {
    const std::string name = pathToUtf8(chunkPath);
    std::optional<FileDescriptor> opened;
    try {
        // A bare file name has no parent path, so the current directory stands in for it.
        opened = tryOpenArchiveFile(chunkPath.has_parent_path() ? chunkPath.parent_path() : ".",
                                    chunkPath.filename());
    } catch (const ToolError& error) {
        throw ToolError("cannot open chunk: " + name + " (" + error.what() + ")");
    }
    if (!opened) throw ToolError("cannot open chunk: " + name);
    const FileDescriptor& fd = *opened;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw ToolError("cannot open chunk: " + name);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const auto readExactAt = [&](std::uint64_t offset, void* buffer, std::uint64_t count) {
        // A short read counts as failure, so a file that shrinks after fstat is not parsed from a
        // half-filled buffer.
        return readFullyAt(fd.get(), buffer, count, offset).bytes == count;
    };
    if (size <= 16) return std::nullopt;

    std::byte footer[kFooterBytes];
    if (!readExactAt(size - sizeof footer, footer, sizeof footer))
        throw ToolError("cannot read the end of " + name);
    if (loadLe32(footer + 5) != kSeekableMagic) return std::nullopt;
    // The footer alone tells how far back the table starts: 1000 entries of 8 bytes mean 8000
    // bytes plus the fixed part. The chunk's compressed data is not read.
    const std::uint64_t tableBytes =
        entryBytes(static_cast<std::uint8_t>(footer[4])) * loadLe32(footer) + kSeekTableFixedBytes;
    // Checked before the buffer is allocated and before the offset is computed, since the count
    // comes straight from the file.
    if (size < tableBytes) throw ToolError("seek table claims more frames than the file holds: " + name);

    std::vector<std::byte> table(tableBytes);
    if (!readExactAt(size - tableBytes, table.data(), table.size()))
        throw ToolError("cannot read the seek table of " + name);
    // The parser repeats the footer checks on the full table and adds those not made here:
    // reserved bits, the skippable magic and the frame size.
    return parseSeekTable(table);
}

}  // namespace tvn
