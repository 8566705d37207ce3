/*
 * Keeps an allocation plan as a text file in the archive directory, so that a later call with the
 * same archive uses the same plan. loadOrCreateAllocationPlan parses the file if it is there;
 * otherwise it has a worker compute the plan, renders it and writes it. The text is a header that
 * ties it to one capture, then A lines for ranges, N lines for notes and a closing D line with the
 * byte total. Renderer and parser must change together. A saved file that fails a check throws and
 * is not replaced by a new plan.
 */
#include "capture/allocation_plan_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "archive/capture_journal.h"
#include "capture/allocation_worker.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/read_only_file.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

constexpr const char* kPlanFileName = "allocation-order.txt";
constexpr std::uint64_t kMaxPlanFileBytes = 16ull << 20;
// Leaves room for a note of 400 bytes after its "N " prefix, 402 in all.
constexpr std::size_t kMaxLineBytes = 512;
constexpr std::size_t kMaxNotes = 256;

// Shared by renderer and parser, which compares the line as a whole: another archive id, source
// size or sector size makes the file unusable.
std::string planHeader(const std::string& archiveId, std::uint64_t sourceSize, std::uint32_t sectorSize) {
    return "tolvane-allocation-v1 " + archiveId + " " + std::to_string(sourceSize) + " " +
           std::to_string(sectorSize);
}

// The whole file, refused when it is a link or over 16 MiB.
std::string readPlanFile(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxPlanFileBytes)
        throw ToolError("invalid saved allocation plan");
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Repeats the checks on the open descriptor, because the path may have come to name another
    // file since lstat.
    if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxPlanFileBytes)
        throw ToolError("invalid saved allocation plan");
    BoundedFileRead read = readRestBounded(fd.get(), kMaxPlanFileBytes);
    // A file that grew or shrank between fstat and the end of the read is refused.
    if (!read.ok() || read.bytes.size() != static_cast<std::uint64_t>(st.st_size))
        throw ToolError("incomplete saved allocation plan");
    return std::move(read.bytes);
}

}  // namespace

AllocationPlan parseAllocationPlanFile(const std::string& text, const std::string& archiveId,
                                       std::uint64_t sourceSize, std::uint32_t sectorSize) {
    const std::string header = planHeader(archiveId, sourceSize, sectorSize);
    const std::size_t headerEnd = text.find('\n');
    if (text.empty() || text.substr(0, headerEnd) != header)
        throw ToolError("saved allocation plan does not match capture");
    AllocationPlan plan;
    bool done = false;
    // A text with only a header line and no line feed starts at its end, skips the loop and is
    // refused as incomplete.
    std::size_t start = headerEnd == std::string::npos ? text.size() : headerEnd + 1;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        // Steps over the line feed. A final one leaves start at the text's size, so it does not
        // count as an empty last line.
        start = end + 1;
        // Nothing may follow the D line, not even an empty line.
        if (line.size() > kMaxLineBytes || done) throw ToolError("invalid saved allocation plan record");
        const std::vector<std::string_view> words = allocationLineWords(line);
        if (words.size() == 3 && words[0] == "A") {
            const std::uint64_t offset = parseAllocationNumber(words[1]);
            const std::uint64_t length = parseAllocationNumber(words[2]);
            // The offset is tested against sourceSize first, so the subtraction cannot wrap. A
            // range that ends exactly at the source's end passes.
            if (length == 0 || offset % sectorSize != 0 || length % sectorSize != 0 || offset > sourceSize ||
                length > sourceSize - offset)
                throw ToolError("saved allocation range outside source");
            appendAllocatedRange(plan.ranges, offset, length);
            plan.totalBytes += length;
        } else if (line.starts_with("N ") && plan.notes.size() < kMaxNotes) {
            // Taken from the line and not from words, so the note keeps its inner spacing.
            plan.notes.emplace_back(line.substr(2));
        } else if (words.size() == 2 && words[0] == "D" &&
                   parseAllocationNumber(words[1]) == plan.totalBytes) {
            done = true;
        } else {
            throw ToolError("invalid saved allocation record");
        }
    }
    // A file cut off at a line boundary looks valid line by line; the absent D line gives it away.
    if (!done) throw ToolError("incomplete saved allocation plan");
    return plan;
}

std::string renderAllocationPlanFile(const AllocationPlan& plan, const std::string& archiveId,
                                     std::uint64_t sourceSize, std::uint32_t sectorSize) {
    std::string text = planHeader(archiveId, sourceSize, sectorSize) + "\n";
    for (const BadRegion& range : plan.ranges)
        text += "A " + std::to_string(range.offset) + " " + std::to_string(range.length) + "\n";
    for (const std::string& note : plan.notes) text += "N " + note + "\n";
    text += "D " + std::to_string(plan.totalBytes) + "\n";
    return text;
}

AllocationPlan loadOrCreateAllocationPlan(BlockSource& source, const std::filesystem::path& enginePath,
                                          const std::filesystem::path& archiveDirectory,
                                          const std::string& archiveId) {
    const std::uint32_t sectorSize = source.sectorSize();
    // Must come before parsing, where the remainder tests would divide by zero.
    if (sectorSize == 0) throw ToolError("allocation priority requires whole supported sectors");
    const std::filesystem::path path = archiveDirectory / kPlanFileName;
    struct stat st {};
    // A dangling link counts as absent; the durable write below replaces it.
    if (::stat(path.c_str(), &st) == 0)
        return parseAllocationPlanFile(readPlanFile(path), archiveId, source.size(), sectorSize);

    const std::filesystem::path broker = archiveDirectory / ("allocation-broker-" + generateArchiveId());
    const AllocationPlan plan = readAllocationPlanInWorker(source, enginePath, broker);
    // rmdir removes only an empty directory, so anything left in it stops the call before the plan
    // is saved.
    if (::rmdir(broker.c_str()) != 0) throwLastSystemError("removing " + pathToUtf8(broker));
    writeFileAtomically(path, renderAllocationPlanFile(plan, archiveId, source.size(), sectorSize),
                        "allocation priority plan");
    return plan;
}

}  // namespace tvn
