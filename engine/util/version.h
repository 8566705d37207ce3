#pragma once

namespace tvn {

inline constexpr const char* kToolName = "tolvane-cli";
inline constexpr const char* kToolVersion = "2.5.1";

}  // namespace tvn
