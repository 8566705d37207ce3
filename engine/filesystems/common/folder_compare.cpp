/*
 * Compares two listings of one folder by pairing their entries, and picks which of several folders
 * corresponds to a given one. entriesLacking consumes an entry of `mine` with each match, so what
 * is left over at the end decides what is lacking. sharedEntries only counts and consumes nothing;
 * mostShared ranks candidate listings by that count, and sameFolder falls back on it once names
 * fail to decide. No state outlives a call, and the callbacks supply listings and folder identity
 * on demand.
 */
#include "filesystems/common/folder_compare.h"

#include <algorithm>
#include <set>
#include <utility>

namespace tvn {

namespace {

using Place = std::pair<std::uint64_t, std::uint64_t>;  // (data place, size)

// Callers dereference `dataPlace` only after this returns true. An empty file fails the test even
// if it records a place, so it is matched by name instead.
bool placed(const ComparedEntry& e) { return !e.directory && e.size != 0 && e.dataPlace.has_value(); }

// Takes from `pool` (indices into `mine`) the entry named `name`, else the one
// whose name differs only in the case of ASCII letters.
std::optional<std::size_t> takeNamed(std::vector<std::size_t>& pool, const std::vector<ComparedEntry>& mine,
                                     const std::string& name) {
    auto it = std::find_if(pool.begin(), pool.end(), [&](std::size_t i) { return mine[i].name == name; });
    if (it == pool.end()) {
        const std::string key = asciiFolded(name);
        it = std::find_if(pool.begin(), pool.end(),
                          [&](std::size_t i) { return asciiFolded(mine[i].name) == key; });
    }
    if (it == pool.end()) return std::nullopt;
    // The index is copied out first because erasing invalidates `it`. It refers to `mine`, not to
    // a position in `pool`.
    const std::size_t taken = *it;
    pool.erase(it);
    return taken;
}

}  // namespace

std::string asciiFolded(std::string name) {
    // Bytes outside A to Z stay as they are, whatever the locale, so multibyte characters survive
    // intact.
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

std::vector<std::size_t> entriesLacking(const std::vector<ComparedEntry>& mine,
                                        const std::vector<ComparedEntry>& theirs,
                                        const std::function<bool(std::size_t, std::size_t)>& sameFolder) {
    std::multiset<Place> places;
    std::vector<std::size_t> folders, empty, unplaced;
    for (std::size_t i = 0; i < mine.size(); ++i) {
        const ComparedEntry& e = mine[i];
        if (placed(e))
            places.emplace(*e.dataPlace, e.size);
        else if (e.directory)
            folders.push_back(i);
        else if (e.size == 0)
            empty.push_back(i);
        else
            unplaced.push_back(i);
    }
    std::vector<bool> lacking(theirs.size(), false);
    std::vector<std::size_t> unmatchedFolders, unmatchedEmpty;
    for (std::size_t i = 0; i < theirs.size(); ++i) {
        const ComparedEntry& e = theirs[i];
        if (e.directory) {
            if (!takeNamed(folders, mine, e.name)) unmatchedFolders.push_back(i);
        } else if (e.size == 0) {
            if (!takeNamed(empty, mine, e.name)) unmatchedEmpty.push_back(i);
        } else if (const auto it = placed(e) ? places.find({*e.dataPlace, e.size}) : places.end();
                   it != places.end()) {
            // Erasing through the iterator removes one occurrence, where erasing by value would
            // drop all equal ones. Two files of `theirs` sharing a place and size thus need two in
            // `mine`.
            places.erase(it);
        } else if (!takeNamed(unplaced, mine, e.name)) {
            lacking[i] = true;
        }
    }
    // This waits until every name has had its turn; otherwise a folder could claim one that a
    // later entry matches by name.
    for (const std::size_t i : unmatchedFolders) {
        const auto same =
            std::find_if(folders.begin(), folders.end(), [&](std::size_t m) { return sameFolder(m, i); });
        if (same != folders.end())
            folders.erase(same);
        else
            lacking[i] = true;
    }
    // With 1 empty file left in `mine` and 3 unmatched in `theirs`, k runs over 1 and 2, so the
    // last two are lacking. If `mine` has as many left or more, the loop does not run.
    for (std::size_t k = empty.size(); k < unmatchedEmpty.size(); ++k) lacking[unmatchedEmpty[k]] = true;
    std::vector<std::size_t> out;
    // The flags were set in several passes, so this sweep restores ascending order.
    for (std::size_t i = 0; i < theirs.size(); ++i)
        if (lacking[i]) out.push_back(i);
    return out;
}

std::size_t sharedEntries(const std::vector<ComparedEntry>& mine, const std::vector<ComparedEntry>& theirs) {
    std::multiset<Place> places;
    std::multiset<std::string> folders;
    for (const ComparedEntry& e : mine) {
        if (placed(e)) places.emplace(*e.dataPlace, e.size);
        if (e.directory) folders.insert(asciiFolded(e.name));
    }
    std::size_t count = 0;
    for (const ComparedEntry& e : theirs)
        if (e.directory ? folders.contains(asciiFolded(e.name))
                        : placed(e) && places.contains({*e.dataPlace, e.size}))
            ++count;
    return count;
}

std::optional<std::size_t> sameFolder(const std::string& name, const std::vector<ComparedEntry>& folders,
                                      const std::function<std::vector<ComparedEntry>()>& mine,
                                      const std::function<std::vector<ComparedEntry>(std::size_t)>& listing) {
    for (std::size_t i = 0; i < folders.size(); ++i)
        if (folders[i].name == name) return i;
    const std::string key = asciiFolded(name);
    std::optional<std::size_t> folded;
    std::size_t foldedCount = 0;
    for (std::size_t i = 0; i < folders.size(); ++i)
        if (asciiFolded(folders[i].name) == key) {
            folded = i;
            ++foldedCount;
        }
    // Two or more case-insensitive matches are ambiguous, so they go on to the comparison by
    // content, which considers all of `folders`.
    if (foldedCount == 1) return folded;
    // The names are spelt apart (a plain ISO 9660 name, a Joliet name cut short).
    if (folders.empty()) return std::nullopt;
    return mostShared(mine(), folders.size(), listing);
}

std::optional<std::size_t> mostShared(const std::vector<ComparedEntry>& mine, std::size_t count,
                                      const std::function<std::vector<ComparedEntry>(std::size_t)>& listing) {
    std::optional<std::size_t> best;
    std::size_t most = 0;
    bool tie = false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t shared = sharedEntries(mine, listing(i));
        // Counts of 2, 2, 3 give index 2, since a new maximum clears the tie; 3, 3, 1 give none. A
        // count of 0 never becomes `best`.
        if (shared > most) {
            most = shared;
            best = i;
            tie = false;
        } else if (shared == most && shared != 0) {
            tie = true;
        }
    }
    return tie ? std::nullopt : best;
}

}  // namespace tvn
