#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "filesystems/reader.h"

namespace tvn {

// The damage a reader met on a volume and read past, as catalogue issue lines:
// each text once, at most kMax of them, the last saying that more were left out.
class VolumeIssueList {
public:
    static constexpr std::size_t kMax = 32;

    // `filesystem` names the reader in the closing line ("ext", "FAT").
    explicit VolumeIssueList(std::string filesystem) : filesystem_(std::move(filesystem)) {}

    void add(std::string text) {
        if (texts_.size() >= kMax || seen_.contains(text)) return;
        if (texts_.size() == kMax - 1) text = "further " + filesystem_ + " damage is not listed";
        seen_.insert(text);
        texts_.push_back(std::move(text));
    }
    // One line for each unreadable stretch of a folder's records that a listing
    // passed over: `gaps` are offsets in the bytes read from `base` on.
    void addUnreadableFolderBytes(const std::string& folderPath, std::uint64_t base,
                                  const std::vector<BadRegion>& gaps) {
        if (!gaps.empty())
            markFolderUnverified(folderPath, "listed without the " + filesystem_ +
                                                 " directory records in its unreadable bytes");
        for (const BadRegion& gap : gaps)
            add("unreadable " + filesystem_ + " directory records in " + displayPath(folderPath) +
                " (bytes " + std::to_string(base + gap.offset) + " to " +
                std::to_string(base + gap.offset + gap.length) + " of the folder skipped)");
    }
    // One line for a damaged entry a listing passed over: `index` counts the
    // folder's directory records from 0.
    void addSkippedFolderEntry(const std::string& folderPath, std::uint64_t index,
                               const std::string& reason) {
        markFolderUnverified(folderPath, "listed without a damaged entry (entry " + std::to_string(index) +
                                             " skipped: " + reason + ")");
        add("damaged " + filesystem_ + " directory entry in " + displayPath(folderPath) + " (entry " +
            std::to_string(index) + " skipped: " + reason + ")");
    }
    // One line for a folder whose records go on after an end-of-directory
    // record (damage: a zeroed sector, a cleared byte): `index` is that
    // record's number from 0, `listed` the entries after it that checked out.
    void addRecordsAfterEnd(const std::string& folderPath, std::uint64_t index, std::uint64_t listed) {
        add(filesystem_ + " directory records follow the end of " + displayPath(folderPath) + " (entry " +
            std::to_string(index) + " ends it; " + std::to_string(listed) + " entries after it listed)");
    }
    // One line for the `count` entries of a folder that a listing left out
    // because every escaped spelling of their name was already taken.
    void addUnlistedNames(const std::string& folderPath, std::uint64_t count) {
        if (count != 0)
            add(std::to_string(count) + " " + filesystem_ + " entries in " + displayPath(folderPath) +
                " share their name with too many others and are not shown");
    }
    // One line for an entry a listing names whose own record (an inode) cannot
    // be read: it is listed with the reason, and nothing of it is read.
    void addUnreadableEntry(const std::string& path, const std::string& reason) {
        add(filesystem_ + " entry " + displayPath(path) + " cannot be read (" + reason +
            "); it is listed and not read");
    }
    // One line for an entry whose bytes (or, for a folder, whose listing) came
    // through metadata used despite a failed check (see markUnverified): `what`
    // names that metadata and its failure ("inode 12, which fails its checksum").
    void addUnverifiedEntry(const std::string& path, const std::string& what) {
        markFolderUnverified(path, "read through " + what);
        add(filesystem_ + " entry " + displayPath(path) + " is read through " + what +
            "; it is not called intact");
    }
    // One line for a folder whose listing failed as a whole.
    void addUnlistedFolder(const std::string& folderPath, const std::string& reason) {
        add(filesystem_ + " folder " + displayPath(folderPath) + " is not listed (" + reason + ")");
    }
    // One line for a volume whose image was cut short: `missingBytes` of the
    // volume lie past the image's end.
    void addImageEndsBeforeVolume(std::uint64_t missingBytes) {
        add("the image ends " + std::to_string(missingBytes) + " bytes before the end of the " + filesystem_ +
            " volume; what lies past it reads as unreadable sectors");
    }
    const std::vector<std::string>& texts() const { return texts_; }

    // A folder whose listing came through a failed check, or left damaged
    // records out, is not intact: its layout (folderLayout) says partial with
    // `detail`, the first one given. Marking a file's path does no harm: a
    // file's own layout says how it was read.
    void markFolderUnverified(const std::string& folderPath, std::string detail) {
        unverifiedFolders_.try_emplace(folderKey(folderPath), std::move(detail));
    }
    bool folderUnverified(const std::string& folderPath) const {
        return unverifiedFolders_.contains(folderKey(folderPath));
    }
    // A folder's layout: empty, and partial when its listing was marked above.
    FileLayout folderLayout(const std::string& folderPath) const {
        FileLayout layout;
        if (const auto it = unverifiedFolders_.find(folderKey(folderPath)); it != unverifiedFolders_.end()) {
            layout.state = FileState::partial;
            layout.detail = it->second;
        }
        return layout;
    }

private:
    // Readers write the root as "" or "/" and some folders with a leading slash.
    static std::string folderKey(const std::string& path) {
        std::size_t begin = 0, end = path.size();
        while (begin < end && path[begin] == '/') ++begin;
        while (end > begin && path[end - 1] == '/') --end;
        return path.substr(begin, end - begin);
    }

    static std::string displayPath(const std::string& folderPath) {
        return folderPath.empty() ? "/" : folderPath;
    }

    std::string filesystem_;
    std::vector<std::string> texts_;
    std::unordered_set<std::string> seen_;
    std::unordered_map<std::string, std::string> unverifiedFolders_;
};

}  // namespace tvn
