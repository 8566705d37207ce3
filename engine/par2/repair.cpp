#include "par2/repair.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <span>
#include <thread>

#include "par2/digest.h"
#include "par2/file_io.h"
#include "par2/gf16.h"
#include "par2/set_reader.h"
#include "par2/worker_threads.h"
#include "util/errors.h"

namespace tvn::par2 {

namespace {

// The shape of the region work, as in set creation: an item's accumulators
// (kOutputsPerBlock tiles, 1 MiB) stay in a core's L2 cache while every input
// tile streams past them, kInputBatch inputs per pass.
constexpr std::uint64_t kMaxTileBytes = 4096;
constexpr std::size_t kOutputsPerBlock = 256;
constexpr std::size_t kInputBatch = 8;
constexpr std::uint32_t kMaxThreads = 16;

struct FileWork {
    Id16 fileId{};
    const FileDescriptionPacket* description = nullptr;
    FileStatus status;
    FileContents data;             // the content, brought to the described length before solving
    std::uint64_t firstSlice = 0;  // global index of the file's first source slice
    std::uint64_t sliceCount = 0;
};

bool matchesRecordedHash(const FileWork& file, std::uint64_t trailingZeros) {
    Md5 md5;
    const std::uint64_t kept = std::min<std::uint64_t>(file.data.size, file.description->length);
    if (kept > 0) md5.update(file.data.bytes.get(), kept);
    static const std::uint8_t kZeros[4096] = {};
    for (std::uint64_t missing = trailingZeros; missing > 0;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(missing, sizeof kZeros));
        md5.update(kZeros, piece);
        missing -= piece;
    }
    return md5.finalize() == file.description->fileHash;
}

std::string hashMismatch(const FileWork& file) {
    return "repair produced data that does not match the recorded hash for " + file.description->name +
           "; nothing was written";
}

// Every slice is good but some file's length is wrong: extra bytes after the
// described length, or a tail cut where the lost bytes were zeros. The slices
// then vouch for the described content: the file cut to its length, or
// extended with zeros (by less than one slice) up to it.
RepairReport restoreLengths(std::vector<FileWork>& files) {
    RepairReport report;
    auto zerosNeeded = [](const FileWork& file) {
        return file.description->length - std::min<std::uint64_t>(file.data.size, file.description->length);
    };
    for (const FileWork& file : files)
        if (!matchesRecordedHash(file, zerosNeeded(file))) {
            report.summary = hashMismatch(file);
            return report;
        }
    for (const FileWork& file : files) {
        if (file.status.intact) continue;
        const std::uint64_t kept = std::min<std::uint64_t>(file.data.size, file.description->length);
        const std::span<const std::uint8_t> pieces[] = {
            std::span<const std::uint8_t>(file.data.bytes.get(), kept)};
        writeWholeFile(file.status.path, pieces, zerosNeeded(file));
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

// Brings the contents to exactly `length` bytes, zeros after what was read.
void resizeContents(FileContents& contents, std::uint64_t length) {
    if (contents.size == length && contents.bytes) return;
    auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(
        static_cast<std::size_t>(std::max<std::uint64_t>(1, length)));
    const std::uint64_t kept = std::min(contents.size, length);
    if (kept > 0) std::memcpy(bytes.get(), contents.bytes.get(), kept);
    std::memset(bytes.get() + kept, 0, length - kept);
    contents.bytes = std::move(bytes);
    contents.size = length;
}

// Output j = initial[j] (when given) + the sum over inputs i of
// coefficients[j × inputs + i] × input i, over regions of `length` bytes
// (padded; an input's bytes past its `present` read as zeros). Items are
// (block of outputs, tile) rectangles of the result on any thread, so neither
// the thread count nor the order changes a byte of it.
class Combination {
public:
    struct Input {
        const std::uint8_t* data = nullptr;
        std::uint64_t present = 0;
    };

    Combination(std::vector<Input> inputs, std::vector<Input> initial, std::size_t outputs,
                std::vector<std::uint16_t> coefficients, std::uint64_t length)
        : accel_(Gf16Accelerator::instance()),
          inputs_(std::move(inputs)),
          initial_(std::move(initial)),
          outputCount_(outputs),
          coefficients_(std::move(coefficients)),
          length_(length) {
        const std::uint64_t g = accel_.granularity;
        tile_ = std::min(std::max(g, kMaxTileBytes / g * g), length_);
        blocks_ = (outputs + kOutputsPerBlock - 1) / kOutputsPerBlock;
        tiles_ = (length_ + tile_ - 1) / tile_;
        outputs_.reserve(outputs);
        for (std::size_t j = 0; j < outputs; ++j) outputs_.emplace_back(length_);
    }

    std::uint64_t items() const { return blocks_ * tiles_; }
    std::vector<AlignedBuffer>& outputs() { return outputs_; }

    // Runs on `threads` threads; `itemDone` is called on the calling thread
    // with the number of items finished so far.
    void run(std::uint32_t threads, const std::function<void(std::uint64_t)>& itemDone) {
        std::atomic<std::uint64_t> next{0};
        std::atomic<std::uint64_t> finished{0};
        std::atomic<bool> stop{false};
        runOnThreads(static_cast<std::uint32_t>(std::clamp<std::uint64_t>(items(), 1, threads)), stop,
                     [&](std::uint32_t index) {
                         AlignedBuffer scratch(tile_);
                         AlignedBuffer working(kInputBatch * tile_);
                         AlignedBuffer accumulators(kOutputsPerBlock * tile_);
                         for (std::uint64_t item = next.fetch_add(1); item < items() && !stop;
                              item = next.fetch_add(1)) {
                             computeItem(item, scratch, working, accumulators);
                             const std::uint64_t done = finished.fetch_add(1) + 1;
                             if (index == 0 && itemDone) itemDone(done);
                         }
                     });
        // The calling thread may not have finished the last item.
        if (itemDone) itemDone(items());
    }

private:
    void computeItem(std::uint64_t item, AlignedBuffer& scratch, AlignedBuffer& working,
                     AlignedBuffer& accumulators) const {
        const std::size_t firstOutput = kOutputsPerBlock * static_cast<std::size_t>(item % blocks_);
        const std::size_t count = std::min(kOutputsPerBlock, outputCount_ - firstOutput);
        const std::uint64_t offset = tile_ * (item / blocks_);
        const std::uint64_t length = std::min(tile_, length_ - offset);
        for (std::size_t j = 0; j < count; ++j) {
            std::uint8_t* accumulator = accumulators.data + j * tile_;
            if (initial_.empty())
                std::memset(accumulator, 0, length);
            else
                loadTile(initial_[firstOutput + j], offset, length, scratch.data, accumulator);
        }
        const std::uint8_t* tiles[kInputBatch];
        for (std::size_t first = 0; first < inputs_.size(); first += kInputBatch) {
            const std::size_t batch = std::min(kInputBatch, inputs_.size() - first);
            for (std::size_t b = 0; b < batch; ++b) {
                std::uint8_t* target = working.data + b * tile_;
                loadTile(inputs_[first + b], offset, length, scratch.data, target);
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
            accel_.finish(accumulator, length);
            std::memcpy(outputs_[firstOutput + j].data + offset, accumulator, length);
        }
    }

    // The input's bytes in [offset, offset + length), zero past what it has, in
    // working layout at `target`.
    void loadTile(const Input& input, std::uint64_t offset, std::uint64_t length, std::uint8_t* scratch,
                  std::uint8_t* target) const {
        const std::uint64_t present = offset < input.present ? std::min(length, input.present - offset) : 0;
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
    std::size_t outputCount_ = 0;
    std::vector<std::uint16_t> coefficients_;
    std::uint64_t length_ = 0;
    std::uint64_t tile_ = 0;
    std::uint64_t blocks_ = 0;
    std::uint64_t tiles_ = 0;
    std::vector<AlignedBuffer> outputs_;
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

}  // namespace

RepairReport repair(const std::filesystem::path& setFile, const std::filesystem::path& dataFolder,
                    const std::function<void(double)>& progress) {
    CheckedSet checked =
        loadAndCheckSet(setFile, dataFolder, true,
                        "PAR2 main packet names a file with no description packet; the set is incomplete");
    const LoadedSet& set = checked.set;
    const std::uint64_t sliceSize = set.sliceSize;

    std::vector<FileWork> files;
    std::uint64_t totalSlices = 0;
    for (std::size_t f = 0; f < set.recoverableFileIds.size(); ++f) {
        const Id16& id = set.recoverableFileIds[f];
        const FileDescriptionPacket& description = set.descriptions.at(id);
        FileWork file;
        file.fileId = id;
        file.description = &description;
        file.firstSlice = totalSlices;
        file.sliceCount = describedSliceCount(set, description);
        file.status = std::move(checked.files[f]);
        file.data = std::move(checked.contents[f]);
        totalSlices += file.sliceCount;
        files.push_back(std::move(file));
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
    auto notPossible = [&](std::size_t available) {
        report.summary = "repair not possible: " + std::to_string(m) + " slice(s) need recovery but only " +
                         std::to_string(available) + " recovery slice(s) are available";
        return report;
    };
    if (candidates.size() < m) return notPossible(candidates.size());
    const std::uint32_t threads = usableThreads(kMaxThreads);
    const std::uint64_t padded = accel.paddedLength(sliceSize);
    // Read on several threads; a slice whose packet no longer checks out gives
    // way to the next exponent.
    std::vector<std::uint32_t> exponents;
    std::vector<AlignedBuffer> recovery;
    for (std::size_t next = 0; exponents.size() < m;) {
        const std::size_t wanted = m - exponents.size();
        if (candidates.size() - next < wanted)
            return notPossible(exponents.size() + (candidates.size() - next));
        std::vector<AlignedBuffer> read;
        for (std::size_t k = 0; k < wanted; ++k) read.emplace_back(padded);
        std::vector<char> good(wanted, 0);
        std::atomic<std::size_t> nextRead{0};
        std::atomic<bool> stop{false};
        runOnThreads(
            static_cast<std::uint32_t>(std::min<std::size_t>(threads, wanted)), stop, [&](std::uint32_t) {
                for (std::size_t k = nextRead.fetch_add(1); k < wanted && !stop; k = nextRead.fetch_add(1))
                    good[k] = readRecoveryData(set, candidates[next + k], read[k].data) ? 1 : 0;
            });
        for (std::size_t k = 0; k < wanted; ++k)
            if (good[k] != 0) {
                exponents.push_back(candidates[next + k]);
                recovery.push_back(std::move(read[k]));
            }
        next += wanted;
    }
    std::vector<std::uint16_t> lostConstants(m);
    for (std::size_t k = 0; k < m; ++k) lostConstants[k] = sliceConstant(static_cast<std::uint32_t>(lost[k]));
    for (FileWork& file : files) resizeContents(file.data, file.description->length);

    // The files to rewrite are written out while the lost slices are computed;
    // the rebuilt slices go in afterwards. Nothing replaces a file before every
    // file matches its recorded hash.
    std::vector<std::unique_ptr<Replacement>> replacements(files.size());
    for (std::size_t f = 0; f < files.size(); ++f)
        if (!files[f].status.intact) replacements[f] = std::make_unique<Replacement>(files[f].status.path);
    std::exception_ptr writeFailure;
    std::jthread writer([&] {
        try {
            for (std::size_t f = 0; f < files.size(); ++f) {
                if (!replacements[f]) continue;
                const std::span<const std::uint8_t> pieces[] = {
                    std::span<const std::uint8_t>(files[f].data.bytes.get(), files[f].data.size)};
                replacements[f]->append(pieces);
            }
        } catch (...) {
            writeFailure = std::current_exception();
        }
    });

    // Each file's hash runs ahead over the bytes before its first lost slice.
    std::vector<Md5> hashes(files.size());
    std::vector<std::uint64_t> hashedBytes(files.size());
    for (std::size_t f = 0; f < files.size(); ++f) hashedBytes[f] = files[f].data.size;
    for (std::uint64_t slice : lost) {
        const FileWork& file = fileOfSlice(files, slice);
        std::uint64_t& bytes = hashedBytes[static_cast<std::size_t>(&file - files.data())];
        bytes = std::min(bytes, (slice - file.firstSlice) * sliceSize);
    }
    std::jthread hasher([&] {
        for (std::size_t f = 0; f < files.size(); ++f)
            if (hashedBytes[f] > 0) hashes[f].update(files[f].data.bytes.get(), hashedBytes[f]);
    });

    // A[j][k] = c(U[k])^E[j]; the lost slices are A⁻¹ times the recovery slices
    // with every known slice's share added in (subtraction is addition here).
    std::vector<std::uint16_t> matrix(m * m);
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t k = 0; k < m; ++k)
            matrix[j * m + k] = fieldPower(field, lostConstants[k], exponents[j]);
    const std::vector<std::uint16_t> inverse = invert(std::move(matrix), m);
    if (inverse.empty()) {
        report.summary =
            "repair not possible: the recovery matrix is singular, which means the set is malformed";
        return report;
    }

    std::vector<Combination::Input> known;
    std::vector<std::uint16_t> knownConstants;
    for (const FileWork& file : files)
        for (std::uint64_t i = 0; i < file.sliceCount; ++i)
            if (file.status.slices[i] == SliceState::good) {
                const std::uint64_t start = i * sliceSize;
                known.push_back({file.data.bytes.get() + start, std::min(sliceSize, file.data.size - start)});
                knownConstants.push_back(sliceConstant(static_cast<std::uint32_t>(file.firstSlice + i)));
            }
    std::vector<std::uint16_t> shares(m * known.size());
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t i = 0; i < known.size(); ++i)
            shares[j * known.size() + i] = fieldPower(field, knownConstants[i], exponents[j]);
    std::vector<Combination::Input> recoveryInputs;
    for (const AlignedBuffer& buffer : recovery) recoveryInputs.push_back({buffer.data, sliceSize});
    Combination rightHandSides(std::move(known), std::move(recoveryInputs), m, std::move(shares), padded);
    const double steps = static_cast<double>(rightHandSides.items()) * 2.0;
    auto report1 = [&](std::uint64_t done) {
        if (progress) progress(static_cast<double>(done) / steps);
    };
    rightHandSides.run(threads, report1);
    recovery.clear();

    std::vector<Combination::Input> sides;
    for (const AlignedBuffer& buffer : rightHandSides.outputs()) sides.push_back({buffer.data, padded});
    Combination solution(std::move(sides), {}, m, inverse, padded);
    solution.run(threads, [&](std::uint64_t done) {
        if (progress) progress(0.5 + static_cast<double>(done) / steps);
    });

    writer.join();
    hasher.join();
    if (writeFailure) std::rethrow_exception(writeFailure);
    for (std::size_t l = 0; l < m; ++l) {
        FileWork& file = fileOfSlice(files, lost[l]);
        const std::uint64_t offset = (lost[l] - file.firstSlice) * sliceSize;
        if (offset >= file.data.size) continue;
        std::memcpy(file.data.bytes.get() + offset, solution.outputs()[l].data,
                    std::min(sliceSize, file.data.size - offset));
        ++report.slicesRecovered;
    }

    // The rebuilt slices are written and synced while the files are hashed.
    std::exception_ptr finishFailure;
    std::jthread finisher([&] {
        try {
            for (std::size_t l = 0; l < m; ++l) {
                const FileWork& file = fileOfSlice(files, lost[l]);
                const std::uint64_t offset = (lost[l] - file.firstSlice) * sliceSize;
                Replacement* replacement = replacements[static_cast<std::size_t>(&file - files.data())].get();
                if (offset >= file.data.size || replacement == nullptr) continue;
                replacement->writeAt(
                    offset, std::span<const std::uint8_t>(file.data.bytes.get() + offset,
                                                          std::min(sliceSize, file.data.size - offset)));
            }
            for (const auto& replacement : replacements)
                if (replacement) replacement->sync();
        } catch (...) {
            finishFailure = std::current_exception();
        }
    });
    std::string mismatch;
    for (std::size_t f = 0; f < files.size() && mismatch.empty(); ++f) {
        const FileWork& file = files[f];
        hashes[f].update(file.data.bytes.get() + hashedBytes[f], file.data.size - hashedBytes[f]);
        if (hashes[f].finalize() != file.description->fileHash) mismatch = hashMismatch(file);
    }
    finisher.join();
    if (!mismatch.empty()) {
        report.summary = mismatch;
        return report;
    }
    if (finishFailure) std::rethrow_exception(finishFailure);
    for (std::size_t f = 0; f < files.size(); ++f) {
        if (!replacements[f]) continue;
        replacements[f]->commit();
        report.repairedFiles.push_back(files[f].status.name);
    }
    report.success = true;
    report.summary = "recovered " + std::to_string(report.slicesRecovered) + " slice(s)";
    return report;
}

}  // namespace tvn::par2
