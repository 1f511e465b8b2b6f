/*
 * Tests how the optimizer's answer kept in opti_out turns into schedules. gen_cp_schedule reads
 * the chargepoint plan, turns each power into a current per phase, pairs it with a local time and
 * writes the whole list as a CSV with CRLF rows. gen_sg_ready_schedule turns the heat pump plan
 * into integer SG-ready levels. A missing answer or a malformed plan throws a typed error and
 * leaves the previous CSV untouched, while a CSV that cannot be written only costs a warning.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "optimizer_test_support.h"
#include "support/temp_dir.h"
#include "sorvex/ems.h"
#include "sorvex/optimizer.h"
#include "support/ems_fixture.h"
#include "support/error_text.h"
#include "support/log_capture.h"

namespace sorvex::optimizer {
namespace {

using sorvex::testing::error_text;
using sorvex::testing::LogCapture;
using testing::read_file;
using sorvex::testing::TempDir;

class Schedules : public sorvex::testing::EmsHousehold {
 protected:
  void SetUp() override {
    EmsHousehold::SetUp();
    plenar().files_dir = dir.path();
    // Charging must be among the use cases; without it, gen_cp_schedule returns nothing without
    // reading the answer, as the test without charging shows.
    ems().use_cases = {"HemsUseCaseCharging"};
    // gen_cp_schedule needs this pointer, and a null one ends in AssertionError.
    plenar().veltrano_config = &ems().veltrano_config();
  }
  Plenar& plenar() { return ems().plenar(); }
  // Puts an answer into opti_out as though the optimization had returned it, so no request is
  // made.
  void answer(const std::string& json) { plenar().opti_out = SgPvOptimizedResponse{Json::parse(json)}; }
  std::filesystem::path cp_csv() const { return dir.path() / "last_sorvex_cp_schedule.csv"; }
  std::filesystem::path sg_csv() const { return dir.path() / "last_sorvex_sg_ready_schedule.csv"; }
  // Seeds both CSVs with "old", so a test can tell whether a write happened.
  void old_csv() {
    std::ofstream(cp_csv()) << "old";
    std::ofstream(sg_csv()) << "old";
  }

  TempDir dir;
};

TEST_F(Schedules, ChargingPowerBecomesCurrentPerPhase) {
  struct Case {
    int phases;
    const char* power;
    const char* row;
    double current;
  };
  // The currents fit power × 1000 / (phases × 230). For example, 11 kW on 3 phases gives 11000 /
  // 690 = 15.94 A, and 3.68 kW on one phase gives 16 A. The CSV prints the double's shortest form,
  // so 0 reads 0.0 and a tiny value takes an exponent.
  const Case cases[] = {
      {3, "11", "2024-05-01 13:45:00,15.942028985507244\r\n", 15.942028985507244},
      {1, "3.68", "2024-05-01 13:45:00,16.0\r\n", 16.0},
      {1, "1.38", "2024-05-01 13:45:00,5.999999999999999\r\n", 5.999999999999999},
      {3, "0", "2024-05-01 13:45:00,0.0\r\n", 0.0},
      {1, "0.0000023", "2024-05-01 13:45:00,9.999999999999999e-06\r\n", 9.999999999999999e-06},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    ems().veltrano_config().cp_phase_count = c.phases;
    answer(std::string(R"({"chargepoint": {"timestamps": ["2024-05-01T13:45:00+00:00"], "schedule": [)") + c.power +
           "]}}");
    const auto schedule = plenar().gen_cp_schedule();
    ASSERT_EQ(schedule.size(), 1u);
    EXPECT_EQ(schedule[0].first, DateTime::make(2024, 5, 1, 13, 45));  // local, no conversion
    // The +00:00 suffix is dropped rather than applied, so the time carries no offset.
    EXPECT_FALSE(schedule[0].first.utc_offset.has_value());
    EXPECT_EQ(schedule[0].second.value, c.current);
    // The current is not flagged as an integer, which matches the CSV's 16.0 rather than 16.
    EXPECT_FALSE(schedule[0].second.is_integer);
    EXPECT_EQ(read_file(cp_csv()), c.row);
  }
}

TEST_F(Schedules, PairsToTheShorterListAndWritesTheWholeList) {
  ems().veltrano_config().cp_phase_count = 1;
  answer(R"({"chargepoint": {"timestamps": ["2024-05-01T13:45:00+00:00", "2024-05-01T14:00:00+00:00",
            "2024-05-01T14:15:00+00:00"], "schedule": [0.23, 0.46]}, "heatpump": "not read"})");
  // Three times and two values give two pairs. On one phase, 0.23 and 0.46 kW become 1.0 and 2.0
  // A; the third time is ignored, and so is the heatpump entry.
  const auto schedule = plenar().gen_cp_schedule();
  ASSERT_EQ(schedule.size(), 2u);
  EXPECT_EQ(read_file(cp_csv()), "2024-05-01 13:45:00,1.0\r\n2024-05-01 14:00:00,2.0\r\n");

  answer(R"({"chargepoint": {"timestamps": ["2024-05-01T13:45:00+00:00"], "schedule": [0.23, "never read"]}})");
  // There is only one time, so the string in the second value is never reached and raises nothing.
  EXPECT_EQ(plenar().gen_cp_schedule().size(), 1u);

  answer(R"({"chargepoint": {"timestamps": [], "schedule": []}})");
  EXPECT_TRUE(plenar().gen_cp_schedule().empty());
  // An empty plan still writes the CSV, empty.
  EXPECT_EQ(read_file(cp_csv()), "");
  EXPECT_TRUE(std::filesystem::exists(cp_csv()));
}

TEST_F(Schedules, WithoutChargingThereIsNoScheduleAndNoFile) {
  old_csv();
  ems().use_cases = {"HemsUseCasePv"};
  plenar().opti_out.reset();
  // Without the charging use case, a missing answer is no error, and the old CSV stays as it was.
  EXPECT_TRUE(plenar().gen_cp_schedule().empty());
  EXPECT_EQ(read_file(cp_csv()), "old");
}

TEST_F(Schedules, AFailureReturnsNothingAndLeavesTheOldFile) {
  const char* good = R"({"chargepoint": {"timestamps": ["2024-05-01T13:45:00+00:00"], "schedule": [11]}})";
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    bool configured;
    int phases;
    const char* error;
    std::function<void()> expect_kind;
  };
  Plenar* p = &plenar();
  // kind builds, for the exception type named by a null pointer of that type, a check that
  // gen_cp_schedule throws exactly that type.
  const auto kind = [p]<class E>(E*) { return [p] { EXPECT_THROW(p->gen_cp_schedule(), E); }; };
  // A missing key raises KeyError with the key in quotes, a phase count of 0 raises
  // ZeroDivisionError, and a time not ending in the literal +00:00 raises ValueError. The "bad
  // time" next to a string value shows that the value is checked before the time is parsed.
  const Case cases[] = {
      // The error says what got no answer, so that the rescheduling's error line is not empty.
      {"no answer", std::nullopt, true, 3,
       "No answer from the optimizer to the optimization request (none was received)",
       kind((AssertionError*)nullptr)},
      {"no configuration handler", good, false, 3, "", kind((AssertionError*)nullptr)},
      {"no charge point plan", R"({"heatpump": {}})", true, 3, "'chargepoint'", kind((KeyError*)nullptr)},
      {"no times", R"({"chargepoint": {"schedule": [1]}})", true, 3, "'timestamps'", kind((KeyError*)nullptr)},
      {"no schedule", R"({"chargepoint": {"timestamps": []}})", true, 3, "'schedule'", kind((KeyError*)nullptr)},
      {"phase count 0", good, true, 0, "float division by zero", kind((ZeroDivisionError*)nullptr)},
      {"a time in Z", R"({"chargepoint": {"timestamps": ["2024-05-01T13:45:00Z"], "schedule": [11]}})", true, 3,
       "time data '2024-05-01T13:45:00Z' does not match format '%Y-%m-%dT%H:%M:%S+00:00'", kind((ValueError*)nullptr)},
      {"a time at +01:00", R"({"chargepoint": {"timestamps": ["2024-05-01T13:45:00+01:00"], "schedule": [11]}})",
       true, 3, "time data '2024-05-01T13:45:00+01:00' does not match format '%Y-%m-%dT%H:%M:%S+00:00'",
       kind((ValueError*)nullptr)},
      {"a value that is no number", R"({"chargepoint": {"timestamps": ["bad time"], "schedule": ["11"]}})", true, 3,
       "a schedule value of the optimizer's answer is not a number: \"11\"", kind((TypeError*)nullptr)},
      {"an answer that is no object", "[1, 2]", true, 3, "the optimizer's answer is not a JSON object: [1, 2]",
       kind((TypeError*)nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    old_csv();
    if (c.answer) {
      answer(*c.answer);
    } else {
      plenar().opti_out.reset();
    }
    // When configured is false, the client is left with no configuration pointer.
    plenar().veltrano_config = c.configured ? &ems().veltrano_config() : nullptr;
    ems().veltrano_config().cp_phase_count = c.phases;
    EXPECT_EQ(error_text([&] { plenar().gen_cp_schedule(); }), c.error);
    c.expect_kind();
    // Every failure leaves the old CSV in place.
    EXPECT_EQ(read_file(cp_csv()), "old");
  }
}

TEST_F(Schedules, AFileThatCannotBeWrittenOnlyWarns) {
  ems().veltrano_config().cp_phase_count = 1;
  std::filesystem::create_directory(cp_csv());
  answer(R"({"chargepoint": {"timestamps": ["2024-05-01T13:45:00+00:00"], "schedule": [3.68]}})");
  LogCapture logs;
  const auto schedule = plenar().gen_cp_schedule();
  ASSERT_EQ(schedule.size(), 1u);
  // The schedule is still returned even though its CSV could not be written.
  EXPECT_EQ(schedule[0].second.value, 16.0);
  EXPECT_THAT(logs.lines(), ::testing::ElementsAre("sorvex.optimizer WARNING WSORVEX0036 Could not write " +
                                                   cp_csv().string() + ": Is a directory"));
}

TEST_F(Schedules, OnTheDayTheClockFallsBackTheTimesAscendLikeTheSlots) {
  // 2024-10-27 in Europe/Berlin: 02:00 to 02:59 comes twice; 96 slots of real time end at
  // 22:45, and the answer repeats the request's labels.
  const DateTime start = DateTime::make(2024, 10, 27, 0, 0);
  ems()._set_new_period(start);
  ems()._set_slots(ems()._gen_slots(start));
  plenar().set_forecast_start(start);
  plenar().gen_slots();
  const auto labels = plenar().slots_forecast();
  ASSERT_EQ(labels.size(), 96u);
  ASSERT_EQ(labels[8], "2024-10-27T02:00:00+00:00");
  // The labels are the wall clock with a +00:00 suffix, so index 8 (the first 02:00) and index 12
  // (the second 02:00) read the same.
  ASSERT_EQ(labels[12], "2024-10-27T02:00:00+00:00");
  Json plan{{"timestamps", labels}, {"schedule", Json::array()}};
  // Only index 11 carries power: 0.23 kW on one phase, which gives 1.0 A at the first pass's
  // 02:45.
  for (std::size_t i = 0; i < labels.size(); ++i) plan["schedule"].push_back(i == 11 ? 0.23 : 0);
  answer(Json{{"chargepoint", plan}}.dump());
  ems().veltrano_config().cp_phase_count = 1;

  const auto schedule = plenar().gen_cp_schedule();
  ASSERT_EQ(schedule.size(), 96u);
  for (std::size_t i = 0; i < schedule.size(); ++i) {
    SCOPED_TRACE(labels[i]);
    // The times come from the slots by position, not from the labels, so they rise strictly even
    // where the labels repeat.
    EXPECT_EQ(schedule[i].first.timestamp(), ems().slots[i].timestamp());
    if (i > 0) {
      EXPECT_LT(schedule[i - 1].first, schedule[i].first);
    }
  }
  // The CSV shows the wall clock, so the repeated hour reads twice.
  const std::string csv = read_file(cp_csv());
  // Index 11 (02:45, 1.0 A) is followed by index 12, back at 02:00 with 0.0.
  EXPECT_NE(csv.find("2024-10-27 02:45:00,1.0\r\n2024-10-27 02:00:00,0.0\r\n"), std::string::npos) << csv;
}

TEST_F(Schedules, SgReadyLevelsFromTheHeatPumpPlan) {
  struct Case {
    const char* name;
    bool legacy;
    const char* values;
    std::vector<std::int64_t> levels;
    const char* csv_first_row;
  };
  // Without legacy, 0 maps to 2 and any other value is truncated toward zero, so 2.9 gives 2 and
  // -1.5 gives -1. With legacy, a value equal to electric_power_max (5) gives 4, and anything
  // else, such as 4.9 or 0, gives 2.
  const Case cases[] = {
      {"levels: 0 is 2, others truncated", false, "[0, 1, 3.0, 4, 2.9, 7, -1.5]", {2, 1, 3, 4, 2, 7, -1},
       "2024-05-01 00:00:00,2\r\n"},
      {"legacy: the heat pump's full power is 4", true, "[5, 5.0, 4.9, 0]", {4, 4, 2, 2},
       "2024-05-01 00:00:00,4\r\n"},
  };
  plenar().hp_conf.electric_power_max = Number(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plenar().legacy_endpoint = c.legacy;
    Json values = Json::parse(c.values);
    Json times = Json::array();
    for (std::size_t i = 0; i < values.size(); ++i) {
      // One hourly time per value: 00:00, 01:00 and so on.
      times.push_back(fmt::format("2024-05-01T{:02}:00:00+00:00", i));
    }
    answer(Json{{"heatpump", {{"timestamps", times}, {"schedule", values}}}}.dump());
    const auto schedule = plenar().gen_sg_ready_schedule();
    std::vector<std::int64_t> levels;
    for (const auto& [time, level] : schedule) {
      // Each level is an integer, so the CSV writes 2 rather than 2.0.
      EXPECT_TRUE(level.is_integer);
      levels.push_back(static_cast<std::int64_t>(level.value));
    }
    EXPECT_EQ(levels, c.levels);
    EXPECT_EQ(read_file(sg_csv()).substr(0, std::string(c.csv_first_row).size()), c.csv_first_row);
  }
  answer(R"({"chargepoint": {"timestamps": [], "schedule": []}})");
  // A missing heatpump plan raises KeyError, and no answer at all raises AssertionError.
  EXPECT_EQ(error_text([&] { plenar().gen_sg_ready_schedule(); }), "'heatpump'");
  plenar().opti_out.reset();
  EXPECT_THROW(plenar().gen_sg_ready_schedule(), AssertionError);
}

}  // namespace
}  // namespace sorvex::optimizer
