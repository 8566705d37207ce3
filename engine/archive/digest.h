#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tvn {

// Digests through OpenSSL libcrypto (which uses the CPU's SHA instructions).
// Every failure is a ToolError. Contexts belong to one thread; nothing is shared.

// Incremental SHA-256. Move-only; owns its context until finalized, moved from or
// destroyed. After finalizing, a non-empty update or a second finalize throws.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // A count of 0 does nothing in any state.
    void update(const void* data, std::size_t count);
    std::array<std::uint8_t, 32> finalize();
    // 64 lowercase hex digits.
    std::string finalizeHex();
    // One-shot digest of a buffer, 64 lowercase hex digits.
    static std::string hashHex(const void* data, std::size_t count);

    // Releases the context, if any.
    void closeHandles() noexcept;

private:
    void* context_ = nullptr;  // EVP_MD_CTX
};

enum class HashAlgorithm { sha256 = 0, sha1 = 1, md5 = 2 };

// "sha256", "sha1" or "md5".
std::string_view hashAlgorithmName(HashAlgorithm algorithm);
// Exactly "sha256", "SHA256", "sha-256", "sha1", "SHA1", "sha-1", "md5" or "MD5".
std::optional<HashAlgorithm> parseHashAlgorithm(std::string_view text);
// 64, 40 or 32.
std::size_t hashHexLength(HashAlgorithm algorithm);

// Incremental digest of a chosen algorithm; non-copyable. Finalizing releases the state.
class Digest {
public:
    explicit Digest(HashAlgorithm algorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    HashAlgorithm algorithm() const { return algorithm_; }
    void update(const void* data, std::size_t count);
    std::string finalizeHex();

private:
    HashAlgorithm algorithm_;
    void* context_ = nullptr;  // EVP_MD_CTX
};

// SHA-256 of a whole file as 64 lowercase hex digits. Refuses a short read and a file
// whose size changes while it is read ("read failed while hashing ...", "file changed
// while it was being hashed: ...").
// The file's own name is never followed as a link (see openArchiveFile).
std::string hashFileSha256(const std::filesystem::path& path);
// The same, calling `afterPiece` after each piece read (4 MiB at most): it may
// throw, a CancelledError say, to end the hash there.
std::string hashFileSha256(const std::filesystem::path& path, const std::function<void()>& afterPiece);
// The same for a file the caller opened itself; `shown` names it in messages.
std::string hashOpenFileSha256(int fd, const std::filesystem::path& shown);
// Reads a whole open file for another pass as well: gives every byte of the
// file's first `size`, from its start and in order, to `sink`; returns how many
// it gave.
using SharedFileRead = std::function<std::uint64_t(
    std::uint64_t size, const std::function<void(const std::uint8_t* data, std::size_t count)>& sink)>;
// hashOpenFileSha256 with the bytes read by `read`, so that another check of the
// file shares the one read; the size is checked as there.
std::string hashOpenFileSha256(int fd, const std::filesystem::path& shown, const SharedFileRead& read);
// Digest of a whole file with the chosen algorithm; no size check.
std::string hashFileHex(const std::filesystem::path& path, HashAlgorithm algorithm);

// The SHA-256 of the archive file `relative`, opened as openArchiveFile opens
// it; a file whose size the archive bounds (archive_file_limits.h) and that is
// larger is refused before it is read. Throws ToolError, "failed to open for
// hashing: <path>" when it is missing.
std::string hashArchiveFileSha256(const std::filesystem::path& archiveDirectory,
                                  const std::filesystem::path& relative);

// True when the file at `relativePath` in the archive hashes to its entry in the
// archive's MANIFEST.sha256; otherwise false with the reason in `error`. Unsafe
// relative paths, a bad list and unreadable files are reported, not thrown.
bool archiveFileMatchesStoredSha256(const std::filesystem::path& archiveDirectory,
                                    const std::filesystem::path& relativePath, std::string& error);
// The same check for bytes the caller has already read.
bool archiveBytesMatchStoredSha256(const std::filesystem::path& archiveDirectory,
                                   const std::filesystem::path& relativePath, const void* data,
                                   std::size_t count, std::string& error);

namespace detail {
// The strict lookup of one entry of MANIFEST.sha256 behind the two checks above (the
// rewrite guard uses it too). Reads and checks the whole list on every call.
// `listSha256`, when given, receives the SHA-256 of exactly the list bytes read.
bool readStoredArchiveHash(const std::filesystem::path& archiveDirectory,
                           const std::filesystem::path& relativePath, std::string& hash, std::string& error,
                           std::string* listSha256 = nullptr);

// Called by hashFileSha256 after each read with the bytes read so far, so that a
// test can change the file at a chosen point of the read. Empty by default; set
// only while no other thread hashes.
void setHashReadObserver(std::function<void(std::uint64_t bytesRead)> observer);
// Called by hashOpenFileSha256 as it starts reading a file, with the name it
// was given, so that a test can see which files a pass reads. It may be called
// from several threads at once. Empty by default; set only while no other
// thread hashes.
void setHashedFileObserver(std::function<void(const std::filesystem::path& shown)> observer);
}  // namespace detail

}  // namespace tvn
