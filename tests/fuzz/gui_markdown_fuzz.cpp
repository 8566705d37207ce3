// libFuzzer target over the app's Markdown subset parser: any bytes as a help
// document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/markdown_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tolvane::MarkdownParser::parse(text);
    (void)tolvane::MarkdownParser::parseInline(text);
    return 0;
}
