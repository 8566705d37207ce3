#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace tvn::test {

// Plays the owner of an archive folder's parent while a root run writes into
// the folder: the moment a file whose name holds `marker` appears in the
// folder, renames the folder to `movedTo` and puts a link to `elsewhere` in its
// place; an empty `marker` swaps the folder as soon as it is seen. An empty `folderName` watches the first
// folder in `parent` (one there already, else the first made). The watch (inotify) runs on a thread of its
// own until the swap or stop(); the constructor returns once it is in place, so
// a run started after it is watched from its first file on.
class FolderSwap {
public:
    FolderSwap(std::filesystem::path parent, std::string folderName, std::filesystem::path movedTo,
               std::filesystem::path elsewhere, std::string marker = ".tolvane-tmp.");
    ~FolderSwap();
    FolderSwap(const FolderSwap&) = delete;
    FolderSwap& operator=(const FolderSwap&) = delete;

    // Ends the watch, after acting on every event already queued (a run that
    // has ended made all of its own); true when the swap was made.
    bool stop();
    // The folder that was swapped; empty before the swap.
    std::filesystem::path swappedFolder();

private:
    void watch();
    bool swapIfMarked(const std::string& name);

    std::filesystem::path parent_;
    std::string folderName_;
    std::filesystem::path movedTo_;
    std::filesystem::path elsewhere_;
    std::string marker_;
    std::filesystem::path folder_;
    int stopPipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable readyChanged_;
    bool ready_ = false;
    bool swapped_ = false;
    std::filesystem::path swappedFolder_;
    std::thread thread_;
};

}  // namespace tvn::test
