#include "core/observable.h"

#include <vector>

namespace tolvane {

Observable::Subscription::~Subscription() {
    if (auto observers = observers_.lock()) observers->erase(id_);
}

Observable::Subscription Observable::observe(std::function<void()> onChange) {
    const std::size_t id = nextId_++;
    observers_->emplace(id, std::move(onChange));
    return Subscription(observers_, id);
}

void Observable::notifyChanged() {
    // A copy of the ids, so an observer that drops itself or another one is safe.
    std::vector<std::size_t> ids;
    for (const auto& entry : *observers_) ids.push_back(entry.first);
    const auto keep = observers_;
    for (std::size_t id : ids) {
        auto it = keep->find(id);
        if (it == keep->end()) continue;
        auto fn = it->second;
        fn();
    }
}

}  // namespace tolvane
