#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "sorvex/controllers/charge_point_controller.h"
#include "sorvex/controllers/heat_pump_controller.h"
#include "sorvex/ems.h"
#include "optimizer_standin.h"
#include "sorvex/controllers/battery_controller.h"
#include "sorvex/optimizer.h"
#include "support/ems_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "test_ca.h"

namespace sorvex {
namespace {

using sorvex::testing::LogCapture;
using Json = nlohmann::ordered_json;

// The hub after its first pass's set-up, without the main loop: a test runs the
// rescheduling step of a 0.5 s pass with `pass()`.
class EmsReschedulingTest : public sorvex::testing::EmsHousehold {
 protected:
  void SetUp() override {
    EmsHousehold::SetUp();
    ems().use_cases = {"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseHeating"};
    ems().sorvex_state_handler = std::make_unique<SorvexStateHandler>(ems().nycli(), clock);
    update_devices();
    start = clock.time();
  }
  // The rescheduling step of one pass at `start` + `offset` s (moving both clocks), then
  // the state RUNNING as the loop sets it; true when it rescheduled.
  bool pass_at(double offset) {
    clock.advance(start + offset - clock.time());
    const bool due = ems()._is_time_to_reschedule();
    if (due) ems()._reschedule();
    ems().sorvex_state_handler->state.set_operating_state(OperatingState::RUNNING);
    return due;
  }
  bool pass() { return pass_at(clock.time() - start + 0.5); }
  // The operating states written to nymea since the books were cleared.
  std::vector<int> written_states() {
    std::vector<int> out;
    for (const auto& write : writes()) {
      if (write.method != "Hems.SetSorvexState") continue;
      out.push_back(Json::parse(write.value.at("currentState").get<std::string>()).at("operating_state").get<int>());
    }
    return out;
  }
  static bool has(const LogCapture& logs, const std::string& line) {
    const auto lines = logs.lines();
    return std::find(lines.begin(), lines.end(), "sorvex.ems " + line) != lines.end();
  }

  double start = 0;  // T: the first pass
};

// First pass at T: the automatic trigger 23 h 45 min after each success (strictly
// later), the timestamp trigger every 25 h from construction.
TEST_F(EmsReschedulingTest, TriggersFollowTheirDueTimes) {
  ems()._reschedule();  // the first pass's scheduling
  EXPECT_EQ(ems().last_schedule_update, start);
  LogCapture logs;
  EXPECT_FALSE(pass_at(85500.0));
  EXPECT_TRUE(pass_at(85500.5));
  EXPECT_TRUE(has(logs, "INFO - Automatic rescheduling after 23h 45m..."));
  EXPECT_EQ(ems().last_schedule_update, start + 85500.5);
  EXPECT_FALSE(pass_at(90000.0));
  logs.clear();
  EXPECT_TRUE(pass_at(90000.5));
  EXPECT_TRUE(has(logs, "DEBUG - Timestamp based rescheduling trigger detected."));
  EXPECT_EQ(ems().next_schedule_update_ts, start + 180000);
  EXPECT_FALSE(pass_at(175500.5));
  logs.clear();
  EXPECT_TRUE(pass_at(175501.0));
  EXPECT_TRUE(has(logs, "INFO - Automatic rescheduling after 23h 45m..."));
}

// A request in pass N writes BUSY at once; pass N + 1 reschedules, then RUNNING.
TEST_F(EmsReschedulingTest, OnDemandReschedulesOnTheNextPass) {
  ems()._reschedule();
  pass();
  household().clear_logs();
  ems()._trigger_rescheduling();  // late in pass N: a configuration change
  EXPECT_EQ(written_states(), (std::vector<int>{2}));
  LogCapture logs;
  EXPECT_TRUE(pass());  // N + 1
  EXPECT_TRUE(has(logs, "DEBUG - Manual rescheduling trigger detected."));
  EXPECT_FALSE(ems()._should_trigger_rescheduling);
  EXPECT_EQ(written_states(), (std::vector<int>{2, 1}));
  EXPECT_FALSE(pass());
}

// A failed attempt shuts every trigger for 10 s; the on-demand flag waits meanwhile.
TEST_F(EmsReschedulingTest, AFailureIsRetriedAfterTenSeconds) {
  ems()._reschedule();
  pass();
  const double failed_at = 85500.5;  // F: the automatic trigger is due
  household().inject_fault("Hems.SetSorvexState", nymea_standin::Fault{nymea_standin::FaultKind::Error});
  LogCapture logs;
  const double period_start_before = ems().current_period_start.timestamp();
  EXPECT_TRUE(pass_at(failed_at));
  const auto lines = logs.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("sorvex.ems ERROR - ", 0) == 0 && l.back() == ':';
  }));
  EXPECT_TRUE(has(logs, "WARNING WSORVEX0015 Updating schedules failed. Retrying in 10s..."));
  EXPECT_EQ(ems().next_schedule_update_ts, start + failed_at + 10);
  EXPECT_EQ(ems().last_schedule_update, start);  // unchanged
  EXPECT_EQ(ems().current_period_start.timestamp(), period_start_before);  // failed before the period step

  ems()._trigger_rescheduling();
  for (double offset = 0.5; offset <= 9.5; offset += 0.5) {
    SCOPED_TRACE(offset);
    EXPECT_FALSE(pass_at(failed_at + offset));
  }
  EXPECT_TRUE(ems()._should_trigger_rescheduling);
  logs.clear();
  EXPECT_TRUE(pass_at(failed_at + 10.0));
  EXPECT_TRUE(has(logs, "INFO - Automatic rescheduling after 23h 45m..."));
  logs.clear();
  EXPECT_TRUE(pass_at(failed_at + 10.5));
  EXPECT_TRUE(has(logs, "DEBUG - Timestamp based rescheduling trigger detected."));
  EXPECT_EQ(ems().next_schedule_update_ts, start + failed_at + 90010);
  logs.clear();
  EXPECT_TRUE(pass_at(failed_at + 11.0));
  EXPECT_TRUE(has(logs, "DEBUG - Manual rescheduling trigger detected."));
  EXPECT_FALSE(pass_at(failed_at + 11.5));
}

// A wall clock outside the period reschedules in that very pass.
TEST_F(EmsReschedulingTest, AClockOutsideThePeriodReschedulesAtOnce) {
  struct Case {
    const char* name;
    double step;
  };
  const Case cases[] = {{"two days ahead", 2 * 86400.0}, {"an hour back", -3600.0}};
  ems()._reschedule();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.step_wall(c.step);
    LogCapture logs;
    EXPECT_TRUE(pass());
    EXPECT_TRUE(logs.contains("sorvex.ems INFO - The current time "));
    EXPECT_TRUE(logs.contains(" lies outside the planned period ("));
    EXPECT_LE(ems().current_period_start.timestamp(), clock.time());
    EXPECT_GT(ems().current_period_end.timestamp(), clock.time());
    EXPECT_EQ(ems().current_period_start.timestamp(), std::floor(clock.time() / 900) * 900);
    EXPECT_EQ(ems().slots.size(), 96u);
  }
}

// Without a charge point controller no optimizer runs; every heat pump controller gets a
// schedule of its own with the constant SG-Ready level 2.
TEST_F(EmsReschedulingTest, HeatPumpsGetAConstantScheduleEach) {
  // A second SG-Ready heat pump, a copy of the demo's.
  Json thing = household().things(ids().heat_pump).at(0);
  const std::string second_id = "5ec0d000-0000-4000-8000-000000000002";
  thing["id"] = second_id;
  household().add_thing(thing);
  // A heat pump added to a running hub's configuration would end the run: the receiver
  // of device changes is taken off, this test looks at the schedules only.
  signals::device_added.disconnect({&ems(), "on_device_added__or_removed"});
  signals::device_removed.disconnect({&ems(), "on_device_added__or_removed"});
  Json heating = *household().section("heatingConfigurations");
  heating.push_back(heating[0]);
  heating[1]["heatPumpThingId"] = second_id;
  household().set_section("heatingConfigurations", heating);
  ems().veltrano_config().update_heating_configs();
  ems().device_manager().add_device(std::make_unique<devices::HeatPump>(second_id));
  update_devices();
  auto* first = ems().add_controller<controllers::SGReadyHPController>(*ems().device_manager().get_device_by_id(ids().heat_pump));
  auto* second = ems().add_controller<controllers::SGReadyHPController>(*ems().device_manager().get_device_by_id(second_id));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  Json battery = *household().section("batteryConfigurations");
  battery[0]["avoidZeroFeedInEnabled"] = true;
  household().set_section("batteryConfigurations", battery);
  ems().veltrano_config().update_battery_config();
  ems().use_cases.push_back("HemsUseCaseAvoidZeroCompensation");

  LogCapture logs;
  ems()._reschedule();
  EXPECT_TRUE(logs.contains("sorvex.ems DEBUG - No CP controller found. Will not use cloud optimizer."));
  EXPECT_FALSE(logs.contains("Using cloud optimizer"));
  const auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "sorvex.ems INFO - Generated heatpump schedule."), 2);
  EXPECT_TRUE(has(logs, "INFO - Applied new schedule covering 2025-01-15 10:00:00 until 2025-01-16 10:00:00 "));
  for (auto* hp : {first, second}) {
    ASSERT_TRUE(hp->schedule);
    EXPECT_EQ(hp->schedule->start, DateTime::make(2025, 1, 15, 10, 0));
    EXPECT_EQ(hp->schedule->end, DateTime::make(2025, 1, 16, 10, 0));
    EXPECT_FALSE(hp->schedule->context);
    EXPECT_EQ(static_cast<double>(hp->schedule->get_schedule_val("sg_ready", DateTime::make(2025, 1, 15, 18, 0))), 2.0);
  }
  EXPECT_NE(&*first->schedule, &*second->schedule);
  EXPECT_EQ(ems().last_schedule_update, clock.time());
}

// The rescheduling with the optimizer: the optimizer stand-in over HTTPS on loopback
// (CA made for the test) and the test forecast file, charging a use case, the demo's
// charge point with its controller.
class EmsOptimizerRunTest : public EmsReschedulingTest {
 protected:
  EmsOptimizerRunTest() : standin(ca) { ca.write_ca_certificate(dir.file("ca.pem")); }
  void SetUp() override {
    EmsReschedulingTest::SetUp();
    auto& plenar = ems().plenar();
    plenar.base_url = standin.base_url();
    optimizer::HttpsSettings settings;
    settings.ca_file = dir.file("ca.pem");
    settings.connect_timeout = std::chrono::seconds(2);
    settings.low_speed_time = std::chrono::seconds(2);
    plenar.https_client = std::make_shared<optimizer::CurlHttpsClient>(settings);
    plenar.files_dir = dir.path();
    plenar.test_forecast = true;
    plenar.test_forecast_file = dir.file("forecast.csv");
    write_forecast(1.5, 0.5);
    ems().use_cases.push_back("HemsUseCaseCharging");
    cp = ems().add_controller<controllers::CPController>(*ems().get_cp(), ems().veltrano_config().charging_config());
    ASSERT_NE(cp, nullptr);
  }
  // 96 quarter hours from 10:00 local: `pv` kW up to 17:45, none after; `demand` kW.
  void write_forecast(double pv, double demand) {
    std::ofstream out(dir.file("forecast.csv"));
    for (int i = 0; i < 96; ++i) {
      const DateTime t = DateTime::make(2025, 1, 15, 10, 0).add_seconds(900.0 * i);
      out << t.isoformat(' ') << "," << (i <= 31 ? pv : 0.0) << "," << demand << "\n";
    }
  }
  void configure(int mode, bool azfi, bool azfi_use_case) {
    Json charging = *household().section("chargingConfigurations");
    charging[0]["optimizationMode"] = mode;
    household().set_section("chargingConfigurations", charging);
    Json battery = *household().section("batteryConfigurations");
    battery[0]["avoidZeroFeedInEnabled"] = azfi;
    household().set_section("batteryConfigurations", battery);
    ems().veltrano_config().update_all();
    // What the configuration-change step of a pass hands the charge point controller.
    cp->charging_config = ems().veltrano_config().charging_config();
    cp->evaluate_opti_mode();
    auto& use_cases = ems().use_cases;
    use_cases.erase(std::remove(use_cases.begin(), use_cases.end(), "HemsUseCaseAvoidZeroCompensation"), use_cases.end());
    if (azfi_use_case) use_cases.push_back("HemsUseCaseAvoidZeroCompensation");
  }
  // Passes every 0.5 s until one reschedules, at most `limit` s; the seconds that took
  // (-1 when none did).
  double wait_for_attempt(double limit) {
    const double from = clock.time();
    while (clock.time() - from < limit) {
      if (pass()) return clock.time() - from;
    }
    return -1;
  }
  // The client with a short overall deadline, so that a service that does not answer
  // fails quickly in real time.
  void use_deadline(std::chrono::milliseconds deadline) {
    optimizer::HttpsSettings settings;
    settings.ca_file = dir.file("ca.pem");
    settings.connect_timeout = std::chrono::seconds(2);
    settings.deadline = deadline;
    ems().plenar().https_client = std::make_shared<optimizer::CurlHttpsClient>(settings);
  }
  std::size_t optimizer_calls() const {
    const auto requests = standin.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const auto& r) {
      return r.path.find(optimizer_standin::kSgPvOptimized) != std::string::npos;
    }));
  }

  sorvex::testing::TempDir dir;
  test_ca::TestCa ca;
  optimizer_standin::OptimizerStandin standin;
  controllers::CPController* cp = nullptr;
};

TEST_F(EmsOptimizerRunTest, TheChargePointScheduleComesFromTheOptimizerWhenItIsNeeded) {
  struct Case {
    const char* name;
    int mode;
    bool azfi;
    bool azfi_use_case;
    bool optimizer;
  };
  const Case cases[] = {
      {"PV-optimised charging", 1000, false, false, true},
      {"another mode with avoid zero feed-in", 2000, true, true, true},
      {"avoid zero feed-in without its use case", 2000, true, false, false},
      {"neither", 2000, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.mode, c.azfi, c.azfi_use_case);
    const std::size_t calls_before = optimizer_calls();
    LogCapture logs;
    ems()._reschedule();
    EXPECT_FALSE(logs.contains("Updating schedules failed"));
    EXPECT_EQ(optimizer_calls() - calls_before, c.optimizer ? 1u : 0u);
    EXPECT_EQ(has(logs, "DEBUG - Using cloud optimizer for scheduling."), c.optimizer);
    EXPECT_EQ(has(logs, "INFO - Attempting to fetch 24h schedule starting at 2025-01-15 10:00:00..."), c.optimizer);
    EXPECT_EQ(has(logs, "INFO - Using default chargepoint schedule."), !c.optimizer);
    EXPECT_TRUE(has(logs, "INFO - Generated chargepoint schedule."));
    ASSERT_TRUE(cp->schedule);
    const auto& schedule = *cp->schedule;
    EXPECT_EQ(static_cast<double>(schedule.default_value("max_curr")), c.optimizer ? 6.0 : 32.0);
    if (c.optimizer) {
      ASSERT_NE(schedule.find_raw("max_curr"), nullptr);
      EXPECT_EQ(schedule.find_raw("max_curr")->front().first, DateTime::make(2025, 1, 15, 10, 0));
    } else {
      EXPECT_EQ(static_cast<double>(schedule.get_schedule_val("max_curr", DateTime::make(2025, 1, 15, 20, 0))), 32.0);
    }
    ASSERT_TRUE(schedule.context);
    EXPECT_EQ(schedule.context->uuid, "demo-household-charging");
    EXPECT_EQ(schedule.context->target_time, "07:00:00");
    EXPECT_EQ(schedule.context->req_energy, ems().veltrano_config().charging_energy_needed);
    EXPECT_EQ(ems().last_schedule_update, clock.time());
  }
}

// An optimizer that does not answer fails the rescheduling after its period step: the new
// period stays, the schedules are not replaced, the retry comes 10 s later.
TEST_F(EmsOptimizerRunTest, AFailedOptimizerRunKeepsTheNewPeriod) {
  configure(1000, false, false);
  ems()._reschedule();
  ASSERT_TRUE(cp->schedule);
  const auto old_start = cp->schedule->start;
  standin.set_reply(optimizer_standin::kSgPvOptimized, optimizer_standin::Reply::with_status(503));
  clock.advance(3600);  // 11:07
  LogCapture logs;
  ems()._reschedule();
  EXPECT_TRUE(has(logs, "WARNING WSORVEX0015 Updating schedules failed. Retrying in 10s..."));
  EXPECT_EQ(ems().current_period_start, DateTime::make(2025, 1, 15, 11, 0));
  EXPECT_EQ(ems().slots.front(), DateTime::make(2025, 1, 15, 11, 0));
  EXPECT_EQ(cp->schedule->start, old_start);
  EXPECT_EQ(ems().next_schedule_update_ts, clock.time() + 10);
  EXPECT_EQ(ems().last_schedule_update, start);
}

// Avoid zero feed-in switched on at S: the battery plans at once on the forecast the
// client holds, the rescheduling it asks for runs the optimizer at S + 0.5, and the
// planning of S + 300 uses the fresh forecast.
TEST_F(EmsOptimizerRunTest, SwitchingAvoidZeroFeedInOnPlansBeforeAndAfterTheOptimizer) {
  configure(2000, false, true);
  auto* battery = ems().add_controller<controllers::BatteryController>(*ems().get_battery());
  ASSERT_NE(battery, nullptr);
  household().set_state(ids().epex, "currentSlotISO", "2025-01-15T09:00:00Z");
  update_devices();
  // What the client holds from an earlier run: PV until 17:45, 0.6 kW in every slot.
  ems()._reschedule();
  auto& plenar = ems().plenar();
  plenar.slots_forecast_dt = ems().slots;
  plenar.pv_conf.forecast.assign(96, optimizer::Number(0.0));
  for (int i = 0; i <= 31; ++i) plenar.pv_conf.forecast[static_cast<std::size_t>(i)] = 1.5;
  plenar.e_demand_conf.forecast.assign(96, optimizer::Number(0.6));
  write_forecast(3.0, 0.5);

  // The test file stands in for the forecast services only while the optimizer runs, so
  // that the battery keeps its own cadence.
  plenar.test_forecast = false;
  configure(2000, true, true);  // S: switched on
  battery->update();
  ASSERT_TRUE(battery->avoid_zero_feedin_power_limit.has_value());
  const auto planned_before = *battery->avoid_zero_feedin_power_limit;
  ems()._should_trigger_rescheduling = true;  // the configuration change asks for it

  LogCapture logs;
  plenar.test_forecast = true;
  EXPECT_TRUE(pass());  // S + 0.5
  plenar.test_forecast = false;
  EXPECT_TRUE(has(logs, "DEBUG - Using cloud optimizer for scheduling."));
  battery->update();
  EXPECT_EQ(battery->avoid_zero_feedin_power_limit, planned_before);  // not yet

  clock.advance(299.5);  // S + 300.0
  battery->update();
  ASSERT_TRUE(battery->avoid_zero_feedin_power_limit.has_value());
  EXPECT_NE(*battery->avoid_zero_feedin_power_limit, planned_before);
}

// Failures in a row double the retry gate from 10 s up to 15 min; a success starts it
// afresh, and so does a configuration change or a user's request (through the on-demand
// trigger), which cuts a long wait back to 10 s after the last failure.
TEST_F(EmsOptimizerRunTest, TheRetryGateDoublesAfterFailuresInARow) {
  configure(1000, false, false);
  standin.set_reply(optimizer_standin::kSgPvOptimized, optimizer_standin::Reply::with_status(503));
  LogCapture logs;
  ems()._reschedule();
  const int gates[] = {10, 20, 40, 80, 160, 320, 640, 900, 900};
  for (std::size_t i = 0; i < std::size(gates); ++i) {
    SCOPED_TRACE(gates[i]);
    EXPECT_TRUE(has(logs, "WARNING WSORVEX0015 Updating schedules failed. Retrying in " + std::to_string(gates[i]) +
                              "s..."));
    EXPECT_EQ(ems().next_schedule_update_ts, clock.time() + gates[i]);
    EXPECT_EQ(optimizer_calls(), i + 1);
    logs.clear();
    if (i + 1 < std::size(gates)) {
      EXPECT_EQ(wait_for_attempt(1000), gates[i] + 0.5);
    }
  }

  // A success opens the gate for good and starts the doubling afresh.
  standin.set_reply(optimizer_standin::kSgPvOptimized, optimizer_standin::Reply::from_request());
  EXPECT_EQ(wait_for_attempt(1000), 900.5);
  EXPECT_FALSE(logs.contains("Updating schedules failed"));
  EXPECT_EQ(ems().last_schedule_update, clock.time());
  standin.set_reply(optimizer_standin::kSgPvOptimized, optimizer_standin::Reply::with_status(503));
  ems()._reschedule();
  EXPECT_TRUE(has(logs, "WARNING WSORVEX0015 Updating schedules failed. Retrying in 10s..."));
  EXPECT_EQ(wait_for_attempt(1000), 10.5);
  EXPECT_EQ(wait_for_attempt(1000), 20.5);
  logs.clear();

  // The gate now holds for 40 s; a request cuts it to 10 s, and the next failure counts
  // as the first again.
  ems()._trigger_rescheduling();
  EXPECT_EQ(wait_for_attempt(1000), 10.0);
  EXPECT_TRUE(has(logs, "DEBUG - Manual rescheduling trigger detected."));
  EXPECT_TRUE(has(logs, "WARNING WSORVEX0015 Updating schedules failed. Retrying in 10s..."));
}

// A service that accepts and never answers: each attempt ends at the deadline with a
// failure line that names the kind and the text, and the service is asked again only
// after the doubling gate; an answer resets it.
TEST_F(EmsOptimizerRunTest, ASilentOptimizerIsAskedAgainOnlyAfterTheGate) {
  configure(1000, false, false);
  use_deadline(std::chrono::milliseconds(300));
  standin.set_reply(optimizer_standin::kSgPvOptimized, optimizer_standin::Reply::silent());
  LogCapture logs;
  ems()._reschedule();
  EXPECT_EQ(optimizer_calls(), 1u);
  const std::string url = standin.base_url() + std::string(optimizer_standin::kSgPvOptimized);
  const std::string why = "No answer from the optimizer to the optimization request (HttpsTimeout: HTTPS POST to " +
                          url + " failed: Operation timed out after ";
  const auto lines = logs.lines();
  const auto error = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.starts_with("sorvex.ems ERROR - "); });
  ASSERT_NE(error, lines.end());
  EXPECT_TRUE(error->starts_with("sorvex.ems ERROR - " + why)) << *error;
  EXPECT_TRUE(error->ends_with(" bytes received):")) << *error;
  ASSERT_NE(error + 1, lines.end());
  EXPECT_TRUE((error + 1)->starts_with("AssertionError: " + why)) << *(error + 1);
  EXPECT_TRUE(logs.contains("sorvex.optimizer ERROR - HTTPS POST to " + url + " failed: Operation timed out after"));

  EXPECT_EQ(wait_for_attempt(100), 10.5);
  EXPECT_EQ(optimizer_calls(), 2u);
  EXPECT_EQ(wait_for_attempt(100), 20.5);
  EXPECT_EQ(optimizer_calls(), 3u);
  EXPECT_TRUE(has(logs, "WARNING WSORVEX0015 Updating schedules failed. Retrying in 40s..."));

  standin.set_reply(optimizer_standin::kSgPvOptimized, optimizer_standin::Reply::from_request());
  standin.release_held();
  logs.clear();
  EXPECT_EQ(wait_for_attempt(100), 40.5);
  EXPECT_FALSE(logs.contains("Updating schedules failed"));
  standin.set_reply(optimizer_standin::kSgPvOptimized, optimizer_standin::Reply::silent());
  ems()._reschedule();
  EXPECT_TRUE(has(logs, "WARNING WSORVEX0015 Updating schedules failed. Retrying in 10s..."));
  standin.release_held();
}

}  // namespace
}  // namespace sorvex
