#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tvn {

// Two listings of one folder from two descriptions of the same files (the
// primary and Joliet trees of a disc, a bridge disc's UDF and ISO 9660 sides),
// compared to find what one of them lost. Names may be spelt apart (a plain
// ISO 9660 name, a Joliet name cut short); where a file's data lies is not.

// One entry of a listing, as it is compared.
struct ComparedEntry {
    std::string name;
    bool directory = false;
    std::uint64_t size = 0;
    // Where the file's data begins (volume bytes), for a file with data whose
    // place is known.
    std::optional<std::uint64_t> dataPlace;
};

// The entries of `theirs` that `mine` lacks, as indices into `theirs` in
// order. A file with data is matched by where its data lies and its size,
// anything else by its name (exactly, else with ASCII letters of either case);
// a folder no name matches is the same folder as one of mine no name matched
// when `sameFolder(mine index, theirs index)` says so. Empty files no name
// matches cannot be told apart: as many are taken to be lacking as `theirs`
// has more of them than `mine`.
std::vector<std::size_t> entriesLacking(const std::vector<ComparedEntry>& mine,
                                        const std::vector<ComparedEntry>& theirs,
                                        const std::function<bool(std::size_t, std::size_t)>& sameFolder);

// How much two listings of folders have in common: files with data in the
// same place, and folders under the same name whatever the case of ASCII
// letters. Two folders spelt apart are the same folder when this is the
// largest among the candidates.
std::size_t sharedEntries(const std::vector<ComparedEntry>& mine, const std::vector<ComparedEntry>& theirs);

// Which of `folders` (entries of a listing that are folders) is the folder of
// mine named `name`: the one of that name, else the one alone of that name
// whatever the case of ASCII letters, else the one alone that shares the most
// with mine (sharedEntries). `mine()` lists my folder and `listing(i)` lists
// folders[i], each only when names do not decide.
std::optional<std::size_t> sameFolder(const std::string& name, const std::vector<ComparedEntry>& folders,
                                      const std::function<std::vector<ComparedEntry>()>& mine,
                                      const std::function<std::vector<ComparedEntry>(std::size_t)>& listing);

// Which of `count` listings (`listing(i)`) shares the most entries with
// `mine`; none when none shares any or two share the most.
std::optional<std::size_t> mostShared(const std::vector<ComparedEntry>& mine, std::size_t count,
                                      const std::function<std::vector<ComparedEntry>(std::size_t)>& listing);

// `name` with ASCII letters A to Z lowered.
std::string asciiFolded(std::string name);

}  // namespace tvn
