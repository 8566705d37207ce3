#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// What the app knows of its own installation: where its resources lie, its
// executable, and the identity an installed build carries. A development run
// has no identifier and no short version.
struct AppBundle {
    std::optional<std::filesystem::path> resourceDirectory;
    std::optional<std::filesystem::path> executablePath;
    std::string identifier;
    std::optional<std::string> shortVersion;
    // The source tree of a development run from its build tree.
    std::optional<std::filesystem::path> sourceTree;

    // The installed identity of the app.
    static constexpr const char* installedIdentifier = "com.brakmoor.tolvane";

    // This process's executable, as forExecutable describes it.
    static AppBundle running();
    // An app at that path: installed when "../share/tolvane" lies beside its
    // folder (resources there, the installed identifier and the compiled
    // version); a development run when it is the build tree's own app (the
    // source tree kept for documents).
    static AppBundle forExecutable(const std::filesystem::path& executable);
};

// One built-in help document.
struct HelpDocument {
    std::string key;  // also the id
    std::string title;
    std::string summary;
    std::string fileName;
    bool isRecovery = false;

    const std::string& id() const { return key; }
    bool operator==(const HelpDocument&) const = default;
};

namespace LegalDocuments {
inline constexpr const char* eulaFileName = "EULA.txt";
inline constexpr const char* thirdPartyNoticesFileName = "THIRD-PARTY-NOTICES.txt";
}  // namespace LegalDocuments

// The ordered folders searched for built-in documents.
struct DocumentLocation {
    std::vector<std::filesystem::path> searchDirectories;

    // The bundle's resources and their "licenses" folder, the source tree of a
    // development run and its "third_party" folder, then for the executable's
    // folder, the folder of the program holding this code and the working
    // directory, each development root found above it and its "third_party"
    // folder. Duplicates are kept.
    static DocumentLocation standard(const AppBundle& bundle);

    // The first directory-plus-name path that exists.
    std::optional<std::filesystem::path> url(const std::string& fileName) const;
};

// Finds the folder of the program that holds the app's core code.
struct DocumentLocationAnchor {
    static std::optional<std::filesystem::path> codeLocation();
};

namespace RepositoryLayout {
// Paths that must all exist in a folder for it to be the root of a development tree.
const std::vector<std::string>& markers();
// The nearest folder at or above start (the start and at most maxDepth
// ancestors) that holds every marker. maxDepth must not be negative.
std::optional<std::filesystem::path> findRoot(const std::filesystem::path& start, int maxDepth);
}  // namespace RepositoryLayout

// A built-in document that is missing or not UTF-8 text.
class HelpDocumentError : public std::exception {
public:
    enum class Kind { missing, notUTF8 };

    static HelpDocumentError missing(std::string fileName, std::vector<std::string> searched);
    static HelpDocumentError notUTF8(std::string path);

    Kind kind() const { return kind_; }
    const std::string& fileName() const { return fileName_; }
    const std::vector<std::string>& searched() const { return searched_; }
    const std::string& path() const { return path_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const HelpDocumentError& other) const {
        return kind_ == other.kind_ && fileName_ == other.fileName_ && searched_ == other.searched_ &&
               path_ == other.path_;
    }

private:
    HelpDocumentError(Kind kind, std::string fileName, std::vector<std::string> searched, std::string path);

    Kind kind_;
    std::string fileName_;
    std::vector<std::string> searched_;
    std::string path_;
    std::string description_;
};

// A document that exists but cannot be read; what() names the path and the system's reason.
class DocumentReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace HelpDocumentCatalog {

// Built-in documents are small; a larger file is refused as unreadable.
inline constexpr std::size_t kMaxDocumentBytes = 16 * 1024 * 1024;

// recovery, guide, technical, in this order; built once.
const std::vector<HelpDocument>& all();
const HelpDocument& recovery();
// The first entry with the key, else the recovery document.
const HelpDocument& select(const std::string& key);

// Reads the named file from the first search directory that has it, as UTF-8
// with a leading byte-order mark removed. Throws HelpDocumentError when no
// directory has it or it is not UTF-8, DocumentReadError when it cannot be read.
std::string loadFile(const std::string& name, const DocumentLocation& location);
std::string loadText(const HelpDocument& document, const DocumentLocation& location);

}  // namespace HelpDocumentCatalog
}  // namespace tolvane
