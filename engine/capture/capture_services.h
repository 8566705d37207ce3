#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/manifest.h"
#include "archive/sha256_inventory.h"

namespace tvn {

// What a capture needs of the layers beside it (verification, the summary text,
// the image catalogue), handed in by the command line, which links them all.

// The counts a verify reports for the capture's log line.
struct CaptureVerifyCounts {
    std::uint64_t filesHashed = 0;
    std::uint64_t par2Sets = 0;
    std::uint64_t par2Healthy = 0;
};

// What a catalogue refresh reports.
struct CatalogRefreshResult {
    std::uint64_t entries = 0;
    bool partial = false;                  // some metadata could not be read
    std::vector<std::string> filesystems;  // each volume's reader name or probe text
};

// Installs a catalogue already built; throws what the installation throws.
using CatalogInstall = std::function<CatalogRefreshResult()>;

struct CaptureServices {
    // Verifies the archive without the full-image hash; throws ToolError at the
    // first failed check. What the capture's own earlier pass found (files
    // matching, recovery sets intact), and is still as that pass read it, need
    // not be read again. Required
    // unless the capture skips verify.
    std::function<CaptureVerifyCounts(const std::filesystem::path& archiveDirectory,
                                      const CheckedArchive& alreadyChecked)>
        verify;
    // Writes SUMMARY.txt from the manifest read back from disk. Required.
    std::function<void(const std::filesystem::path& archiveDirectory, const ArchiveManifest& manifest)>
        writeSummary;
    // Builds the image file catalogue through the engine at enginePath, reading
    // the archive only (its manifest and chunks), and returns the step that
    // installs it: image-files.tsv with its MANIFEST.sha256 line. The capture
    // runs the first half beside its recovery data and the second at its
    // catalogue phase. Empty while this build has no image catalogue: the capture
    // then records the catalogue as unavailable, as it does for any failure.
    std::function<CatalogInstall(const std::filesystem::path& archiveDirectory,
                                 const std::filesystem::path& enginePath)>
        buildCatalog;
    // The engine executable the capture starts as its allocation worker; empty
    // means tolvane-cli beside the running program.
    std::filesystem::path enginePath;
    // Tests only: called at named points of a capture, so a test can stop the
    // process exactly there: "read" before each source read, allocation-priority
    // copies included (value: the source position), "chunk-renamed" and
    // "chunk-committed" around a chunk's journal checkpoint (value: the chunk
    // number), "phase:<name>" as each finalisation phase starts, and
    // "inventory-written", "journal-unlisted" and "journal-removed" as the
    // finished capture's journal is retired.
    std::function<void(std::string_view point, std::uint64_t value)> faultPoint;
};

}  // namespace tvn
