/*
 * Exercises Schedule, a store of named series that are either a constant default spanning the
 * period or timestamped samples with a fallback default. get_schedule_val answers each lookup from
 * a previous-value StepFunction built from the samples. A lookup more than an hour before the
 * first sample or after the last, or on a series without samples, answers the default and logs
 * warning 53. Samples outside the Schedule's start and end are refused with error 16. A LogCapture
 * opened before a call collects the lines that the checks compare, and the fixture's helper checks
 * value, number kind and logging offset by offset.
 */
#include "sorvex/schedule.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sorvex/errors.h"
#include "support/log_capture.h"

namespace sorvex::schedule {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Only the start of warning 53 is fixed, because the reason between the quotes varies, so the
// helper checks the prefix and the fixed ending separately.
const std::string kWarning53 = "sorvex.schedule WARNING WSORVEX0053 Failed to interpolate schedule {'error': '";
const std::string kError16 =
    "sorvex.schedule ERROR ESORVEX0016 Start and end values not within start and end of Schedule instance";

class ScheduleTest : public ::testing::Test {
 protected:
  // A 24-hour period in local time (TZ=Europe/Berlin).
  const DateTime S = DateTime::make(2026, 6, 10, 0, 0);
  // E is exactly 86400 seconds after S, so offset 24 * 3600 lands on E itself.
  const DateTime E = S.add_seconds(24 * 3600);
  // Offsets are seconds relative to S and may be negative or fractional, as the padding cases
  // need.
  DateTime at(double seconds_after_start) const { return S.add_seconds(seconds_after_start); }

  // Looks `name` up at each offset; checks value, kind and whether warning 53 was logged.
  struct Lookup {
    double offset;
    double value;
    bool is_default;  // answered with the default, warning 53 logged
  };
  // default_is_integer is the kind a default answer must carry: a default built from 2 stays an
  // integer, while one built from 6.0 does not.
  void expect_lookups(const Schedule& schedule, const std::string& name, const std::vector<Lookup>& lookups,
                      bool default_is_integer) {
    for (const auto& l : lookups) {
      SCOPED_TRACE(l.offset);
      // A fresh capture per lookup lets each check see only the lines logged by that one call.
      testing::LogCapture capture;
      Number got = schedule.get_schedule_val(name, at(l.offset));
      EXPECT_EQ(got.value, l.value);
      if (l.is_default) {
        EXPECT_EQ(got.is_integer, default_is_integer);
        // ASSERT rather than EXPECT, because the next line reads element 0 of the captured lines.
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_THAT(capture.lines()[0], AllOf(StartsWith(kWarning53), EndsWith("'}. Using default value.")));
      } else {
        EXPECT_FALSE(got.is_integer);  // the step function answers in floating point
        EXPECT_THAT(capture.lines(), IsEmpty());
      }
    }
  }
};

TEST_F(ScheduleTest, DefaultScheduleHoldsItsValueOverThePaddedPeriod) {
  Schedule schedule(S, E);
  schedule.add_default_schedule("sg_ready", 2);
  EXPECT_EQ(schedule.fit("sg_ready"), nullptr);  // built at the first lookup
  // The default series is stored as two raw samples, one at S and one at E, both holding the
  // default.
  EXPECT_THAT(schedule.raw("sg_ready"), ElementsAre(std::pair{S, Number(2)}, std::pair{E, Number(2)}));
  EXPECT_TRUE(schedule.default_value("sg_ready").is_integer);
  // Accepted offsets run from one hour before S (-3600) to one hour after E (25 * 3600); one
  // second beyond either edge answers the default with the warning.
  expect_lookups(schedule, "sg_ready",
                 {{0, 2, false},
                  {-3600, 2, false},
                  {24 * 3600, 2, false},
                  {25 * 3600, 2, false},
                  {25 * 3600 + 1, 2, true},
                  {-3601, 2, true}},
                 true);
  testing::LogCapture capture;
  // E plus 3600.5 seconds is half a second past the padded end, so the message names that instant
  // and the padded range, each with one decimal.
  schedule.get_schedule_val("sg_ready", E.add_seconds(3600.5));
  EXPECT_THAT(capture.lines(),
              ElementsAre("sorvex.schedule WARNING WSORVEX0053 Failed to interpolate schedule {'error': 'timestamp "
                          "1781132400.5 is outside the interpolation range [1781038800.0, 1781132400.0]'}. "
                          "Using default value."));
}

TEST_F(ScheduleTest, SampledScheduleIsAPreviousValueStepFunction) {
  Schedule schedule(S, E);
  // Three samples with default 6; the last, at 1800, keeps 16 up to the padded end at 1800 + 3600
  // = 5400.
  schedule.add_schedule("max_curr", {{S, 16.0}, {at(900), 10.0}, {at(1800), 16.0}}, 6);
  EXPECT_NE(schedule.fit("max_curr"), nullptr);  // built at once
  EXPECT_EQ(schedule.default_value("max_curr"), 6);
  // Each sample holds until just before the next: 899 still reads 16, 900 and 1799 read 10. Before
  // S the first sample's 16 holds back to -3600.
  expect_lookups(schedule, "max_curr",
                 {{-1800, 16, false},
                  {-3600, 16, false},
                  {0, 16, false},
                  {899, 16, false},
                  {900, 10, false},
                  {1799, 10, false},
                  {1800, 16, false},
                  {5400, 16, false},
                  {5401, 6, true},
                  {-3601, 6, true}},
                 true);
}

TEST_F(ScheduleTest, SingleSampleHoldsForAnHourEachSide) {
  Schedule schedule(S, E);
  // With one sample at 7200 the padded range is 3600 to 10800; the default 6.0 is a double, so
  // default answers are not integers and the helper gets false.
  schedule.add_schedule("max_curr", {{at(7200), 12.5}}, 6.0);
  expect_lookups(schedule, "max_curr",
                 {{3600, 12.5, false}, {7200, 12.5, false}, {10800, 12.5, false}, {10801, 6, true}, {3599, 6, true}},
                 false);
}

TEST_F(ScheduleTest, SamplesMustLieWithinThePeriod) {
  struct Case {
    const char* name;
    ScheduledValues values;
    bool accepted;
  };
  // Both edges are inclusive: samples exactly at S and E pass, while one sample a second outside
  // either edge refuses the whole list.
  const std::vector<Case> cases = {
      {"exactly start to end", {{S, 16.0}, {E, 10.0}}, true},
      {"first one second before start", {{at(-1), 16.0}, {at(900), 10.0}}, false},
      {"last one second after end", {{S, 16.0}, {E.add_seconds(1), 10.0}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture capture;
    Schedule schedule(S, E);
    schedule.add_schedule("max_curr", c.values, 7);
    EXPECT_EQ(schedule.default_value("max_curr"), 7);  // stored in every case
    if (c.accepted) {
      EXPECT_THAT(capture.lines(), IsEmpty());
      EXPECT_EQ(schedule.raw("max_curr").size(), c.values.size());
      continue;
    }
    EXPECT_THAT(capture.lines(), ElementsAre(kError16));
    // After a refusal no raw samples and no step function exist, so raw throws KeyError even
    // though the name is known through its default.
    EXPECT_EQ(schedule.find_raw("max_curr"), nullptr);
    EXPECT_EQ(schedule.fit("max_curr"), nullptr);
    EXPECT_THROW(schedule.raw("max_curr"), KeyError);
    capture.clear();
    // A lookup on a refused series falls back to the stored default with warning 53.
    Number got = schedule.get_schedule_val("max_curr", at(900));
    EXPECT_EQ(got, 7);
    EXPECT_THAT(capture.lines(), ElementsAre(HasSubstr(kWarning53)));
  }
}

TEST_F(ScheduleTest, RefusedSamplesKeepTheSamplesOfAnEarlierAdd) {
  Schedule schedule(S, E);
  schedule.add_schedule("max_curr", {{S, 16.0}, {E, 10.0}}, 6);
  // This refused add still replaces the default with 5 but leaves the two earlier samples, which
  // go on answering: at(60) reads 16.
  schedule.add_schedule("max_curr", {{at(-60), 8.0}}, 5);
  EXPECT_EQ(schedule.default_value("max_curr"), 5);
  EXPECT_EQ(schedule.raw("max_curr").size(), 2u);
  EXPECT_EQ(schedule.get_schedule_val("max_curr", at(60)), 16.0);
}

TEST_F(ScheduleTest, EmptySampleListStoresTheDefaultAndRaises) {
  Schedule schedule(S, E);
  // add_schedule stores the default before throwing, so the catch block checks the message and
  // rethrows for EXPECT_THROW to see.
  EXPECT_THROW(
      {
        try {
          schedule.add_schedule("max_curr", {}, 6);
        } catch (const ValueError& e) {
          EXPECT_STREQ(e.what(), "Schedule 'max_curr' got no samples; only its default value was stored");
          throw;
        }
      },
      ValueError);
  EXPECT_EQ(schedule.default_value("max_curr"), 6);
  EXPECT_EQ(schedule.find_raw("max_curr"), nullptr);
  testing::LogCapture capture;
  EXPECT_EQ(schedule.get_schedule_val("max_curr", S), 6);
  // For a series without samples, the warning's reason is its own text rather than an out-of-range
  // message.
  EXPECT_THAT(capture.lines(), ElementsAre(kWarning53 + "schedule max_curr has no samples'}. Using default value."));
}

TEST_F(ScheduleTest, StepFunctionIsBuiltOnceAndReused) {
  Schedule schedule(S, E);
  schedule.add_default_schedule("sg_ready", 2);
  schedule.get_schedule_val("sg_ready", S);
  // fit returns a pointer to the cached step function; the same pointer after a second lookup
  // shows it was not rebuilt.
  const StepFunction* first = schedule.fit("sg_ready");
  ASSERT_NE(first, nullptr);
  schedule.get_schedule_val("sg_ready", at(60));
  EXPECT_EQ(schedule.fit("sg_ready"), first);
  // New samples replace it.
  schedule.add_schedule("sg_ready", {{S, 3.0}}, 2);
  EXPECT_NE(schedule.fit("sg_ready"), nullptr);
  EXPECT_EQ(schedule.get_schedule_val("sg_ready", S), 3.0);
}

TEST_F(ScheduleTest, LookupAcceptsAnyOffsetKindOfTheSameInstant) {
  Schedule schedule(S, E);
  // The sample at(900) is 00:15 local time, so every instant from then to the padded end reads 10.
  schedule.add_schedule("max_curr", {{S, 16.0}, {at(900), 10.0}}, 6);
  // 00:20 in Berlin summer time is 22:20 UTC of the day before.
  EXPECT_EQ(schedule.get_schedule_val("max_curr", DateTime::make(2026, 6, 9, 22, 20, 0, 0, 0)), 10.0);
}

TEST_F(ScheduleTest, UnknownSeriesIsAKeyError) {
  Schedule schedule(S, E);
  // An unknown name throws KeyError from every accessor instead of falling back, unlike a known
  // series that has no samples.
  EXPECT_THROW(schedule.get_schedule_val("max_curr", S), KeyError);
  EXPECT_THROW(schedule.default_value("max_curr"), KeyError);
  EXPECT_THROW(schedule.raw("max_curr"), KeyError);
  EXPECT_FALSE(schedule.has_series("max_curr"));
}

TEST_F(ScheduleTest, ContextIsNoneByDefaultAndSharedByEveryHolder) {
  // A Schedule built without a context holds a null pointer.
  EXPECT_EQ(Schedule(S, E).context, nullptr);
  auto context = std::make_shared<Context>(Context{.uuid = "cfg-1", .req_energy = 10.0, .target_time = "07:30"});
  Schedule held_by_ems(S, E, context);
  // Copying the Schedule shares the Context rather than duplicating it, so a change through one
  // holder shows through the other.
  Schedule held_by_controller = held_by_ems;
  held_by_ems.context->req_energy = 0.0;
  EXPECT_EQ(held_by_controller.context->req_energy, 0.0);
  EXPECT_EQ(held_by_controller.context->uuid, "cfg-1");
  EXPECT_EQ(held_by_controller.context->target_time, "07:30");
}

TEST(ScheduleNumber, KeepsItsKindInTextForms) {
  // Number remembers whether it was built from an integer, so 6 prints without a decimal and 16.0
  // with one; it also converts implicitly to double.
  EXPECT_EQ(py_repr(Number(6)), "6");
  EXPECT_EQ(py_repr(Number(16.0)), "16.0");
  EXPECT_EQ(fmt::format("{} {}", Number(32), Number(0.5)), "32 0.5");
  double as_double = Number(6);
  EXPECT_EQ(as_double, 6.0);
}

TEST(StepFunction, TakesTheLastOfEqualTimesAndRefusesOutsideItsRange) {
  // The points are unsorted and time 20 appears twice; the step function orders them by time and
  // answers 3.0, the value listed last for 20.
  StepFunction f({{20.0, 2.0}, {10.0, 1.0}, {20.0, 3.0}, {30.0, 4.0}});
  EXPECT_EQ(f(10.0), 1.0);
  EXPECT_EQ(f(19.9), 1.0);
  EXPECT_EQ(f(20.0), 3.0);
  EXPECT_EQ(f(30.0), 4.0);
  // Unlike Schedule lookups, StepFunction adds no padding: 30.5 and 9.5 throw ValueError, and so
  // does an empty point list.
  EXPECT_THROW(f(30.5), ValueError);
  EXPECT_THROW(f(9.5), ValueError);
  EXPECT_THROW(StepFunction({}), ValueError);
}

}  // namespace
}  // namespace sorvex::schedule
