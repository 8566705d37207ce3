#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace tolvane::RecordFiles {

// JSON nested deeper than this is refused: the app's own files nest three levels.
inline constexpr int kMaxJsonDepth = 64;

// Parses JSON text, refusing nesting deeper than kMaxJsonDepth. Throws
// nlohmann::json::exception (parse_error) for malformed text or too deep nesting.
nlohmann::json parseJson(std::string_view text);

// Reads at most maxBytes bytes of a file. Throws std::system_error when it
// cannot be opened or read (a folder included).
std::string readPrefix(const std::filesystem::path& path, std::size_t maxBytes);

// Writes bytes to a new file beside target, synced, then renames it to
// target. Throws std::system_error; on failure nothing is left behind and an
// existing target is unchanged.
void writeAtomically(const std::filesystem::path& target, std::string_view bytes);

// A std::system_error for errno; what() reads "<what>: <system text>".
std::system_error systemError(int error, const std::string& what);

}  // namespace tolvane::RecordFiles
