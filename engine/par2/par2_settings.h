#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tvn {

// The recovery-data settings given by the global options of one run. Empty
// values mean "use the default"; the recovery engine facade reads them.
struct Par2Settings {
    std::optional<unsigned> createThreads;              // 1 to 256
    std::optional<std::uint64_t> pipelineMemoryBytes;   // 0 turns the capture pipeline off
    std::filesystem::path recoveryEngineOverride;       // an external PAR2 program, when given
};

// The process-wide record; set while the global options are read, then read-only.
Par2Settings& par2Settings();

}  // namespace tvn
