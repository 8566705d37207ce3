#pragma once

#include <string>

#include "core/check_row.h"

namespace tolvane {

// How one row of a readiness check list is drawn: the failing "admin" row is
// the administrator prompt at capture start, not a failure, unless no prompt can
// be shown; then it says what to install.
struct ChecklistRowPresentation {
    static constexpr const char* privilegeDetail =
        "Reading a whole disk and mounting an archived image need root on Linux. Tolvane will ask for an "
        "administrator password when a capture, an inspection, a drive health check or a mount starts; "
        "nothing "
        "else needs it.";
    static constexpr const char* noPromptPill = "No password prompt";
    // No authentication agent was found, which never proves there is none.
    static constexpr const char* promptInDoubtPill = "Password prompt may not appear";

    enum class Icon { lock, warning, passed, failed };
    Icon icon = Icon::failed;
    CheckTone tone = CheckTone::danger;
    std::string pillText;
    std::string detail;

    static ChecklistRowPresentation of(const CheckRow& row);
};

}  // namespace tolvane
