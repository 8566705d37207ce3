#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cli_event.h"
#include "core/cli_job.h"
#include "core/observable.h"

namespace tolvane {

// The state and the engine driver behind the file browser of one archive: its
// volumes, one listed folder at a time, extraction of a selection into a new
// folder and building the archive's file catalogue. Every run starts the engine
// directly as the user, outside the job manager, at most one at a time. State is
// read and changed on the main thread; operations end with their callback there.
// A run keeps the model alive until its engine has ended.
class FileBrowserModel : public Observable, public std::enable_shared_from_this<FileBrowserModel> {
public:
    struct Volume {
        std::int64_t id = 0;
        std::string label;
        bool operator==(const Volume&) const = default;
    };
    struct Entry {
        std::string id;  // the path inside the volume as the engine gives it
        bool directory = false;
        std::uint64_t size = 0;
        std::string reason;  // why it cannot be extracted; empty when it can
        std::uint64_t streams = 0;
        // The last non-empty piece of id split at "/", else id itself.
        std::string name() const;
        bool operator==(const Entry&) const = default;
    };
    struct ExtractOutcome {
        std::int32_t exitCode = 2;
        std::optional<std::string> unsupported;
    };
    // Starts the engine with these words (the job adds its global options).
    using Starter = std::function<std::shared_ptr<CliJob>(const std::filesystem::path& cliPath,
                                                          const std::vector<std::string>& words)>;

    static std::shared_ptr<FileBrowserModel> create(std::string archive, std::filesystem::path cliPath,
                                                    MainQueue& queue, Starter starter = {});

    const std::string& archive() const { return archive_; }
    const std::vector<Volume>& volumes() const { return volumes_; }
    std::int64_t volume() const { return volume_; }
    void setVolume(std::int64_t volume);
    const std::vector<Entry>& entries() const { return entries_; }
    const std::optional<std::string>& selection() const { return selection_; }
    void setSelection(std::optional<std::string> selection);
    const std::string& path() const { return path_; }
    const std::string& status() const { return status_; }
    bool loaded() const { return loaded_; }
    // An engine run, or the search for a free extraction folder, is under way.
    bool running() const { return job_ != nullptr || preparing_; }
    // The running engine job, or null; a sheet that goes away cancels it here
    // without touching the status line.
    const std::shared_ptr<CliJob>& job() const { return job_; }

    // Lists the volumes, then the first volume's root. Does nothing once volumes are known.
    void loadVolumes(std::function<void()> done = {});
    // Lists one folder of the chosen volume; the empty text is its root.
    void loadFolder(std::string folder, std::function<void()> done = {});
    // Extracts the selected entry (else the listed folder) into destination, a
    // folder that must not exist yet.
    void extract(std::filesystem::path destination, bool skipUnsupported,
                 std::function<void(ExtractOutcome)> done);
    // extract() into the first free name freshDestination gives for chosen and
    // base; the name is found off the main thread.
    void extractIntoNewFolder(std::filesystem::path chosen, std::string base, bool skipUnsupported,
                              std::function<void(ExtractOutcome)> done);
    void buildCatalog(std::function<void()> done = {});
    void cancel();

    // The name of a new extraction folder: "Recovered files yyyy-MM-dd HHmmss"
    // in local time, with fixed digits whatever the locale, so names sort by time.
    static std::string destinationBaseName(std::time_t when);
    // chosen/base, else chosen/"base (2)", "base (3)", … : the first name that
    // nothing occupies, not even a dangling link.
    static std::filesystem::path freshDestination(const std::filesystem::path& chosen,
                                                  const std::string& base);

private:
    FileBrowserModel(std::string archive, std::filesystem::path cliPath, MainQueue& queue, Starter starter);
    // Runs the engine; receive gets every event in order and done the exit
    // status (2 when a run is already going or the engine did not start).
    void run(std::vector<std::string> words, std::function<void(const CliEvent&)> receive,
             std::function<void(int)> done);
    void setStatus(std::string status);

    const std::string archive_;
    const std::filesystem::path cliPath_;
    MainQueue& queue_;
    Starter starter_;
    std::vector<Volume> volumes_;
    std::int64_t volume_ = 0;
    std::vector<Entry> entries_;
    std::optional<std::string> selection_;
    std::string path_;
    std::string status_ = "Reading volumes\xE2\x80\xA6";
    bool loaded_ = false;
    bool preparing_ = false;
    std::shared_ptr<CliJob> job_;
};

}  // namespace tolvane
