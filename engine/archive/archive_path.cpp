/*
 * Checks archive paths in two stages: isPlainArchivePath judges the text without touching the
 * disk, and staysInsideArchive resolves links and compares the result with the resolved archive
 * folder. The second does not call the first, so a caller that needs both must make both calls.
 */
#include "archive/archive_path.h"

#include <system_error>

#include "util/text.h"

namespace tvn {
namespace {

// True when `inner` equals `outer` or lies below it (both canonical).
bool isWithin(const std::filesystem::path& outer, const std::filesystem::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator of the outer path
        // An inner path that ends first is a parent of the outer one, so /a is not within /a/b.
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

}  // namespace

bool isPlainArchivePath(std::string_view relative) {
    if (relative.empty() || relative == "." || relative == "..") return false;
    if (relative.find('\0') != std::string_view::npos) return false;
    if (relative.front() == '/' || relative.back() == '/') return false;
    const std::filesystem::path path = utf8ToPath(relative);
    if (path.has_root_name() || path.has_root_directory()) return false;
    if (genericPathUtf8(path.lexically_normal()) != relative) return false;
    // lexically_normal keeps leading ".." components; no component may be "..".
    for (const auto& part : path)
        if (part == "..") return false;
    return true;
}

bool staysInsideArchive(const std::filesystem::path& archiveDirectory,
                        const std::filesystem::path& candidate) {
    std::error_code ec;
    // Both sides are resolved before comparing; otherwise an archive reached through a link would
    // not match its own files.
    const std::filesystem::path root = std::filesystem::canonical(archiveDirectory, ec);
    if (ec) return false;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(candidate, ec);
    if (ec) return false;
    return isWithin(root, resolved);
}

}  // namespace tvn
