#include "par2/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "par2/digest.h"
#include "par2/file_io.h"
#include "par2/recovery_kernel.h"
#include "par2/set_reader.h"
#include "par2/worker_threads.h"
#include "util/buffer_ring.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/read_only_file.h"
#include "util/text.h"

namespace tvn::par2 {

namespace {

constexpr std::uint32_t kMaxCheckingThreads = 16;
// Bytes of data slices a checking task reads and hashes.
constexpr std::uint64_t kCheckTaskBytes = 8u << 20;
// Bytes read at a time where a slice is hashed as it is read: small enough that
// both hashes find them in the core's L2 cache, not in memory.
constexpr std::uint64_t kCheckPieceBytes = 256u << 10;
// Bytes each hash takes in turn from a piece, so the second finds them in L1.
constexpr std::size_t kHashStrideBytes = 16u << 10;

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

// Packets are read from the file through a bounded window, never the whole file:
// a recovery volume may be gigabytes (or a sparse file of any size). Packets
// other than recovery slices are small; a larger one counts as damaged.
constexpr std::size_t kScanWindowBytes = 1 << 20;
constexpr std::uint64_t kMaxMetadataPacketBytes = std::uint64_t{16} << 20;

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

    const std::filesystem::path& path() const { return path_; }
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

// One packet of a set file: where it starts, its header, and once hashed
// whether it is intact, with its body (packets other than recovery slices) or
// its exponent (recovery slices, whose data stay in the file).
struct FoundPacket {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::array<std::uint8_t, kPacketHeaderSize> header{};
    bool recovery = false;
    bool intact = false;
    std::vector<std::uint8_t> body;
    std::uint32_t exponent = 0;
};

// Whether the header at `start` can begin an intact packet of a file of `size` bytes.
bool plausible(const FoundPacket& packet, std::uint64_t size) {
    const std::uint64_t length = packet.length;
    return length % 4 == 0 && length >= kPacketHeaderSize && length <= size - packet.start &&
           (packet.recovery || length <= kMaxMetadataPacketBytes);
}

FoundPacket packetAt(const std::uint8_t* header, std::uint64_t start) {
    FoundPacket packet;
    packet.start = start;
    std::memcpy(packet.header.data(), header, kPacketHeaderSize);
    packet.length = loadLe64(header + 8);
    packet.recovery = arrayAt<PacketType>(header + 48) == kTypeRecovery;
    return packet;
}

// Checks the packet's hash, reading its body through `window` (kScanWindowBytes).
void hashPacket(const PacketFile& file, FoundPacket& packet, std::uint8_t* window) {
    Md5 md5;
    md5.update(packet.header.data() + 32, kPacketHeaderSize - 32);
    if (!packet.recovery) {
        packet.body.resize(static_cast<std::size_t>(packet.length - kPacketHeaderSize));
        file.readAt(packet.start + kPacketHeaderSize, packet.body.data(), packet.body.size());
        md5.update(packet.body.data(), packet.body.size());
    } else {
        for (std::uint64_t done = kPacketHeaderSize; done < packet.length;) {
            const std::size_t piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(kScanWindowBytes, packet.length - done));
            file.readAt(packet.start + done, window, piece);
            if (done == kPacketHeaderSize && piece >= 4) packet.exponent = loadLe32(window);
            md5.update(window, piece);
            done += piece;
        }
    }
    const Md5Digest digest = md5.finalize();
    packet.intact = std::memcmp(digest.data(), packet.header.data() + 16, digest.size()) == 0;
    if (!packet.intact) packet.body.clear();
}

// Takes an intact packet into the set. Recovery slices are counted and their
// place remembered; their data are read again when a repair needs them.
void acceptPacket(LoadedSet& set, FoundPacket& found, std::size_t fileIndex) {
    const Id16 setId = arrayAt<Id16>(found.header.data() + 32);
    if (found.recovery) {
        const std::uint64_t data = found.length - kPacketHeaderSize;
        if (data < 4 || (set.haveMain && setId != set.setId)) return;
        set.recoveryExponents.insert(found.exponent);
        if (data > 4) {
            const RecoveryLocation location{fileIndex, found.start, found.length};
            if (!set.recoveryLocations.try_emplace(found.exponent, location).second)
                set.otherRecoveryCopies.emplace(found.exponent, location);
        }
        return;
    }
    if (set.haveMain && setId != set.setId) return;
    Packet packet;
    packet.header.length = found.length;
    packet.header.packetHash = arrayAt<Md5Digest>(found.header.data() + 16);
    packet.header.setId = setId;
    packet.header.type = arrayAt<PacketType>(found.header.data() + 48);
    packet.body = std::move(found.body);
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
    } else if (packet.isType(kTypeCreator)) {
        if (set.creator.empty()) set.creator = parseCreator(packet);
    }
}

// Searches the file from `position` on for packet magics, one window at a time,
// and takes every intact packet found; a damaged one is counted and the search
// resumes one byte after its start.
void scanFrom(LoadedSet& set, const PacketFile& file, std::size_t fileIndex, std::uint64_t position) {
    const std::uint64_t size = file.size();
    std::vector<std::uint8_t> window(kScanWindowBytes);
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
        FoundPacket packet = packetAt(header, start);
        if (plausible(packet, size)) hashPacket(file, packet, window.data());
        if (!packet.intact) {
            ++set.damagedPackets;
            position = start + 1;
            continue;
        }
        position = start + packet.length;
        acceptPacket(set, packet, fileIndex);
    }
}

// A set file read in two steps: the packets that follow one another from its
// start (each header names the next one's place) are found first and hashed on
// any thread; taking them into the set, and searching whatever follows a break
// in that run, happen in file order on one thread, so the set read is the same
// as one search through the file from its start.
// The run is bounded: a forged file of many small packets, or of many large
// ones other than recovery slices (whose bodies the run holds until they are
// taken), is searched one packet at a time past the bound.
constexpr std::size_t kMaxRunPackets = 1 << 16;
constexpr std::uint64_t kMaxRunBodyBytes = std::uint64_t{64} << 20;

struct SetFileReading {
    std::unique_ptr<PacketFile> file;
    std::vector<FoundPacket> run;
    std::uint64_t runEnd = 0;  // where the run stops: the end, or no intact-looking header there

    explicit SetFileReading(const std::filesystem::path& path) : file(std::make_unique<PacketFile>(path)) {
        const std::uint64_t size = file->size();
        std::uint64_t position = 0;
        std::uint64_t bodyBytes = 0;
        while (size >= kPacketHeaderSize && position <= size - kPacketHeaderSize &&
               run.size() < kMaxRunPackets) {
            std::uint8_t header[kPacketHeaderSize];
            file->readAt(position, header, sizeof header);
            if (std::memcmp(header, kPacketMagic.data(), kPacketMagic.size()) != 0) break;
            FoundPacket packet = packetAt(header, position);
            if (!plausible(packet, size)) break;
            if (!packet.recovery) {
                bodyBytes += packet.length;
                if (bodyBytes > kMaxRunBodyBytes) break;
            }
            position += packet.length;
            run.push_back(std::move(packet));
        }
        runEnd = position;
    }

    // In file order, after every packet of the run is hashed.
    void takeInto(LoadedSet& set, std::size_t fileIndex) {
        for (FoundPacket& packet : run) {
            if (!packet.intact) {
                run.clear();
                scanFrom(set, *file, fileIndex, packet.start);
                return;
            }
            acceptPacket(set, packet, fileIndex);
        }
        run.clear();
        scanFrom(set, *file, fileIndex, runEnd);
    }
};

// Memory a pool thread lends to the tasks it runs. Every task writes what it
// reads before reading it, so the buffer is never cleared.
class Scratch {
public:
    std::uint8_t* atLeast(std::size_t size) {
        if (size_ < size) {
            bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            size_ = size;
        }
        return bytes_.get();
    }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
};

// Work handed out one task at a time to every thread of a pool.
class TaskList {
public:
    using Task = std::function<void(Scratch&)>;
    void add(Task task) { tasks_.push_back(std::move(task)); }

    void run(std::uint32_t threads) {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> stop{false};
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(threads, tasks_.size()));
        runOnThreads(std::max<std::uint32_t>(1, count), stop, [&](std::uint32_t) {
            Scratch scratch;
            for (std::size_t i = next.fetch_add(1); i < tasks_.size() && !stop; i = next.fetch_add(1))
                tasks_[i](scratch);
        });
        tasks_.clear();
    }

private:
    std::vector<Task> tasks_;
};

// Hashing tasks for every packet of the run, each with a window of its own
// thread. With checks deferred, a recovery slice with a packet (or the file's
// end) right after it only has its exponent read: a damaged length would almost
// never land on another packet, and its data are checked when used.
void addHashTasks(TaskList& tasks, SetFileReading& reading, RecoveryCheck check) {
    const std::uint64_t size = reading.file->size();
    for (std::size_t i = 0; i < reading.run.size(); ++i) {
        FoundPacket& packet = reading.run[i];
        const bool followed = i + 1 < reading.run.size() || reading.runEnd == size;
        if (check == RecoveryCheck::whenUsed && packet.recovery && followed &&
            packet.length >= kPacketHeaderSize + 4) {
            tasks.add([&file = *reading.file, &packet](Scratch&) {
                std::uint8_t exponent[4];
                file.readAt(packet.start + kPacketHeaderSize, exponent, sizeof exponent);
                packet.exponent = loadLe32(exponent);
                packet.intact = true;
            });
            continue;
        }
        tasks.add([&file = *reading.file, &packet](Scratch& scratch) {
            hashPacket(file, packet, scratch.atLeast(kScanWindowBytes));
        });
    }
}

std::uint32_t checkingThreads() { return usableThreads(kMaxCheckingThreads); }

// The set's files in reading order with their runs found (on several threads:
// each is a few hundred small reads).
std::vector<SetFileReading> openSetFiles(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::optional<SetFileReading>> opened(paths.size());
    TaskList tasks;
    for (std::size_t i = 0; i < paths.size(); ++i)
        tasks.add([&opened, &paths, i](Scratch&) { opened[i].emplace(paths[i]); });
    tasks.run(checkingThreads());
    std::vector<SetFileReading> readings;
    readings.reserve(paths.size());
    for (auto& reading : opened) readings.push_back(std::move(*reading));
    return readings;
}

// Only ever one component inside the data folder.
void requirePlainName(const std::string& name) {
    if (!isPlainFileName(name))
        throw ToolError("PAR2 set describes a file named \"" + name +
                        "\", which is not a plain file name; refusing to look outside the data folder");
}

// A slice's two checksums continued over bytes in memory, a stride at a time.
void hashInStrides(Md5& md5, std::uint32_t& crc, const std::uint8_t* data, std::uint64_t count) {
    for (std::uint64_t at = 0; at < count; at += kHashStrideBytes) {
        const std::size_t stride =
            static_cast<std::size_t>(std::min<std::uint64_t>(kHashStrideBytes, count - at));
        md5.update(data + at, stride);
        crc = crc32(data + at, stride, crc);
    }
}

const std::uint8_t kZeros[4096] = {};

// Whether the slice read so far (`present` bytes hashed into md5 and crc) matches
// its checksum once padded with zeros to the full slice size, without
// materialising the padding.
bool paddedSliceMatches(Md5& md5, std::uint32_t crc, std::uint64_t present, std::uint64_t sliceSize,
                        const SliceChecksum& checksum) {
    if (crc32ZeroExtend(crc, sliceSize - present) != checksum.crc32) return false;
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

// The check of one data file. Its tasks read and hash runs of slices on any
// thread, as the set's recovery volumes are hashed beside them; `finish` then
// settles the slices that only the whole-file hash can vouch for. The file's
// bytes are kept only when the caller wants them or that hash needs them.
// Each byte is read once and hashed once by each checksum, whether the file is
// intact or not: a slice's own MD5 and CRC-32 are what a slice is judged by,
// so a whole-file MD5 first would cost a second read (or, on one thread, a
// second pass over a damaged file) and spare no hashing.
class FileCheck {
public:
    FileCheck(const LoadedSet& set, const Id16& fileId, const std::filesystem::path& dataFolder,
              bool keepContents)
        : set_(set), description_(set.descriptions.at(fileId)) {
        requirePlainName(description_.name);
        status_.name = description_.name;
        status_.expectedSize = description_.length;
        status_.path = dataFolder / utf8ToPath(description_.name);
        sliceCount_ = describedSliceCount(set, description_);
        status_.slices.assign(sliceCount_, SliceState::missing);
        if (!isRegularFile(status_.path)) return;
        status_.exists = true;
        file_.emplace(status_.path);
        if (!file_->isOpen() || !file_->regular()) throw ToolError("cannot open " + pathToUtf8(status_.path));
        status_.actualSize = file_->length();
        const std::uint64_t presentSlices = (status_.actualSize + set.sliceSize - 1) / set.sliceSize;
        const auto checksums = set.sliceChecksums.find(fileId);
        if (checksums != set.sliceChecksums.end()) {
            list_ = &checksums->second.checksums;
            listed_ = std::min({sliceCount_, presentSlices, std::uint64_t{list_->size()}});
        }
        // Slices past a short list, or a file with no list, are vouched for by the whole file.
        const bool wholeHashNeeded = list_ == nullptr || list_->size() < std::min(sliceCount_, presentSlices);
        if (keepContents || wholeHashNeeded) {
            contents_.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(
                static_cast<std::size_t>(std::max<std::uint64_t>(1, status_.actualSize)));
            contents_.size = status_.actualSize;
        }
    }

    void addTasks(TaskList& tasks) {
        if (!file_) return;
        const std::uint64_t sliceSize = set_.sliceSize;
        const std::uint64_t perTask = std::max<std::uint64_t>(1, kCheckTaskBytes / sliceSize);
        for (std::uint64_t first = 0; first < listed_; first += perTask)
            tasks.add([this, first, last = std::min(listed_, first + perTask)](Scratch& scratch) {
                checkSlices(first, last, scratch);
            });
        if (!contents_.bytes) return;
        // What no listed slice covers is read whole.
        const std::uint64_t from = std::min(status_.actualSize, listed_ * sliceSize);
        for (std::uint64_t offset = from; offset < status_.actualSize; offset += kCheckTaskBytes)
            tasks.add([this, offset, count = std::min(kCheckTaskBytes, status_.actualSize - offset)](
                          Scratch&) { readExactly(offset, contents_.bytes.get() + offset, count); });
    }

    FileStatus finish(FileContents* contents) {
        if (!file_) {
            status_.missingSlices = sliceCount_;
            return std::move(status_);
        }
        const bool sizeMatches = status_.actualSize == status_.expectedSize;
        // Decided once, and only when some slice has no checksum of its own.
        int wholeFileMatches = -1;
        auto fileMatches = [&] {
            if (wholeFileMatches < 0)
                wholeFileMatches =
                    sizeMatches && Md5::of(contents_.bytes.get(), contents_.size) == description_.fileHash;
            return wholeFileMatches == 1;
        };
        if (list_ != nullptr) {
            for (std::uint64_t i = listed_; i < sliceCount_; ++i) {
                // Present slices past the listed ones are past the end of the list.
                if (i * set_.sliceSize >= status_.actualSize) continue;  // stays missing
                status_.slices[i] = fileMatches() ? SliceState::good : SliceState::damaged;
            }
            countStates(status_);
            status_.intact = status_.goodSlices == sliceCount_ && sizeMatches;
        } else {
            status_.intact = fileMatches();
            std::fill(status_.slices.begin(), status_.slices.end(),
                      status_.intact ? SliceState::good : SliceState::damaged);
            countStates(status_);
        }
        if (contents != nullptr) *contents = std::move(contents_);
        return std::move(status_);
    }

private:
    void readExactly(std::uint64_t offset, std::uint8_t* out, std::uint64_t count) const {
        if (!file_->readExactAt(offset, out, count))
            throw ToolError("short read on " + pathToUtf8(status_.path));
    }

    // Slices [first, last), each hashed as it is read.
    void checkSlices(std::uint64_t first, std::uint64_t last, Scratch& scratch) {
        const std::uint64_t sliceSize = set_.sliceSize;
        for (std::uint64_t i = first; i < last; ++i) {
            const std::uint64_t start = i * sliceSize;
            const std::uint64_t present = std::min(sliceSize, status_.actualSize - start);
            Md5 md5;
            std::uint32_t crc = 0;
            for (std::uint64_t done = 0; done < present;) {
                const std::uint64_t piece = std::min(kCheckPieceBytes, present - done);
                std::uint8_t* out = nullptr;
                if (contents_.bytes) {
                    out = contents_.bytes.get() + start + done;
                } else {
                    out = scratch.atLeast(static_cast<std::size_t>(kCheckPieceBytes));
                }
                readExactly(start + done, out, piece);
                hashInStrides(md5, crc, out, piece);
                done += piece;
            }
            status_.slices[i] = paddedSliceMatches(md5, crc, present, sliceSize, (*list_)[i])
                                    ? SliceState::good
                                    : SliceState::damaged;
        }
    }

    const LoadedSet& set_;
    const FileDescriptionPacket& description_;
    FileStatus status_;
    std::optional<ReadOnlyFile> file_;
    const std::vector<SliceChecksum>* list_ = nullptr;
    std::uint64_t sliceCount_ = 0;
    std::uint64_t listed_ = 0;  // slices [0, listed_) are checked against their own checksums
    FileContents contents_;
};

// Whether the packets taken so far settle everything the data files are checked
// against: later packets can then only add recovery slices.
bool describesItsFiles(const LoadedSet& set) {
    if (!set.haveMain) return false;
    return std::all_of(set.recoverableFileIds.begin(), set.recoverableFileIds.end(), [&](const Id16& id) {
        return set.descriptions.contains(id) && set.sliceChecksums.contains(id);
    });
}

void requireMain(const LoadedSet& set, const std::filesystem::path& setFile) {
    if (!set.haveMain) throw ToolError("PAR2 set has no readable main packet: " + pathToUtf8(setFile));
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

namespace {

bool readRecoveryCopy(const LoadedSet& set, const RecoveryLocation& where, std::uint32_t exponent,
                      std::uint8_t* out) {
    if (where.length != kPacketHeaderSize + 4 + set.sliceSize) return false;
    const PacketFile file(set.files.at(where.fileIndex));
    std::uint8_t head[kPacketHeaderSize + 4];
    if (file.size() < where.length || file.size() - where.length < where.start) return false;
    file.readAt(where.start, head, sizeof head);
    file.readAt(where.start + sizeof head, out, static_cast<std::size_t>(set.sliceSize));
    Md5 md5;
    md5.update(head + 32, sizeof head - 32);
    md5.update(out, static_cast<std::size_t>(set.sliceSize));
    const Md5Digest digest = md5.finalize();
    return std::memcmp(head, kPacketMagic.data(), kPacketMagic.size()) == 0 &&
           loadLe64(head + 8) == where.length && loadLe32(head + kPacketHeaderSize) == exponent &&
           std::memcmp(digest.data(), head + 16, digest.size()) == 0 &&
           std::memcmp(head + 32, set.setId.data(), set.setId.size()) == 0;
}

}  // namespace

bool readRecoveryData(const LoadedSet& set, std::uint32_t exponent, std::uint8_t* out) {
    const auto location = set.recoveryLocations.find(exponent);
    if (location == set.recoveryLocations.end()) return false;
    if (readRecoveryCopy(set, location->second, exponent, out)) return true;
    const auto [first, last] = set.otherRecoveryCopies.equal_range(exponent);
    for (auto copy = first; copy != last; ++copy)
        if (readRecoveryCopy(set, copy->second, exponent, out)) return true;
    return false;
}

std::uint64_t describedSliceCount(const LoadedSet& set, const FileDescriptionPacket& description) {
    const std::uint64_t slices =
        description.length / set.sliceSize + (description.length % set.sliceSize != 0 ? 1 : 0);
    if (slices > kMaxSlices)
        throw ToolError("PAR2 set describes " + description.name + " as " + std::to_string(slices) +
                        " slices, more than the " + std::to_string(kMaxSlices) + " PAR2 allows");
    return slices;
}

CheckedSet loadAndCheckSet(const std::filesystem::path& setFile, const std::filesystem::path& dataFolder,
                           bool keepContents, const std::string& undescribedFile,
                           RecoveryCheck recoveryCheck) {
    CheckedSet checked;
    LoadedSet& set = checked.set;
    // The set file alone first: usually the index, which describes the set. When
    // it does, the data files are checked while the rest of the set is hashed.
    set.files = setFilesOf(setFile);
    std::vector<SetFileReading> readings = openSetFiles(set.files);
    const std::uint32_t threads = checkingThreads();
    TaskList tasks;
    addHashTasks(tasks, readings[0], recoveryCheck);
    tasks.run(threads);
    readings[0].takeInto(set, 0);
    std::size_t taken = 1;
    if (!describesItsFiles(set)) {
        for (std::size_t i = 1; i < readings.size(); ++i) addHashTasks(tasks, readings[i], recoveryCheck);
        tasks.run(threads);
        for (; taken < readings.size(); ++taken) readings[taken].takeInto(set, taken);
    }
    requireMain(set, setFile);
    std::vector<std::unique_ptr<FileCheck>> checks;
    for (const Id16& id : set.recoverableFileIds) {
        if (!set.descriptions.contains(id)) throw ToolError(undescribedFile);
        checks.push_back(std::make_unique<FileCheck>(set, id, dataFolder, keepContents));
    }
    for (auto& check : checks) check->addTasks(tasks);
    for (std::size_t i = taken; i < readings.size(); ++i) addHashTasks(tasks, readings[i], recoveryCheck);
    tasks.run(threads);
    for (; taken < readings.size(); ++taken) readings[taken].takeInto(set, taken);
    if (keepContents) checked.contents.resize(checks.size());
    for (std::size_t i = 0; i < checks.size(); ++i)
        checked.files.push_back(checks[i]->finish(keepContents ? &checked.contents[i] : nullptr));
    return checked;
}

VerifyReport verify(const std::filesystem::path& setFile, const std::filesystem::path& dataFolder,
                    const std::function<void(double)>& progress, RecoveryCheck recoveryCheck) {
    CheckedSet checked = loadAndCheckSet(setFile, dataFolder, false,
                                         "PAR2 set names a file it does not describe", recoveryCheck);
    const LoadedSet& set = checked.set;
    VerifyReport report;
    report.recoverySlicesAvailable = set.recoveryExponents.size();
    report.damagedPackets = set.damagedPackets;
    report.creator = set.creator;
    for (std::size_t i = 0; i < checked.files.size(); ++i) {
        report.slicesNeedingRepair += checked.files[i].damagedSlices + checked.files[i].missingSlices;
        report.files.push_back(std::move(checked.files[i]));
        if (progress) progress(static_cast<double>(i + 1) / static_cast<double>(checked.files.size()));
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

std::vector<std::filesystem::path> setFiles(const std::filesystem::path& setFile) {
    return setFilesOf(setFile);
}

namespace {

// Every packet of every file of the set taken in, as loadAndCheckSet takes them.
LoadedSet loadWholeSet(const std::filesystem::path& setFile, RecoveryCheck recoveryCheck) {
    LoadedSet set;
    set.files = setFilesOf(setFile);
    std::vector<SetFileReading> readings = openSetFiles(set.files);
    TaskList tasks;
    for (SetFileReading& reading : readings) addHashTasks(tasks, reading, recoveryCheck);
    tasks.run(checkingThreads());
    for (std::size_t i = 0; i < readings.size(); ++i) readings[i].takeInto(set, i);
    requireMain(set, setFile);
    return set;
}

// The slice checksums of the set's one protected file, when the set is of the
// shape checkWhileReading settles: verify then finds the file intact exactly
// when every listed slice is good.
const std::vector<SliceChecksum>* soleFileChecksums(const LoadedSet& set, const std::string& fileName,
                                                    std::uint64_t size) {
    if (set.recoverableFileIds.size() != 1 || size == 0) return nullptr;
    const Id16& id = set.recoverableFileIds.front();
    const auto description = set.descriptions.find(id);
    const auto checksums = set.sliceChecksums.find(id);
    if (description == set.descriptions.end() || checksums == set.sliceChecksums.end()) return nullptr;
    if (description->second.name != fileName || description->second.length != size) return nullptr;
    if (checksums->second.checksums.size() < describedSliceCount(set, description->second)) return nullptr;
    return &checksums->second.checksums;
}

// A block of a file read in order by one thread and checked by others.
struct ReadBlock {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
};

// Memory the blocks in flight may hold.
constexpr std::uint64_t kStreamedBlocksBytes = std::uint64_t{96} << 20;

}  // namespace

std::optional<bool> checkWhileReading(const std::filesystem::path& setFile, const std::string& fileName,
                                      int fd, std::uint64_t size, const ByteSink& take) {
    std::optional<LoadedSet> set;
    const std::vector<SliceChecksum>* checksums = nullptr;
    try {
        set = loadWholeSet(setFile, RecoveryCheck::whenUsed);
        checksums = soleFileChecksums(*set, fileName, size);
    } catch (const ToolError&) {
        // The verify reads the set again and reports what it finds.
    }
    const std::uint64_t sliceSize = checksums != nullptr ? set->sliceSize : 0;
    const std::uint64_t perBlock =
        sliceSize != 0 ? std::max<std::uint64_t>(1, kCheckTaskBytes / sliceSize) : 0;
    const std::uint64_t blockBytes = sliceSize != 0 ? perBlock * sliceSize : kCheckTaskBytes;
    const std::uint32_t threads = checkingThreads();
    const std::uint32_t checkers = checksums != nullptr && threads > 1 ? threads - 1 : 0;
    const std::size_t buffers = static_cast<std::size_t>(std::clamp<std::uint64_t>(
        checkers + 2, 2, std::max<std::uint64_t>(2, kStreamedBlocksBytes / blockBytes)));
    BufferRing<ReadBlock> queue(buffers, [&] {
        return ReadBlock{
            std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(blockBytes))};
    });
    std::atomic<bool> damaged{false};

    // The slices of a block, each hashed as verify hashes it.
    const auto checkBlock = [&](const ReadBlock& block) {
        for (std::uint64_t at = 0; at < block.count && !damaged; at += sliceSize) {
            const std::uint64_t present = std::min(sliceSize, block.count - at);
            Md5 md5;
            std::uint32_t crc = 0;
            hashInStrides(md5, crc, block.bytes.get() + at, present);
            const std::uint64_t slice = (block.offset + at) / sliceSize;
            if (!paddedSliceMatches(md5, crc, present, sliceSize, (*checksums)[slice])) damaged = true;
        }
    };
    const auto read = [&] {
        for (std::uint64_t offset = 0; offset < size;) {
            throwIfCancelled("archive verification");
            std::optional<ReadBlock> block = queue.takeFree();
            if (!block) return;
            block->offset = offset;
            block->count = std::min(blockBytes, size - offset);
            const ReadOutcome got = readFullyAt(fd, block->bytes.get(), block->count, offset);
            if (got.error != 0 || got.bytes != block->count)
                throw ToolError("short read on " + fileName + " while checking it against " +
                                pathToUtf8(setFile.filename()));
            take(block->bytes.get(), static_cast<std::size_t>(block->count));
            offset += block->count;
            if (checksums != nullptr && checkers == 0) checkBlock(*block);
            if (checkers == 0) {
                queue.giveBack(std::move(*block));
            } else {
                queue.pushFilled(std::move(*block));
            }
        }
    };
    std::atomic<bool> stop{false};
    runOnThreads(checkers + 1, stop, [&](std::uint32_t index) {
        // A failing thread ends every wait, so none is left blocked.
        try {
            if (index == 0) {
                read();
                queue.finish();
                return;
            }
            while (std::optional<ReadBlock> block = queue.takeFilled()) {
                if (!damaged) checkBlock(*block);
                queue.giveBack(std::move(*block));
            }
        } catch (...) {
            queue.close();
            throw;
        }
    });
    if (checksums == nullptr) return std::nullopt;
    return !damaged;
}

}  // namespace tvn::par2
