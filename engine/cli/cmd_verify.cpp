/*
 * Runs the archive check for two commands that differ in how they report. cmdVerify adds signature
 * requirements and an optional comparison with a provider's hash list, and passes a failed check
 * on as an exception. cmdHealth gathers the status and manifest facts first, grades the check as
 * ok, warn or fail, and turns a failed check into an exit code. Both can append manual records to
 * a history file. Both also catch CancelledError ahead of ToolError, so a cancelled check is not
 * recorded as a failed one.
 */
#include "cli/cmd_verify.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "archive/archive_identity.h"
#include "archive/digest.h"
#include "archive/hash_lists.h"
#include "archive/manifest.h"
#include "archive/manifest_file.h"
#include "archive/manifest_signature.h"
#include "cli/option_readers.h"
#include "cli/status_field.h"
#include "library/health_history.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/porcelain.h"
#include "util/text.h"
#include "verify/archive_verify.h"

namespace tvn {
namespace {

using Clock = std::chrono::steady_clock;

// The wording follows what the check reports as verified, not what was asked for. The text ends up
// in the detail of a history record.
const char* verifiedDetail(const VerifySummary& summary) {
    return summary.rawImageVerified ? "archive and full raw image verified" : "archive verified";
}

// One record of a manual check; an archive whose manifest cannot be read is
// recorded under the stand-in ID of its folder.
void appendManualCheckRecord(const std::filesystem::path& history, const std::filesystem::path& archive,
                             ScheduledHealthOutcome outcome, const std::string& detail,
                             std::uint64_t filesChecked, Clock::time_point start) {
    ScheduledHealthRecord record;
    record.checkedUtc = isoTimestampUtc();
    record.archiveDir = archive;
    record.scheduled = false;
    record.outcome = outcome;
    record.detail = detail;
    record.filesChecked = filesChecked;
    // Callers pass in no byte count, so 0 here says nothing about how much data was read.
    record.bytesChecked = 0;
    // The manifest is read again here because this also runs after a failed check, where the
    // caller may have no readable manifest. A cancel during the read leaves before a record is
    // appended.
    try {
        record.archiveId = archiveId(readManifest(archive));
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError&) {
        record.archiveId = unreadableArchiveId(archive);
    }
    // The cast drops fractions, so 1500.9 ms is stored as 1500. A steady clock does not go
    // backwards, which keeps the difference from turning negative before it becomes unsigned.
    record.durationMs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    appendScheduledHealthRecord(history, record);
}

// The defaults ask for a check without --full, no signature demand, no provider comparison and no
// history. The algorithm matters only when hashList is set.
struct VerifyOptions {
    bool full = false;
    std::optional<std::filesystem::path> hashList;
    HashAlgorithm algorithm = HashAlgorithm::sha256;
    bool requireSignature = false;
    bool requireTrusted = false;
    std::vector<std::string> trusted;
    std::optional<std::filesystem::path> history;
};

// Reads the options after the archive directory. Repeating --hash-list, --algorithm or --history
// replaces the earlier value, while each --trusted adds to the list. As in the other commands, the
// loop relies on requireString and requirePath to move i past the value they take.
VerifyOptions parseVerifyOptions(const Words& words) {
    VerifyOptions options;
    for (std::size_t i = 3; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (argEq(word, "--full")) {
            options.full = true;
        } else if (argEq(word, "--hash-list")) {
            options.hashList = requirePath(i, words.size(), words);
        } else if (argEq(word, "--algorithm")) {
            const std::optional<HashAlgorithm> algorithm =
                parseHashAlgorithm(requireString(i, words.size(), words));
            if (!algorithm) throw ToolError("--algorithm must be sha256, sha1 or md5");
            options.algorithm = *algorithm;
        } else if (argEq(word, "--require-signature")) {
            options.requireSignature = true;
        } else if (argEq(word, "--require-trusted-signature")) {
            // A trusted signer presupposes a signature. Setting both flags lets an unsigned
            // archive fail with the message that says so, before the signer is compared with the
            // trusted list.
            options.requireTrusted = true;
            options.requireSignature = true;
        } else if (argEq(word, "--trusted")) {
            options.trusted.push_back(requireString(i, words.size(), words));
        } else if (argEq(word, "--history")) {
            options.history = requirePath(i, words.size(), words);
        } else {
            throw ToolError("unknown argument: " + word);
        }
    }
    return options;
}

// The verification and the signature requirements; returns the verdict's name.
std::string verifyWithRequirements(const std::filesystem::path& archive, const VerifyOptions& options,
                                   VerifySummary& summary) {
    // The archive check comes first, so damage is reported ahead of a signature problem. The
    // summary is filled even when one of the signature tests below then throws.
    summary = runArchiveCheck(archive, options.full);
    const ManifestSignatureResult signature = verifyManifestDetached(archive, options.trusted);
    // Invalid never passes, declared or not, required or not.
    if (signature.verdict == ManifestSignatureVerdict::Invalid)
        throw ToolError("manifest signature is invalid: " + signature.detail);
    if (options.requireSignature && signature.verdict == ManifestSignatureVerdict::Unsigned)
        throw ToolError("archive is unsigned but a signature is required");
    if (options.requireTrusted && signature.verdict != ManifestSignatureVerdict::Trusted)
        throw ToolError("archive signer is not in the explicit trusted list");
    return manifestSignatureVerdictName(signature.verdict);
}

// Compares the archive with the provider's listing and logs each difference. options.hashList must
// be set, as it is dereferenced without a test; cmdVerify calls this only when it is. Differences
// do not throw: the caller derives the exit code from the returned result and uses the sentence as
// history detail.
RemoteCheckResult compareProviderListing(const std::filesystem::path& archive, const VerifyOptions& options,
                                         std::string& sentence) {
    const RemoteCheckResult remote = checkRemoteListing(archive, *options.hashList, options.algorithm);
    // The first ten characters of an ISO timestamp are its YYYY-MM-DD part, so the sentence
    // carries the day without the time.
    sentence = describeRemoteCheck(remote, isoTimestampUtc().substr(0, 10));
    const std::string listName = hashListFilename(options.algorithm);
    if (remote.createdList) logInfo("Wrote " + listName + " and brought MANIFEST.sha256 up to date");
    // A list that could not be stored is only worth a warning, because the comparison still took
    // place. It does not affect the exit code.
    if (!remote.listNotStored.empty())
        logWarn("could not store " + listName + " in the archive (" + remote.listNotStored +
                "); compared with hashes computed for this check");
    for (const std::string& path : remote.mismatched) logWarn("provider copy differs: " + path);
    for (const std::string& path : remote.missing) logWarn("missing at the provider: " + path);
    for (const std::string& path : remote.unknown) logInfo("listed but not part of this archive: " + path);
    // Unknown entries do not count against the copy. A listing with 40 matches, 3 unknown entries
    // and nothing mismatched or missing is logged as information, not as a warning.
    if (remote.mismatched.empty() && remote.missing.empty()) {
        logInfo(sentence);
    } else {
        logWarn(sentence);
    }
    return remote;
}

// Read-error regions, their bytes, and the three indicator files.
struct ArchiveFacts {
    std::uint64_t readErrors = 0;
    std::uint64_t readErrorBytes = 0;
    bool filesIndex = false;
    bool skippedReport = false;
};

ArchiveFacts archiveFacts(const std::filesystem::path& archive, const ArchiveManifest& manifest) {
    ArchiveFacts facts;
    facts.readErrors = manifest.read_errors.size();
    // The two counters measure different things: regions of 4096 and 512 bytes give readErrors 2
    // and readErrorBytes 4608.
    for (const auto& region : manifest.read_errors) facts.readErrorBytes += region.length;
    std::error_code ec;
    // Either index file is enough. With an error_code, exists returns false instead of throwing,
    // so a path that cannot be examined counts as missing and does not stop the health report.
    facts.filesIndex = std::filesystem::exists(archive / "files.sha256", ec) ||
                       std::filesystem::exists(archive / "image-files.tsv", ec);
    facts.skippedReport = std::filesystem::exists(archive / "files.skipped.txt", ec);
    return facts;
}

// Adds the keys that describe the archive, shared by the passing and the failing health event so
// that both carry the same set. The caller adds the check's result and emits the event. Note the
// two identifiers: "archive_id" is the value computed by archiveId(), while "capture_id" is the
// manifest's own archive_id field.
void addHealthArchiveKeys(porcelain::Event& event, const std::string& archiveText, const std::string& status,
                          const std::string& statusUpdated, const ArchiveManifest& manifest,
                          const std::string& id, const ArchiveFacts& facts) {
    event.field("cmd", "health")
        .field("archive", archiveText)
        .field("status", status)
        .field("status_updated_utc", statusUpdated)
        .field("tool", manifest.tool_name)
        .field("version", manifest.tool_version)
        .field("capture_utc", manifest.capture_date_utc)
        .field("archive_id", id)
        .field("capture_id", manifest.archive_id)
        .field("provenance_owner", manifest.provenance.owner)
        .field("provenance_computer", manifest.provenance.computer)
        .field("provenance_in_use_from", manifest.provenance.in_use_from)
        .field("provenance_in_use_to", manifest.provenance.in_use_to)
        .field("provenance_why_archived", manifest.provenance.why_archived)
        .field("provenance_contents_summary", manifest.provenance.contents_summary)
        .field("drive_number", static_cast<int>(manifest.physical_drive_number))
        .field("drive_model", manifest.model)
        .field("drive_bus", manifest.bus_type)
        .field("source_kind", manifest.source_kind)
        .field("source_image", manifest.source_image_path)
        .field("drive_size_bytes", manifest.size_bytes)
        .field("raw_image_size", manifest.raw_image_size)
        .field("chunks", static_cast<std::uint64_t>(manifest.chunks.size()))
        .field("read_errors", facts.readErrors)
        .field("read_error_bytes", facts.readErrorBytes)
        .field("affected_files", static_cast<std::uint64_t>(manifest.affected_files.size()))
        .field("files_index", facts.filesIndex)
        .field("skipped_report", facts.skippedReport)
        .field("consistency", manifest.consistency_result)
        .field("rescue_mode", manifest.rescue_mode)
        .field("read_order", manifest.rescue_read_order)
        .field("priority_cached_bytes", manifest.rescue_priority_cached_bytes)
        .field("priority_failed_bytes", manifest.rescue_priority_failed_bytes)
        .field("rescue_recovered_bytes", manifest.rescue_recovered_bytes)
        .field("source_health", manifest.source_health_assessment)
        .field("signature_declared", !manifest.signature_file.empty());
}

// Texts from the archive are shown with control characters escaped, as in info.
void printHealthFacts(const ArchiveManifest& manifest, const ArchiveFacts& facts) {
    const auto shown = [](const std::string& text) { return escapeControlCharacters(text); };
    std::cout << "tool=" << shown(manifest.tool_name) << " version=" << shown(manifest.tool_version) << "\n"
              << "capture_utc=" << shown(manifest.capture_date_utc) << "\n"
              << "source_drive=" << manifest.physical_drive_number
              << " size=" << humanSize(manifest.size_bytes) << " bus=" << shown(manifest.bus_type)
              << " model=" << shown(manifest.model) << "\n";
    if (manifest.source_kind == "image-file")
        std::cout << "source_kind=image-file source_image=" << shown(manifest.source_image_path) << "\n";
    std::cout << "raw_image_size=" << manifest.raw_image_size << " chunks=" << manifest.chunks.size() << "\n"
              << "read_errors=" << facts.readErrors << " read_error_bytes=" << facts.readErrorBytes
              << " affected_files=" << manifest.affected_files.size() << "\n"
              << "files_index=" << (facts.filesIndex ? "present" : "missing")
              << " skipped_report=" << (facts.skippedReport ? "present" : "missing") << "\n";
}

}  // namespace

// Works in up to two stages, each with its own history record: the check of the archive itself,
// then the comparison with a provider's list. A failure in the first stage throws, so the second
// never starts. The failure exit code is returned only for mismatched or missing files at the
// provider.
int cmdVerify(const Words& words) {
    if (words.size() < 3) throw ToolError("verify requires an archive directory");
    const std::string archiveText = words[2];
    const std::filesystem::path archive = utf8ToPath(archiveText);
    const VerifyOptions options = parseVerifyOptions(words);
    const Clock::time_point start = Clock::now();

    VerifySummary summary;
    std::string signature;
    try {
        signature = verifyWithRequirements(archive, options, summary);
    } catch (const CancelledError&) {
        // A cancel says nothing about the archive's health, so it leaves without a record or a
        // result event.
        throw;
    } catch (const ToolError& error) {
        // The record is written before the error travels on. It shows 0 files because the check
        // may have thrown before it delivered a summary.
        if (options.history)
            appendManualCheckRecord(*options.history, archive, ScheduledHealthOutcome::failed, error.what(),
                                    0, start);
        porcelain::Event("result")
            .field("cmd", "verify")
            .field("archive", archiveText)
            .field("health", "fail")
            .field("failure", error.what())
            .emit();
        // Rethrowing leaves the exit code and the error message to the caller.
        throw;
    }
    // This stands outside the try block, so an error while writing the history is not reported as
    // a failed archive.
    if (options.history)
        appendManualCheckRecord(*options.history, archive, ScheduledHealthOutcome::passed,
                                verifiedDetail(summary), summary.filesChecked, start);

    // This stays as constructed when no list was given. The remote_checked key tells that case
    // apart from a comparison that matched nothing.
    RemoteCheckResult remote;
    const bool remoteChecked = options.hashList.has_value();
    if (remoteChecked) {
        std::string sentence;
        remote = compareProviderListing(archive, options, sentence);
        if (options.history) {
            const bool clean = remote.mismatched.empty() && remote.missing.empty();
            // Here the file count is the number of matches at the provider, not of files checked
            // locally. The duration still runs from the start of the command: 3 s of checking
            // followed by 2 s of comparing gives about 3000 ms in the first record and 5000 ms in
            // this one.
            appendManualCheckRecord(*options.history, archive,
                                    clean ? ScheduledHealthOutcome::passed : ScheduledHealthOutcome::failed,
                                    sentence, remote.matched, start);
        }
    }
    // A comparison that was not asked for counts as clean, so a plain verify that gets this far
    // succeeds. With a list, a single missing file is enough to make this false.
    const bool remoteClean = !remoteChecked || (remote.mismatched.empty() && remote.missing.empty());

    if (porcelain::enabled()) {
        porcelain::Event("result")
            .field("cmd", "verify")
            .field("files_checked", summary.filesChecked)
            .field("par2_sets", summary.par2Sets)
            .field("par2_healthy", summary.par2Healthy)
            .field("raw_image_verified", summary.rawImageVerified)
            .field("signature", signature)
            .field("remote_checked", remoteChecked)
            .field("remote_algorithm", remoteChecked ? std::string(hashAlgorithmName(options.algorithm)) : "")
            .field("remote_matched", remote.matched)
            .field("remote_mismatched", static_cast<std::uint64_t>(remote.mismatched.size()))
            .field("remote_missing", static_cast<std::uint64_t>(remote.missing.size()))
            .field("remote_unknown", static_cast<std::uint64_t>(remote.unknown.size()))
            .field("remote_clean", remoteClean)
            .emit();
    } else {
        if (remoteChecked)
            std::cout << "remote_algorithm=" << hashAlgorithmName(options.algorithm)
                      << " remote_matched=" << remote.matched
                      << " remote_mismatched=" << remote.mismatched.size()
                      << " remote_missing=" << remote.missing.size()
                      << " remote_unknown=" << remote.unknown.size() << "\n";
        std::cout << "files_checked=" << summary.filesChecked << " par2_sets=" << summary.par2Sets
                  << " par2_healthy=" << summary.par2Healthy
                  << " raw_image_verified=" << (summary.rawImageVerified ? 1 : 0)
                  << " signature=" << signature << "\n";
        std::cout.flush();
    }
    return remoteClean ? kExitSuccess : kExitFailure;
}

// Grades an archive and returns 0 for ok, 1 for warn and kExitFailure when the check fails. In
// text mode the status and manifest facts are printed before the check starts, so they are shown
// even if it then fails or is cancelled.
int cmdHealth(const Words& words) {
    if (words.size() < 3) throw ToolError("health requires an archive directory");
    const std::string archiveText = words[2];
    const std::filesystem::path archive = utf8ToPath(archiveText);
    bool full = false;
    std::optional<std::filesystem::path> history;
    for (std::size_t i = 3; i < words.size(); ++i) {
        if (argEq(words[i], "--full")) {
            full = true;
        } else if (argEq(words[i], "--history")) {
            history = requirePath(i, words.size(), words);
        } else {
            throw ToolError("unknown argument: " + words[i]);
        }
    }

    const std::string state = readStatusField(archive, "state");
    const std::string statusUpdated = readStatusField(archive, "updated_utc");
    // An empty state is shown as "missing". Since that differs from "complete", it also leads to a
    // warning further down.
    const std::string status = state.empty() ? "missing" : state;
    // This means only that porcelain output is off; it does not test whether standard output is a
    // terminal.
    const bool terminal = !porcelain::enabled();
    if (terminal) {
        std::cout << "archive=" << escapeControlCharacters(archiveText) << "\n"
                  << "status=" << escapeControlCharacters(status) << "\n";
        if (!statusUpdated.empty())
            std::cout << "status_updated_utc=" << escapeControlCharacters(statusUpdated) << "\n";
    }
    // The facts and both kinds of report need the manifest. An error here leaves as an exception
    // ahead of the try block, with no health grade and no history record.
    const ArchiveManifest manifest = readFinishedManifest(archive);
    const std::string id = archiveId(manifest);
    const ArchiveFacts facts = archiveFacts(archive, manifest);
    if (terminal) printHealthFacts(manifest, facts);

    // Timing starts after the manifest and facts have been read, so the recorded duration leaves
    // that work out.
    const Clock::time_point start = Clock::now();
    try {
        const VerifySummary summary = runArchiveCheck(archive, full);
        // Warnings describe an archive that passed its check but has something worth knowing.
        // However many there are, they lower the grade to "warn" and never to "fail"; only an
        // exception does that.
        std::vector<std::string> warnings;
        if (status != "complete") warnings.emplace_back("archive status is not complete");
        if (facts.skippedReport) warnings.emplace_back("files.sha256 is partial; see files.skipped.txt");
        // An imported image keeps its own bytes where the earlier tool or its
        // container recorded regions unreadable; only a drive read fills with zeros.
        if (facts.readErrors > 0)
            warnings.emplace_back(manifest.source_kind == "image-file"
                                      ? "source regions were recorded unreadable by the earlier tool"
                                      : "source read errors were zero-filled");
        if (summary.par2Sets == 0) warnings.emplace_back("no PAR2 recovery sets checked");
        const char* grade = warnings.empty() ? "ok" : "warn";

        if (history) {
            std::string detail = verifiedDetail(summary);
            // The warnings are joined into one detail text, for example "archive verified (archive
            // status is not complete; no PAR2 recovery sets checked)".
            if (!warnings.empty()) {
                detail += " (";
                for (std::size_t i = 0; i < warnings.size(); ++i)
                    detail += (i == 0 ? "" : "; ") + warnings[i];
                detail += ")";
            }
            // An archive with warnings is still recorded as passed, so in the history the warnings
            // show only in the detail text.
            appendManualCheckRecord(*history, archive, ScheduledHealthOutcome::passed, detail,
                                    summary.filesChecked, start);
        }
        if (!terminal) {
            porcelain::Event event("result");
            addHealthArchiveKeys(event, archiveText, status, statusUpdated, manifest, id, facts);
            event.field("files_checked", summary.filesChecked)
                .field("par2_sets", summary.par2Sets)
                .field("par2_healthy", summary.par2Healthy)
                .field("raw_image_verified", summary.rawImageVerified)
                .field("signature", summary.signature)
                .field("warnings", warnings)
                .field("health", grade)
                .emit();
        } else {
            std::cout << "archive_files_checked=" << summary.filesChecked << " par2_sets=" << summary.par2Sets
                      << " par2_healthy=" << summary.par2Healthy
                      << " raw_image_verified=" << (summary.rawImageVerified ? 1 : 0) << "\n"
                      << "signature=" << summary.signature << "\n";
            for (const std::string& warning : warnings) std::cout << "WARN " << warning << "\n";
            std::cout << "health=" << grade << "\n";
            std::cout.flush();
        }
        // The separate value 1 lets a script tell warnings from success (0) and from a failed
        // check (kExitFailure).
        return warnings.empty() ? kExitSuccess : 1;
    } catch (const CancelledError&) {
        // As in cmdVerify, a cancel is passed on with no grade and no record.
        throw;
    } catch (const ToolError& error) {
        if (history)
            appendManualCheckRecord(*history, archive, ScheduledHealthOutcome::failed, error.what(), 0,
                                    start);
        if (!terminal) {
            porcelain::Event event("result");
            // The manifest and facts were read before the try block, so a failed check can still
            // be reported with the full description of the archive.
            addHealthArchiveKeys(event, archiveText, status, statusUpdated, manifest, id, facts);
            event.field("health", "fail").field("failure", error.what()).emit();
        } else {
            // The error text may quote names taken from the archive, so control characters are
            // escaped here as well.
            std::cout << "health=fail\n"
                      << "failure=" << escapeControlCharacters(error.what()) << "\n";
            std::cout.flush();
        }
        // Unlike cmdVerify, this returns instead of rethrowing, because the failure has already
        // been reported as the health result.
        return kExitFailure;
    }
}

}  // namespace tvn
