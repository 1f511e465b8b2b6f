/*
 * Tests DateTime's range checks, its conversion between local wall-clock fields and timestamps,
 * fixed UTC offsets, day arithmetic and ISO text. Local fields resolve through the host zone:
 * Europe/Berlin for the run, or another zone set by ScopedTz. `fold` picks which pass of a
 * repeated hour, or which offset for a skipped hour, a local time means. `from_timestamp` sets
 * `fold` itself, so `timestamp()` gives back the same instant. Comparison goes by instant, so a
 * fixed-offset value can equal a local one.
 */
#include "sorvex/datetime.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sorvex/errors.h"
#include "support/scoped_tz.h"

namespace sorvex {
namespace {

// The tests run with TZ=Europe/Berlin (CET +01:00, CEST +02:00).
constexpr int kIst = 5 * 3600 + 30 * 60;  // UTC+05:30

// Expected calendar fields in the order `expect_fields` checks them; `us` is microseconds.
struct Fields {
  int y, mo, d, h, mi, s, us;
};

void expect_fields(const DateTime& dt, Fields f) {
  EXPECT_EQ(dt.year, f.y);
  EXPECT_EQ(dt.month, f.mo);
  EXPECT_EQ(dt.day, f.d);
  EXPECT_EQ(dt.hour, f.h);
  EXPECT_EQ(dt.minute, f.mi);
  EXPECT_EQ(dt.second, f.s);
  EXPECT_EQ(dt.microsecond, f.us);
}

TEST(DateTime, MakeRefusesFieldsOutOfRange) {
  struct Case {
    const char* name;
    int y, mo, d, h, mi, s, us;
    std::optional<int> offset;
    int fold;
  };
  // Each case puts exactly one argument out of range and leaves the rest valid, so each throw can
  // come only from that argument.
  const std::vector<Case> cases = {
      {"month 13", 2024, 13, 1, 0, 0, 0, 0, std::nullopt, 0},
      {"month 0", 2024, 0, 1, 0, 0, 0, 0, std::nullopt, 0},
      {"31 April", 2024, 4, 31, 0, 0, 0, 0, std::nullopt, 0},
      {"29 February 2023", 2023, 2, 29, 0, 0, 0, 0, std::nullopt, 0},
      {"hour 24", 2024, 1, 1, 24, 0, 0, 0, std::nullopt, 0},
      {"minute 60", 2024, 1, 1, 0, 60, 0, 0, std::nullopt, 0},
      {"second 60", 2024, 1, 1, 0, 0, 60, 0, std::nullopt, 0},
      {"microsecond 1000000", 2024, 1, 1, 0, 0, 0, 1000000, std::nullopt, 0},
      {"year 0", 0, 1, 1, 0, 0, 0, 0, std::nullopt, 0},
      {"offset of a day", 2024, 1, 1, 0, 0, 0, 0, 86400, 0},
      {"fold 2", 2024, 1, 1, 0, 0, 0, 0, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(DateTime::make(c.y, c.mo, c.d, c.h, c.mi, c.s, c.us, c.offset, c.fold), ValueError);
  }
  // Leap day with the largest time and microsecond is accepted, so the refusals above mark limits
  // rather than the date itself.
  EXPECT_NO_THROW(DateTime::make(2024, 2, 29, 23, 59, 59, 999999));
}

TEST(DateTime, LocalTimestampsFollowTheHostRulesAndFold) {
  struct Case {
    const char* name;
    Fields f;
    int fold;
    double ts;
  };
  // Across the autumn repeated hour, fold 1 gives the later instant, 3600 s after fold 0. In the
  // spring skipped hour, fold 0 uses the offset before the change (+01:00) and fold 1 the offset
  // after it (+02:00), so fold 1 lands an hour earlier.
  const std::vector<Case> cases = {
      {"winter", {2024, 1, 15, 12, 0, 0, 0}, 0, 1705316400.0},
      {"summer", {2024, 7, 1, 12, 0, 0, 0}, 0, 1719828000.0},
      {"fold ignored outside a change", {2024, 7, 1, 12, 0, 0, 0}, 1, 1719828000.0},
      {"microseconds", {2024, 1, 15, 12, 0, 0, 123456}, 0, 1705316400.123456},
      {"repeated hour, first pass", {2024, 10, 27, 2, 30, 0, 0}, 0, 1729989000.0},
      {"repeated hour, second pass", {2024, 10, 27, 2, 30, 0, 0}, 1, 1729992600.0},
      {"skipped hour, offset before", {2024, 3, 31, 2, 30, 0, 0}, 0, 1711848600.0},
      {"skipped hour, offset after", {2024, 3, 31, 2, 30, 0, 0}, 1, 1711845000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dt = DateTime::make(c.f.y, c.f.mo, c.f.d, c.f.h, c.f.mi, c.f.s, c.f.us, std::nullopt, c.fold);
    EXPECT_DOUBLE_EQ(dt.timestamp(), c.ts);
  }
}

TEST(DateTime, FromTimestampMarksTheSecondPassAndRoundTrips) {
  struct Case {
    double ts;
    Fields f;
    int fold;
    int offset;
  };
  // The skipped-hour instants read back as 01:30 at +3600 and 03:30 at +7200, never as 02:30. Only
  // the second pass of the repeated hour comes back with fold 1.
  const std::vector<Case> cases = {
      {1729989000.0, {2024, 10, 27, 2, 30, 0, 0}, 0, 7200},      {1729992600.0, {2024, 10, 27, 2, 30, 0, 0}, 1, 3600},
      {1711845000.0, {2024, 3, 31, 1, 30, 0, 0}, 0, 3600},       {1711848600.0, {2024, 3, 31, 3, 30, 0, 0}, 0, 7200},
      {1705316400.25, {2024, 1, 15, 12, 0, 0, 250000}, 0, 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ts);
    auto dt = DateTime::from_timestamp(c.ts);
    expect_fields(dt, c.f);
    EXPECT_EQ(dt.fold, c.fold);
    // A local value keeps no stored offset; `effective_utc_offset` reports what the host rule
    // gives for that instant.
    EXPECT_FALSE(dt.utc_offset.has_value());
    EXPECT_EQ(dt.effective_utc_offset(), c.offset);
    EXPECT_DOUBLE_EQ(dt.timestamp(), c.ts);
  }
}

TEST(DateTime, FixedOffsetIgnoresTheHostZone) {
  // With a fixed offset, 04:40 UTC plus 05:30 reads 10:10 whatever the host zone is.
  auto dt = DateTime::from_timestamp(1714538400.0, kIst);  // 04:40 UTC
  expect_fields(dt, {2024, 5, 1, 10, 10, 0, 0});
  EXPECT_EQ(dt.utc_offset, kIst);
  EXPECT_EQ(dt.effective_utc_offset(), kIst);
  EXPECT_DOUBLE_EQ(dt.timestamp(), 1714538400.0);
  EXPECT_EQ(dt.isoformat(), "2024-05-01T10:10:00+05:30");
  // The same instant in local time compares equal.
  EXPECT_EQ(dt, DateTime::make(2024, 5, 1, 6, 40));
  EXPECT_LT(dt, DateTime::make(2024, 5, 1, 6, 41));
}

TEST(DateTime, FromTimestampRefusesWhatNoDateTimeHolds) {
  // Magnitudes far beyond any year, and NaN, are refused with ValueError instead of giving a date.
  for (double ts : {1e300, -1e300, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(ts);
    EXPECT_THROW(DateTime::from_timestamp(ts), ValueError);
  }
}

TEST(DateTime, AddDaysKeepsTheWallClockAcrossDaylightSaving) {
  auto before = DateTime::make(2024, 3, 30, 12, 0);
  // `add_days` moves the calendar day and keeps the wall clock, so across the spring change one
  // day spans 23 h of timestamp.
  auto after = before.add_days(1);
  expect_fields(after, {2024, 3, 31, 12, 0, 0, 0});
  EXPECT_DOUBLE_EQ(after.timestamp() - before.timestamp(), 23 * 3600.0);
  expect_fields(DateTime::make(2024, 12, 31, 8, 0).add_days(1), {2025, 1, 1, 8, 0, 0, 0});
  expect_fields(DateTime::make(2024, 3, 1, 8, 0).add_days(-1), {2024, 2, 29, 8, 0, 0, 0});
  // The added day is outside the repeated hour, so fold falls back to 0.
  EXPECT_EQ(DateTime::make(2024, 10, 27, 2, 30, 0, 0, std::nullopt, 1).add_days(1).fold, 0);
  // Stepping past the last representable day throws.
  EXPECT_THROW(DateTime::make(9999, 12, 31).add_days(1), ValueError);
}

TEST(DateTime, IsoFormatReadsAndWrites) {
  struct Case {
    const char* text;
    Fields f;
    std::optional<int> offset;
    const char* written;
  };
  // Accepted input forms: a T or space separator, a date only, and fractional seconds, which are
  // written back padded to six digits. `Z` is read as offset 0 and written as +00:00.
  const std::vector<Case> cases = {
      {"2026-12-14T13:05:00", {2026, 12, 14, 13, 5, 0, 0}, std::nullopt, "2026-12-14T13:05:00"},
      {"2026-12-14 13:05", {2026, 12, 14, 13, 5, 0, 0}, std::nullopt, "2026-12-14T13:05:00"},
      {"2026-12-14", {2026, 12, 14, 0, 0, 0, 0}, std::nullopt, "2026-12-14T00:00:00"},
      {"2026-12-14T13:05:00.5", {2026, 12, 14, 13, 5, 0, 500000}, std::nullopt, "2026-12-14T13:05:00.500000"},
      {"2026-12-14T13:05:00Z", {2026, 12, 14, 13, 5, 0, 0}, 0, "2026-12-14T13:05:00+00:00"},
      {"2026-12-14T13:05:00-03:30", {2026, 12, 14, 13, 5, 0, 0}, -12600, "2026-12-14T13:05:00-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dt = DateTime::fromisoformat(c.text);
    expect_fields(dt, c.f);
    EXPECT_EQ(dt.utc_offset, c.offset);
    EXPECT_EQ(dt.isoformat(), c.written);
  }
  // Refused inputs include an empty string, an out-of-range month or hour, day-first order, and an
  // offset without minutes.
  for (const char* bad : {"", "2026-13-01", "14.12.2026", "2026-12-14T25:00", "2026-12-14T13:05:00+5"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(DateTime::fromisoformat(bad), ValueError);
  }
}

TEST(DateTime, OtherHostZonesApplyAfterTzset) {
  // After ScopedTz sets the zone, conversions in both directions follow the new zone's fixed 05:30
  // rule.
  testing::ScopedTz tz("<+0530>-05:30");
  auto dt = DateTime::from_timestamp(1714538400.0);
  expect_fields(dt, {2024, 5, 1, 10, 10, 0, 0});
  EXPECT_EQ(dt.effective_utc_offset(), kIst);
  EXPECT_DOUBLE_EQ(DateTime::make(2024, 5, 1, 10, 10).timestamp(), 1714538400.0);
}

}  // namespace
}  // namespace sorvex
