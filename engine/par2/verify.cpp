#include "par2/verify.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "par2/digest.h"
#include "par2/file_io.h"
#include "par2/set_reader.h"
#include "util/errors.h"
#include "util/text.h"

namespace tvn::par2 {

namespace {

constexpr std::uint64_t kMaxSlices = 32768;

bool isRegularFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && !error;
}

// The set file first (when something is there), then its recovery volumes.
std::vector<std::filesystem::path> setFilesOf(const std::filesystem::path& setFile) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::status(setFile, error))) files.push_back(setFile);
    std::filesystem::path folder = setFile.parent_path();
    if (folder.empty()) folder = ".";
    const std::string setName = setFile.filename().native();
    // Named after the set's stem, so a volume given as the set finds the index and its siblings.
    const std::string stem = setStem(setName);
    const std::string prefix = stem + ".vol";
    std::filesystem::directory_iterator entries(folder, error);
    if (!error) {
        for (auto it = entries; it != std::filesystem::directory_iterator(); ++it) {
            const std::filesystem::path& path = it->path();
            const std::string name = path.filename().native();
            if (name == setName || path.extension().native() != ".par2") continue;
            if (name != stem + ".par2" && !name.starts_with(prefix)) continue;
            if (!isRegularFile(path)) continue;
            files.push_back(path);
        }
    }
    if (files.empty()) throw ToolError("no PAR2 files found for " + pathToUtf8(setFile));
    return files;
}

void readPackets(LoadedSet& set, const std::vector<std::uint8_t>& bytes) {
    std::uint64_t damaged = 0;
    std::vector<Packet> packets = scanPackets(bytes.data(), bytes.size(), &damaged);
    set.damagedPackets += damaged;
    for (const Packet& packet : packets) {
        if (set.haveMain && packet.header.setId != set.setId) continue;
        if (packet.isType(kTypeMain)) {
            if (set.haveMain) continue;
            MainPacket main = parseMain(packet);
            set.sliceSize = main.sliceSize;
            set.recoverableFileIds = std::move(main.recoverableFileIds);
            set.nonRecoverableFileIds = std::move(main.nonRecoverableFileIds);
            set.setId = packet.header.setId;
            set.haveMain = true;
        } else if (packet.isType(kTypeFileDesc)) {
            FileDescriptionPacket description = parseFileDescription(packet);
            set.descriptions.try_emplace(description.fileId, std::move(description));
        } else if (packet.isType(kTypeIfsc)) {
            IfscPacket ifsc = parseIfsc(packet);
            set.sliceChecksums.try_emplace(ifsc.fileId, std::move(ifsc));
        } else if (packet.isType(kTypeRecovery)) {
            RecoverySlicePacket slice = parseRecoverySlice(packet);
            set.recoverySlices.try_emplace(slice.exponent, std::move(slice.data));
        } else if (packet.isType(kTypeCreator)) {
            if (set.creator.empty()) set.creator = parseCreator(packet);
        }
    }
}

// Only ever one component inside the data folder.
void requirePlainName(const std::string& name) {
    if (!isPlainFileName(name))
        throw ToolError("PAR2 set describes a file named \"" + name +
                        "\", which is not a plain file name; refusing to look outside the data folder");
}

// Whether slice i of the data matches its checksum, comparing the slice padded
// with zeros to the full slice size without materialising the padding.
bool sliceMatches(const std::uint8_t* data, std::uint64_t present, std::uint64_t sliceSize,
                  const SliceChecksum& checksum) {
    const std::uint32_t crc = crc32ZeroExtend(crc32(data, present, 0), sliceSize - present);
    if (crc != checksum.crc32) return false;
    static const std::uint8_t kZeros[4096] = {};
    Md5 md5;
    md5.update(data, present);
    for (std::uint64_t missing = sliceSize - present; missing > 0;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(missing, sizeof kZeros));
        md5.update(kZeros, piece);
        missing -= piece;
    }
    return md5.finalize() == checksum.md5;
}

void countStates(FileStatus& status) {
    status.goodSlices = status.damagedSlices = status.missingSlices = 0;
    for (SliceState state : status.slices) {
        if (state == SliceState::good) ++status.goodSlices;
        if (state == SliceState::damaged) ++status.damagedSlices;
        if (state == SliceState::missing) ++status.missingSlices;
    }
}

}  // namespace

std::string setStem(const std::string& fileName) {
    std::string stem = fileName;
    if (stem.size() > 5 && stem.ends_with(".par2")) stem.resize(stem.size() - 5);
    // A recovery volume: stem + ".vol" + first exponent + ("+" or "-") + count.
    const std::size_t vol = stem.rfind(".vol");
    if (vol == std::string::npos || vol == 0) return stem;
    const std::string_view tail = std::string_view(stem).substr(vol + 4);
    const std::size_t sign = tail.find_first_of("+-");
    auto digits = [](std::string_view text) {
        return !text.empty() &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (sign == std::string_view::npos || !digits(tail.substr(0, sign)) || !digits(tail.substr(sign + 1)))
        return stem;
    stem.resize(vol);
    return stem;
}

LoadedSet loadSet(const std::filesystem::path& setFile) {
    LoadedSet set;
    for (const std::filesystem::path& file : setFilesOf(setFile)) readPackets(set, readWholeFile(file));
    if (!set.haveMain) throw ToolError("PAR2 set has no readable main packet: " + pathToUtf8(setFile));
    return set;
}

std::uint64_t describedSliceCount(const LoadedSet& set, const FileDescriptionPacket& description) {
    const std::uint64_t slices =
        description.length / set.sliceSize + (description.length % set.sliceSize != 0 ? 1 : 0);
    if (slices > kMaxSlices)
        throw ToolError("PAR2 set describes " + description.name + " as " + std::to_string(slices) +
                        " slices, more than the " + std::to_string(kMaxSlices) + " PAR2 allows");
    return slices;
}

FileStatus checkFile(const LoadedSet& set, const Id16& fileId, const std::filesystem::path& dataFolder,
                     std::vector<std::uint8_t>* contents) {
    const FileDescriptionPacket& description = set.descriptions.at(fileId);
    requirePlainName(description.name);
    FileStatus status;
    status.name = description.name;
    status.expectedSize = description.length;
    status.path = dataFolder / utf8ToPath(description.name);
    const std::uint64_t sliceCount = describedSliceCount(set, description);
    status.slices.assign(sliceCount, SliceState::missing);
    if (!isRegularFile(status.path)) {
        status.missingSlices = sliceCount;
        return status;
    }
    status.exists = true;
    std::vector<std::uint8_t> data = readWholeFile(status.path);
    status.actualSize = data.size();
    const bool sizeMatches = status.actualSize == status.expectedSize;
    // Decided once, and only when some slice has no checksum of its own.
    int wholeFileMatches = -1;
    auto fileMatches = [&] {
        if (wholeFileMatches < 0)
            wholeFileMatches = sizeMatches && Md5::of(data.data(), data.size()) == description.fileHash;
        return wholeFileMatches == 1;
    };
    const auto checksums = set.sliceChecksums.find(fileId);
    if (checksums != set.sliceChecksums.end()) {
        const std::vector<SliceChecksum>& list = checksums->second.checksums;
        for (std::uint64_t i = 0; i < sliceCount; ++i) {
            const std::uint64_t start = i * set.sliceSize;
            if (start >= status.actualSize) continue;  // stays missing
            const std::uint64_t present = std::min(set.sliceSize, status.actualSize - start);
            // A slice beyond a short checksum list can only be vouched for by the whole file.
            const bool good = i < list.size()
                                  ? sliceMatches(data.data() + start, present, set.sliceSize, list[i])
                                  : fileMatches();
            status.slices[i] = good ? SliceState::good : SliceState::damaged;
        }
        countStates(status);
        status.intact = status.goodSlices == sliceCount && sizeMatches;
    } else {
        status.intact = fileMatches();
        std::fill(status.slices.begin(), status.slices.end(),
                  status.intact ? SliceState::good : SliceState::damaged);
        countStates(status);
    }
    if (contents != nullptr) *contents = std::move(data);
    return status;
}

VerifyReport verify(const std::filesystem::path& setFile, const std::filesystem::path& dataFolder,
                    const std::function<void(double)>& progress) {
    const LoadedSet set = loadSet(setFile);
    VerifyReport report;
    report.recoverySlicesAvailable = set.recoverySlices.size();
    report.damagedPackets = set.damagedPackets;
    report.creator = set.creator;
    const std::size_t fileCount = set.recoverableFileIds.size();
    for (std::size_t i = 0; i < fileCount; ++i) {
        const Id16& id = set.recoverableFileIds[i];
        if (!set.descriptions.contains(id)) throw ToolError("PAR2 set names a file it does not describe");
        FileStatus status = checkFile(set, id, dataFolder);
        report.slicesNeedingRepair += status.damagedSlices + status.missingSlices;
        report.files.push_back(std::move(status));
        if (progress) progress(static_cast<double>(i + 1) / static_cast<double>(fileCount));
    }
    report.allIntact =
        report.slicesNeedingRepair == 0 && std::all_of(report.files.begin(), report.files.end(),
                                                       [](const FileStatus& file) { return file.intact; });
    report.repairPossible = !report.allIntact && report.slicesNeedingRepair <= report.recoverySlicesAvailable;
    const std::string needed = std::to_string(report.slicesNeedingRepair);
    const std::string available = std::to_string(report.recoverySlicesAvailable);
    if (report.allIntact)
        report.summary = "all files intact";
    else if (report.slicesNeedingRepair <= report.recoverySlicesAvailable)
        report.summary = "repair needed and possible: " + needed + " slice(s) damaged or missing, " +
                         available + " recovery slice(s) available";
    else
        report.summary = "repair needed but not possible: " + needed + " slice(s) damaged or missing, only " +
                         available + " recovery slice(s) available";
    return report;
}

}  // namespace tvn::par2
