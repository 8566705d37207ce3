#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tvn {

// Scope-bound owners of OpenSSL objects: each holds one reference and frees it
// once on every path; an empty holder frees nothing.

template <auto FreeFunction>
struct OpensslFree {
    template <typename T>
    void operator()(T* object) const {
        FreeFunction(object);
    }
};

using X509Holder = std::unique_ptr<X509, OpensslFree<X509_free>>;
using EvpPkeyHolder = std::unique_ptr<EVP_PKEY, OpensslFree<EVP_PKEY_free>>;
using CmsHolder = std::unique_ptr<CMS_ContentInfo, OpensslFree<CMS_ContentInfo_free>>;
// Frees the whole chain of pushed BIOs.
using BioHolder = std::unique_ptr<BIO, OpensslFree<BIO_free_all>>;

}  // namespace tvn
