#include "par2/create.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "par2/file_io.h"
#include "par2/gf16.h"
#include "par2/packets.h"
#include "par2/worker_threads.h"
#include "util/errors.h"
#include "util/read_only_file.h"
#include "util/text.h"
#include "util/update_check.h"
#include "util/version.h"

namespace tvn::par2 {

namespace {

constexpr std::uint64_t kMaxSlices = 32768;
// An item's accumulators (kSlicesPerBlock tiles, 1 MiB) stay in a core's L2
// cache while every source tile streams past them once. Each source tile is read
// from memory and brought into working layout once per block of recovery
// slices, so the wider the block, the fewer times the input is read: with 64
// slices a block, that conversion alone took an eighth of the creation time.
constexpr std::uint64_t kMaxTileBytes = 4096;
constexpr std::uint32_t kSlicesPerBlock = 256;
constexpr std::uint64_t kStopCheckSlices = 32;
// Source tiles combined per pass over an accumulator; divides kStopCheckSlices.
// Eight 4 KiB tiles and the accumulator fit in L1, so an accumulator leaves L2
// once per eight sources.
constexpr std::size_t kSourceBatch = 8;
// Bytes a reading thread takes at a time.
constexpr std::uint64_t kReadRangeBytes = 8u << 20;
// Bytes of slice checksums per hashing task.
constexpr std::uint64_t kHashTaskBytes = 8u << 20;

static_assert(kStopCheckSlices % kSourceBatch == 0);

struct SetShape {
    std::uint64_t fileBytes = 0;
    std::uint64_t sliceSize = 0;
    std::uint64_t sourceSlices = 0;
    std::uint32_t recoverySlices = 0;
};

SetShape shapeOf(std::uint64_t fileBytes, const std::string& fileName, const CreateOptions& options) {
    if (options.sliceSize == 0 || options.sliceSize % 4 != 0)
        throw ToolError("PAR2 slice size must be a nonzero multiple of 4");
    if (fileBytes == 0) throw ToolError("cannot create a PAR2 set for an empty file: " + fileName);
    SetShape shape;
    shape.fileBytes = fileBytes;
    shape.sliceSize = options.sliceSize;
    shape.sourceSlices = (fileBytes + options.sliceSize - 1) / options.sliceSize;
    if (shape.sourceSlices > kMaxSlices)
        throw ToolError("PAR2 supports at most " + std::to_string(kMaxSlices) + " slices; this file needs " +
                        std::to_string(shape.sourceSlices) + ". Use a larger slice size.");
    std::uint64_t recovery = options.recoverySliceCount;
    if (recovery == 0) {
        if (options.redundancyPercent < 1) throw ToolError("PAR2 redundancy must be greater than zero");
        recovery = (shape.sourceSlices * static_cast<std::uint64_t>(options.redundancyPercent) + 99) / 100;
    }
    if (recovery > kMaxSlices)
        throw ToolError("PAR2 supports at most " + std::to_string(kMaxSlices) + " recovery slices");
    shape.recoverySlices = static_cast<std::uint32_t>(recovery);
    return shape;
}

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
                continue;
            }
            const std::uint64_t first = (task - 1) * slicesPerTask_;
            const std::uint64_t last = std::min<std::uint64_t>(first + slicesPerTask_, checksums_.size());
            for (std::uint64_t i = first; i < last; ++i) checksumSlice(i);
        }
    }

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
    Md5Digest fileHash_{};
    Md5Digest hash16k_{};
};

// The recovery slices: item w covers kSlicesPerBlock recovery slices from
// kSlicesPerBlock × (w mod blocks) on and
// the byte range of tile w div blocks. Items write disjoint rectangles of the
// result, so neither the thread count nor the order changes a byte of it.
class RecoveryComputation {
public:
    RecoveryComputation(std::span<const std::uint8_t> bytes, const SetShape& shape)
        : field_(Field::instance()), accel_(Gf16Accelerator::instance()), bytes_(bytes), shape_(shape) {
        padded_ = accel_.paddedLength(shape.sliceSize);
        const std::uint64_t g = accel_.granularity;
        tile_ = std::min(std::max(g, kMaxTileBytes / g * g), padded_);
        blocks_ = (shape.recoverySlices + kSlicesPerBlock - 1) / kSlicesPerBlock;
        tiles_ = (padded_ + tile_ - 1) / tile_;
        items_ = blocks_ * tiles_;
        logConstants_.resize(shape.sourceSlices);
        for (std::uint64_t i = 0; i < shape.sourceSlices; ++i)
            logConstants_[i] = field_.log[sliceConstant(static_cast<std::uint32_t>(i))];
        recovery_.reserve(shape.recoverySlices);
        // Every tile of every slice is written by its item.
        for (std::uint32_t e = 0; e < shape.recoverySlices; ++e)
            recovery_.emplace_back(padded_, AlignedBuffer::Unfilled{});
    }

    std::uint64_t items() const { return items_; }
    bool complete() const { return finished_.load() == items_; }
    const std::vector<AlignedBuffer>& recovery() const { return recovery_; }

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
            if (!computeItem(item, stop, progress, sourceTile, working, accumulators)) return;
            const std::uint64_t done = finished_.fetch_add(1) + 1;
            if (progress != nullptr && *progress) (*progress)(static_cast<double>(done) / items_);
        }
    }

private:
    // False when `stop` cut the item short.
    bool computeItem(std::uint64_t item, const std::atomic<bool>& stop, const ProgressFunction* progress,
                     AlignedBuffer& sourceTile, AlignedBuffer& working, AlignedBuffer& accumulators) {
        const std::uint64_t firstExponent = kSlicesPerBlock * (item % blocks_);
        const std::uint64_t count =
            std::min<std::uint64_t>(kSlicesPerBlock, shape_.recoverySlices - firstExponent);
        const std::uint64_t offset = tile_ * (item / blocks_);
        const std::uint64_t length = std::min(tile_, padded_ - offset);
        for (std::uint64_t j = 0; j < count; ++j) std::memset(accumulators.data + j * tile_, 0, length);

        const std::uint8_t* sources[kSourceBatch];
        std::uint16_t factors[kSlicesPerBlock][kSourceBatch];
        for (std::uint64_t first = 0; first < shape_.sourceSlices; first += kSourceBatch) {
            const std::size_t batch =
                static_cast<std::size_t>(std::min<std::uint64_t>(kSourceBatch, shape_.sourceSlices - first));
            for (std::size_t b = 0; b < batch; ++b) {
                const std::uint64_t slice = first + b;
                std::uint8_t* target = working.data + b * tile_;
                loadTile(slice, offset, length, sourceTile.data, target);
                sources[b] = target;
                // c^(f + j) for j = 0, 1, …: exponents of c = 2^n step by n.
                const std::uint64_t logConstant = logConstants_[slice];
                std::uint64_t exponent = firstExponent * logConstant % 65535;
                for (std::uint64_t j = 0; j < count; ++j) {
                    factors[j][b] = field_.antilog[exponent];
                    exponent += logConstant;
                    if (exponent >= 65535) exponent -= 65535;
                }
            }
            for (std::uint64_t j = 0; j < count; ++j)
                accel_.multiplyAddMany(accumulators.data + j * tile_, sources, factors[j], batch, length);
            const std::uint64_t done = first + batch;
            if (done % kStopCheckSlices == 0 && done < shape_.sourceSlices) {
                if (stop) return false;
                if (progress != nullptr && *progress)
                    (*progress)(static_cast<double>(finished_.load()) / items_);
            }
        }
        for (std::uint64_t j = 0; j < count; ++j) {
            std::uint8_t* accumulator = accumulators.data + j * tile_;
            accel_.finish(accumulator, length);
            std::memcpy(recovery_[firstExponent + j].data + offset, accumulator, length);
        }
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

    const Field& field_;
    const Gf16Accelerator& accel_;
    std::span<const std::uint8_t> bytes_;
    SetShape shape_;
    std::uint64_t padded_ = 0;
    std::uint64_t tile_ = 0;
    std::uint64_t blocks_ = 0;
    std::uint64_t tiles_ = 0;
    std::uint64_t items_ = 0;
    std::vector<std::uint16_t> logConstants_;
    std::vector<AlignedBuffer> recovery_;
    std::atomic<std::uint64_t> next_{0};
    std::atomic<std::uint64_t> finished_{0};
};

std::string zeroPadded(std::uint64_t value, std::size_t digits) {
    std::string text = std::to_string(value);
    if (text.size() < digits) text.insert(0, digits - text.size(), '0');
    return text;
}

std::string indexStem(const std::filesystem::path& indexPath) {
    std::string name = pathToUtf8(indexPath.filename());
    constexpr std::string_view kSuffix = ".par2";
    if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) name.resize(name.size() - kSuffix.size());
    return name;
}

std::string sha256Hex(std::span<const std::span<const std::uint8_t>> pieces) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) throw std::bad_alloc();
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (const auto& piece : pieces) EVP_DigestUpdate(ctx, piece.data(), piece.size());
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    return toHex(digest, sizeof digest);
}

// Header and exponent of one Recovery Slice packet; its data follow it in the file.
using RecoveryPacketHead = std::array<std::uint8_t, kPacketHeaderSize + 4>;

RecoveryPacketHead recoveryPacketHead(const Id16& setId, std::uint32_t exponent, const std::uint8_t* data,
                                      std::uint64_t sliceSize) {
    RecoveryPacketHead head{};
    std::memcpy(head.data(), kPacketMagic.data(), kPacketMagic.size());
    const std::uint64_t length = kPacketHeaderSize + 4 + sliceSize;
    for (int i = 0; i < 8; ++i) head[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    std::memcpy(head.data() + 32, setId.data(), setId.size());
    std::memcpy(head.data() + 48, kTypeRecovery.data(), kTypeRecovery.size());
    for (int i = 0; i < 4; ++i) head[64 + i] = static_cast<std::uint8_t>(exponent >> (8 * i));
    Md5 md5;
    md5.update(head.data() + 32, head.size() - 32);
    md5.update(data, sliceSize);
    const Md5Digest hash = md5.finalize();
    std::memcpy(head.data() + 16, hash.data(), hash.size());
    return head;
}

}  // namespace

const std::string& creatorText() {
    static const std::string text =
        std::string("Created by ") + kToolName + " " + kToolVersion +
        ", the PAR 2.0 codec of the Tolvane drive archiver, by the Tolvane project, " + productWebSite();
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

    // Checksums and recovery slices share one pool: the calling thread (which
    // reports progress) starts on recovery items, the others hash first, so the
    // long whole-file MD5 overlaps the recovery arithmetic.
    Checksummer checksummer(bytes, shape.sliceSize, shape.sourceSlices);
    RecoveryComputation computation(bytes, shape);
    std::atomic<bool> stop{false};
    const std::uint32_t poolThreads =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(threads, computation.items() + 1));
    runOnThreads(poolThreads, stop, [&](std::uint32_t index) {
        if (index != 0) checksummer.work(stop);
        computation.work(stop, index == 0 ? &progress : nullptr);
        if (index == 0) checksummer.work(stop);
    });
    if (!computation.complete()) throw ToolError("PAR2 recovery computation stopped before finishing");
    // Other threads may have finished the last items after the caller's last report.
    if (progress) progress(1.0);

    FileDescriptionPacket description;
    description.fileHash = checksummer.fileHash();
    description.hash16k = checksummer.hash16k();
    description.length = shape.fileBytes;
    description.name = fileName;
    description.fileId = computeFileId(description.hash16k, description.length, description.name);
    MainPacket main;
    main.sliceSize = shape.sliceSize;
    main.recoverableFileIds = {description.fileId};
    sortFileIds(main.recoverableFileIds);
    const Id16 setId = computeSetId(main);
    IfscPacket ifsc;
    ifsc.fileId = description.fileId;
    ifsc.checksums = std::move(checksummer.checksums());

    std::vector<std::uint8_t> index;
    for (const auto& packet : {encodePacket(setId, kTypeMain, buildMainBody(main)),
                               encodePacket(setId, kTypeFileDesc, buildFileDescriptionBody(description)),
                               encodePacket(setId, kTypeIfsc, buildIfscBody(ifsc)),
                               encodePacket(setId, kTypeCreator, buildCreatorBody(creatorText()))})
        index.insert(index.end(), packet.begin(), packet.end());

    // Packet hashes of the recovery slices, spread over the same threads.
    const auto& recovery = computation.recovery();
    std::vector<RecoveryPacketHead> heads(shape.recoverySlices);
    std::atomic<std::uint32_t> nextHead{0};
    runOnThreads(std::min(threads, shape.recoverySlices), stop, [&](std::uint32_t) {
        for (std::uint32_t e = nextHead.fetch_add(1); e < shape.recoverySlices; e = nextHead.fetch_add(1))
            heads[e] = recoveryPacketHead(setId, e, recovery[e].data, shape.sliceSize);
    });

    // Each file is written, synced and hashed on a thread of its own, the largest
    // first: one thread copying and syncing every volume in turn took longer than
    // the last tenth of the recovery arithmetic.
    struct Output {
        std::filesystem::path path;
        std::vector<std::span<const std::uint8_t>> pieces;
    };
    const std::span<const std::uint8_t> indexSpan(index);
    std::vector<Output> outputs;
    outputs.push_back({indexPath, {indexSpan}});
    const std::filesystem::path folder = indexPath.parent_path();
    for (const VolumePlan& volume : planVolumes(indexStem(indexPath), shape.recoverySlices)) {
        Output output{folder / utf8ToPath(volume.fileName), {indexSpan}};
        for (std::uint32_t e = volume.firstExponent; e < volume.firstExponent + volume.count; ++e) {
            output.pieces.emplace_back(heads[e]);
            output.pieces.emplace_back(recovery[e].data, shape.sliceSize);
        }
        outputs.push_back(std::move(output));
    }
    std::vector<std::string> hashes(outputs.size());
    std::atomic<std::size_t> nextOutput{0};
    const auto outputThreads = static_cast<std::uint32_t>(std::min<std::size_t>(threads, outputs.size()));
    runOnThreads(outputThreads, stop, [&](std::uint32_t) {
        for (std::size_t taken = nextOutput.fetch_add(1); taken < outputs.size() && !stop;
             taken = nextOutput.fetch_add(1)) {
            // Volumes double in size, so the last is the largest.
            const std::size_t i = outputs.size() - 1 - taken;
            writeWholeFile(outputs[i].path, outputs[i].pieces);
            if (written != nullptr) hashes[i] = sha256Hex(outputs[i].pieces);
        }
    });
    if (written != nullptr)
        for (std::size_t i = 0; i < outputs.size(); ++i)
            written->push_back({outputs[i].path, std::move(hashes[i])});
}

void create(const std::filesystem::path& file, const std::filesystem::path& indexPath,
            const CreateOptions& options, const ProgressFunction& progress) {
    if (options.sliceSize == 0 || options.sliceSize % 4 != 0)
        throw ToolError("PAR2 slice size must be a nonzero multiple of 4");
    const ReadOnlyFile input(file);
    if (!input.isOpen()) throw ToolError("cannot open " + pathToUtf8(file));
    if (!input.regular()) throw ToolError("cannot size " + pathToUtf8(file) + ": not a regular file");
    const std::uint64_t size = input.length();
    if (size == 0) throw ToolError("cannot create a PAR2 set for an empty file: " + pathToUtf8(file));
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
                    pathToUtf8(file.filename()), indexPath, options, progress);
}

}  // namespace tvn::par2
