/*
 * Checks a finished archive against its manifest: file hashes, chunk sizes, health evidence,
 * signature, recovery sets, frame index and seek tables, in that order, with the first failure
 * thrown as an exception. On request the image is decompressed and hashed on two further threads
 * meanwhile, and its verdict is read last. Results gather in one VerifySummary, and the two frame
 * checks share one scan of the chunks. runVerify adds advice about lost PAR2 index files to a
 * failure; runArchiveCheck also makes sure that no repair is under way and that the path still
 * names the same folder.
 */
#include "verify/archive_verify.h"

#include <sys/stat.h>

#include <zstd.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/archive_confinement.h"
#include "archive/archive_status.h"
#include "archive/digest.h"
#include "archive/frame_index.h"
#include "archive/manifest.h"
#include "archive/manifest_file.h"
#include "archive/manifest_signature.h"
#include "archive/recovery_coverage.h"
#include "archive/seek_table.h"
#include "archive/sha256_inventory.h"
#include "archive/signature_declaration.h"
#include "par2/par2_engine.h"
#include "util/archive_file.h"
#include "util/archive_folder.h"
#include "util/buffer_ring.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/read_only_file.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

constexpr std::size_t kChunkReadBufferBytes = std::size_t{4} << 20;
constexpr const char* kHealthEvidenceName = "drive-health.toml";

double percentOf(std::uint64_t done, std::uint64_t total) {
    // total must not be 0; the callers test that before they report progress.
    return static_cast<double>(done) * 100.0 / static_cast<double>(total);
}

void checkHealthEvidence(const std::filesystem::path& archive, const ArchiveManifest& manifest) {
    // The evidence is optional: a manifest that names none passes.
    if (manifest.source_health_file.empty()) return;
    // Only the one fixed name is accepted, so the manifest cannot steer the hash to another path.
    // 64 is the length of a SHA-256 in hexadecimal.
    if (manifest.source_health_file != kHealthEvidenceName || manifest.source_health_sha256.size() != 64)
        throw ToolError("manifest contains an invalid source-health link");
    if (hashFileSha256(archive / kHealthEvidenceName) != manifest.source_health_sha256)
        throw ToolError("source health evidence SHA-256 mismatch");
}

std::string checkSignature(const std::filesystem::path& archive, const ArchiveManifest& manifest) {
    const ManifestSignatureResult result = verifyManifestDetached(archive, {});
    const std::string verdict = manifestSignatureVerdictName(result.verdict);
    validateManifestSignatureBinding(manifest.signature_scheme, manifest.signature_file,
                                     manifest.signature_signer_fingerprint, result);
    // Invalid is the one verdict refused here; any other is logged and returned by name, so the
    // summary shows what was found.
    if (result.verdict == ManifestSignatureVerdict::Invalid)
        throw ToolError("manifest signature is invalid: " + result.detail);
    logInfo("Manifest signature: " + verdict);
    return verdict;
}

bool isBaseSetName(const std::filesystem::path& name) {
    if (name.extension() != ".par2") return false;
    // Volumes carry a second extension: a.zst.vol000+01.par2 has the stem extension ".vol000+01"
    // and is left out, while a.zst.par2 has ".zst" and counts as a base set.
    return name.stem().extension().string().rfind(".vol", 0) != 0;
}

std::vector<std::filesystem::path> listBaseSets(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> sets;
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    // increment(ec) reports a failed step through ec instead of throwing. The loop then ends, and
    // the test below keeps a partial listing from passing as a full one.
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec))
        if (isBaseSetName(it->path().filename())) sets.push_back(it->path());
    if (ec)
        throw ToolError("cannot list the recovery directory " + pathToUtf8(directory) + ": " + ec.message());
    return sets;
}

// The sets a manifest that claims recovery data promises: one base set with at
// least one recovery volume per chunk.
void requireClaimedSets(const ArchiveManifest& manifest, const std::filesystem::path& recoveryDir,
                        std::size_t baseSets) {
    // The count catches surplus sets, the loop below missing ones; with distinct chunk names,
    // passing both means exactly one base set per chunk.
    if (baseSets != manifest.chunks.size())
        throw ToolError("manifest claims PAR2 was generated for " + std::to_string(manifest.chunks.size()) +
                        " chunks, but found " + std::to_string(baseSets) + " PAR2 base sets");
    for (const ChunkRecord& chunk : manifest.chunks) {
        const std::filesystem::path set = recoveryDir / utf8ToPath(chunk.filename + ".par2");
        std::error_code ec;
        if (!std::filesystem::is_regular_file(set, ec) || ec)
            throw ToolError(
                "manifest claims PAR2 was generated, but expected base "
                "set is missing: " +
                pathToUtf8(set));
        // file_size can fail even after the test above, for instance when the file has just gone,
        // so ec is looked at again.
        const std::uintmax_t size = std::filesystem::file_size(set, ec);
        if (ec || size == 0)
            throw ToolError(
                "manifest claims PAR2 was generated, but expected base "
                "set is empty or unreadable: " +
                pathToUtf8(set));
        if (!Par2::hasRecoveryVolume(recoveryDir, chunk.filename))
            throw ToolError(
                "manifest claims PAR2 was generated, but recovery volume "
                "is missing for chunk: " +
                chunk.filename);
    }
}

// Whether an earlier pass found the set intact, and nothing it read has changed since.
bool checkedEarlier(const std::filesystem::path& archive, const std::filesystem::path& set,
                    const CheckedArchive* early) {
    // Without an earlier pass there is nothing to rely on, and the caller verifies the set itself.
    if (early == nullptr) return false;
    // The set is looked up by its path relative to the archive, with forward slashes, not by the
    // full path it was listed under.
    return recoverySetStillAsChecked(archive, pathToUtf8(set.lexically_relative(archive).generic_string()),
                                     *early);
}

// The manifest's claim decides how strict this is. With it, a missing folder, set or volume is a
// failure; without it, missing recovery data is only a warning. In both cases each base set found
// must verify.
void checkRecoverySets(const std::filesystem::path& archive, const ArchiveManifest& manifest,
                       VerifySummary& summary, const CheckedArchive* early) {
    const std::filesystem::path recoveryDir = Par2::recoveryDirectory(archive);
    // A manifest that says nothing about PAR2 is treated like one that denies it.
    const bool claimed = manifest.par2_generated.value_or(false);
    if (claimed && manifest.chunks.empty())
        throw ToolError("manifest claims PAR2 was generated, but it contains no chunks");
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(recoveryDir, ec);
    // The type is none when the status could not be read, so an unreadable folder is handled like
    // an absent one.
    if (status.type() == std::filesystem::file_type::none ||
        status.type() == std::filesystem::file_type::not_found) {
        if (claimed) throw ToolError("manifest claims PAR2 was generated, but recovery/ is missing");
        logWarn("No recovery/ directory found — skipping PAR2 verification");
        return;
    }
    if (claimed && !std::filesystem::is_directory(status))
        throw ToolError("manifest claims PAR2 was generated, but " + pathToUtf8(recoveryDir) +
                        " is not a directory");

    const std::vector<std::filesystem::path> sets = listBaseSets(recoveryDir);
    // Runs before any set is verified, so an incomplete collection is reported without the long
    // reading first.
    if (claimed) requireClaimedSets(manifest, recoveryDir, sets.size());
    if (!sets.empty()) {
        logInfo("Verifying PAR2 recovery sets...");
        for (const std::filesystem::path& set : sets) {
            throwIfCancelled("PAR2 verification");
            ++summary.par2Sets;
            // Every file of the set has just matched MANIFEST.sha256 byte for byte:
            // its recovery slices need no second hash.
            if (checkedEarlier(archive, set, early) || Par2::verifyCheckedSet(set)) {
                ++summary.par2Healthy;
            } else {
                // The loop goes on after a bad set, so the log names each one; the failure is
                // thrown once all are counted.
                logWarn("PAR2 verify failed for " + pathToUtf8(set));
            }
            porcelain::emitProgress("verify-par2", percentOf(summary.par2Sets, sets.size()), summary.par2Sets,
                                    sets.size());
        }
        const std::string counts =
            std::to_string(summary.par2Healthy) + "/" + std::to_string(summary.par2Sets);
        logInfo("PAR2 verify: " + counts + " sets healthy");
        if (summary.par2Healthy != summary.par2Sets)
            throw ToolError("PAR2 verification failed: " + counts + " sets healthy");
    }
    // Without a claim the coverage is information only, so failing to work it out becomes a
    // warning. Cancelling is passed on first, since it must still end the whole check.
    if (!claimed && !manifest.chunks.empty()) {
        try {
            logInfo("Recovery data: " + recoveryCoverage(archive).describe());
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& error) {
            logWarn(std::string("Recovery data coverage unknown: ") + error.what());
        }
    }
}

// The frames of every chunk, found by scanning the chunk files on first need.
class FrameCache {
public:
    FrameCache(const std::filesystem::path& archive, const ArchiveManifest& manifest)
        : archive_(archive), manifest_(manifest) {}

    const std::vector<FrameRecord>& frames() {
        // Finding the frames means going through the chunk files, so the first caller pays and
        // later ones reuse the result. A scan that throws leaves frames_ empty, and the next call
        // would start again.
        if (!frames_) {
            logInfo("Reading frame boundaries from the chunks...");
            porcelain::ProgressThrottle throttle;
            frames_ = buildFrameIndex(archive_, manifest_, [&](std::uint64_t done, std::uint64_t total) {
                if (total == 0) return;
                const double pct = percentOf(done, total);
                if (done == total || throttle.shouldEmit(pct))
                    porcelain::emitProgress("verify-frames", pct, done, total);
            });
        }
        return *frames_;
    }

private:
    // References, not copies: the archive path and the manifest must outlive the cache, as they do
    // in verifyArchive.
    const std::filesystem::path& archive_;
    const ArchiveManifest& manifest_;
    std::optional<std::vector<FrameRecord>> frames_;
};

void checkFrameIndexFile(const std::filesystem::path& archive, FrameCache& cache, VerifySummary& summary) {
    // The frames are passed as a function, so the chunks are scanned only if the index check asks
    // for them.
    const FrameIndexCheck check = checkFrameIndex(archive, [&] { return cache.frames(); });
    summary.frameIndexPresent = check.present;
    summary.frameIndexMatches = check.matches;
    summary.frameIndexFrames = check.frameCount;
    // The index is optional: its absence is recorded in the summary and is no failure.
    if (!check.present) return;
    if (!check.matches) throw ToolError("frame index does not match the archive: " + check.detail);
    logInfo("Frame index OK: " + std::to_string(check.frameCount) + " frames, largest " +
            humanSize(check.largestRawLength) + " raw");
}

void checkSeekTables(const std::filesystem::path& archive, const ArchiveManifest& manifest, FrameCache& cache,
                     VerifySummary& summary) {
    constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
    for (const ChunkRecord& chunk : manifest.chunks) {
        const std::optional<std::vector<SeekTableEntry>> table =
            readSeekTable(archive / utf8ToPath(chunk.filename));
        // Seek tables are optional. Leaving here before cache.frames() also spares the scan when
        // no chunk has one.
        if (!table) continue;
        std::vector<SeekTableEntry> expected;
        // The expected table is rebuilt from this chunk's frames in their scanned order and
        // compared as a whole, so a wrong count, order or length shows.
        for (const FrameRecord& frame : cache.frames()) {
            if (frame.chunk_file != chunk.filename) continue;
            // Tested before the casts below, which would cut a length of 0x100000005 down to 5 and
            // might make a wrong table match.
            if (frame.compressed_length > kMax32 || frame.raw_length > kMax32)
                throw ToolError(
                    "seek table present on a chunk whose frames cannot be "
                    "described by it: " +
                    chunk.filename);
            expected.push_back({static_cast<std::uint32_t>(frame.compressed_length),
                                static_cast<std::uint32_t>(frame.raw_length)});
        }
        if (expected != *table) throw ToolError("seek table does not match the frames of " + chunk.filename);
        ++summary.seekTablesMatched;
    }
    if (summary.seekTablesMatched > 0)
        logInfo("Seek tables OK: " + std::to_string(summary.seekTablesMatched) + " chunk(s)");
}

struct DStreamDeleter {
    void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

// Decoded bytes handed from the decompressing thread to the hashing one, as
// `zstd -dc | sha256sum` does with a pipe: a few buffers go round, so neither
// waits for the other unless it is the slower.
struct DecodedBuffer {
    std::vector<char> bytes;
    // How many bytes at the front are data; the vector keeps its full size from round to round.
    std::size_t used = 0;
};
using DecodedRing = BufferRing<std::unique_ptr<DecodedBuffer>>;

// An empty buffer of the ring, or null once the ring is closed.
std::unique_ptr<DecodedBuffer> takeFree(DecodedRing& ring) {
    std::optional<std::unique_ptr<DecodedBuffer>> buffer = ring.takeFree();
    // Folds "closed" into a null pointer, so the decoder has one simple test after each request.
    return buffer ? std::move(*buffer) : nullptr;
}

constexpr std::size_t kDecodedBufferBytes = std::size_t{4} << 20;
// With 4 MiB each, at most 16 MiB of decoded data exists at a time; once all the buffers are
// filled, the decoder waits for the hashing side.
constexpr std::size_t kDecodedBuffers = 4;

// Decompresses the chunks in order into the ring's buffers.
void decodeChunks(const std::filesystem::path& archive, const ArchiveManifest& manifest, DecodedRing& ring) {
    std::unique_ptr<ZSTD_DStream, DStreamDeleter> stream(ZSTD_createDStream());
    if (!stream) throw ToolError("ZSTD_createDStream failed");
    // Set up once for all chunks: the decoder's state carries over from one file to the next, so
    // the chunks are read as one continuous stream.
    ZSTD_initDStream(stream.get());
    std::vector<char> input(kChunkReadBufferBytes);
    std::unique_ptr<DecodedBuffer> out = takeFree(ring);
    // A closed ring means that the hashing side has left, so the decoder ends quietly rather than
    // with an error.
    if (!out) return;
    // Only a buffer's first round really grows it; one that comes back already has this size.
    out->bytes.resize(kDecodedBufferBytes);
    out->used = 0;
    for (const ChunkRecord& chunk : manifest.chunks) {
        const std::filesystem::path path = archive / utf8ToPath(chunk.filename);
        FileDescriptor in;
        try {
            in = openArchiveFile(archive, utf8ToPath(chunk.filename));
        } catch (const ToolError& error) {
            throw ToolError("cannot open chunk: " + pathToUtf8(path) + " (" + error.what() + ")");
        }
        for (std::uint64_t offset = 0;;) {
            const ReadOutcome got = readFullyAt(in.get(), input.data(), input.size(), offset);
            if (got.error != 0) throw ToolError("cannot read chunk: " + pathToUtf8(path));
            // A read of no bytes marks the end of this chunk; the next one starts again at offset
            // 0.
            if (got.bytes == 0) break;
            offset += got.bytes;
            ZSTD_inBuffer in_buffer{input.data(), static_cast<std::size_t>(got.bytes), 0};
            // One read can expand into many output buffers, so the same input is offered until
            // zstd has taken all of it.
            while (in_buffer.pos < in_buffer.size) {
                // Output continues at used, so a buffer left part full by one read or chunk is
                // topped up by the next.
                ZSTD_outBuffer out_buffer{out->bytes.data(), out->bytes.size(), out->used};
                const std::size_t rc = ZSTD_decompressStream(stream.get(), &out_buffer, &in_buffer);
                if (ZSTD_isError(rc))
                    throw ToolError(std::string("ZSTD_decompressStream: ") + ZSTD_getErrorName(rc));
                out->used = out_buffer.pos;
                if (out->used == out->bytes.size()) {
                    // Ownership passes to the hashing thread here. out is then empty and must be
                    // replaced before the loop touches it again.
                    ring.pushFilled(std::move(out));
                    out = takeFree(ring);
                    if (!out) return;
                    out->bytes.resize(kDecodedBufferBytes);
                    out->used = 0;
                }
            }
        }
    }
    // Output zstd still holds once the input has run out.
    for (;;) {
        ZSTD_inBuffer in_buffer{nullptr, 0, 0};
        ZSTD_outBuffer out_buffer{out->bytes.data(), out->bytes.size(), out->used};
        const std::size_t rc = ZSTD_decompressStream(stream.get(), &out_buffer, &in_buffer);
        if (ZSTD_isError(rc)) throw ToolError(std::string("ZSTD_decompressStream: ") + ZSTD_getErrorName(rc));
        const bool progressed = out_buffer.pos > out->used;
        out->used = out_buffer.pos;
        if (out->used == out->bytes.size()) {
            ring.pushFilled(std::move(out));
            out = takeFree(ring);
            if (!out) return;
            out->bytes.resize(kDecodedBufferBytes);
            out->used = 0;
            // A buffer filled to the brim may mean that more is waiting, so zstd is asked again
            // with an empty one.
            continue;
        }
        // Room was left and nothing came, so zstd holds no more. An image that ends too early
        // raises no error here; the missing bytes show in the size comparison of checkRawImage.
        if (!progressed) break;
    }
    // The last buffer is seldom full, and without this its bytes would be missing from the hash.
    if (out->used > 0) ring.pushFilled(std::move(out));
}

// Decompression and hashing on two threads. `stop` ends it early (another
// check failed); it returns silently then.
void checkRawImage(const std::filesystem::path& archive, const ArchiveManifest& manifest,
                   const std::atomic<bool>& stop) {
    logInfo("Full hash check: decompressing image and verifying raw_image_sha256...");
    DecodedRing ring(kDecodedBuffers, [] { return std::make_unique<DecodedBuffer>(); });
    std::jthread decoder([&] {
        try {
            decodeChunks(archive, manifest, ring);
            ring.finish(nullptr);
        } catch (...) {
            // An exception that left the thread function would end the process, so it is handed to
            // the ring instead.
            ring.finish(std::current_exception());
        }
    });
    // The decoder ends at its next wait whichever way this one leaves.
    struct Closer {
        DecodedRing& ring;
        // closer is declared after decoder and so destroyed before it: the ring closes first, and
        // the jthread's destructor then joins. The other way round, the join could wait forever on
        // a decoder that is waiting for a buffer.
        ~Closer() { ring.close(); }
    } closer{ring};
    Sha256 hash;
    std::uint64_t total = 0;
    porcelain::ProgressThrottle throttle;
    const std::uint64_t expectedSize = manifest.raw_image_size;
    while (std::optional<std::unique_ptr<DecodedBuffer>> buffer = ring.takeFilled()) {
        // Returning without a verdict is right here: stop is set only when another check has
        // failed, and that failure is the one reported.
        if (stop) return;
        throwIfCancelled("raw image hash check");
        hash.update((*buffer)->bytes.data(), (*buffer)->used);
        total += (*buffer)->used;
        // Given back only after hashing and counting, because the decoder overwrites the buffer as
        // soon as it has it again.
        ring.giveBack(std::move(*buffer));
        if (expectedSize > 0 && porcelain::enabled()) {
            const double pct = percentOf(total, expectedSize);
            // The last buffer always reports, whatever the throttle says.
            if (total == expectedSize || throttle.shouldEmit(pct))
                porcelain::emitProgress("verify-image", pct, total, expectedSize);
        }
    }
    // Compared before the digest, so a short or long image is reported with both sizes rather than
    // as a bare hash mismatch. A recorded size of 0 turns off the progress reports but not this
    // test.
    if (total != expectedSize)
        throw ToolError("raw image size mismatch: manifest says " + std::to_string(expectedSize) + " got " +
                        std::to_string(total));
    const std::string digest = hash.finalizeHex();
    if (digest != manifest.raw_image_sha256)
        throw ToolError("raw image SHA-256 mismatch: manifest says " + manifest.raw_image_sha256 + " got " +
                        digest);
    logInfo("Full hash check OK");
}

// What can be done for chunks whose PAR2 index file is lost while recovery
// volumes survive: every volume repeats the index packets, so repair works from
// them. One sentence per such chunk; empty when there is none.
std::string indexlessSetsOutlook(const std::filesystem::path& archive, const ArchiveManifest& manifest) {
    const std::filesystem::path recoveryDir = Par2::recoveryDirectory(archive);
    std::string outlook;
    for (const ChunkRecord& chunk : manifest.chunks) {
        const std::filesystem::path setFile = Par2::recoverySetFile(recoveryDir, chunk.filename);
        // Two cases need no advice: no set file came back for the chunk, or the one that did is
        // the index itself.
        if (setFile.empty() || setFile.filename() == utf8ToPath(chunk.filename + ".par2")) continue;
        std::string sentence = chunk.filename + ": its PAR2 index file " + chunk.filename +
                               ".par2 is missing, but its recovery volumes survive; ";
        switch (Par2::assess(setFile)) {
            case Par2::SetHealth::intact:
                sentence += "the chunk is intact, and repair rewrites the index";
                break;
            case Par2::SetHealth::repairable:
                sentence += "the chunk is damaged and repairable from them: run repair on this archive";
                break;
            case Par2::SetHealth::damaged:
                sentence +=
                    "the chunk is damaged beyond what they can repair: repair it from a copy (--replica)";
                break;
        }
        logWarn(sentence);
        // Each sentence is logged on its own and also joined into the text that runVerify adds to
        // its error.
        outlook += (outlook.empty() ? "" : "; ") + sentence;
    }
    return outlook;
}

}  // namespace

std::string chunkSizeMismatch(const std::string& chunkName, std::uint64_t recorded, std::uint64_t actual) {
    return "chunk " + chunkName + " size mismatch: manifest says " + std::to_string(recorded) +
           " but file is " + std::to_string(actual) + " bytes";
}

namespace {

// The manifest's size of each chunk against the file: readers trust it to
// place frames, so a list updated to match edited bytes must not hide it.
void checkChunkSizes(const std::filesystem::path& archive, const ArchiveManifest& manifest) {
    for (const ChunkRecord& chunk : manifest.chunks) {
        const FileDescriptor fd = openArchiveFile(archive, utf8ToPath(chunk.filename));
        struct stat st {};
        // The size is taken from the opened descriptor, so it belongs to the file that was opened,
        // even if the name is pointed elsewhere afterwards.
        if (::fstat(fd.get(), &st) != 0)
            throwLastSystemError("cannot inspect " + pathToUtf8(archive / utf8ToPath(chunk.filename)));
        if (static_cast<std::uint64_t>(st.st_size) != chunk.compressed_size)
            throw ToolError(chunkSizeMismatch(chunk.filename, chunk.compressed_size,
                                              static_cast<std::uint64_t>(st.st_size)));
    }
}

VerifySummary verifyArchive(const std::filesystem::path& archive, const ArchiveManifest& manifest,
                            bool fullHash, const CheckedArchive* alreadyChecked) {
    VerifySummary summary;
    // Chunk names come from the archive: a link anywhere in one (a folder of
    // its name swapped for a link, say) is refused before any chunk is read.
    for (const ChunkRecord& chunk : manifest.chunks)
        requireNoLinkInsideArchive(archive, chunk.filename, "chunk");
    // The whole image is decompressed and hashed while the other checks run; its
    // verdict counts only after theirs, so the first failure in the order above
    // is the one reported.
    std::atomic<bool> stopImage{false};
    // Written by the image thread and read only after its join, which orders the two accesses
    // without a lock.
    std::exception_ptr imageFailure;
    // Stays without a thread when no full hash is asked for; joinable() is then false, and
    // StopOnExit has nothing to do.
    std::jthread image;
    if (fullHash)
        image = std::jthread([&] {
            try {
                checkRawImage(archive, manifest, stopImage);
            } catch (...) {
                imageFailure = std::current_exception();
            }
        });
    struct StopOnExit {
        std::atomic<bool>& stop;
        std::jthread& thread;
        ~StopOnExit() {
            // Takes effect when a check below throws: stop is set before the join, so the error
            // need not wait for the whole image. Being declared last of these, the guard runs
            // while the flag, the failure slot and the thread still exist. On success the thread
            // has already been joined.
            if (thread.joinable()) {
                stop = true;
                thread.join();
            }
        }
    } stopOnExit{stopImage, image};

    logInfo("Verifying file hashes in " + pathToUtf8(archive) + "...");
    porcelain::ProgressThrottle inventoryThrottle;
    summary.filesChecked = verifyArchiveSha256(
        archive,
        [&](std::uint64_t done, std::uint64_t total) {
            if (total == 0 || !porcelain::enabled()) return;
            const double pct = percentOf(done, total);
            // The last file always reports: the throttle would hold back a final
            // step smaller than a tenth of a percent that came within two seconds.
            if (done == total || inventoryThrottle.shouldEmit(pct))
                porcelain::emitProgress("verify", pct, done, total);
        },
        alreadyChecked != nullptr ? &alreadyChecked->files : nullptr);
    logInfo("File hash check OK: " + std::to_string(summary.filesChecked) + " files");
    checkChunkSizes(archive, manifest);

    checkHealthEvidence(archive, manifest);
    summary.signature = checkSignature(archive, manifest);
    checkRecoverySets(archive, manifest, summary, alreadyChecked);

    FrameCache frames(archive, manifest);
    checkFrameIndexFile(archive, frames, summary);
    checkSeekTables(archive, manifest, frames, summary);

    if (fullHash) {
        image.join();
        // Rethrown as the original object, so a cancellation inside the image check still reaches
        // runVerify as a CancelledError.
        if (imageFailure) std::rethrow_exception(imageFailure);
        summary.rawImageVerified = true;
    }
    return summary;
}

}  // namespace

VerifySummary runVerify(const std::filesystem::path& archive, bool fullHash,
                        const CheckedArchive* alreadyChecked) {
    // Read outside the try block: the advice added below needs a manifest, so a failure to read
    // one goes out unchanged.
    const ArchiveManifest manifest = readFinishedManifest(archive);
    try {
        return verifyArchive(archive, manifest, fullHash, alreadyChecked);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        // Worked out only after a failure, so a good archive does not pay for assessing its
        // recovery sets.
        const std::string outlook = indexlessSetsOutlook(archive, manifest);
        // A bare throw keeps the original exception with its type; only a message that gains
        // advice becomes a new ToolError.
        if (outlook.empty()) throw;
        throw ToolError(std::string(error.what()) + " (" + outlook + ")");
    }
}

namespace {

void requireNoRepairUnderway(const std::filesystem::path& archive) {
    if (archiveStatusState(archive) != "repairing") return;
    throw ToolError("ARCHIVE_STATUS.txt says state=repairing: a repair of " + pathToUtf8(archive) +
                    " is running or stopped before it finished, so the archive has not passed a check; run "
                    "repair again once no repair is running");
}

}  // namespace

VerifySummary runArchiveCheck(const std::filesystem::path& archive, bool fullHash) {
    // Every read goes through one descriptor, as a repair's does: the archive's
    // owner may swap the folder for a link while the check runs, and what lies
    // behind that link is never reported as this archive.
    const ArchiveFolder folder(archive);
    const ArchiveFolderScope scope(folder);
    try {
        // Asked before the check, so that a half-repaired archive is not judged, and again after
        // it, since a repair may have begun while files were being read and the result would mix
        // two states.
        requireNoRepairUnderway(archive);
        VerifySummary summary = runVerify(archive, fullHash);
        requireNoRepairUnderway(archive);
        // The last step before the summary goes out, so a good result is returned only after the
        // path has been compared with the folder that was read.
        folder.requireStillNamed();
        return summary;
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        // A swapped folder may be the real cause of the failure. If this test throws, its error
        // replaces the first one; otherwise the original goes on. A cancelled check skips the
        // question.
        folder.requireStillNamed();
        throw;
    }
}

}  // namespace tvn
