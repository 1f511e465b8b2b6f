#include "sorvex/helpers.h"

#include <chrono>
#include <cmath>

#include "sorvex/errors.h"
#include "sorvex/py_format.h"

namespace sorvex::helpers {
namespace {

long long day_number(const DateTime& dt) {
  using namespace std::chrono;
  return sys_days{year{dt.year} / month{static_cast<unsigned>(dt.month)} / day{static_cast<unsigned>(dt.day)}}
      .time_since_epoch()
      .count();
}

}  // namespace

DateTime round_time(const DateTime& dt, int round_to, std::string_view to) {
  if (round_to == 0) throw ZeroDivisionError("round_time: round_to must not be 0 s");
  if (round_to < 0)
    throw ValueError("round_time: round_to must be a positive number of seconds, got " + std::to_string(round_to));
  const double quotient = dt.timestamp() / round_to;
  const double whole = to == "down" ? std::floor(quotient) : std::ceil(quotient);
  return DateTime::from_timestamp(whole * round_to, dt.utc_offset);
}

DateTime round_time(const Clock& clock, int round_to, std::string_view to) {
  return round_time(clock.local_now(), round_to, to);
}

DateTime next_datetime(const DateTime& current, int hour, const DateTimeFields& fields) {
  // Checked like a constructed date-time; the fold of `current` is kept, as the
  // candidate is the same kind of wall-clock time.
  DateTime candidate = DateTime::make(
      fields.year.value_or(current.year), fields.month.value_or(current.month), fields.day.value_or(current.day), hour,
      fields.minute.value_or(current.minute), fields.second.value_or(current.second),
      fields.microsecond.value_or(current.microsecond), current.utc_offset, current.fold);
  // A candidate two or more dates before `current` is earlier whatever the offsets:
  // skip those dates at once instead of one by one (a far-past year would take long).
  const long long behind = day_number(current) - day_number(candidate);
  if (behind > 2) candidate = candidate.add_days(static_cast<int>(behind - 2));
  while (candidate <= current) candidate = candidate.add_days(1);
  return candidate;
}

double next_timestamp(const DateTime& current, int hour, const DateTimeFields& fields) {
  return next_datetime(current, hour, fields).timestamp();
}

std::string MeanAggregator::to_string() const {
  return "MeanAggregator(total=" + py_format::float_repr(total) + ", samples=" + std::to_string(count) + ")";
}

}  // namespace sorvex::helpers
