#include "filesystems/common/path_resolver.h"

#include <string>

#include "util/errors.h"

namespace tvn {

ImageFile resolvePath(ImageFile root, std::string_view normalPath, const DirectoryLister& list,
                      const PathWalkLimits& limits) {
    ImageFile current = std::move(root);
    std::size_t depth = 0;
    std::size_t begin = 0;
    while (begin < normalPath.size()) {
        if (depth++ >= limits.maxDepth) throw ToolError(std::string(limits.tooDeep));
        const std::size_t slash = normalPath.find('/', begin);
        const std::size_t end = slash == std::string_view::npos ? normalPath.size() : slash;
        const std::string_view walked = normalPath.substr(0, end);
        bool found = false;
        for (ImageFile& child : list(current)) {
            if (child.path == walked) {
                current = std::move(child);
                found = true;
                break;
            }
        }
        if (!found)
            throw ToolError(std::string(limits.notFoundPrefix) +
                            std::string(limits.namesWalkedPrefix ? walked : normalPath));
        begin = end + 1;
    }
    return current;
}

std::vector<ImageFile> listNamingDirectory(const ImageFile& directory, const DirectoryLister& list) {
    try {
        return list(directory);
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& error) {
        throw ToolError(std::string(error.what()) + ": " + (directory.path.empty() ? "/" : directory.path));
    }
}

}  // namespace tvn
