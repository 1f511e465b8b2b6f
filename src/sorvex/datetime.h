#pragma once
// Calendar date and wall-clock time to the microsecond with an optional fixed UTC
// offset. Without an offset a DateTime is local time of the host (the TZ of the
// process) and converts to and from POSIX time through the host's local-time rules.
//
// Local times that the clock passes twice (the hour after a daylight-saving end) carry
// `fold`: 0 for the first pass, 1 for the second, so that from_timestamp() and
// timestamp() round-trip. A local time that the clock skips (the hour of a
// daylight-saving start) converts with the offset before the change for fold 0 (02:30 in
// Europe/Berlin on the start day is 01:30 UTC) and the offset after it for fold 1.
//
// Comparisons are by instant (POSIX time), for local and fixed-offset times alike.
// The host's time-zone rules are read when the process calls tzset() (the C library
// does so once by itself); a test that changes TZ calls tzset() afterwards.

#include <compare>
#include <optional>
#include <string>

namespace sorvex {

struct DateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  std::optional<int> utc_offset = std::nullopt;  // seconds east of UTC; none: local time of the host
  int fold = 0;  // local time passed twice: 0 first pass, 1 second pass

  // Checked construction; ValueError for a field outside its range (month 13, day 31 in
  // April, hour 24, an offset of a day or more, a fold other than 0 or 1, ...).
  static DateTime make(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                       int microsecond = 0, std::optional<int> utc_offset = std::nullopt, int fold = 0);
  // The date-time at POSIX time `ts` (seconds), in the given offset or local time (with
  // `fold` set when the local time occurs twice). Microseconds are rounded half to even.
  static DateTime from_timestamp(double ts, std::optional<int> utc_offset = std::nullopt);
  // Parses ISO 8601 "YYYY-MM-DD[T ]HH:MM[:SS[.ffffff]][Z|+HH:MM|-HH:MM]"; ValueError otherwise.
  static DateTime fromisoformat(const std::string& text);

  // POSIX seconds.
  double timestamp() const;
  // The offset from UTC that applies at this instant (the fixed one, or the host's).
  int effective_utc_offset() const;
  // Same wall-clock time `days` calendar days later, same offset kind, fold 0.
  DateTime add_days(int days) const;
  // The instant `seconds` later, in the same offset kind.
  DateTime add_seconds(double seconds) const { return from_timestamp(timestamp() + seconds, utc_offset); }
  // "2026-12-14T13:05:00", with ".ffffff" when microseconds are set and "+01:00" with an offset.
  std::string isoformat(char sep = 'T') const;

  bool operator==(const DateTime& other) const { return timestamp() == other.timestamp(); }
  std::partial_ordering operator<=>(const DateTime& other) const { return timestamp() <=> other.timestamp(); }
};

}  // namespace sorvex
