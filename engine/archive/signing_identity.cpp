/*
 * Turns the certificate and key files of one folder into OpenSSL objects, with helpers that digest
 * and name a certificate and word OpenSSL failures. Listing parses the .crt files but only derives
 * each key's path, so a key file is first opened in loadIdentityPrivateKey, for the identity
 * passed in. Both kinds of file go through openIdentityFile, are checked on the open descriptor,
 * read up to a fixed bound and parsed from memory. An unusable certificate costs its own entry,
 * while an unusable key throws. OpenSSL's error queue is shared state: parse failures that are
 * swallowed or reworded clear it, so a later securityError cannot report a stale cause.
 */
#include "archive/signing_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "util/durable.h"
#include "util/errors.h"
#include "util/file_descriptor.h"
#include "util/invoking_user_access.h"
#include "util/log.h"
#include "util/read_only_file.h"
#include "util/system.h"
#include "util/text.h"

namespace tvn {
namespace {

// Opens the messages for a key that is missing, not a regular file, too large or not parsable. The
// refusals of a link and of a mode that is too open have their own wording.
constexpr std::string_view kPrivateKeyStep =
    "creating detached CMS signature (certificate may lack an accessible private key)";

// PEM keys are a few kilobytes; anything far larger is not a key.
constexpr std::size_t kMaximumKeyFileBytes = 1 << 20;

// Never prompts: an encrypted key must fail instead of waiting on a terminal.
int refusePassphrase(char*, int, int, void*) { return 0; }

// Encodes in two calls: the first, without a buffer, returns the length, and the second must write
// exactly that many bytes.
std::vector<unsigned char> derEncoding(const X509& certificate) {
    const int length = i2d_X509(&certificate, nullptr);
    if (length <= 0) throw ToolError("the certificate has no DER encoding");
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    // i2d_X509 moves the pointer it is given past the bytes written, so it gets this copy and der
    // keeps its own start.
    unsigned char* out = der.data();
    if (i2d_X509(&certificate, &out) != length) throw ToolError("the certificate has no DER encoding");
    return der;
}

std::string certificateDigest(const X509& certificate, const EVP_MD* digest) {
    const std::vector<unsigned char> der = derEncoding(certificate);
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest sets length to the digest's real size: 20 bytes for SHA-1 make 40 hexadecimal
    // digits, 32 for SHA-256 make 64.
    if (EVP_Digest(der.data(), der.size(), value, &length, digest, nullptr) != 1)
        throw ToolError(securityError("digesting a certificate"));
    return toHex(value, length);
}

// An identity file opened with the invoking user's own rights (a root run reads
// nothing the user could not) and never through a link, nor waiting on a FIFO.
// Returns the descriptor, or -1 with `error` set (ELOOP for a link).
int openIdentityFile(const std::filesystem::path& path, int& error) {
    int fd = -1;
    {
        const InvokingUserFileAccess asUser;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
        // Saved while still in the guard's scope, since whatever the guard's destructor calls
        // could overwrite errno.
        error = fd < 0 ? errno : 0;
    }
    if (fd >= 0) {
        const int status = ::fcntl(fd, F_GETFL);
        // Non-blocking mode matters only for the open, where a FIFO without a writer would
        // otherwise wait. Failing to clear it is ignored because it does not change reads of a
        // regular file, the one type the callers go on to read.
        if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    }
    return fd;
}

// The certificate of a .crt file; empty when it holds none or cannot be read.
X509Holder readPemCertificate(const std::filesystem::path& path) {
    int error = 0;
    const FileDescriptor fd(openIdentityFile(path, error));
    struct stat info {};
    BoundedFileRead read;
    // The order matters: the read is the last operand, so it runs only after the descriptor has
    // proved to be a regular file.
    if (!fd.isOpen() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        !(read = readRestBounded(fd.get(), kMaximumKeyFileBytes)).ok())
        return {};
    const std::string& bytes = read.bytes;
    // The BIO refers to the bytes without copying them, so read must outlive it; being declared
    // earlier, it is destroyed later. The cast to int fits because the read is bounded at 1 MiB.
    BioHolder memory(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!memory) return {};
    X509Holder certificate(PEM_read_bio_X509(memory.get(), nullptr, refusePassphrase, nullptr));
    // A file without a certificate leaves an error in the queue; it is dropped here because the
    // null holder already tells the caller.
    ERR_clear_error();
    return certificate;
}

// Reads a key file through one descriptor, so the mode checked is the mode of
// the bytes read.
std::string readPrivateKeyFile(const std::filesystem::path& path) {
    const std::string shown = pathToUtf8(path);
    int error = 0;
    const FileDescriptor opened(openIdentityFile(path, error));
    if (!opened.isOpen()) {
        if (error == ENOENT)
            throw ToolError(std::string(kPrivateKeyStep) + " failed: the private key file " + shown +
                            " does not exist");
        // A dangling link ends here and not in the ENOENT case, because O_NOFOLLOW fails on the
        // link itself before its target is looked up.
        if (error == ELOOP)
            throw ToolError("refusing private key file " + shown +
                            ": it is a symbolic link. Keep the key file itself in the identities folder");
        throwSystemError(static_cast<unsigned>(error), "opening private key file " + shown);
    }
    const int fd = opened.get();
    struct stat info {};
    if (::fstat(fd, &info) != 0) throwLastSystemError("inspecting private key file " + shown);
    if (!S_ISREG(info.st_mode))
        throw ToolError(std::string(kPrivateKeyStep) + " failed: " + shown + " is not a regular file");
    // Modes 0600 and 0400 pass, 0640 and 0604 are refused. The test comes before the read, so the
    // bytes of a refused key are not loaded.
    if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char mode[8];
        // The mask drops the file type bits: a st_mode of 0100644 is shown as 0644.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        throw ToolError("refusing private key file " + shown + ": group or others can read it (mode " + mode +
                        "). Make it readable by its owner only with: chmod 600 " + shown);
    }
    BoundedFileRead read = readRestBounded(fd, kMaximumKeyFileBytes);
    if (read.tooLarge)
        throw ToolError(std::string(kPrivateKeyStep) + " failed: " + shown +
                        " is too large to be a private key");
    if (read.error != 0)
        throwSystemError(static_cast<unsigned>(read.error), "reading private key file " + shown);
    return std::move(read.bytes);
}

}  // namespace

std::filesystem::path signingIdentitiesDirectory() {
    const std::filesystem::path base = perUserDataDirectory();
    // Joining an empty base would give the relative path "identities", which depends on the
    // current directory. The empty path is passed on instead, and copyAllSigningIdentities takes
    // it as no identities.
    if (base.empty()) return {};
    return base / "identities";
}

// Works in two passes: candidate paths are collected under the user's rights, then each is opened
// by openIdentityFile, which takes those rights again for itself.
std::vector<SigningIdentity> copyAllSigningIdentities(const std::filesystem::path& directory) {
    std::vector<SigningIdentity> identities;
    if (directory.empty()) return identities;
    // Listed with the user's rights too: a root run lists nothing the user could not.
    std::vector<std::filesystem::path> candidates;
    {
        const InvokingUserFileAccess asUser;
        std::error_code ec;
        std::filesystem::directory_iterator it(directory, ec);
        if (ec) {
            if (ec == std::errc::no_such_file_or_directory) return identities;
            throwSystemError(static_cast<unsigned>(ec.value()),
                             "enumerating identities in " + pathToUtf8(directory));
        }
        // On an error increment(ec) turns the iterator into the end iterator, so the loop stops
        // and the failure shows only in the check of ec after it.
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const std::filesystem::path& path = it->path();
            if (path.extension() == ".crt" && !path.stem().empty()) candidates.push_back(path);
        }
        if (ec)
            throwSystemError(static_cast<unsigned>(ec.value()),
                             "enumerating identities in " + pathToUtf8(directory));
    }
    for (const std::filesystem::path& path : candidates) {
        std::error_code typeError;
        // symlink_status looks at the entry itself, so a link can be named in a warning. When the
        // call fails, the status is neither a link nor a regular file and the entry is passed over
        // silently.
        const std::filesystem::file_status status = std::filesystem::symlink_status(path, typeError);
        if (std::filesystem::is_symlink(status)) {
            logWarn("skipping " + pathToUtf8(path) +
                    ": it is a symbolic link; keep the certificate itself in the identities folder");
            continue;
        }
        if (!std::filesystem::is_regular_file(status)) continue;
        X509Holder certificate = readPemCertificate(path);
        if (!certificate) {
            logWarn("skipping " + pathToUtf8(path) + ": it does not hold a PEM certificate");
            continue;
        }
        SigningIdentity identity;
        identity.name = pathToUtf8(path.stem());
        identity.certificatePath = path;
        // Appending to the native stem keeps inner dots: a.b.crt leads to a.b.key. Whether that
        // file exists is found out only when the key is loaded.
        identity.keyPath = directory / (path.stem().native() + ".key");
        identity.certificate = std::move(certificate);
        identities.push_back(std::move(identity));
    }
    // Directory order is unspecified; sorting makes the result repeatable.
    std::sort(identities.begin(), identities.end(),
              [](const SigningIdentity& a, const SigningIdentity& b) { return a.name < b.name; });
    return identities;
}

EvpPkeyHolder loadIdentityPrivateKey(const SigningIdentity& identity) {
    const std::string bytes = readPrivateKeyFile(identity.keyPath);
    BioHolder memory(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!memory) throw ToolError(securityError("buffering the private key"));
    EvpPkeyHolder key(PEM_read_bio_PrivateKey(memory.get(), nullptr, refusePassphrase, nullptr));
    if (!key) {
        // This message does not come from securityError, which would have emptied the queue, so it
        // is emptied by hand.
        ERR_clear_error();
        throw ToolError(std::string(kPrivateKeyStep) + " failed: " + pathToUtf8(identity.keyPath) +
                        " is not an unencrypted PEM private key");
    }
    return key;
}

std::string certificateSha1(const X509& certificate) { return certificateDigest(certificate, EVP_sha1()); }

std::string certificateSha256(const X509& certificate) {
    return certificateDigest(certificate, EVP_sha256());
}

std::string certificateSubject(const X509& certificate) {
    const X509_NAME* name = X509_get_subject_name(&certificate);
    if (name == nullptr) return {};
    // Starting at -1 finds the first common name; a negative result means there is none.
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index >= 0) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
        unsigned char* utf8 = nullptr;
        // On success OpenSSL allocates utf8 and the caller must free it. An empty common name
        // falls through to the full subject below.
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        if (length >= 0) {
            std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
            OPENSSL_free(utf8);
            if (!text.empty()) return text;
        }
        ERR_clear_error();
    }
    BioHolder out(BIO_new(BIO_s_mem()));
    if (!out) return {};
    // Without the ESC_MSB flag non-ASCII characters stay readable: é is printed as itself and not
    // as \C3\A9.
    if (X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        ERR_clear_error();
        return {};
    }
    char* data = nullptr;
    // data points into the BIO's own memory, so the text is copied before out is destroyed.
    const long length = BIO_get_mem_data(out.get(), &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::string securityError(std::string_view step) {
    std::string text = std::string(step) + " failed";
    const unsigned long error = ERR_peek_last_error();
    if (error != 0) {
        char description[256];
        ERR_error_string_n(error, description, sizeof description);
        text += ": ";
        text += description;
    }
    ERR_clear_error();
    return text;
}

void requireSuccess(int result, std::string_view step) {
    // Compares with 1 and not with 0, since OpenSSL calls may report failure as 0 or as a negative
    // value.
    if (result != 1) throw ToolError(securityError(step));
}

}  // namespace tvn
