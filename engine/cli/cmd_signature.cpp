/*
 * Reports the verdict on an archive's detached manifest signature and turns it into an exit code.
 * The signature is verified first, against the fingerprints collected from the command line, and
 * the manifest's declaration is then compared with that result. Output comes last, so an exception
 * from either check means that no verdict is printed.
 */
#include <iostream>
#include <string>
#include <vector>

#include "archive/manifest_file.h"
#include "archive/manifest_signature.h"
#include "archive/signature_declaration.h"
#include "cli/cmd_sign.h"
#include "cli/option_readers.h"
#include "util/errors.h"
#include "util/porcelain.h"
#include "util/text.h"

namespace tvn {

int cmdSignature(const Words& words) {
    if (words.size() < 3) throw ToolError("signature requires an archive directory");
    const std::string archiveText = words[2];
    const std::filesystem::path archiveDirectory = utf8ToPath(archiveText);
    std::vector<std::string> trusted;
    bool requireSigned = false;
    for (std::size_t i = 3; i < words.size(); ++i) {
        if (argEq(words[i], "--trusted")) {
            // The option can be repeated, and each use adds one fingerprint. With none given,
            // verification gets an empty list.
            trusted.push_back(requireString(i, words.size(), words));
        } else if (argEq(words[i], "--require")) {
            requireSigned = true;
        } else {
            throw ToolError("unknown argument: " + words[i]);
        }
    }

    const ManifestSignatureResult result = verifyManifestDetached(archiveDirectory, trusted);
    const ArchiveManifest manifest = readManifest(archiveDirectory);
    validateManifestSignatureBinding(manifest.signature_scheme, manifest.signature_file,
                                     manifest.signature_signer_fingerprint, result);

    const char* verdict = manifestSignatureVerdictName(result.verdict);
    if (porcelain::enabled()) {
        porcelain::Event("result")
            .field("cmd", "signature")
            .field("archive", archiveText)
            .field("verdict", verdict)
            .field("subject", result.subject)
            .field("signer_sha1", result.signer_sha1)
            .field("signer_sha256", result.signer_sha256)
            .field("detail", result.detail)
            .emit();
    } else {
        std::cout << "signature=" << verdict << " signer_sha256=" << result.signer_sha256 << "\n";
        std::cout.flush();
    }
    // An invalid signature never passes, whether or not the manifest declares one.
    if (result.verdict == ManifestSignatureVerdict::Invalid) return kExitFailure;
    // This refuses only a missing signature. One that is neither Invalid nor Unsigned returns 0
    // even when its signer is not Trusted; cmdVerify has a separate option for that demand.
    if (requireSigned && result.verdict == ManifestSignatureVerdict::Unsigned) return kExitFailure;
    return kExitSuccess;
}

}  // namespace tvn
