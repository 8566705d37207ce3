#pragma once

#include <string>

#include "core/cli_event.h"

namespace tolvane {

// The shared four-way tone of the app's status badges and notices.
enum class CheckTone { success, warning, danger, info };

// One row of a readiness check, built from one engine "check" event: a display
// name for the check's key and one detail line assembled from its members.
struct CheckRow {
    std::string key;  // the engine's check name; also the row's id
    std::string name;
    bool ok = false;
    bool isAdvisory = false;  // the event's "advisory" member is the boolean true
    std::string detail;
    // For the failing "admin" row: why the app's administrator prompt cannot be
    // shown and what to install; empty when the prompt is there. Certain: the
    // prompt program itself is missing, so nothing needing root can start.
    std::string promptProblem;
    bool promptCertainlyMissing = false;

    CheckRow() = default;
    CheckRow(std::string key, std::string name, bool ok, bool isAdvisory, std::string detail);
    // Never fails: members missing or of another kind are left out of the detail.
    explicit CheckRow(const CheckEvent& event);

    const std::string& id() const { return key; }
    // The failing "admin" row: the administrator prompt at capture start supplies it.
    bool needsPrivilege() const { return key == "admin" && !ok; }
    // needsPrivilege, with no administrator prompt (or likely none) to supply it.
    bool lacksPrompt() const { return needsPrivilege() && !promptProblem.empty(); }
    // "Review" for an advisory row, else "Passed" or "Needs attention".
    std::string statusText() const;
    CheckTone tone() const;

    // The display name of a check key; an unknown key is its own name.
    static std::string displayName(const std::string& key);

    bool operator==(const CheckRow&) const = default;
};

namespace DoctorPresentation {
inline constexpr const char* notReadyText =
    "Follow the instruction in each highlighted row, then run the checks again.";
}

}  // namespace tolvane
