#pragma once
// Release functions that OpenSSL has only as macros or for void*, as plain
// functions that an Owner (owner.h) can name. Header only, like owner.h.
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "utils/owner.h"

namespace qv::upgrader::utils {

// Memory OpenSSL allocated for the caller (i2d_* output, X509_NAME_oneline):
// Owner<FreeOpenSslMemory, unsigned char>.
inline void FreeOpenSslMemory(void* p) { OPENSSL_free(p); }

// A certificate stack together with the certificates on it.
inline void FreeCertStack(STACK_OF(X509) * certs) { sk_X509_pop_free(certs, X509_free); }

}  // namespace qv::upgrader::utils
