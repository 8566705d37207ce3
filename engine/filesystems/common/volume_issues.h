#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "filesystems/common/skipped_places.h"
#include "filesystems/reader.h"

namespace tvn {

// The damage a reader met on a volume and read past, as catalogue issue lines:
// each text once, at most kMax of them, the last saying that more were left out.
//
// A line either concerns the volume as a whole (addVolumeDamage) or names an
// entry. Every line that names an entry marks it, with a detail, in the same
// call: a reader cannot call an entry doubtful in a line and leave it intact,
// because its layout passes through applyMarks. Marks outlive the line limit.
class VolumeIssueList {
public:
    static constexpr std::size_t kMax = 32;

    // `filesystem` names the reader in the lines ("ext", "FAT").
    explicit VolumeIssueList(std::string filesystem) : filesystem_(std::move(filesystem)) {}

    // A line about the volume as a whole: a bitmap, a log, a superblock, a
    // tree block whose entries are named elsewhere. It names no entry.
    void addVolumeDamage(std::string text) { addLine(std::move(text)); }

    // A line for a volume read through metadata used despite a failed check
    // (a copy of its superblock or boot sector, a field settled from another
    // one): no entry of it is intact, and each entry without a mark of its own
    // takes `detail`. The first such detail is kept.
    void addVolumeReadThrough(std::string text, std::string detail) {
        if (volumeDetail_.empty()) volumeDetail_ = std::move(detail);
        addLine(std::move(text));
    }
    bool volumeReadThrough() const { return !volumeDetail_.empty(); }

    // A line `text` about the entry (file or folder) at `path`, which is marked
    // with `detail`: its layout is not intact (see applyMarks).
    void addEntryDamage(const std::string& path, std::string text, std::string detail) {
        markEntry(path, std::move(detail));
        addLine(std::move(text));
    }

    // One line for an entry listed under a name that is not, or may not be, its
    // own (its name records failed their check, could not be read or could
    // not be used): the entry is marked with `detail`, and so is the folder
    // that lists it, whose listing no longer holds that entry's real name.
    void addDamagedName(const std::string& path, std::string text, std::string detail) {
        const std::string key = entryKey(path);
        const auto slash = key.rfind('/');
        markEntry(slash == std::string::npos ? std::string() : key.substr(0, slash),
                  "listed with an entry whose name was lost or damaged (" + displayPath(key) + ")");
        addEntryDamage(path, std::move(text), std::move(detail));
    }

    // One line for each unreadable stretch of a folder's records that a listing
    // passed over: `gaps` are offsets in the bytes read from `base` on.
    void addUnreadableFolderBytes(const std::string& folderPath, std::uint64_t base,
                                  const std::vector<BadRegion>& gaps) {
        if (!gaps.empty())
            markEntry(folderPath,
                      "listed without the " + filesystem_ + " directory records in its unreadable bytes");
        for (const BadRegion& gap : gaps)
            addLine("unreadable " + filesystem_ + " directory records in " + displayPath(folderPath) +
                    " (bytes " + std::to_string(base + gap.offset) + " to " +
                    std::to_string(base + gap.offset + gap.length) + " of the folder skipped)");
    }
    // One line for a damaged entry a listing passed over: `index` counts the
    // folder's directory records from 0.
    void addSkippedFolderEntry(const std::string& folderPath, std::uint64_t index,
                               const std::string& reason) {
        addEntryDamage(
            folderPath,
            "damaged " + filesystem_ + " directory entry in " + displayPath(folderPath) + " (entry " +
                std::to_string(index) + " skipped: " + reason + ")",
            "listed without a damaged entry (entry " + std::to_string(index) + " skipped: " + reason + ")");
    }
    // One line for a folder whose records go on after an end-of-directory
    // record (damage: a zeroed sector, a cleared byte): `index` is that
    // record's number from 0, `listed` the entries after it that checked out.
    // Either the end record or what follows it is damaged, so the folder is
    // not intact whichever the listing kept.
    void addRecordsAfterEnd(const std::string& folderPath, std::uint64_t index, std::uint64_t listed) {
        addEntryDamage(
            folderPath,
            filesystem_ + " directory records follow the end of " + displayPath(folderPath) + " (entry " +
                std::to_string(index) + " ends it; " + std::to_string(listed) + " entries after it listed)",
            "listed though its records go on after the end record at entry " + std::to_string(index));
    }
    // One line for the `count` entries of a folder that a listing left out
    // because every escaped spelling of their name was already taken.
    void addUnlistedNames(const std::string& folderPath, std::uint64_t count) {
        if (count == 0) return;
        addEntryDamage(folderPath,
                       std::to_string(count) + " " + filesystem_ + " entries in " + displayPath(folderPath) +
                           " share their name with too many others and are not shown",
                       "listed without " + std::to_string(count) + " entries whose names cannot be shown");
    }
    // One line for an entry a listing names whose own record (an inode) cannot
    // be read: it is listed with the reason, and nothing of it is read.
    void addUnreadableEntry(const std::string& path, const std::string& reason) {
        addEntryDamage(path,
                       filesystem_ + " entry " + displayPath(path) + " cannot be read (" + reason +
                           "); it is listed and not read",
                       "its own record cannot be read (" + reason + ")");
    }
    // One line for an entry whose bytes (or, for a folder, whose listing) came
    // through metadata used despite a failed check: `what` names that metadata
    // and its failure ("inode 12, which fails its checksum").
    void addUnverifiedEntry(const std::string& path, const std::string& what) {
        addEntryDamage(path,
                       filesystem_ + " entry " + displayPath(path) + " is read through " + what +
                           "; it is not called intact",
                       "read through " + what);
    }
    // One line for a folder whose listing failed as a whole.
    void addUnlistedFolder(const std::string& folderPath, const std::string& reason) {
        addEntryDamage(folderPath,
                       filesystem_ + " folder " + displayPath(folderPath) + " is not listed (" + reason + ")",
                       "not listed (" + reason + ")");
    }
    // Damage of one kind (`what`: "damaged ISO 9660 directory records") that
    // a listing of the folder at `folderPath` stepped past at `place`, counted
    // once per place however often the folder is listed again: the folder is
    // marked with `detail`, and one line for the kind, kept up to date where
    // it stands, counts the places and names the first (`describe()`):
    // "<count> <what> were skipped (first: <first>)".
    template <typename Describe>
    void addSkippedFolderDamage(const std::string& folderPath, std::string detail, const std::string& what,
                                SkippedPlaces::Place place, Describe&& describe) {
        markEntry(folderPath, std::move(detail));
        countLine(what + " were skipped", place, describe);
    }
    // Metadata of one kind met at `place` that one of its copies failed and
    // another served, counted once per place: one line for the kind, kept up
    // to date where it stands, "<count> <what> (first: <describe()>)". It
    // names no entry: the copy read passed its own checks.
    template <typename Describe>
    void addCopiesReadThrough(const std::string& what, SkippedPlaces::Place place, Describe&& describe) {
        countLine(what, place, describe);
    }
    // One line for a volume whose image was cut short: `missingBytes` of the
    // volume lie past the image's end.
    void addImageEndsBeforeVolume(std::uint64_t missingBytes) {
        addVolumeDamage("the image ends " + std::to_string(missingBytes) + " bytes before the end of the " +
                        filesystem_ + " volume; what lies past it reads as unreadable sectors");
    }
    const std::vector<std::string>& texts() const { return texts_; }

    // Marks an entry without a line of its own, where a line already said it
    // for many entries at once (every file of a volume read through a copy).
    // The first detail given for a path is kept.
    void markEntry(const std::string& path, std::string detail) {
        marks_.try_emplace(entryKey(path), std::move(detail));
    }
    bool entryMarked(const std::string& path) const { return marks_.contains(entryKey(path)); }

    // `layout` as the entry at `path` may be called: an intact layout of a
    // marked entry, or of any entry of a volume read through (see
    // addVolumeReadThrough), becomes partial with the mark's detail (no gap
    // bytes); any other state stays, with its own detail.
    FileLayout applyMarks(const std::string& path, FileLayout layout) const {
        if (layout.state != FileState::intact) return layout;
        if (const auto it = marks_.find(entryKey(path)); it != marks_.end()) {
            layout.state = FileState::partial;
            layout.detail = it->second;
        } else if (!volumeDetail_.empty()) {
            layout.state = FileState::partial;
            layout.detail = volumeDetail_;
        }
        return layout;
    }
    // A folder's layout: empty, and partial when the folder is marked.
    FileLayout folderLayout(const std::string& folderPath) const { return applyMarks(folderPath, {}); }

private:
    template <typename Describe>
    void countLine(const std::string& what, SkippedPlaces::Place place, Describe& describe) {
        Counted& counted = counted_[what];
        counted.places.note(place, describe);
        if (counted.places.count() == 0) return;
        std::string line = (counted.places.atLeast() ? "at least " : "") +
                           std::to_string(counted.places.count()) + " " + what +
                           " (first: " + counted.places.first() + ")";
        if (counted.line == Counted::kNoLine) {
            addLine(line);
            if (!texts_.empty() && texts_.back() == line) counted.line = texts_.size() - 1;
        } else if (texts_[counted.line] != line) {
            seen_.erase(texts_[counted.line]);
            seen_.insert(line);
            texts_[counted.line] = std::move(line);
        }
    }

    void addLine(std::string text) {
        if (texts_.size() >= kMax || seen_.contains(text)) return;
        if (texts_.size() == kMax - 1) text = "further " + filesystem_ + " damage is not listed";
        seen_.insert(text);
        texts_.push_back(std::move(text));
    }

    // Readers write the root as "" or "/" and some paths with a leading slash.
    static std::string entryKey(const std::string& path) {
        std::size_t begin = 0, end = path.size();
        while (begin < end && path[begin] == '/') ++begin;
        while (end > begin && path[end - 1] == '/') --end;
        return path.substr(begin, end - begin);
    }

    static std::string displayPath(const std::string& path) { return path.empty() ? "/" : path; }

    // A kind of damage counted by place, and where its line stands in texts_.
    struct Counted {
        static constexpr std::size_t kNoLine = static_cast<std::size_t>(-1);
        SkippedPlaces places;
        std::size_t line = kNoLine;
    };

    std::string filesystem_;
    std::vector<std::string> texts_;
    std::map<std::string, Counted> counted_;
    std::unordered_set<std::string> seen_;
    std::unordered_map<std::string, std::string> marks_;
    std::string volumeDetail_;
};

}  // namespace tvn
