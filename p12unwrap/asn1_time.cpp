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
bool ReadDigits(const char* text, size_t length, size_t pos, size_t count,
                int64_t* value) {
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
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
  const int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

}  // namespace

int64_t get_time_from_ASN1(const ASN1_TIME* time) {
  if (time == nullptr) return 0;
  const char* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
  const int raw_length = ASN1_STRING_length(time);
  if (text == nullptr || raw_length < 0) return 0;
  const size_t length = static_cast<size_t>(raw_length);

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
  if (!ReadDigits(text, length, pos, 2, &month) ||
      !ReadDigits(text, length, pos + 2, 2, &day) ||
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
  int64_t offset_minutes = 0;
  const char zone = text[pos];
  if (zone == '+' || zone == '-') {
    int64_t offset_hours = 0, offset_rest = 0;
    if (!ReadDigits(text, length, pos + 1, 2, &offset_hours) ||
        !ReadDigits(text, length, pos + 3, 2, &offset_rest)) {
      return 0;
    }
    offset_minutes = offset_hours * 60 + offset_rest;
    if (zone == '-') offset_minutes = -offset_minutes;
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
  const int64_t local_seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  // The fields are local time at the given offset east of UTC.
  return local_seconds - offset_minutes * 60;
}

}  // namespace qv::p12unwrap
