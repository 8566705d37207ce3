#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "archive/capture_journal.h"
#include "archive/manifest.h"
#include "archive/zstd_encoder.h"
#include "sources/consistency_mode.h"
#include "sources/drive_info.h"

namespace tvn {

// The settings of the archive and resume commands, their range checks, and the
// form in which a capture journal keeps them for a resume.

// Multi-pass rescue reading of unreadable stretches.
enum class RescueMode {
    none = 0,      // standard acquisition
    gentle = 1,    // block pass, retry pass, one reverse sector pass
    thorough = 2,  // block pass, retry pass, reverse, forward and reverse sector passes
};

// "gentle", "thorough"; "none" for anything else.
std::string rescueModeName(RescueMode mode);
// Exact and case-sensitive: "none" and "off", "gentle", "thorough" and
// "aggressive". Otherwise ToolError "unknown rescue mode '<text>' (expected none,
// gentle, or thorough)".
RescueMode parseRescueMode(std::string_view text);

inline constexpr std::uint64_t kDefaultChunkSizeBytes = 4294967296;  // 4 GiB
inline constexpr std::uint64_t kDefaultFrameSpanBytes = 268435456;   // 256 MiB
inline constexpr int kMaxZstdThreads = 64;
inline constexpr int kMaxZstdLevel = 22;

// The options of a capture; a plain value the capture copies whole.
struct ArchiveOptions {
    int driveNumber = -1;                       // --drive; -1 = none
    std::filesystem::path outputDirectory;      // --out: where the archive directory is created
    std::string label;                          // --label
    std::string notes;                          // --notes
    ArchiveManifest::Provenance provenance;     // --owner, --computer, --in-use-from, ...
    std::filesystem::path provenanceDirectory;  // --provenance-dir: copied in as provenance/
    int zstdLevel = 0;                          // 1 to 22; 0 = level 12
    int zstdThreads = 0;                        // 0 = the encoder's default worker count
    LongDistanceMode longDistanceMode = LongDistanceMode::automatic;
    std::uint64_t chunkSizeBytes = kDefaultChunkSizeBytes;  // raw bytes per chunk file
    std::uint64_t frameSpanBytes = kDefaultFrameSpanBytes;  // raw bytes per frame; 0 = one per chunk
    int par2RedundancyPercent = 100;
    bool skipPar2 = false;  // build recovery data later with build-recovery
    bool skipVerify = false;
    bool allowSystemDrive = false;
    bool allowDestinationOnSource = false;
    bool allowLowSpace = false;
    RescueMode rescueMode = RescueMode::none;
    bool allocationPriority = false;  // allocated regions first, then the whole source
    int maxConsecutiveFailures = 8;   // whole failed blocks in a row before stopping; 0 = never
    SourceConsistencyMode consistencyMode = SourceConsistencyMode::strict;
    bool snapshotUnlockedBitlocker = false;
    bool skipDriveHealth = false;
    std::filesystem::path sourceImage;  // --from-image: import this file instead of a drive
    std::filesystem::path mapFile;      // --map: its GNU ddrescue map
    std::string signer;                 // certificate fingerprint that signs manifest.toml
};

// The options of a resume.
struct ResumeOptions {
    std::filesystem::path archiveDirectory;
    int driveNumber = -1;  // narrows the source after a reconnect; -1 = none
    bool allowSourceMismatch = false;
    std::string signer;          // replaces the journal's signer when not empty
    std::string retryArchiveId;  // a failed capture to retry; empty = ordinary resume
};

// Range checks that need no drive or file; throws ToolError with the first
// failed check's message.
void validateArchiveOptions(const ArchiveOptions& options);

// Records the options in a new journal: its [options] section, the mode of
// [rescue] and the requested mode of [consistency]. source is the drive record
// being captured; for an image file its path, map file name and container facts
// are kept too.
void recordArchiveOptions(const ArchiveOptions& options, const DriveInfo& source, CaptureJournal& journal);

// Rebuilds the options of a capture from its journal (the drive number from
// [source]). What the journal does not keep (output and provenance folders, the
// destination overrides, the map file) stays at its default. Throws ToolError
// for a stored rescue or consistency mode that does not parse.
ArchiveOptions archiveOptionsFromJournal(const CaptureJournal& journal);

}  // namespace tvn
