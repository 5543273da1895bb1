// Certificate validity times as seconds since 1970.
//
// The conversion is done from the fields in UTC rather than with mktime:
// mktime reads the fields as local time (wrong for every zone but UTC, and a
// daylight-saving correction only moves the error around), and on the router
// a 32-bit time_t cannot hold dates past January 2038, which long-lived
// client certificates reach.
#include <cstddef>
#include <cstdint>

#include "p12unwrap/p12unwrap.h"

namespace qv::p12unwrap {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` decimal digits at text[pos]; false when they run past the end
// or are not digits.
bool ReadDigits(const char* text, size_t length, size_t pos, size_t count, int64_t* value) {
  if (pos > length || count > length - pos) return false;
  int64_t v = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

// Days from 1970-01-01 to the first day of `month` (1..12) of `year` in the
// proleptic Gregorian calendar.
int64_t DaysToMonthStart(int64_t year, int64_t month) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

}  // namespace

int64_t get_time_from_ASN1(const ASN1_TIME* time) {
  if (time == nullptr) return 0;
  const char* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
  const int rawLength = ASN1_STRING_length(time);
  if (text == nullptr || rawLength < 0) return 0;
  const size_t length = static_cast<size_t>(rawLength);

  int64_t year = 0;
  size_t pos = 0;
  if (ASN1_STRING_type(time) == V_ASN1_UTCTIME) {
    if (length < 11 || length > 17) return 0;
    if (!ReadDigits(text, length, 0, 2, &year)) return 0;
    year += year >= 50 ? 1900 : 2000;
    pos = 2;
  } else {
    if (length < 13) return 0;
    if (!ReadDigits(text, length, 0, 4, &year)) return 0;
    pos = 4;
  }

  int64_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadDigits(text, length, pos, 2, &month) || !ReadDigits(text, length, pos + 2, 2, &day) ||
      !ReadDigits(text, length, pos + 4, 2, &hour) ||
      !ReadDigits(text, length, pos + 6, 2, &minute)) {
    return 0;
  }
  pos += 8;

  if (pos < length && text[pos] != '+' && text[pos] != '-' && text[pos] != 'Z') {
    if (!ReadDigits(text, length, pos, 2, &second)) return 0;
    pos += 2;
    if (pos < length && text[pos] == '.') {
      ++pos;
      while (pos < length && IsDigit(text[pos])) ++pos;
    }
  }

  if (pos >= length) return 0;
  int64_t offsetMinutes = 0;
  const char zone = text[pos];
  if (zone == '+' || zone == '-') {
    int64_t offsetHours = 0, offsetRest = 0;
    if (!ReadDigits(text, length, pos + 1, 2, &offsetHours) ||
        !ReadDigits(text, length, pos + 3, 2, &offsetRest)) {
      return 0;
    }
    offsetMinutes = offsetHours * 60 + offsetRest;
    if (zone == '-') offsetMinutes = -offsetMinutes;
  } else if (zone != 'Z') {
    return 0;
  }

  // Out-of-range fields carry over the way mktime normalises them (month 13
  // is January of the next year, second 60 the next minute).
  int64_t month0 = month - 1;
  if (month0 < 0) {
    year -= 1;
    month0 += 12;
  }
  year += month0 / 12;
  month0 %= 12;

  const int64_t days = DaysToMonthStart(year, month0 + 1) + (day - 1);
  const int64_t localSeconds = days * 86400 + hour * 3600 + minute * 60 + second;
  // The fields are local time at the given offset east of UTC.
  return localSeconds - offsetMinutes * 60;
}

}  // namespace qv::p12unwrap
