/*
 * Creates a PAR2 set without holding the whole file or its recovery slices in memory. Slices are
 * cut into columns; each column is read and checksummed, turned into the same column of the
 * recovery slices, then written into packets whose places are already fixed. Slice checksums and
 * packet hashes carry over between columns, so columns run in order while threads share the work
 * inside each step. A separate thread hashes the whole file meanwhile. The index and packet
 * headers are written after the last column, and then the files are committed. Two helpers
 * estimate in-memory needs and choose the column width.
 */
#include "par2/create_columns.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "par2/digest.h"
#include "par2/file_io.h"
#include "par2/recovery_kernel.h"
#include "par2/worker_threads.h"
#include "util/errors.h"
#include "util/text.h"

namespace tvn::par2 {
namespace {

// Slices per reading and checksumming task, and recovery slices per writing task.
constexpr std::uint64_t kSlicesPerTask = 16;
// The whole-file hash reads the file front to back in pieces of this size.
constexpr std::size_t kSequentialReadBytes = 8u << 20;

// Work of one step of a column, handed out one task at a time to a pool whose
// first thread (the caller's) reports progress between its tasks.
template <typename Task>
void runTasks(std::uint32_t threads, std::uint64_t tasks, std::atomic<bool>& stop, const Task& task,
              const std::function<void()>& report) {
    std::atomic<std::uint64_t> next{0};
    // Needs threads >= 1, since clamp requires its low bound not to exceed its high one. With no
    // tasks a single thread starts and finds nothing to do.
    const auto count = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(tasks, 1, threads));
    runOnThreads(count, stop, [&](std::uint32_t index) {
        // Each fetch_add hands out a task number once; numbers past the end just finish the loop.
        // A set stop flag is seen between tasks, not within one.
        for (std::uint64_t t = next.fetch_add(1); t < tasks && !stop; t = next.fetch_add(1)) {
            task(t);
            if (index == 0) report();
        }
    });
}

// The file's MD5 and the MD5 of its first 16 KiB, read front to back on a
// thread of its own while the columns are worked on.
class WholeFileHash {
public:
    // Keeps references to input and path, so both must outlive this object. The thread starts in
    // the body, when all members, including those declared before thread_, are already
    // initialized.
    WholeFileHash(const ReadOnlyFile& input, const std::filesystem::path& path, std::uint64_t size)
        : input_(input), path_(path), size_(size) {
        thread_ = std::thread([this] {
            try {
                run();
            } catch (...) {
                // An exception leaving a thread's function would terminate the process, so it is
                // kept here for result() to rethrow on the caller's thread.
                failure_ = std::current_exception();
            }
        });
    }
    // Covers the exit by exception, when result() was not reached: the read loop ends after its
    // current piece, and the join keeps the thread from outliving the members it uses.
    ~WholeFileHash() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    WholeFileHash(const WholeFileHash&) = delete;
    WholeFileHash& operator=(const WholeFileHash&) = delete;

    // Waits for the thread, and the join also makes its writes to failure_ and digest_ visible
    // here. Call it once: a second join would throw.
    Md5Digest result() {
        thread_.join();
        if (failure_) std::rethrow_exception(failure_);
        return digest_;
    }

private:
    void run() {
        Md5 md5;
        std::vector<std::uint8_t> buffer(kSequentialReadBytes);
        for (std::uint64_t offset = 0; offset < size_ && !stop_;) {
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
            if (!input_.readExactAt(offset, buffer.data(), count))
                throw ToolError("short read on " + pathToUtf8(path_));
            md5.update(buffer.data(), count);
            offset += count;
        }
        digest_ = md5.finalize();
    }

    const ReadOnlyFile& input_;
    const std::filesystem::path& path_;
    std::uint64_t size_;
    std::atomic<bool> stop_{false};
    Md5Digest digest_{};
    std::exception_ptr failure_;
    std::thread thread_;
};

// Where one recovery slice's packet lies: its file (the volume) and its start.
struct PacketPlace {
    // Index into the files list of createInColumns, where 0 is the index file, so recovery packets
    // use 1 and up.
    std::size_t volume = 0;
    std::uint64_t start = 0;
};

}  // namespace

std::uint64_t inMemoryCreationBytes(std::uint64_t fileBytes, std::uint64_t sliceSize,
                                    std::uint32_t recoverySlices) {
    const std::uint64_t padded = Gf16Accelerator::instance().paddedLength(sliceSize);
    const std::uint64_t blocks = (recoverySlices + kSlicesPerBlock - 1) / kSlicesPerBlock;
    // At most two blocks of recovery slices are counted. Up to kSlicesPerBlock slices count as
    // they are; one slice more already counts as two full blocks.
    const std::uint64_t held =
        std::min<std::uint64_t>(blocks, 2) * std::min<std::uint64_t>(kSlicesPerBlock, recoverySlices);
    return fileBytes + held * padded;
}

// Widest multiple of tile at which one column of all source and recovery slices fits the limit.
// With a limit of 1,000,000, 90 + 10 slices and a tile of 4096, each slice gets 10,000 bytes, so
// the width is 8192. The result is at least one tile, even when that exceeds the limit, and at
// most the padded length rounded up to a tile. The slice counts must not both be zero.
std::uint64_t columnWidthFor(std::uint64_t memoryLimit, std::uint64_t sourceSlices,
                             std::uint32_t recoverySlices, std::uint64_t padded, std::uint64_t tile) {
    const std::uint64_t perByte = sourceSlices + recoverySlices;
    const std::uint64_t width = std::max<std::uint64_t>(1, memoryLimit / perByte / tile) * tile;
    return std::min(width, (padded + tile - 1) / tile * tile);
}

void createInColumns(const ReadOnlyFile& input, const std::filesystem::path& path,
                     const std::filesystem::path& indexPath, const CreateOptions& options,
                     const ProgressFunction& progress) {
    const std::string fileName = pathToUtf8(path.filename());
    const SetShape shape = shapeOf(input.length(), fileName, options);
    const RecoveryKernel kernel(shape);
    const Gf16Accelerator& accel = kernel.accelerator();
    const std::uint64_t sliceSize = shape.sliceSize;
    const std::uint64_t sources = shape.sourceSlices;
    const std::uint32_t recovery = shape.recoverySlices;
    const std::uint64_t padded = kernel.padded();
    const std::uint64_t tile = kernel.tile();
    const std::uint64_t width = columnWidthFor(options.memoryLimit, sources, recovery, padded, tile);
    const std::uint64_t columns = (padded + width - 1) / width;
    const std::uint32_t threads = std::max<std::uint32_t>(1, options.threads);
    std::atomic<bool> stop{false};

    WholeFileHash wholeFile(input, path, shape.fileBytes);

    FileDescriptionPacket description;
    {
        // Hashed here rather than with the whole file because the file id, and through it the set
        // id in every packet, is needed before the first column. Shorter files are hashed to their
        // end.
        std::vector<std::uint8_t> head(
            static_cast<std::size_t>(std::min<std::uint64_t>(16384, shape.fileBytes)));
        if (!input.readExactAt(0, head.data(), head.size()))
            throw ToolError("short read on " + pathToUtf8(path));
        description.hash16k = Md5::of(head.data(), head.size());
    }
    description.length = shape.fileBytes;
    description.name = fileName;
    description.fileId = computeFileId(description.hash16k, description.length, description.name);
    MainPacket main;
    main.sliceSize = sliceSize;
    main.recoverableFileIds = {description.fileId};
    sortFileIds(main.recoverableFileIds);
    const Id16 setId = computeSetId(main);
    IfscPacket ifsc;
    ifsc.fileId = description.fileId;
    // Sized now, with the checksums still blank, so that the trial index below already has its
    // final length.
    ifsc.checksums.resize(sources);
    // Every file of the set starts with the index, whose length does not depend
    // on the hashes still to come: the packets after it have their places now.
    const std::uint64_t indexBytes = buildIndex(setId, main, description, ifsc).size();

    std::vector<std::unique_ptr<Replacement>> files;
    files.push_back(std::make_unique<Replacement>(indexPath));
    const std::vector<VolumePlan> volumes = planVolumes(indexStem(indexPath), recovery);
    std::vector<PacketPlace> places(recovery);
    const std::uint64_t packetBytes = kPacketHeaderSize + 4 + sliceSize;
    for (std::size_t v = 0; v < volumes.size(); ++v) {
        files.push_back(
            std::make_unique<Replacement>(indexPath.parent_path() / utf8ToPath(volumes[v].fileName)));
        // Packets follow the index back to back. With 7 recovery slices in runs of 1, 2 and 4,
        // exponent 4 is the second packet of the third volume: files entry 3, at indexBytes +
        // packetBytes.
        for (std::uint32_t k = 0; k < volumes[v].count; ++k)
            places[volumes[v].firstExponent + k] = {v + 1, indexBytes + k * packetBytes};
    }

    // Slice checksums and packet hashes run over the columns in order.
    std::vector<Md5> sliceMd5(sources);
    std::vector<std::uint32_t> sliceCrc(sources, 0);
    std::vector<Md5> packetMd5(recovery);
    for (std::uint32_t e = 0; e < recovery; ++e) {
        // A packet's hash covers the header from kPacketHashStart on and then the slice data, so
        // the head goes in first and the columns continue it.
        const RecoveryPacketHead head = recoveryPacketHeadUnhashed(setId, e, sliceSize);
        packetMd5[e].update(head.data() + kPacketHashStart, head.size() - kPacketHashStart);
    }

    // These two buffers are what columnWidthFor divides the limit between; scratch tiles and the
    // hash thread's read buffer come on top. They start unfilled, so each column must write every
    // byte before it is used.
    AlignedBuffer in(sources * width, AlignedBuffer::Unfilled{});
    AlignedBuffer out(std::uint64_t{recovery} * width, AlignedBuffer::Unfilled{});
    const std::uint64_t blocks = (recovery + kSlicesPerBlock - 1) / kSlicesPerBlock;
    std::atomic<std::uint64_t> itemsDone{0};
    std::uint64_t itemsTotal = 0;
    // An item is one block of recovery slices over one tile. With 2 blocks, a padded length of
    // 10,000, a width of 8192 and a tile of 4096, the columns have 2 and 1 tiles, giving 6 items.
    for (std::uint64_t c = 0; c < columns; ++c)
        itemsTotal += blocks * ((std::min(width, padded - c * width) + tile - 1) / tile);
    const auto report = [&] {
        if (progress) progress(static_cast<double>(itemsDone.load()) / static_cast<double>(itemsTotal));
    };

    for (std::uint64_t c = 0; c < columns; ++c) {
        const std::uint64_t start = c * width;                         // within each padded slice
        const std::uint64_t length = std::min(width, padded - start);  // of the column
        // Part of the column that belongs to the real slice; the rest is padding, which is
        // computed on but neither hashed nor written. With a slice of 100 padded to 128 and
        // columns of 64, the second column has 36 such bytes.
        const std::uint64_t inSlice = start < sliceSize ? std::min(length, sliceSize - start) : 0;

        // Read the column of every source slice (zero past the slice and the file)
        // and carry its checksums on.
        runTasks(
            threads, (sources + kSlicesPerTask - 1) / kSlicesPerTask, stop,
            [&](std::uint64_t task) {
                const std::uint64_t last = std::min(sources, (task + 1) * kSlicesPerTask);
                for (std::uint64_t i = task * kSlicesPerTask; i < last; ++i) {
                    std::uint8_t* column = in.data + i * width;
                    const std::uint64_t at = i * sliceSize + start;
                    // The last slice may end early: in a 250-byte file with slices of 100 and
                    // columns of 64, slice 2 has 50 bytes present in column 0 and none in column
                    // 1.
                    const std::uint64_t present =
                        at < shape.fileBytes ? std::min(inSlice, shape.fileBytes - at) : 0;
                    if (present > 0 && !input.readExactAt(at, column, present))
                        throw ToolError("short read on " + pathToUtf8(path));
                    // The buffer still holds the previous column, so the tail must be cleared. The
                    // checksums below take inSlice bytes, counting these zeros as part of a short
                    // last slice.
                    std::memset(column + present, 0, length - present);
                    sliceMd5[i].update(column, inSlice);
                    sliceCrc[i] = crc32(column, inSlice, sliceCrc[i]);
                }
            },
            report);

        // Recovery slices over the column, a block of them by a tile at a time.
        const std::uint64_t tiles = (length + tile - 1) / tile;
        struct Scratch {
            AlignedBuffer sourceTile, working, accumulators;
        };
        std::vector<std::unique_ptr<Scratch>> scratch(std::min<std::uint64_t>(threads, blocks * tiles));
        std::atomic<std::uint64_t> next{0};
        runOnThreads(static_cast<std::uint32_t>(scratch.size()), stop, [&](std::uint32_t index) {
            // Each worker allocates its own tiles, so accumulation needs no locking between
            // threads.
            scratch[index] =
                std::make_unique<Scratch>(Scratch{AlignedBuffer(tile), AlignedBuffer(kSourceBatch * tile),
                                                  AlignedBuffer(kSlicesPerBlock * tile)});
            Scratch& own = *scratch[index];
            for (std::uint64_t item = next.fetch_add(1); item < blocks * tiles && !stop;
                 item = next.fetch_add(1)) {
                // Items run through all tiles of one block before the next: with 3 tiles, item 4
                // is block 1, tile 1. The last block may hold fewer slices.
                const std::uint64_t firstExponent = kSlicesPerBlock * (item / tiles);
                const std::uint64_t count =
                    std::min<std::uint64_t>(kSlicesPerBlock, recovery - firstExponent);
                const std::uint64_t offset = tile * (item % tiles);  // within the column
                const std::uint64_t bytes = std::min(tile, length - offset);
                // The column is already in memory, so the middle buffer goes unused and the bytes
                // are prepared straight into the target.
                const auto load = [&](std::uint64_t slice, std::uint8_t*, std::uint8_t* target) {
                    accel.prepare(target, in.data + slice * width + offset, bytes);
                };
                const auto checkpoint = [&] {
                    if (index == 0) report();
                };
                if (!kernel.accumulate(firstExponent, count, bytes, load, own.sourceTile, own.working,
                                       own.accumulators, stop, checkpoint))
                    return;
                // Every item owns its own slices and byte range of out, so workers copy their
                // results without a lock.
                for (std::uint64_t j = 0; j < count; ++j)
                    std::memcpy(out.data + (firstExponent + j) * width + offset,
                                own.accumulators.data + j * tile, bytes);
                itemsDone.fetch_add(1);
                if (index == 0) report();
            }
        });
        // Workers may have left early, leaving parts of out unset; this keeps such a column out of
        // the hashes and volumes.
        if (stop) throw ToolError("PAR2 recovery computation stopped before finishing");

        // The column of every recovery slice into its packet, its hash carried on.
        runTasks(
            threads, (recovery + kSlicesPerTask - 1) / kSlicesPerTask, stop,
            [&](std::uint64_t task) {
                const std::uint64_t last = std::min<std::uint64_t>(recovery, (task + 1) * kSlicesPerTask);
                // A column lying wholly in the padding has nothing to store, so the loop body is
                // skipped.
                for (std::uint64_t e = task * kSlicesPerTask; e < last && inSlice > 0; ++e) {
                    const std::uint8_t* column = out.data + e * width;
                    packetMd5[e].update(column, inSlice);
                    const PacketPlace& place = places[e];
                    // The slice data begins after the packet header and the 4-byte exponent; start
                    // moves on to this column's share of it.
                    files[place.volume]->writeAt(place.start + kPacketHeaderSize + 4 + start,
                                                 std::span<const std::uint8_t>(column, inSlice));
                }
            },
            report);
        for (std::size_t v = 1; v < files.size(); ++v) files[v]->startWriteback();
    }

    description.fileHash = wholeFile.result();
    for (std::uint64_t i = 0; i < sources; ++i) {
        ifsc.checksums[i].md5 = sliceMd5[i].finalize();
        ifsc.checksums[i].crc32 = sliceCrc[i];
    }
    const std::vector<std::uint8_t> index = buildIndex(setId, main, description, ifsc);
    // Recovery data already sits at offsets based on the first length, so a longer index would
    // overwrite it and a shorter one would leave a gap.
    if (index.size() != indexBytes) throw ToolError("PAR2 index changed length while the set was made");
    for (auto& file : files) file->writeAt(0, index);
    for (std::uint32_t e = 0; e < recovery; ++e) {
        RecoveryPacketHead head = recoveryPacketHeadUnhashed(setId, e, sliceSize);
        const Md5Digest hash = packetMd5[e].finalize();
        // The packet hash field follows the 8-byte magic and 8-byte length. It lies before the
        // hashed range, so filling it in leaves the hash valid.
        std::memcpy(head.data() + 16, hash.data(), hash.size());
        files[places[e].volume]->writeAt(places[e].start, head);
    }
    // Reported before the first commit, so an exception thrown by the callback still ends the
    // creation with no file committed.
    if (progress) progress(1.0);
    // Volumes double in size, so the last is the largest: it goes first.
    std::atomic<std::size_t> nextFile{0};
    runOnThreads(static_cast<std::uint32_t>(std::min<std::size_t>(threads, files.size())), stop,
                 [&](std::uint32_t) {
                     // Files are taken from the back of the list, which puts the index file last
                     // in line.
                     for (std::size_t taken = nextFile.fetch_add(1); taken < files.size() && !stop;
                          taken = nextFile.fetch_add(1))
                         files[files.size() - 1 - taken]->commit();
                 });
}

}  // namespace tvn::par2
