#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tvn {

// A completed archive packed as a BagIt 1.0 bag (SHA-256 manifests, UTF-8 tag
// files) for repositories that ingest and check it with their own tools.

struct BagExportResult {
    std::filesystem::path bagDirectory;
    std::uint64_t payloadFiles = 0;
    std::uint64_t payloadBytes = 0;
    // Links in the archive that were not copied, each "path: reason": a link that
    // leaves the archive folder, a link to a directory, a dangling link.
    std::vector<std::string> skippedLinks;
    // Special files (named pipes, device nodes, sockets) that an archive never
    // holds, each "path: what it is, not a file"; logged as warnings as found.
    std::vector<std::string> skippedSpecialFiles;
};

// Copies every regular file of the archive under bag/data and writes the payload
// manifest, bagit.txt, bag-info.txt and the tag manifest (last: the bag is
// complete once it exists). A link is followed only when it resolves to a regular
// file inside the archive folder. The bag folder is made in its parent and held
// from then on: every file of the bag is written through it, and a folder
// swapped in under its name is never written into. Throws ToolError ("not a
// completed archive (no manifest.toml): ", "bag directory already exists: ",
// "cannot open the bag folder ...", "stopped: ... no longer leads to the bag
// folder this command made ...", copy and write failures) and CancelledError; a
// partly written bag stays on disk. A root run reads the archive and writes the
// bag with the invoking user's rights.
BagExportResult exportBag(const std::filesystem::path& archiveDirectory,
                          const std::filesystem::path& bagDirectory);

namespace bagit {
// The payload path as a manifest writes it: '%' as %25, CR as %0D, LF as %0A.
std::string encodeManifestPath(const std::string& path);
}  // namespace bagit

}  // namespace tvn
