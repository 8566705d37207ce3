/*
 * Drives a ChunkSink directly through its cycle: open a chunk, compress into it, end the frame or
 * finish the encoder, then commit. A commit with data turns the .partial file into the final one,
 * adds a record to sink.committed and calls the hooks. The tests compare files, seek tables,
 * records and kept bytes with what a plain encoder gives for the same data. Others cover empty
 * commits, refused chunks, failed writes, destruction before a commit and a link in the way.
 */
#include "capture/chunk_sink.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_fixture.h"

namespace tvn::test {
namespace {

// The same seed gives the same bytes again, and they hardly compress, so a chunk's size on disk
// stays close to its raw size.
std::string randomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    return bytes;
}

// A span of 0 puts the whole chunk into one frame. The starting offset and chunk number keep their
// defaults, and tests that continue an earlier capture set them afterwards.
ChunkSinkSetup sinkSetup(const std::filesystem::path& dir, std::uint64_t sourceSize, std::uint64_t chunkSize,
                         std::uint64_t span) {
    ChunkSinkSetup setup;
    setup.directory = dir;
    setup.chunkSizeBytes = chunkSize;
    setup.baseName = "image.img.zst";
    setup.sourceSizeBytes = sourceSize;
    setup.frameSpanBytes = span;
    return setup;
}

// Joins the fields into one string, so records can be compared with EXPECT_EQ and a mismatch
// prints readably.
std::string describe(const ChunkRecord& r) {
    return r.filename + " " + std::to_string(r.compressed_size) + " " + std::to_string(r.raw_covered) + " " +
           r.sha256;
}

// These options have to give the same bytes as the default options of expectedChunk, because files
// made with this encoder are compared with its result byte for byte.
ZstdEncoder fastEncoder() {
    ZstdEncoder::Options options;
    options.level = 1;
    options.workers = 1;
    return ZstdEncoder(options);
}

// Writes `data` as one chunk and commits it.
void writeChunk(ChunkSink& sink, ZstdEncoder& encoder, const std::string& data, bool last) {
    sink.compressFramed(encoder, reinterpret_cast<const std::byte*>(data.data()), data.size());
    // The frame must be closed before the commit. With `last` unset only the frame ends, so the
    // same encoder can go on into the next chunk.
    if (last) {
        encoder.finish(sink.compressedSink());
    } else {
        sink.endFrame(encoder);
    }
    sink.commitCurrentChunk();
}

TEST(ChunkName, FourDigitsAtLeast) {
    // Four digits are a minimum and not a limit: 42 is padded to 0042, while 10000 keeps its five
    // digits.
    const struct {
        std::uint64_t number;
        const char* name;
    } cases[] = {{1, "image.img.zst.part0001"},
                 {42, "image.img.zst.part0042"},
                 {9999, "image.img.zst.part9999"},
                 {10000, "image.img.zst.part10000"},
                 {123456, "image.img.zst.part123456"}};
    for (const auto& c : cases) EXPECT_EQ(captureChunkName("image.img.zst", c.number), c.name) << c.number;
}

// Frames of 1 MiB over 2.5 MiB: three frames, a seek table of 8 x 3 + 17 bytes,
// and the record names the file's exact size and SHA-256.
TEST(ChunkSink, CommitsFramesSeekTableAndRecord) {
    TempDir dir;
    const std::string data = randomBytes(5 * kMiB / 2, 1);
    ChunkSink sink(sinkSetup(dir.path(), data.size(), 4 * kMiB, 1 * kMiB));
    std::vector<std::string> hooked;
    sink.onCommitted = [&](const ChunkRecord& record) { hooked.push_back(describe(record)); };
    ZstdEncoder encoder = fastEncoder();
    sink.openNextChunk();
    writeChunk(sink, encoder, data, true);

    ASSERT_EQ(sink.committed.size(), 1u);
    const ChunkRecord& record = sink.committed[0];
    EXPECT_EQ(hooked, std::vector<std::string>{describe(record)});
    EXPECT_EQ(record.filename, "image.img.zst.part0001");
    EXPECT_EQ(record.raw_covered, data.size());
    const std::filesystem::path file = dir / record.filename;
    EXPECT_EQ(std::filesystem::file_size(file), record.compressed_size);
    EXPECT_EQ(hashFileSha256(file), record.sha256);
    EXPECT_FALSE(std::filesystem::exists(dir / "image.img.zst.part0001.partial"));
    // The offset has moved to where a following chunk would begin, 2621440 here.
    EXPECT_EQ(sink.nextRawOffset, data.size());

    const auto table = readSeekTable(file);
    ASSERT_TRUE(table.has_value());
    ASSERT_EQ(table->size(), 3u);
    EXPECT_EQ((*table)[0].decompressedSize, kMiB);
    EXPECT_EQ((*table)[1].decompressedSize, kMiB);
    EXPECT_EQ((*table)[2].decompressedSize, kMiB / 2);
    std::uint64_t framesBytes = 0;
    for (const SeekTableEntry& e : *table) framesBytes += e.compressedSize;
    // The frame sizes account for all but the table's 41 bytes, so nothing else lies in the file.
    EXPECT_EQ(record.compressed_size, framesBytes + 8 * 3 + 17);

    // The plain tool reads the whole file, seek table included, so the table must be in a form
    // that zstd skips.
    const CommandResult decoded = runCommand({"zstd", "-dc", "-q", file.string()});
    EXPECT_EQ(decoded.status, 0);
    EXPECT_TRUE(decoded.out == data);
    expectSeekTableMatchesFrames(dir.path(), record, 0, kMiB, sink.framesByChunk.at(record.filename));
}

TEST(ChunkSink, CommittingNothingRecordsNothing) {
    TempDir dir;
    ChunkSink sink(sinkSetup(dir.path(), 8 * kMiB, 4 * kMiB, 0));
    int hooks = 0;
    sink.onCommitted = [&](const ChunkRecord&) { ++hooks; };
    sink.commitCurrentChunk();  // nothing open: no effect
    sink.openNextChunk();
    // Opening creates the temporary file at once, before there is any data for it.
    EXPECT_TRUE(std::filesystem::exists(dir / "image.img.zst.part0001.partial"));
    sink.commitCurrentChunk();  // open but empty: deleted, not recorded
    EXPECT_EQ(hooks, 0);
    EXPECT_TRUE(sink.committed.empty());
    EXPECT_TRUE(directoryNames(dir.path()).empty());
}

TEST(ChunkSink, RefusesAChunkBeyondTheSourceAndCallsNoHook) {
    TempDir dir;
    ChunkSinkSetup setup = sinkSetup(dir.path(), 4 * kMiB, 4 * kMiB, 0);
    // The offset already equals the source size, so no bytes are left for another chunk.
    setup.nextRawOffset = 4 * kMiB;
    setup.chunkNumber = 1;
    ChunkSink sink(std::move(setup));
    bool opened = false;
    sink.onOpened = [&](std::uint64_t, const std::string&, const std::string&, std::uint64_t) {
        opened = true;
    };
    try {
        sink.openNextChunk();
        // Without this, a call that does not throw would let the test pass.
        FAIL() << "opened a chunk past the end";
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "cannot open a chunk beyond the source size");
    }
    // The refusal comes before the hook and before a file is created, so a listener never hears of
    // a chunk that cannot exist.
    EXPECT_FALSE(opened);
    EXPECT_TRUE(directoryNames(dir.path()).empty());
}

// The opened hook runs before the file exists and is told the last chunk's
// shorter target; numbering continues after the chunks already committed.
TEST(ChunkSink, OpenedHookRunsBeforeTheFileExists) {
    TempDir dir;
    ChunkSinkSetup setup = sinkSetup(dir.path(), 10 * kMiB, 4 * kMiB, 0);
    // Two chunks of 4 MiB are done, so the next is number 3 at offset 8388608. Its target is the
    // smaller of the chunk size and the 2 MiB that remain, which gives 2097152.
    setup.nextRawOffset = 8 * kMiB;
    setup.chunkNumber = 2;
    ChunkSink sink(std::move(setup));
    std::vector<std::string> calls;
    sink.onOpened = [&](std::uint64_t offset, const std::string& partial, const std::string& final,
                        std::uint64_t target) {
        // Checked inside the hook, since the file appears as soon as openNextChunk goes on.
        EXPECT_FALSE(std::filesystem::exists(dir / partial));
        calls.push_back(std::to_string(offset) + " " + partial + " " + final + " " + std::to_string(target));
    };
    sink.openNextChunk();
    EXPECT_EQ(calls, std::vector<std::string>{
                         "8388608 image.img.zst.part0003.partial image.img.zst.part0003 2097152"});
}

// Keeping: a chunk within the limit reaches onKept with exactly the file's bytes;
// a larger one is committed normally and only its record reaches onNotKept.
TEST(ChunkSink, KeepsOnlyChunksWithinTheLimit) {
    TempDir dir;
    const std::string small = randomBytes(kMiB, 2);
    const std::string large = randomBytes(3 * kMiB, 3);
    ChunkSink sink(sinkSetup(dir.path(), small.size() + large.size(), 3 * kMiB, 0));
    // Random data hardly shrinks, so the 1 MiB chunk stays below this limit and the 3 MiB chunk
    // goes over it.
    sink.keepLimitBytes = 2 * kMiB;
    std::vector<std::pair<ChunkRecord, std::vector<std::uint8_t>>> kept;
    sink.onKept = [&](const ChunkRecord& record, std::vector<std::uint8_t>&& bytes) {
        kept.emplace_back(record, std::move(bytes));
    };
    std::vector<ChunkRecord> notKept;
    sink.onNotKept = [&](const ChunkRecord& record) { notKept.push_back(record); };
    ZstdEncoder encoder = fastEncoder();
    sink.openNextChunk();
    writeChunk(sink, encoder, small, false);
    sink.openNextChunk();
    writeChunk(sink, encoder, large, true);

    ASSERT_EQ(sink.committed.size(), 2u);
    ASSERT_EQ(notKept.size(), 1u);
    EXPECT_EQ(describe(notKept[0]), describe(sink.committed[1]));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(describe(kept[0].first), describe(sink.committed[0]));
    const std::string file = readFile(dir / sink.committed[0].filename);
    EXPECT_TRUE(std::string(kept[0].second.begin(), kept[0].second.end()) == file);
    // Once the bytes are handed to onKept, and after a chunk that was too large, the sink's own
    // buffer is empty.
    EXPECT_TRUE(sink.kept.empty());
}

// The bytes one encoder gives for `data` cut into frames of `span`, then the
// seek table: what a chunk file must hold, however the sink writes it.
std::string expectedChunk(const std::string& data, std::uint64_t span,
                          const ZstdEncoder::Options& options = {1, 1, LongDistanceMode::automatic, 0, 0}) {
    ZstdEncoder encoder(options);
    std::string out;
    std::vector<SeekTableEntry> entries;
    std::size_t frameStart = 0;
    const CompressedSink append = [&](const std::byte* bytes, std::size_t size) {
        out.append(reinterpret_cast<const char*>(bytes), size);
    };
    // The span must not be 0, or the loop would never advance; callers replace 0 with the data
    // size. Data of 9 MiB + 123 bytes with a span of 3 MiB gives three full frames and one of 123
    // bytes.
    for (std::size_t at = 0; at < data.size(); at += span) {
        const std::size_t size = std::min<std::size_t>(span, data.size() - at);
        encoder.compress(data.data() + at, size, append);
        // The last piece takes the other branch even when the data is an exact multiple of the
        // span, so no empty frame follows it: 3 MiB with a span of 3 MiB gives one frame.
        if (at + size < data.size()) {
            encoder.restartFrame(append);
        } else {
            encoder.finish(append);
        }
        // The compressed size is how far the output grew since the frame began. This holds because
        // the frame has been ended above and all its bytes are already in `out`.
        entries.push_back(
            {static_cast<std::uint32_t>(out.size() - frameStart), static_cast<std::uint32_t>(size)});
        frameStart = out.size();
    }
    const std::vector<std::byte> table = renderSeekTable(entries);
    out.append(reinterpret_cast<const char*>(table.data()), table.size());
    return out;
}

// Chunks around and across the sizes the sink writes at a time, on the disk
// (written around the page cache) and in memory (wherever tmpfs lets it): the
// file, the kept bytes and the record all equal what the encoder gives, and the
// compressor's frames keep their places.
TEST(ChunkSink, WritesExactlyTheEncodersBytesAtAnySize) {
    TempDir disk;
    std::vector<std::filesystem::path> places{disk.path()};
    // Removes the in-memory directory also when a fatal assertion leaves the test early. An empty
    // path means none was made, and errors are ignored because a destructor must not throw.
    struct MemoryDir {
        std::filesystem::path path;
        ~MemoryDir() {
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove_all(path, ignored);
        }
    } memory;
    // mkdtemp writes the chosen name into its argument, so this has to be a modifiable array. If
    // the call fails, the test runs on the disk alone.
    if (char name[] = "/dev/shm/tolvane-sink-XXXXXX"; ::mkdtemp(name) != nullptr) {
        memory.path = name;
        places.push_back(memory.path);
    }
    // The sizes fall well below, just under, just over and far beyond 4 MiB, with one frame or
    // several.
    const struct {
        std::size_t size;  // of incompressible data, so the chunk is about as large
        std::uint64_t span;
    } cases[] = {
        {1000, 0},         {4 * kMiB - 100, 0},      {4 * kMiB + 4096, 0}, {9 * kMiB + 123, 3 * kMiB},
        {13 * kMiB, kMiB}, {12 * kMiB + 1, 4 * kMiB}};
    for (const std::filesystem::path& place : places) {
        for (const auto& c : cases) {
            SCOPED_TRACE(place.string() + " " + std::to_string(c.size));
            // Seeding with the size gives both places the same data for the same case.
            const std::string data = randomBytes(c.size, static_cast<std::uint32_t>(c.size));
            // Each case has its own directory, so the listing at the end can demand exactly one
            // file.
            const std::filesystem::path dir = place / std::to_string(c.size);
            std::filesystem::create_directory(dir);
            ChunkSink sink(sinkSetup(dir, data.size(), 64 * kMiB, c.span));
            // Larger than any chunk here, so each one is kept and can be compared with its file.
            sink.keepLimitBytes = 64 * kMiB;
            std::string kept;
            sink.onKept = [&](const ChunkRecord&, std::vector<std::uint8_t>&& bytes) {
                kept.assign(bytes.begin(), bytes.end());
            };
            ZstdEncoder encoder = fastEncoder();
            sink.openNextChunk();
            sink.resetKept();
            // Handed over in uneven pieces, as the compressor's calls come.
            for (std::size_t at = 0; at < data.size();) {
                // The odd 7 bytes keep the pieces from lining up with the frames. With a span of 3
                // MiB the first piece runs 7 bytes into the second frame, so the sink has to split
                // it.
                const std::size_t piece = std::min<std::size_t>(data.size() - at, 3 * kMiB + 7);
                sink.compressFramed(encoder, reinterpret_cast<const std::byte*>(data.data() + at), piece);
                at += piece;
            }
            sink.finishCompression(encoder);
            sink.commitCurrentChunk();

            ASSERT_EQ(sink.committed.size(), 1u);
            const ChunkRecord& record = sink.committed[0];
            // The sink's span of 0 means one frame for the whole chunk, which expectedChunk needs
            // as a real length.
            const std::string expected = expectedChunk(data, c.span == 0 ? data.size() : c.span);
            const std::string file = readFile(dir / record.filename);
            EXPECT_TRUE(file == expected) << file.size() << " bytes, expected " << expected.size();
            EXPECT_TRUE(kept == expected);
            EXPECT_EQ(record.compressed_size, expected.size());
            EXPECT_EQ(record.sha256, hashFileSha256(dir / record.filename));
            // Shows too that no .partial file stays behind after the commit.
            EXPECT_EQ(directoryNames(dir), std::vector<std::string>{record.filename});
        }
    }
}

// Frames compressed several at a time, single- and multithreaded, with one
// lane or several frames ahead, cut by the span or by a commit before the
// span fills: every chunk holds the bytes one encoder gives, frame for frame.
TEST(ChunkSink, FramesCompressedInParallelAreTheOneEncodersBytes) {
    const ZstdEncoder::Options single{1, 1, LongDistanceMode::automatic, 0, 0};
    // Two workers with jobs of 512 KiB: several jobs to a frame.
    const ZstdEncoder::Options threaded{3, 2, LongDistanceMode::on, 512 * 1024, 0};
    // The cases with small chunks cut frames short: 6 MiB in 5 MiB chunks with a 2 MiB span gives
    // frames of 2, 2 and 1 MiB, then a second chunk with one frame of 1 MiB. In the last case the
    // span exceeds the data, so there is a single frame.
    const struct {
        ZstdEncoder::Options options;
        unsigned lanes;
        std::uint64_t span;
        std::size_t size;
        std::size_t chunkSize;  // a chunk ends here and the next opens
    } cases[] = {
        {single, 2, kMiB, 5 * kMiB + 3, 64 * kMiB},  {single, 3, kMiB / 2, 3 * kMiB, 2 * kMiB},
        {single, 2, 3 * kMiB, 3 * kMiB, 64 * kMiB},  {threaded, 2, 2 * kMiB, 7 * kMiB + 11, 64 * kMiB},
        {threaded, 3, 2 * kMiB, 6 * kMiB, 5 * kMiB}, {single, 2, 32 * kMiB, 20 * kMiB, 64 * kMiB}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lanes) + " lanes, span " + std::to_string(c.span) + ", size " +
                     std::to_string(c.size) + ", workers " + std::to_string(c.options.workers));
        TempDir dir;
        // Half compressible, so frames differ in size and in time.
        std::string data = randomBytes(c.size, static_cast<std::uint32_t>(c.size));
        for (std::size_t i = 0; i < data.size() / 2; ++i) data[i] = static_cast<char>('a' + i % 7);
        ChunkSink sink(sinkSetup(dir.path(), data.size(), c.chunkSize, c.span));
        // Set before the first chunk is opened, so that all frames of the test are compressed this
        // way.
        sink.compressFramesInParallel(c.options, c.lanes);
        ZstdEncoder unused(c.options);
        sink.openNextChunk();
        for (std::size_t at = 0; at < data.size();) {
            // A piece never passes the end of the chunk. With 2 MiB chunks the first piece is
            // 1048581 bytes and the second only 1048571, which fills the chunk exactly.
            const std::size_t piece =
                std::min({data.size() - at, std::size_t{kMiB + 5}, c.chunkSize - sink.chunkRawBytes});
            sink.compressFramed(unused, reinterpret_cast<const std::byte*>(data.data() + at), piece);
            at += piece;
            // A full chunk is closed here only while data remains. At the end of the data a new
            // chunk would lie beyond the source and be refused, so the last one is finished after
            // the loop.
            if (at < data.size() && sink.chunkRawBytes == c.chunkSize) {
                sink.endFrame(unused);
                sink.commitCurrentChunk();
                sink.openNextChunk();
            }
        }
        sink.finishCompression(unused);
        sink.commitCurrentChunk();

        std::size_t at = 0;
        for (const ChunkRecord& record : sink.committed) {
            // Each chunk is compared with a fresh encoding of just its own raw range, so no frame
            // may depend on data from an earlier chunk.
            const std::string part = data.substr(at, record.raw_covered);
            at += record.raw_covered;
            const std::string expected = expectedChunk(part, c.span, c.options);
            EXPECT_TRUE(readFile(dir / record.filename) == expected) << record.filename;
            EXPECT_EQ(record.compressed_size, expected.size());
            expectSeekTableMatchesFrames(dir.path(), record, 0, c.span,
                                         sink.framesByChunk.at(record.filename));
        }
        EXPECT_EQ(at, data.size());
        // Division rounded up: 6 MiB in chunks of 5 MiB makes 2, the second holding the remaining
        // 1 MiB.
        EXPECT_EQ(sink.committed.size(), (data.size() + c.chunkSize - 1) / c.chunkSize);
    }
}

// finishCompression ends the last frame and then, once, tells the hook.
TEST(ChunkSink, FinishingCompressionEndsTheFrameThenCallsTheHook) {
    TempDir dir;
    const std::string data = randomBytes(kMiB, 9);
    ChunkSink sink(sinkSetup(dir.path(), data.size(), 4 * kMiB, 0));
    std::vector<std::uint64_t> compressedAtHook;
    // Stores the compressed size at the moment of the call. The number of entries then shows how
    // often the hook ran, and the value shows whether the frame was complete by then.
    sink.onCompressionFinished = [&] { compressedAtHook.push_back(sink.chunkCompressedBytes); };
    ZstdEncoder encoder = fastEncoder();
    sink.openNextChunk();
    sink.compressFramed(encoder, reinterpret_cast<const std::byte*>(data.data()), data.size());
    sink.finishCompression(encoder);
    ASSERT_EQ(compressedAtHook.size(), 1u);
    sink.commitCurrentChunk();
    // The commit adds only the seek table, 8 bytes for the single frame and 17 fixed ones, so the
    // frame's last bytes were already counted when the hook ran.
    EXPECT_EQ(compressedAtHook[0] + 8 + 17, sink.committed.at(0).compressed_size);
}

// An interrupted chunk leaves neither its temporary nor a final file.
TEST(ChunkSink, DestructionRemovesTheUncommittedChunk) {
    TempDir dir;
    {
        ChunkSink sink(sinkSetup(dir.path(), 8 * kMiB, 4 * kMiB, 0));
        ZstdEncoder encoder = fastEncoder();
        sink.openNextChunk();
        const std::string data = randomBytes(kMiB, 4);
        sink.compressFramed(encoder, reinterpret_cast<const std::byte*>(data.data()), data.size());
        // The frame is complete, but no commit follows before the scope destroys the sink. A
        // finished frame alone does not make the chunk worth keeping.
        sink.endFrame(encoder);
    }
    EXPECT_TRUE(directoryNames(dir.path()).empty());
}

// A write that fails (the file size limit stands in for a full disk) names the
// chunk's final path, and nothing of that chunk is left behind.
TEST(ChunkSink, FailedWriteLeavesNoChunkFile) {
    TempDir dir;
    const std::filesystem::path message = dir / "message.txt";
    // The signal setting and the size limit apply to a whole process, so they are confined to a
    // child. It returns 10 if the limit cannot be set, 11 if the write unexpectedly succeeds and 0
    // once the error text is saved.
    const int status = runInChild([&] {
        // By default this signal ends the process when a file outgrows the limit. Ignored, it lets
        // the write fail with EFBIG, the errno 27 in the expected text.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kMiB, kMiB};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        std::string what;
        try {
            ChunkSink sink(sinkSetup(dir.path(), 16 * kMiB, 16 * kMiB, 0));
            ZstdEncoder encoder = fastEncoder();
            sink.openNextChunk();
            // Twelve MiB that hardly compress are certain to exceed the 1 MiB limit.
            const std::string data = randomBytes(12 * kMiB, 5);
            writeChunk(sink, encoder, data, true);
            return 11;
        } catch (const ToolError& e) {
            what = e.what();
        }
        // By now the sink has been destroyed as the exception left the try block, so its cleanup
        // is done. The message is far shorter than the limit and can still be written.
        std::ofstream(message) << what;
        return 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(readFile(message),
              "write failed on " + (dir / "image.img.zst.part0001").string() + " (errno 27: File too large)");
    EXPECT_EQ(directoryNames(dir.path()), std::vector<std::string>{"message.txt"});
}

// A link planted under the temporary name is replaced, never written through.
TEST(ChunkSink, NeverWritesThroughAPlantedLink) {
    TempDir dir;
    TempDir elsewhere;
    const std::filesystem::path victim = elsewhere / "victim.txt";
    writeFile(victim, "keep me");
    // The link takes the exact name the first chunk will use, so opening that chunk has to deal
    // with it.
    std::filesystem::create_symlink(victim, dir / "image.img.zst.part0001.partial");

    const std::string data = randomBytes(kMiB, 6);
    ChunkSink sink(sinkSetup(dir.path(), data.size(), 4 * kMiB, 0));
    ZstdEncoder encoder = fastEncoder();
    sink.openNextChunk();
    struct stat st {};
    // lstat looks at the entry itself. stat would follow a link to the regular file behind it, and
    // the check below would pass even if the link were still there.
    ASSERT_EQ(::lstat((dir / "image.img.zst.part0001.partial").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    writeChunk(sink, encoder, data, true);
    // Checked after the data has been written and committed, when a write through the link would
    // have shown in this file.
    EXPECT_EQ(readFile(victim), "keep me");
    // The final name is examined as well, since renaming a link would leave a link there.
    ASSERT_EQ(::lstat((dir / "image.img.zst.part0001").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
}  // namespace tvn::test
