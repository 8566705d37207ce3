#pragma once

#include <string>

#include "core/check_row.h"

namespace tolvane {

// How one row of a readiness check list is drawn: the failing "admin" row is
// the administrator prompt at capture start, not a failure.
struct ChecklistRowPresentation {
    static constexpr const char* privilegeDetail =
        "Reading a whole disk needs root on Linux. Tolvane will ask for an administrator password when "
        "the capture starts; nothing else needs it.";

    enum class Icon { lock, warning, passed, failed };
    Icon icon = Icon::failed;
    CheckTone tone = CheckTone::danger;
    std::string pillText;
    std::string detail;

    static ChecklistRowPresentation of(const CheckRow& row);
};

}  // namespace tolvane
