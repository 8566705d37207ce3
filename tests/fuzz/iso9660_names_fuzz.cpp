// libFuzzer target over the ISO 9660 name check: the input is a flag byte (bit
// 0: the first name is a Rock Ridge name, else an ISO 9660 identifier), then
// that name and the Joliet name, split at the first zero byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "filesystems/iso9660/iso9660_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view names(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t split = names.find('\0');
    const std::string_view other = names.substr(0, split);
    const std::string_view joliet =
        split == std::string_view::npos ? std::string_view{} : names.substr(split + 1);
    static_cast<void>(tvn::iso9660::namesAgree(other, (data[0] & 1) != 0, joliet));
    return 0;
}
