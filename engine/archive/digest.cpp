/*
 * Hashes buffers and whole files through libcrypto's EVP calls and checks archive files against
 * MANIFEST.sha256. The SHA-256 file functions all end in one routine that takes the size, has the
 * bytes read, and takes the size again, so a digest comes back only when both sizes and the byte
 * count agree. The manifest checks look up the stored hash first and hash the file or bytes only
 * when that lookup succeeds. They turn a ToolError into false plus a reason but let CancelledError
 * through. The two observers are process-wide and have no lock, so they must be set before hashing
 * starts.
 */
#include "archive/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "archive/archive_confinement.h"
#include "archive/archive_file_limits.h"
#include "archive/sha256_inventory.h"
#include "util/archive_file.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/number_text.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

// libcrypto takes size_t, but slices keep every call well inside any 32-bit limit.
constexpr std::size_t kUpdateSlice = std::size_t{1} << 30;
// Large sequential reads: one 4 MiB buffer per call.
constexpr std::size_t kReadBytes = std::size_t{4} << 20;

// The header declares contexts as void*, so it needs no OpenSSL include. The cast holds only for
// pointers that came from newContext, or for null.
EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

const EVP_MD* messageDigest(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::sha1:
            return EVP_sha1();
        case HashAlgorithm::md5:
            return EVP_md5();
        // Leaves the switch instead of returning, so the function returns a digest on every path,
        // SHA-256 included.
        case HashAlgorithm::sha256:
            break;
    }
    return EVP_sha256();
}

// Returns an initialised context that the caller owns and must release with EVP_MD_CTX_free.
// `failure` is the whole text of the ToolError.
void* newContext(const EVP_MD* md, const char* failure) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    if (c == nullptr || EVP_DigestInit_ex(c, md, nullptr) != 1) {
        // Freeing null does nothing, so a failed allocation and a failed initialisation can share
        // this cleanup.
        EVP_MD_CTX_free(c);
        throw ToolError(failure);
    }
    return c;
}

// Passes the data on in slices of at most 1 GiB: 2.5 GiB goes in as 1, 1 and 0.5 GiB. The digest
// is the same as for one call, because EVP updates simply append.
void feed(void* context, const void* data, std::size_t count, const char* failure) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (count > 0) {
        const std::size_t n = std::min(count, kUpdateSlice);
        if (EVP_DigestUpdate(ctx(context), bytes, n) != 1) throw ToolError(failure);
        bytes += n;
        count -= n;
    }
}

// Takes the pointer by reference and nulls it before looking at the result, so the context is
// freed exactly once even when this throws, and the owner's later null check sees that it is
// finished. The hex text has two digits per digest byte.
std::string finishHex(void*& context, const char* failure) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const int ok = EVP_DigestFinal_ex(ctx(context), out, &length);
    EVP_MD_CTX_free(ctx(context));
    context = nullptr;
    if (ok != 1) throw ToolError(failure);
    return toHex(out, length);
}

// Every file hashed lies in an archive folder: the open never follows a link
// planted under its name, never waits on a FIFO, and accepts only an ordinary
// file. Folders on the way are the caller's to check (openArchiveFile).
FileDescriptor openForHashing(const std::filesystem::path& path) {
    // A bare name such as "image.bin" has an empty parent path, so "." stands in as its folder.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    std::optional<FileDescriptor> fd;
    try {
        fd = tryOpenArchiveFile(folder, path.filename());
    } catch (const ToolError& error) {
        throw ToolError(std::string("failed to open for hashing: ") + error.what());
    }
    // An empty result without an exception means there is no such file. It gets the same message
    // prefix as the other open failures, so callers see one wording.
    if (!fd) throw ToolError("failed to open for hashing: " + pathToUtf8(path));
    return std::move(*fd);
}

// Reads the descriptor in 4 MiB pieces to its end, handing each piece to `sink`, but
// stops once more than `limit` bytes arrived (a file growing faster than it is hashed
// would otherwise never end). Returns the bytes read; sets `failed` on a read error.
template <typename Sink>
std::uint64_t readAll(int fd, Sink&& sink, bool& failed, std::uint64_t limit = UINT64_MAX) {
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Held by a unique_ptr because `sink` may throw in the middle of the loop. The new[] form
    // leaves the 4 MiB uninitialised, and only the `n` bytes just read are ever handed on.
    std::unique_ptr<char[]> buffer(new char[kReadBytes]);
    std::uint64_t total = 0;
    failed = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), kReadBytes);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so nothing is lost by trying
            // again.
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (n == 0) break;
        sink(buffer.get(), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
        // Tested after the piece was delivered, and only for more than `limit`. With a limit of 10
        // MiB and a growing file, full reads give 4, 8 and 12 MiB and stop there; the caller then
        // sees 12 instead of 10 and refuses the file. Stopping at exactly 10 would hide the
        // growth.
        if (total > limit) break;
    }
    return total;
}

// Asks the open descriptor, not the path, so the size belongs to the file being read even if its
// name now leads to another one.
std::uint64_t sizeForHashing(int fd, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw ToolError("failed to size for hashing: " + pathToUtf8(path) + ": " +
                        describeSystemError(static_cast<unsigned>(errno)));
    return static_cast<std::uint64_t>(st.st_size);
}

// Builds the error without throwing it. It serves a real read error as well as a byte count that
// differs from the expected size, so it carries the counts and no system error.
ToolError readFailure(const std::filesystem::path& shown, std::uint64_t got, std::uint64_t size) {
    return ToolError("read failed while hashing " + pathToUtf8(shown) + ": got " + std::to_string(got) +
                     " of " + std::to_string(size) + " bytes");
}

}  // namespace

Sha256::Sha256() : context_(newContext(EVP_sha256(), "SHA-256 context allocation failed")) {}

Sha256::~Sha256() { closeHandles(); }

// The source is left with a null context. It can be destroyed or assigned to, but a non-empty
// update or a finalize on it throws.
Sha256::Sha256(Sha256&& other) noexcept : context_(other.context_) { other.context_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    // Without this test a self-assignment would free the context and lose the running digest.
    if (this != &other) {
        closeHandles();
        context_ = other.context_;
        other.context_ = nullptr;
    }
    return *this;
}

// Safe to repeat, since the pointer is nulled and freeing null does nothing. The destructor, move
// assignment and finalize all release through here.
void Sha256::closeHandles() noexcept {
    EVP_MD_CTX_free(ctx(context_));
    context_ = nullptr;
}

void Sha256::update(const void* data, std::size_t count) {
    if (count == 0) return;
    if (context_ == nullptr) throw ToolError("SHA-256 update after finalize");
    feed(context_, data, count, "SHA-256 update failed");
}

std::array<std::uint8_t, 32> Sha256::finalize() {
    if (context_ == nullptr) throw ToolError("SHA-256 finalize called twice");
    std::array<std::uint8_t, 32> out{};
    unsigned int length = 0;
    const int ok = EVP_DigestFinal_ex(ctx(context_), out.data(), &length);
    // Released before the result is checked, so a failed finalize also leaves the object finished
    // and a second call throws instead of reusing the context.
    closeHandles();
    if (ok != 1 || length != out.size()) throw ToolError("SHA-256 finalize failed");
    return out;
}

std::string Sha256::finalizeHex() {
    const auto digest = finalize();
    return toHex(digest.data(), digest.size());
}

// With a count of 0 the update returns before it touches `data`, so the result is the SHA-256 of
// empty input and `data` may be null.
std::string Sha256::hashHex(const void* data, std::size_t count) {
    Sha256 sha;
    sha.update(data, count);
    return sha.finalizeHex();
}

std::string_view hashAlgorithmName(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::sha1:
            return "sha1";
        case HashAlgorithm::md5:
            return "md5";
        case HashAlgorithm::sha256:
            break;
    }
    return "sha256";
}

std::optional<HashAlgorithm> parseHashAlgorithm(std::string_view text) {
    if (text == "sha256" || text == "SHA256" || text == "sha-256") return HashAlgorithm::sha256;
    if (text == "sha1" || text == "SHA1" || text == "sha-1") return HashAlgorithm::sha1;
    if (text == "md5" || text == "MD5") return HashAlgorithm::md5;
    return std::nullopt;
}

// Two hex digits per digest byte: 20 bytes for SHA-1 give 40, 16 for MD5 give 32, and 32 for
// SHA-256 give 64.
std::size_t hashHexLength(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::sha1:
            return 40;
        case HashAlgorithm::md5:
            return 32;
        case HashAlgorithm::sha256:
            break;
    }
    return 64;
}

Digest::Digest(HashAlgorithm algorithm)
    : algorithm_(algorithm),
      context_(newContext(messageDigest(algorithm), "digest context allocation failed")) {}

// After finalizeHex the pointer is null and this does nothing; otherwise it drops an unfinished
// digest.
Digest::~Digest() { EVP_MD_CTX_free(ctx(context_)); }

void Digest::update(const void* data, std::size_t count) {
    if (count == 0) return;
    if (context_ == nullptr) throw ToolError("digest update after finalize");
    feed(context_, data, count, "digest update failed");
}

std::string Digest::finalizeHex() {
    if (context_ == nullptr) throw ToolError("digest finalized twice");
    return finishHex(context_, "digest finalize failed");
}

namespace {
// A function-local static is built on first use, so it is ready whenever a caller reaches it. That
// first construction is thread-safe, but later assignments to it are not.
std::function<void(std::uint64_t)>& hashReadObserver() {
    static std::function<void(std::uint64_t)> observer;
    return observer;
}
}  // namespace

void detail::setHashReadObserver(std::function<void(std::uint64_t bytesRead)> observer) {
    hashReadObserver() = std::move(observer);
}

namespace {
std::function<void(const std::filesystem::path&)>& hashedFileObserver() {
    static std::function<void(const std::filesystem::path&)> observer;
    return observer;
}
}  // namespace

void detail::setHashedFileObserver(std::function<void(const std::filesystem::path& shown)> observer) {
    hashedFileObserver() = std::move(observer);
}

namespace {

// Supplies the reading half of hashOpenFileSha256. The size measured there becomes the limit of
// readAll, so a file that keeps growing ends the loop soon after passing that size.
std::string hashOpenFileInPieces(int fd, const std::filesystem::path& shown,
                                 const std::function<void()>& afterPiece) {
    return hashOpenFileSha256(fd, shown, [&](std::uint64_t size, const auto& sink) {
        bool failed = false;
        // The lambda keeps its own count in `read`, because the total of readAll is known only
        // after the last piece. Each piece is hashed first, then reported to the observer, then
        // followed by `afterPiece`.
        const std::uint64_t total = readAll(
            fd,
            [&, read = std::uint64_t{0}](const char* data, std::size_t n) mutable {
                sink(reinterpret_cast<const std::uint8_t*>(data), n);
                read += n;
                if (hashReadObserver()) hashReadObserver()(read);
                // An exception from here leaves through readAll and hashOpenFileSha256. Their
                // buffer and context are released by destructors on the way.
                if (afterPiece) afterPiece();
            },
            failed, size);
        if (failed) throw readFailure(shown, total, size);
        return total;
    });
}

}  // namespace

std::string hashFileSha256(const std::filesystem::path& path) {
    const FileDescriptor file = openForHashing(path);
    return hashOpenFileSha256(file.get(), path);
}

std::string hashFileSha256(const std::filesystem::path& path, const std::function<void()>& afterPiece) {
    const FileDescriptor file = openForHashing(path);
    return hashOpenFileInPieces(file.get(), path, afterPiece);
}

std::string hashOpenFileSha256(int fd, const std::filesystem::path& shown) {
    return hashOpenFileInPieces(fd, shown, {});
}

// Each kind of size change is caught by one of two tests. If a 10-byte file grows to 14 while it
// is read, the byte count differs from the first size; if it grows after the last read, the count
// is still 10 but the second size is 14.
std::string hashOpenFileSha256(int fd, const std::filesystem::path& shown, const SharedFileRead& read) {
    // Called before the first size check, so a file is reported even when sizing or reading it
    // then fails.
    if (hashedFileObserver()) hashedFileObserver()(shown);
    const std::uint64_t firstSize = sizeForHashing(fd, shown);
    Sha256 sha;
    const std::uint64_t total =
        read(firstSize, [&](const std::uint8_t* data, std::size_t count) { sha.update(data, count); });
    if (total != firstSize) throw readFailure(shown, total, firstSize);
    const std::uint64_t secondSize = sizeForHashing(fd, shown);
    if (secondSize != firstSize)
        throw ToolError("file changed while it was being hashed: " + pathToUtf8(shown) + " was " +
                        std::to_string(firstSize) + " bytes and is now " + std::to_string(secondSize));
    return sha.finalizeHex();
}

// Reads to the end of the file without a limit and calls neither observer, unlike the SHA-256
// functions.
std::string hashFileHex(const std::filesystem::path& path, HashAlgorithm algorithm) {
    const FileDescriptor file = openForHashing(path);
    Digest digest(algorithm);
    bool failed = false;
    readAll(
        file.get(), [&](const char* data, std::size_t n) { digest.update(data, n); }, failed);
    if (failed) throw ToolError("read failed while hashing " + pathToUtf8(path));
    return digest.finalizeHex();
}

namespace detail {

// `hash` is filled only on success and is empty otherwise. A malformed line anywhere in the list
// fails the lookup, even when the wanted entry itself is fine.
bool readStoredArchiveHash(const std::filesystem::path& archiveDirectory,
                           const std::filesystem::path& relativePath, std::string& hash, std::string& error,
                           std::string* listSha256) {
    hash.clear();
    error.clear();
    // Entries are compared as text, so the path is normalised first: "chunks/./a" is looked up as
    // "chunks/a".
    const std::string key = genericPathUtf8(relativePath.lexically_normal());
    if (!isPlainArchivePath(key)) {
        error = "unsafe archive-relative checksum path: " + key;
        return false;
    }
    std::set<std::string> seen;
    std::string remembered;
    bool found = false;
    try {
        const bool present = visitArchiveSha256Lines(
            archiveDirectory,
            [&](std::string_view line, std::uint64_t lineNumber) {
                // 67 is the shortest valid line: 64 hash digits, two spaces and at least one path
                // character, which starts at offset 66.
                if (line.size() < 67 || line[64] != ' ' || line[65] != ' ')
                    throw ToolError("MANIFEST.sha256 contains a malformed line");
                if (!isSha256Hex(line.substr(0, 64)))
                    throw ToolError("MANIFEST.sha256 contains a non-lowercase SHA-256");
                const std::string_view path = line.substr(66);
                if (!isPlainArchivePath(path))
                    throw ToolError("MANIFEST.sha256 line " + std::to_string(lineNumber) + " lists '" +
                                    std::string(path) +
                                    "', which is not a plain relative path inside the archive");
                // The visit goes on after the wanted entry was found, so a second entry for the
                // same path is refused instead of one of them winning silently.
                if (!seen.emplace(path).second)
                    throw ToolError("MANIFEST.sha256 contains duplicate entry: " + std::string(path));
                if (path == key) {
                    // Kept aside instead of written to `hash`, because a later line can still fail
                    // the whole list.
                    remembered = line.substr(0, 64);
                    found = true;
                }
            },
            listSha256);
        if (!present) {
            error = "MANIFEST.sha256 is missing or unreadable";
            return false;
        }
    } catch (const CancelledError&) {
        // Stands before the ToolError handler so that a cancellation ends the operation and is not
        // reported as a bad checksum list.
        throw;
    } catch (const ToolError& e) {
        error = e.what();
        return false;
    }
    if (!found) {
        error = "MANIFEST.sha256 has no entry for " + key;
        return false;
    }
    hash = remembered;
    return true;
}

}  // namespace detail

std::string hashArchiveFileSha256(const std::filesystem::path& archiveDirectory,
                                  const std::filesystem::path& relative) {
    const std::filesystem::path shown = archiveDirectory / relative;
    std::optional<FileDescriptor> fd;
    try {
        fd = tryOpenArchiveFile(archiveDirectory, relative);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        throw ToolError(std::string("failed to open for hashing: ") + error.what());
    }
    if (!fd) throw ToolError("failed to open for hashing: " + pathToUtf8(shown));
    // Checks the descriptor that is hashed next, so the file measured and the file read are the
    // same one.
    requireArchiveFileWithinLimit(fd->get(), archiveDirectory, genericPathUtf8(relative), shown);
    return hashOpenFileSha256(fd->get(), shown);
}

bool archiveFileMatchesStoredSha256(const std::filesystem::path& archiveDirectory,
                                    const std::filesystem::path& relativePath, std::string& error) {
    std::string stored;
    if (!detail::readStoredArchiveHash(archiveDirectory, relativePath, stored, error)) return false;
    // The same normalisation as in the lookup, so the file opened is the one whose entry was
    // found.
    const std::filesystem::path normal = relativePath.lexically_normal();
    const std::string display = genericPathUtf8(normal);
    std::string actual;
    try {
        const std::optional<FileDescriptor> fd = tryOpenArchiveFile(archiveDirectory, normal);
        if (!fd) {
            error = "checksummed file is missing or not regular: " + display + " (No such file or directory)";
            return false;
        }
        requireArchiveFileWithinLimit(fd->get(), archiveDirectory, display, archiveDirectory / normal);
        actual = hashOpenFileSha256(fd->get(), archiveDirectory / normal);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        error = e.what();
        return false;
    }
    // A plain text comparison is enough: the lookup accepted only lowercase digits, and the
    // computed hash is lowercase too.
    if (actual != stored) {
        error = "stored SHA-256 mismatch for " + display;
        return false;
    }
    return true;
}

// Opens only the list, not the file itself. `data` must hold the complete content, since the
// stored hash covers the whole file.
bool archiveBytesMatchStoredSha256(const std::filesystem::path& archiveDirectory,
                                   const std::filesystem::path& relativePath, const void* data,
                                   std::size_t count, std::string& error) {
    std::string stored;
    if (!detail::readStoredArchiveHash(archiveDirectory, relativePath, stored, error)) return false;
    if (Sha256::hashHex(data, count) != stored) {
        error = "stored SHA-256 mismatch for " + genericPathUtf8(relativePath);
        return false;
    }
    return true;
}

}  // namespace tvn
