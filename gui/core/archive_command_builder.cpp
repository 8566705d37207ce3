/*
 * Turns the choices of one capture into the engine's argument words, and works out the folder name
 * that goes with them. build() first runs refusal() on the options and throws its sentence, so no
 * words are returned for options that fail. Both functions walk the same table of free-text fields
 * and trim values alike, so what is checked is what gets written. The functions share no mutable
 * state; the host name and date helpers read the system, and archiveFolderName() takes their kind
 * of result as plain arguments.
 */
#include "core/archive_command_builder.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "core/unicode_text.h"

namespace tolvane::ArchiveCommandBuilder {
namespace {

// One row ties a field to its name in messages and its engine option through a member pointer, so
// a new free-text field needs just one row to be both checked and written.
struct FreeText {
    const char* name;  // as the wizard names the field
    const char* option;
    std::string ArchiveCommandOptions::*field;
};

// Row order is the order of the words in build() and decides which field refusal() reports first
// when several are bad.
constexpr FreeText kProvenance[] = {
    {"Label", "--label", &ArchiveCommandOptions::label},
    {"Notes", "--notes", &ArchiveCommandOptions::notes},
    {"Owner", "--owner", &ArchiveCommandOptions::owner},
    {"Computer", "--computer", &ArchiveCommandOptions::computer},
    {"In use from", "--in-use-from", &ArchiveCommandOptions::inUseFrom},
    {"In use to", "--in-use-to", &ArchiveCommandOptions::inUseTo},
    {"Why archived", "--why-archived", &ArchiveCommandOptions::whyArchived},
    {"Contents summary", "--contents-summary", &ArchiveCommandOptions::contentsSummary},
};

// Matches the whole word, case included: "--porcelain" is caught, "--porcelain mode" is not.
bool isGlobalOptionWord(const std::string& word) {
    const auto& words = globalOptionWords();
    return std::find(words.begin(), words.end(), word) != words.end();
}

std::string refusalSentence(const char* field, const std::string& word) {
    return std::string(field) + " cannot be exactly \"" + word +
           "\", because the engine would read that word as one of its own options. Change the text or leave "
           "it empty.";
}

// Works byte by byte, so every byte of a non-ASCII UTF-8 letter is dropped: "WD Blue (2)" gives
// "WD-Blue-2".
std::string folderNamePart(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_')
            out += c;
        else if (c == ' ')
            out += '-';
    }
    return out.empty() ? "unknown" : out;
}

}  // namespace

const std::vector<std::string>& globalOptionWords() {
    static const std::vector<std::string> words = {"--porcelain", "--control-dir", "--par2-threads",
                                                   "--par2-memory-gib", "--recovery-engine"};
    return words;
}

std::optional<std::string> refusal(const ArchiveCommandOptions& options) {
    // Compared untrimmed, because build() writes the folder exactly as given.
    if (isGlobalOptionWord(options.outputDirectory))
        return refusalSentence("The destination folder", options.outputDirectory);
    for (const FreeText& text : kProvenance) {
        // Trimming comes first because build() trims too: " --porcelain " would otherwise pass
        // here and still be written as the bare option word.
        const std::string value = text::trimWhitespace(options.*text.field);
        if (isGlobalOptionWord(value)) return refusalSentence(text.name, value);
    }
    const std::string signer = text::trimWhitespace(options.signerFingerprint);
    if (isGlobalOptionWord(signer)) return refusalSentence("The signing identity", signer);
    if (isGlobalOptionWord(options.rescueMode)) return refusalSentence("The rescue mode", options.rescueMode);
    if (isGlobalOptionWord(options.consistencyMode))
        return refusalSentence("The consistency mode", options.consistencyMode);
    return std::nullopt;
}

std::string archiveFolderName(const ArchiveCommandOptions& options, const std::string& driveModel,
                              const std::string& driveSerial, const std::string& hostname,
                              const std::string& utcDate) {
    const std::string label = text::trimWhitespace(options.label);
    return "archive-" + utcDate + "-" + folderNamePart(hostname) + "-" +
           folderNamePart(label.empty() ? driveModel : label) + "-" + folderNamePart(driveSerial);
}

std::string hostNameForFolders() {
    char buffer[256] = {};
    // Passing one byte less than the zeroed buffer keeps a final terminator even if the name is
    // cut short.
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return "unknown-host";
    std::string name(buffer);
    // "nas.home.lan" becomes "nas"; a name starting with a dot stays whole, since cutting there
    // would leave nothing.
    if (const auto dot = name.find('.'); dot != std::string::npos && dot != 0) name.resize(dot);
    return name;
}

std::string utcDateToday() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
    return date;
}

std::vector<std::string> build(const ArchiveCommandOptions& options) {
    if (auto sentence = refusal(options)) throw ArchiveCommandError(*sentence);

    std::vector<std::string> words = {"archive", "--drive", std::to_string(options.driveNumber), "--out",
                                      options.outputDirectory};
    // Option and value become separate elements, so a value with spaces stays one word without
    // quoting.
    auto add = [&words](std::string option, std::string value) {
        words.push_back(std::move(option));
        words.push_back(std::move(value));
    };
    for (const FreeText& text : kProvenance) {
        std::string value = text::trimWhitespace(options.*text.field);
        if (!value.empty()) add(text.option, std::move(value));
    }
    add("--zstd-level", std::to_string(options.zstdLevel));
    // Zero threads writes no option, whereas the level above and the frame span below are written
    // even at their initial values.
    if (options.zstdThreads != 0) add("--zstd-threads", std::to_string(options.zstdThreads));
    // Matching on is the engine's automatic default, so only "off" is ever written.
    if (!options.zstdLongDistance) add("--zstd-long", "off");
    if (options.chunkGib != 4) add("--chunk-size-gib", std::to_string(options.chunkGib));
    add("--frame-span-mib", std::to_string(options.frameSpanMib));
    if (options.par2Redundancy != 100) add("--par2-redundancy", std::to_string(options.par2Redundancy));
    // Needs both flags, so a leftover permission has no effect once another drive is chosen.
    if (options.isSystemDrive && options.allowSystemDrive) words.push_back("--allow-system-drive");
    if (options.rescueMode != "none") add("--rescue", options.rescueMode);
    // The startup disk cannot be unmounted, so only a live capture of it can work.
    const std::string consistency = options.isSystemDrive ? "live" : options.consistencyMode;
    // For a system drive this is "live" whatever mode was picked, so the option is then written
    // every time.
    if (consistency != "strict") add("--consistency", consistency);
    if (!options.captureDriveHealth) words.push_back("--skip-drive-health");
    std::string signer = text::trimWhitespace(options.signerFingerprint);
    if (!signer.empty()) add("--signer", std::move(signer));
    return words;
}

}  // namespace tolvane::ArchiveCommandBuilder
