/*
 * Browses the volumes and folders of an archive and extracts files from it by running engine
 * commands one at a time. loadVolumes picks the first volume and goes on to loadFolder, whose
 * success allows extract; extractIntoNewFolder first finds a free folder name on another thread.
 * These commands go through run, which holds the single job, moves its events and its end to the
 * main queue, and sets the status text before the caller's done sees the result. The model's state
 * is changed there, so it needs no lock.
 */
#include "core/file_browser_model.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

namespace tolvane {
namespace {

constexpr const char* kCancelledText = "Cancelled. Unfinished output retains an INCOMPLETE marker.";
constexpr const char* kFailedText =
    "The operation did not complete. See the output report if one was created.";

std::string whereText(const std::filesystem::path& destination) {
    return "Files and extraction-report.ndjson: " + destination.string();
}

std::string progressText(double pct) {
    // The engine sends 0 to 100; anything else is shown at the nearest end.
    if (!std::isfinite(pct)) pct = 0;
    // clamp would let a NaN through, and converting one to int is undefined, hence the test before
    // it. Truncating keeps 99.9 at 99%, so 100% appears only once pct reaches 100.
    pct = std::clamp(pct, 0.0, 100.0);
    return "Extracting\xE2\x80\xA6 " + std::to_string(static_cast<int>(std::trunc(pct))) + "%";
}

std::string counted(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Of the files and streams not intact: those with missing bytes, and those
// read in full but through metadata that failed a check (unconfirmed).
struct InDoubt {
    // Missing and unconfirmed are separate groups: what has missing bytes is not meant to be
    // counted again as unconfirmed.
    std::uint64_t missingFiles = 0;
    std::uint64_t missingStreams = 0;
    std::uint64_t unconfirmedFiles = 0;
    std::uint64_t unconfirmedStreams = 0;
};

// "1 file", "2 other files and 1 other named stream".
std::string filesAndStreams(std::uint64_t files, std::uint64_t streams, bool other) {
    // Two zero counts give an empty text, so inDoubtText asks only for a group whose sum is above
    // 0.
    std::string what;
    if (files > 0) what = counted(files, other ? "other file" : "file", other ? "other files" : "files");
    if (streams > 0)
        what +=
            (what.empty() ? "" : " and ") + counted(streams, other ? "other named stream" : "named stream",
                                                    other ? "other named streams" : "named streams");
    return what;
}

// A file with missing bytes may have been read through a failed check as well,
// so beside them the unconfirmed ones are the others, never all that went
// through a failed check.
std::string inDoubtText(const InDoubt& n) {
    // With 2 missing files and 1 unconfirmed stream this gives "2 files have missing bytes
    // (written as zeros). 1 other named stream was read in full, but through metadata that failed
    // a check, so its bytes may be wrong. " The verb follows the sum of files and streams, so 1
    // file and 1 stream take "have". Each sentence ends in a space because the caller appends more
    // text directly.
    std::string text;
    const std::uint64_t missing = n.missingFiles + n.missingStreams;
    if (missing > 0)
        text = filesAndStreams(n.missingFiles, n.missingStreams, false) + (missing == 1 ? " has" : " have") +
               " missing bytes (written as zeros). ";
    const std::uint64_t unconfirmed = n.unconfirmedFiles + n.unconfirmedStreams;
    if (unconfirmed > 0) {
        const bool one = unconfirmed == 1;
        text += filesAndStreams(n.unconfirmedFiles, n.unconfirmedStreams, missing > 0) +
                (one ? " was" : " were") + (missing > 0 ? " read in full, but" : " read") +
                " through metadata that failed a check, so " + (one ? "its" : "their") +
                " bytes may be wrong. ";
    }
    return text;
}

// Folders an extraction listed without every entry under its own name: what
// was in their lost records is not in the output.
std::string foldersText(std::uint64_t folders) {
    return folders == 1 ? "1 folder was not listed in full, so files in it may be missing. "
                        : std::to_string(folders) +
                              " folders were not listed in full, so files in them may be missing. ";
}

bool pathExists(const std::filesystem::path& path) {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link still counts as a taken name.
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::string FileBrowserModel::destinationBaseName(std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    char stamp[32];
    // The time has no colons, so 14:30:05 becomes 143005; the stamp is 17 characters and fits the
    // buffer with its NUL.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &local);
    return std::string("Recovered files ") + stamp;
}

// Tries base, then "base (2)", "base (3)" and so on until a name is free. Nothing is created or
// reserved here, so extract checks the result again.
std::filesystem::path FileBrowserModel::freshDestination(const std::filesystem::path& chosen,
                                                         const std::string& base) {
    std::filesystem::path destination = chosen / base;
    for (int counter = 2; pathExists(destination); ++counter)
        destination = chosen / (base + " (" + std::to_string(counter) + ")");
    return destination;
}

// Returns the last part of the path that is not empty, stepping over trailing slashes. For "a/b/"
// the first pass finds nothing after the slash at 3, so end moves to 3 and the second pass returns
// "b". An id of slashes alone, such as "/", has no such part and comes back whole.
std::string FileBrowserModel::Entry::name() const {
    std::size_t end = id.size();
    while (end > 0) {
        const std::size_t slash = id.rfind('/', end - 1);
        const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
        if (begin < end) return id.substr(begin, end - begin);
        if (slash == std::string::npos) break;
        end = slash;
    }
    return id;
}

// The model has to be owned by a shared_ptr, because run and its callers use shared_from_this.
std::shared_ptr<FileBrowserModel> FileBrowserModel::create(std::string archive, std::filesystem::path cliPath,
                                                           MainQueue& queue, Starter starter) {
    return std::shared_ptr<FileBrowserModel>(
        new FileBrowserModel(std::move(archive), std::move(cliPath), queue, std::move(starter)));
}

FileBrowserModel::FileBrowserModel(std::string archive, std::filesystem::path cliPath, MainQueue& queue,
                                   Starter starter)
    : archive_(std::move(archive)),
      cliPath_(std::move(cliPath)),
      queue_(queue),
      starter_(std::move(starter)) {
    // An empty starter means the real engine process; a given one replaces how jobs are started.
    if (!starter_) {
        starter_ = [](const std::filesystem::path& cli, const std::vector<std::string>& words) {
            return CliJob::start(cli, words);
        };
    }
}

// Lists nothing by itself; loadFolder reads the number when it builds its command.
void FileBrowserModel::setVolume(std::int64_t volume) {
    volume_ = volume;
    notifyChanged();
}

void FileBrowserModel::setSelection(std::optional<std::string> selection) {
    selection_ = std::move(selection);
    notifyChanged();
}

void FileBrowserModel::setStatus(std::string status) {
    status_ = std::move(status);
    notifyChanged();
}

// Runs one engine command and reports its exit status to done. When a job is already held or the
// start fails, done gets 2 before run returns; otherwise it is called later from the main queue. A
// cancelled job is reported as 4 whatever nonzero status it ended with.
void FileBrowserModel::run(std::vector<std::string> words, std::function<void(const CliEvent&)> receive,
                           std::function<void(int)> done) {
    if (job_) {
        // The status text is left alone, since it belongs to the job that is running.
        done(2);
        return;
    }
    std::shared_ptr<CliJob> job;
    try {
        // A throw here leaves job_ unset, so the model stays ready for another command and shows
        // the exception's text.
        job = starter_(cliPath_, words);
    } catch (const std::exception& error) {
        setStatus(error.what());
        done(2);
        return;
    }
    job_ = job;
    notifyChanged();
    // The handlers hold the model through this pointer, so it outlives its job even if the screen
    // lets go of it.
    auto self = shared_from_this();
    // Shared by both handlers but touched only in closures on the main queue, so it needs no lock.
    // Each error log replaces the one before, and the last becomes the failure text.
    auto lastError = std::make_shared<std::string>();
    // Events and the end reach the main queue in order: the end is posted only
    // after the job's hub has delivered its last event.
    job->addEventHandler([self, lastError, receive](const CliEvent& event) {
        self->queue_.post([self, lastError, receive, event] {
            if (const auto* log = event.as<LogEvent>(); log && log->level == "error")
                *lastError = log->message;
            if (const auto* progress = event.as<ProgressEvent>())
                self->setStatus(progressText(progress->pct));
            // buildCatalog passes no receiver, so an empty one has to be skipped.
            if (receive) receive(event);
        });
    });
    job->addCompletionHandler([self, lastError, job, done](int status) {
        self->queue_.post([self, lastError, job, done, status] {
            int result = status;
            // A job that ends with 0 counts as done even if a cancel was requested too late to
            // stop it. Exit 1 after a request becomes 4, and an exit of 4 counts as cancelled
            // without one.
            if (status != 0) {
                if (job->cancelRequested() || status == 4) {
                    result = 4;
                    self->status_ = kCancelledText;
                } else {
                    self->status_ = lastError->empty() ? std::string(kFailedText) : *lastError;
                }
            }
            // Cleared before done runs, so that done can start the next command; loadVolumes
            // relies on this when its callback calls loadFolder, which would otherwise return at
            // once.
            self->job_.reset();
            self->notifyChanged();
            done(result);
        });
    });
}

// Volumes are read once: after a listing that found some, further calls just run done. A failed or
// empty listing leaves volumes_ empty, so a later call tries again.
void FileBrowserModel::loadVolumes(std::function<void()> done) {
    if (!volumes_.empty() || job_) {
        if (done) done();
        return;
    }
    auto found = std::make_shared<std::vector<Volume>>();
    run(
        {"reader-worker", "browse", archive_},
        [found](const CliEvent& event) {
            // Volume records have no event type of their own here; they arrive as unknown events
            // and are recognised by their raw type.
            const auto* unknown = event.as<UnknownEvent>();
            if (unknown == nullptr || unknown->type != "image-volume") return;
            Volume volume;
            volume.id = unknown->raw.int64("number");
            volume.label =
                "Volume " + std::to_string(volume.id) + " \xE2\x80\x94 " + unknown->raw.string("filesystem");
            // The volume's own label wins over the partition name, as in "Volume 2 — NTFS (Data)";
            // with neither, the brackets are left out.
            if (const std::string label = unknown->raw.string("volume_label"); !label.empty()) {
                volume.label += " (" + label + ")";
            } else if (const std::string name = unknown->raw.string("partition_name"); !name.empty()) {
                volume.label += " (" + name + ")";
            }
            found->push_back(std::move(volume));
        },
        [self = shared_from_this(), found, done = std::move(done)](int status) mutable {
            // The failure text was already set by run, so it is not replaced here.
            if (status != 0) {
                if (done) done();
                return;
            }
            self->volumes_ = std::move(*found);
            if (self->volumes_.empty()) {
                self->setStatus("No volumes were found.");
                if (done) done();
                return;
            }
            self->volume_ = self->volumes_.front().id;
            self->notifyChanged();
            // Hands done on, so the caller hears once, after the first folder has been read as
            // well.
            self->loadFolder("", std::move(done));
        });
}

// A volume number below 1 counts as none chosen. An empty folder stands for the root and is sent
// to the engine as "/".
void FileBrowserModel::loadFolder(std::string folder, std::function<void()> done) {
    if (job_ || volume_ < 1) {
        if (done) done();
        return;
    }
    // Stays false until the new listing succeeds, so extract refuses while a folder is being read
    // and after a failed read. The old entries and selection are dropped now because they belong
    // to the previous folder.
    loaded_ = false;
    path_ = folder;
    entries_.clear();
    selection_.reset();
    setStatus("Reading folder\xE2\x80\xA6");
    auto found = std::make_shared<std::vector<Entry>>();
    // Set when the engine says the folder's listing is not intact (its detail).
    auto incomplete = std::make_shared<std::optional<std::string>>();
    run(
        {"reader-worker", "browse", archive_, "--volume", std::to_string(volume_), "--path",
         folder.empty() ? std::string("/") : folder},
        [found, incomplete](const CliEvent& event) {
            const auto* unknown = event.as<UnknownEvent>();
            // A folder record that is not intact marks the listing as incomplete. Its detail may
            // be empty, so the optional tells "reported without detail" from "not reported".
            if (unknown != nullptr && unknown->type == "image-folder" &&
                unknown->raw.string("state") != "intact") {
                *incomplete = unknown->raw.string("detail");
                return;
            }
            if (unknown == nullptr || unknown->type != "image-file") return;
            Entry entry;
            entry.id = unknown->raw.string("path");
            entry.directory = unknown->raw.boolean("directory");
            entry.size = unknown->raw.uint64("size");
            entry.reason = unknown->raw.string("unsupported_reason");
            entry.streams = unknown->raw.uint64("named_streams");
            found->push_back(std::move(entry));
        },
        [self = shared_from_this(), found, incomplete, done = std::move(done)](int status) {
            if (status == 0) {
                // Published once, so a large folder redraws once.
                self->entries_ = std::move(*found);
                self->loaded_ = true;
                // Two entries with a reported detail of "x" give "2 items; this folder's listing
                // is incomplete (x), so some of its files may be missing. Select a file or folder,
                // or extract this folder."
                std::string text = std::to_string(self->entries_.size()) + " items";
                if (*incomplete)
                    text += "; this folder's listing is incomplete" +
                            ((*incomplete)->empty() ? std::string() : " (" + **incomplete + ")") +
                            ", so some of its files may be missing";
                self->setStatus(text + ". Select a file or folder, or extract this folder.");
            }
            if (done) done();
        });
}

// Extracts the selected entry, or the whole current folder when no listed entry is selected, into
// a destination that must not exist yet. A refusal calls done at once with a default outcome and
// starts no job.
void FileBrowserModel::extract(std::filesystem::path destination, bool skipUnsupported,
                               std::function<void(ExtractOutcome)> done) {
    if (job_ || !loaded_ || volume_ < 1) {
        done(ExtractOutcome{});
        return;
    }
    const Entry* selected = nullptr;
    if (selection_) {
        for (const Entry& entry : entries_) {
            if (entry.id == *selection_) {
                selected = &entry;
                break;
            }
        }
    }
    // An entry the engine marked as unsupported is refused when chosen directly, even with
    // skipUnsupported set.
    if (selected != nullptr && !selected->reason.empty()) {
        done(ExtractOutcome{});
        return;
    }
    // Checked even after freshDestination, because something may have taken the name since, and a
    // caller may pass a destination of its own.
    std::error_code error;
    if (std::filesystem::symlink_status(destination, error).type() != std::filesystem::file_type::not_found) {
        setStatus("Choose a folder name that does not already exist.");
        done(ExtractOutcome{});
        return;
    }
    // Copied, because the pointer leads into entries_, which a later loadFolder clears. A selected
    // "a/b" gives "a/b"; no selection in the root gives an empty path_ and so "/".
    std::string source = selected != nullptr ? selected->id : path_;
    if (source.empty()) source = "/";
    setStatus("Extracting files\xE2\x80\xA6");
    struct Tally {
        bool result = false;
        std::uint64_t skipped = 0;
        std::uint64_t incomplete = 0;  // every file and stream not intact
        std::uint64_t folders = 0;     // folders not listed in full (0 from older engines)
        // Of those, what has missing bytes and what is unconfirmed; set only
        // when the engine counts them apart and they add up to incomplete.
        std::optional<InDoubt> parts;
        std::optional<std::string> unsupported;
    };
    // Filled by the event callback and read by the completion callback, which run posts in that
    // order.
    auto tally = std::make_shared<Tally>();
    std::vector<std::string> words{"reader-worker", "extract-files",         archive_, destination.string(),
                                   "--volume",      std::to_string(volume_), "--path", source};
    if (skipUnsupported) words.emplace_back("--skip-unsupported");
    run(
        std::move(words),
        [tally](const CliEvent& event) {
            if (const auto* problem = event.as<ProblemEvent>();
                problem && problem->code == "unsupported-entries")
                tally->unsupported = problem->detail;
            if (const auto* result = event.as<ResultEvent>(); result && result->cmd == "extract-files") {
                // Separates an extraction that ran to its result from one that failed before it,
                // as both can end with status 2.
                tally->result = true;
                tally->skipped = result->raw.uint64("skipped_entries");
                const JSONValue& raw = result->raw;
                tally->folders = raw.uint64("incomplete_folders");
                const std::uint64_t files = raw.uint64("incomplete_files");
                const std::uint64_t streams = raw.uint64("incomplete_streams");
                // A total for the counts in the status text; files and named streams are added
                // together.
                tally->incomplete = files + streams;
                // The engine before these keys counted only missing bytes as
                // incomplete and the rest apart; the one before that had
                // incomplete alone, which is then all there is to say.
                if (!raw.member("missing_bytes_files") && raw.member("unconfirmed_files")) {
                    // Here the two pairs are separate sets, so the total has to be raised: 1
                    // incomplete file and 2 unconfirmed ones make 3.
                    const InDoubt parts{files, streams, raw.uint64("unconfirmed_files"),
                                        raw.uint64("unconfirmed_streams")};
                    tally->incomplete += parts.unconfirmedFiles + parts.unconfirmedStreams;
                    tally->parts = parts;
                } else if (raw.member("missing_bytes_files") && raw.member("missing_bytes_streams")) {
                    const InDoubt parts{raw.uint64("missing_bytes_files"),
                                        raw.uint64("missing_bytes_streams"), raw.uint64("unconfirmed_files"),
                                        raw.uint64("unconfirmed_streams")};
                    // Here the missing and unconfirmed counts are parts of the incomplete ones and
                    // must add up: of 5 files, 2 missing and 3 unconfirmed pass, but 2 and 2 do
                    // not, and parts stays unset so the text names no breakdown. The <= test comes
                    // first because the unsigned subtraction would wrap around.
                    if (parts.missingFiles <= files && files - parts.missingFiles == parts.unconfirmedFiles &&
                        parts.missingStreams <= streams &&
                        streams - parts.missingStreams == parts.unconfirmedStreams)
                        tally->parts = parts;
                }
            }
        },
        [self = shared_from_this(), tally, destination, done = std::move(done)](int status) {
            // Other endings keep the text run has set: cancelled, the last error, or the general
            // failure.
            if (status == 0) {
                self->setStatus("Extraction complete. " + whereText(destination));
            } else if (status == 2 && tally->result) {
                const std::optional<InDoubt>& parts = tally->parts;
                // False only when the parts are known, none has missing bytes and something is
                // incomplete. With 3 unconfirmed files and nothing missing, the text starts
                // "Extraction finished; " and goes on with "3 files were read through metadata".
                const bool missing =
                    !parts || parts->missingFiles + parts->missingStreams > 0 || tally->incomplete == 0;
                std::string text;
                if (tally->skipped > 0) {
                    // With 2 skipped, 1 incomplete and no incomplete folder, the brackets hold "2
                    // unsupported skipped, 1 incomplete"; counts of 0 after the first are left
                    // out.
                    std::string counts = std::to_string(tally->skipped) + " unsupported skipped";
                    if (tally->incomplete > 0)
                        counts += ", " + std::to_string(tally->incomplete) + " incomplete";
                    if (tally->folders > 0)
                        counts += ", " + counted(tally->folders, "incomplete folder", "incomplete folders");
                    text = "Extraction finished with missing or skipped items (" + counts + "). ";
                } else if (tally->incomplete == 0 && tally->folders > 0) {
                    // Needs its own case, since missing is true when nothing is incomplete and the
                    // text would then claim missing bytes where just the folder listings fell
                    // short.
                    text = "Extraction finished; ";
                } else {
                    text = missing ? "Extraction finished with missing bytes. " : "Extraction finished; ";
                }
                if (parts) text += inDoubtText(*parts);
                if (tally->folders > 0) text += foldersText(tally->folders);
                self->setStatus(text + whereText(destination));
            }
            // Called for every ending, with the detail of an unsupported-entries problem if one
            // came, so the caller can react to it.
            done(ExtractOutcome{status, tally->unsupported});
        });
}

void FileBrowserModel::buildCatalog(std::function<void()> done) {
    if (job_) {
        if (done) done();
        return;
    }
    setStatus("Building file catalog\xE2\x80\xA6");
    // No receiver is needed, because run already shows progress and errors; on failure its text
    // stays.
    run({"index-image", archive_}, {}, [self = shared_from_this(), done = std::move(done)](int status) {
        if (status == 0) self->setStatus("Catalog saved. This archive can now be searched by file name.");
        if (done) done();
    });
}

// Looks for a free folder name on another thread, since each probe reads the disk, then returns to
// the main queue to extract. preparing_ marks the time before a job exists.
void FileBrowserModel::extractIntoNewFolder(std::filesystem::path chosen, std::string base,
                                            bool skipUnsupported, std::function<void(ExtractOutcome)> done) {
    if (running()) {
        done(ExtractOutcome{});
        return;
    }
    preparing_ = true;
    notifyChanged();
    // The thread holds the model weakly, so a closed browser is not kept alive by the search. The
    // queue is captured apart from it, as posting must work after the model is gone; the queue has
    // to outlive the thread.
    std::weak_ptr<FileBrowserModel> weak = weak_from_this();
    MainQueue* queue = &queue_;
    std::thread([weak, queue, chosen = std::move(chosen), base = std::move(base), skipUnsupported,
                 done = std::move(done)]() mutable {
        std::filesystem::path destination = freshDestination(chosen, base);
        queue->post(
            [weak, destination = std::move(destination), skipUnsupported, done = std::move(done)]() mutable {
                const auto self = weak.lock();
                // The model went away during the search: no extraction starts, and done is not
                // called.
                if (!self) return;
                self->preparing_ = false;
                self->extract(std::move(destination), skipUnsupported, std::move(done));
            });
    }).detach();
}

// Only asks the job to stop. job_ stays set until the job's end reaches the main queue, so no
// other command can start meanwhile, and run then replaces this text with the final one.
void FileBrowserModel::cancel() {
    if (!job_) return;
    job_->requestCancel();
    setStatus("Cancelling\xE2\x80\xA6");
}

}  // namespace tolvane
