#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <vector>

#include "cli/administrator_prompts.h"
#include "cli/command.h"
#include "sources/drive_info.h"
#include "sources/sysdisk/sysfs.h"

namespace tvn {

// `doctor`: the readiness check before a capture. One line (or porcelain
// `check` event) per item in a fixed order: root privileges, the recovery
// engine, free space of the temporary folder, the destination of --out with its
// findings, the drive count and the selected drive's cautions; then the verdict.
// Returns 0 when nothing blocks a capture, else 2. Option errors throw ToolError
// before anything is printed.
int cmdDoctor(const Words& words);

// What the check asks of the machine; tests replace parts of it.
struct DoctorEnvironment {
    std::function<std::vector<DriveInfo>()> enumerateDrives;     // empty: the live enumeration
    std::filesystem::path temporaryDirectory;                    // empty: the system's
    sysdisk::Roots roots;                                        // the disk layer behind the destination
    std::function<AdministratorPrompts()> administratorPrompts;  // empty: what this computer has
};

// The "admin" item: whether the engine runs as root and, when it does not,
// which commands need root and which password prompts this computer lacks.
void reportAdministratorAccess(bool elevated, const AdministratorPrompts& prompts, std::ostream& out);

// cmdDoctor with its terminal lines written to out.
int runDoctor(const Words& words, const DoctorEnvironment& environment, std::ostream& out);

}  // namespace tvn
