#include "core/settings_store.h"

#include <exception>

namespace tolvane {

SettingsStore::SettingsStore(AppSettings settings, std::optional<std::filesystem::path> path)
    : settings_(std::move(settings)), path_(std::move(path)) {}

void SettingsStore::update(const std::function<void(AppSettings&)>& mutation) {
    mutation(settings_);
    try {
        settings_.save(path_);
        lastSaveError_.reset();
    } catch (const std::exception& e) {
        // A failed save is shown, never thrown: the change stays in memory and
        // the next successful save writes it.
        lastSaveError_ = std::string("Settings could not be saved: ") + e.what();
    }
    notifyChanged();
}

}  // namespace tolvane
