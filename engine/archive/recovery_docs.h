#pragma once

#include <filesystem>
#include <string_view>

namespace tvn {

// The texts that let someone recover an archive without this engine. Both are
// compiled in, so every archive carries the guide of the engine version that wrote
// it; the rewrite guard restores damaged copies from the same bytes.

// README.txt: a short ASCII introduction to the archive directory.
extern const std::string_view kArchiveReadme;

namespace embedded {
// RECOVERY.md: the full recovery and format reference (built from the RECOVERY.md
// shipped at the tool root, so the shipped copy and this text are the same bytes).
extern const std::string_view kRecoveryGuide;
}  // namespace embedded

// Writes README.txt, RECOVERY.md and the specs folder into the archive directory.
// The tool root's RECOVERY.md is used only when it is byte-identical to the built-in
// guide; otherwise the built-in guide is written, with a warning. Throws ToolError
// when README.txt or the guide cannot be written.
void writeRecoveryDocs(const std::filesystem::path& archiveDirectory, const std::filesystem::path& toolRoot);

// Copies every regular file of toolRoot/specs into archiveDirectory/specs, overwriting
// older copies. Problems are logged as warnings, never thrown: the archive is complete
// without the copies.
void writeFormatSpecifications(const std::filesystem::path& archiveDirectory,
                               const std::filesystem::path& toolRoot);

// True when archiveDirectory/specs is a folder (not a link) holding at least one
// regular file: what the texts that point a reader to specs/ may claim.
bool holdsFormatSpecifications(const std::filesystem::path& archiveDirectory);

}  // namespace tvn
