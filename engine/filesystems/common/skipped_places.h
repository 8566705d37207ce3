#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tvn {

// Damage a reader stepped past, counted once per place: readers that keep no
// listings meet the same damage each time a folder is listed again (a path
// lookup, an allocation walk), and that must not raise the count.
class SkippedPlaces {
public:
    // (area, offset): an area is whatever the offset is counted within.
    using Place = std::pair<std::uint64_t, std::uint64_t>;
    // Places remembered; past it a new place cannot be told from a repeat and
    // the count becomes a lower bound.
    static constexpr std::size_t kMaxPlaces = 100'000;

    // Counts `place` unless already counted; `describe()` names the first one.
    template <typename Describe>
    void note(Place place, Describe&& describe) {
        if (places_.contains(place)) return;
        if (places_.size() >= kMaxPlaces) {
            atLeast_ = true;
            return;
        }
        if (places_.empty()) first_ = describe();
        places_.insert(place);
    }

    // "<count> <what> were skipped (first: <first>)", or nothing when none were.
    std::vector<std::string> issue(const std::string& what) const {
        if (places_.empty()) return {};
        return {(atLeast_ ? "at least " : "") + std::to_string(places_.size()) + " " + what +
                " were skipped (first: " + first_ + ")"};
    }

    // The places counted, whether that count is a lower bound, and the first
    // one's description.
    std::size_t count() const { return places_.size(); }
    bool atLeast() const { return atLeast_; }
    const std::string& first() const { return first_; }

private:
    std::set<Place> places_;
    std::string first_;
    bool atLeast_ = false;
};

}  // namespace tvn
