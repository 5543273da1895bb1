#pragma once
// The private key a workstation tool signs with: a PEM file, as always, or
// anything an OpenSSL store URI names ("file:...", or a URI that an installed
// OpenSSL 3 provider serves, such as a key in a token that never leaves it).
#include <openssl/evp.h>

#include <string>

#include "utils/owner.h"

namespace qv::tools {

using SigningKey = upgrader::utils::Owner<EVP_PKEY_free>;

// The local file that `key` reads: `key` itself when a file by that name
// exists, the path of a "file:" URI ("file:/p", "file:///p",
// "file://localhost/p", "file:p"), or empty for a URI of another scheme.
std::string SigningKeyFile(const std::string& key);

// Loads the first private key that `key` (a path or a store URI) holds. A
// passphrase or PIN it needs comes from `passin` (a source that
// CheckPassphraseSource accepts), or, when `passin` is empty, is asked for
// once on the terminal; without a terminal the load fails and says how to
// give one. The passphrase is wiped once the key is loaded. False with the
// reason (never the passphrase) otherwise.
[[nodiscard]] bool LoadSigningKey(const std::string& key, const std::string& passin,
                                  SigningKey& loaded, std::string& reason);

}  // namespace qv::tools
