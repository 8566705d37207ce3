#pragma once

namespace tvn {

inline constexpr const char* kToolName = "tolvane-cli";
inline constexpr const char* kToolVersion = "2.5.1";
// The product's web site, scheme and host: where the update feed lives, and the
// address recovery files and bags name as their maker's. The build names the host
// (a placeholder under the reserved .invalid domain unless configured).
extern const char kProductWebSite[];

}  // namespace tvn
