#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "archive/openssl_holders.h"

namespace tvn {

// Signing identities: a certificate NAME.crt and its private key NAME.key, both
// PEM, in the invoking user's identities folder. An identity is chosen by the
// fingerprint of its certificate; the key is read only once one identity is chosen.

// perUserDataDirectory() / "identities"; empty when no home directory is known.
std::filesystem::path signingIdentitiesDirectory();

struct SigningIdentity {
    std::string name;  // NAME of NAME.crt
    std::filesystem::path certificatePath;
    std::filesystem::path keyPath;  // NAME.key beside it; it may be missing
    X509Holder certificate;
};

// Every NAME.crt of the folder that holds a PEM certificate, in byte order of
// the names. A folder that does not exist holds none; a .crt file that is not a
// certificate is skipped with a warning. Throws ToolError when the folder
// cannot be listed.
std::vector<SigningIdentity> copyAllSigningIdentities(const std::filesystem::path& directory);

// The identity's private key. Refuses a key file that group or others can read
// (the message says how to fix its mode), a missing or unreadable key, and an
// encrypted or malformed one; throws ToolError.
EvpPkeyHolder loadIdentityPrivateKey(const SigningIdentity& identity);

// Fingerprints of the certificate's DER encoding, lowercase hexadecimal.
std::string certificateSha1(const X509& certificate);
std::string certificateSha256(const X509& certificate);
// The subject's common name, else its one-line RFC 2253 form; empty when neither exists.
std::string certificateSubject(const X509& certificate);

// Text of a failed OpenSSL step: step + " failed", then ": " and OpenSSL's
// description of the most recent queued error when there is one. Empties the queue.
std::string securityError(std::string_view step);
// Throws ToolError(securityError(step)) unless result is 1, OpenSSL's success.
void requireSuccess(int result, std::string_view step);

}  // namespace tvn
