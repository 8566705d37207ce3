#include "par2/create.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "par2/create_columns.h"
#include "par2/file_io.h"
#include "par2/gf16.h"
#include "par2/packets.h"
#include "par2/recovery_kernel.h"
#include "par2/worker_threads.h"
#include "util/errors.h"
#include "util/read_only_file.h"
#include "util/text.h"
#include "util/version.h"

namespace tvn::par2 {

namespace {

// Bytes a reading thread takes at a time.
constexpr std::uint64_t kReadRangeBytes = 8u << 20;
// Bytes of slice checksums per hashing task.
constexpr std::uint64_t kHashTaskBytes = 8u << 20;
// Bytes each set file collects before a write around the page cache.
constexpr std::size_t kVolumeStagingBytes = 4u << 20;
// Blocks of recovery slices held at once: one being computed while the one
// before it is written. Their memory is reused, not freed and faulted in again.
constexpr std::uint64_t kHeldBlocks = 2;

// The description and slice checksums of the file. Tasks: 0 hashes the whole
// file, every further task one run of slices; they are independent, so any
// thread may take any of them.
class Checksummer {
public:
    Checksummer(std::span<const std::uint8_t> bytes, std::uint64_t sliceSize, std::uint64_t slices)
        : bytes_(bytes),
          sliceSize_(sliceSize),
          checksums_(slices),
          slicesPerTask_(std::max<std::uint64_t>(1, kHashTaskBytes / sliceSize)),
          tasks_(1 + (slices + slicesPerTask_ - 1) / slicesPerTask_) {}

    // Runs tasks until none is left or `stop` is set.
    void work(const std::atomic<bool>& stop) {
        for (;;) {
            if (stop) return;
            const std::uint64_t task = next_.fetch_add(1);
            if (task >= tasks_) return;
            if (task == 0) {
                fileHash_ = Md5::of(bytes_.data(), bytes_.size());
                hash16k_ = Md5::of(bytes_.data(), std::min<std::size_t>(bytes_.size(), 16384));
            } else {
                const std::uint64_t first = (task - 1) * slicesPerTask_;
                const std::uint64_t last = std::min<std::uint64_t>(first + slicesPerTask_, checksums_.size());
                for (std::uint64_t i = first; i < last; ++i) checksumSlice(i);
            }
            if (finished_.fetch_add(1) + 1 == tasks_ && done_) done_();
        }
    }

    // Called on the thread that finishes the last task.
    void onDone(std::function<void()> done) { done_ = std::move(done); }
    bool complete() const { return finished_.load() == tasks_; }

    const Md5Digest& fileHash() const { return fileHash_; }
    const Md5Digest& hash16k() const { return hash16k_; }
    std::vector<SliceChecksum>& checksums() { return checksums_; }

private:
    // Over the full slice size; the last slice is padded with zero bytes.
    void checksumSlice(std::uint64_t i) {
        static const std::uint8_t kZeros[4096] = {};
        const std::uint64_t start = i * sliceSize_;
        const std::uint64_t present = std::min<std::uint64_t>(sliceSize_, bytes_.size() - start);
        Md5 md5;
        md5.update(bytes_.data() + start, present);
        std::uint32_t crc = crc32(bytes_.data() + start, present, 0);
        for (std::uint64_t missing = sliceSize_ - present; missing > 0;) {
            const std::size_t piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(missing, sizeof kZeros));
            md5.update(kZeros, piece);
            crc = crc32(kZeros, piece, crc);
            missing -= piece;
        }
        checksums_[i].md5 = md5.finalize();
        checksums_[i].crc32 = crc;
    }

    std::span<const std::uint8_t> bytes_;
    std::uint64_t sliceSize_;
    std::vector<SliceChecksum> checksums_;
    std::uint64_t slicesPerTask_;
    std::uint64_t tasks_;
    std::atomic<std::uint64_t> next_{0};
    std::atomic<std::uint64_t> finished_{0};
    std::function<void()> done_;
    Md5Digest fileHash_{};
    Md5Digest hash16k_{};
};

// The recovery slices: item w covers kSlicesPerBlock recovery slices from
// kSlicesPerBlock × (w div tiles) on and the byte range of tile w mod tiles.
// Items write disjoint rectangles of the result, so neither the thread count
// nor the order changes a byte of it.
class RecoveryComputation {
public:
    RecoveryComputation(std::span<const std::uint8_t> bytes, const SetShape& shape)
        : kernel_(shape), accel_(kernel_.accelerator()), bytes_(bytes), shape_(shape) {
        padded_ = kernel_.padded();
        tile_ = kernel_.tile();
        blocks_ = (shape.recoverySlices + kSlicesPerBlock - 1) / kSlicesPerBlock;
        tiles_ = (padded_ + tile_ - 1) / tile_;
        items_ = blocks_ * tiles_;
        blockTilesDone_ = std::make_unique<std::atomic<std::uint64_t>[]>(blocks_);
        // Every tile of every slice is written by its item.
        const std::uint64_t blockSlices = std::min<std::uint64_t>(kSlicesPerBlock, shape.recoverySlices);
        for (std::uint64_t b = 0; b < std::min(kHeldBlocks, blocks_); ++b)
            held_.emplace_back(blockSlices * padded_, AlignedBuffer::Unfilled{});
    }

    std::uint64_t items() const { return items_; }
    std::uint64_t blocks() const { return blocks_; }
    bool complete() const { return finished_.load() == items_; }
    // Called on the thread that finishes the last tile of a block of recovery slices.
    void onBlockDone(std::function<void(std::uint64_t)> done) { blockDone_ = std::move(done); }
    // Recovery slice e, whole once its block is done. A finished block belongs to
    // its writer until `release`: the items of the block kHeldBlocks later,
    // which reuse its memory, wait for that.
    const std::uint8_t* slice(std::uint64_t e) const { return memoryOf(e); }
    void release(std::uint64_t block) {
        std::lock_guard lock(mutex_);
        released_ = block + 1;
        changed_.notify_all();
    }
    // Wakes every item waiting for memory; they return unfinished.
    void abort() {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        changed_.notify_all();
    }

    // Takes items until none is left or `stop` is set; a reporting worker calls
    // `progress` with the fraction of finished items.
    void work(const std::atomic<bool>& stop, const ProgressFunction* progress) {
        AlignedBuffer sourceTile(tile_);
        AlignedBuffer working(kSourceBatch * tile_);
        AlignedBuffer accumulators(kSlicesPerBlock * tile_);
        for (;;) {
            if (stop) return;
            const std::uint64_t item = next_.fetch_add(1);
            if (item >= items_) return;
            if (!waitForMemory(item / tiles_, stop)) return;
            if (!computeItem(item, stop, progress, sourceTile, working, accumulators)) return;
            const std::uint64_t block = item / tiles_;
            if (blockTilesDone_[block].fetch_add(1) + 1 == tiles_ && blockDone_) blockDone_(block);
            const std::uint64_t done = finished_.fetch_add(1) + 1;
            if (progress != nullptr && *progress)
                (*progress)(static_cast<double>(done) / static_cast<double>(items_));
        }
    }

private:
    std::uint8_t* memoryOf(std::uint64_t e) const {
        return held_[e / kSlicesPerBlock % kHeldBlocks].data + e % kSlicesPerBlock * padded_;
    }

    // False when aborted first.
    bool waitForMemory(std::uint64_t block, const std::atomic<bool>& stop) {
        if (block < kHeldBlocks) return true;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return aborted_ || stop || released_ + kHeldBlocks > block; });
        return !aborted_ && !stop;
    }

    // False when `stop` cut the item short.
    bool computeItem(std::uint64_t item, const std::atomic<bool>& stop, const ProgressFunction* progress,
                     AlignedBuffer& sourceTile, AlignedBuffer& working, AlignedBuffer& accumulators) {
        // Blocks in order, so the first recovery slices are done (and written)
        // while the later ones are computed.
        const std::uint64_t firstExponent = kSlicesPerBlock * (item / tiles_);
        const std::uint64_t count =
            std::min<std::uint64_t>(kSlicesPerBlock, shape_.recoverySlices - firstExponent);
        const std::uint64_t offset = tile_ * (item % tiles_);
        const std::uint64_t length = std::min(tile_, padded_ - offset);
        const auto load = [&](std::uint64_t slice, std::uint8_t* scratch, std::uint8_t* target) {
            loadTile(slice, offset, length, scratch, target);
        };
        const auto checkpoint = [&] {
            if (progress != nullptr && *progress)
                (*progress)(static_cast<double>(finished_.load()) / static_cast<double>(items_));
        };
        if (!kernel_.accumulate(firstExponent, count, length, load, sourceTile, working, accumulators, stop,
                                checkpoint))
            return false;
        for (std::uint64_t j = 0; j < count; ++j)
            std::memcpy(memoryOf(firstExponent + j) + offset, accumulators.data + j * tile_, length);
        return true;
    }

    // The bytes of one slice in [offset, offset + length), zero past the slice and
    // the file, in working layout at `target`.
    void loadTile(std::uint64_t slice, std::uint64_t offset, std::uint64_t length, std::uint8_t* scratch,
                  std::uint8_t* target) const {
        const std::uint64_t start = slice * shape_.sliceSize + offset;
        std::uint64_t present = 0;
        if (offset < shape_.sliceSize && start < shape_.fileBytes)
            present = std::min({length, shape_.sliceSize - offset, shape_.fileBytes - start});
        if (present == length) {
            accel_.prepare(target, bytes_.data() + start, length);
            return;
        }
        if (present > 0) std::memcpy(scratch, bytes_.data() + start, present);
        std::memset(scratch + present, 0, length - present);
        accel_.prepare(target, scratch, length);
    }

    RecoveryKernel kernel_;
    const Gf16Accelerator& accel_;
    std::span<const std::uint8_t> bytes_;
    SetShape shape_;
    std::uint64_t padded_ = 0;
    std::uint64_t tile_ = 0;
    std::uint64_t blocks_ = 0;
    std::uint64_t tiles_ = 0;
    std::uint64_t items_ = 0;
    std::vector<AlignedBuffer> held_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t released_ = 0;
    bool aborted_ = false;
    std::unique_ptr<std::atomic<std::uint64_t>[]> blockTilesDone_;
    std::function<void(std::uint64_t)> blockDone_;
    std::atomic<std::uint64_t> next_{0};
    std::atomic<std::uint64_t> finished_{0};
};

std::string zeroPadded(std::uint64_t value, std::size_t digits) {
    std::string text = std::to_string(value);
    if (text.size() < digits) text.insert(0, digits - text.size(), '0');
    return text;
}

// Writes a set's files as their contents become ready: the index once the
// checksums are, each block of recovery slices once computed, to temporary
// files that `commit` alone renames into place.
class SetWriter {
public:
    SetWriter(const std::filesystem::path& indexPath, const SetShape& shape, const Id16& setId,
              RecoveryComputation& computation, bool hashFiles)
        : shape_(shape),
          setId_(setId),
          computation_(computation),
          blockDone_(computation.blocks(), 0),
          hashFiles_(hashFiles) {
        outputs_.emplace_back().path = indexPath;
        const std::filesystem::path folder = indexPath.parent_path();
        volumes_ = planVolumes(indexStem(indexPath), shape.recoverySlices);
        for (const VolumePlan& volume : volumes_)
            outputs_.emplace_back().path = folder / utf8ToPath(volume.fileName);
    }

    void checksumsDone() {
        mark([&] { checksums_ = true; });
    }
    void blockDone(std::uint64_t block) {
        mark([&] { blockDone_[block] = 1; });
    }
    void abort() {
        mark([&] { stop_ = true; });
    }

    // On the writer thread: the index, made by makeIndex once the checksums are
    // done, then the blocks in order. Returns early when aborted.
    void run(const std::function<std::vector<std::uint8_t>()>& makeIndex) {
        if (!waitFor([&] { return checksums_; })) return;
        index_ = makeIndex();
        for (Output& output : outputs_) {
            output.file = std::make_unique<Replacement>(output.path);
            // Volumes are written once and read back only by a later check.
            output.file->appendAroundPageCache(kVolumeStagingBytes);
            if (hashFiles_) {
                output.sha.reset(EVP_MD_CTX_new());
                if (!output.sha || EVP_DigestInit_ex(output.sha.get(), EVP_sha256(), nullptr) != 1)
                    throw std::bad_alloc();
            }
            append(output, {std::span<const std::uint8_t>(index_)});
        }
        std::size_t volume = 0;
        for (std::uint64_t block = 0; block < blockDone_.size(); ++block) {
            if (!waitFor([&] { return blockDone_[block] != 0; })) return;
            const std::uint64_t first = block * kSlicesPerBlock;
            const std::uint64_t last =
                std::min<std::uint64_t>(first + kSlicesPerBlock, shape_.recoverySlices);
            const std::size_t firstVolume = volume;
            for (std::uint64_t e = first; e < last; ++e) {
                while (e >= std::uint64_t{volumes_[volume].firstExponent} + volumes_[volume].count) ++volume;
                const std::uint8_t* data = computation_.slice(e);
                const RecoveryPacketHead head =
                    recoveryPacketHead(setId_, static_cast<std::uint32_t>(e), data, shape_.sliceSize);
                append(outputs_[1 + volume], {std::span<const std::uint8_t>(head),
                                              std::span<const std::uint8_t>(data, shape_.sliceSize)});
            }
            computation_.release(block);
            // The disk writes the volumes while later blocks are computed, rather
            // than all at once in the final sync.
            for (std::size_t v = firstVolume; v <= volume; ++v) outputs_[1 + v].file->startWriteback();
        }
    }

    // After `run`: syncs and renames every file, on up to `threads` threads,
    // the largest first; appends one entry per file when asked, the index first.
    void commit(std::uint32_t threads, std::vector<WrittenFile>* written) {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> stop{false};
        runOnThreads(static_cast<std::uint32_t>(std::min<std::size_t>(threads, outputs_.size())), stop,
                     [&](std::uint32_t) {
                         for (std::size_t taken = next.fetch_add(1); taken < outputs_.size() && !stop;
                              taken = next.fetch_add(1)) {
                             // Volumes double in size, so the last is the largest.
                             Output& output = outputs_[outputs_.size() - 1 - taken];
                             output.file->commit();
                             if (!output.sha) continue;
                             unsigned char digest[32];
                             unsigned int length = 0;
                             EVP_DigestFinal_ex(output.sha.get(), digest, &length);
                             output.hash = toHex(digest, sizeof digest);
                         }
                     });
        if (written != nullptr)
            for (Output& output : outputs_) written->push_back({output.path, std::move(output.hash)});
    }

private:
    struct ShaContextFree {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    struct Output {
        std::filesystem::path path;
        std::unique_ptr<Replacement> file;
        std::unique_ptr<EVP_MD_CTX, ShaContextFree> sha;
        std::string hash;
    };

    template <typename Change>
    void mark(const Change& change) {
        std::lock_guard lock(mutex_);
        change();
        changed_.notify_all();
    }

    // False when aborted first.
    template <typename Ready>
    bool waitFor(const Ready& ready) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || ready(); });
        return !stop_;
    }

    void append(Output& output, std::initializer_list<std::span<const std::uint8_t>> pieces) {
        output.file->append(std::span<const std::span<const std::uint8_t>>(pieces.begin(), pieces.size()));
        if (output.sha)
            for (const auto& piece : pieces) EVP_DigestUpdate(output.sha.get(), piece.data(), piece.size());
    }

    SetShape shape_;
    Id16 setId_;
    RecoveryComputation& computation_;
    std::vector<VolumePlan> volumes_;
    std::vector<Output> outputs_;
    std::vector<std::uint8_t> index_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool checksums_ = false;
    std::vector<char> blockDone_;
    bool stop_ = false;
    bool hashFiles_ = false;
};

}  // namespace

const std::string& creatorText() {
    static const std::string text =
        std::string("Created by ") + kToolName + " " + kToolVersion +
        ", the PAR 2.0 codec of the Tolvane drive archiver, by the Tolvane project, " + kProductWebSite;
    return text;
}

std::vector<VolumePlan> planVolumes(const std::string& stem, std::uint32_t recoverySlices) {
    const std::size_t digits = std::to_string(recoverySlices).size();
    std::vector<VolumePlan> volumes;
    std::uint64_t run = 1;
    for (std::uint64_t first = 0; first < recoverySlices; first += run, run *= 2) {
        VolumePlan volume;
        volume.firstExponent = static_cast<std::uint32_t>(first);
        volume.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(run, recoverySlices - first));
        volume.fileName =
            stem + ".vol" + zeroPadded(first, digits) + "+" + zeroPadded(volume.count, digits) + ".par2";
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

void createFromBytes(std::span<const std::uint8_t> bytes, const std::string& fileName,
                     const std::filesystem::path& indexPath, const CreateOptions& options,
                     const ProgressFunction& progress, std::vector<WrittenFile>* written) {
    const SetShape shape = shapeOf(bytes.size(), fileName, options);
    if (!isPlainFileName(fileName))
        throw ToolError("cannot create a PAR2 set for \"" + fileName + "\": not a plain file name");
    const std::uint32_t threads = std::max<std::uint32_t>(1, options.threads);

    // The set id depends only on the slice size and the file id, so packet
    // heads can be made as soon as their slices are.
    FileDescriptionPacket description;
    description.hash16k = Md5::of(bytes.data(), std::min<std::size_t>(bytes.size(), 16384));
    description.length = shape.fileBytes;
    description.name = fileName;
    description.fileId = computeFileId(description.hash16k, description.length, description.name);
    MainPacket main;
    main.sliceSize = shape.sliceSize;
    main.recoverableFileIds = {description.fileId};
    sortFileIds(main.recoverableFileIds);
    const Id16 setId = computeSetId(main);

    // Checksums and recovery slices share one pool: the calling thread (which
    // reports progress) starts on recovery items, the others hash first, so the
    // long whole-file MD5 overlaps the recovery arithmetic. A writer thread
    // meanwhile makes each finished block of recovery slices into packets and
    // appends them to the volumes' temporary files, so little writing is left
    // when the arithmetic ends; nothing is renamed into place before then.
    Checksummer checksummer(bytes, shape.sliceSize, shape.sourceSlices);
    RecoveryComputation computation(bytes, shape);
    SetWriter writer(indexPath, shape, setId, computation, written != nullptr);
    checksummer.onDone([&] { writer.checksumsDone(); });
    computation.onBlockDone([&](std::uint64_t block) { writer.blockDone(block); });
    auto makeIndex = [&] {
        description.fileHash = checksummer.fileHash();
        IfscPacket ifsc;
        ifsc.fileId = description.fileId;
        ifsc.checksums = std::move(checksummer.checksums());
        return buildIndex(setId, main, description, ifsc);
    };
    std::atomic<bool> stop{false};
    std::exception_ptr writeFailure;
    std::thread writing([&] {
        try {
            writer.run(makeIndex);
        } catch (...) {
            writeFailure = std::current_exception();
            stop = true;
            computation.abort();
        }
    });
    // Whatever ends the creation early (a failure, or the progress function
    // throwing) stops the writer first; its temporary files go with it.
    struct StopWriting {
        SetWriter& writer;
        std::thread& thread;
        ~StopWriting() {
            if (!thread.joinable()) return;
            writer.abort();
            thread.join();
        }
    } stopWriting{writer, writing};

    const std::uint32_t poolThreads =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(threads, computation.items() + 1));
    runOnThreads(poolThreads, stop, [&](std::uint32_t index) {
        try {
            // A lone thread hashes first: the writer needs the index before its first
            // block, and the third block's items wait for that block's memory.
            if (index != 0 || poolThreads == 1) checksummer.work(stop);
            computation.work(stop, index == 0 ? &progress : nullptr);
            if (index == 0) checksummer.work(stop);
        } catch (...) {
            // Neither the writer nor an item waiting for its memory waits on this one.
            computation.abort();
            writer.abort();
            throw;
        }
    });
    if (!computation.complete() || !checksummer.complete()) {
        // Stopped early: by the writer failing, or before the writer's blocks were done.
        writer.abort();
        writing.join();
        if (writeFailure) std::rethrow_exception(writeFailure);
        throw ToolError("PAR2 recovery computation stopped before finishing");
    }
    // Other threads may have finished the last items after the caller's last report.
    if (progress) progress(1.0);
    writing.join();
    if (writeFailure) std::rethrow_exception(writeFailure);
    writer.commit(threads, written);
}

void create(const std::filesystem::path& file, const std::filesystem::path& indexPath,
            const CreateOptions& options, const ProgressFunction& progress,
            std::vector<WrittenFile>* written) {
    if (options.sliceSize == 0 || options.sliceSize % 4 != 0)
        throw ToolError("PAR2 slice size must be a nonzero multiple of 4");
    const ReadOnlyFile input(file);
    if (!input.isOpen()) throw ToolError("cannot open " + pathToUtf8(file));
    if (!input.regular()) throw ToolError("cannot size " + pathToUtf8(file) + ": not a regular file");
    const std::uint64_t size = input.length();
    if (size == 0) throw ToolError("cannot create a PAR2 set for an empty file: " + pathToUtf8(file));
    if (options.memoryLimit != 0) {
        const SetShape shape = shapeOf(size, pathToUtf8(file.filename()), options);
        if (inMemoryCreationBytes(size, shape.sliceSize, shape.recoverySlices) > options.memoryLimit) {
            createInColumns(input, file, indexPath, options, progress);
            return;
        }
    }
    // Read in ranges on all threads, into memory that is not zeroed first: one
    // thread reading through a stream took as long as an eighth of the arithmetic.
    const auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(size));
    const std::uint64_t ranges = (size + kReadRangeBytes - 1) / kReadRangeBytes;
    std::atomic<std::uint64_t> nextRange{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> shortRead{false};
    const std::uint32_t threads = std::max<std::uint32_t>(1, options.threads);
    runOnThreads(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(threads, ranges)), stop, [&](std::uint32_t) {
            for (std::uint64_t r = nextRange.fetch_add(1); r < ranges && !stop; r = nextRange.fetch_add(1)) {
                const std::uint64_t offset = r * kReadRangeBytes;
                const std::uint64_t count = std::min(kReadRangeBytes, size - offset);
                if (!input.readExactAt(offset, bytes.get() + offset, count)) {
                    shortRead = true;
                    stop = true;
                }
            }
        });
    if (shortRead) throw ToolError("short read on " + pathToUtf8(file));
    createFromBytes(std::span<const std::uint8_t>(bytes.get(), static_cast<std::size_t>(size)),
                    pathToUtf8(file.filename()), indexPath, options, progress, written);
}

}  // namespace tvn::par2
