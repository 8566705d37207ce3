#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane {

// One choice of a capture mode picker: the engine's spelling and the words
// the wizard shows around it.
struct ArchiveOptionChoice {
    std::string value;  // written after --rescue or --consistency
    std::string label;
    std::string whenToUse;
    std::string tradeoff;
    bool isRecommended = false;

    const std::string& id() const { return value; }
    // The label, followed by " (recommended default)" for the recommended entry.
    std::string displayLabel() const;

    bool operator==(const ArchiveOptionChoice&) const = default;
};

// The two mode pickers of the capture wizard. Each list is built once, on
// first use (thread-safe), and never changes; its first entry is the default.
namespace ArchiveOptionCatalog {
const std::vector<ArchiveOptionChoice>& rescueModes();
const std::vector<ArchiveOptionChoice>& consistencyModes();
}  // namespace ArchiveOptionCatalog

// Bounds, fixed explanations and the space estimate of a capture.
namespace ArchivePlanning {

inline constexpr int maxPar2Redundancy = 100;
extern const char* const captureScopeExplanation;
extern const char* const driveHealthGuidance;

// The percentage clamped to 1 through 100.
int normalizePar2Redundancy(int percent);
// The guidance beside the percentage stepper, for the percentage as given (not clamped).
std::string recoveryDataGuidance(int par2Redundancy);
// An upper bound of the space a capture of rawBytes may take, assuming
// nothing compresses, with recovery data at the clamped percentage.
std::string buildEstimateText(std::uint64_t rawBytes, int par2Redundancy);

}  // namespace ArchivePlanning

// What a drive inspection reads, in three paragraphs.
namespace InspectionPlan {
std::string buildText(int spotChecks, bool readTail);
}

}  // namespace tolvane
