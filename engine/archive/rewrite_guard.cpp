/*
 * Protects RECOVERY.md and README.txt while a command replaces the MANIFEST.sha256 of an existing
 * archive. prepareArchiveRewriteGuard comes first: it reads the promised hashes, repairs what it
 * can from the built-in texts and returns the recorded state. requireRewriteGuardStillHolds later
 * compares the archive with that record and throws on any difference. No lock is held in between,
 * so the repeated hashing is what reveals a change made meanwhile.
 */
#include "archive/rewrite_guard.h"

#include <array>
#include <string_view>
#include <system_error>

#include "archive/digest.h"
#include "archive/recovery_docs.h"
#include "util/archive_file.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/text.h"

namespace tvn {
namespace {

// Ties a file name to the guard field that holds its promised hash and to the built-in text that
// may replace it. The member pointer lets the same loops fill and check both fields.
struct ProtectedDocument {
    const char* name;
    std::string ArchiveRewriteGuard::*promise;
    std::string_view builtIn;
    bool restore = false;
};

// RECOVERY.md first, then README.txt, everywhere the guard looks at them.
std::array<ProtectedDocument, 2> protectedDocuments() {
    return {{{"RECOVERY.md", &ArchiveRewriteGuard::recoveryGuideSha256, embedded::kRecoveryGuide},
             {"README.txt", &ArchiveRewriteGuard::readmeSha256, kArchiveReadme}}};
}

bool holdsPromisedBytes(const std::filesystem::path& archiveDirectory, const char* name,
                        const std::string& promise) {
    try {
        // A missing or unreadable file counts as damaged, just like one with a different hash, so
        // the caller can try to restore it.
        return hashArchiveFileSha256(archiveDirectory, name) == promise;
    } catch (const CancelledError&) {
        // Must come before the ToolError handler: a cancel is passed on and not mistaken for a
        // damaged document.
        throw;
    } catch (const ToolError&) {
        return false;
    }
}

}  // namespace

void requireArchiveList(const std::filesystem::path& archiveDirectory) {
    const std::filesystem::path list = archiveDirectory / "MANIFEST.sha256";
    const std::string withoutList =
        "cannot safely update this existing archive without its prior MANIFEST.sha256: ";
    try {
        // Opening is the whole test; the descriptor is dropped at once and the content is not
        // looked at. Both ways of failing end in the handler below, which puts the same
        // explanation in front.
        if (!tryOpenArchiveFile(archiveDirectory, "MANIFEST.sha256"))
            throw ToolError("failed to open for hashing: " + pathToUtf8(list));
    } catch (const CancelledError&) {
        throw;
    } catch (const ToolError& e) {
        throw ToolError(withoutList + e.what());
    }
}

ArchiveRewriteGuard prepareArchiveRewriteGuard(const std::filesystem::path& archiveDirectory) {
    const std::filesystem::path list = archiveDirectory / "MANIFEST.sha256";
    ArchiveRewriteGuard guard;
    requireArchiveList(archiveDirectory);

    // The promises are read from the list as it streams, and the list's hash is
    // of exactly those bytes: a hostile list is refused at its first bad line,
    // before anything is hashed whole.
    auto documents = protectedDocuments();
    for (auto& d : documents) {
        std::string& promise = guard.*d.promise;
        std::string error;
        std::string listSha256;
        if (!detail::readStoredArchiveHash(archiveDirectory, d.name, promise, error, &listSha256))
            throw ToolError(
                std::string("refusing to update this existing archive: cannot establish the prior "
                            "integrity promise for ") +
                d.name + ": " + error);
        // The first pass records the list's hash and the second must match it, so both promises
        // come from the same list bytes.
        if (guard.priorListSha256.empty()) guard.priorListSha256 = listSha256;
        if (listSha256 != guard.priorListSha256)
            throw ToolError("MANIFEST.sha256 changed during survival-document preflight");
    }
    // Only decides what to restore and writes nothing yet. If RECOVERY.md can be restored but
    // README.txt cannot, the command is refused with both files left as they were.
    for (auto& d : documents) {
        const std::string& promise = guard.*d.promise;
        if (holdsPromisedBytes(archiveDirectory, d.name, promise)) continue;
        // The built-in text is usable only if it hashes to the promise. An archive whose list
        // promises a different README text is refused when its README.txt is lost, since writing
        // the built-in one would break the list.
        if (Sha256::hashHex(d.builtIn.data(), d.builtIn.size()) != promise)
            throw ToolError(
                std::string("refusing to update MANIFEST.sha256: ") + d.name +
                " is missing or damaged, and this build cannot reproduce the exact bytes promised by "
                "the prior checksum list");
        d.restore = true;
    }

    // Last look at the list before the first write, so documents are not restored from promises
    // that have since been replaced.
    if (hashFileSha256(list) != guard.priorListSha256)
        throw ToolError("MANIFEST.sha256 changed during survival-document preflight");
    for (const auto& d : documents)
        if (d.restore) writeFileAtomically(archiveDirectory / d.name, d.builtIn, d.name);
    // Hashes both files again from disk, including those that needed no restoring, so a returned
    // guard describes what was actually read back.
    for (const auto& d : documents)
        if (hashArchiveFileSha256(archiveDirectory, d.name) != guard.*d.promise)
            throw ToolError(std::string("failed to restore the exact checksummed bytes of ") + d.name);
    return guard;
}

namespace detail {

void requireRewriteGuardStillHolds(const std::filesystem::path& archiveDirectory,
                                   const ArchiveRewriteGuard& guard) {
    // Compared first, because the promises in the guard mean something only for the list they were
    // read from.
    if (hashFileSha256(archiveDirectory / "MANIFEST.sha256") != guard.priorListSha256)
        throw ToolError(
            "refusing to replace MANIFEST.sha256 because the prior checksum list changed during this "
            "operation");
    // Nothing is repaired at this stage. A document that is unreadable or differs stops the
    // replacement, so the new list cannot take over a changed hash as if it were right.
    for (const auto& d : protectedDocuments()) {
        std::string actual;
        try {
            actual = hashArchiveFileSha256(archiveDirectory, d.name);
        } catch (const CancelledError&) {
            throw;
        } catch (const ToolError& e) {
            throw ToolError(std::string("refusing to replace MANIFEST.sha256 because protected ") + d.name +
                            " is unreadable: " + e.what());
        }
        if (actual != guard.*d.promise)
            throw ToolError(std::string("refusing to replace MANIFEST.sha256 because protected ") + d.name +
                            " changed after preflight");
    }
}

}  // namespace detail

}  // namespace tvn
