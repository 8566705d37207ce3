#include "par2/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn::par2 {

namespace {

constexpr std::size_t kReadBufferBytes = 4u << 20;

// The temporary file, created exclusively: a leftover of an earlier run (or a
// link someone planted under that name) is removed first, never written through.
int createTemporary(const std::filesystem::path& temporary) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temporary.c_str(), flags, 0644);
    if (fd < 0 && errno == EEXIST && ::unlink(temporary.c_str()) == 0)
        fd = ::open(temporary.c_str(), flags, 0644);
    return fd;
}

bool writeAll(int fd, std::span<const std::span<const std::uint8_t>> pieces) {
    std::size_t piece = 0;
    std::size_t offset = 0;
    while (piece < pieces.size()) {
        iovec vectors[64];
        int count = 0;
        for (std::size_t p = piece; p < pieces.size() && count < 64; ++p) {
            const std::size_t skip = p == piece ? offset : 0;
            if (pieces[p].size() == skip) continue;
            vectors[count].iov_base = const_cast<std::uint8_t*>(pieces[p].data() + skip);
            vectors[count].iov_len = pieces[p].size() - skip;
            ++count;
        }
        if (count == 0) break;
        const ssize_t written = ::writev(fd, vectors, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto remaining = static_cast<std::size_t>(written);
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

void writeWholeFile(const std::filesystem::path& path, std::span<const std::span<const std::uint8_t>> pieces,
                    std::uint64_t trailingZeros) {
    std::filesystem::path temporary = path;
    temporary += ".partial";
    FileDescriptor fd(createTemporary(temporary));
    if (fd.get() < 0) throw ToolError("cannot write " + pathToUtf8(temporary));
    bool written = writeAll(fd.get(), pieces);
    static const std::uint8_t kZeros[1 << 16] = {};
    while (written && trailingZeros > 0) {
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(trailingZeros, sizeof kZeros));
        const std::span<const std::uint8_t> zeros[] = {std::span<const std::uint8_t>(kZeros, piece)};
        written = writeAll(fd.get(), zeros);
        trailingZeros -= piece;
    }
    if (!fd.close() || !written) throw ToolError("failed while writing " + pathToUtf8(temporary));
    flushFileToStableStorage(temporary);
    try {
        renameReplace(temporary, path, "cannot replace " + pathToUtf8(path));
    } catch (const ToolError&) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
}

void writeWholeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    const std::span<const std::uint8_t> pieces[] = {bytes};
    writeWholeFile(path, pieces);
}

}  // namespace tvn::par2
