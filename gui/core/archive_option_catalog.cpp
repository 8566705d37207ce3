/*
 * Supplies the wording and arithmetic around a capture or a drive inspection: the mode choices,
 * fixed explanations, a space estimate and a description of what an inspection reads. The mode
 * lists and explanations are constant, and the other texts are built from their arguments alone,
 * so calls may come in any order. The value of a choice is the spelling that goes to the engine,
 * while its remaining strings are for display. Percentages are clamped for the estimate but not
 * for the guidance text.
 */
#include "core/archive_option_catalog.h"

#include <algorithm>

#include "core/byte_format.h"

namespace tolvane {

std::string ArchiveOptionChoice::displayLabel() const {
    return isRecommended ? label + " (recommended default)" : label;
}

namespace ArchiveOptionCatalog {

// The reference stays valid for the rest of the program, as the list is a function-local static.
// "none" must keep its spelling: build() compares against it to leave out --rescue, and it is also
// the initial rescueMode in ArchiveCommandOptions.
const std::vector<ArchiveOptionChoice>& rescueModes() {
    static const std::vector<ArchiveOptionChoice> modes = {
        {"none", "Normal read", "Use when the drive is healthy and reads normally.",
         "Reads each area once. This is fastest and puts the least extra read load on the drive; unreadable "
         "areas are recorded without retry passes.",
         true},
        {"gentle", "Gentle retries", "Use when the drive is slow, disconnecting, or reporting read errors.",
         "Retries failed areas with smaller reads and one reverse sector pass. It may recover more data, but "
         "takes longer and performs more reads.",
         false},
        {"thorough", "Thorough retries",
         "Use when gentle retries left important unreadable areas and no better source copy exists.",
         "Adds three alternating sector passes. This can take much longer and may add stress to a "
         "mechanically "
         "failing drive.",
         false},
    };
    return modes;
}

// "strict" is likewise the value for which build() writes no --consistency. "live" is what build()
// substitutes for a system drive, whichever entry was picked here.
const std::vector<ArchiveOptionChoice>& consistencyModes() {
    static const std::vector<ArchiveOptionChoice> modes = {
        {"strict", "Unmount source volumes during capture",
         "Use for an external drive that can remain unavailable until capture finishes.",
         "Prevents programs from changing files mid-copy. Its volumes disappear from the file manager "
         "temporarily, and open files can prevent capture from starting.",
         true},
        {"best-effort", "Try to unmount; continue if a volume is busy",
         "Use when you cannot close every program but still want Tolvane to unmount what it can.",
         "Any volume that cannot be unmounted stays live. The archive records the failure, but files "
         "changing "
         "during capture may be inconsistent.",
         false},
        {"live", "Copy while the source remains in use",
         "Required for the startup disk; otherwise use only when the source cannot be taken offline.",
         "Programs can change files while they are copied, so related files may represent different moments "
         "in time.",
         false},
    };
    return modes;
}

}  // namespace ArchiveOptionCatalog

namespace ArchivePlanning {

// Adjacent literals are joined with nothing between them, so each piece must carry its own space
// at the break.
const char* const captureScopeExplanation =
    "Tolvane reads every sector, including unused space. Zero-filled unused space usually compresses to very "
    "little, but old or nonzero data there may not. This complete-drive scope is fixed; Tolvane does not "
    "offer "
    "a files-only mode.";

const char* const driveHealthGuidance =
    "Keep this on to record available SMART or NVMe health information with the archive. Turn it off only "
    "when a failing drive hangs or disconnects during health queries.";

// Out-of-range input moves to the nearest bound: 0 and negatives become 1, and 150 becomes 100.
int normalizePar2Redundancy(int percent) { return std::clamp(percent, 1, maxPar2Redundancy); }

// The number is printed as passed, so a caller wanting it to agree with buildEstimateText() has to
// normalize it first. The later "Keep 100%" is fixed text and does not follow the argument.
std::string recoveryDataGuidance(int par2Redundancy) {
    const std::string p = std::to_string(par2Redundancy);
    return p + "% recovery protection can repair roughly that " +
           "share of missing or damaged archive pieces and may add up to " + p +
           "% to the compressed image size. Keep 100% when " +
           "this may be the only surviving copy; use less only when you keep " + "another verified copy.";
}

std::string buildEstimateText(std::uint64_t rawBytes, int par2Redundancy) {
    // Clamping must precede the cast, since a negative percentage would turn into a huge unsigned
    // number. With c at most 100, the allowance below can't exceed rawBytes. For 1050 bytes at
    // 33%, it is 10 * 33 + (50 * 33) / 100 = 330 + 16 = 346, making the total 1396.
    const auto c = static_cast<std::uint64_t>(normalizePar2Redundancy(par2Redundancy));
    // R × c / 100 rounded down, without overflowing for any R.
    const std::uint64_t allowance = (rawBytes / 100) * c + ((rawBytes % 100) * c) / 100;
    // A total past 2^64 - 1 stays at the largest count instead of wrapping to a small one.
    const std::uint64_t total = rawBytes > UINT64_MAX - allowance ? UINT64_MAX : rawBytes + allowance;
    // Prints the clamped percentage, so the sentence matches the allowance beside it even when the
    // argument was out of range.
    return "Planning maximum: " + ByteFormat::human(total) + ". " + "Drive image before compression: up to " +
           ByteFormat::human(rawBytes) + ". " + "Recovery protection at " + std::to_string(c) + "%: up to " +
           ByteFormat::human(allowance) + ". This assumes nothing " +
           "compresses. The finished archive is often smaller, but old " +
           "or nonzero data in unused space and photos or video may " +
           "compress poorly. Leave a little additional free space for " +
           "archive records and filesystem overhead.";
}

}  // namespace ArchivePlanning

namespace InspectionPlan {

// Builds three paragraphs separated by blank lines: the head, which is mentioned for any
// arguments, then the spot checks, then the tail. Each variant also says what the inspection can't
// prove, so a blank result isn't read as a blank drive.
std::string buildText(int spotChecks, bool readTail) {
    std::string text =
        "Tolvane always reads the first 128 KiB. This area contains the primary partition table and many "
        "common whole-drive filesystem signatures.\n\n";
    // A negative count is treated as zero and gets the "No additional samples" text.
    const int n = std::max(spotChecks, 0);
    // One sample has its own wording because it is read near the middle, while several are
    // described as evenly spaced; a count of 5 starts with "5 additional 128 KiB samples". No
    // upper limit is applied to the count here.
    if (n == 1) {
        text +=
            "One additional 128 KiB sample will be read near the middle of the drive. A non-zero result "
            "proves that data exists at that location, but a zero-filled sample does not prove the rest of "
            "the drive is blank.";
    } else if (n > 1) {
        text += std::to_string(n) + " additional 128 KiB samples will be spaced " +
                "evenly across the drive. They can reveal non-zero data at " +
                "the sampled locations, but even entirely zero-filled " +
                "samples do not prove that unsampled areas are blank.";
    } else {
        text +=
            "No additional samples are selected. This inspection will not check for data beyond the drive "
            "head.";
    }
    text += "\n\n";
    // Both outcomes produce a paragraph, so turning the tail read off states what goes unchecked
    // instead of dropping the subject.
    text += readTail
                ? "The final 1 MiB will also be read. This covers the disk-end area where backup GPT data "
                  "may be stored and scans it for Windows dynamic-disk metadata. The report does not "
                  "validate a backup GPT."
                : "The final 1 MiB will not be read. The backup-GPT area will not be covered, and Windows "
                  "dynamic-disk metadata near the end will not be scanned.";
    return text;
}

}  // namespace InspectionPlan
}  // namespace tolvane
