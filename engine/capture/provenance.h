#pragma once

#include <filesystem>

namespace tvn {

// Two small services of a capture: the user's evidence folder copied into the
// archive, and the folder that ships the recovery guide beside the engine.

// Copies every regular file below provenanceFolder into
// archiveDirectory/provenance, keeping relative paths and never overwriting, and
// logs the count. The folder is read with the invoking user's rights when the
// engine runs as root. Refuses a folder that is or contains a link, that is not a
// folder, that overlaps the archive directory, or that holds no file; files copied
// before a failure stay. Throws ToolError.
void copyProvenanceFolder(const std::filesystem::path& archiveDirectory,
                          const std::filesystem::path& provenanceFolder);

// The folder holding RECOVERY.md: the executable's folder or one of its five
// nearest ancestors, else the executable's folder, else the current directory
// when the executable's folder is unknown. Never throws.
std::filesystem::path findToolRoot();
// The same search from a given executable folder (empty: the current directory).
std::filesystem::path findToolRootFrom(const std::filesystem::path& executableFolder);

}  // namespace tvn
