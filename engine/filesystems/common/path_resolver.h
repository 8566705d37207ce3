#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "filesystems/reader.h"

namespace tvn {

// Finding an entry by path through a reader's own directory listing.

// What a walk may do, and the texts it throws.
struct PathWalkLimits {
    // Paths of more components than this throw `tooDeep` before the extra
    // component is looked up.
    std::size_t maxDepth = SIZE_MAX;
    std::string_view tooDeep = {};
    // A missing component throws notFoundPrefix followed by the whole path, or
    // with namesWalkedPrefix by the path up to and including that component.
    std::string_view notFoundPrefix = {};
    bool namesWalkedPrefix = false;
};

// Lists one directory's children with their full paths; may throw ToolError.
using DirectoryLister = std::function<std::vector<ImageFile>(const ImageFile& directory)>;

// The entry at `normalPath` (already through normalizeImagePath; empty gives
// `root` itself), walked from `root` one component at a time: each step lists
// the current entry and takes the first child whose last path component equals
// the component. A component that names no child exactly but holds an escape is also
// taken in its older spelling, with every byte from 0x80 escaped (the paths in
// catalogues of archives made before names kept their UTF-8). Errors of the
// lister pass through unchanged.
ImageFile resolvePath(ImageFile root, std::string_view normalPath, const DirectoryLister& list,
                      const PathWalkLimits& limits);

// Whether `childName` (one listed component) is spelled `component` under the
// older rule above. For readers that look names up in their own index and fall
// back to this only when no name matches exactly.
bool matchesOlderSpelling(std::string_view childName, std::string_view component);

// The children `list` gives for `directory`. A ToolError other than a
// cancellation comes back as one text naming the directory: the reason, ": "
// and the directory's path ("/" for the root), so that damage fails only the
// folder it is in and says which folder that is.
std::vector<ImageFile> listNamingDirectory(const ImageFile& directory, const DirectoryLister& list);

}  // namespace tvn
