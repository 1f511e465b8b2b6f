// The switch controller on the demo household's switchable load (the pool pump), with the
// fixture's fake clock in the Europe/Berlin test zone.

#include "sorvex/controllers/switch_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorvex/controllers/heat_pump_controller.h"
#include "sorvex/power_flow_manager/power_flow_fixture.h"
#include "sorvex/power_flow_manager/prio_power_flow_manager.h"
#include "support/ems_fixture.h"
#include "support/error_text.h"
#include "support/log_capture.h"
#include "support/scoped_tz.h"

namespace sorvex::controllers {
namespace {

using ::testing::IsEmpty;
using sorvex::testing::error_text;
using sorvex::testing::LogCapture;
using sorvex::testing::ScopedTz;
using Json = nlohmann::ordered_json;
using Actions = std::vector<std::pair<std::string, Json>>;

constexpr const char* kLogger = "sorvex.controllers.base_controller.SwitchController ";

int count_lines(const LogCapture& logs, const std::string& text) {
  auto lines = logs.lines();
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// The pool pump in mode PV surplus: threshold 500 W, 1200 W, minimum on-time 900 s, at
// most 14400 s a day; it reports itself off and 0 W.
class SwitchControllerTest : public sorvex::testing::EmsHousehold {
 protected:
  void SetUp() override {
    EmsHousehold::SetUp();
    configure({{"optimizationMode", "OptimizationModePvSurplus"},
               {"pvSurplusThreshold", 500.0},
               {"maxElectricalPower", 1200.0},
               {"durationMinAfterTurnOn", 900},
               {"durationMaxTotal", 14400}});
    update_devices();
    household().clear_logs();
  }

  devices::Switch& load() {
    return static_cast<devices::Switch&>(*ems().device_manager().get_device_by_id(ids().switch_));
  }
  SwitchController& build() {
    auto* controller = ems().add_controller<SwitchController>(load());
    EXPECT_NE(controller, nullptr);
    return *controller;
  }
  // Sets fields of the switch entry (a null Json sends null; "absent" removes the key) and
  // lets the handler read the section.
  void configure(const Json& fields) {
    Json section = *household().section("switchConfigurations");
    for (const auto& [key, value] : fields.items()) {
      if (value == "absent") {
        section[0].erase(key);
      } else {
        section[0][key] = value;
      }
    }
    household().set_section("switchConfigurations", section);
    ems().veltrano_config().update_switch_configs();
  }
  // The load reports these from the next synchronisation on.
  void report(bool on, double power) {
    household().set_state(ids().switch_, "power", on);
    household().set_state(ids().switch_, "currentPower", power);
  }
  // One loop pass: synchronisation, the offer (when given) and the controller's update.
  std::optional<double> pass(SwitchController& controller, std::optional<std::pair<double, double>> offer = {}) {
    update_devices();
    std::optional<double> answer;
    if (offer) answer = controller.handle_shiftable_power_request(offer->first, offer->second);
    controller.update();
    return answer;
  }
  // The `power` values written since the last call; then clears the books.
  std::vector<Json> take_writes() {
    std::vector<Json> out;
    for (const auto& action : actions()) {
      if (action.thing_id == ids().switch_ && action.state_name == "power") out.push_back(action.value);
    }
    household().clear_logs();
    return out;
  }
};

TEST_F(SwitchControllerTest, SetUpAndTheModeDecidesTakingPart) {
  auto& controller = build();
  EXPECT_EQ(controller._today_on_seconds, 0.0);
  EXPECT_EQ(controller._last_update_ts, clock.monotonic());
  EXPECT_FALSE(controller._last_reset_date.has_value());
  EXPECT_FALSE(controller.surplus_desired_switch);
  EXPECT_EQ(controller.duration_min_after_turn_on, 0.0);
  EXPECT_EQ(controller.is_optimization_enabled(), std::nullopt);
  EXPECT_EQ(controller.available_power_for_system(), 0.0);
  struct Case {
    Json mode;
    bool takes_part;
  };
  const Case cases[] = {{"OptimizationModePvSurplus", true},  {"OptimizationModeManualOn", false},
                        {"OptimizationModeManualOff", false}, {"OptimizationModeNoControl", false},
                        {"absent", false},                    {nullptr, false},
                        {"OptimizationModePVSurplus", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.dump());
    configure({{"optimizationMode", c.mode}});
    EXPECT_EQ(controller.is_pv_optimization_enabled(), c.takes_part);
  }
  controller.cleanup();
  EXPECT_THAT(take_writes(), IsEmpty());

  auto& battery = *ems().get_battery();
  EXPECT_THROW(SwitchController(battery, ems()), TypeError);
  EXPECT_EQ(error_text([&] { SwitchController(battery, ems()); }), "Device is not of class Switch.");
  EXPECT_EQ(battery.controller, nullptr);
}

TEST_F(SwitchControllerTest, TheDecisionOfOneOffer) {
  struct Case {
    const char* name;
    bool wanted_on;
    bool reported_on;
    double mean, now;
    double answer;
    bool wanted_after;
  };
  // The load draws 1150 W; its minimum on-time has passed.
  const Case cases[] = {
      {"wanted off, 500/500: on with its power", false, false, 500.0, 500.0, 1200.0, true},
      {"wanted off, only the mean above", false, false, 600.0, 450.0, 0.0, false},
      {"wanted off, only the present value above", false, false, 450.0, 600.0, 0.0, false},
      {"wanted on, both below: off", true, true, 499.9, 100.0, -1150.0, false},
      {"wanted on, only the mean below", true, true, 450.0, 650.0, 0.0, true},
      {"wanted on, exactly at the threshold", true, true, 500.0, 499.0, 0.0, true},
      {"wanted on but reported off, both below", true, false, 0.0, 0.0, -1150.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    report(c.reported_on, 1150.0);
    update_devices();
    SwitchController controller(load(), ems());
    controller.update_duration_min_after_turn_on();
    controller.surplus_desired_switch = c.wanted_on;
    EXPECT_EQ(controller.handle_shiftable_power_request(c.mean, c.now), c.answer);
    EXPECT_EQ(controller.surplus_desired_switch, c.wanted_after);
  }
}

// Threshold 500 W: switch-on, minimum on-time, switch-off, as the power flow manager and
// the EMS drive it pass by pass.
TEST_F(SwitchControllerTest, OnOffTimeline) {
  auto& controller = build();
  LogCapture logs;
  // Enough surplus -> on, announced with its power; the write follows in the same pass.
  EXPECT_EQ(pass(controller, {{500.0, 500.0}}), 1200.0);
  EXPECT_EQ(take_writes(), std::vector<Json>{true});
  const double switched_on = clock.monotonic();
  EXPECT_EQ(controller.last_switch_time, switched_on);
  report(true, 1150.0);  // the load follows

  // No surplus within the minimum on-time: held on, also when a higher device asks.
  clock.advance(100);
  EXPECT_EQ(pass(controller, {{0.0, 0.0}}), 0.0);
  EXPECT_FALSE(controller.request_switch_off());
  EXPECT_TRUE(controller.surplus_desired_switch);
  EXPECT_EQ(controller.last_switch_time, switched_on);  // reported on: not renewed
  // ... even at the daily cap.
  controller._today_on_seconds = 14400;
  EXPECT_EQ(pass(controller, {{0.0, 0.0}}), 0.0);
  controller._today_on_seconds = 100;
  EXPECT_EQ(count_lines(logs, std::string(kLogger) + "DEBUG - Device cannot be switched off yet due to duration limit."),
            2);
  EXPECT_THAT(take_writes(), IsEmpty());

  // 900 s after the switch-on: off, giving back what it draws; written in the same pass.
  clock.advance(800);
  EXPECT_EQ(pass(controller, {{0.0, 0.0}}), -1150.0);
  EXPECT_FALSE(controller.surplus_desired_switch);
  EXPECT_EQ(take_writes(), std::vector<Json>{false});
  EXPECT_TRUE(logs.contains("DEBUG - PV surplus is below threshold, switching off to give back power to the system."));
  EXPECT_TRUE(logs.contains("DEBUG - PV surplus is above threshold, switching on to consume surplus power."));
}

TEST_F(SwitchControllerTest, WhileWantedOnAndReportedOffTheSwitchTimeIsRenewed) {
  auto& controller = build();
  EXPECT_EQ(pass(controller, {{900.0, 900.0}}), 1200.0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    household().set_state(ids().switch_, "power", false);  // the load does not follow
    clock.advance(0.5);
    pass(controller);
    EXPECT_EQ(controller.last_switch_time, clock.monotonic());
  }
  EXPECT_EQ(take_writes(), (std::vector<Json>{true, true, true, true}));
}

TEST_F(SwitchControllerTest, DailyCap) {
  struct Case {
    const char* name;
    bool wanted_on;
    double on_seconds;
    std::optional<int> max_total;  // none: sent as null
    double answer;
    bool wanted_after;
    int cap_lines;  // "... cannot switch on anymore today."
  };
  // The load draws 1150 W while on; the minimum on-time (900 s) has passed.
  const Case cases[] = {
      {"off, 13500 s today: one more minimum on-time reaches the cap", false, 13500, 14400, 0.0, false, 1},
      {"off, 13499 s today: may switch on", false, 13499, 14400, 1200.0, true, 0},
      {"on, 14400 s today: off", true, 14400, 14400, -1150.0, false, 1},
      {"on, 14399 s today: stays on", true, 14399, 14400, 0.0, true, 0},
      {"no cap: never capped", false, 1e9, std::nullopt, 1200.0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    configure({{"durationMaxTotal", c.max_total ? Json(*c.max_total) : Json(nullptr)}});
    report(c.wanted_on, 1150.0);
    update_devices();
    SwitchController controller(load(), ems());
    controller.update_duration_min_after_turn_on();
    controller.surplus_desired_switch = c.wanted_on;
    controller._today_on_seconds = c.on_seconds;
    EXPECT_EQ(controller.handle_shiftable_power_request(2000.0, 2000.0), c.answer);
    EXPECT_EQ(controller.surplus_desired_switch, c.wanted_after);
    EXPECT_EQ(count_lines(logs, "DEBUG - Device has reached its daily duration limit, cannot switch on anymore today."),
              c.cap_lines);
    EXPECT_EQ(count_lines(logs, "DEBUG - Device has reached its daily duration limit, switching off now."),
              c.wanted_on ? c.cap_lines : 0);
    EXPECT_EQ(count_lines(logs, " ERROR "), 0);  // a cap that holds no value is no cap, not an error
  }
}

TEST_F(SwitchControllerTest, TheOnTimeDayBeginsAt1InTheLocalZone) {
  for (const char* zone : {"Europe/Berlin", "Asia/Kolkata"}) {
    SCOPED_TRACE(zone);
    ScopedTz tz(zone);
    // 2025-01-16 00:59:59 local time.
    clock.set_time(DateTime::make(2025, 1, 16, 0, 59, 59).timestamp());
    report(true, 1150.0);
    update_devices();
    SwitchController controller(load(), ems());
    configure({{"optimizationMode", "OptimizationModeNoControl"}});
    controller.update();  // the first update starts the count: the day of 2025-01-15
    EXPECT_EQ(controller._last_reset_date, std::chrono::year_month_day{std::chrono::year{2025} / 1 / 15});
    controller._today_on_seconds = 13600;
    clock.advance(0.5);
    controller.update();  // 00:59:59.5, still the old day: counted
    EXPECT_EQ(controller._today_on_seconds, 13600.5);

    // 01:00:00: the power-flow step of the pass still sees the old day...
    clock.advance(0.5);
    update_devices();
    controller.surplus_desired_switch = false;
    controller.update_duration_min_after_turn_on();
    EXPECT_TRUE(controller.daily_duration_reached());  // 13600.5 + 900 >= 14400
    // ...the update of the same pass starts the new day, with the half second since the
    // last pass counted for it.
    controller.update();
    EXPECT_EQ(controller._last_reset_date, std::chrono::year_month_day{std::chrono::year{2025} / 1 / 16});
    EXPECT_EQ(controller._today_on_seconds, 0.5);
    EXPECT_FALSE(controller.daily_duration_reached());
  }
}

TEST_F(SwitchControllerTest, EveryModeCountsTheOnTime) {
  struct Case {
    const char* mode;
    bool wanted_on;  // the PV-surplus state, kept through the manual modes
    std::vector<Json> written;
    int set_power_calls;
  };
  const Case cases[] = {
      {"OptimizationModeManualOn", false, {true}, 3},
      {"OptimizationModeManualOff", true, {false}, 3},
      {"OptimizationModeNoControl", true, {}, 0},
      {"Sometimes", true, {}, 0},  // no mode: no control
      {"OptimizationModePvSurplus", true, {true}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const bool reported_on = c.written.empty() || !c.written.front().get<bool>();
    report(reported_on, 300.0);
    configure({{"optimizationMode", c.mode}});
    update_devices();
    household().clear_logs();
    SwitchController controller(load(), ems());
    controller.surplus_desired_switch = c.wanted_on;
    LogCapture logs;
    for (int i = 0; i < 3; ++i) {
      pass(controller);
      clock.advance(10);
      report(reported_on, 300.0);  // the load does not follow: every pass tries again
    }
    EXPECT_EQ(take_writes().size(), 3 * c.written.size());
    EXPECT_EQ(count_lines(logs, "sorvex.devices.switch DEBUG - Setting power to "), c.set_power_calls);
    EXPECT_EQ(controller.surplus_desired_switch, c.wanted_on);
    EXPECT_EQ(controller._today_on_seconds, reported_on ? 20.0 : 0.0);
  }
}

TEST_F(SwitchControllerTest, AMeterFaultWantsTheLoadOffRegardlessOfTheOnTime) {
  auto& controller = build();
  EXPECT_EQ(pass(controller, {{800.0, 800.0}}), 1200.0);
  report(true, 1150.0);
  clock.advance(10);
  LogCapture logs;
  update_devices();
  EXPECT_FALSE(controller.device_can_be_switched_down());
  controller.set_device_pv_surplus_fault_state();
  controller.update();
  EXPECT_FALSE(controller.surplus_desired_switch);
  EXPECT_EQ(take_writes(), (std::vector<Json>{true, false}));
  EXPECT_TRUE(logs.contains(std::string(kLogger) + "ERROR ESORVEX0101 NTP is not connected. Setting switch to off to "
                                                   "avoid overloading the grid."));
}

TEST_F(SwitchControllerTest, BadValues) {
  struct Case {
    const char* name;
    Json fields;
    double switch_on_answer;      // offered 600/600 with the minimum on-time passed
    std::vector<std::string> errors;  // logged once over three passes
  };
  const std::string entry = "'switchConfigurations' entry '" + ids().switch_ + "': key ";
  const Case cases[] = {
      {"no power configured: the threshold", {{"maxElectricalPower", 0.0}}, 500.0, {}},
      {"negative power: the threshold", {{"maxElectricalPower", -5.0}}, 500.0, {}},
      {"null power: its default 0.0, so the threshold",
       {{"maxElectricalPower", nullptr}},
       500.0,
       {entry + "'maxElectricalPower' holds no value; using its default 0.0"}},
      {"null threshold: its default 500.0",
       {{"pvSurplusThreshold", nullptr}},
       1200.0,
       {entry + "'pvSurplusThreshold' holds no value; using its default 500.0"}},
      {"null minimum on-time: its default 900",
       {{"durationMinAfterTurnOn", nullptr}},
       1200.0,
       {entry + "'durationMinAfterTurnOn' holds no value; using its default 900"}},
      {"neither power nor threshold above 0: 1.0 W",
       {{"maxElectricalPower", 0.0}, {"pvSurplusThreshold", -100.0}},
       1.0,
       {"ERROR ESORVEX0102 Switch " + ids().switch_ +
        ": neither maxElectricalPower (0.0 W) nor pvSurplusThreshold (-100.0 W) is above 0; announcing 1.0 W when "
        "it switches on."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure({{"optimizationMode", "OptimizationModePvSurplus"},
               {"pvSurplusThreshold", 500.0},
               {"maxElectricalPower", 1200.0},
               {"durationMinAfterTurnOn", 900}});
    configure(c.fields);
    report(false, 0.0);
    update_devices();
    SwitchController controller(load(), ems());
    LogCapture logs;
    for (int i = 0; i < 3; ++i) {
      controller.surplus_desired_switch = false;
      EXPECT_EQ(controller.handle_shiftable_power_request(600.0, 600.0), c.switch_on_answer);
      controller.update();
    }
    EXPECT_EQ(controller.duration_min_after_turn_on, 900.0);
    for (const auto& error : c.errors) EXPECT_EQ(count_lines(logs, error), 1) << error;
    EXPECT_EQ(count_lines(logs, " ERROR "), static_cast<int>(c.errors.size()));
  }

  // A mode that names no mode, or null: one ERROR per value from the configuration
  // handler, and the switch acts as without control.
  household().clear_logs();
  for (const Json& mode : {Json("Sometimes"), Json(nullptr), Json("Sometimes")}) {
    SCOPED_TRACE(mode.dump());
    LogCapture logs;
    configure({{"optimizationMode", mode}});
    configure({{"optimizationMode", mode}});
    SwitchController controller(load(), ems());
    controller.surplus_desired_switch = true;
    controller.update();
    EXPECT_FALSE(controller.is_pv_optimization_enabled());
    EXPECT_THAT(take_writes(), IsEmpty());
    const std::string text = mode.is_null() ? "null is not a valid OptimizationMode"
                                            : "'Sometimes' is not a valid OptimizationMode";
    EXPECT_EQ(count_lines(logs, "ERROR - " + entry + "'optimizationMode': " + text), 1);
  }

  // A switch whose entry is gone: every configuration read fails.
  configure({{"optimizationMode", "OptimizationModePvSurplus"}});
  SwitchController controller(load(), ems());
  household().set_section("switchConfigurations", Json::array());
  ems().veltrano_config().update_switch_configs();
  EXPECT_THROW(controller.update(), KeyError);
  EXPECT_THROW(controller.is_pv_optimization_enabled(), KeyError);
}

// ---------------------------------------------------------------------------------------
// Through the real power flow manager

class SwitchInTheDistribution : public power_flow::testing::PowerFlowHousehold {};

// A switch without a configured power, ahead of the SG-Ready heat pump: its switch-on is
// announced with its threshold, so the walk stops there and the pump is offered the
// surplus only after the dead time.
TEST_F(SwitchInTheDistribution, ASwitchWithoutPowerStillEndsTheWalk) {
  Json section = *household().section("switchConfigurations");
  section[0]["optimizationMode"] = "OptimizationModePvSurplus";
  section[0]["maxElectricalPower"] = 0.0;
  section[0]["pvSurplusThreshold"] = 500.0;
  household().set_section("switchConfigurations", section);
  ems().veltrano_config().update_switch_configs();
  household().set_state(ids().battery, "currentPower", 0.0);
  household().set_state(ids().grid_meter, "currentPower", -3000.0);  // 3000 W export
  update_devices();

  auto& m = make_manager();
  m.alpha = 1.0;  // the means follow the present values at once
  m._priolist = power_flow::testing::entries({ids().switch_, ids().heat_pump});
  auto& sw = *ems().add_controller<SwitchController>(*ems().device_manager().get_device_by_id(ids().switch_));
  auto& hp_device = *ems().device_manager().get_device_by_id(ids().heat_pump);
  auto& hp = *static_cast<SGReadyHPController*>(
      ems().add_controller(hp_device, HPController::hp_controller_class_factory(hp_device)));
  auto one_pass = [&] {
    update_devices();
    m.update();
    for (auto& controller : ems().controllers) controller->update();
  };
  auto writes_of = [&](const std::string& thing_id, const char* state) {
    std::vector<Json> out;
    for (const auto& action : actions()) {
      if (action.thing_id == thing_id && action.state_name == state) out.push_back(action.value);
    }
    return out;
  };

  LogCapture logs;
  household().clear_logs();
  one_pass();  // the switch takes the surplus and announces 500 W
  EXPECT_TRUE(sw.surplus_desired_switch);
  EXPECT_EQ(m._last_switching_time, clock.monotonic());
  EXPECT_TRUE(logs.contains("while handling shiftable loads, a load has switched, wait for next update to continue."));
  EXPECT_EQ(hp._desired_pv_sg_ready_level, 2);  // not offered
  EXPECT_EQ(writes_of(ids().switch_, "power"), std::vector<Json>{true});

  for (double at : {30.0, 59.5}) {  // dead time: nobody is offered anything
    clock.advance(at - (clock.monotonic() - *m._last_switching_time));
    one_pass();
    EXPECT_EQ(hp._desired_pv_sg_ready_level, 2);
  }
  EXPECT_THAT(writes_of(ids().heat_pump, "sgReadyMode"), IsEmpty());

  clock.advance(0.5);  // 60 s: the switch is held by its minimum on-time, the pump steps up
  one_pass();
  EXPECT_TRUE(sw.surplus_desired_switch);
  EXPECT_EQ(hp._desired_pv_sg_ready_level, 3);
  EXPECT_EQ(writes_of(ids().heat_pump, "sgReadyMode"), std::vector<Json>{"Standard"});
}

}  // namespace
}  // namespace sorvex::controllers
