#include "util/read_only_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/archive_folder.h"
#include "util/invoking_user_access.h"

namespace tvn {

ReadOutcome readFullyAt(int fd, void* buffer, std::uint64_t count, std::uint64_t offset) {
    // The kernel moves at most about 2 GiB per call.
    constexpr std::uint64_t kMaxPerCall = 1u << 30;
    auto* out = static_cast<char*>(buffer);
    ReadOutcome outcome;
    while (outcome.bytes < count) {
        const std::uint64_t ask = std::min(count - outcome.bytes, kMaxPerCall);
        const ssize_t got = ::pread(fd, out + outcome.bytes, static_cast<std::size_t>(ask),
                                    static_cast<off_t>(offset + outcome.bytes));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            outcome.error = errno;
            break;
        }
        if (got == 0) break;
        outcome.bytes += static_cast<std::uint64_t>(got);
    }
    return outcome;
}

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path, Links links) {
    refuseNamedPathInRootScope(path);
    // Non-blocking: opening a FIFO planted under a file's name never hangs.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (links == Links::refuse) flags |= O_NOFOLLOW;
    // A file of a bound archive folder is read from the folder this run holds,
    // never through a link in its place.
    const ArchiveFolder* bound = boundArchiveFolder();
    if (bound != nullptr && bound->relativeOf(path))
        fd_ = openInFolder(path, flags);
    else
        fd_.reset(::open(path.c_str(), flags));
    if (!fd_.isOpen()) {
        error_ = errno;
        return;
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
        error_ = errno;
        fd_.reset();
        return;
    }
    regular_ = S_ISREG(st.st_mode);
    if (regular_) {
        length_ = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
        const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
        if (end > 0) length_ = static_cast<std::uint64_t>(end);
    }
}

BoundedFileRead readRestBounded(int fd, std::uint64_t limit, BeyondLimit beyond) {
    BoundedFileRead result;
    struct stat st {};
    const std::uint64_t hint =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    // One byte past the limit tells a file of exactly `limit` bytes from a larger one.
    const std::uint64_t ceiling = beyond == BeyondLimit::refuse && limit < UINT64_MAX ? limit + 1 : limit;
    std::uint64_t capacity = std::min<std::uint64_t>(std::max<std::uint64_t>(hint + 1, 4096), ceiling);
    result.bytes.resize(static_cast<std::size_t>(capacity));
    std::uint64_t used = 0;
    while (used < ceiling) {
        if (used == capacity) {
            capacity = std::min(capacity * 2, ceiling);
            result.bytes.resize(static_cast<std::size_t>(capacity));
        }
        // Read in order, not by position: proc files need not support positioned reads.
        const ssize_t got = ::read(fd, result.bytes.data() + used, static_cast<std::size_t>(capacity - used));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result.error = errno;
            result.bytes.clear();
            return result;
        }
        if (got == 0) break;
        used += static_cast<std::uint64_t>(got);
    }
    if (used > limit) {
        result.tooLarge = true;
        result.bytes.clear();
        return result;
    }
    result.bytes.resize(static_cast<std::size_t>(used));
    return result;
}

BoundedFileRead readFileBounded(const std::filesystem::path& path, std::uint64_t limit,
                                ReadOnlyFile::Links links, BeyondLimit beyond) {
    const ReadOnlyFile file(path, links);
    if (!file.isOpen()) {
        BoundedFileRead result;
        result.error = file.error();
        return result;
    }
    return readRestBounded(file.fd(), limit, beyond);
}

}  // namespace tvn
