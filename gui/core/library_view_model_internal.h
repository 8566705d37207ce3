#pragma once

// Private to the library view model: what its source files share, small text
// and path helpers and the member template that runs work off the main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/library_view_model.h"

namespace tolvane {
namespace library_detail {

// The schedule's status notes after a change that Apply schedule changes has
// yet to take to systemd.
inline constexpr const char* kScheduleInputsChanged =
    "Schedule settings changed; choose Apply schedule changes.";
inline constexpr const char* kScheduleFoldersChanged =
    "Archive folders changed; choose Apply schedule changes.";
inline constexpr const char* kScheduleFoldersGone =
    "The existing schedule still uses its previous folders. Add a folder and apply changes, or turn off the "
    "schedule.";

inline std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += separator;
        text += items[i];
    }
    return text;
}

inline std::string plural(std::int64_t count, const std::string& one, const std::string& many) {
    return count == 1 ? one : many;
}

// A path without its trailing slashes ("/" stays "/").
inline std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Whether path is folder itself or lies below it, compared byte for byte by
// whole path components: "/media/Disk" does not hold "/media/Disk2/x".
inline bool holds(const std::string& folder, const std::string& path) {
    const std::string base = withoutTrailingSlashes(folder);
    if (base.empty()) return false;
    if (path == base) return true;
    if (base == "/") return path.starts_with("/");
    return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

inline bool isDirectory(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

}  // namespace library_detail

template <typename T>
void LibraryViewModel::inBackground(std::function<T()> work, std::function<void(LibraryViewModel&, T)> then) {
    std::weak_ptr<LibraryViewModel> weak = weak_from_this();
    MainQueue* queue = &queue_;
    std::thread([weak, queue, work = std::move(work), then = std::move(then)]() mutable {
        T value = work();
        queue->post([weak, then = std::move(then), value = std::move(value)]() mutable {
            if (auto self = weak.lock()) then(*self, std::move(value));
        });
    }).detach();
}

}  // namespace tolvane
