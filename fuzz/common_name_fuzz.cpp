// The certificate tool's common-name search over arbitrary subjects. Input:
// a DER-encoded name; when it does not decode, a subject whose common name
// holds the input bytes (as a UTF8String, unchecked), between two other
// entries.
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "p12unwrap/p12unwrap.h"
#include "utils/owner.h"

using qv::p12unwrap::CommonNameResult;
using qv::p12unwrap::FindCommonName;

namespace {

using qv::upgrader::utils::Owner;

bool PlainAscii(const std::string& text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7E || c == '\\') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned char* cursor = data;
  Owner<X509_NAME_free> name(d2i_X509_NAME(nullptr, &cursor, static_cast<long>(size)));
  const bool decoded = name != nullptr;
  if (!decoded) {
    name.reset(X509_NAME_new());
    QV_FUZZ_CHECK(name != nullptr);
    const auto* org = reinterpret_cast<const unsigned char*>("Example/Org");
    QV_FUZZ_CHECK(X509_NAME_add_entry_by_NID(name.get(), NID_organizationName, MBSTRING_ASC, org,
                                             -1, -1, 0) == 1);
    if (X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING, data,
                                   static_cast<int>(size), -1, 0) != 1) {
      return 0;
    }
    const auto* unit = reinterpret_cast<const unsigned char*>("CN=unit");
    QV_FUZZ_CHECK(X509_NAME_add_entry_by_NID(name.get(), NID_organizationalUnitName, MBSTRING_ASC,
                                             unit, -1, -1, 0) == 1);
  }

  std::string common = "untouched";
  const CommonNameResult result = FindCommonName(name.get(), &common);
  const bool hasCommonName = X509_NAME_get_index_by_NID(name.get(), NID_commonName, -1) >= 0;
  if (!hasCommonName) QV_FUZZ_CHECK(result == CommonNameResult::kMissing);
  if (result != CommonNameResult::kFound) {
    QV_FUZZ_CHECK(common == "untouched");
    return 0;
  }
  QV_FUZZ_CHECK(hasCommonName);
  QV_FUZZ_CHECK(!common.empty());
  QV_FUZZ_CHECK(common.find('/') == std::string::npos);

  // A common name of plain printable text is given back up to its first "/".
  const std::string raw(reinterpret_cast<const char*>(data), size);
  if (!decoded && PlainAscii(raw)) QV_FUZZ_CHECK(common == raw.substr(0, raw.find('/')));
  return 0;
}
