/*
 * Builds the text of an archive's summary by appending to one string, section after section, in a
 * fixed order from what the archive is down to the notes. Values come from the manifest alone; the
 * writer at the end looks in the folder once, to learn whether the specifications are there, then
 * hands the finished text to an atomic write. Absent values either print a placeholder or take
 * their line, clause or whole section with them, so most appends sit behind an emptiness test. The
 * sentence builders in the summary namespace return fragments without indentation or line feed,
 * which the renderer adds.
 */
#include "verify/summary_text.h"

#include <cstdint>

#include "archive/recovery_docs.h"
#include "sources/consistency_mode.h"
#include "util/durable.h"
#include "util/text.h"

namespace tvn {
namespace {

// Lives at namespace scope because orNotRecorded returns a reference to it; a local string would
// be gone by the time the caller used it.
const std::string kNotRecorded = "(not recorded)";

// Returns either the argument itself or the constant, so the argument must outlive the use of the
// result. The callers pass manifest fields, which do.
const std::string& orNotRecorded(const std::string& value) { return value.empty() ? kNotRecorded : value; }

// The word brings its own leading space, and every count but 1 takes the suffix, zero included:
// (1, " pass", "es") gives "1 pass" and (0, " pass", "es") gives "0 passes".
std::string plural(std::uint64_t count, const char* word, const char* suffix) {
    return std::to_string(count) + word + (count == 1 ? "" : suffix);
}

// The container line's items, present ones only, in their fixed order.
std::string containerMetadata(const ArchiveManifest& m) {
    // Each item carries its separator in front: a space for the first, since the caller joins the
    // result straight onto "Container metadata:", and a comma for the rest. Creator X with case 7
    // gives " creator X, case 7". An empty result tells the caller to drop the line.
    std::string items;
    auto add = [&](const std::string& label, const std::string& value) {
        if (value.empty()) return;
        items += items.empty() ? " " : ", ";
        items += label + " " + value;
    };
    add("creator", m.creator);
    add(m.container_format == "e01" ? "set GUID" : "disk UUID", m.disk_uuid);
    // Zero has to be tested here, because add() only drops empty strings and would print "0 B".
    if (m.physical_sector_size != 0)
        add("physical sector size", std::to_string(m.physical_sector_size) + " B");
    add("case", m.case_number);
    add("evidence", m.evidence_number);
    add("examiner", m.examiner);
    add("description", m.description);
    add("acquired", m.acquired_date);
    // A declared hash stays the container's claim; what the import found is said beside it.
    auto declared = [&](const std::string& name, const std::string& value, const std::string& check,
                        const std::string& computed) {
        // Any check value other than these two, an empty one included, reads as unverified. The
        // declared hash is what add() tests, so without one the item disappears whatever the check
        // says.
        if (check == "match")
            add("container-declared " + name + " (matches the imported data)", value);
        else if (check == "mismatch")
            add("container-declared " + name + " (MISMATCH: the imported data hashes to " + computed + ")",
                value);
        else
            add("container-declared " + name + " (unverified)", value);
    };
    declared("MD5", m.source_md5, m.source_md5_check, m.source_md5_computed);
    declared("SHA-1", m.source_sha1, m.source_sha1_check, m.source_sha1_computed);
    return items;
}

// Call this only with at least one snapshot: an empty list sets no flag and would still reach the
// last branch, which speaks of recorded volumes.
void appendSnapshotLines(const ArchiveManifest& m, std::string& out) {
    bool shadowCopy = false;
    bool directRead = false;
    bool bitLockerRaw = false;
    bool bitLockerUnlocked = false;
    // Flags gather over all volumes and are never cleared, so one volume of a kind is enough. Any
    // source other than "shadow-copy" counts as a direct read.
    for (const auto& snapshot : m.consistency_snapshots) {
        (snapshot.source == "shadow-copy" ? shadowCopy : directRead) = true;
        // Only "raw" selects the raw sentence; an encrypted volume read from a shadow copy
        // therefore counts as unlocked. With volumes of both kinds, both sentences are printed
        // below.
        if (snapshot.bitlocker) (snapshot.source == "raw" ? bitLockerRaw : bitLockerUnlocked) = true;
    }
    // The unmixed case must come first, since the next test looks at shadowCopy alone and relies
    // on directRead being true by then.
    if (shadowCopy && !directRead) {
        out += "  " + snapshotConsistencySentence() + "\n";
    } else if (shadowCopy) {
        out +=
            "  Volume snapshots: some volumes were read from shadow copies and others directly from the "
            "disk; "
            "see manifest.toml for each volume.\n";
    } else {
        out +=
            "  Volume snapshots: no shadow copy was used; recorded volumes were read directly from the "
            "disk.\n";
    }
    if (bitLockerRaw) out += "  " + bitLockerReadSentence(false) + "\n";
    if (bitLockerUnlocked) out += "  " + bitLockerReadSentence(true) + "\n";
}

}  // namespace

namespace summary {

// The two ends are copied as text and tested only for being empty; they are not parsed or
// compared.
std::string inUse(const ArchiveManifest& m) {
    const auto& from = m.provenance.in_use_from;
    const auto& to = m.provenance.in_use_to;
    if (!from.empty() && !to.empty()) return "from " + from + " to " + to;
    if (!from.empty()) return "from " + from;
    if (!to.empty()) return "until " + to;
    return {};
}

std::string unreadableSentence(const ArchiveManifest& m) {
    if (m.read_errors.empty()) return "None: every sector of the drive was read.";
    // Lengths are added in bytes: two regions of 4096 bytes each give "2 regions" and "(8192
    // bytes)".
    std::uint64_t total = 0;
    for (const auto& region : m.read_errors) total += region.length;
    return plural(m.read_errors.size(), " region", "s") + ", " + humanSize(total) + " (" +
           std::to_string(total) + " bytes) in all, archived as zeros and listed in manifest.toml.";
}

std::string par2Sentence(const ArchiveManifest& m) {
    // Three states: no value, true and false. The empty case has to be settled before the
    // dereference below, which is undefined on an empty optional.
    if (!m.par2_generated.has_value())
        return "not recorded by the capture (an older archive; look for recovery/ or .par2 files)";
    if (*m.par2_generated)
        return "generated at " + std::to_string(m.par2_redundancy_percent) + "% redundancy";
    return "not built during the capture. It can be added afterwards with tolvane-cli build-recovery, which "
           "puts "
           ".par2 files beside each chunk; build-recovery --status says how many chunks have it";
}

}  // namespace summary

std::string renderArchiveSummaryText(const ArchiveManifest& m, FormatSpecifications specs) {
    // Only this exact kind selects the image wording; any other value, an empty one included, is
    // described as a drive.
    const bool imageFile = m.source_kind == "image-file";
    std::string out;
    const std::string title = "TOLVANE ARCHIVE SUMMARY";
    // The underline takes its length from the title, 23 characters here, so the two stay equal if
    // the title changes.
    out += title + "\n" + std::string(title.size(), '=') + "\n\n";

    out += "What this is\n";
    if (imageFile) {
        out += "  This archive was made from an image file, not from the drive.\n";
        out += "  The image: " + m.source_image_path;
        if (!m.container_format.empty()) out += " (" + m.container_format + ")";
        if (!m.map_file.empty())
            out += " (its rescue map, " + m.map_file + ", supplied the unreadable regions below)";
        out += "\n";
        const std::string metadata = containerMetadata(m);
        if (!metadata.empty()) out += "  Container metadata:" + metadata + "\n";
    }
    // Each of the three openings stops after "made " so that the date and machine below complete
    // the sentence. The word "complete" is used only for a drive with no recorded read errors.
    if (imageFile) {
        out += "  A sector-by-sector archive imported from an image file, made ";
    } else if (m.read_errors.empty()) {
        out += "  A complete, sector-by-sector copy of a drive, made ";
    } else {
        out += "  A sector-by-sector copy of a drive (with recorded unreadable regions), made ";
    }
    out += m.capture_date_utc + " on " + orNotRecorded(m.machine);
    if (!m.host_os.empty()) out += " (" + m.host_os + ")";
    out += "\n  with " + m.tool_name + " " + m.tool_version + ".\n";
    if (!m.label.empty()) out += "  Label: " + m.label + "\n";
    if (!m.archive_id.empty()) out += "  Capture id: " + m.archive_id + "\n";
    out += "\n";

    const auto& p = m.provenance;
    const std::string period = summary::inUse(m);
    // The heading is printed only when at least one of the six fields is filled, so it never
    // stands without a line under it. One end of the period is enough, as inUse then returns a
    // one-sided text.
    if (!p.owner.empty() || !p.computer.empty() || !p.in_use_from.empty() || !p.in_use_to.empty() ||
        !p.why_archived.empty() || !p.contents_summary.empty()) {
        out += "Whose drive, and why it was kept\n";
        if (!p.owner.empty()) out += "  Owner: " + p.owner + "\n";
        if (!p.computer.empty()) out += "  Computer: " + p.computer + "\n";
        if (!period.empty()) out += "  In use: " + period + "\n";
        if (!p.why_archived.empty()) out += "  Why kept: " + p.why_archived + "\n";
        if (!p.contents_summary.empty()) out += "  Contents: " + p.contents_summary + "\n";
        out += "\n";
    }

    out += "The drive\n";
    out += "  Model: " + orNotRecorded(m.model) + "\n";
    out += "  Serial: " + orNotRecorded(m.serial) + "\n";
    out += "  Bus: " + orNotRecorded(m.bus_type) + "\n";
    // The readable size is followed by the exact byte count, which is the figure to compare with
    // other tools.
    out += "  Size: " + humanSize(m.size_bytes) + " (" + std::to_string(m.size_bytes) + " bytes, " +
           std::to_string(m.sector_size) + "-byte sectors)\n\n";

    out += "What was captured\n";
    out += "  Raw image: " + humanSize(m.raw_image_size) + " (" + std::to_string(m.raw_image_size) +
           " bytes) in " + plural(m.chunks.size(), " piece", "s") + ", compressed with " + m.compression +
           " level " + std::to_string(m.compression_level) + ".\n";
    out += "  Unreadable regions: " + summary::unreadableSentence(m) + "\n";
    if (!m.affected_files.empty())
        out += "  Files overlapping unreadable regions: " + plural(m.affected_files.size(), " file", "s") +
               " (listed in manifest.toml)\n";
    // Empty, "off" and "none" all mean there is nothing to tell, and the counters are then left
    // out too.
    if (!m.rescue_mode.empty() && m.rescue_mode != "off" && m.rescue_mode != "none")
        out += "  Rescue reads: " + m.rescue_mode + " mode, " + plural(m.rescue_passes, " pass", "es") +
               ", " + humanSize(m.rescue_recovered_bytes) + " recovered on retry, " +
               humanSize(m.rescue_final_bad_bytes) + " never read.\n";
    if (!m.consistency_result.empty()) out += "  Source consistency: " + m.consistency_result + "\n";
    // This guard keeps the precondition of appendSnapshotLines.
    if (!m.consistency_snapshots.empty()) appendSnapshotLines(m, out);
    if (!m.source_health_assessment.empty())
        out += "  Drive health at capture: " + m.source_health_assessment + " (see drive-health.toml)\n";
    out += "\n";

    out += "Hashes\n";
    out += "  Raw image SHA-256: " + orNotRecorded(m.raw_image_sha256) + "\n";
    out += "  Every file in this folder is listed with its SHA-256 in MANIFEST.sha256.\n";
    out += "  PAR2 recovery data: " + summary::par2Sentence(m) + "\n";
    // The scheme alone decides between yes and no. The line repeats what the manifest records; no
    // signature is checked here.
    if (!m.signature_scheme.empty()) {
        out += "  Manifest signed: yes, fingerprint " + m.signature_signer_fingerprint + " (" +
               m.signature_file + ")\n";
    } else {
        out += "  Manifest signed: no\n";
    }
    out += "\n";

    out += "How to read it\n";
    out += "  RECOVERY.md in this folder explains, step by step, how to check and\n";
    out += "  reassemble this archive with ordinary tools (zstd, sha256sum, par2),\n";
    // The comparison binds tighter than the conditional, and the assignment comes last, so exactly
    // one of the two endings is appended.
    out += specs == FormatSpecifications::inArchive
               ? "  with or without Tolvane. The format specifications are in specs/.\n"
               : "  with or without Tolvane.\n";
    // Only the first line of the notes gets the two-space indent; line feeds inside them are kept
    // as they are.
    if (!m.notes.empty()) out += "\nNotes\n  " + m.notes + "\n";
    return out;
}

void writeArchiveSummary(const std::filesystem::path& archiveDirectory, const ArchiveManifest& manifest) {
    // The folder is examined at the moment of the call, so specifications added later are not
    // mentioned until the summary is written again.
    const FormatSpecifications specs = holdsFormatSpecifications(archiveDirectory)
                                           ? FormatSpecifications::inArchive
                                           : FormatSpecifications::missing;
    // The text is fully rendered before the write starts, so a failure while rendering leaves the
    // existing file untouched.
    writeFileAtomically(archiveDirectory / kArchiveSummaryFilename, renderArchiveSummaryText(manifest, specs),
                        "archive summary");
}

}  // namespace tvn
