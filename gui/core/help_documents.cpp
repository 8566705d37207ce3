/*
 * Finds and reads the built-in help texts, for an installed app as well as for a development run.
 * AppBundle describes the installation from the executable's path, DocumentLocation::standard
 * turns that into an ordered list of folders, and loadFile returns the text from the first folder
 * that has the file, so the order of the list decides which copy is used. Failures leave as
 * exceptions: HelpDocumentError for a missing file or one that is not UTF-8, DocumentReadError for
 * one that cannot be read or is too large.
 */
#include "core/help_documents.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/build_layout.h"
#include "core/unicode_text.h"

namespace tolvane {
namespace fs = std::filesystem;

namespace {

// An error while testing, such as a parent folder without search permission, counts as absent, so
// a search goes on to the next folder instead of throwing.
bool pathExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

std::optional<fs::path> runningExecutable() {
    std::error_code ec;
    // The kernel keeps this link to the running program, so the result depends neither on argv[0]
    // nor on the working directory.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe;
}

std::string readDocument(const fs::path& path) {
    auto fail = [&](int error) {
        return DocumentReadError("could not read " + path.string() + ": " + std::strerror(error));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fail(errno);
    // Closes the descriptor on return and on every throw below. The error text is built before
    // unwinding starts, so close() cannot change the errno it reports.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fail(errno);
        }
        if (n == 0) break;
        // Tested before the append, so bytes never grows past the limit: a file of exactly
        // 16777216 bytes loads, one byte more throws.
        if (bytes.size() + static_cast<std::size_t>(n) > HelpDocumentCatalog::kMaxDocumentBytes)
            throw DocumentReadError("could not read " + path.string() + ": the file is larger than 16 MiB");
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace

AppBundle AppBundle::running() {
    if (const auto executable = runningExecutable()) return forExecutable(*executable);
    return {};
}

AppBundle AppBundle::forExecutable(const fs::path& executable) {
    AppBundle bundle;
    bundle.executablePath = executable;
    const fs::path resources =
        (executable.parent_path() / InstalledLayout::documentsFromAppFolder).lexically_normal();
    std::error_code ec;
    const BuildLayout& build = BuildLayout::compiled();
    // An existing resources folder wins over the build-tree test. When neither applies, only
    // executablePath is set and standard() is left with its upward searches.
    if (fs::is_directory(resources, ec)) {
        bundle.resourceDirectory = resources;
        bundle.identifier = installedIdentifier;
        bundle.shortVersion = build.version;
    } else if (build.isBuildTreeApp(executable)) {
        bundle.sourceTree = build.sourceRoot;
    }
    return bundle;
}

std::optional<fs::path> DocumentLocationAnchor::codeLocation() {
    Dl_info info{};
    // dladdr returns nonzero on success. Only an absolute name is accepted, since a relative one
    // would depend on the working directory.
    if (::dladdr(reinterpret_cast<void*>(&DocumentLocationAnchor::codeLocation), &info) != 0 &&
        info.dli_fname && info.dli_fname[0] == '/')
        return fs::path(info.dli_fname);
    // The main program reports no usable name of its own.
    return runningExecutable();
}

DocumentLocation DocumentLocation::standard(const AppBundle& bundle) {
    DocumentLocation location;
    if (bundle.resourceDirectory) {
        location.searchDirectories.push_back(*bundle.resourceDirectory);
        location.searchDirectories.push_back(*bundle.resourceDirectory / "licenses");
    }
    if (bundle.sourceTree) {
        location.searchDirectories.push_back(*bundle.sourceTree);
        location.searchDirectories.push_back(*bundle.sourceTree / "third_party");
    }
    // Several starts may lead to the same root. The repeats cost extra tests but cannot change
    // which copy is found first.
    std::vector<fs::path> starts;
    if (bundle.executablePath) starts.push_back(bundle.executablePath->parent_path());
    if (auto code = DocumentLocationAnchor::codeLocation()) starts.push_back(code->parent_path());
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) starts.push_back(cwd);
    for (const fs::path& start : starts) {
        if (auto root = RepositoryLayout::findRoot(start, 12)) {
            location.searchDirectories.push_back(*root);
            location.searchDirectories.push_back(*root / "third_party");
        }
    }
    return location;
}

std::optional<fs::path> DocumentLocation::url(const std::string& fileName) const {
    for (const fs::path& directory : searchDirectories) {
        fs::path candidate = directory / fileName;
        // Only existence is tested, so a folder or an unreadable file of that name also ends the
        // search.
        if (pathExists(candidate)) return candidate;
    }
    return std::nullopt;
}

namespace RepositoryLayout {

const std::vector<std::string>& markers() {
    // This repository's own layout: the version, the recovery guide, the
    // build's top-level project file and the engine's porcelain writer.
    static const std::vector<std::string> list = {"VERSION", "RECOVERY.md", "CMakeLists.txt",
                                                  "engine/util/porcelain.h"};
    return list;
}

std::optional<fs::path> findRoot(const fs::path& start, int maxDepth) {
    if (maxDepth < 0) std::abort();
    std::error_code ec;
    fs::path current = start.is_absolute() ? start : fs::absolute(start, ec);
    if (ec) return std::nullopt;
    current = current.lexically_normal();
    // A trailing slash leaves an empty last component: "/a/b/" becomes "/a/b" here. Otherwise the
    // first climb would only reach "/a/b" and use up one level of maxDepth.
    if (current.has_filename() == false && current != current.root_path()) current = current.parent_path();
    for (int depth = 0;; ++depth) {
        bool all = true;
        for (const std::string& marker : markers()) {
            if (!pathExists(current / marker)) {
                all = false;
                break;
            }
        }
        if (all) return current;
        const fs::path parent = current.parent_path();
        // The root folder is its own parent, which ends the climb there. Otherwise depth counts
        // the parents climbed: a maxDepth of 12 allows 13 tested folders, and 0 tests the start
        // alone.
        if (parent == current || depth == maxDepth) return std::nullopt;
        current = parent;
    }
}

}  // namespace RepositoryLayout

// The parameters are moved into the members, so the body must read the members. The text is built
// here once because what() returns a pointer into description_ and must not throw.
HelpDocumentError::HelpDocumentError(Kind kind, std::string fileName, std::vector<std::string> searched,
                                     std::string path)
    : kind_(kind), fileName_(std::move(fileName)), searched_(std::move(searched)), path_(std::move(path)) {
    if (kind_ == Kind::missing) {
        description_ = "The built-in help document '" + fileName_ + "' is missing. Searched:\n  ";
        for (std::size_t i = 0; i < searched_.size(); ++i) {
            if (i > 0) description_ += "\n  ";
            description_ += searched_[i];
        }
    } else {
        description_ = path_ + " is not valid UTF-8 text.";
    }
}

HelpDocumentError HelpDocumentError::missing(std::string fileName, std::vector<std::string> searched) {
    return HelpDocumentError(Kind::missing, std::move(fileName), std::move(searched), {});
}

HelpDocumentError HelpDocumentError::notUTF8(std::string path) {
    return HelpDocumentError(Kind::notUTF8, {}, {}, std::move(path));
}

namespace HelpDocumentCatalog {

const std::vector<HelpDocument>& all() {
    static const std::vector<HelpDocument> documents = {
        {"recovery", "Recover an archive", "Exact, tool-independent recovery steps and open file formats.",
         "RECOVERY.md", true},
        {"guide", "Using Tolvane", "Create, check, copy, and care for an archival backup.", "USER-GUIDE.md",
         false},
        {"technical", "Technical reference",
         "Archive layout, commands, safety model, and machine-readable protocol.", "README.md", false},
    };
    return documents;
}

// Relies on the recovery document standing first in all(); select() falls back to it for an
// unknown key.
const HelpDocument& recovery() { return all().front(); }

const HelpDocument& select(const std::string& key) {
    for (const HelpDocument& document : all())
        if (document.key == key) return document;
    return recovery();
}

std::string loadFile(const std::string& name, const DocumentLocation& location) {
    std::vector<std::string> searched;
    for (const fs::path& directory : location.searchDirectories) {
        const fs::path candidate = directory / name;
        // Noted before the test, so the error for a missing file can name each path tried, in
        // order.
        searched.push_back(candidate.string());
        if (!pathExists(candidate)) continue;
        // The first existing candidate decides, even when it cannot be read.
        std::string bytes = readDocument(candidate);
        if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
        if (!text::isValidUtf8(bytes)) throw HelpDocumentError::notUTF8(candidate.string());
        return bytes;
    }
    // An empty list of directories also ends here, with no searched paths to report.
    throw HelpDocumentError::missing(name, std::move(searched));
}

std::string loadText(const HelpDocument& document, const DocumentLocation& location) {
    return loadFile(document.fileName, location);
}

}  // namespace HelpDocumentCatalog
}  // namespace tolvane
