/*
 * Finds the volumes in a disk image by running the engine again as a separate worker process and
 * checking the text it prints. probeVolumesAsUser starts the worker with the image as its standard
 * input, and parseProbedVolumes turns the output into records or throws. probedVolumesText builds
 * that text from an open descriptor, reading the image through DescriptorImageSource. Writer and
 * parser share one line format and one volume limit, so a change to either side must be matched in
 * the other.
 */
#include "verify/mount_probe.h"

#include <sys/stat.h>

#include "filesystems/reader.h"
#include "image/registry.h"
#include "image/volumes.h"
#include "util/errors.h"
#include "util/number_text.h"
#include "util/process.h"
#include "util/read_only_file.h"

namespace tvn {
namespace {

constexpr std::size_t kMaxProbedVolumes = 256;
// 256 lines of two 20-digit numbers and the longest name, with room to spare.
constexpr std::uint64_t kMaxAnswerBytes = 64 * 1024;

// The image as the worker reads it, through the descriptor it was given.
class DescriptorImageSource : public ImageSource {
public:
    DescriptorImageSource(int fd, std::uint64_t size) : ImageSource(size, {}), fd_(fd) {}

protected:
    // A read that comes back short counts as a failure, so the readers never work on a partly
    // filled buffer.
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override {
        if (readFullyAt(fd_, buffer, length, offset).bytes != length)
            throw ToolError("cannot read the rebuilt image");
    }

private:
    int fd_;
};

bool isProbeName(const std::string& name) {
    return name == "unsupported filesystem" || name == "unreadable filesystem metadata" ||
           driverNamed(name) != nullptr;
}

// The fields of one line split at tabs.
std::vector<std::string_view> tabFields(std::string_view line) {
    // Empty fields are kept, so the caller's count is exact: "a\t\tb" gives three fields and an
    // empty line gives one. The views point into the caller's text and are valid only as long as
    // it is.
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(
            line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) return fields;
        start = tab + 1;
    }
}

}  // namespace

std::string probedVolumesText(int imageFd, std::uint32_t sectorSize) {
    struct stat info {};
    if (::fstat(imageFd, &info) != 0 || !S_ISREG(info.st_mode))
        throw ToolError("the volume probe reads a disk image on its standard input");
    std::vector<ImageVolume> volumes;
    try {
        DescriptorImageSource source(imageFd, static_cast<std::uint64_t>(info.st_size));
        volumes = imageVolumes(source, sectorSize);
    } catch (const CancelledError&) {
        // A cancellation has to leave as one; it must not end up as an answer without volumes.
        throw;
    } catch (const ToolError&) {
        // No table that can be read: the kernel's own scan and every type are left.
        volumes.clear();
    }
    std::string text;
    // Volumes past the limit are left out here, because the parser refuses the whole answer at the
    // 257th.
    for (std::size_t i = 0; i < volumes.size() && i < kMaxProbedVolumes; ++i)
        text += "volume\t" + std::to_string(volumes[i].offset) + "\t" + std::to_string(volumes[i].length) +
                "\t" + volumes[i].filesystem + "\n";
    // The end line is written even when no volume was found, which lets the parser tell an empty
    // result from output that was cut off.
    return text + "end\n";
}

std::vector<ProbedVolume> parseProbedVolumes(std::string_view text, std::uint64_t imageSize) {
    std::vector<ProbedVolume> volumes;
    if (text.size() > kMaxAnswerBytes) throw ToolError("the volume probe's answer is too long");
    bool ended = false;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t newline = text.find('\n', start);
        // The last line needs its newline too, so "end" without one is refused.
        if (newline == std::string_view::npos) throw ToolError("the volume probe's answer ends mid-line");
        const std::string_view line = text.substr(start, newline - start);
        start = newline + 1;
        if (ended) throw ToolError("the volume probe's answer goes on after its end");
        if (line == "end") {
            ended = true;
            continue;
        }
        const std::vector<std::string_view> fields = tabFields(line);
        if (fields.size() != 4 || fields[0] != "volume")
            throw ToolError("the volume probe's answer has a line that is not a volume");
        const std::optional<std::uint64_t> offset = parseDecimal(fields[1]);
        const std::optional<std::uint64_t> length = parseDecimal(fields[2]);
        // The offset is tested first so that the subtraction cannot wrap, and no sum is formed
        // that could overflow. In an image of 1000 bytes, offset 600 with length 500 is refused
        // because only 400 bytes remain.
        if (!offset || !length || *offset > imageSize || *length > imageSize - *offset)
            throw ToolError("the volume probe's answer names a volume outside the image");
        const std::string filesystem(fields[3]);
        if (!isProbeName(filesystem))
            throw ToolError("the volume probe's answer names a filesystem this engine does not know");
        if (volumes.size() == kMaxProbedVolumes)
            throw ToolError("the volume probe's answer names more volumes than an image can hold");
        volumes.push_back({*offset, *length, filesystem});
    }
    if (!ended) throw ToolError("the volume probe's answer has no end");
    return volumes;
}

std::vector<ProbedVolume> probeVolumesAsUser(const std::filesystem::path& enginePath, int readOnlyImageFd,
                                             std::uint64_t imageSize, std::uint32_t sectorSize) {
    ProcessOptions options = workerProcessOptions(kMaxAnswerBytes);
    options.standardInput = readOnlyImageFd;
    // It reads only the descriptor it is given.
    options.nobodyWithoutInvokingUser = true;
    const ProcessResult result =
        runProcess(enginePath, {kVolumeProbeWorkerCommand, std::to_string(sectorSize)}, options);
    // The exit code is checked before the output is parsed, so lines printed by a worker that then
    // failed are not used.
    if (result.exitCode != 0)
        throw ToolError("the volume probe failed (exit " + std::to_string(result.exitCode) + ")");
    return parseProbedVolumes(result.output, imageSize);
}

}  // namespace tvn
