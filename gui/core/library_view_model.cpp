/*
 * Turns actions on archives into command lines, starts them as jobs or as a direct query, and
 * brings their outcome back as state and text for the library. Callbacks hold the view model
 * weakly, and after a job they post a card refresh or a full scan to the main queue instead of
 * running it on the spot. The confirmation texts are worded by what the recovery data and the
 * other copies can really mend. The preservation record is put together from a stored file, the
 * known copy folders and the verification history, in that order.
 */
#include "core/library_view_model.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/cli_query.h"
#include "core/job_view_model.h"
#include "core/library_view_model_internal.h"
#include "core/utf8_text.h"

namespace tolvane {

namespace fs = std::filesystem;
using library_detail::joined;
using library_detail::plural;

// Goes through make_shared because weak_from_this(), which the callbacks rely on, yields an empty
// pointer unless a shared_ptr owns the object. An instance made any other way would have its
// callbacks silently do nothing.
std::shared_ptr<LibraryViewModel> LibraryViewModel::create(
    std::shared_ptr<JobService> jobs, std::shared_ptr<SettingsStore> settings,
    std::shared_ptr<const LaunchAgentManager> agentManager, JobStarter startJob, MainQueue& queue) {
    return std::make_shared<LibraryViewModel>(std::move(jobs), std::move(settings), std::move(agentManager),
                                              std::move(startJob), queue);
}

LibraryViewModel::LibraryViewModel(std::shared_ptr<JobService> jobs, std::shared_ptr<SettingsStore> settings,
                                   std::shared_ptr<const LaunchAgentManager> agentManager,
                                   JobStarter startJob, MainQueue& queue)
    : jobs_(std::move(jobs)),
      settings_(std::move(settings)),
      agentManager_(std::move(agentManager)),
      startJob_(std::move(startJob)),
      queue_(queue),
      busy_(std::make_unique<BusyState>(queue)) {
    const AppSettings& s = settings_->settings();
    roots_ = s.archiveRoots;
    takeSavedScheduleInputs();
    scheduleEnabled_ = s.verificationScheduleEnabled;
    // Comes last because the text is built from the schedule fields, among them scheduleEnabled_
    // set just above.
    scheduleStatus_ = scheduleStatusText(scheduleEnabled_, verificationEveryDays_, verificationFull_);
}

void LibraryViewModel::clearCheckAllResult() {
    checkAllResult_.reset();
    notifyChanged();
}

void LibraryViewModel::dismissCopyMemoryNotice() {
    copyMemoryNotice_.clear();
    notifyChanged();
}

// ---------------------------------------------------------------- actions

std::vector<std::string> LibraryViewModel::arguments(const std::string& command, const ArchiveCard& card,
                                                     const std::vector<std::string>& extra,
                                                     const std::string& historyPath) {
    // The command and the archive come first and the extra words last. A repair of a card with
    // replica paths A, B and C, with a history file H, gives: repair, the id, --replica B,
    // --replica C, --history H, then the extras. The first replica path is skipped, and an empty
    // list adds nothing.
    std::vector<std::string> words{command, card.id()};
    if (command == "repair")
        for (std::size_t i = 1; i < card.replicaPaths.size(); ++i) {
            words.push_back("--replica");
            words.push_back(card.replicaPaths[i]);
        }
    // A repair ends with a check: recorded too, so the card shows the archive as repaired.
    if ((command == "verify" || command == "health" || command == "repair") && !historyPath.empty()) {
        words.push_back("--history");
        words.push_back(historyPath);
    }
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

void LibraryViewModel::startArchiveJob(const ArchiveCard& card, const std::string& command,
                                       const std::string& verb, const std::vector<std::string>& extra) {
    const std::string title = verb + " — " + card.displayName();
    const auto words = arguments(command, card, extra, settings_->settings().verificationHistoryPath);
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    // The queue's address is captured apart from the view model, so the callback can post without
    // first locking it. The queue must therefore outlive the job.
    MainQueue* queue = &queue_;
    // The card is captured by value, since the caller's reference may be gone by the time the job
    // ends.
    startJob_(title, words, [weak, queue, card](JobViewModel&) {
        queue->post([weak, card] {
            if (auto self = weak.lock()) self->refreshCard(card);
        });
    });
}

std::string LibraryViewModel::repairConfirmationText(const ArchiveCard& card) {
    // Needs at least one entry in replicaPaths, because begin() + 1 is not valid on an empty
    // vector. The first entry is left out, just as arguments() leaves it out of the --replica
    // words, so the text names the same folders the repair is given.
    const std::vector<std::string> others(card.replicaPaths.begin() + 1, card.replicaPaths.end());
    std::string source;
    // Where recovery data is not whole, repair is not said to lean on it.
    const bool whole = card.recoveryWhole();
    // Two questions choose between four wordings: whether another copy exists, and whether the
    // recovery data is whole. A change to one wording usually calls for a look at its counterpart.
    if (others.empty())
        source = whole
                     ? "\n\nNo other copy of this archive is in your library, so repair will use this "
                       "archive's own recovery data alone. A second copy somewhere else would give it more "
                       "to work with."
                     : "\n\nNo other copy of this archive is in your library, and its recovery data does not "
                       "cover every piece, so repair may not mend every piece. A second copy somewhere else "
                       "would give it more to work with.";
    else
        source = "\n\nIt will draw good pieces from " +
                 (others.size() == 1 ? std::string("this copy:")
                                     : "these " + std::to_string(others.size()) + " copies:") +
                 "\n\n  " + joined(others, "\n  ") +
                 (whole ? "\n\nAnything none of them has is rebuilt from this archive's own recovery data."
                        : "\n\nAnything none of them has is rebuilt only where this archive's own recovery "
                          "data covers it.");
    return "Repair can replace damaged archive pieces, regenerate recovery files, and rewrite archive "
           "checksums. It "
           "changes files inside:\n\n" +
           card.id() + source + "\n\nThe result is checked afterwards.";
}

std::string LibraryViewModel::checkAllConfirmationText(const std::vector<ArchiveCard>& archives) {
    // Each copy lacking recovery data, with the archive's name where the folder does not say it.
    std::vector<std::string> lacking;
    // One line for each folder, not for each archive. A folder /mnt/a/disk1 of an archive shown as
    // "Letters" with a single copy reads "/mnt/a/disk1 (Letters), its only copy"; if the archive
    // were shown as "disk1", the brackets would be dropped.
    for (const ArchiveCard& card : archives)
        for (const std::string& folder : card.foldersLackingRecovery) {
            std::string line = folder;
            if (card.displayName() != fs::path(folder).filename().string())
                line += " (" + card.displayName() + ")";
            if (card.replicaPaths.size() < 2) line += ", its only copy";
            lacking.push_back(std::move(line));
        }
    const std::string opening =
        "Tolvane will check every copy of every archive in your archive folders, and repair anything it "
        "can.\n\nWhere an archive has more than one copy, a damaged piece is replaced with a good one from "
        "another copy. Other copies are only read, never changed. ";
    const std::string closing = "\n\nThis can take a while on large archives.";
    // With no copy lacking recovery data, the promise to rebuild can be made without the condition
    // used further down.
    if (lacking.empty())
        return opening + "Anything no copy has is rebuilt from the archive's own recovery data." + closing;
    // A long list is cut short: the cards name every copy.
    constexpr std::size_t kListed = 8;
    // Taken before the list is cut, because both the closing entry and the sentence above the list
    // need the full number. With 11 copies, 8 are listed, then "and 3 more", under a sentence that
    // says "These 11 copies".
    const std::size_t count = lacking.size();
    if (count > kListed) {
        lacking.resize(kListed);
        lacking.push_back("and " + std::to_string(count - kListed) + " more, named on their cards");
    }
    return opening +
           "Anything no copy has is rebuilt from the archive's own recovery data where that covers it.\n\n" +
           (count == 1 ? std::string("This copy lacks recovery data for some or all of its pieces, so only "
                                     "another copy can mend a damaged piece of it that its recovery data "
                                     "does not cover:")
                       : "These " + std::to_string(count) +
                             " copies lack recovery data for some or all of their pieces, so only another "
                             "copy can mend a damaged piece of them that their recovery data does not "
                             "cover:") +
           "\n\n  " + joined(lacking, "\n  ") + closing;
}

void LibraryViewModel::resume(const ArchiveCard& card) {
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    MainQueue* queue = &queue_;
    // Ends in a scan of the whole library, where startArchiveJob() would refresh just the one
    // card.
    startJob_("Resume capture — " + card.displayName(), {"resume", card.id()}, [weak, queue](JobViewModel&) {
        queue->post([weak] {
            if (auto self = weak.lock()) self->scan();
        });
    });
}

void LibraryViewModel::extract(const ArchiveCard& card) {
    if (!panels_) return;
    // The settings' last output directory is offered as the starting folder. Without a chosen file
    // nothing is started.
    const auto target = panels_->saveFile("Extract raw image to…", card.dirName() + ".img",
                                          settings_->settings().lastOutputDirectory);
    if (!target) return;
    // The save panel has asked before an existing file is chosen; the engine
    // refuses to replace one unless told.
    startJob_("Extract — " + card.displayName(), {"extract", card.id(), *target, "--replace"}, {});
}

void LibraryViewModel::indexFiles(const ArchiveCard& card) {
    if (!panels_) return;
    // Removable volumes are mounted under /media on Linux.
    const auto volume = panels_->chooseDirectory(
        "Choose the mounted volume whose files should be added to this archive's search index", "", "/media");
    if (!volume) return;
    // The volume goes in as an extra word, so it follows the archive on the command line. This
    // command is not among those arguments() gives a history file.
    startArchiveJob(card, "index-files", "Build file-search index", {*volume});
}

LibraryViewModel::~LibraryViewModel() {
    // The summaries were opened long ago; they hold the owner's notes.
    for (const fs::path& folder : summaryFolders_) {
        // The error_code overload reports a failed removal here instead of throwing. An exception
        // leaving a destructor would end the program, and this way one stubborn folder does not
        // keep the others from being removed.
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
}

std::optional<fs::path> LibraryViewModel::privateSummaryFile() {
    // The summary names the owner and carries their notes: written into a
    // folder only this user can read, removed when the app ends.
    std::string pattern = (fs::temp_directory_path() / "Tolvane-summary-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so from here on pattern holds the real
    // folder name. It creates the folder with mode 0700, which is what keeps other users out.
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    // Noted as soon as the folder exists, so the destructor removes it even if no summary is ever
    // written there.
    summaryFolders_.emplace_back(pattern);
    return fs::path(pattern) / "summary.html";
}

void LibraryViewModel::printSummary(const ArchiveCard& card) {
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    std::vector<std::string> extra;
    // If no private folder could be made, extra stays empty and the report is run without --out.
    if (const auto file = privateSummaryFile()) extra = {"--out", file->string()};
    // Runs the same report as an ordinary archive job. It is the way out for three cases: the
    // query cannot be started, it exits with an error, or it brings no report path that can be
    // opened.
    const auto fallback = [weak, card, extra] {
        if (auto self = weak.lock()) self->startArchiveJob(card, "report", "Print summary", extra);
    };
    std::vector<std::string> words{"report", card.id()};
    words.insert(words.end(), extra.begin(), extra.end());
    std::shared_ptr<CliJob> job;
    try {
        job = jobs_->startQuery(words);
    } catch (const std::exception&) {
        fallback();
        return;
    }
    CliQuery::drainAsync(job, queue_, [weak, fallback](QueryOutcome outcome) {
        auto self = weak.lock();
        if (!self) return;
        if (outcome.exitCode == 0)
            for (const auto& event : outcome.events)
                if (const auto* result = event.as<ResultEvent>(); result && result->cmd == "report") {
                    const std::string path = result->raw.string("report");
                    // The break leaves the loop over events, so control reaches the fallback
                    // below.
                    if (path.empty() || !self->panels_) break;
                    self->panels_->openFile(path);
                    // Returning here is what keeps the fallback from making the report a second
                    // time after it has been opened.
                    return;
                }
        fallback();
    });
}

void LibraryViewModel::openRecovery(const ArchiveCard& card) {
    if (panels_) panels_->openFile((fs::path(card.id()) / "RECOVERY.md").string());
}

std::string LibraryViewModel::machineName() {
    // The buffer starts zeroed and gethostname is told it is one byte shorter, so the last byte
    // stays zero and a cut-off name is still terminated.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

PreservationRecord LibraryViewModel::preservationRecord(const ArchiveCard& card) const {
    // Gathers what depends on this computer and the current settings, then leaves the work to the
    // static overload, which takes it all as parameters.
    return preservationRecord(card, settings_->settings(),
                              PreservationRecord::storedLocalFile(card.archiveId), machineName());
}

namespace {

// The lines of a text split at every line break (LF, CR, VT, FF, NEL, LS, PS);
// CRLF leaves an empty line, which the history reader skips.
std::vector<std::string> splitAtLineBreaks(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Stays 0 for ordinary bytes. The two- and three-byte breaks are tested only when enough
        // bytes remain, so a text that ends in the middle of such a character keeps those bytes as
        // content.
        std::size_t breakLength = 0;
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f')
            breakLength = 1;
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
            breakLength = 2;
        else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(text[i + 2]) == 0xA9))
            breakLength = 3;
        if (breakLength == 0) {
            line.push_back(text[i]);
            continue;
        }
        lines.push_back(std::move(line));
        // A moved-from string has no guaranteed content, so it is emptied before the next line is
        // gathered.
        line.clear();
        // The loop adds one itself. A three-byte break at index 5 moves i to 7 here, and the next
        // round starts at 8.
        i += breakLength - 1;
    }
    // Keeps a last line that has no break after it; a text that ends with a break gains no extra
    // empty line.
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

}  // namespace

PreservationRecord LibraryViewModel::preservationRecord(const ArchiveCard& card, const AppSettings& settings,
                                                        const fs::path& recordFile,
                                                        const std::string& machine) {
    std::error_code ec;
    PreservationRecord record = fs::exists(recordFile, ec)
                                    ? PreservationRecord::read(recordFile, card.archiveId)
                                    : PreservationRecord(card.archiveId, card.displayName());
    // Set for a record read from disk as well, so a changed display name replaces the stored
    // label.
    record.label = card.displayName();
    // Copies found with the card come first, then those the settings remember for this archive id.
    // A folder on both lists is passed on twice.
    std::vector<std::string> folders = card.replicaPaths;
    if (const auto known = settings.knownArchiveCopies.find(card.archiveId);
        known != settings.knownArchiveCopies.end())
        folders.insert(folders.end(), known->second.begin(), known->second.end());
    record.rememberCopies(folders, machine);
    const fs::path history = settings.verificationHistoryPath;
    // No history path, or no file there yet, is not an error: the record is returned with its
    // copies alone.
    if (!history.empty() && fs::exists(history, ec)) {
        // On Linux a directory can be opened for reading and fails only at the first read, so it
        // is turned away here with an error that says what is wrong.
        if (fs::is_directory(history, ec))
            throw std::system_error(std::make_error_code(std::errc::is_a_directory),
                                    "could not read " + history.string());
        std::ifstream in(history, std::ios::binary);
        if (!in.is_open())
            throw std::system_error(errno, std::generic_category(), "could not open " + history.string());
        std::string bytes;
        char chunk[65536];
        // The last, short read sets the fail bit although it delivered bytes, hence the gcount
        // test. A file of 70000 bytes gives 65536, then a failed read with 4464 bytes that are
        // still appended, then 0, which ends the loop.
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
            bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
        // Reaching the end sets only the eof and fail bits. The bad bit marks a real read error,
        // which must not pass a partial history off as the whole.
        if (in.bad())
            throw std::system_error(std::make_error_code(std::errc::io_error),
                                    "could not read " + history.string());
        // Folder names are bytes on Linux and the engine writes them as they
        // are; one odd name must not make every record unopenable.
        record.applyHistory(splitAtLineBreaks(replaceInvalidUtf8(bytes)), machine);
    }
    return record;
}

void LibraryViewModel::checkAllCopies() {
    if (roots_.empty()) return;
    std::vector<std::string> words{"repair-set"};
    for (const auto& root : roots_) {
        words.push_back("--root");
        words.push_back(root);
    }
    // Each copy's check after its repair is recorded, so the cards show the result.
    if (const std::string& history = settings_->settings().verificationHistoryPath; !history.empty()) {
        words.push_back("--history");
        words.push_back(history);
    }
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    MainQueue* queue = &queue_;
    // The result is taken from the job inside this callback, because job is only a reference and
    // the posted task may run after it is gone. Observers therefore see the summary first and the
    // rescanned cards later.
    startJob_("Check and repair all copies", words, [weak, queue](JobViewModel& job) {
        auto self = weak.lock();
        if (!self) return;
        self->checkAllResult_ = summarise(job);
        self->notifyChanged();
        queue->post([weak] {
            if (auto again = weak.lock()) again->scan();
        });
    });
}

std::string LibraryViewModel::summarise(const JobViewModel& job) {
    // A job can end without a result, or with one from another command; neither has counts worth
    // reading.
    const auto& result = job.aggregator().result();
    if (!result || result->cmd != "repair-set")
        return "The check did not finish. Open the job log to see why.";
    // A count that is absent or is not an integer is read as 0, so it takes part in the choices
    // below as if nothing of that kind had happened.
    const auto count = [&](const char* key) {
        const auto value = result->raw.member(key);
        return value ? value->int64Value().value_or(0) : std::int64_t{0};
    };
    // The six counts share one type, so the compiler would not notice two of them swapped. Keep
    // this order in step with the parameters of describeCheckAllResult().
    return describeCheckAllResult(job.aggregator().exitCode(), count("archives"), count("copies_repaired"),
                                  count("copies_failed"), count("single_copy_archives"),
                                  count("chunks_from_copies"), count("chunks_from_recovery_data"));
}

std::string LibraryViewModel::describeCheckAllResult(std::optional<std::int64_t> exitCode,
                                                     std::int64_t archives, std::int64_t copiesRepaired,
                                                     std::int64_t copiesFailed,
                                                     std::int64_t singleCopyArchives,
                                                     std::int64_t chunksFromCopies,
                                                     std::int64_t chunksFromRecoveryData) {
    // The order of the tests sets which message wins: an unfinished check, then failed copies,
    // then repairs made, then a healthy library.
    if (!exitCode) return "The check did not finish.";
    // The total is the sum of both counts: with 2 failed and 5 repaired it reads "2 of 7 copies
    // could not be repaired".
    if (copiesFailed >= 1)
        return std::to_string(copiesFailed) + " of " + std::to_string(copiesRepaired + copiesFailed) +
               " copies could not be repaired. Open the job log to see which ones and why. The copies that "
               "could be "
               "repaired were.";
    // Shared by the two good outcomes. For 3 copies of 2 archives it reads "All 3 copies of 2
    // archives " with a trailing space, so the text added to it must start with a word.
    const std::string all = "All " + std::to_string(copiesRepaired) + " " +
                            plural(copiesRepaired, "copy", "copies") + " of " + std::to_string(archives) +
                            " " + plural(archives, "archive", "archives") + " ";
    // One piece from either source is enough to report a fix. This branch returns before the
    // advice about single copies, which is given only when nothing had to be repaired.
    if (chunksFromCopies != 0 || chunksFromRecoveryData != 0)
        return "Fixed. " + JobViewModel::describeRepairedPieces(chunksFromCopies, chunksFromRecoveryData) +
               ". " + all + "were checked afterwards and are healthy.";
    std::string text = all + "are healthy. Nothing needed repairing.";
    if (singleCopyArchives >= 1)
        text +=
            " " + std::to_string(singleCopyArchives) +
            " of them has only one copy; a second copy somewhere else would let the two repair each other.";
    return text;
}

}  // namespace tolvane
