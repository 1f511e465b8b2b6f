/*
 * Tests ChargingSession against a car and a charge point that a DeviceManager synchronises from an
 * in-memory nymea, with a fake clock setting every time. The fixture's members hold the states,
 * and each test changes them and calls sync. The tests then check the energies and levels a
 * session derives from level, capacity and requested energy, and its reading of the charge point's
 * counter, including a counter that falls or appears late. They also cover the level written back
 * to the car, start and finish, the record sent to nymea and the logged report. timedelta_str is
 * checked against Python's timedelta text forms.
 */
#include "sorvex/charging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorvex/device_manager.h"
#include "sorvex/devices/car.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/devices/device_test_support.h"
#include "sorvex/py_format.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace sorvex::charging {
namespace {

using sorvex::testing::Act;
using sorvex::testing::FakeClock;
using sorvex::testing::LogCapture;
using sorvex::testing::RawState;
using sorvex::testing::RecordingNymea;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Stands for "no energy target": it is the session's default request and gives an infinite target
// energy and a 100 % target level.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A car and a charge point synchronised from an in-memory nymea; the tests change their
// states and synchronise again, as the EMS pass does.
class ChargingSessionTest : public ::testing::Test {
 protected:
  // The things exist in nymea before the manager is built, and one synchronisation fills the
  // devices before any test makes a session.
  void SetUp() override {
    nymea.add_thing("car-1", {"electricvehicle"}, car_states());
    nymea.add_thing("cp-1", {"evcharger"}, cp_states());
    manager = std::make_unique<DeviceManager>(nymea);
    // `car` and `cp` point into devices owned by `manager`, so they stay valid only while the
    // manager lives.
    car = &manager->add_device(std::make_unique<devices::Car>("car-1"));
    cp = &manager->add_device(std::make_unique<devices::ChargePoint>("cp-1"));
    manager->update_devices();
  }

  // The states are rebuilt from `level` and `capacity` on each call, so a test changes those
  // members and calls `sync` to reach the devices.
  std::vector<RawState> car_states() const {
    return {{"capacity", capacity},
            {"minChargingCurrent", 6, 6, 16},
            {"phaseCount", 3, 1, 3},
            {"batteryCritical", false},
            {"batteryLevel", level, 0, 100}};
  }
  std::vector<RawState> cp_states() const {
    std::vector<RawState> s{{"power", true},        {"maxChargingCurrent", 16, 6, 32}, {"pluggedIn", true},
                            {"charging", true},     {"phaseCount", 3, 1, 3},          {"currentPower", 0}};
    // Without a counter the state is left out entirely, so the charge point has no energy reading
    // at all.
    if (counter) s.push_back({"totalEnergyConsumed", *counter});
    return s;
  }
  // Pushes the members' values to nymea and synchronises.
  void sync() {
    nymea.set_states("car-1", car_states());
    nymea.set_states("cp-1", cp_states());
    manager->update_devices();
  }
  std::unique_ptr<ChargingSession> session(double req_energy = kInf) {
    return std::make_unique<ChargingSession>(*car, *cp, "plan-1", req_energy, "07:00:00", clock);
  }
  // Compares the record as Python-style JSON text, so key order, spacing and forms such as 0
  // against 0.0 all count.
  std::string record(const ChargingSession& s) { return py_json_dumps(s.sync_dict()); }

  Json level = 40;
  Json capacity = 60;
  std::optional<double> counter = 1520.3;
  RecordingNymea nymea;
  std::unique_ptr<DeviceManager> manager;
  devices::Car* car = nullptr;
  devices::ChargePoint* cp = nullptr;
  // Monday 2026-12-14 10:00:00 local time (Europe/Berlin).
  FakeClock clock{DateTime::make(2026, 12, 14, 10, 0).timestamp()};
};

TEST_F(ChargingSessionTest, InitialAndTargetValues) {
  struct Case {
    const char* what;
    Json level, capacity;
    double req_energy;
    double initial, target_energy;
    std::optional<std::int64_t> target_level;
    double left;
  };
  // In the first case, 55 % of 77 kWh is 42.35 kWh, and the 10 kWh request adds nine tenths of
  // itself, 9 kWh, for 51.35 kWh. That is 66.7 %, so the target level is 67. In the third case, 72
  // kWh of 60 is not capped and gives 120.
  const std::vector<Case> cases{
      {"55 % of 77 kWh plus 10 kWh", 55, 77, 10, 42.35, 51.35, 67, 9.0},
      {"no energy target", 40, 60, kInf, 24.0, kInf, 100, kInf},
      {"a request beyond the free capacity", 90, 60, 20, 54.0, 72.0, 120, 18.0},
      {"capacity 0: target level unknown", 40, 0, 10, 0.0, 9.0, std::nullopt, 9.0},
      {"capacity 0 without an energy target", 40, 0, kInf, 0.0, kInf, 100, kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    level = c.level;
    capacity = c.capacity;
    sync();
    auto s = session(c.req_energy);
    EXPECT_DOUBLE_EQ(s->initial_battery_energy, c.initial);
    EXPECT_DOUBLE_EQ(s->target_battery_energy, c.target_energy);
    EXPECT_EQ(s->target_battery_level, c.target_level);
    EXPECT_DOUBLE_EQ(s->energy_left_to_charge(), c.left);
    // The counter's reading at creation is kept in every case, whatever the capacity.
    EXPECT_EQ(s->cp_initial_battery_energy, std::optional<double>(1520.3));
    EXPECT_EQ(s->state, ChargingState::INITIALIZED);
    EXPECT_EQ(s->started, std::nullopt);
    EXPECT_EQ(s->finished, std::nullopt);
  }
}

TEST_F(ChargingSessionTest, TargetReachedComparesTheRoundedLevel) {
  // Capacity 50 kWh: the initial energy sets the level (39.75 kWh is 79.5 %).
  struct Case {
    double energy;
    std::int64_t target;
    bool reached;
  };
  capacity = 50;
  sync();
  // 39.75, 40.25 and 39.25 kWh of 50 are 79.5, 80.5 and 78.5 %, so the cases pin down how halves
  // round: 78.5 % does not reach 79.
  const std::vector<Case> cases{{39.75, 80, true}, {40.25, 80, true}, {39.25, 79, false}, {50.005, 100, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.energy);
    auto s = session();
    s->initial_battery_energy = c.energy;
    s->target_battery_level = c.target;
    EXPECT_EQ(s->target_level_reached(), c.reached);
  }
}

TEST_F(ChargingSessionTest, LevelAbove100IsCappedWithADebugLine) {
  capacity = 100;
  sync();
  auto s = session();
  s->initial_battery_energy = 100.01;
  LogCapture logs;
  // 100.01 kWh of 100 kWh is capped to 100 %, and each read logs the debug line, so this read and
  // the one inside sync_dict give two lines.
  EXPECT_EQ(s->battery_level(), std::optional<double>(100.0));
  EXPECT_EQ(s->sync_dict()["batteryLevel"], 100);
  const std::string capped =
      "sorvex.charging DEBUG - Car consumed more energy than assumed. This might be due to a low charging "
      "efficiency or a bug in the battery level prediction of Sorvex. Setting battery level to 100%%.";
  EXPECT_THAT(logs.lines(), ElementsAre(capped, capped));  // one per read
}

TEST_F(ChargingSessionTest, RecordForNymea) {
  auto s = session();
  // Before the start: no duration, no start time, the counter's difference is 0.0.
  EXPECT_EQ(record(*s),
            R"({"batteryLevel": 40, "duration": 0.0, "energyBattery": 24.0, "energyCharged": 0.0, )"
            R"("finishedAt": "00:00", "initialBatteryEnergy": 24.0, "state": 1, "startedAt": ""})");

  // Started at 10:00, 20 minutes and 0.25 s later 5 kWh were metered (4.5 kWh in the car).
  s->start();
  clock.advance(1200.25);
  counter = 1525.3;
  sync();
  // 24 kWh plus 4.5 kWh is 28.5 kWh of 60, which is 47.5 %, sent as 48; the state has gone from 1
  // before the start to 2 while running.
  EXPECT_EQ(record(*s),
            R"({"batteryLevel": 48, "duration": 1200.25, "energyBattery": 28.5, "energyCharged": 4.5, )"
            R"("finishedAt": "00:00", "initialBatteryEnergy": 24.0, "state": 2, "startedAt": "10:00"})");

  // Finished: the finish time is not sent and the duration stops growing.
  s->finish();
  clock.advance(600);
  // 600 s after the finish the duration is still 1200.25 s, and the state now reads 4.
  EXPECT_EQ(record(*s),
            R"({"batteryLevel": 48, "duration": 1200.25, "energyBattery": 28.5, "energyCharged": 4.5, )"
            R"("finishedAt": "00:00", "initialBatteryEnergy": 24.0, "state": 4, "startedAt": "10:00"})");
}

TEST_F(ChargingSessionTest, RecordWithoutCounterOrCapacity) {
  struct Case {
    const char* what;
    std::optional<double> counter;
    Json capacity;
    std::string record;
  };
  // Without a counter energyCharged is the integer 0, not 0.0; with capacity 0 the energies are
  // 0.0 while batteryLevel keeps the car's own 40.
  const std::vector<Case> cases{
      {"no counter: energyCharged is the integer 0", std::nullopt, 60,
       R"({"batteryLevel": 40, "duration": 0.0, "energyBattery": 24.0, "energyCharged": 0, )"
       R"("finishedAt": "00:00", "initialBatteryEnergy": 24.0, "state": 1, "startedAt": ""})"},
      {"capacity 0: the car's own level", 1520.3, 0,
       R"({"batteryLevel": 40, "duration": 0.0, "energyBattery": 0.0, "energyCharged": 0.0, )"
       R"("finishedAt": "00:00", "initialBatteryEnergy": 0.0, "state": 1, "startedAt": ""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    counter = c.counter;
    capacity = c.capacity;
    sync();
    auto s = session();
    EXPECT_EQ(record(*s), c.record);
  }
}

TEST_F(ChargingSessionTest, CounterResetIsRebasedKeepingWhatWasCounted) {
  auto s = session();
  counter = 1530.3;  // 10 kWh metered
  sync();
  // 1530.3 less 1520.3 is 10 kWh metered, of which nine tenths, 9.0 kWh, count as charged.
  EXPECT_DOUBLE_EQ(*s->energy_charged(), 9.0);

  LogCapture logs;
  counter = 2.0;  // the charger's counter restarted and has counted 2 kWh since
  sync();
  EXPECT_DOUBLE_EQ(*s->energy_charged(), 9.0);
  counter = 4.0;
  sync();
  // After the fall to 2.0 the base moves, so the 2 kWh from 2.0 to 4.0 add 1.8 kWh to the 9.0
  // already kept.
  EXPECT_DOUBLE_EQ(*s->energy_charged(), 10.8);
  std::vector<std::string> session_lines;  // the reset is told once
  for (const auto& line : logs.lines()) {
    // Only the charging logger's lines are kept, so the check sees one warning for the fall,
    // however many lines other loggers write.
    if (line.rfind("sorvex.charging ", 0) == 0) session_lines.push_back(line);
  }
  EXPECT_THAT(session_lines, ElementsAre("sorvex.charging WARNING WSORVEX0002 Energy counter of the charge point fell "
                                         "from 1530.3 kWh to 2.0 kWh. Counting on from the new reading."));
  // The first base stays as the session's initial reading, even after the rebase.
  EXPECT_EQ(s->cp_initial_battery_energy, std::optional<double>(1520.3));
}

TEST_F(ChargingSessionTest, CounterThatAppearsLaterCountsFromItsFirstReading) {
  counter = std::nullopt;
  sync();
  auto s = session();
  EXPECT_EQ(s->energy_charged(), std::nullopt);
  EXPECT_EQ(s->cp_initial_battery_energy, std::nullopt);

  counter = 1520.3;
  sync();
  // The first reading after creation becomes the base, so 1520.3 gives 0.0 and 1525.3 gives 4.5
  // kWh. That takes the car from 24 to 28.5 kWh of 60, or 47.5 %, sent as 48.
  EXPECT_DOUBLE_EQ(*s->energy_charged(), 0.0);
  EXPECT_EQ(s->cp_initial_battery_energy, std::optional<double>(1520.3));
  counter = 1525.3;
  sync();
  EXPECT_DOUBLE_EQ(*s->energy_charged(), 4.5);
  EXPECT_EQ(s->sync_dict()["batteryLevel"], 48);
}

TEST_F(ChargingSessionTest, LevelWriteBack) {
  struct Case {
    const char* what;
    Json capacity;
    double initial_energy;
    std::vector<testing::Action> actions;
  };
  // 29.04 kWh of 60 is 48.4 %, written as 48; 24.0 kWh is 40 %, the car's own level, so nothing is
  // written.
  const std::vector<Case> cases{
      {"unchanged estimate: no write", 60, 24.0, {}},
      {"48.4 % is written as 48", 60, 29.04, {Act("car-1", "batteryLevel", 48)}},
      {"a negative estimate is written as 0", 60, -3.0, {Act("car-1", "batteryLevel", 0)}},
      {"capacity 0: unknown level, no write", 0, 30.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capacity = c.capacity;
    sync();
    // Drops the writes of earlier cases and of the sync, so only this update's writes are
    // compared.
    nymea.actions.clear();
    auto s = session();
    s->initial_battery_energy = c.initial_energy;
    s->update();
    EXPECT_EQ(nymea.actions, c.actions);
  }
}

TEST_F(ChargingSessionTest, StartAndFinish) {
  auto s = session(10);  // target 24 + 9 kWh = 55 %
  s->start();
  const DateTime first = *s->started;
  clock.advance(60);
  // A second start keeps the first start stamp, though the clock has moved on.
  s->start();
  EXPECT_EQ(s->started->isoformat(), first.isoformat());
  EXPECT_EQ(s->state, ChargingState::RUNNING);

  LogCapture logs;
  s->finish();
  // Finishing below the target gives INTERRUPTED together with the warning.
  EXPECT_EQ(s->state, ChargingState::INTERRUPTED);
  EXPECT_THAT(logs.lines(), ::testing::Contains("sorvex.charging WARNING WSORVEX0001 Charging target not reached"));
  const DateTime first_finish = *s->finished;

  // Finishing again with the target reached: the second stamp wins, SUCCESS, a second report.
  clock.advance(30);
  counter = 1530.3;
  // 10 kWh metered puts nine tenths, 9 kWh, in the car, which reaches 33 kWh and the 55 % target.
  sync();
  logs.clear();
  s->finish();
  EXPECT_EQ(s->state, ChargingState::SUCCESS);
  EXPECT_GT(*s->finished, first_finish);
  const auto lines = logs.lines();
  EXPECT_EQ(lines.at(0), "sorvex.charging INFO - Charging session finished");
  EXPECT_EQ(lines.at(1), "sorvex.charging INFO - Planned charging target was reached");
  EXPECT_EQ(lines.at(2), "sorvex.charging INFO - Charging report:");
  // The duration runs from the first start to the second finish: 60 s plus 30 s.
  EXPECT_DOUBLE_EQ(s->duration(), 90.0);
}

TEST_F(ChargingSessionTest, ReportWhileRunning) {
  auto s = session();
  LogCapture logs;
  s->report();
  const std::string p = "sorvex.charging INFO - ";
  // Before the start the report uses Python's forms: "0:00:00", "None" for the start time and
  // "inf" for the missing target.
  EXPECT_THAT(logs.lines(),
              ElementsAre(p + "Charging report:", p + "UUID: plan-1", p + "Charging state: INITIALIZED",
                          p + "Charging since 0:00:00", p + "Started at None", p + "Initial battery energy: 24.00 kWh",
                          p + "Energy charged: 0.00 kWh", p + "Current battery energy: 24.00 kWh",
                          p + "Target battery energy: inf kWh", p + "Battery level: 40.00 %",
                          p + "Target battery level: 100.00 %", p + "Energy left to be charged: inf kWh"));

  // The half second before the start shows up as microseconds in the start stamp.
  clock.advance(0.5);
  s->start();
  clock.advance(754.12);
  logs.clear();
  s->report();
  const auto lines = logs.lines();
  EXPECT_EQ(lines.at(3), p + "Charging since 0:12:34.120000");
  EXPECT_EQ(lines.at(4), p + "Started at 2026-12-14 10:00:00.500000");
}

TEST_F(ChargingSessionTest, ReportWhenFinished) {
  const std::string p = "sorvex.charging INFO - ";
  capacity = 0;  // unknown level
  sync();
  {
    auto s = session(10);
    s->state = ChargingState::PENDING;
    s->finished = clock.local_now();  // finished without a start: no start line
    LogCapture logs;
    s->report();
    // In state PENDING the report prints "Start pending...", and without a start it has no start
    // line, 12 lines in all; with capacity 0 both levels print as None.
    EXPECT_THAT(logs.lines(),
                ElementsAre(p + "Charging report:", p + "UUID: plan-1", p + "Charging state: PENDING",
                            p + "Start pending...", p + "Charging time: 0:00:00",
                            p + "Initial battery energy: 0.00 kWh", p + "Energy charged: 0.00 kWh",
                            p + "Target battery energy: 9.00 kWh", p + "Reached battery energy: 0.00 kWh",
                            p + "Target battery level: None %", p + "Reached battery level: None %",
                            p + "To be charged energy remaining: 9.00 kWh"));
  }
  capacity = 60;
  sync();
  auto s = session();
  s->start();
  clock.advance(86405);
  s->finish();
  s->state = ChargingState::PENDING;  // the controller may still set a finished session's state
  LogCapture logs;
  s->report();
  const auto lines = logs.lines();
  // With a start the report gains the start line, 13 lines, and still prints "Start pending..."
  // because the state is PENDING; 86405 s prints as one day and five seconds.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines.at(3), p + "Started at 2026-12-14 10:00:00");
  EXPECT_EQ(lines.at(4), p + "Start pending...");
  EXPECT_EQ(lines.at(5), p + "Charging time: 1 day, 0:00:05");
  EXPECT_EQ(lines.at(12), p + "To be charged energy remaining: inf kWh");
}

TEST(TimedeltaStr, PythonForms) {
  struct Case {
    double seconds;
    const char* text;
  };
  // Negative durations print as Python prints them, as a negative day count plus a positive time:
  // -1 s becomes -1 day and 23:59:59.
  for (const auto& c : std::vector<Case>{{0, "0:00:00"},
                                         {754.12, "0:12:34.120000"},
                                         {86405, "1 day, 0:00:05"},
                                         {2 * 86400 + 3661, "2 days, 1:01:01"},
                                         {-1, "-1 day, 23:59:59"},
                                         {36000.000001, "10:00:00.000001"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(timedelta_str(c.seconds), c.text);
  }
}

}  // namespace
}  // namespace sorvex::charging
