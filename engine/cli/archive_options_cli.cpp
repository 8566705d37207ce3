/*
 * Turns the words of an archive command into ArchiveOptions and starts the capture through the
 * given services. runArchiveCommand parses first; a named source goes through
 * checkNamedSourceOptions straight to runArchive, while a command without one goes to
 * runInteractiveArchive, which prompts for the drive and for whatever folder, label and notes are
 * still empty. Both paths call validateArchiveOptions on the final options before runArchive.
 * Refusals made here are thrown as ToolError; declining at a prompt returns kExitSuccess without
 * running anything.
 */
#include "cli/archive_options_cli.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "cli/option_readers.h"
#include "util/errors.h"
#include "util/number_text.h"
#include "util/porcelain.h"
#include "util/text.h"

namespace tvn {
namespace {

// Exclusive bounds that keep the shifts to bytes within 64 bits: 2^44 MiB times 2^20, like 2^34
// GiB times 2^30, would be exactly 2^64 and wrap to 0.
constexpr std::uint64_t kFrameSpanMibLimit = std::uint64_t{1} << 44;
constexpr std::uint64_t kChunkSizeGibLimit = std::uint64_t{1} << 34;

// The string options: each sets one text field.
std::string* stringOption(ArchiveOptions& o, std::string_view word) {
    // The pointer leads into o, so it is usable only while o lives. Null tells the parser that the
    // word is not a text option and to try the switches next.
    if (word == "--label") return &o.label;
    if (word == "--notes") return &o.notes;
    if (word == "--owner") return &o.provenance.owner;
    if (word == "--computer") return &o.provenance.computer;
    if (word == "--in-use-from") return &o.provenance.in_use_from;
    if (word == "--in-use-to") return &o.provenance.in_use_to;
    if (word == "--why-archived") return &o.provenance.why_archived;
    if (word == "--contents-summary") return &o.provenance.contents_summary;
    if (word == "--signer") return &o.signer;
    return nullptr;
}

// The switches: each sets one flag.
bool* flagOption(ArchiveOptions& o, std::string_view word) {
    if (word == "--skip-par2") return &o.skipPar2;
    if (word == "--skip-verify") return &o.skipVerify;
    if (word == "--allow-system-drive") return &o.allowSystemDrive;
    if (word == "--allow-destination-on-source") return &o.allowDestinationOnSource;
    if (word == "--allow-low-space") return &o.allowLowSpace;
    if (word == "--allocation-priority") return &o.allocationPriority;
    if (word == "--skip-drive-health") return &o.skipDriveHealth;
    return nullptr;
}

// An answer that is a whole signed decimal within 32 bits: "-" then digits only.
bool parseAnswerNumber(const std::string& text, int& value) {
    const std::optional<std::int64_t> v = parseSignedDecimal(text, INT32_MIN, INT32_MAX);
    // value keeps its old content when the text is refused, so callers must test the result before
    // using it.
    if (v) value = static_cast<int>(*v);
    return v.has_value();
}

std::string formatRow(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatRow(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char small[512];
    // vsnprintf uses up the list it is given, so the first try works on a copy and args stays
    // fresh for a second pass.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string text;
    // n is the full length without the terminator, even when the text was cut: 511 characters
    // still fit in small, 512 need the second pass.
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(n));
    } else if (n >= 0) {
        // The extra byte holds the terminator that vsnprintf writes, and the second resize drops
        // it again. A negative n skips both branches and gives an empty string.
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<std::size_t>(n));
    }
    va_end(args);
    return text;
}

// Only the first letter counts, so "yes" and "Yep" both agree. An empty answer is a no here; a
// caller whose default is yes must test for it first.
bool startsWithYes(const std::string& answer) {
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

}  // namespace

ArchiveOptions parseArchiveOptions(std::size_t count, const Words& words, bool& sourceNamed) {
    ArchiveOptions o;
    sourceNamed = false;
    // Capping count keeps words[i] in range whatever the caller passes.
    count = std::min(count, words.size());
    // Options begin at the third word; the first two are not looked at.
    for (std::size_t i = 2; i < count; ++i) {
        const std::string word = words[i];
        if (std::string* text = stringOption(o, word)) {
            *text = requireString(i, count, words);
            // Text kept in the manifest and journal is UTF-8; a path is bytes, text is not.
            if (!isValidUtf8(*text)) throw ToolError(word + " must be UTF-8 text");
        } else if (bool* flag = flagOption(o, word)) {
            *flag = true;
        } else if (word == "--drive") {
            o.driveNumber = requireInt(i, count, words);
            // Either way of naming a source sets this, which decides in runArchiveCommand whether
            // the user is prompted.
            sourceNamed = true;
        } else if (word == "--from-image") {
            o.sourceImage = requirePath(i, count, words);
            sourceNamed = true;
        } else if (word == "--map") {
            o.mapFile = requirePath(i, count, words);
        } else if (word == "--out") {
            o.outputDirectory = requirePath(i, count, words);
        } else if (word == "--provenance-dir") {
            o.provenanceDirectory = requirePath(i, count, words);
        } else if (word == "--zstd-level") {
            o.zstdLevel = requireInt(i, count, words);
        } else if (word == "--zstd-threads") {
            o.zstdThreads = requireInt(i, count, words);
        } else if (word == "--zstd-long") {
            o.longDistanceMode = parseLongDistanceMode(requireString(i, count, words));
        } else if (word == "--frame-span-mib") {
            const std::uint64_t mib = requireU64(i, count, words);
            // Zero passes here, unlike for the chunk size below. A value of 8 becomes 8 << 20 =
            // 8388608 bytes.
            if (mib >= kFrameSpanMibLimit) throw ToolError("--frame-span-mib is out of range");
            o.frameSpanBytes = mib << 20;
        } else if (word == "--chunk-size-gib") {
            const std::uint64_t gib = requireU64(i, count, words);
            if (gib == 0 || gib >= kChunkSizeGibLimit) throw ToolError("--chunk-size-gib is out of range");
            o.chunkSizeBytes = gib << 30;
        } else if (word == "--par2-redundancy") {
            o.par2RedundancyPercent = requireInt(i, count, words);
        } else if (word == "--recovery-data") {
            const std::string value = requireString(i, count, words);
            if (value != "now" && value != "later") throw ToolError("--recovery-data must be now or later");
            // Writes the same field as --skip-par2, so the later word wins: --skip-par2 followed
            // by --recovery-data now leaves skipPar2 false.
            o.skipPar2 = value == "later";
        } else if (word == "--rescue") {
            o.rescueMode = parseRescueMode(requireString(i, count, words));
        } else if (word == "--max-consecutive-failures") {
            o.maxConsecutiveFailures = requireInt(i, count, words);
            if (o.maxConsecutiveFailures < 0)
                throw ToolError("--max-consecutive-failures cannot be negative");
        } else if (word == "--consistency") {
            o.consistencyMode = parseSourceConsistencyMode(requireString(i, count, words));
        } else if (word == "--snapshot-bitlocker") {
            const std::string value = requireString(i, count, words);
            if (value != "raw" && value != "unlocked")
                throw ToolError("--snapshot-bitlocker must be raw or unlocked");
            o.snapshotUnlockedBitlocker = value == "unlocked";
        } else {
            throw ToolError("unknown argument: " + word);
        }
    }
    return o;
}

void checkNamedSourceOptions(const ArchiveOptions& options) {
    // Checked here and not in the parser, because an interactive run may start without a folder
    // and ask for it.
    if (options.outputDirectory.empty()) throw ToolError("--out is required when using --drive");
    validateArchiveOptions(options);
}

std::string promptLine(const std::string& prompt, std::istream& in, std::ostream& out) {
    out << prompt;
    out.flush();
    std::string line;
    // At the end of input getline fails only when nothing was left to read: a last line without a
    // newline still counts as an answer, and a bare Enter comes back as an empty string.
    if (!std::getline(in, line)) {
        out << "\n";
        out.flush();
        throw ToolError(
            "input ended before an answer was given; pass --drive and --out to archive without prompts");
    }
    // Input with CRLF line ends would otherwise leave a carriage return in the answer and make an
    // empty one look filled.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// options is a private copy that the answers complete, so the caller's options stay as parsed.
int runInteractiveArchive(ArchiveOptions options, const ArchiveCommandServices& services) {
    std::istream& in = services.in != nullptr ? *services.in : std::cin;
    std::ostream& out = services.out != nullptr ? *services.out : std::cout;

    out << "\n=== Tolvane \u2014 Interactive Mode ===\n\n";
    const std::vector<DriveInfo> drives = services.enumerateDrives();
    // front() and back() below need at least one drive.
    if (drives.empty()) throw ToolError("no physical drives found");

    out << "Available drives:\n\n";
    // The header, the rule and the drive rows use the same column widths and must change together.
    // A value wider than its column is not cut; it pushes the rest of its row to the right.
    out << formatRow("  %-5s %-10s %-10s %-20s %s\n", "NUM", "SIZE", "BUS", "SERIAL", "MODEL");
    out << formatRow("  %-5s %-10s %-10s %-20s %s\n", "---", "----", "---", "------", "-----");
    for (const DriveInfo& d : drives) {
        const std::string flags =
            std::string(d.isSystemDrive ? " [SYSTEM]" : "") + (d.removable ? " [REMOVABLE]" : "");
        out << formatRow("  %-5d %-10s %-10s %-20s %s%s\n", d.number, humanSize(d.sizeBytes).c_str(),
                         d.bus.c_str(), d.serial.c_str(), d.model.c_str(), flags.c_str());
    }
    out << "\n";

    // The range runs from the first listed number to the last; should the listing
    // not be in ascending order, the two ends still bound a range that can be met.
    const int low = std::min(drives.front().number, drives.back().number);
    const int high = std::max(drives.front().number, drives.back().number);
    int chosen = 0;
    while (true) {
        const std::string answer = promptLine("Select drive number: ", in, out);
        // chosen is compared only after a successful parse. A refused answer is asked for again
        // without limit, until promptLine throws at the end of input.
        if (parseAnswerNumber(answer, chosen) && chosen >= low && chosen <= high) break;
        out << "  Enter a number between " << drives.front().number << " and " << drives.back().number
            << ".\n";
    }
    const auto found =
        std::find_if(drives.begin(), drives.end(), [&](const DriveInfo& d) { return d.number == chosen; });
    // Listed numbers can have gaps: with drives 0 and 2, the answer 1 passes the range check and
    // ends here with an error.
    if (found == drives.end()) throw ToolError("drive " + std::to_string(chosen) + " not found");
    const DriveInfo& drive = *found;

    if (drive.isSystemDrive) {
        out << "\n  WARNING: Drive " << drive.number << " is the SYSTEM drive.\n"
            << "  Imaging a live system drive may produce an "
            << "inconsistent image.\n\n";
        // Enter alone declines, since startsWithYes is false for an empty answer.
        if (!startsWithYes(promptLine("  Proceed anyway? [y/N]: ", in, out))) {
            out << "Cancelled.\n";
            return kExitSuccess;
        }
    }
    out << "\n  Selected: "
        << "disk" << drive.number << " -- " << drive.model << " (" << humanSize(drive.sizeBytes) << ")\n\n";

    if (options.outputDirectory.empty()) {
        const std::string answer = promptLine("Output directory [default: current directory]: ", in, out);
        options.outputDirectory = answer.empty() ? std::filesystem::current_path() : utf8ToPath(answer);
    } else {
        out << "  Output directory: " << pathToUtf8(options.outputDirectory) << "\n";
    }
    if (options.label.empty()) options.label = promptLine("Label (short name for this drive): ", in, out);
    if (options.notes.empty()) options.notes = promptLine("Notes (optional, press Enter to skip): ", in, out);

    // A zero level or thread count is shown as the encoder's default instead of as 0.
    out << "\n  --- Summary ---\n"
        << "  Drive:  "
        << "disk" << drive.number << " -- " << drive.model << "\n"
        << "  Size:   " << humanSize(drive.sizeBytes) << "\n"
        << "  Output: " << pathToUtf8(options.outputDirectory) << "\n"
        << "  Label:  " << (options.label.empty() ? "(none)" : options.label) << "\n"
        << "  Compression: zstd level "
        << (options.zstdLevel == 0 ? ZstdEncoder::kDefaultLevel : options.zstdLevel) << ", "
        << (options.zstdThreads == 0 ? ZstdEncoder::defaultWorkerCount() : options.zstdThreads)
        << " threads, long-distance matching "
        << (options.longDistanceMode == LongDistanceMode::off ? "off" : "on") << "\n"
        << "  PAR2 redundancy: " << options.par2RedundancyPercent << "%\n\n";
    const std::string start = promptLine("Start archive? [Y/n]: ", in, out);
    // Here Enter alone means yes, the reverse of the system drive question; any other answer that
    // does not begin with y cancels.
    if (!start.empty() && !startsWithYes(start)) {
        out << "Cancelled.\n";
        return kExitSuccess;
    }
    out << "\n";
    out.flush();

    options.driveNumber = drive.number;
    // The user has just confirmed this drive; a flag from the command line does not carry over.
    options.allowSystemDrive = drive.isSystemDrive;
    // A system drive is captured as live unless a snapshot was asked for, whatever other mode was
    // given. Other drives keep their mode.
    if (drive.isSystemDrive && options.consistencyMode != SourceConsistencyMode::snapshot)
        options.consistencyMode = SourceConsistencyMode::live;
    // Validation comes last because the drive, the folder and the consistency mode are still being
    // set above.
    validateArchiveOptions(options);
    services.runArchive(options);
    return kExitSuccess;
}

int runArchiveCommand(const Words& words, const ArchiveCommandServices& services) {
    bool sourceNamed = false;
    const ArchiveOptions options = parseArchiveOptions(words.size(), words, sourceNamed);
    if (!sourceNamed) {
        // Refused before the first prompt is written, so no prompt text gets into porcelain
        // output.
        if (porcelain::enabled())
            throw ToolError("interactive mode is not available with --porcelain; pass --drive and --out");
        return runInteractiveArchive(options, services);
    }
    checkNamedSourceOptions(options);
    const std::filesystem::path archiveDirectory = services.runArchive(options);
    // Reached only when runArchive returned; if it throws, no result event is emitted.
    porcelain::Event("result")
        .field("cmd", "archive")
        .field("archive_dir", pathToUtf8(archiveDirectory))
        .emit();
    return kExitSuccess;
}

}  // namespace tvn
