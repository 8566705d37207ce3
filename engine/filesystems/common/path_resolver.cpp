#include "filesystems/common/path_resolver.h"

#include <algorithm>
#include <string>

#include "filesystems/common/portable_name.h"
#include "util/errors.h"

namespace tvn {

namespace {

std::string_view lastComponent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A child name in the spelling of the older rule: the stored bytes with every
// byte from 0x80 escaped. Empty when it has none.
std::string olderSpelling(std::string_view name) {
    const std::string stored = decodePercentEscapes(name);
    try {
        return portableLegacyName(stored.data(), stored.size(), "unrepresentable name");
    } catch (const ToolError&) {
        return {};
    }
}

}  // namespace

bool matchesOlderSpelling(std::string_view childName, std::string_view component) {
    return component.find('%') != std::string_view::npos && olderSpelling(childName) == component;
}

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
        const std::string_view component = normalPath.substr(begin, end - begin);
        std::vector<ImageFile> children = list(current);
        auto match = std::find_if(children.begin(), children.end(), [&](const ImageFile& child) {
            return lastComponent(child.path) == component;
        });
        if (match == children.end())
            match = std::find_if(children.begin(), children.end(), [&](const ImageFile& child) {
                return matchesOlderSpelling(lastComponent(child.path), component);
            });
        if (match == children.end())
            throw ToolError(std::string(limits.notFoundPrefix) +
                            std::string(limits.namesWalkedPrefix ? walked : normalPath));
        current = std::move(*match);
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
