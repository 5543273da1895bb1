// Common name lookup for the certificate summary.
#include <openssl/objects.h>

#include <memory>
#include <string>

#include "p12unwrap/owners.h"
#include "p12unwrap/p12unwrap.h"

namespace qv::p12unwrap {

CommonNameResult FindCommonName(const X509_NAME* subject, std::string* common) {
  if (subject == nullptr) return CommonNameResult::kMissing;
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return CommonNameResult::kMissing;

  // The value is taken from a one-line rendering of the entry alone: searching
  // the rendered whole subject for "/CN=" would also hit an escaped "\/CN="
  // inside another value, and would miss a common name in a multi-valued
  // RDN, which the one-line form joins with "+".
  Owner<X509_NAME_free> single(X509_NAME_new());
  if (!single || !X509_NAME_add_entry(single.get(), X509_NAME_get_entry(subject, index), -1, 0)) {
    return CommonNameResult::kMissing;
  }
  Owner<FreeOpenSslMemory, char> line(X509_NAME_oneline(single.get(), nullptr, 0));
  if (!line) return CommonNameResult::kMissing;

  const std::string rendered(line.get());
  const size_t equals = rendered.find('=');
  if (equals == std::string::npos) return CommonNameResult::kMissing;

  // Undo the escapes of "/" and "+" and stop at the first "/" of the value.
  std::string value;
  for (size_t i = equals + 1; i < rendered.size(); ++i) {
    char c = rendered[i];
    if (c == '\\' && i + 1 < rendered.size() &&
        (rendered[i + 1] == '/' || rendered[i + 1] == '+')) {
      c = rendered[++i];
    }
    if (c == '/') break;
    value.push_back(c);
  }
  if (value.empty()) return CommonNameResult::kEmpty;
  *common = std::move(value);
  return CommonNameResult::kFound;
}

}  // namespace qv::p12unwrap
