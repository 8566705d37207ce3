/*
 * Runs captures over fake sources for the capture tests and checks what they leave behind.
 * runCapture assembles a capture from the settings, reports tool errors in a CaptureOutcome
 * instead of throwing them, and can be called again on the same directory to resume from the
 * journal there. The other helpers judge the result by separate means: the zstd and ddrescuelog
 * programs, libzstd's frame functions and the archive's own scan. The outcome's journal and
 * recorded frames are what the seek table checks start from.
 */
#pragma once

#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/capture_journal.h"
#include "archive/capture_reconcile.h"
#include "archive/frame_index.h"
#include "archive/seek_table.h"
#include "archive/zstd_encoder.h"
#include "capture/archive_options.h"
#include "capture/capture_checkpoints.h"
#include "capture/chunk_sink.h"
#include "capture/rescue_acquisition.h"
#include "capture/standard_acquisition.h"
#include "sources/ddrescue_map.h"
#include "sources/fake_block_source.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/text.h"

namespace tvn::test {

inline constexpr std::uint64_t kMiB = 1048576;

// How one capture run is set up; small sources, small chunks, fast compression.
struct CaptureSettings {
    std::uint64_t chunkSize = 16 * kMiB;
    std::uint64_t frameSpan = 4 * kMiB;
    RescueMode mode = RescueMode::none;
    int maxFailures = 8;
    int zstdLevel = 1;                       // 0: the capture's default level with long-distance matching
    std::vector<BadRegion> knownBadRegions;  // regions the drive record lists before reading
    // Runs after the first chunk is open, before reading (the recovery set-up's place).
    std::function<void(ChunkSink&)> beforeReading;
};

enum class FailureKind { none, cancelled, disconnected, unresponsive, other };

struct CaptureOutcome {
    CaptureJournal journal;  // the in-memory journal as the run left it
    WrittenFrameMap frames;
    std::string rawSha256;  // empty when the run failed
    FailureKind failure = FailureKind::none;
    std::string error;
    std::uint64_t rawOffset = 0;
};

// Describes a new capture of the source. The chunk size, frame span and failure limit come from
// the settings, but the compression level is journaled as 1 whatever level the encoder runs at.
inline CaptureJournal makeJournal(const BlockSource& source, const CaptureSettings& settings) {
    CaptureJournal journal;
    journal.archive_id = generateArchiveId();
    journal.created_utc = journal.updated_utc = isoTimestampUtc();
    journal.machine = "test-host";
    journal.state = CaptureState::capturing;
    journal.source.bus_type = "ImageFile";
    journal.source.device_path = "/images/fake.img";
    journal.source.size_bytes = source.size();
    journal.source.sector_size = source.sectorSize();
    journal.options.compression_level = 1;
    journal.options.chunk_size = settings.chunkSize;
    journal.options.frame_span_bytes = settings.frameSpan;
    // The limit must not be negative: -1 would turn into 4294967295 here.
    journal.options.max_consecutive_block_failures = static_cast<std::uint32_t>(settings.maxFailures);
    journal.options.rescue_mode = rescueModeName(settings.mode);
    journal.rescue.mode = rescueModeName(settings.mode);
    return journal;
}

// Repeats the bus, path, size and sector size that makeJournal writes, so that the drive record
// and the journal describe the same source; the two must be changed together.
inline DriveInfo driveFor(const BlockSource& source, const CaptureSettings& settings) {
    DriveInfo drive;
    drive.bus = "ImageFile";
    drive.devicePath = "/images/fake.img";
    drive.sizeBytes = source.size();
    drive.sectorSize = source.sectorSize();
    drive.badRegions = settings.knownBadRegions;
    return drive;
}

// Wires the pieces the imaging payload wires, from the journal's raw_committed
// (a journal already in the directory continues, else a new one starts), runs the
// acquisition of the settings' mode and reports how it ended. The sink is gone
// when this returns, as after a payload.
inline CaptureOutcome runCapture(const std::filesystem::path& dir, BlockSource& source,
                                 const CaptureSettings& settings) {
    CaptureOutcome outcome;
    outcome.journal = std::filesystem::exists(captureJournalPath(dir)) ? readCaptureJournal(dir)
                                                                       : makeJournal(source, settings);
    CaptureJournal& journal = outcome.journal;
    // Written before the sink exists, so a run that fails early still leaves a journal to resume
    // from.
    writeCaptureJournalAtomic(dir, journal);
    const DriveInfo drive = driveFor(source, settings);
    ArchiveOptions options;
    options.chunkSizeBytes = settings.chunkSize;
    options.frameSpanBytes = settings.frameSpan;
    options.rescueMode = settings.mode;
    options.maxConsecutiveFailures = settings.maxFailures;

    // Declared outside the try block so the offset survives an exception and can be reported.
    std::uint64_t rawOffset = journal.raw_committed;
    try {
        source.seekTo(rawOffset);
        ChunkSinkSetup setup;
        setup.directory = dir;
        setup.chunkSizeBytes = settings.chunkSize;
        setup.baseName = std::string(kCaptureImageBaseName);
        setup.sourceSizeBytes = drive.sizeBytes;
        // The sink starts where the committed chunks end: chunks of 16 and 8 MiB give 24 MiB. The
        // chunk number is the count of finished chunks, 0 for the run that starts with part0001.
        for (const ChunkRecord& chunk : journal.chunks) setup.nextRawOffset += chunk.raw_covered;
        setup.chunkNumber = static_cast<int>(journal.chunks.size());
        setup.committed = journal.chunks;
        // Taken from the journal, so on a resume the sink keeps the first run's frame span
        // whatever the new settings say; the chunk size above follows the settings.
        setup.frameSpanBytes = journal.options.frame_span_bytes;
        ChunkSink sink(std::move(setup));
        // The source's own errors are journaled only in a plain run without known bad regions; a
        // rescue run hands its findings over through pendingRescue instead.
        const bool journalSourceErrors = settings.mode == RescueMode::none && drive.badRegions.empty();
        CaptureCheckpoints checkpoints(dir, journal, journalSourceErrors ? &source : nullptr);
        // Attached before the first chunk opens, or that opening would go unjournaled.
        checkpoints.attachTo(sink);
        sink.openNextChunk();
        if (settings.beforeReading) settings.beforeReading(sink);
        ZstdEncoder::Options encoderOptions;
        encoderOptions.level = settings.zstdLevel;
        encoderOptions.workers = 2;
        ZstdEncoder encoder(encoderOptions);
        Sha256 hasher;
        if (settings.mode == RescueMode::none)
            runStandardAcquisition(dir, drive, source, encoder, sink, hasher, journal, rawOffset);
        else
            runRescueAcquisition(dir, drive, source, encoder, sink, hasher, journal, rawOffset, options,
                                 checkpoints.pendingRescue());
        // Reached only when the acquisition ended normally, so a failed run leaves the frames and
        // the hash empty.
        outcome.frames = sink.framesByChunk;
        outcome.rawSha256 = hasher.finalizeHex();
    } catch (const CancelledError& e) {
        outcome.failure = FailureKind::cancelled;
        outcome.error = e.what();
    } catch (const DeviceDisconnectedError& e) {
        outcome.failure = FailureKind::disconnected;
        outcome.error = e.what();
    } catch (const SourceUnresponsiveError& e) {
        outcome.failure = FailureKind::unresponsive;
        outcome.error = e.what();
    } catch (const ToolError& e) {
        // Takes a ToolError that no handler above has claimed; the order matters, since a base
        // class caught first would hide the specific kinds. Exceptions of unrelated types leave
        // runCapture.
        outcome.failure = FailureKind::other;
        outcome.error = e.what();
    }
    outcome.rawOffset = rawOffset;
    return outcome;
}

// The source's healthy bytes with zeros over the regions.
inline std::string imageWithZeros(const FakeBlockSource& source, const std::vector<BadRegion>& zeros) {
    const std::vector<std::uint8_t> bytes = source.expected(0, source.size());
    std::string image(bytes.begin(), bytes.end());
    // Replaces bytes one for one, so the image keeps its size. A region must end within the
    // source: one running past the end would lengthen the string.
    for (const BadRegion& r : zeros) image.replace(r.offset, r.length, r.length, '\0');
    return image;
}

// Concatenates the chunk files in journal order and decodes them with the zstd tool.
inline std::string decodeChunksWithZstd(const std::filesystem::path& dir,
                                        const std::vector<ChunkRecord>& chunks) {
    std::string all;
    for (const ChunkRecord& chunk : chunks) all += readFile(dir / chunk.filename);
    const std::filesystem::path joined = dir / "all-chunks.zst";
    writeFile(joined, all);
    const CommandResult result = runCommand({"zstd", "-dc", "-q", joined.string()});
    // The joined copy must not stay in the capture directory, where directoryNames would list it.
    std::filesystem::remove(joined);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

// Decodes one whole frame and counts its bytes (streamed frames need not state
// their content size).
inline std::uint64_t decodedFrameSize(const void* frame, std::size_t size) {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    std::vector<char> out(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in{frame, size, 0};
    std::uint64_t total = 0;
    std::size_t rc = 1;
    while (rc != 0) {
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        rc = ZSTD_decompressStream(context, &o, &in);
        // Input that runs out before the frame ends would loop forever, so a round with no output
        // and no input left counts as an error. The total then becomes the largest 64-bit value,
        // which cannot be mistaken for a real size; break rather than return lets the context be
        // freed.
        if (ZSTD_isError(rc) || (o.pos == 0 && in.pos == in.size && rc != 0)) {
            total = ~0ull;
            break;
        }
        total += o.pos;
    }
    ZSTD_freeDCtx(context);
    return total;
}

// Walks a chunk's frames by their headers and checks them against its seek table,
// the frames the sink recorded, the frame span rule and the archive's frame scan.
inline void expectSeekTableMatchesFrames(const std::filesystem::path& dir, const ChunkRecord& chunk,
                                         std::uint64_t rawStart, std::uint64_t span,
                                         const std::vector<WrittenFrame>& recorded) {
    SCOPED_TRACE(chunk.filename);
    const std::string bytes = readFile(dir / chunk.filename);
    ASSERT_EQ(bytes.size(), chunk.compressed_size);
    const auto table = parseSeekTable(std::as_bytes(std::span(bytes.data(), bytes.size())));
    ASSERT_TRUE(table.has_value());
    // Each table entry takes 8 bytes, so four frames make 32 plus the fixed part. The walk over
    // the frames stops where the table begins.
    const std::uint64_t tableBytes = 8 * table->size() + kSeekTableFixedBytes;
    std::vector<SeekTableEntry> walked;
    std::uint64_t at = 0;
    while (at < bytes.size() - tableBytes) {
        const std::size_t size =
            ZSTD_findFrameCompressedSize(bytes.data() + at, bytes.size() - tableBytes - at);
        ASSERT_FALSE(ZSTD_isError(size));
        const std::uint64_t content = decodedFrameSize(bytes.data() + at, size);
        walked.push_back({static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(content)});
        at += size;
    }
    EXPECT_EQ(at, bytes.size() - tableBytes);
    EXPECT_EQ(walked, *table);
    // Must stop here on a mismatch, as the loop below indexes both lists by the same counter.
    ASSERT_EQ(recorded.size(), walked.size());
    std::uint64_t raw = 0;
    for (std::size_t i = 0; i < walked.size(); ++i) {
        EXPECT_EQ(recorded[i].compressedSize, walked[i].compressedSize) << "frame " << i;
        EXPECT_EQ(recorded[i].rawSize, walked[i].decompressedSize) << "frame " << i;
        // A span of 0 means one frame per chunk and sets no size to check. Otherwise every frame
        // but the last must be exactly the span: 10 MiB at 4 MiB gives 4, 4 and 2.
        if (span != 0 && i + 1 < walked.size()) {
            EXPECT_EQ(walked[i].decompressedSize, span) << "frame " << i;
        }
        raw += walked[i].decompressedSize;
    }
    EXPECT_EQ(raw, chunk.raw_covered);
    EXPECT_EQ(scanChunkFrames(dir / chunk.filename, chunk.filename, rawStart, chunk.raw_covered, span).size(),
              walked.size());
}

inline void expectEverySeekTableMatches(const std::filesystem::path& dir, const CaptureOutcome& outcome) {
    std::uint64_t rawStart = 0;
    for (const ChunkRecord& chunk : outcome.journal.chunks) {
        const auto recorded = outcome.frames.find(chunk.filename);
        ASSERT_NE(recorded, outcome.frames.end()) << chunk.filename;
        expectSeekTableMatchesFrames(dir, chunk, rawStart, outcome.journal.options.frame_span_bytes,
                                     recorded->second);
        rawStart += chunk.raw_covered;
    }
}

// Regions sorted with touching and overlapping ones merged.
inline std::vector<BadRegion> mergedRegions(std::vector<BadRegion> regions) {
    std::sort(regions.begin(), regions.end(),
              [](const BadRegion& a, const BadRegion& b) { return a.offset < b.offset; });
    std::vector<BadRegion> merged;
    for (const BadRegion& r : regions) {
        // The <= also joins regions that merely touch: {4096, 512} and {4608, 512} become {4096,
        // 1024}. Taking the larger end below keeps a region that lies inside the previous one from
        // shortening it.
        if (!merged.empty() && r.offset <= merged.back().offset + merged.back().length) {
            const std::uint64_t end =
                std::max(merged.back().offset + merged.back().length, r.offset + r.length);
            merged.back().length = end - merged.back().offset;
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

// Writes the journal's read errors as the capture's rescue map, has ddrescuelog
// check it, and returns the bad sectors ddrescuelog lists.
inline std::vector<std::uint64_t> rescueMapBadSectors(const std::filesystem::path& dir,
                                                      const CaptureJournal& journal,
                                                      std::uint32_t sectorSize) {
    const std::filesystem::path map = dir / "rescue.map";
    writeDdrescueMap(map, journal.source.size_bytes, journalBadRegions(journal), "tolvane-cli archive");
    const CommandResult status = runCommand({"ddrescuelog", "-t", map.string()});
    EXPECT_EQ(status.status, 0) << status.out << status.err;
    // Using the sector size as the block size makes the listed numbers sector numbers, comparable
    // with those from sectorsOf.
    const CommandResult listed =
        runCommand({"ddrescuelog", "-b" + std::to_string(sectorSize), "-l-", map.string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::vector<std::uint64_t> sectors;
    std::size_t pos = 0;
    while (pos < listed.out.size()) {
        const std::size_t eol = listed.out.find('\n', pos);
        const std::string line = listed.out.substr(pos, eol - pos);
        if (!line.empty()) sectors.push_back(std::stoull(line));
        // The last line may lack a newline. Without the break, npos + 1 would wrap pos to 0 and
        // the parsing would start over without end.
        if (eol == std::string::npos) break;
        pos = eol + 1;
    }
    return sectors;
}

// Merging first lists a sector once even if regions overlap: {4096, 512} and {4096, 1024} at 512
// bytes a sector give 8 and 9. Offsets are expected to be multiples of the sector size, which must
// not be 0, or the loop would not advance.
inline std::vector<std::uint64_t> sectorsOf(const std::vector<BadRegion>& regions, std::uint32_t sectorSize) {
    std::vector<std::uint64_t> sectors;
    for (const BadRegion& r : mergedRegions(regions))
        for (std::uint64_t at = r.offset; at < r.offset + r.length; at += sectorSize)
            sectors.push_back(at / sectorSize);
    return sectors;
}

// Names of the regular files in a directory, sorted.
inline std::vector<std::string> directoryNames(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so tests can compare the list only once it is
    // sorted.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tvn::test
