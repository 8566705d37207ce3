// libFuzzer target over the NTFS reader. The input overlays a real mkntfs image
// (named by TVN_NTFS_FUZZ_BASE): its first 512 bytes replace the boot sector and
// the rest replaces the start of the file table, where the records live. Any
// bytes must open and browse cleanly or fail with a ToolError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "filesystems/ntfs/ntfs_internal.h"
#include "filesystems/ntfs/ntfs_reader.h"
#include "util/bytes.h"
#include "util/errors.h"

namespace {

// Filled once at start-up by LLVMFuzzerInitialize and only read after that. Each run overlays its
// input on a copy, so one input's damage cannot carry over into the next.
std::vector<std::byte> base;

class Memory : public tvn::ImageSource {
public:
    // The base class is initialised before bytes_, so the size is taken while the vector still
    // holds its bytes; the move comes after.
    explicit Memory(std::vector<std::byte> bytes) : ImageSource(bytes.size(), {}), bytes_(std::move(bytes)) {}

protected:
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override {
        std::memcpy(buffer, bytes_.data() + offset, length);
    }

private:
    std::vector<std::byte> bytes_;
};

// Depth first. `seen` holds directory ids, so a damaged index that leads back to a folder already
// visited ends there instead of recursing forever. `budget` is shared by reference and counts
// entries over the whole walk. A ToolError from one entry, or from listing a subfolder, is dropped
// and its siblings are still visited.
void walk(tvn::NtfsReader& reader, const tvn::ImageFile& dir, std::set<std::uint64_t>& seen, int& budget) {
    if (!seen.insert(dir.id).second) return;
    for (const auto& e : reader.list(dir)) {
        if (--budget < 0) return;
        try {
            if (!e.directory && e.unsupportedReason.empty()) {
                reader.layout(e);
                for (const auto& s : reader.namedStreams(e)) reader.layout(s);
            }
            if (e.directory && e.unsupportedReason.empty()) walk(reader, e, seen, budget);
        } catch (const tvn::ToolError&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* path = std::getenv("TVN_NTFS_FUZZ_BASE");
    if (!path) std::abort();
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    base.resize(bytes.size());
    std::memcpy(base.data(), bytes.data(), bytes.size());
    if (base.size() < 65536) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::byte> image = base;
    // The geometry comes from the base, not from the input's boot sector, so the records land on
    // the real table whatever the input claims. With 512-byte sectors, 8 per cluster and table
    // cluster 4, the offset is 4 * 4096 = 16384.
    const std::uint64_t clusterSize =
        std::uint64_t{tvn::loadLe16(base.data() + 0x0B)} * std::to_integer<unsigned>(base[0x0D]);
    const std::uint64_t mft = tvn::loadLe64(base.data() + 0x30) * clusterSize;
    // A 600-byte input replaces the whole boot sector and the first 88 bytes of the table; a
    // shorter one than 512 changes only the leading bytes.
    std::memcpy(image.data(), data, std::min<std::size_t>(size, 512));
    if (size > 512) {
        const std::size_t rest = std::min<std::size_t>(size - 512, image.size() - mft);
        std::memcpy(image.data() + mft, data + 512, rest);
    }
    Memory source(std::move(image));
    tvn::ImageVolume volume;
    volume.length = source.size();
    // A try of its own, so that a failed probe does not keep the input from the reader below.
    try {
        (void)tvn::ntfs::probeBootCopy(source, 0, source.size());
    } catch (const tvn::ToolError&) {
    }
    try {
        tvn::NtfsReader reader(source, volume);
        std::set<std::uint64_t> seen;
        int budget = 2000;
        walk(reader, reader.find(""), seen, budget);
        reader.allocatedRanges();
    } catch (const tvn::ToolError&) {
    }
    return 0;
}
