#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "image/archive_image_source.h"

namespace tvn {

// Runs `read` on an archive's image while its chunks are hashed beside the
// reads (checkChunksAside), and returns once every chunk it touched matched its
// record. When one did not, `read` runs again on a source that hashes each chunk
// before serving its bytes, and what that run does (returns or throws) is what
// this does: on a damaged archive, exactly what a reader that checks first
// gives. `read` may run twice: it keeps what it finds and shows nothing, and the
// caller shows the last run's findings once this returns. An error from the
// first run (of any kind) is thrown once the chunks are known to match. Throws what
// ArchiveImageSource's constructor throws, and CancelledError. `memoryBytes` is
// both sources' budget (ArchiveImageSourceOptions::cacheBytes; 0: the default).
void readArchiveImageChecked(const std::filesystem::path& archiveDirectory,
                             const std::function<void(ArchiveImageSource& source)>& read,
                             std::uint64_t memoryBytes = 0);

}  // namespace tvn
