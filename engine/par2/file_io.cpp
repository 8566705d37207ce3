/*
 * Reads whole files into memory and replaces files through a temporary sibling that is renamed
 * into place. Appended bytes go either straight to the descriptor's current position or, once an
 * aligned buffer is set up, through that buffer to writes at an explicit offset. Writing at an
 * offset, reading back, flushing and syncing first drain the buffer, so they act on everything
 * appended so far. Syncing closes the descriptor, so appends and access at offsets must come
 * before it; the rename comes last.
 */
#include "par2/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "util/archive_folder.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/read_only_file.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn::par2 {

namespace {

constexpr std::size_t kReadBufferBytes = 4u << 20;

// The temporary file, created exclusively: a leftover of an earlier run (or a
// link someone planted under that name) is removed first, never written through.
int createTemporary(const std::filesystem::path& temporary) {
    // Read access is needed as well because `readAt` uses this same descriptor.
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    FileDescriptor fd = openInFolder(temporary, flags, 0644);
    // Only a name already taken is cleared, and only once; if the second attempt fails too, the
    // constructor finds no open descriptor and throws.
    if (!fd.isOpen() && errno == EEXIST && unlinkInFolder(temporary) == 0)
        fd = openInFolder(temporary, flags, 0644);
    return fd.release();
}

// Bytes handed to the kernel per call. A call of many megabytes has the page
// cache allocate large folios, and on a machine with fragmented memory that
// means compaction inside the call: writing 1 GiB in one call took 5 s where
// 64 KiB calls took 0.4 s.
constexpr std::size_t kWriteCallBytes = 64u << 10;

// Writes the pieces in order at the descriptor's position, returning false on an error. `piece`
// and `offset` mark the first byte not yet written, so a short write resumes exactly there.
bool writeAll(int fd, std::span<const std::span<const std::uint8_t>> pieces) {
    std::size_t piece = 0;
    std::size_t offset = 0;
    while (piece < pieces.size()) {
        iovec vectors[64];
        int count = 0;
        std::size_t total = 0;
        // One call takes at most 64 vectors and 64 KiB. Pieces of 100 and 70000 bytes go out as
        // 100 + 65436 bytes, then the remaining 4564.
        for (std::size_t p = piece; p < pieces.size() && count < 64 && total < kWriteCallBytes; ++p) {
            const std::size_t skip = p == piece ? offset : 0;
            if (pieces[p].size() == skip) continue;
            const std::size_t length = std::min(pieces[p].size() - skip, kWriteCallBytes - total);
            vectors[count].iov_base = const_cast<std::uint8_t*>(pieces[p].data() + skip);
            vectors[count].iov_len = length;
            total += length;
            ++count;
        }
        // Nothing gathered means that only empty pieces are left, which counts as success.
        if (count == 0) break;
        const ssize_t written = ::writev(fd, vectors, count);
        if (written < 0) {
            // Neither `piece` nor `offset` has moved, so the next turn gathers the same bytes
            // again.
            if (errno == EINTR) continue;
            return false;
        }
        auto remaining = static_cast<std::size_t>(written);
        // The comparison includes equality so that a piece written exactly to its end, or an empty
        // one, is passed over and `offset` starts at 0 in the next.
        while (piece < pieces.size() && remaining >= pieces[piece].size() - offset) {
            remaining -= pieces[piece].size() - offset;
            ++piece;
            offset = 0;
        }
        offset += remaining;
    }
    return true;
}

}  // namespace

std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& path) {
    BufferedInputFile input(path, kReadBufferBytes);
    if (!input.stream) throw ToolError("cannot open " + pathToUtf8(path));
    std::error_code error;
    // The size is taken after opening and fixes how much is read: a file that has shrunk since
    // then ends in the short read error, and bytes added later are not picked up.
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) throw ToolError("cannot size " + pathToUtf8(path) + ": " + error.message());
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (size > 0) {
        input.stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
        if (static_cast<std::uintmax_t>(input.stream.gcount()) != size)
            throw ToolError("short read on " + pathToUtf8(path));
    }
    return bytes;
}

// The temporary stands in the target's own folder, `a.par2.partial` for `a.par2`, so the final
// rename stays within one directory.
Replacement::Replacement(std::filesystem::path target) : target_(std::move(target)) {
    temporary_ = target_;
    temporary_ += ".partial";
    fd_.reset(createTemporary(temporary_));
    if (!fd_.isOpen()) throw ToolError("cannot write " + pathToUtf8(temporary_));
}

// Without a commit, bytes still in the collecting buffer are dropped, since the file they belong
// to is removed anyway.
Replacement::~Replacement() {
    if (committed_) return;
    fd_.reset();
    (void)unlinkInFolder(temporary_);
}

void Replacement::append(std::span<const std::span<const std::uint8_t>> pieces, std::uint64_t trailingZeros) {
    if (!fd_.isOpen()) throw ToolError("failed while writing " + pathToUtf8(temporary_));
    const auto put = [&](std::span<const std::span<const std::uint8_t>> some) {
        if (capacity_ > 0) {
            for (const auto& piece : some) collect(piece.data(), piece.size());
        } else if (!writeAll(fd_.get(), some)) {
            throw ToolError("failed while writing " + pathToUtf8(temporary_));
        }
    };
    put(pieces);
    static const std::uint8_t kZeros[1 << 16] = {};
    // Zeros go out in runs of at most 64 KiB: 150000 of them become 65536, 65536 and 18928.
    while (trailingZeros > 0) {
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(trailingZeros, sizeof kZeros));
        const std::span<const std::uint8_t> zeros[] = {std::span<const std::uint8_t>(kZeros, piece)};
        put(zeros);
        trailingZeros -= piece;
    }
}

void Replacement::writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    // Draining first keeps the order: collected bytes written later would overwrite what is put
    // here.
    writeCollected(true);
    if (!bytes.empty() && (!fd_.isOpen() || writeFullyAt(fd_.get(), bytes.data(), bytes.size(), offset) != 0))
        throw ToolError("failed while writing " + pathToUtf8(temporary_));
}

void Replacement::readAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) const {
    // Draining from a const method is why the collecting state is mutable.
    writeCollected(true);
    if (!fd_.isOpen() || readFullyAt(fd_.get(), out, count, offset).bytes != count)
        throw ToolError("cannot read back " + pathToUtf8(temporary_));
}

void Replacement::flush() {
    writeCollected(true);
    if (!fd_.isOpen() || ::fdatasync(fd_.get()) != 0)
        throw ToolError("failed while writing " + pathToUtf8(temporary_));
}

void Replacement::startWriteback() {
    // Offset 0 with length 0 covers the file to its end. Bytes still in the collecting buffer are
    // not part of it.
    if (fd_.isOpen()) (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void Replacement::appendAroundPageCache(std::size_t bytes) {
    // A repeated call, a size that is zero or not a multiple of the alignment, or a closed file
    // leaves the way of appending as it was.
    if (capacity_ > 0 || bytes == 0 || bytes % kDirectIoAlignment != 0 || !fd_.isOpen()) return;
    const off_t end = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (end < 0) throw ToolError("failed while writing " + pathToUtf8(temporary_));
    collected_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kDirectIoAlignment, bytes)));
    if (!collected_) throw std::bad_alloc();
    // Set only once the buffer exists, because a nonzero capacity is what sends `append` to
    // `collect`.
    capacity_ = bytes;
    collectedAt_ = static_cast<std::uint64_t>(end);
    // What was appended before may end off the alignment; then the page cache it is.
    direct_ = collectedAt_ % kDirectIoAlignment == 0 && setDirectIo(fd_.get(), true);
}

// Needs an open descriptor, which `append` checks. A full buffer is written at once, so there is
// room on every turn: with a capacity of 8192 and 5000 bytes held, 10000 more fill it with 3192
// and leave 6808 collected.
void Replacement::collect(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const std::size_t piece = std::min(size, capacity_ - collectedBytes_);
        std::memcpy(collected_.get() + collectedBytes_, data, piece);
        collectedBytes_ += piece;
        data += piece;
        size -= piece;
        if (collectedBytes_ == capacity_) writeCollected(false);
    }
}

// After writing everything, the file leaves direct mode: what follows (reads
// back, writes at offsets) goes through the page cache.
void Replacement::writeCollected(bool all) const {
    if (capacity_ == 0 || (!all && collectedBytes_ != capacity_) || !fd_.isOpen()) return;
    if (writeAtAroundPageCache(fd_.get(), direct_, collected_.get(), collectedBytes_, collectedAt_) != 0)
        throw ToolError("failed while writing " + pathToUtf8(temporary_));
    // Advanced only after the write succeeded, so the offset and the buffered bytes stay in step.
    collectedAt_ += collectedBytes_;
    collectedBytes_ = 0;
    if (all && direct_) direct_ = !setDirectIo(fd_.get(), false);
}

void Replacement::sync() {
    // The drain must precede the close, as `writeCollected` does nothing on a closed file.
    writeCollected(true);
    if (!fd_.close()) throw ToolError("failed while writing " + pathToUtf8(temporary_));
    flushFileToStableStorage(temporary_);
    synced_ = true;
}

void Replacement::commit() {
    // Contents reach stable storage before the rename, so the target's name does not come to stand
    // for data still unsynced. The flag is set last: if the rename throws, the destructor still
    // removes the temporary.
    if (!synced_) sync();
    renameReplace(temporary_, target_, "cannot replace " + pathToUtf8(target_));
    committed_ = true;
}

void writeWholeFile(const std::filesystem::path& path, std::span<const std::span<const std::uint8_t>> pieces,
                    std::uint64_t trailingZeros) {
    // An exception from any step below unwinds through the destructor, which removes the
    // temporary.
    Replacement replacement(path);
    replacement.append(pieces, trailingZeros);
    replacement.commit();
}

void writeWholeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    const std::span<const std::uint8_t> pieces[] = {bytes};
    writeWholeFile(path, pieces);
}

}  // namespace tvn::par2
