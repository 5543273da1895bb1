#pragma once
// OpenSSL's queued errors as text for a message. Header only, like
// openssl_owner.h.
#include <openssl/err.h>

#include <string>

namespace qv::upgrader::utils {

// Appends OpenSSL's queued errors to `text` and empties the queue, so that a
// later failure does not report an earlier one's reasons.
inline std::string WithOpenSslErrors(std::string text) {
  bool first = true;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += first ? " (" : "; ";
    text += buffer;
    first = false;
  }
  if (!first) text += ")";
  return text;
}

}  // namespace qv::upgrader::utils
