/*
 * Computes a drive's allocation plan in two processes, with text lines going one way and small
 * files the other. readAllocationPlanInWorker makes the broker directory, starts the child and
 * feeds its output to an AllocationBrokerSession, which answers R lines and gathers the plan from
 * A, N and D lines. In the child, runAllocationWorker plans over a BrokerImage, whose cache misses
 * become R lines followed by polling for a numbered response file. Both sides count requests from
 * 1 and the child waits for each answer before asking again, so a sequence number names one
 * answer. removeAllocationBrokerFiles later deletes the directories that runs leave behind.
 */
#include "capture/allocation_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "util/archive_folder.h"
#include "util/bytes.h"
#include "util/cancel.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/number_text.h"
#include "util/process.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

// Shared by both sides: the worker asks for blocks at multiples of this size, and the broker
// refuses a longer read.
constexpr std::uint64_t kBlockBytes = 65536;
// With 64 KiB blocks this holds the worker's cached data to 64 MiB.
constexpr std::size_t kCachedBlocks = 1024;
constexpr std::uint64_t kHeaderBytes = 24;
// Longer than the broker's 60 s read limit, so a device read that times out can still be reported
// in a response header before the worker gives up.
constexpr auto kResponseWait = std::chrono::seconds(90);
constexpr auto kResponsePoll = std::chrono::milliseconds(5);
constexpr std::uint32_t kBrokerReadTimeoutMs = 60000;
constexpr std::uint64_t kMaxRequests = 100000;
// 512 MiB is 8192 full blocks, so full-block reads reach this limit long before kMaxRequests; the
// request count bounds runs of small reads.
constexpr std::uint64_t kMaxServedBytes = 512ull << 20;
// Checked on finished lines in handleLine and on the unfinished rest in onOutput, so output
// without line feeds cannot pile up in the buffer.
constexpr std::size_t kMaxLineBytes = 512;
constexpr std::size_t kMaxNotes = 256;
constexpr std::uint64_t kMaxWorkerOutput = 16ull << 20;

constexpr const char* kResponseBaseName = "allocation-response.bin";
constexpr const char* kPartialName = "allocation-response.partial";
// A directory passed to readAllocationPlanInWorker needs this prefix for
// removeAllocationBrokerFiles to find it later.
constexpr std::string_view kBrokerPrefix = "allocation-broker-";

bool entryExists(const std::filesystem::path& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as an existing entry too.
    return ::lstat(path.c_str(), &st) == 0;
}

std::filesystem::path numbered(const std::filesystem::path& base, std::uint64_t sequence) {
    // Broker and worker both build response names here: sequence 7 gives
    // allocation-response.bin.7. If the two differed, the worker would poll until its deadline.
    return std::filesystem::path(base.native() + "." + std::to_string(sequence));
}

// Reads up to length bytes; fewer only at the end of the file or on an error.
std::uint64_t readFully(int fd, std::byte* buffer, std::uint64_t length) {
    std::uint64_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, buffer + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::uint64_t>(n);
    }
    return done;
}

void writeLine(const std::string& line) {
    // The flush is part of the protocol: a request left in the stdio buffer would never reach the
    // broker, and the worker would wait for an answer to it.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
        throw ToolError("could not write to the allocation broker");
}

bool isResponseFileName(std::string_view name) {
    if (name == kResponseBaseName || name == kPartialName) return true;
    // Repeats kResponseBaseName plus the dot from numbered(), so the three must change together.
    // "allocation-response.bin.12" matches; a bare trailing dot or a suffix such as "1a" does not.
    const std::string_view prefix = "allocation-response.bin.";
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

AllocationBrokerSession::AllocationBrokerSession(BlockSource& source, std::filesystem::path responseBase,
                                                 std::filesystem::path partial)
    : source_(source), responseBase_(std::move(responseBase)), partial_(std::move(partial)) {}

AllocationBrokerSession::~AllocationBrokerSession() {
    // Errors of this clean-up never replace the error that ended the run.
    if (!current_.empty()) (void)unlinkInFolder(current_);
    (void)unlinkInFolder(partial_);
}

// Pieces may end anywhere in a line. Given "R 1 0 65536\nA 0", the read is served at once and "A
// 0" stays in buffer_ until a later piece brings its line feed.
void AllocationBrokerSession::onOutput(const char* data, std::size_t size) {
    buffer_.append(data, size);
    std::size_t start = 0;
    for (std::size_t end = buffer_.find('\n', start); end != std::string::npos;
         end = buffer_.find('\n', start)) {
        std::string_view line(buffer_.data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        handleLine(line);
    }
    // Erased only after the loop, because the views passed to handleLine point into buffer_.
    buffer_.erase(0, start);
    if (buffer_.size() > kMaxLineBytes) throw ToolError("oversized allocation worker line");
}

void AllocationBrokerSession::handleLine(std::string_view line) {
    // Once a D line has been accepted, any further line is an error, so the plan cannot change
    // after its total was checked.
    if (line.size() > kMaxLineBytes || complete_) throw ToolError("invalid allocation worker output");
    const std::vector<std::string_view> words = allocationLineWords(line);
    if (words.empty()) throw ToolError("empty allocation worker line");
    const std::uint64_t size = source_.size();
    const std::uint32_t sector = source_.sectorSize();
    if (words[0] == "R" && words.size() == 4) {
        const std::uint64_t sequence = parseAllocationNumber(words[1]);
        const std::uint64_t offset = parseAllocationNumber(words[2]);
        const std::uint64_t length = parseAllocationNumber(words[3]);
        // Counted before the comparison, so the first request must carry sequence 1 and no number
        // can be skipped or repeated.
        ++requests_;
        // The order of the tests matters: offset > size comes before size - offset, which would
        // otherwise wrap around, and length is already capped at 64 KiB when it is added to
        // served_.
        if (sequence != requests_ || sequence > kMaxRequests || length == 0 || length > kBlockBytes ||
            offset % sector != 0 || length % sector != 0 || offset > size || length > size - offset ||
            served_ + length > kMaxServedBytes)
            throw ToolError("allocation worker read exceeds bounds");
        serve(sequence, offset, length);
    } else if (words[0] == "A" && words.size() == 3) {
        const std::uint64_t offset = parseAllocationNumber(words[1]);
        const std::uint64_t length = parseAllocationNumber(words[2]);
        if (length == 0 || offset % sector != 0 || length % sector != 0 || offset > size ||
            length > size - offset)
            throw ToolError("invalid priority range from worker");
        appendAllocatedRange(plan_.ranges, offset, length);
        // Running sum that the closing D line has to match.
        plan_.totalBytes += length;
    } else if (words[0] == "N" && line.size() >= 3) {
        if (plan_.notes.size() >= kMaxNotes) throw ToolError("too many allocation notes");
        // Cut from the raw line rather than from words, so spacing inside the note survives.
        plan_.notes.emplace_back(line.substr(2));
    } else if (words[0] == "D" && words.size() == 2 && parseAllocationNumber(words[1]) == plan_.totalBytes) {
        // Ranges "A 0 4096" and "A 8192 512" need "D 4608"; a missing range line makes the totals
        // differ and ends in the error below.
        complete_ = true;
    } else {
        throw ToolError("invalid allocation worker record");
    }
}

// Reads the source first and touches the response files afterwards. The worker sees either no file
// under the new number or a complete one, because the data is written under the partial name and
// then renamed.
void AllocationBrokerSession::serve(std::uint64_t sequence, std::uint64_t offset, std::uint64_t length) {
    served_ += length;
    const AlignedBuffer data(length, sourceBufferAlignment(source_.sectorSize()));
    const RawReadResult result = source_.readAt(offset, data.data(), length, kBrokerReadTimeoutMs);
    if (result.gone) throw DeviceDisconnectedError("source disappeared while planning allocation priority");
    // A failed or short read does not end the run here; it is passed to the worker as a flag. Only
    // a vanished device throws in the broker.
    const bool failed = !result.ok || result.bytes < length;

    // The worker sends a new request only after it has read the previous answer in full, so that
    // file is no longer needed and at most one numbered response exists at a time.
    if (!current_.empty()) (void)unlinkInFolder(current_);
    current_ = numbered(responseBase_, sequence);
    if (entryExists(current_)) throw ToolError("allocation reply already exists");

    std::byte header[kHeaderBytes];
    storeLe64(header, sequence);
    storeLe64(header + 8, length);
    // On failure the header stands alone, with the requested length and flag 1 but no data; the
    // worker tests the flag before it looks for any bytes.
    storeLe64(header + 16, failed ? 1 : 0);
    // Created exclusively and never through a link: the archive folder belongs to the user.
    (void)unlinkInFolder(partial_);
    // O_EXCL makes the open fail if anything has reappeared under the partial name since the
    // unlink.
    FileDescriptor fd = openInFolder(partial_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool written = fd.isOpen() && writeFully(fd.get(), header, kHeaderBytes) == 0 &&
                   (failed || writeFully(fd.get(), data.data(), length) == 0);
    // close() stands first so that it runs even after a failed write, and an error it reports
    // counts as a failed write.
    written = fd.close() && written;
    if (!written) throw ToolError("could not write allocation response");
    renameReplace(partial_, current_, "allocation broker response");
}

std::uint64_t parseAllocationNumber(std::string_view word) {
    const std::optional<std::uint64_t> value = parseDecimal(word);
    if (!value) throw ToolError("invalid allocation worker number");
    return *value;
}

// Runs of blanks count as one separator, so a blank line gives no words at all. The views point
// into the caller's line and must not outlive it.
std::vector<std::string_view> allocationLineWords(std::string_view line) {
    std::vector<std::string_view> words;
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !blank(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

BrokerImage::BrokerImage(std::filesystem::path responseBase, std::uint64_t size)
    : ImageSource(size, {}), responseBase_(std::move(responseBase)) {}

// Copies block by block. A read of 100000 bytes at 70000 starts 4464 bytes into the block at
// 65536, takes 61072 bytes there and the remaining 38928 from the block at 131072.
void BrokerImage::readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) {
    while (length > 0) {
        const std::uint64_t blockOffset = offset / kBlockBytes * kBlockBytes;
        const std::vector<std::byte>& bytes = block(blockOffset);
        const std::uint64_t within = offset - blockOffset;
        if (within >= bytes.size()) throw ToolError("invalid allocation broker response");
        const std::uint64_t take = std::min<std::uint64_t>(bytes.size() - within, length);
        std::memcpy(buffer, bytes.data() + within, take);
        buffer += take;
        offset += take;
        length -= take;
    }
}

// Returns a reference into cache_ that a later call may invalidate by evicting the entry;
// readBytes finishes copying from one block before it asks for the next.
const std::vector<std::byte>& BrokerImage::block(std::uint64_t blockOffset) {
    if (const auto found = cache_.find(blockOffset); found != cache_.end()) return found->second;
    // The last block may be short: in an image of 131584 bytes the block at 131072 has 512 bytes.
    const std::uint64_t blockLength = std::min(kBlockBytes, size() - blockOffset);
    const std::uint64_t sequence = ++requests_;
    writeLine("R " + std::to_string(sequence) + " " + std::to_string(blockOffset) + " " +
              std::to_string(blockLength) + "\n");

    const std::filesystem::path response = numbered(responseBase_, sequence);
    const auto deadline = std::chrono::steady_clock::now() + kResponseWait;
    FileDescriptor fd;
    std::byte header[kHeaderBytes];
    for (;;) {
        throwIfCancelled("planning allocation priority");
        // A missing file is the normal case while the broker is still reading. O_NONBLOCK keeps
        // the open from hanging on a FIFO, and O_NOFOLLOW refuses a link under the expected name.
        fd.reset(::open(response.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (fd.get() >= 0 && readFully(fd.get(), header, kHeaderBytes) == kHeaderBytes &&
            loadLe64(header) == sequence)
            break;
        fd.reset();
        if (std::chrono::steady_clock::now() >= deadline)
            throw ToolError("allocation broker did not respond");
        std::this_thread::sleep_for(kResponsePoll);
    }
    if (loadLe64(header + 16) != 0) throw ToolError("allocation metadata could not be read");
    if (loadLe64(header + 8) != blockLength) throw ToolError("invalid allocation broker response");
    std::vector<std::byte> bytes(blockLength);
    std::byte extra{};
    // Trying to read one byte more proves that the file ends exactly where the header says; a
    // longer file is refused like a shorter one.
    if (readFully(fd.get(), bytes.data(), blockLength) != blockLength || readFully(fd.get(), &extra, 1) != 0)
        throw ToolError("invalid allocation response length");

    // Evicts before inserting, so the block about to be returned is never the one dropped.
    if (cache_.size() >= kCachedBlocks) cache_.erase(cache_.begin());
    return cache_.emplace(blockOffset, std::move(bytes)).first->second;
}

int runAllocationWorker(const std::filesystem::path& responseBase, std::uint64_t imageSize,
                        std::uint32_t sectorSize) {
    // Checked before the image is created or any request is sent, so no disk metadata is parsed as
    // root.
    if (::geteuid() == 0) throw ToolError("allocation reader must run unelevated");
    BrokerImage image(responseBase, imageSize);
    const AllocationPlan plan = readAllocationPlan(image, sectorSize);
    std::string text;
    for (const BadRegion& range : plan.ranges)
        text += "A " + std::to_string(range.offset) + " " + std::to_string(range.length) + "\n";
    for (const std::string& note : plan.notes) text += "N " + note + "\n";
    text += "D " + std::to_string(plan.totalBytes) + "\n";
    // The plan is printed only once it is complete, with D last, so a worker that fails while
    // planning leaves the broker without a D line.
    writeLine(text);
    return 0;
}

AllocationPlan readAllocationPlanInWorker(BlockSource& source, const std::filesystem::path& enginePath,
                                          const std::filesystem::path& brokerDirectory) {
    const std::uint32_t sector = source.sectorSize();
    // These conditions keep every block request on sector boundaries, including the short one at
    // the end. Sectors of 512, 2048 or 4096 bytes divide 64 KiB; 520 does not.
    if (sector == 0 || kBlockBytes % sector != 0 || source.size() % sector != 0)
        throw ToolError("allocation priority requires whole supported sectors");
    const FileDescriptor broker = makeFolderInFolder(brokerDirectory, 0755);
    if (!broker.isOpen()) {
        if (errno == EEXIST) throw ToolError("allocation broker requires a new isolated directory");
        throwLastSystemError("creating the allocation broker directory " + pathToUtf8(brokerDirectory));
    }
    // Whatever the engine's umask, the unelevated worker must read the answers
    // here. Changed through the folder made, never through a name another user
    // could point elsewhere meanwhile.
    if (::fchmod(broker.get(), 0755) != 0)
        throwLastSystemError("opening the allocation broker directory " + pathToUtf8(brokerDirectory));
    // Made absolute so that the path given to the worker does not depend on a working directory.
    const std::filesystem::path directory = std::filesystem::absolute(brokerDirectory);
    const std::filesystem::path responseBase = directory / kResponseBaseName;
    const std::filesystem::path partial = directory / kPartialName;
    if (entryExists(responseBase) || entryExists(partial))
        throw ToolError("allocation response files already exist");

    // Lives on this stack frame, so its destructor removes the response files both on return and
    // when runProcess or the callback throws.
    AllocationBrokerSession session(source, responseBase, partial);
    ProcessOptions options = workerProcessOptions(kMaxWorkerOutput);
    // Block requests wait on this loop's answers.
    options.pollIntervalMs = 5;
    options.onOutput = [&session](const char* data, std::size_t size) { session.onOutput(data, size); };
    const ProcessResult result = runProcess(enginePath,
                                            {"allocation-worker", pathToUtf8(responseBase),
                                             std::to_string(source.size()), std::to_string(sector)},
                                            options);
    // Both tests are needed: a worker can exit with 0 without having sent D, or send D and then
    // fail.
    if (result.exitCode != 0 || !session.complete())
        throw ToolError("allocation worker did not return a complete plan");
    return session.plan();
}

// Collects the names first and deletes afterwards, so no directory changes while it is being
// listed. An error while listing stops the work instead of passing for an empty folder.
void removeAllocationBrokerFiles(const std::filesystem::path& archiveDirectory) {
    std::error_code ec;
    std::vector<std::filesystem::path> brokers;
    for (std::filesystem::directory_iterator it(archiveDirectory, ec), end; !ec && it != end;
         it.increment(ec))
        if (it->path().filename().native().starts_with(kBrokerPrefix)) brokers.push_back(it->path());
    if (ec)
        throw ToolError("cannot list the archive directory " + pathToUtf8(archiveDirectory) + ": " +
                        ec.message());

    for (const std::filesystem::path& broker : brokers) {
        struct stat st {};
        // lstat makes a link with the broker prefix fail this test, so the removal never goes
        // through it into another directory.
        if (::lstat(broker.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw ToolError("unexpected allocation broker artifact");
        std::vector<std::filesystem::path> files;
        for (std::filesystem::directory_iterator it(broker, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat file {};
            // Every entry of this broker directory is checked before the first is deleted, so an
            // unknown file leaves this directory's contents untouched.
            if (!isResponseFileName(it->path().filename().native()) ||
                ::lstat(it->path().c_str(), &file) != 0 || !S_ISREG(file.st_mode))
                throw ToolError("unexpected allocation broker file");
            files.push_back(it->path());
        }
        if (ec) throw ToolError("cannot list " + pathToUtf8(broker) + ": " + ec.message());
        for (const std::filesystem::path& file : files)
            if (unlinkInFolder(file) != 0 && errno != ENOENT)
                throwLastSystemError("removing " + pathToUtf8(file));
        // rmdir removes only an empty directory, so a file that appeared after the listing stops
        // the removal here.
        if (::rmdir(broker.c_str()) != 0) {
            if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST)
                throw ToolError("allocation broker directory contains unexpected files");
            throwLastSystemError("removing " + pathToUtf8(broker));
        }
    }
}

}  // namespace tvn
