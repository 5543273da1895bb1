// The certificate tool's ASN.1 time conversion over arbitrary texts. Input:
// one byte choosing the string type (UTCTime, GeneralizedTime or another
// type, which is read as GeneralizedTime), then the text. Where OpenSSL
// itself accepts the time, both must give the same second.
#include <openssl/asn1.h>

#include <ctime>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "p12unwrap/p12unwrap.h"
#include "utils/owner.h"

namespace {

using qv::upgrader::utils::Owner;

Owner<ASN1_STRING_free> MakeTime(int type, const std::string& text) {
  Owner<ASN1_STRING_free> time(ASN1_STRING_type_new(type));
  QV_FUZZ_CHECK(time &&
                ASN1_STRING_set(time.get(), text.data(), static_cast<int>(text.size())) == 1);
  return time;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int kTypes[] = {V_ASN1_UTCTIME, V_ASN1_GENERALIZEDTIME, V_ASN1_IA5STRING};
  const int type = kTypes[data[0] % 3];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const Owner<ASN1_STRING_free> time = MakeTime(type, text);
  const int64_t seconds = qv::p12unwrap::get_time_from_ASN1(time.get());

  if (type != V_ASN1_IA5STRING && ASN1_TIME_check(time.get()) == 1) {
    struct tm fields {};
    if (ASN1_TIME_to_tm(time.get(), &fields) == 1) {
      const int64_t expected = static_cast<int64_t>(timegm(&fields));
      QV_FUZZ_CHECK(seconds == expected);
    }
  }
  // A fraction of a second changes nothing.
  const size_t dot = text.find('.');
  if (seconds != 0 && dot != std::string::npos) {
    size_t end = dot + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::string whole = text.substr(0, dot) + text.substr(end);
    QV_FUZZ_CHECK(qv::p12unwrap::get_time_from_ASN1(MakeTime(type, whole).get()) == seconds);
  }
  return 0;
}
