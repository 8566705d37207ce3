#include "par2/repair.h"

#include <algorithm>
#include <cstring>

#include "par2/digest.h"
#include "par2/file_io.h"
#include "par2/gf16.h"
#include "par2/set_reader.h"
#include "util/errors.h"

namespace tvn::par2 {

namespace {

// Known slices combined per pass over the right-hand sides.
constexpr std::size_t kKnownBatch = 8;

struct FileWork {
    Id16 fileId{};
    const FileDescriptionPacket* description = nullptr;
    FileStatus status;
    std::vector<std::uint8_t> data;  // the content, brought to the described length before solving
    std::uint64_t firstSlice = 0;    // global index of the file's first source slice
    std::uint64_t sliceCount = 0;
};

bool matchesRecordedHash(const FileWork& file, std::uint64_t trailingZeros) {
    Md5 md5;
    const std::uint64_t kept = std::min<std::uint64_t>(file.data.size(), file.description->length);
    md5.update(file.data.data(), kept);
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
        return file.description->length - std::min<std::uint64_t>(file.data.size(), file.description->length);
    };
    for (const FileWork& file : files)
        if (!matchesRecordedHash(file, zerosNeeded(file))) {
            report.summary = hashMismatch(file);
            return report;
        }
    for (const FileWork& file : files) {
        if (file.status.intact) continue;
        const std::uint64_t kept = std::min<std::uint64_t>(file.data.size(), file.description->length);
        const std::span<const std::uint8_t> pieces[] = {
            std::span<const std::uint8_t>(file.data.data(), kept)};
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

}  // namespace

RepairReport repair(const std::filesystem::path& setFile, const std::filesystem::path& dataFolder,
                    const std::function<void(double)>& progress) {
    const LoadedSet set = loadSet(setFile);
    const std::uint64_t sliceSize = set.sliceSize;

    std::vector<FileWork> files;
    std::uint64_t totalSlices = 0;
    for (const Id16& id : set.recoverableFileIds) {
        const auto description = set.descriptions.find(id);
        if (description == set.descriptions.end())
            throw ToolError(
                "PAR2 main packet names a file with no description packet; the set is incomplete");
        FileWork file;
        file.fileId = id;
        file.description = &description->second;
        file.firstSlice = totalSlices;
        file.sliceCount = describedSliceCount(set, description->second);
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
    for (FileWork& file : files) {
        file.status = checkFile(set, file.fileId, dataFolder, &file.data);
        for (std::uint64_t i = 0; i < file.sliceCount; ++i)
            if (file.status.slices[i] != SliceState::good) lost.push_back(file.firstSlice + i);
    }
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
    // recovery slice is slice-size bytes already in memory.
    std::vector<std::uint32_t> exponents;
    for (const auto& [exponent, data] : set.recoverySlices)
        if (data.size() == sliceSize) exponents.push_back(exponent);
    if (exponents.size() < m) {
        report.summary = "repair not possible: " + std::to_string(m) + " slice(s) need recovery but only " +
                         std::to_string(exponents.size()) + " recovery slice(s) are available";
        return report;
    }
    exponents.resize(m);
    std::vector<std::uint16_t> lostConstants(m);
    for (std::size_t k = 0; k < m; ++k) lostConstants[k] = sliceConstant(static_cast<std::uint32_t>(lost[k]));
    for (FileWork& file : files) file.data.resize(file.description->length);

    // A[j][k] = c(U[k])^E[j].
    std::vector<std::uint16_t> matrix(m * m);
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t k = 0; k < m; ++k)
            matrix[j * m + k] = fieldPower(field, lostConstants[k], exponents[j]);

    const std::uint64_t padded = accel.paddedLength(sliceSize);
    AlignedBuffer regions(m * padded);
    AlignedBuffer spare(padded);
    AlignedBuffer scratch(padded);
    AlignedBuffer working(kKnownBatch * padded);
    std::vector<std::uint8_t*> rows(m);
    for (std::size_t j = 0; j < m; ++j) {
        rows[j] = regions.data + j * padded;
        scratch.zero();
        std::memcpy(scratch.data, set.recoverySlices.at(exponents[j]).data(), sliceSize);
        accel.prepare(rows[j], scratch.data, padded);
    }

    // Move every known slice to the right-hand sides, a batch at a time.
    std::vector<std::pair<const FileWork*, std::uint64_t>> known;  // file and slice within it
    for (const FileWork& file : files)
        for (std::uint64_t i = 0; i < file.sliceCount; ++i)
            if (file.status.slices[i] == SliceState::good) known.emplace_back(&file, i);
    for (std::size_t first = 0; first < known.size(); first += kKnownBatch) {
        const std::size_t batch = std::min(kKnownBatch, known.size() - first);
        const std::uint8_t* sources[kKnownBatch];
        std::uint16_t constants[kKnownBatch];
        for (std::size_t b = 0; b < batch; ++b) {
            const auto& [file, i] = known[first + b];
            const std::uint64_t start = i * sliceSize;
            scratch.zero();
            std::memcpy(scratch.data, file->data.data() + start,
                        std::min(sliceSize, file->data.size() - start));
            std::uint8_t* target = working.data + b * padded;
            accel.prepare(target, scratch.data, padded);
            sources[b] = target;
            constants[b] = sliceConstant(static_cast<std::uint32_t>(file->firstSlice + i));
        }
        for (std::size_t j = 0; j < m; ++j) {
            std::uint16_t factors[kKnownBatch];
            for (std::size_t b = 0; b < batch; ++b)
                factors[b] = fieldPower(field, constants[b], exponents[j]);
            accel.multiplyAddMany(rows[j], sources, factors, batch, padded);
        }
        if (progress) progress(static_cast<double>(first + batch) / 2.0 / static_cast<double>(known.size()));
    }

    // Gauss-Jordan elimination; the rows of A and their regions move together.
    std::uint8_t* spareRegion = spare.data;
    for (std::size_t l = 0; l < m; ++l) {
        std::size_t pivot = l;
        while (pivot < m && matrix[pivot * m + l] == 0) ++pivot;
        if (pivot == m) {
            report.summary =
                "repair not possible: the recovery matrix is singular, which means the set is malformed";
            return report;
        }
        if (pivot != l) {
            std::swap_ranges(matrix.begin() + pivot * m, matrix.begin() + (pivot + 1) * m,
                             matrix.begin() + l * m);
            std::swap(rows[pivot], rows[l]);
        }
        const std::uint16_t inverse = fieldInverse(field, matrix[l * m + l]);
        for (std::size_t q = l; q < m; ++q)
            matrix[l * m + q] = fieldMultiply(field, matrix[l * m + q], inverse);
        accel.multiply(spareRegion, rows[l], padded, inverse);
        std::swap(spareRegion, rows[l]);
        for (std::size_t r = 0; r < m; ++r) {
            const std::uint16_t factor = matrix[r * m + l];
            if (r == l || factor == 0) continue;
            for (std::size_t q = l; q < m; ++q)
                matrix[r * m + q] ^= fieldMultiply(field, factor, matrix[l * m + q]);
            accel.multiplyAdd(rows[r], rows[l], padded, factor);
        }
        if (progress) progress(0.5 + static_cast<double>(l + 1) / 2.0 / static_cast<double>(m));
    }

    for (std::size_t l = 0; l < m; ++l) {
        accel.finish(rows[l], padded);
        FileWork& file = fileOfSlice(files, lost[l]);
        const std::uint64_t offset = (lost[l] - file.firstSlice) * sliceSize;
        if (offset >= file.data.size()) continue;
        std::memcpy(file.data.data() + offset, rows[l], std::min(sliceSize, file.data.size() - offset));
        ++report.slicesRecovered;
    }

    for (const FileWork& file : files)
        if (!matchesRecordedHash(file, 0)) {
            report.summary = hashMismatch(file);
            return report;
        }
    for (const FileWork& file : files) {
        if (file.status.intact) continue;
        writeWholeFile(file.status.path, file.data);
        report.repairedFiles.push_back(file.status.name);
    }
    report.success = true;
    report.summary = "recovered " + std::to_string(report.slicesRecovered) + " slice(s)";
    return report;
}

}  // namespace tvn::par2
