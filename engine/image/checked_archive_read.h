#pragma once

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
// caller shows the last run's findings once this returns. A ToolError from the
// first run is thrown once the chunks are known to match. Throws what
// ArchiveImageSource's constructor throws, and CancelledError.
void readArchiveImageChecked(const std::filesystem::path& archiveDirectory,
                             const std::function<void(ArchiveImageSource& source)>& read);

}  // namespace tvn
