#include "sorvex/datetime.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <regex>

#include "sorvex/errors.h"

namespace sorvex {
namespace {

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

std::tm to_tm(const DateTime& dt) {
  std::tm tm{};
  tm.tm_year = dt.year - 1900;
  tm.tm_mon = dt.month - 1;
  tm.tm_mday = dt.day;
  tm.tm_hour = dt.hour;
  tm.tm_min = dt.minute;
  tm.tm_sec = dt.second;
  tm.tm_isdst = -1;
  return tm;
}

DateTime from_tm(const std::tm& tm, int microsecond, std::optional<int> offset) {
  DateTime dt;
  dt.year = tm.tm_year + 1900;
  dt.month = tm.tm_mon + 1;
  dt.day = tm.tm_mday;
  dt.hour = tm.tm_hour;
  dt.minute = tm.tm_min;
  dt.second = tm.tm_sec;
  dt.microsecond = microsecond;
  dt.utc_offset = offset;
  return dt;
}

}  // namespace

DateTime DateTime::make(int year, int month, int day, int hour, int minute, int second, int microsecond,
                        std::optional<int> utc_offset) {
  if (year < 1 || year > 9999) throw ValueError("year " + std::to_string(year) + " is out of range");
  if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
  if (day < 1 || day > days_in_month(year, month)) throw ValueError("day is out of range for month");
  if (hour < 0 || hour > 23) throw ValueError("hour must be in 0..23");
  if (minute < 0 || minute > 59) throw ValueError("minute must be in 0..59");
  if (second < 0 || second > 59) throw ValueError("second must be in 0..59");
  if (microsecond < 0 || microsecond > 999999) throw ValueError("microsecond must be in 0..999999");
  if (utc_offset && std::abs(*utc_offset) >= 86400) throw ValueError("offset must be a timedelta strictly between -24h and 24h");
  return DateTime{year, month, day, hour, minute, second, microsecond, utc_offset};
}

DateTime DateTime::from_timestamp(double ts, std::optional<int> utc_offset) {
  double whole = std::floor(ts);
  int micro = static_cast<int>(std::llround((ts - whole) * 1e6));
  if (micro >= 1000000) {
    whole += 1;
    micro -= 1000000;
  }
  std::time_t t = static_cast<std::time_t>(whole);
  std::tm tm{};
  if (utc_offset) {
    t += *utc_offset;
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  return from_tm(tm, micro, utc_offset);
}

double DateTime::timestamp() const {
  if (utc_offset) {
    long long days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    long long secs = days * 86400 + hour * 3600LL + minute * 60LL + second - *utc_offset;
    return static_cast<double>(secs) + microsecond / 1e6;
  }
  std::tm tm = to_tm(*this);
  std::time_t t = std::mktime(&tm);
  return static_cast<double>(t) + microsecond / 1e6;
}

int DateTime::effective_utc_offset() const {
  if (utc_offset) return *utc_offset;
  std::time_t t = static_cast<std::time_t>(std::floor(timestamp()));
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

DateTime DateTime::add_days(int days) const {
  long long d = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + days;
  std::time_t t = static_cast<std::time_t>(d * 86400);
  std::tm tm{};
  gmtime_r(&t, &tm);
  DateTime out = *this;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  return out;
}

DateTime DateTime::fromisoformat(const std::string& text) {
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,6}))?)?)?(Z|[+-]\d{2}:?\d{2})?$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) throw ValueError("Invalid isoformat string: '" + text + "'");
  auto num = [&](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
  int micro = 0;
  if (m[7].matched) {
    std::string frac = m[7].str();
    frac.resize(6, '0');
    micro = std::stoi(frac);
  }
  std::optional<int> offset;
  if (m[8].matched) {
    std::string tz = m[8].str();
    if (tz == "Z") {
      offset = 0;
    } else {
      std::string digits;
      for (char c : tz.substr(1))
        if (c != ':') digits += c;
      int off = std::stoi(digits.substr(0, 2)) * 3600 + std::stoi(digits.substr(2, 2)) * 60;
      offset = tz[0] == '-' ? -off : off;
    }
  }
  return make(num(1), num(2), num(3), num(4), num(5), num(6), micro, offset);
}

std::string DateTime::isoformat(char sep) const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", year, month, day, sep, hour, minute, second);
  std::string out(buf);
  if (microsecond) {
    std::snprintf(buf, sizeof buf, ".%06d", microsecond);
    out += buf;
  }
  if (utc_offset) {
    int off = std::abs(*utc_offset);
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", *utc_offset < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

}  // namespace sorvex
