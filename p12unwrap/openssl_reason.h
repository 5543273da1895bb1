#pragma once
#include <openssl/err.h>

#include <string>

namespace qv::p12unwrap {

// Reason text of the most recent OpenSSL error, or `fallback` when the queue
// is empty. Empties the queue.
inline std::string OpenSslReason(const char* fallback) {
  unsigned long last = 0;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) last = code;
  const char* text = last != 0 ? ERR_reason_error_string(last) : nullptr;
  return text != nullptr ? text : fallback;
}

}  // namespace qv::p12unwrap
