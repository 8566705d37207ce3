#include "par2/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "par2/digest.h"
#include "par2/file_io.h"
#include "par2/set_reader.h"
#include "util/bytes.h"
#include "util/errors.h"
#include "util/read_only_file.h"
#include "util/text.h"

namespace tvn::par2 {

namespace {

constexpr std::uint64_t kMaxSlices = 32768;
constexpr std::uint64_t kCheckThreads = 8;
// Slice bytes below which one more checking thread is not worth starting.
constexpr std::uint64_t kBytesPerCheckThread = 16u << 20;

bool isRegularFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && !error;
}

// Links are not set members: a set is read from its own folder only.
bool isRegularFileNotLink(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error)) && !error;
}

// The set file first (when something is there), then its recovery volumes.
std::vector<std::filesystem::path> setFilesOf(const std::filesystem::path& setFile) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(setFile, error))) files.push_back(setFile);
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
            if (!isRegularFileNotLink(path)) continue;
            files.push_back(path);
        }
    }
    if (files.empty()) throw ToolError("no PAR2 files found for " + pathToUtf8(setFile));
    return files;
}

void acceptPacket(LoadedSet& set, const Packet& packet) {
    if (set.haveMain && packet.header.setId != set.setId) return;
    if (packet.isType(kTypeMain)) {
        if (set.haveMain) return;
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
        set.recoveryExponents.insert(slice.exponent);
        set.recoverySlices.try_emplace(slice.exponent, std::move(slice.data));
    } else if (packet.isType(kTypeCreator)) {
        if (set.creator.empty()) set.creator = parseCreator(packet);
    }
}

// Packets are read from the file through a bounded window, never the whole file:
// a recovery volume may be gigabytes (or a sparse file of any size). Packets
// other than recovery slices are small; a larger one counts as damaged.
constexpr std::size_t kScanWindowBytes = 1 << 20;
constexpr std::uint64_t kMaxMetadataPacketBytes = std::uint64_t{16} << 20;
// No recovery slice above this size is kept in memory, whatever the Main packet says.
constexpr std::uint64_t kMaxKeptSliceBytes = std::uint64_t{256} << 20;

template <typename Array>
Array arrayAt(const std::uint8_t* p) {
    Array a;
    std::memcpy(a.data(), p, a.size());
    return a;
}

class PacketFile {
public:
    explicit PacketFile(const std::filesystem::path& path)
        : path_(path), file_(path, ReadOnlyFile::Links::refuse) {
        if (!file_.isOpen())
            throw ToolError("cannot open " + pathToUtf8(path) + ": " + std::strerror(file_.error()));
        if (!file_.regular()) throw ToolError("cannot open " + pathToUtf8(path) + ": not a regular file");
    }

    std::uint64_t size() const { return file_.length(); }

    // Reads exactly count bytes at offset; a file that shrank is a short read.
    void readAt(std::uint64_t offset, void* out, std::size_t count) const {
        const ReadOutcome got = file_.readAt(offset, out, count);
        if (got.error != 0)
            throw ToolError("read failed on " + pathToUtf8(path_) + ": " + std::strerror(got.error));
        if (got.bytes != count) throw ToolError("short read on " + pathToUtf8(path_));
    }

private:
    std::filesystem::path path_;
    ReadOnlyFile file_;
};

// How many recovery slices are worth keeping: no more than the set has data
// slices, once the Main and description packets tell; PAR2's limit before.
std::uint64_t recoverySlicesWorthKeeping(const LoadedSet& set) {
    if (!set.haveMain) return kMaxSlices;
    std::uint64_t total = 0;
    for (const Id16& id : set.recoverableFileIds) {
        const auto description = set.descriptions.find(id);
        if (description == set.descriptions.end()) return kMaxSlices;
        const FileDescriptionPacket& d = description->second;
        total += d.length / set.sliceSize + (d.length % set.sliceSize != 0 ? 1 : 0);
        if (total >= kMaxSlices) return kMaxSlices;
    }
    return total;
}

// The first packet magic wholly inside the bytes, or null.
const std::uint8_t* findMagic(const std::uint8_t* data, std::size_t size) {
    std::size_t position = 0;
    while (size >= kPacketMagic.size() && position <= size - kPacketMagic.size()) {
        const auto* p = static_cast<const std::uint8_t*>(std::memchr(data + position, 'P', size - position));
        if (p == nullptr) return nullptr;
        const auto at = static_cast<std::size_t>(p - data);
        if (size - at < kPacketMagic.size()) return nullptr;
        if (std::memcmp(p, kPacketMagic.data(), kPacketMagic.size()) == 0) return p;
        position = at + 1;
    }
    return nullptr;
}

void readPacketsFromFile(LoadedSet& set, const std::filesystem::path& path, bool keepRecoveryData) {
    const PacketFile file(path);
    const std::uint64_t size = file.size();
    std::vector<std::uint8_t> window(kScanWindowBytes);
    std::uint64_t position = 0;
    while (size >= kPacketHeaderSize && position <= size - kPacketHeaderSize) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(kScanWindowBytes, size - position));
        file.readAt(position, window.data(), count);
        const std::uint8_t* found = findMagic(window.data(), count);
        if (found == nullptr) {
            if (count < kScanWindowBytes) break;
            position += count - (kPacketMagic.size() - 1);  // a magic may straddle the windows
            continue;
        }
        const std::uint64_t start = position + static_cast<std::uint64_t>(found - window.data());
        if (size - start < kPacketHeaderSize) break;
        std::uint8_t header[kPacketHeaderSize];
        file.readAt(start, header, sizeof header);
        const std::uint64_t length = loadLe64(header + 8);
        const PacketType type = arrayAt<PacketType>(header + 48);
        const bool recovery = type == kTypeRecovery;
        bool intact = length % 4 == 0 && length >= kPacketHeaderSize && length <= size - start &&
                      (recovery || length <= kMaxMetadataPacketBytes);
        // A recovery slice is kept only when it can be used and more are worth having.
        bool keep = intact && (!recovery || keepRecoveryData);
        if (keep && recovery) {
            const std::uint64_t data = length - kPacketHeaderSize;
            keep = data >= 4 && data - 4 <= kMaxKeptSliceBytes &&
                   (!set.haveMain || data == 4 + set.sliceSize) &&
                   set.recoverySlices.size() < recoverySlicesWorthKeeping(set);
        }
        Packet packet;
        std::uint8_t exponent[4] = {};
        if (intact) {
            Md5 md5;
            md5.update(header + 32, kPacketHeaderSize - 32);
            if (keep) {
                packet.body.resize(static_cast<std::size_t>(length - kPacketHeaderSize));
                file.readAt(start + kPacketHeaderSize, packet.body.data(), packet.body.size());
                md5.update(packet.body.data(), packet.body.size());
            } else {
                for (std::uint64_t done = kPacketHeaderSize; done < length;) {
                    const std::size_t piece =
                        static_cast<std::size_t>(std::min<std::uint64_t>(kScanWindowBytes, length - done));
                    file.readAt(start + done, window.data(), piece);
                    if (done == kPacketHeaderSize && piece >= 4) std::memcpy(exponent, window.data(), 4);
                    md5.update(window.data(), piece);
                    done += piece;
                }
            }
            const Md5Digest digest = md5.finalize();
            intact = std::memcmp(digest.data(), header + 16, digest.size()) == 0;
        }
        if (!intact) {
            ++set.damagedPackets;
            position = start + 1;
            continue;
        }
        position = start + length;
        const Id16 setId = arrayAt<Id16>(header + 32);
        if (!keep) {
            // Counted, not kept: the exponent is the body's first four bytes.
            if (recovery && length - kPacketHeaderSize >= 4 && (!set.haveMain || setId == set.setId))
                set.recoveryExponents.insert(loadLe32(exponent));
            continue;
        }
        packet.header.length = length;
        packet.header.packetHash = arrayAt<Md5Digest>(header + 16);
        packet.header.setId = setId;
        packet.header.type = type;
        acceptPacket(set, packet);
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

// Slices [0, count) against their listed checksums, on up to kCheckThreads
// threads: one thread hashing a 256 MiB file took longer than reading it.
void checkListedSlices(const std::uint8_t* data, std::uint64_t size, std::uint64_t sliceSize,
                       const std::vector<SliceChecksum>& list, std::uint64_t count,
                       std::vector<SliceState>& states) {
    std::atomic<std::uint64_t> next{0};
    auto work = [&] {
        for (std::uint64_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            const std::uint64_t start = i * sliceSize;
            const std::uint64_t present = std::min(sliceSize, size - start);
            states[i] = sliceMatches(data + start, present, sliceSize, list[i]) ? SliceState::good
                                                                                : SliceState::damaged;
        }
    };
    const std::uint64_t helpers =
        std::min<std::uint64_t>({kCheckThreads, std::max(1u, std::thread::hardware_concurrency()),
                                 count * sliceSize / kBytesPerCheckThread + 1}) -
        1;
    std::vector<std::thread> threads;
    try {
        for (std::uint64_t t = 0; t < helpers; ++t) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer helpers only means a slower check; the calling thread does the rest.
    }
    work();
    for (std::thread& thread : threads) thread.join();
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

LoadedSet loadSet(const std::filesystem::path& setFile, bool keepRecoveryData) {
    LoadedSet set;
    for (const std::filesystem::path& file : setFilesOf(setFile))
        readPacketsFromFile(set, file, keepRecoveryData);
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
        const std::uint64_t presentSlices = (status.actualSize + set.sliceSize - 1) / set.sliceSize;
        const std::uint64_t listed = std::min({sliceCount, presentSlices, std::uint64_t{list.size()}});
        checkListedSlices(data.data(), status.actualSize, set.sliceSize, list, listed, status.slices);
        for (std::uint64_t i = listed; i < sliceCount; ++i) {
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
    const LoadedSet set = loadSet(setFile, false);
    VerifyReport report;
    report.recoverySlicesAvailable = set.recoveryExponents.size();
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
