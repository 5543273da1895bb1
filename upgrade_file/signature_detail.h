#pragma once
// What the signature sources share among themselves: the trust file's
// parsed form, the certificate files, the decoded block and the names of
// certificates as messages print them. Not for callers outside them; those
// include upgrade_file/signature.h.
#include <openssl/cms.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "utils/openssl_errors.h"
#include "utils/openssl_owner.h"

namespace qv::upgradeFile::detail {

using upgrader::utils::FreeCertStack;
using upgrader::utils::FreeOpenSslMemory;
using upgrader::utils::Owner;
using upgrader::utils::WithOpenSslErrors;

inline void FreeCrlStack(STACK_OF(X509_CRL) * crls) { sk_X509_CRL_pop_free(crls, X509_CRL_free); }

// The anchors and revocation lists of a trust file.
struct Trust {
  Owner<FreeCertStack> anchors;
  Owner<FreeCrlStack> crls;
};

// Every certificate and revocation list of the trust file's text, in file
// order. False when a certificate or list does not decode or the file holds
// no certificate.
bool ParseTrust(const std::string& text, const std::string& name, Trust& trust,
                std::string& reason);

// Every PEM certificate in `path`, in file order. False when the file cannot
// be read or holds none.
bool ReadCertificates(const std::string& path, Owner<FreeCertStack>& certs, std::string& reason);

// Decodes `block` and finds its one signer and that signer's certificate.
bool DecodeSigner(const std::vector<unsigned char>& block, Owner<CMS_ContentInfo_free>& cms,
                  CMS_SignerInfo*& info, X509*& cert, std::string& reason);

// A name in RFC 2253 form; empty when it cannot be printed.
std::string NameText(const X509_NAME* name);
std::string SubjectText(X509* cert);

}  // namespace qv::upgradeFile::detail
