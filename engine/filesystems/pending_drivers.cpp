#include "filesystems/drivers.h"

namespace tvn {

// Families whose reader is not built yet: they answer no probe and open nothing,
// so their volumes are listed as unsupported. A reader's folder replaces its line.
namespace {
std::string probeNothing(ImageSource&, std::uint64_t, std::uint64_t) { return {}; }
}  // namespace

#define TVN_PENDING_DRIVER(function, ...)                                              \
    const FilesystemDriver& function() {                                               \
        static const FilesystemDriver driver{.names = {__VA_ARGS__}, .probe = probeNothing}; \
        return driver;                                                                 \
    }

TVN_PENDING_DRIVER(btrfsDriver, "Btrfs")

#undef TVN_PENDING_DRIVER

}  // namespace tvn
