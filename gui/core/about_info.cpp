/*
 * Gathers the about screen's version line and legal texts. The constructor resolves one document
 * location and passes it to every lookup, so the version and both documents come from the same
 * place. Reads go through tryLoad, which turns an exception into an empty optional, and each
 * caller supplies its own fallback.
 */
#include "core/about_info.h"

#include "core/unicode_text.h"

namespace tolvane {
namespace {

constexpr const char* kInstalledIdentifierPrefix = AppBundle::installedIdentifier;

std::optional<std::string> tryLoad(const std::string& name, const DocumentLocation& location) {
    try {
        return HelpDocumentCatalog::loadFile(name, location);
    } catch (const std::exception&) {
        // Any failure shows the document's fixed unavailable text instead.
        return std::nullopt;
    }
}

}  // namespace

AboutInfo::AboutInfo(const AppBundle& bundle, const std::optional<DocumentLocation>& location) {
    const DocumentLocation where = location ? *location : DocumentLocation::standard(bundle);
    versionText = "Tolvane " + displayVersion(bundle, where);
    // The fallback replaces only a failed read; a file that loads but is empty stays empty.
    thirdPartyNotices =
        tryLoad(LegalDocuments::thirdPartyNoticesFileName, where).value_or(noticesUnavailableText);
    eulaText = tryLoad(LegalDocuments::eulaFileName, where).value_or(eulaUnavailableText);
}

std::string AboutInfo::displayVersion(const AppBundle& bundle, const DocumentLocation& location) {
    // An installed identifier with a missing or empty short version falls through to the VERSION
    // file.
    if (bundle.identifier.starts_with(kInstalledIdentifierPrefix) && bundle.shortVersion &&
        !bundle.shortVersion->empty())
        return *bundle.shortVersion;
    if (auto version = tryLoad("VERSION", location)) {
        // A file holding "1.2.0" and a newline gives "1.2.0 (development build)"; a blank one
        // gives "unknown".
        const std::string trimmed = text::trimWhitespace(*version);
        if (!trimmed.empty()) return trimmed + " (development build)";
    }
    return "unknown";
}

}  // namespace tolvane
