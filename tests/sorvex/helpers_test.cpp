/*
 * Tests the time helpers round_time, next_datetime and next_timestamp, the running mean of
 * MeanAggregator, and sort_by_type_order. The time tests are tables of cases checked through
 * expect_same, so a result must agree in text, UTC offset and fold, not only in instant. A small
 * class family stands in for device classes, to show that kind tests match derived classes and
 * that items matching no test keep their order. Naive local times here follow the process time
 * zone, which is Europe/Berlin unless a test sets another.
 */
#include "sorvex/helpers.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorvex/errors.h"
#include "support/fake_clock.h"
#include "support/scoped_tz.h"

namespace sorvex::helpers {
namespace {

// The tests run with TZ=Europe/Berlin.
constexpr int kIst = 5 * 3600 + 30 * 60;  // UTC+05:30

// No offset is passed, so the value carries none and is read in the process time zone (Berlin, or
// the zone a ScopedTz sets).
DateTime local(int y, int mo, int d, int h, int mi, int s = 0, int us = 0) {
  return DateTime::make(y, mo, d, h, mi, s, us);
}

// Offset and fold are compared apart from the text, because two values can print alike yet differ
// in either.
void expect_same(const DateTime& got, const DateTime& want) {
  EXPECT_EQ(got.isoformat(), want.isoformat());
  EXPECT_EQ(got.utc_offset, want.utc_offset);
  EXPECT_EQ(got.fold, want.fold);
}

// Only the exact text "down" rounds down; an empty text or "Down" rounds up. A time already on a
// step stays unchanged. With a fixed offset the step is taken from the instant: 10:10 +05:30 is
// 04:40 UTC, which rounds down to 04:00 UTC, shown as 09:30 +05:30. Fold 1 is kept through the
// rounding.
TEST(RoundTime, RoundsToMultiplesOfTheStep) {
  struct Case {
    const char* name;
    DateTime dt;
    int round_to;
    const char* to;
    DateTime want;
  };
  // The 789000 µs part shows that rounding down to 60 s drops seconds and microseconds together.
  const auto t = local(2026, 6, 10, 12, 34, 56, 789000);
  const std::vector<Case> cases = {
      {"down", t, 60, "down", local(2026, 6, 10, 12, 34, 0)},
      {"up", t, 60, "up", local(2026, 6, 10, 12, 35, 0)},
      {"on the step, down", local(2026, 6, 10, 12, 35, 0), 60, "down", local(2026, 6, 10, 12, 35, 0)},
      {"on the step, up", local(2026, 6, 10, 12, 35, 0), 60, "up", local(2026, 6, 10, 12, 35, 0)},
      {"empty text rounds up", t, 60, "", local(2026, 6, 10, 12, 35, 0)},
      {"other letter case rounds up", t, 60, "Down", local(2026, 6, 10, 12, 35, 0)},
      {"slot", t, 900, "down", local(2026, 6, 10, 12, 30, 0)},
      {"hour", t, 3600, "down", local(2026, 6, 10, 12, 0, 0)},
      {"fixed offset stays", DateTime::make(2024, 5, 1, 10, 10, 0, 0, kIst), 3600, "down",
       DateTime::make(2024, 5, 1, 9, 30, 0, 0, kIst)},
      {"fixed offset, up", DateTime::make(2024, 5, 1, 10, 10, 0, 0, kIst), 900, "up",
       DateTime::make(2024, 5, 1, 10, 15, 0, 0, kIst)},
      {"second pass of a repeated hour", DateTime::make(2024, 10, 27, 2, 20, 0, 0, std::nullopt, 1), 3600, "down",
       DateTime::make(2024, 10, 27, 2, 0, 0, 0, std::nullopt, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same(round_time(c.dt, c.round_to, c.to), c.want);
  }
}

// The POSIX zone gives naive local time a +05:30 offset, so it rounds like the fixed-offset case:
// 10:10 becomes 09:30.
TEST(RoundTime, NaiveLocalTimeAtHalfHourOffsetLandsOnTheHalfHour) {
  testing::ScopedTz tz("<+0530>-05:30");
  expect_same(round_time(local(2024, 5, 1, 10, 10), 3600, "down"), local(2024, 5, 1, 9, 30));
}

// Without a time, round_time reads the clock's local time. The defaults land on 09:00:00, and a
// 3600 s step rounded up lands on 10:00.
TEST(RoundTime, WithoutDateTimeRoundsTheClocksLocalTime) {
  testing::FakeClock clock(1800000000.0 + 42.5);  // 2027-01-15 09:00:42.5 in Berlin
  expect_same(round_time(clock), local(2027, 1, 15, 9, 0, 0));
  expect_same(round_time(clock, 3600, "up"), local(2027, 1, 15, 10, 0, 0));
}

// The two refusals raise different errors: a zero step raises ZeroDivisionError and a negative
// step raises ValueError.
TEST(RoundTime, RefusesAStepThatIsNotPositive) {
  EXPECT_THROW(round_time(local(2026, 6, 10, 12, 0), 0), ZeroDivisionError);
  EXPECT_THROW(round_time(local(2026, 6, 10, 12, 0), -60), ValueError);
}

// The hour is always replaced, given fields replace theirs, and the rest come from current. A
// result that is not strictly later moves one day on. For example, 14:22:41 with hour 3 and minute
// 17 gives 03:17:41 the next day. On 31 January, 23:00 is past, so the result is 1 February. In
// these cases day 1 and year 2000 leave that today-or-tomorrow choice unchanged.
TEST(NextDatetime, FindsTheNextOccurrence) {
  struct Case {
    const char* name;
    DateTime current;
    int hour;
    DateTimeFields fields;
    DateTime want;
  };
  const std::vector<Case> cases = {
      {"later today", local(2026, 6, 10, 9, 45, 12, 500000), 10, {}, local(2026, 6, 10, 10, 45, 12, 500000)},
      {"equal is not later", local(2026, 6, 10, 9, 45, 12, 500000), 9, {}, local(2026, 6, 11, 9, 45, 12, 500000)},
      {"minute set, tomorrow", local(2026, 6, 10, 14, 22, 41), 3, {.minute = 17}, local(2026, 6, 11, 3, 17, 41)},
      {"minute set, today", local(2026, 6, 10, 2, 0, 0), 3, {.minute = 17}, local(2026, 6, 10, 3, 17, 0)},
      {"day 1 steps to today", local(2024, 5, 20, 4, 0), 5, {.day = 1}, local(2024, 5, 20, 5, 0)},
      {"day 1 steps to tomorrow", local(2024, 5, 20, 6, 10, 30), 5, {.day = 1}, local(2024, 5, 21, 5, 10, 30)},
      {"across a month end", local(2024, 1, 31, 23, 30), 23, {.minute = 0}, local(2024, 2, 1, 23, 0)},
      {"far-past year", local(2024, 1, 31, 23, 30), 23, {.year = 2000}, local(2024, 2, 1, 23, 30)},
      {"fixed offset stays",
       DateTime::make(2024, 5, 1, 10, 10, 0, 0, kIst),
       8,
       {.minute = 0},
       DateTime::make(2024, 5, 2, 8, 0, 0, 0, kIst)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same(next_datetime(c.current, c.hour, c.fields), c.want);
  }
}

TEST(NextDatetime, TimestampOfTheNextOccurrence) {
  EXPECT_DOUBLE_EQ(next_timestamp(local(2024, 5, 20, 14, 22, 41), 3, {.minute = 17}), 1716254261.0);
  // 02:30 does not exist on 31 March 2024 in Berlin; it converts with the winter offset.
  EXPECT_DOUBLE_EQ(next_timestamp(local(2024, 3, 30, 3, 0), 2, {.minute = 30}), 1711848600.0);
}

// Each field is checked against its range, and the day against the month of current: 20 April
// makes day 31 invalid. next_timestamp refuses the same fields.
TEST(NextDatetime, RefusesFieldsOutOfRange) {
  struct Case {
    const char* name;
    int hour;
    DateTimeFields fields;
  };
  const std::vector<Case> cases = {
      {"hour 24", 24, {}},
      {"hour -1", -1, {}},
      {"minute 60", 3, {.minute = 60}},
      {"second 60", 3, {.second = 60}},
      {"31 April", 3, {.day = 31}},
      {"month 13", 3, {.month = 13}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(next_datetime(local(2024, 4, 20, 12, 0), c.hour, c.fields), ValueError);
    EXPECT_THROW(next_timestamp(local(2024, 4, 20, 12, 0), c.hour, c.fields), ValueError);
  }
}

// With no samples the mean is 0 rather than a division by zero. to_string and fmt formatting give
// the same text, and clear_values resets both total and count.
TEST(MeanAggregator, KeepsARunningMean) {
  MeanAggregator m;
  EXPECT_EQ(m.mean(), 0.0);
  EXPECT_EQ(m.count, 0);
  EXPECT_EQ(m.to_string(), "MeanAggregator(total=0.0, samples=0)");
  m.add(2);
  m.add(4);
  EXPECT_EQ(m.calculate_mean(), 3.0);
  EXPECT_EQ(m.mean(), 3.0);
  EXPECT_EQ(m.count, 2);
  EXPECT_EQ(m.to_string(), "MeanAggregator(total=6.0, samples=2)");
  EXPECT_EQ(fmt::format("{}", m), "MeanAggregator(total=6.0, samples=2)");
  m.clear_values();
  EXPECT_EQ(m.mean(), 0.0);
  EXPECT_EQ(m.total, 0.0);
  EXPECT_EQ(m.count, 0);
}

// A small class family standing in for the device classes.
struct Thing {
  explicit Thing(std::string n) : name(std::move(n)) {}
  virtual ~Thing() = default;
  std::string name;
};
struct ChargePoint : Thing {
  using Thing::Thing;
};
struct Switch : Thing {
  using Thing::Thing;
};
// SmartSwitch derives from Switch, so an instance_of<Switch> test matches it as well.
struct SmartSwitch : Switch {
  using Switch::Switch;
};
struct HeatPump : Thing {
  using Thing::Thing;
};

// Maps the items to their names, so the sorted orders can be compared as plain strings.
std::vector<std::string> names(const std::vector<std::shared_ptr<Thing>>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i->name);
  return out;
}

// Each item goes into the group of the first test in the order that it matches. Items that match
// no test come last. Every group keeps the input order, so smart1 goes with SmartSwitch before
// Switch, and meter1, cp1, meter2 trail as given. The final check shows that the input vector is
// left as it was.
TEST(SortByTypeOrder, OrdersByFirstMatchingKindAndKeepsTheRestStable) {
  using Items = std::vector<std::shared_ptr<Thing>>;
  using Order = std::vector<TypeTest<std::shared_ptr<Thing>>>;
  const Items items = {std::make_shared<Thing>("meter1"),       std::make_shared<HeatPump>("hp1"),
                       std::make_shared<Switch>("sw1"),         std::make_shared<ChargePoint>("cp1"),
                       std::make_shared<SmartSwitch>("smart1"), std::make_shared<Thing>("meter2"),
                       std::make_shared<HeatPump>("hp2")};
  struct Case {
    const char* name;
    Order order;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"empty order keeps the items", {}, {"meter1", "hp1", "sw1", "cp1", "smart1", "meter2", "hp2"}},
      {"derived classes count as their base",
       {instance_of<ChargePoint>(), instance_of<Switch>(), instance_of<HeatPump>()},
       {"cp1", "sw1", "smart1", "hp1", "hp2", "meter1", "meter2"}},
      {"the earlier of two matching kinds wins",
       {instance_of<HeatPump>(), instance_of<SmartSwitch>(), instance_of<Switch>()},
       {"hp1", "hp2", "smart1", "sw1", "meter1", "cp1", "meter2"}},
      {"any predicate serves as a kind test",
       {[](const std::shared_ptr<Thing>& t) { return t->name.starts_with("meter"); }},
       {"meter1", "meter2", "hp1", "sw1", "cp1", "smart1", "hp2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(names(sort_by_type_order(items, c.order)), ::testing::ElementsAreArray(c.want));
  }
  EXPECT_THAT(names(items), ::testing::ElementsAre("meter1", "hp1", "sw1", "cp1", "smart1", "meter2", "hp2"));
}

// The null entry matches neither kind, so it stays after the matched items.
TEST(SortByTypeOrder, WorksOnRawPointers) {
  ChargePoint cp("cp");
  HeatPump hp("hp");
  std::vector<const Thing*> items = {&hp, &cp, nullptr};
  auto sorted = sort_by_type_order<const Thing*>(items, {instance_of<ChargePoint>(), instance_of<HeatPump>()});
  EXPECT_THAT(sorted, ::testing::ElementsAre(&cp, &hp, nullptr));
}

}  // namespace
}  // namespace sorvex::helpers
