// libFuzzer target over the app's porcelain line parser: any bytes must become
// an event (malformed at worst) without a crash, and the raw object of a parsed
// event must keep its event name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/cli_event.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const tolvane::CliEvent event = tolvane::CliEvent::tryParse(line);
    if (const auto* unknown = event.as<tolvane::UnknownEvent>()) {
        if (unknown->raw.string("e") != unknown->type) __builtin_trap();
    }
    if (const auto* malformed = event.as<tolvane::MalformedLine>()) {
        if (malformed->line != line) __builtin_trap();
    }
    return 0;
}
