#include "par2/repair.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "par2/digest.h"
#include "par2/file_io.h"
#include "par2/gf16.h"
#include "par2/set_reader.h"
#include "par2/worker_threads.h"
#include "util/errors.h"
#include "util/read_only_file.h"
#include "util/text.h"

namespace tvn::par2 {

namespace {

// The shape of the region work, as in set creation: an item's accumulators
// (kOutputsPerBlock tiles, 1 MiB) stay in a core's L2 cache while every input
// tile streams past them, kInputBatch inputs per pass.
constexpr std::uint64_t kMaxTileBytes = 4096;
constexpr std::size_t kOutputsPerBlock = 256;
constexpr std::size_t kInputBatch = 8;
constexpr std::uint32_t kMaxRepairThreads = 16;

// kWindows windows of known slices are in flight (one read, one computed, one
// written), so memory stays bounded whatever the files' size.
constexpr std::size_t kWindows = 3;
// Bytes read back at a time to finish a rewritten file's hash.
constexpr std::size_t kReadBackBytes = 4u << 20;

struct FileWork {
    Id16 fileId{};
    const FileDescriptionPacket* description = nullptr;
    FileStatus status;
    std::uint64_t firstSlice = 0;  // global index of the file's first source slice
    std::uint64_t sliceCount = 0;
    std::unique_ptr<ReadOnlyFile> source;      // the file as found, when it exists
    std::unique_ptr<Replacement> replacement;  // when the file is rewritten
    Md5 hash;                                  // of the replacement, in order
    std::uint64_t hashed = 0;                  // bytes of the replacement in `hash`
    std::uint64_t hashAhead = 0;               // bytes hashed while streaming: before the first lost slice

    std::uint64_t length() const { return description->length; }
    // Bytes of slice i inside the described length.
    std::uint64_t sliceBytes(std::uint64_t i, std::uint64_t sliceSize) const {
        return std::min(sliceSize, length() - i * sliceSize);
    }
};

std::string hashMismatch(const FileWork& file) {
    return "repair produced data that does not match the recorded hash for " + file.description->name +
           "; nothing was written";
}

void openSource(FileWork& file) {
    if (!file.status.exists) return;
    file.source = std::make_unique<ReadOnlyFile>(file.status.path);
    if (!file.source->isOpen() || !file.source->regular())
        throw ToolError("cannot open " + pathToUtf8(file.status.path));
}

void readSource(const FileWork& file, std::uint64_t offset, std::uint8_t* out, std::uint64_t count) {
    if (count > 0 && (!file.source || !file.source->readExactAt(offset, out, count)))
        throw ToolError("short read on " + pathToUtf8(file.status.path));
}

// Hashes the replacement's bytes from what is hashed so far to its end, read
// back from the file itself, and compares with the recorded hash.
bool finishHash(FileWork& file, std::vector<std::uint8_t>& buffer) {
    buffer.resize(kReadBackBytes);
    while (file.hashed < file.length()) {
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(kReadBackBytes, file.length() - file.hashed));
        file.replacement->readAt(file.hashed, buffer.data(), piece);
        file.hash.update(buffer.data(), piece);
        file.hashed += piece;
    }
    return file.hash.finalize() == file.description->fileHash;
}

void writeZeros(Replacement& replacement, std::uint64_t offset, std::uint64_t count) {
    static const std::uint8_t kZeros[1 << 16] = {};
    for (std::uint64_t done = 0; done < count;) {
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof kZeros, count - done));
        replacement.writeAt(offset + done, std::span<const std::uint8_t>(kZeros, piece));
        done += piece;
    }
}

// Every slice is good but some file's length is wrong: extra bytes after the
// described length, or a tail cut where the lost bytes were zeros. The slices
// then vouch for the described content: the file cut to its length, or
// extended with zeros (by less than one slice) up to it. Each is copied to its
// replacement and hashed there; none replaces its file unless all match.
RepairReport restoreLengths(std::vector<FileWork>& files) {
    RepairReport report;
    std::vector<std::uint8_t> buffer(kReadBackBytes);
    for (FileWork& file : files) {
        if (file.status.intact) continue;
        openSource(file);
        file.replacement = std::make_unique<Replacement>(file.status.path);
        const std::uint64_t kept = std::min<std::uint64_t>(file.status.actualSize, file.length());
        for (std::uint64_t done = 0; done < kept;) {
            const std::size_t piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(kReadBackBytes, kept - done));
            readSource(file, done, buffer.data(), piece);
            file.replacement->writeAt(done, std::span<const std::uint8_t>(buffer.data(), piece));
            done += piece;
        }
        writeZeros(*file.replacement, kept, file.length() - kept);
        if (!finishHash(file, buffer)) {
            report.summary = hashMismatch(file);
            return report;
        }
    }
    for (FileWork& file : files) {
        if (!file.replacement) continue;
        file.replacement->commit();
        report.repairedFiles.push_back(file.status.name);
    }
    report.success = true;
    report.summary =
        "restored the described length of " + std::to_string(report.repairedFiles.size()) + " file(s)";
    return report;
}

FileWork& fileOfSlice(std::vector<FileWork>& files, std::uint64_t slice) {
    for (FileWork& file : files)
        if (slice >= file.firstSlice && slice < file.firstSlice + file.sliceCount) return file;
    throw ToolError("PAR2 repair lost track of slice " + std::to_string(slice));
}

// Output j = initial[j] (when given) + the sum over inputs i of
// coefficients[j × inputs + i] × input i, over regions of `length` bytes
// (padded; an input's bytes past its `present` read as zeros), into the
// caller's output regions, which may be the initial ones. Regions marked
// prepared are in the accelerator's working layout, and outputs may be left in
// it, so sums carried from one call to the next are converted once. Items are
// (block of outputs, tile) rectangles of the result on any thread, so neither
// the thread count nor the order changes a byte of it.
class Combination {
public:
    struct Input {
        const std::uint8_t* data = nullptr;
        std::uint64_t present = 0;
    };
    struct Layouts {
        bool inputsPrepared = false;
        bool initialPrepared = false;
        bool leaveOutputsPrepared = false;
    };

    Combination(std::vector<Input> inputs, std::vector<Input> initial, std::vector<std::uint8_t*> outputs,
                std::vector<std::uint16_t> coefficients, std::uint64_t length, Layouts layouts)
        : accel_(Gf16Accelerator::instance()),
          inputs_(std::move(inputs)),
          initial_(std::move(initial)),
          outputs_(std::move(outputs)),
          coefficients_(std::move(coefficients)),
          length_(length),
          layouts_(layouts) {
        const std::uint64_t g = accel_.granularity;
        tile_ = std::min(std::max(g, kMaxTileBytes / g * g), length_);
        blocks_ = (outputs_.size() + kOutputsPerBlock - 1) / kOutputsPerBlock;
        tiles_ = (length_ + tile_ - 1) / tile_;
    }

    std::uint64_t items() const { return blocks_ * tiles_; }

    void run(std::uint32_t threads) {
        std::atomic<std::uint64_t> next{0};
        std::atomic<bool> stop{false};
        runOnThreads(static_cast<std::uint32_t>(std::clamp<std::uint64_t>(items(), 1, threads)), stop,
                     [&](std::uint32_t) {
                         AlignedBuffer scratch(tile_);
                         AlignedBuffer working(kInputBatch * tile_);
                         AlignedBuffer accumulators(kOutputsPerBlock * tile_);
                         for (std::uint64_t item = next.fetch_add(1); item < items() && !stop;
                              item = next.fetch_add(1))
                             computeItem(item, scratch, working, accumulators);
                     });
    }

private:
    void computeItem(std::uint64_t item, AlignedBuffer& scratch, AlignedBuffer& working,
                     AlignedBuffer& accumulators) const {
        const std::size_t firstOutput = kOutputsPerBlock * static_cast<std::size_t>(item % blocks_);
        const std::size_t count = std::min(kOutputsPerBlock, outputs_.size() - firstOutput);
        const std::uint64_t offset = tile_ * (item / blocks_);
        const std::uint64_t length = std::min(tile_, length_ - offset);
        for (std::size_t j = 0; j < count; ++j) {
            std::uint8_t* accumulator = accumulators.data + j * tile_;
            if (initial_.empty())
                std::memset(accumulator, 0, length);
            else
                loadTile(initial_[firstOutput + j], layouts_.initialPrepared, offset, length, scratch.data,
                         accumulator);
        }
        const std::uint8_t* tiles[kInputBatch];
        for (std::size_t first = 0; first < inputs_.size(); first += kInputBatch) {
            const std::size_t batch = std::min(kInputBatch, inputs_.size() - first);
            for (std::size_t b = 0; b < batch; ++b) {
                const Input& input = inputs_[first + b];
                if (layouts_.inputsPrepared && input.present >= offset + length) {
                    tiles[b] = input.data + offset;  // already in working layout: read in place
                    continue;
                }
                std::uint8_t* target = working.data + b * tile_;
                loadTile(input, layouts_.inputsPrepared, offset, length, scratch.data, target);
                tiles[b] = target;
            }
            for (std::size_t j = 0; j < count; ++j) {
                // Zero coefficients are left out: they add nothing.
                const std::uint16_t* row = coefficients_.data() + (firstOutput + j) * inputs_.size() + first;
                const std::uint8_t* sources[kInputBatch];
                std::uint16_t factors[kInputBatch];
                std::size_t used = 0;
                for (std::size_t b = 0; b < batch; ++b) {
                    if (row[b] == 0) continue;
                    sources[used] = tiles[b];
                    factors[used++] = row[b];
                }
                if (used > 0)
                    accel_.multiplyAddMany(accumulators.data + j * tile_, sources, factors, used, length);
            }
        }
        for (std::size_t j = 0; j < count; ++j) {
            std::uint8_t* accumulator = accumulators.data + j * tile_;
            if (!layouts_.leaveOutputsPrepared) accel_.finish(accumulator, length);
            std::memcpy(outputs_[firstOutput + j] + offset, accumulator, length);
        }
    }

    // The input's bytes in [offset, offset + length), zero past what it has, in
    // working layout at `target`.
    void loadTile(const Input& input, bool prepared, std::uint64_t offset, std::uint64_t length,
                  std::uint8_t* scratch, std::uint8_t* target) const {
        const std::uint64_t present = offset < input.present ? std::min(length, input.present - offset) : 0;
        if (prepared) {
            // Zero is zero in any layout, and prepared regions are whole tiles.
            if (present > 0) std::memcpy(target, input.data + offset, present);
            std::memset(target + present, 0, length - present);
            return;
        }
        if (present == length) {
            accel_.prepare(target, input.data + offset, length);
            return;
        }
        if (present > 0) std::memcpy(scratch, input.data + offset, present);
        std::memset(scratch + present, 0, length - present);
        accel_.prepare(target, scratch, length);
    }

    const Gf16Accelerator& accel_;
    std::vector<Input> inputs_;
    std::vector<Input> initial_;
    std::vector<std::uint8_t*> outputs_;
    std::vector<std::uint16_t> coefficients_;
    std::uint64_t length_ = 0;
    Layouts layouts_;
    std::uint64_t tile_ = 0;
    std::uint64_t blocks_ = 0;
    std::uint64_t tiles_ = 0;
};

// The inverse of the m × m matrix (row-major) by Gauss-Jordan elimination; empty
// when it is singular.
std::vector<std::uint16_t> invert(std::vector<std::uint16_t> matrix, std::size_t m) {
    const Field& field = Field::instance();
    std::vector<std::uint16_t> inverse(m * m, 0);
    for (std::size_t i = 0; i < m; ++i) inverse[i * m + i] = 1;
    // row r ^= factor × row l, from column `from` on, through the log tables.
    auto addMultiple = [&](std::uint16_t* target, const std::uint16_t* source, std::size_t from,
                           std::uint16_t factor) {
        const std::uint32_t logFactor = field.log[factor];
        for (std::size_t q = from; q < m; ++q)
            if (source[q] != 0) target[q] ^= field.antilog[field.log[source[q]] + logFactor];
    };
    for (std::size_t l = 0; l < m; ++l) {
        std::size_t pivot = l;
        while (pivot < m && matrix[pivot * m + l] == 0) ++pivot;
        if (pivot == m) return {};
        if (pivot != l) {
            std::swap_ranges(matrix.begin() + pivot * m, matrix.begin() + (pivot + 1) * m,
                             matrix.begin() + l * m);
            std::swap_ranges(inverse.begin() + pivot * m, inverse.begin() + (pivot + 1) * m,
                             inverse.begin() + l * m);
        }
        const std::uint16_t scale = fieldInverse(field, matrix[l * m + l]);
        for (std::size_t q = 0; q < m; ++q) {
            if (q >= l) matrix[l * m + q] = fieldMultiply(field, matrix[l * m + q], scale);
            inverse[l * m + q] = fieldMultiply(field, inverse[l * m + q], scale);
        }
        for (std::size_t r = 0; r < m; ++r) {
            const std::uint16_t factor = matrix[r * m + l];
            if (r == l || factor == 0) continue;
            addMultiple(matrix.data() + r * m, matrix.data() + l * m, l, factor);
            addMultiple(inverse.data() + r * m, inverse.data() + l * m, 0, factor);
        }
    }
    return inverse;
}

// The known slices in windows, each read on one thread, folded into the
// right-hand sides on all of them, then written to the replacements (and hashed
// while a file's hash can run ahead) on a third, so reading, computing and
// writing overlap.
class KnownSliceStream {
public:
    struct Slice {
        FileWork* file = nullptr;
        std::uint64_t index = 0;    // in its file
        std::uint64_t present = 0;  // bytes the file has of it
    };

    KnownSliceStream(std::vector<Slice> slices, std::uint64_t sliceSize, std::uint64_t windowBytes)
        : slices_(std::move(slices)),
          sliceSize_(sliceSize),
          perWindow_(static_cast<std::size_t>(std::max<std::uint64_t>(1, windowBytes / sliceSize))),
          windows_((slices_.size() + perWindow_ - 1) / perWindow_) {
        const std::size_t buffers = std::min<std::size_t>(kWindows, windows_);
        for (std::size_t b = 0; b < buffers; ++b)
            buffers_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(
                static_cast<std::size_t>(sliceSize_ * std::min(perWindow_, slices_.size()))));
    }

    std::size_t windows() const { return windows_; }

    // Calls compute(window, its slices, their bytes) for every window in order
    // on the calling thread. Throws the first failure of any stage.
    template <typename Compute>
    void run(const Compute& compute) {
        std::jthread reader([&] {
            stage(
                read_, [&](std::size_t w) { readWindow(w); }, written_, kWindows);
        });
        std::jthread writer([&] {
            stage(
                written_, [&](std::size_t w) { writeWindow(w); }, computed_, 0);
        });
        stage(
            computed_, [&](std::size_t w) { compute(w, slicesOf(w), buffer(w)); }, read_, 0);
        reader.join();
        writer.join();
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    std::span<const Slice> slicesOf(std::size_t w) const {
        const std::size_t first = w * perWindow_;
        return std::span<const Slice>(slices_).subspan(first, std::min(perWindow_, slices_.size() - first));
    }
    std::uint8_t* buffer(std::size_t w) const { return buffers_[w % buffers_.size()].get(); }

    // Runs `work` on each window once `after` has passed it (by `lead` windows
    // less: a buffer is read again only once it is written), advancing `done`.
    template <typename Work>
    void stage(std::size_t& done, const Work& work, const std::size_t& after, std::size_t lead) {
        try {
            for (std::size_t w = 0; w < windows_; ++w) {
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return stop_ || after + lead > w; });
                    if (stop_) return;
                }
                work(w);
                std::lock_guard lock(mutex_);
                done = w + 1;
                changed_.notify_all();
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
            stop_ = true;
            changed_.notify_all();
        }
    }

    void readWindow(std::size_t w) {
        std::uint8_t* out = buffer(w);
        for (const Slice& slice : slicesOf(w)) {
            readSource(*slice.file, slice.index * sliceSize_, out, slice.present);
            // Past the file's end, a good slice reads as zeros up to the described length.
            const std::uint64_t wanted = slice.file->sliceBytes(slice.index, sliceSize_);
            if (slice.present < wanted) std::memset(out + slice.present, 0, wanted - slice.present);
            out += sliceSize_;
        }
    }

    void writeWindow(std::size_t w) {
        const std::uint8_t* in = buffer(w);
        for (const Slice& slice : slicesOf(w)) {
            FileWork& file = *slice.file;
            if (file.replacement) {
                const std::uint64_t offset = slice.index * sliceSize_;
                const std::span<const std::uint8_t> bytes(in, file.sliceBytes(slice.index, sliceSize_));
                file.replacement->writeAt(offset, bytes);
                if (offset == file.hashed && offset < file.hashAhead) {
                    file.hash.update(bytes.data(), bytes.size());
                    file.hashed += bytes.size();
                }
            }
            in += sliceSize_;
        }
    }

    std::vector<Slice> slices_;
    std::uint64_t sliceSize_;
    std::size_t perWindow_;
    std::size_t windows_;
    std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t read_ = 0;
    std::size_t computed_ = 0;
    std::size_t written_ = 0;
    bool stop_ = false;
    std::exception_ptr failure_;
};

}  // namespace

RepairReport repair(const std::filesystem::path& setFile, const std::filesystem::path& dataFolder,
                    const std::function<void(double)>& progress) {
    return repairInWindows(setFile, dataFolder, progress, kRepairWindowBytes);
}

RepairReport repairInWindows(const std::filesystem::path& setFile, const std::filesystem::path& dataFolder,
                             const std::function<void(double)>& progress, std::uint64_t windowBytes) {
    CheckedSet checked =
        loadAndCheckSet(setFile, dataFolder, false,
                        "PAR2 main packet names a file with no description packet; the set is incomplete",
                        RecoveryCheck::whenUsed);
    const LoadedSet& set = checked.set;
    const std::uint64_t sliceSize = set.sliceSize;

    std::vector<FileWork> files(set.recoverableFileIds.size());
    std::uint64_t totalSlices = 0;
    for (std::size_t f = 0; f < files.size(); ++f) {
        FileWork& file = files[f];
        file.fileId = set.recoverableFileIds[f];
        file.description = &set.descriptions.at(file.fileId);
        file.firstSlice = totalSlices;
        file.sliceCount = describedSliceCount(set, *file.description);
        file.status = std::move(checked.files[f]);
        totalSlices += file.sliceCount;
    }
    const Field& field = Field::instance();
    const Gf16Accelerator& accel = Gf16Accelerator::instance();
    RepairReport report;
    if (files.empty()) {
        report.success = true;
        report.summary = "nothing to repair";
        return report;
    }

    // The slices to rebuild, ascending (files in order, slices in order).
    std::vector<std::uint64_t> lost;
    for (const FileWork& file : files)
        for (std::uint64_t i = 0; i < file.sliceCount; ++i)
            if (file.status.slices[i] != SliceState::good) lost.push_back(file.firstSlice + i);
    const std::size_t m = lost.size();
    if (m == 0) {
        if (std::all_of(files.begin(), files.end(), [](const FileWork& f) { return f.status.intact; })) {
            report.success = true;
            report.summary = "nothing to repair";
            return report;
        }
        return restoreLengths(files);
    }

    // The equations: the m lowest exponents whose data is exactly one slice long.
    // Checked before anything is sized from the set's lengths: each usable
    // recovery slice is slice-size bytes of a set file, read again and checked
    // when it is used.
    std::vector<std::uint32_t> candidates;
    for (const auto& [exponent, location] : set.recoveryLocations)
        if (location.length == kPacketHeaderSize + 4 + sliceSize) candidates.push_back(exponent);
    const std::uint32_t threads = usableThreads(kMaxRepairThreads);
    const std::uint64_t padded = accel.paddedLength(sliceSize);
    // Reads candidates [from, from + count) on several threads into `read`;
    // good[k] tells whether the k-th one's packet checks out.
    auto readCandidates = [&](std::size_t from, std::size_t count, std::vector<AlignedBuffer>& read,
                              std::vector<char>& good) {
        good.assign(count, 0);
        std::atomic<std::size_t> nextRead{0};
        std::atomic<bool> stop{false};
        runOnThreads(
            static_cast<std::uint32_t>(std::clamp<std::size_t>(count, 1, threads)), stop, [&](std::uint32_t) {
                for (std::size_t k = nextRead.fetch_add(1); k < count && !stop; k = nextRead.fetch_add(1))
                    good[k] = readRecoveryData(set, candidates[from + k], read[k].data) ? 1 : 0;
            });
    };
    // Recovery packets are checked only when read, so the count of usable ones
    // a refusal gives is made by reading the rest, one slice of memory per thread.
    auto notPossible = [&](std::size_t usable, std::size_t from) {
        for (std::size_t k = from; k < candidates.size(); k += threads) {
            const std::size_t count = std::min<std::size_t>(threads, candidates.size() - k);
            std::vector<AlignedBuffer> read;
            for (std::size_t i = 0; i < count; ++i) read.emplace_back(padded);
            std::vector<char> good;
            readCandidates(k, count, read, good);
            usable += static_cast<std::size_t>(std::count(good.begin(), good.end(), 1));
        }
        report.summary = "repair not possible: " + std::to_string(m) + " slice(s) need recovery but only " +
                         std::to_string(usable) + " recovery slice(s) are available";
        return report;
    };
    if (candidates.size() < m) return notPossible(0, 0);
    // A slice whose packet does not check out gives way to the next exponent.
    std::vector<std::uint32_t> exponents;
    std::vector<AlignedBuffer> recovery;
    for (std::size_t next = 0; exponents.size() < m;) {
        const std::size_t wanted = m - exponents.size();
        if (candidates.size() - next < wanted) return notPossible(exponents.size(), next);
        std::vector<AlignedBuffer> read;
        // Read to the slice size; the first window's sums overwrite the padding.
        for (std::size_t k = 0; k < wanted; ++k) read.emplace_back(padded, AlignedBuffer::Unfilled{});
        std::vector<char> good;
        readCandidates(next, wanted, read, good);
        for (std::size_t k = 0; k < wanted; ++k)
            if (good[k] != 0) {
                exponents.push_back(candidates[next + k]);
                recovery.push_back(std::move(read[k]));
            }
        next += wanted;
    }

    // A[j][k] = c(U[k])^E[j]; the lost slices are A⁻¹ times the recovery slices
    // with every known slice's share added in (subtraction is addition here).
    std::vector<std::uint16_t> matrix(m * m);
    for (std::size_t k = 0; k < m; ++k) {
        const std::uint16_t constant = sliceConstant(static_cast<std::uint32_t>(lost[k]));
        for (std::size_t j = 0; j < m; ++j) matrix[j * m + k] = fieldPower(field, constant, exponents[j]);
    }
    const std::vector<std::uint16_t> inverse = invert(std::move(matrix), m);
    if (inverse.empty()) {
        report.summary =
            "repair not possible: the recovery matrix is singular, which means the set is malformed";
        return report;
    }

    // The files to rewrite get their replacements; each one's hash runs ahead,
    // as its bytes are written, up to its first lost slice.
    for (FileWork& file : files) {
        openSource(file);
        if (file.status.intact) continue;
        file.replacement = std::make_unique<Replacement>(file.status.path);
        file.hashAhead = file.length();
    }
    for (std::uint64_t slice : lost) {
        FileWork& file = fileOfSlice(files, slice);
        file.hashAhead = std::min(file.hashAhead, (slice - file.firstSlice) * sliceSize);
    }

    // The right-hand sides build up in the recovery slices' buffers, kept in
    // working layout from one window to the next.
    // What the file has of slice i: past its end, a good slice reads as zeros.
    auto present = [&](const FileWork& file, std::uint64_t i) {
        const std::uint64_t start = std::min(file.status.actualSize, i * sliceSize);
        return std::min(sliceSize, file.status.actualSize - start);
    };
    std::vector<KnownSliceStream::Slice> knownSlices;
    for (FileWork& file : files)
        for (std::uint64_t i = 0; i < file.sliceCount; ++i)
            if (file.status.slices[i] == SliceState::good)
                knownSlices.push_back({&file, i, std::min(file.sliceBytes(i, sliceSize), present(file, i))});
    std::vector<std::uint8_t*> sides;
    std::vector<Combination::Input> recoveryInputs;
    for (const AlignedBuffer& buffer : recovery) {
        sides.push_back(buffer.data);
        recoveryInputs.push_back({buffer.data, sliceSize});
    }
    KnownSliceStream stream(std::move(knownSlices), sliceSize, windowBytes);
    const double steps = static_cast<double>(stream.windows() + 1);
    auto fold = [&](std::size_t window, std::span<const KnownSliceStream::Slice> slices,
                    const std::uint8_t* bytes) {
        std::vector<Combination::Input> inputs;
        std::vector<std::uint16_t> shares(m * slices.size());
        for (std::size_t i = 0; i < slices.size(); ++i) {
            inputs.push_back({bytes + i * sliceSize, slices[i].present});
            const std::uint16_t constant =
                sliceConstant(static_cast<std::uint32_t>(slices[i].file->firstSlice + slices[i].index));
            for (std::size_t j = 0; j < m; ++j)
                shares[j * slices.size() + i] = fieldPower(field, constant, exponents[j]);
        }
        std::vector<Combination::Input> initial;
        for (std::uint8_t* side : sides) initial.push_back({side, padded});
        Combination(std::move(inputs), window == 0 ? recoveryInputs : std::move(initial), sides,
                    std::move(shares), padded, {.initialPrepared = window > 0, .leaveOutputsPrepared = true})
            .run(threads);
        if (progress) progress(static_cast<double>(window + 1) / steps);
    };
    if (stream.windows() == 0)
        fold(0, {}, nullptr);
    else
        stream.run(fold);

    std::vector<AlignedBuffer> solved;
    std::vector<std::uint8_t*> solvedRegions;
    for (std::size_t k = 0; k < m; ++k) {
        solved.emplace_back(padded, AlignedBuffer::Unfilled{});
        solvedRegions.push_back(solved.back().data);
    }
    std::vector<Combination::Input> rightHandSides;
    for (std::uint8_t* side : sides) rightHandSides.push_back({side, padded});
    Combination(std::move(rightHandSides), {}, std::move(solvedRegions), inverse, padded,
                {.inputsPrepared = true})
        .run(threads);
    recovery.clear();

    for (std::size_t l = 0; l < m; ++l) {
        FileWork& file = fileOfSlice(files, lost[l]);
        const std::uint64_t index = lost[l] - file.firstSlice;
        file.replacement->writeAt(index * sliceSize, std::span<const std::uint8_t>(
                                                         solved[l].data, file.sliceBytes(index, sliceSize)));
        ++report.slicesRecovered;
    }
    solved.clear();
    if (progress) progress(1.0);

    // The replacements go to stable storage while the rest of each one's hash is
    // read back from it; nothing replaces a file before every one matches.
    std::exception_ptr flushFailure;
    std::jthread flusher([&] {
        try {
            for (FileWork& file : files)
                if (file.replacement) file.replacement->flush();
        } catch (...) {
            flushFailure = std::current_exception();
        }
    });
    std::vector<std::uint8_t> buffer;
    for (FileWork& file : files)
        if (file.replacement && !finishHash(file, buffer)) {
            report.summary = hashMismatch(file);
            break;
        }
    flusher.join();
    if (!report.summary.empty()) return report;
    if (flushFailure) std::rethrow_exception(flushFailure);
    for (FileWork& file : files) {
        if (!file.replacement) continue;
        file.replacement->commit();
        report.repairedFiles.push_back(file.status.name);
    }
    report.success = true;
    report.summary = "recovered " + std::to_string(report.slicesRecovered) + " slice(s)";
    return report;
}

}  // namespace tvn::par2
