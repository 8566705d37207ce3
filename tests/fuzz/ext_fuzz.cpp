// libFuzzer target over the ext reader: the input is a whole volume image. The
// reader is opened on it and every directory it reaches is listed and every file
// laid out, within small budgets. Built and run by tests/fuzz/run_ext_fuzz.sh,
// not by CI.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "filesystems/ext/ext_reader.h"
#include "util/errors.h"

namespace {

class MemorySource : public tvn::ImageSource {
public:
    MemorySource(const std::uint8_t* data, std::size_t size) : ImageSource(size, {}), data_(data) {}

protected:
    void readBytes(std::uint64_t offset, std::byte* buffer, std::uint64_t length) override {
        std::memcpy(buffer, data_ + offset, length);
    }

private:
    const std::uint8_t* data_;
};

void walk(tvn::FilesystemReader& reader, const tvn::ImageFile& dir, int depth, int& budget) {
    if (depth > 8 || budget <= 0) return;
    for (const auto& child : reader.list(dir)) {
        if (--budget <= 0) return;
        try {
            if (child.directory) {
                walk(reader, child, depth + 1, budget);
            } else if (child.unsupportedReason.empty()) {
                (void)reader.layout(child);
            }
        } catch (const tvn::ToolError&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemorySource source(data, size);
    tvn::ImageVolume volume;
    volume.length = size;
    try {
        tvn::ExtReader reader(source, volume);
        int budget = 2000;
        walk(reader, reader.find(""), 0, budget);
        (void)reader.allocatedRanges();
    } catch (const tvn::ToolError&) {
    }
    return 0;
}
