#pragma once

#include <optional>
#include <string>

#include "core/help_documents.h"

namespace tolvane {

// The texts of the about screen, gathered once at start-up. Never fails: a
// missing or unreadable document gives its fixed unavailable text.
struct AboutInfo {
    static constexpr const char* noticesUnavailableText =
        "Third-party notices are unavailable in this build. See THIRD-PARTY-NOTICES.txt beside Tolvane.";
    static constexpr const char* eulaUnavailableText =
        "The end user licence agreement is unavailable in this build. See EULA.txt beside Tolvane.";

    std::string versionText;  // "Tolvane " and the display version
    std::string thirdPartyNotices;
    std::string eulaText;

    // Without a location, DocumentLocation::standard(bundle) is used.
    explicit AboutInfo(const AppBundle& bundle,
                       const std::optional<DocumentLocation>& location = std::nullopt);

    // The installed build's short version, else the development tree's VERSION
    // with " (development build)", else "unknown".
    static std::string displayVersion(const AppBundle& bundle, const DocumentLocation& location);

    bool operator==(const AboutInfo&) const = default;
};

}  // namespace tolvane
