// libFuzzer target: the files.sha256 reader and its line form. The input is
// the inventory's bytes; every input must end in a list or a ToolError.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archive/file_inventory.h"
#include "library/file_catalog.h"
#include "util/errors.h"
#include "util/file_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tvn::FileDescriptor fd(::memfd_create("files.sha256", MFD_CLOEXEC));
    if (!fd.isOpen()) return 0;
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd.get(), data + done, size - done);
        if (n <= 0) return 0;
        done += static_cast<std::size_t>(n);
    }
    try {
        tvn::detail::visitFileInventory(
            fd.get(), "files.sha256", [](const tvn::FileInventoryEntryView& entry) {
                // What the reader accepts, the writer writes back in a form it reads the same.
                const std::string line = tvn::formatFileInventoryLine(entry.sha256, entry.path);
                const auto parsed =
                    tvn::parseFileInventoryLine(std::string_view(line).substr(0, line.size() - 1));
                if (!parsed || parsed->path != entry.path) __builtin_trap();
            });
    } catch (const tvn::ToolError&) {
    }
    (void)tvn::parseFileInventoryLine(text);
    return 0;
}
