/*
 * Cuts an allocation plan into pieces and turns piece records into lines of a text index, then
 * back into records when a cache is opened again. The cut is a pure function of the plan, so
 * writing, reloading and removal all arrive at the same offsets and file names. Reloading reads
 * the whole index into memory, matches its header, then accepts a line only if it names a piece of
 * the plan and, for a good piece, only if the range file still hashes to the recorded value. A
 * last line without its newline is dropped and the index rewritten; other damage throws.
 */
#include "capture/priority_cache_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "archive/digest.h"
#include "capture/allocation_worker.h"
#include "capture/priority_cache_store.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"

namespace tvn {
namespace priority_cache {
namespace {

constexpr std::size_t kMaxPieces = 1000000;
constexpr std::uint64_t kMaxIndexBytes = 128ull << 20;
// The longest fixed parts of a good line are 20 digits of offset, 8 of length, 4 for the state, 64
// of hash, 128 of label and 5 spaces, 229 in all, which leaves 121 characters for the time.
constexpr std::size_t kMaxRecordLine = 350;
constexpr std::uint64_t kHashReadBytes = 64 * 1024;

bool isLowerHex64(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

// The plan's ranges cut into 16 MiB pieces (offset to length), checked against the source.
std::map<std::uint64_t, std::uint64_t> pieces(const AllocationPlan& plan, std::uint64_t sourceSize,
                                              std::uint32_t sectorSize) {
    // Pieces count from the start of their range, not from multiples of 16 MiB on the source. A 40
    // MiB range at offset 1 MiB gives pieces at 1, 17 and 33 MiB, the last only 8 MiB long.
    std::map<std::uint64_t, std::uint64_t> cut;
    std::uint64_t previousEnd = 0;
    std::uint64_t total = 0;
    for (const BadRegion& range : plan.ranges) {
        // Ranges must be sorted and must not overlap, though one may begin exactly where the
        // previous ended. The offset is tested against the source size before the subtraction, so
        // that difference cannot wrap below zero.
        if (range.length == 0 || range.offset < previousEnd || range.offset > sourceSize ||
            range.length > sourceSize - range.offset || range.offset % sectorSize != 0 ||
            range.length % sectorSize != 0)
            throw ToolError("invalid priority plan");
        for (std::uint64_t at = range.offset; at < range.offset + range.length; at += kPieceBytes) {
            if (cut.size() >= kMaxPieces) throw ToolError("priority cache record limit exceeded");
            const std::uint64_t length = std::min(kPieceBytes, range.offset + range.length - at);
            cut.emplace(at, length);
            total += length;
        }
        previousEnd = range.offset + range.length;
    }
    // The plan carries its own sum, and progress is reported against it, so the pieces have to add
    // up to exactly that number.
    if (total != plan.totalBytes) throw ToolError("priority plan byte count mismatch");
    return cut;
}

// The identity becomes one word of a line that is split by spaces and newlines before hashing, so
// no separator may occur in it.
bool isCacheIdentity(std::string_view id) {
    return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// The label is the last word of an index line. A space in it would give the line a seventh word,
// and reloading would refuse the index.
bool isSourceLabel(std::string_view label) {
    return !label.empty() && label.size() <= 128 && std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == ':' || c == '.';
    });
}

// Nothing is checked or escaped here: an empty or spaced field would break the six-word form that
// loadIndex demands. A failed piece therefore carries "-" in place of its hash.
std::string recordLine(std::uint64_t offset, const PriorityCacheSource::Record& r) {
    return std::to_string(offset) + " " + std::to_string(r.length) + " " + (r.good ? "good" : "failed") +
           " " + r.sha256 + " " + r.acquiredUtc + " " + r.source + "\n";
}

std::filesystem::path rangeFilePath(const std::filesystem::path& directory, std::uint64_t offset) {
    return directory / ("range-" + std::to_string(offset) + ".raw");
}

}  // namespace priority_cache

using namespace priority_cache;

// Runs once, from the constructor, with records_ and both byte counters still empty. The header
// comes without its newline.
void PriorityCacheSource::loadIndex(const std::filesystem::path& index, const std::string& header) {
    struct stat st {};
    if (::lstat(index.c_str(), &st) != 0 || S_ISLNK(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxIndexBytes)
        throw ToolError("invalid priority cache index");
    FileDescriptor fd = openCacheFile(index, st);
    // The open takes st again, so the limit is tested a second time before the size decides how
    // much memory is allocated.
    if (!fd.isOpen() || static_cast<std::uint64_t>(st.st_size) > kMaxIndexBytes)
        throw ToolError("invalid priority cache index");
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ToolError("priority index read failed");
        // An index that ends before its stated size is cut to the bytes that arrived, and its last
        // line is then judged like any other.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);

    const std::size_t headerEnd = text.find('\n');
    // Without a newline, substr returns the whole text, so a header that lost only its newline
    // still matches. An empty or partly written header does not, and throws.
    if (text.substr(0, headerEnd) != header)
        throw ToolError("priority cache belongs to another source or allocation plan");
    const std::map<std::uint64_t, std::uint64_t> cut = pieces(plan_, source_.size(), source_.sectorSize());
    // Collects the header and each verified line, so that a rewrite drops nothing but the
    // unfinished tail.
    std::string kept = header + "\n";
    if (headerEnd == std::string::npos) {
        writeFileAtomically(index, kept, "discard incomplete priority cache record");
        return;
    }
    std::vector<std::byte> chunk(kHashReadBytes);
    for (std::size_t start = headerEnd + 1; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // An append cut short by a crash: the piece is simply read again.
            writeFileAtomically(index, kept, "discard incomplete priority cache record");
            return;
        }
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.size() > kMaxRecordLine) throw ToolError("oversized priority cache record");
        const std::vector<std::string_view> words = allocationLineWords(line);
        // The count is checked before any word is used by position.
        if (words.size() != 6) throw ToolError("invalid priority cache record");
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        try {
            offset = parseAllocationNumber(words[0]);
            length = parseAllocationNumber(words[1]);
        } catch (const ToolError&) {
            throw ToolError("invalid priority cache number");
        }
        const auto piece = cut.find(offset);
        // An offset inside a piece is not enough: it must be the start of one, with that piece's
        // exact length. A second line for the same offset is refused, which keeps the byte
        // counters from counting a piece twice.
        if (piece == cut.end() || piece->second != length || records_.count(offset) != 0 ||
            (words[2] != "good" && words[2] != "failed"))
            throw ToolError("priority cache ranges do not match plan");
        Record record;
        record.length = length;
        record.good = words[2] == "good";
        record.sha256 = std::string(words[3]);
        record.acquiredUtc = std::string(words[4]);
        record.source = std::string(words[5]);
        if (record.good) {
            if (!isLowerHex64(record.sha256)) throw ToolError("priority cache checksum mismatch");
            struct stat file {};
            const std::filesystem::path path = rangeFile(offset);
            FileDescriptor data = openCacheFile(path, file);
            // The size is compared first, so a truncated or grown file is refused without hashing
            // it. Every good piece is then read in full, which makes opening a large cache take as
            // long as reading it.
            if (!data.isOpen() || static_cast<std::uint64_t>(file.st_size) != length)
                throw ToolError("priority cache file is missing or changed");
            Sha256 hasher;
            std::uint64_t done = 0;
            while (done < length) {
                const ssize_t n =
                    ::read(data.get(), chunk.data(), std::min<std::uint64_t>(kHashReadBytes, length - done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                hasher.update(chunk.data(), static_cast<std::size_t>(n));
                done += static_cast<std::uint64_t>(n);
            }
            std::byte extra{};
            // One more read has to return zero, which shows that the file did not grow after its
            // size was taken.
            if (done != length || ::read(data.get(), &extra, 1) != 0)
                throw ToolError("priority cache read failed");
            if (hasher.finalizeHex() != record.sha256) throw ToolError("priority cache checksum mismatch");
            cachedBytes_ += length;
        } else {
            // A failed piece has no range file to verify. Its bytes are still counted, so a
            // resumed run's progress starts after it.
            if (record.sha256 != "-") throw ToolError("invalid failed priority record");
            failedBytes_ += length;
        }
        // The record is stored only after all checks; line still views text, so moving the record
        // does not disturb it.
        records_.emplace(offset, std::move(record));
        kept.append(line);
        kept += '\n';
    }
}

std::filesystem::path PriorityCacheSource::rangeFile(std::uint64_t offset) const {
    return rangeFilePath(directory_, offset);
}

}  // namespace tvn
