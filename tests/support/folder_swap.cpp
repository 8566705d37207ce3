/*
 * Replaces a folder with a symlink at the moment a marked file appears in it. A background thread
 * watches the parent with inotify until the folder exists, then watches the folder; at the first
 * entry whose name contains the marker it renames the folder away and links its old path to
 * another place. The constructor returns only once the watching has begun, and stop() ends the
 * thread and tells whether the swap was made. The mutex guards the ready flag and the result
 * shared between the threads.
 */
#include "support/folder_swap.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace tvn::test {

FolderSwap::FolderSwap(std::filesystem::path parent, std::string folderName, std::filesystem::path movedTo,
                       std::filesystem::path elsewhere, std::string marker)
    : parent_(std::move(parent)),
      folderName_(std::move(folderName)),
      movedTo_(std::move(movedTo)),
      elsewhere_(std::move(elsewhere)),
      marker_(std::move(marker)) {
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    thread_ = std::thread([this] { watch(); });
    // A file made before the watches exist would be missed: wait until they do.
    std::unique_lock lock(mutex_);
    // The predicate also covers a thread that became ready before this wait began.
    readyChanged_.wait(lock, [this] { return ready_; });
}

FolderSwap::~FolderSwap() {
    stop();
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

// May be called again: with the thread already joined, it only returns the result. The lock is
// taken after the join, because the watching thread needs the same mutex to finish.
bool FolderSwap::stop() {
    if (thread_.joinable()) {
        const char byte = 0;
        (void)::write(stopPipe_[1], &byte, 1);
        thread_.join();
    }
    const std::lock_guard lock(mutex_);
    return swapped_;
}

std::filesystem::path FolderSwap::swappedFolder() {
    const std::lock_guard lock(mutex_);
    return swappedFolder_;
}

// Returns whether the watch is over, not whether the swap succeeded: if the rename works but the
// symlink fails, it returns true and swapped_ stays false. After a failed rename it returns false,
// so a later marked name tries again.
bool FolderSwap::swapIfMarked(const std::string& name) {
    if (name.find(marker_) == std::string::npos) return false;
    std::error_code ec;
    std::filesystem::rename(folder_, movedTo_, ec);
    if (ec) return false;
    std::filesystem::create_directory_symlink(elsewhere_, folder_, ec);
    const std::lock_guard lock(mutex_);
    swapped_ = !ec;
    swappedFolder_ = folder_;
    return true;
}

void FolderSwap::watch() {
    const int in = ::inotify_init1(IN_CLOEXEC);
    const auto markReady = [this] {
        const std::lock_guard lock(mutex_);
        ready_ = true;
        readyChanged_.notify_all();
    };
    if (in < 0) {
        // Without this the constructor would wait forever.
        markReady();
        return;
    }
    // IN_MOVED_TO also catches an entry made elsewhere and renamed into place.
    const int parentWatch = ::inotify_add_watch(in, parent_.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    int folderWatch = -1;
    // Watches the folder, then looks at what it already holds: a file made
    // before the watch began is not missed.
    const auto watchFolder = [&](const std::filesystem::path& folder) {
        folder_ = folder;
        folderWatch = ::inotify_add_watch(in, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        // With no marker the folder is swapped as soon as it is found, without waiting for a file.
        if (marker_.empty()) return swapIfMarked({});
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (swapIfMarked(it->path().filename().string())) return true;
        return false;
    };
    // With the parent watched, a folder made from now on raises an event; one
    // made before is found here.
    bool done = false;
    if (!folderName_.empty()) {
        if (std::filesystem::is_directory(parent_ / folderName_)) done = watchFolder(parent_ / folderName_);
    } else {
        std::error_code ec;
        // Without a given name, the first real directory listed is taken; symlinks to directories
        // are passed over.
        for (std::filesystem::directory_iterator it(parent_, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                done = watchFolder(it->path());
                break;
            }
    }
    markReady();
    alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    while (!done) {
        pollfd fds[2] = {{in, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Queued events come first: stop() after a run must still see the run's files.
        if ((fds[0].revents & POLLIN) == 0) {
            if (fds[1].revents != 0 || fds[0].revents != 0) break;
            continue;
        }
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n <= 0) continue;
        for (ssize_t at = 0; at < n && !done;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Records vary in length: len counts the name with its padding, and is 0 when there is
            // no name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const std::string name = event->len > 0 ? event->name : "";
            // Events of the parent count only until a folder is watched, and only for directories.
            if (event->wd == parentWatch && folderWatch < 0 && (event->mask & IN_ISDIR) != 0 &&
                (folderName_.empty() || name == folderName_))
                done = watchFolder(parent_ / name);
            else if (event->wd == folderWatch && folderWatch >= 0)
                done = swapIfMarked(name);
        }
    }
    ::close(in);
}

}  // namespace tvn::test
