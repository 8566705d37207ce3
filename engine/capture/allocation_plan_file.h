#pragma once

#include <filesystem>
#include <string>

#include "capture/allocation_plan.h"
#include "sources/block_source.h"

namespace tvn {

// allocation-order.txt: the plan a capture computed once, bound to its archive id
// and source geometry, so every later run of the same capture reads it back.

// Reads the saved plan when the archive holds one; else runs the allocation worker
// (`enginePath`) through a new broker directory, saves the plan durably and returns
// it. Throws ToolError for a saved plan that is damaged or of another capture (it
// is never replaced), and whatever the worker protocol throws.
AllocationPlan loadOrCreateAllocationPlan(BlockSource& source, const std::filesystem::path& enginePath,
                                          const std::filesystem::path& archiveDirectory,
                                          const std::string& archiveId);

// A saved plan's text read back; the header must be this capture's. Throws the
// ToolErrors of loadOrCreateAllocationPlan for a damaged or foreign text.
AllocationPlan parseAllocationPlanFile(const std::string& text, const std::string& archiveId,
                                       std::uint64_t sourceSize, std::uint32_t sectorSize);

// The text of allocation-order.txt for a plan.
std::string renderAllocationPlanFile(const AllocationPlan& plan, const std::string& archiveId,
                                     std::uint64_t sourceSize, std::uint32_t sectorSize);

}  // namespace tvn
