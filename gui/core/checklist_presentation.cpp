/*
 * Picks icon, tone, pill and detail for a check row, from the most specific case to the general
 * one.
 */
#include "core/checklist_presentation.h"

namespace tolvane {

ChecklistRowPresentation ChecklistRowPresentation::of(const CheckRow& row) {
    // lacksPrompt implies needsPrivilege, so this test must come first or the next one would take
    // the row.
    if (row.lacksPrompt())
        return {row.promptCertainlyMissing ? Icon::failed : Icon::warning,
                row.promptCertainlyMissing ? CheckTone::danger : CheckTone::warning,
                row.promptCertainlyMissing ? noPromptPill : promptInDoubtPill, row.promptProblem};
    if (row.needsPrivilege()) return {Icon::lock, CheckTone::warning, "Password at start", privilegeDetail};
    const Icon icon = row.isAdvisory ? Icon::warning : row.ok ? Icon::passed : Icon::failed;
    return {icon, row.tone(), row.statusText(), row.detail};
}

}  // namespace tolvane
