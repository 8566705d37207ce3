/*
 * Reports what an archive directory says about itself without changing it. The command reads two
 * status fields, then looks for a manifest, which marks a finished archive, or else a capture
 * journal, which marks one that can be resumed, and hands the fields to the matching report. Each
 * report sums up its chunk records and writes either one porcelain result event or key=value
 * lines. The two events share many keys, but some are filled from different sources, so a change
 * to one should be compared with the other.
 */
#include "cli/cmd_info.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "archive/archive_identity.h"
#include "archive/capture_journal.h"
#include "archive/manifest_file.h"
#include "archive/recovery_coverage.h"
#include "cli/status_field.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/text.h"

namespace tvn {
namespace {

namespace fs = std::filesystem;

// Any kind of entry counts; a failed check counts as absent.
bool present(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present.
    return fs::exists(fs::symlink_status(path, ec));
}

// `key` comes with its equals sign. An empty value drops the whole line, so a missing line means
// "not recorded".
void printOptional(std::ostream& out, const char* key, const std::string& value) {
    if (!value.empty()) out << key << value << "\n";
}

// `state` and `updated` come from the status file and may be empty; everything else is taken from
// the manifest or from the directory.
void reportManifest(const fs::path& dir, const std::string& state, const std::string& updated) {
    const ArchiveManifest m = readFinishedManifest(dir);
    // Two identifiers are in play: this computed one is reported as archive_id, while the
    // manifest's own archive_id field is reported as capture_id. Swapping them would mislead
    // whoever matches archives by id.
    const std::string id = archiveId(m);
    std::uint64_t compressed = 0;
    for (const ChunkRecord& chunk : m.chunks) compressed += chunk.compressed_size;
    std::uint64_t errorBytes = 0;
    // The number of regions and the bytes in them are reported apart: regions of 512 and 4096
    // bytes give read_errors 2 and read_error_bytes 4608.
    for (const auto& region : m.read_errors) errorBytes += region.length;
    // Either catalogue is enough for files_index, so the value does not tell which of the two
    // exists.
    const bool filesIndex = present(dir / "files.sha256") || present(dir / "image-files.tsv");
    const bool skippedReport = present(dir / "files.skipped.txt");
    // An empty state is reported as "missing" and does not stop the report, since the manifest can
    // still be read.
    const std::string status = state.empty() ? "missing" : state;
    const auto& p = m.provenance;

    if (porcelain::enabled()) {
        // How many of the chunks their recovery data covers, as build-recovery
        // --status counts them; "unknown" where MANIFEST.sha256, by which they
        // are counted, cannot be read.
        RecoveryCoverage coverage;
        std::string recovery;
        try {
            // Both calls sit in the try block because either may fail. If this one throws,
            // `coverage` keeps its initial value, so recovery_covered_chunks has no meaning while
            // recovery is "unknown". Errors other than ToolError still end the command.
            coverage = recoveryCoverage(dir, m);
            recovery = coverage.state();
        } catch (const ToolError&) {
            recovery = "unknown";
        }
        // Absent texts are sent as empty fields here, whereas the plain output leaves many of them
        // out. `resumable` is fixed at false because a finished manifest was read.
        porcelain::Event("result")
            .field("cmd", "info")
            .field("archive", pathToUtf8(dir))
            .field("status", status)
            .field("status_updated_utc", updated)
            .field("tool", m.tool_name)
            .field("version", m.tool_version)
            .field("capture_utc", m.capture_date_utc)
            .field("archive_id", id)
            .field("capture_id", m.archive_id)
            .field("provenance_owner", p.owner)
            .field("provenance_computer", p.computer)
            .field("provenance_in_use_from", p.in_use_from)
            .field("provenance_in_use_to", p.in_use_to)
            .field("provenance_why_archived", p.why_archived)
            .field("provenance_contents_summary", p.contents_summary)
            .field("hostname", m.machine)
            .field("label", m.label)
            .field("notes", m.notes)
            .field("host_os", m.host_os)
            .field("drive_number", static_cast<int>(m.physical_drive_number))
            .field("drive_model", m.model)
            .field("drive_serial", m.serial)
            .field("drive_bus", m.bus_type)
            .field("source_kind", m.source_kind)
            .field("source_image", m.source_image_path)
            .field("drive_size_bytes", m.size_bytes)
            .field("raw_image_size", m.raw_image_size)
            .field("compressed_size", compressed)
            .field("chunks", static_cast<std::uint64_t>(m.chunks.size()))
            .field("par2_redundancy_percent", static_cast<int>(m.par2_redundancy_percent))
            .field("read_errors", static_cast<std::uint64_t>(m.read_errors.size()))
            .field("read_error_bytes", errorBytes)
            .field("affected_files", static_cast<std::uint64_t>(m.affected_files.size()))
            .field("files_index", filesIndex)
            .field("skipped_report", skippedReport)
            .field("consistency", m.consistency_result)
            .field("rescue_mode", m.rescue_mode)
            .field("read_order", m.rescue_read_order)
            .field("priority_cached_bytes", m.rescue_priority_cached_bytes)
            .field("priority_failed_bytes", m.rescue_priority_failed_bytes)
            .field("rescue_passes", m.rescue_passes)
            .field("rescue_recovered_bytes", m.rescue_recovered_bytes)
            .field("rescue_final_bad_bytes", m.rescue_final_bad_bytes)
            .field("source_health", m.source_health_assessment)
            .field("signature_declared", !m.signature_file.empty())
            .field("resumable", false)
            .field("recovery", recovery)
            .field("recovery_covered_chunks", coverage.covered)
            .emit();
        return;
    }
    // Texts come from the archive, whoever made it: control characters are shown
    // escaped, as in the log, so none can move the cursor or retitle a terminal.
    const auto shown = [](const std::string& text) { return escapeControlCharacters(text); };
    std::ostream& out = std::cout;
    out << "archive=" << shown(pathToUtf8(dir)) << "\n";
    out << "status=" << shown(status) << "\n";
    // Escaping comes before the empty test in printOptional, so every optional line is both
    // filtered and escaped in one call.
    printOptional(out, "status_updated_utc=", shown(updated));
    out << "tool=" << shown(m.tool_name) << " version=" << shown(m.tool_version) << "\n";
    out << "capture_utc=" << shown(m.capture_date_utc) << "\n";
    out << "archive_id=" << id << "\n";
    printOptional(out, "capture_id=", shown(m.archive_id));
    printOptional(out, "label=", shown(m.label));
    printOptional(out, "owner=", shown(p.owner));
    printOptional(out, "computer=", shown(p.computer));
    printOptional(out, "in_use_from=", shown(p.in_use_from));
    printOptional(out, "in_use_to=", shown(p.in_use_to));
    printOptional(out, "why_archived=", shown(p.why_archived));
    printOptional(out, "contents_summary=", shown(p.contents_summary));
    printOptional(out, "host_os=", shown(m.host_os));
    // The size passes through humanSize for reading; the exact byte count of the drive is in the
    // event's drive_size_bytes.
    out << "source_drive=" << m.physical_drive_number << " size=" << humanSize(m.size_bytes)
        << " bus=" << shown(m.bus_type) << " model=" << shown(m.model) << " serial=" << shown(m.serial)
        << "\n";
    // These sizes are plain byte counts, so the two can be compared directly: 1000000 raw and
    // 250000 compressed means a quarter of the space.
    out << "raw_image_size=" << m.raw_image_size << " compressed_size=" << compressed
        << " chunks=" << m.chunks.size() << "\n";
    out << "read_errors=" << m.read_errors.size() << " read_error_bytes=" << errorBytes
        << " affected_files=" << m.affected_files.size() << "\n";
    out << "files_index=" << (filesIndex ? "present" : "missing")
        << " skipped_report=" << (skippedReport ? "present" : "missing") << "\n";
    // signature_declared tells only that the manifest names a signature file. No signature is
    // checked here, so 1 must not be read as "verified".
    out << "consistency=" << shown(m.consistency_result) << " rescue_mode=" << shown(m.rescue_mode)
        << " source_health=" << shown(m.source_health_assessment)
        << " signature_declared=" << (m.signature_file.empty() ? 0 : 1) << "\n";
    out.flush();
}

// Describes an unfinished capture from its journal. Catalogue and skipped report are given as
// absent without looking, and the text form is much shorter than the event.
void reportJournal(const fs::path& dir, const std::string& state, const std::string& updated) {
    const CaptureJournal j = readCaptureJournal(dir);
    std::uint64_t compressed = 0;
    for (const ChunkRecord& chunk : j.chunks) compressed += chunk.compressed_size;
    // The status file has priority, and the state in the journal is used when that file gives
    // none. A finished archive has no such second source and shows "missing".
    const std::string status = state.empty() ? std::string(captureStateName(j.state)) : state;
    if (porcelain::enabled()) {
        // There is no manifest to compute an identifier from, so capture_id and archive_id both
        // carry the journal's id. raw_image_size is what has been committed so far, not the final
        // size, and raw_source_size gives the whole. The rescue and consistency values are the
        // options the capture was started with, whereas a finished archive reports a consistency
        // result.
        porcelain::Event("result")
            .field("cmd", "info")
            .field("archive", pathToUtf8(dir))
            .field("status", status)
            .field("status_updated_utc", updated)
            .field("capture_id", j.archive_id)
            .field("archive_id", j.archive_id)
            .field("capture_utc", j.created_utc)
            .field("hostname", j.machine)
            .field("label", j.options.label)
            .field("notes", j.options.notes)
            .field("drive_number", static_cast<int>(j.source.drive_number))
            .field("drive_model", j.source.model)
            .field("drive_serial", j.source.serial)
            .field("drive_bus", j.source.bus_type)
            .field("drive_size_bytes", j.source.size_bytes)
            .field("raw_image_size", j.raw_committed)
            .field("raw_source_size", j.source.size_bytes)
            .field("compressed_size", compressed)
            .field("chunks", static_cast<std::uint64_t>(j.chunks.size()))
            .field("read_errors", static_cast<std::uint64_t>(j.read_errors.size()))
            .field("files_index", false)
            .field("skipped_report", false)
            .field("resumable", true)
            .field("rescue_mode", j.options.rescue_mode)
            .field("consistency", j.options.consistency_mode)
            .emit();
        return;
    }
    // raw_committed against raw_source_size shows how far the capture got: 3000000 of 12000000 is
    // a quarter.
    std::cout << "archive=" << escapeControlCharacters(pathToUtf8(dir)) << "\n"
              << "status=" << escapeControlCharacters(status) << "\n"
              << "capture_id=" << escapeControlCharacters(j.archive_id) << "\n"
              << "raw_committed=" << j.raw_committed << "\n"
              << "raw_source_size=" << j.source.size_bytes << "\n"
              << "chunks=" << j.chunks.size() << "\n"
              << "resumable=1\n";
    std::cout.flush();
}

}  // namespace

// Succeeds whenever a report could be written, even if it shows read errors or an unfinished
// capture; scripts must look at the fields, not the exit status.
int cmdInfo(const Words& words) {
    if (words.size() < 3) throw ToolError("info requires an archive directory");
    // The command takes no options, so the first extra word is named as unknown.
    if (words.size() > 3) throw ToolError("unknown argument: " + words[3]);
    const fs::path dir = utf8ToPath(words[2]);
    // Read before the kind of archive is known, because both reports need these two fields.
    const std::string state = readStatusField(dir, "state");
    const std::string updated = readStatusField(dir, "updated_utc");
    // A failed existence check (no permission, say) is not an answer: it propagates.
    if (fs::exists(fs::symlink_status(dir / "manifest.toml"))) {
        // The manifest is tested first, so a directory that holds both files is reported as
        // finished and the journal is not read.
        reportManifest(dir, state, updated);
    } else if (fs::exists(fs::symlink_status(captureJournalPath(dir)))) {
        reportJournal(dir, state, updated);
    } else {
        // Reached only when both checks gave a definite "not there".
        throw ToolError("not an archive directory (no manifest or capture journal): " + pathToUtf8(dir));
    }
    return kExitSuccess;
}

}  // namespace tvn
