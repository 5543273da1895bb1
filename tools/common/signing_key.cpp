#include "tools/common/signing_key.h"

#include <openssl/err.h>
#include <openssl/store.h>
#include <openssl/ui.h>
#include <strings.h>
#include <sys/stat.h>

#include "tools/common/passphrase.h"
#include "utils/openssl_errors.h"

namespace qv::tools {
namespace {

using upgrader::utils::Owner;
using upgrader::utils::WithOpenSslErrors;

// What the store's passphrase requests share during one load: the
// passphrase is fetched once (a descriptor can be read only once, a person
// asked only once) however often the decoders ask.
struct PassphraseRequest {
  const std::string* key;
  const std::string* passin;
  Secret secret;
  bool fetched = false;
  bool asked = false;  // the load needed a passphrase
  std::string failure;
};

bool Fetch(PassphraseRequest& request) {
  if (request.fetched) return request.failure.empty();
  request.fetched = true;
  std::string reason;
  if (!request.passin->empty()) {
    if (!ReadPassphrase(*request.passin, request.secret, reason)) request.failure = reason;
  } else if (!AskOnTerminal("Passphrase or PIN for " + *request.key + ": ", request.secret,
                            reason)) {
    request.failure = "it needs a passphrase or PIN and there is " + reason +
                      " (give it with --passin pass:, env:, file: or fd:)";
  }
  return request.failure.empty();
}

int ReadFromRequest(UI* ui, UI_STRING* uis) {
  auto* request = static_cast<PassphraseRequest*>(UI_get0_user_data(ui));
  switch (UI_get_string_type(uis)) {
    case UIT_PROMPT:
    case UIT_VERIFY:
      if (request == nullptr) return -1;
      request->asked = true;
      if (!Fetch(*request)) return -1;
      return UI_set_result_ex(ui, uis, request->secret.Data(),
                              static_cast<int>(request->secret.Size())) >= 0
                 ? 1
                 : -1;
    default:
      // Informational texts and questions of a store are not shown: the
      // answer comes from --passin or from our own prompt.
      return 1;
  }
}

}  // namespace

std::string SigningKeyFile(const std::string& key) {
  struct stat st {};
  if (::stat(key.c_str(), &st) == 0) return key;
  if (strncasecmp(key.c_str(), "file:", 5) != 0) {
    // A scheme (letters, digits, "+-.", then ':') makes a URI of a store;
    // anything else is a file, even one that does not exist.
    const size_t colon = key.find(':');
    const bool scheme =
        colon != std::string::npos && colon > 0 &&
        key.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") == colon;
    return scheme ? std::string() : key;
  }
  std::string path = key.substr(5);
  if (path.rfind("//localhost/", 0) == 0) return path.substr(11);
  if (path.rfind("///", 0) == 0) return path.substr(2);
  return path;
}

bool LoadSigningKey(const std::string& key, const std::string& passin, SigningKey& loaded,
                    std::string& reason) {
  ERR_clear_error();
  Owner<UI_destroy_method> method(UI_create_method("udpack passphrase"));
  if (!method || UI_method_set_reader(method.get(), ReadFromRequest) != 0) {
    reason = WithOpenSslErrors("out of memory");
    return false;
  }
  PassphraseRequest request;
  request.key = &key;
  request.passin = &passin;
  Owner<OSSL_STORE_close> store(OSSL_STORE_open_ex(key.c_str(), nullptr, nullptr, method.get(),
                                                   &request, nullptr, nullptr, nullptr));
  if (!store) {
    reason = WithOpenSslErrors("cannot open the private key " + key);
    return false;
  }
  static_cast<void>(OSSL_STORE_expect(store.get(), OSSL_STORE_INFO_PKEY));
  while (!loaded && !OSSL_STORE_eof(store.get())) {
    Owner<OSSL_STORE_INFO_free> info(OSSL_STORE_load(store.get()));
    if (!info) {
      if (OSSL_STORE_error(store.get()) != 0) break;
      continue;
    }
    if (OSSL_STORE_INFO_get_type(info.get()) == OSSL_STORE_INFO_PKEY) {
      loaded.reset(OSSL_STORE_INFO_get1_PKEY(info.get()));
    }
  }
  request.secret.Clear();
  if (loaded) {
    // A decoder that failed before the one that worked leaves its errors.
    ERR_clear_error();
    return true;
  }
  if (!request.failure.empty()) {
    ERR_clear_error();
    reason = "cannot read the private key " + key + ": " + request.failure;
    return false;
  }
  reason = WithOpenSslErrors("cannot read the private key " + key +
                             (request.asked ? ": wrong passphrase or PIN, or no private key there"
                                            : ": no private key there"));
  return false;
}

}  // namespace qv::tools
