/*
 * Lets the callback read before the chunk hashes are known, then waits for them to decide whether
 * its outcome stands. A mismatch discards that outcome, a thrown error included, and the callback
 * starts over on a second source.
 */
#include "image/checked_archive_read.h"

#include <exception>
#include <optional>
#include <utility>

#include "util/errors.h"

namespace tvn {

void readArchiveImageChecked(const std::filesystem::path& archiveDirectory,
                             const std::function<void(ArchiveImageSource& source)>& read,
                             std::uint64_t memoryBytes) {
    // Declared outside the block so that it survives the first source, whose cache and hashing
    // thread are gone before the strict source takes the same budget.
    std::optional<ArchiveManifest> manifest;
    {
        ArchiveImageSource source(archiveDirectory, {.cacheBytes = memoryBytes, .checkChunksAside = true});
        std::exception_ptr failed;
        try {
            read(source);
        } catch (const CancelledError&) {
            throw;
        } catch (...) {
            // Perhaps from a damaged chunk, whatever a reader made of its bytes:
            // the hashes tell.
            failed = std::current_exception();
        }
        bool intact = true;
        try {
            source.awaitChunkChecks();
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError&) {
            intact = false;
        }
        if (intact) {
            if (failed) std::rethrow_exception(failed);
            return;
        }
        manifest = source.manifest();
    }
    ArchiveImageSource strict(archiveDirectory, std::move(*manifest), {.cacheBytes = memoryBytes});
    read(strict);
}

}  // namespace tvn
