# Writes a C++ source that defines `tvn::<NAMESPACE>::<SYMBOL>` (a std::string_view)
# holding the bytes of INPUT exactly. Run with cmake -P at build time.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _hex_length)
math(EXPR _size "${_hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
string(REGEX REPLACE "(([^,]*,){24})" "\\1\n" _bytes "${_bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.
#include <string_view>

namespace tvn::${NAMESPACE} {
namespace {
const char kBytes[${_size} + 1] = {
${_bytes}
'\\0'};
}  // namespace
extern const std::string_view ${SYMBOL};
const std::string_view ${SYMBOL}{kBytes, ${_size}};
}  // namespace tvn::${NAMESPACE}
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
