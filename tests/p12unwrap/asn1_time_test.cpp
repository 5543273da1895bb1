#include <gtest/gtest.h>

#include <openssl/asn1.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "p12unwrap/p12unwrap.h"
#include "utils/owner.h"

namespace {

using qv::p12unwrap::get_time_from_ASN1;

struct TimeCase {
  int type;
  const char* text;
  int64_t expected;
};

constexpr int kUtc = V_ASN1_UTCTIME;
constexpr int kGeneralized = V_ASN1_GENERALIZEDTIME;

const TimeCase kTimeCases[] = {
    // Two-digit years pivot at 50.
    {kUtc, "491231235959Z", 2524607999},
    {kUtc, "500101000000Z", -631152000},
    // Seconds may be left out.
    {kUtc, "4912312359Z", 2524607940},
    // Past the 32-bit time_t limit and past the unsigned 32-bit range.
    {kGeneralized, "20380119031408Z", 2147483648},
    {kGeneralized, "21060207062816Z", 4294967296},
    {kGeneralized, "20240229123456Z", 1709210096},
    // Summer time in the zones below must not shift the result.
    {kGeneralized, "20300701120000Z", 1909137600},
    // A fraction is ignored.
    {kGeneralized, "20300101120000.5Z", 1893499200},
    {kGeneralized, "20300101120000.125Z", 1893499200},
    // An offset east of UTC is earlier in UTC, west is later.
    {kGeneralized, "20300101120000+0130", 1893499200 - 90 * 60},
    {kGeneralized, "20300101120000-0800", 1893499200 + 8 * 3600},
    {kUtc, "300101120000+0130", 1893499200 - 90 * 60},
    {kGeneralized, "203001011200Z", 1893499200},
    // Failures give 0.
    {kUtc, "4912312359", 0},               // too short
    {kUtc, "491231235959+01300", 0},       // too long
    {kGeneralized, "203001011200", 0},     // too short
    {kGeneralized, "20300101120000", 0},   // no zone
    {kGeneralized, "20300101120000X", 0},  // unknown zone
    {kGeneralized, "20300101120000+01", 0},
    {kGeneralized, "2030O101120000Z", 0},  // letter O in a number
};

class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

int64_t Convert(int type, const char* text) {
  qv::upgrader::utils::Owner<ASN1_STRING_free> time(ASN1_STRING_type_new(type));
  if (!time || !ASN1_STRING_set(time.get(), text, -1)) ADD_FAILURE() << "cannot make " << text;
  return get_time_from_ASN1(time.get());
}

TEST(GetTimeFromAsn1, ConvertsFieldsAsUtcInEveryProcessTimeZone) {
  // New York has summer time; Lord Howe Island shifts by half an hour and
  // sits far from UTC.
  for (const char* tz : {"EST5EDT,M3.2.0,M11.1.0", "LHST-10:30LHDT-11,M10.1.0,M4.1.0"}) {
    TimeZone zone(tz);
    for (const TimeCase& c : kTimeCases) {
      EXPECT_EQ(Convert(c.type, c.text), c.expected) << c.text << " in TZ=" << tz;
    }
  }
}

TEST(GetTimeFromAsn1, NullGivesZero) { EXPECT_EQ(get_time_from_ASN1(nullptr), 0); }

}  // namespace
