#pragma once
// How p12unwrap owns the library objects it handles: the project's one owner
// template (utils/owner.h, header only, so nothing of the upgrader is linked
// in), with the release functions that OpenSSL has only as macros.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "utils/openssl_owner.h"

namespace qv::p12unwrap {

using upgrader::utils::FreeCertStack;
using upgrader::utils::FreeOpenSslMemory;
using upgrader::utils::Owner;

inline void FreePkcs7Stack(STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); }
inline void FreeSafeBagStack(STACK_OF(PKCS12_SAFEBAG) * s) {
  sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
}

}  // namespace qv::p12unwrap
