#pragma once

#include <cstdint>
#include <string>

#include "cli/command.h"

namespace tvn {

// repair <archive-dir> [--replica <dir>]... [--skip-verify]
// Runs the repair pass on one finished archive, with other copies of it as
// sources. Returns 0; failures are thrown.
int cmdRepair(const Words& words);

// repair-set --root <dir>... [--history <file>] [--skip-verify] [--notify]
// Finds the archives under the roots, groups the copies by archive ID and repairs
// every copy from the others and from its recovery data, going on past copies that
// fail. Returns 2 when some copy could not be repaired, else 0.
int cmdRepairSet(const Words& words);

// The history detail of a copy repair-set repaired: R chunks replaced from another
// copy and P rebuilt from recovery data.
std::string describeSetMemberRepair(std::int32_t fromReplicas, std::int32_t fromRecoveryData);

}  // namespace tvn
