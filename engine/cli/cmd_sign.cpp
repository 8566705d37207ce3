/*
 * Signs an existing archive as one transaction over three files: the manifest, its detached
 * signature and the SHA-256 list. Arguments and the manifest are checked first; then a rewrite
 * guard is prepared and the bytes of all three files are held in memory. The writing steps run in
 * a fixed order, since each builds on what the one before left on disk. An exception of whatever
 * type from those steps goes to rollBack, which restores the snapshots and throws in turn.
 */
#include "cli/cmd_sign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "archive/manifest_file.h"
#include "archive/manifest_signature.h"
#include "archive/rewrite_guard.h"
#include "archive/sha256_inventory.h"
#include "archive/signature_declaration.h"
#include "cli/option_readers.h"
#include "util/archive_file.h"
#include "util/durable.h"
#include "util/errors.h"
#include "util/porcelain.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

constexpr const char* kTransactionLabel = "signing transaction file";

// Puts one file back as its snapshot found it.
void restoreSnapshot(const ExactFileSnapshot& snapshot) {
    if (snapshot.existed) {
        writeFileAtomically(snapshot.path, snapshot.bytes, kTransactionLabel);
        return;
    }
    // The file did not exist before, so undoing means deleting what signing may have created. If
    // it was never created, the wanted state already holds.
    std::error_code ec;
    std::filesystem::remove(snapshot.path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw ToolError("failed to remove transactional file " + pathToUtf8(snapshot.path) + ": " +
                        describeSystemError(static_cast<unsigned>(ec.value())));
}

// Restores every snapshot, each independently of the others, then raises the
// kept error unchanged, or one error naming the restorations that failed too.
[[noreturn]] void rollBack(const std::array<ExactFileSnapshot, 3>& snapshots,
                           const std::exception_ptr& kept) {
    // Failures are collected so that, for example, a manifest that cannot be restored does not
    // keep the signature and the list from being put back.
    std::vector<std::string> failures;
    for (const ExactFileSnapshot& snapshot : snapshots) {
        try {
            restoreSnapshot(snapshot);
        } catch (const std::exception& error) {
            failures.push_back(pathToUtf8(snapshot.path) + ": " + error.what());
        } catch (...) {
            failures.push_back(pathToUtf8(snapshot.path) + ": unknown rollback failure");
        }
    }
    if (failures.empty()) std::rethrow_exception(kept);
    std::string message = "signing failed: " + exceptionMessage(kept) + "; exact rollback also failed";
    for (const std::string& failure : failures) message += "; " + failure;
    throw ToolError(message);
}

// More than a manifest, its signature or the checksum list of an archive holds.
constexpr std::uint64_t kMaxSnapshotBytes = std::uint64_t{256} << 20;

}  // namespace

ExactFileSnapshot snapshotExactFile(const std::filesystem::path& path) {
    ExactFileSnapshot snapshot;
    snapshot.path = path;
    const std::string shown = pathToUtf8(path);
    struct stat entry {};
    // lstat looks at the entry itself, so a dangling link is not taken for an absent file. Only
    // ENOENT counts as absent: rollback deletes files recorded that way, so any other error must
    // throw instead.
    if (::lstat(path.c_str(), &entry) != 0) {
        if (errno == ENOENT) return snapshot;
        throw ToolError("failed to inspect " + shown + ": " +
                        describeSystemError(static_cast<unsigned>(errno)));
    }
    // An archive file: never read through a link planted under its name, never
    // waiting on a FIFO, and bounded (the list is the largest of the three).
    std::optional<std::string> bytes;
    try {
        bytes = readArchiveFileIfPresent(path.parent_path(), path.filename(), kMaxSnapshotBytes);
    } catch (const ToolError& error) {
        throw ToolError("failed to open " + shown + " for transactional snapshot: " + error.what());
    }
    // An entry that vanished between lstat and the read is recorded as absent too.
    if (!bytes) return snapshot;
    snapshot.existed = true;
    snapshot.bytes = std::move(*bytes);
    return snapshot;
}

std::string exceptionMessage(const std::exception_ptr& error) {
    // Rethrowing is how the object behind an exception_ptr is reached. The pointer must not be
    // null, as std::rethrow_exception does not allow that.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown non-standard exception";
    }
}

int cmdSign(const Words& words) {
    if (words.size() < 3) throw ToolError("sign requires an archive directory");
    if (words.size() == 3) throw ToolError("sign requires --cert <fingerprint>");
    const std::string archiveText = words[2];
    const std::filesystem::path archiveDirectory = utf8ToPath(archiveText);
    std::string fingerprint;
    for (std::size_t i = 3; i < words.size(); ++i) {
        if (argEq(words[i], "--cert")) {
            fingerprint = requireString(i, words.size(), words);
        } else {
            throw ToolError("unknown argument: " + words[i]);
        }
    }
    if (fingerprint.empty()) throw ToolError("sign requires --cert <fingerprint>");
    const std::string normalized = normalizeCertificateFingerprint(fingerprint);

    // Everything that can refuse without writing comes first.
    (void)readManifest(archiveDirectory);
    const ArchiveRewriteGuard guard = prepareArchiveRewriteGuard(archiveDirectory);
    const std::filesystem::path manifestPath = archiveDirectory / "manifest.toml";
    // The manifest must stay first, because the patch below starts from snapshots[0]. That also
    // means the patch is made from the very bytes a rollback would write back.
    const std::array<ExactFileSnapshot, 3> snapshots{
        snapshotExactFile(manifestPath), snapshotExactFile(archiveDirectory / kManifestSignatureFilename),
        snapshotExactFile(archiveDirectory / "MANIFEST.sha256")};
    const std::string patched = patchManifestSignatureDeclaration(snapshots[0].bytes, normalized);

    try {
        writeFileAtomically(manifestPath, patched, kTransactionLabel);
        // The declaration has to be in the manifest before this step, since a later edit would no
        // longer match the signature.
        signManifestDetached(archiveDirectory, normalized);
        // Both files have their final contents by now, so the list entries written here stay
        // correct.
        updateArchiveSha256Guarded(archiveDirectory, guard, {"manifest.toml", kManifestSignatureFilename});
        // The requested certificate is the only trusted one here, so a signature by some other
        // signer does not pass as Trusted and the change is undone.
        const ManifestSignatureResult proof = verifyManifestDetached(archiveDirectory, {normalized});
        if (proof.verdict != ManifestSignatureVerdict::Trusted)
            throw ToolError("new detached signature did not verify: " + proof.detail);
        if (porcelain::enabled()) {
            porcelain::Event("result")
                .field("cmd", "sign")
                .field("archive", archiveText)
                .field("signature", "trusted")
                .field("signer_sha1", proof.signer_sha1)
                .field("signer_sha256", proof.signer_sha256)
                .emit();
        }
    } catch (...) {
        rollBack(snapshots, std::current_exception());
    }
    return kExitSuccess;
}

}  // namespace tvn
