// The heating rod controller on the demo household's heating rod (set-point range 0 to
// 3000 W, 3.0 kW configured, optimisation enabled).

#include "sorvex/controllers/heating_rod_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/ems_fixture.h"
#include "support/error_text.h"
#include "support/log_capture.h"

namespace sorvex::controllers {
namespace {

using ::testing::IsEmpty;
using sorvex::testing::error_text;
using sorvex::testing::LogCapture;
using Json = nlohmann::ordered_json;
using Actions = std::vector<std::pair<std::string, Json>>;

// Prefix of the controller's debug lines as the log capture renders them; OnePass keeps only lines
// that start with it and strips it, so each case lists its messages without logger name or level.
constexpr const char* kDebug = "sorvex.controllers.base_controller.HeatingRodController DEBUG - ";

// Counts the captured lines that contain the text anywhere, so a count of 1 over several passes
// shows the message was logged once per change, not just that it appeared.
int count_lines(const LogCapture& logs, const std::string& text) {
  auto lines = logs.lines();
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

class HeatingRodControllerTest : public sorvex::testing::EmsHousehold {
 protected:
  // Synchronises once and clears the household's books, so every test starts with the rod's
  // reported states loaded and no earlier writes in the action list.
  void SetUp() override {
    EmsHousehold::SetUp();
    update_devices();
    household().clear_logs();
  }

  // Looks the rod up by its id on every call, so the reference always comes from the EMS's current
  // device manager.
  devices::HeatingRod& rod() {
    return static_cast<devices::HeatingRod&>(*ems().device_manager().get_device_by_id(ids().heating_rod));
  }
  // Registers through the EMS so the controller is the one attached to the rod; a null return
  // marks the test failed.
  HeatingRodController& build() {
    auto* controller = ems().add_controller<HeatingRodController>(rod());
    EXPECT_NE(controller, nullptr);
    return *controller;
  }

  // The rod reports these figures from the next synchronisation on.
  void report(double draw, bool external_control, int min_setpoint = 0) {
    // The set-point state keeps its present value and only its range changes to
    // min_setpoint..3000, which is where min_power comes from; report(1250.5, false, 500) gives
    // min_power 500.
    household().set_state(ids().heating_rod, "currentPower", draw);
    household().set_state(ids().heating_rod, "activateControlConsumer", external_control);
    household().set_state(ids().heating_rod, "powerSetpointConsumer",
                          household().state_value(ids().heating_rod, "powerSetpointConsumer"), min_setpoint, 3000);
  }
  // Sets fields of the heating rod entry (a null Json sends null) and lets the handler read it.
  void configure(const Json& fields) {
    // Copies the whole section, changes only the first entry (the rod's) and writes it back; the
    // handler has to re-read it, or the controller keeps the old settings.
    Json section = *household().section("heatingRodConfigurations");
    for (const auto& [key, value] : fields.items()) section[0][key] = value;
    household().set_section("heatingRodConfigurations", section);
    ems().veltrano_config().update_heating_rod_config();
  }
  // One pass of the controllers' step after a synchronisation.
  void pass(HeatingRodController& controller) {
    // Synchronising first lets the controller's step see the figures reported since the previous
    // pass.
    update_devices();
    controller.update();
  }
  // (state, value) of every action on the rod since the last call; then clears the books.
  Actions take_actions() {
    // Keeps only the rod's writes, in the order they were made, and clears the books so the next
    // call sees only later writes.
    Actions out;
    for (const auto& action : actions()) {
      if (action.thing_id == ids().heating_rod) out.emplace_back(action.state_name, action.value);
    }
    household().clear_logs();
    return out;
  }
};

TEST_F(HeatingRodControllerTest, FiguresComeFromTheRodAndTheConfiguration) {
  report(1250.5, false, 500);
  update_devices();
  // Set on the device after the synchronisation; lpc_power_limit returns this field as it was set.
  rod().lpc_heating_power_limit = 1800.0;
  auto& controller = build();
  EXPECT_EQ(controller.current_power(), 1250.5);
  EXPECT_EQ(controller.available_power_for_system(), 1250.5);
  EXPECT_EQ(controller.min_power(), 500.0);
  // 3.0 kW configured times 1000 gives 3000 W; after the reconfiguration below, 2.2 kW gives 2200
  // W.
  EXPECT_EQ(controller.max_power(), 3000.0);
  EXPECT_EQ(controller.lpc_power_limit(), 1800.0);
  EXPECT_TRUE(controller.device_can_be_switched_down());
  EXPECT_TRUE(controller.enabled);
  EXPECT_EQ(controller.power_device_surplus, 0.0);  // not the present draw: enable was not called
  configure({{"maxElectricalPower", 2.2}, {"optimizationEnabled", false}});
  EXPECT_EQ(controller.max_power(), 2200.0);
  EXPECT_EQ(controller.is_optimization_enabled(), false);
  EXPECT_FALSE(controller.is_pv_optimization_enabled());
  EXPECT_THAT(take_actions(), IsEmpty());  // the construction writes nothing

  auto& battery = *ems().get_battery();
  // A device of another class is refused with a TypeError, and the battery is left with no
  // controller attached.
  EXPECT_THROW(HeatingRodController(battery, ems()), TypeError);
  EXPECT_EQ(error_text([&] { HeatingRodController(battery, ems()); }), "Device is not of class HeatingRod.");
  EXPECT_EQ(battery.controller, nullptr);
}

TEST_F(HeatingRodControllerTest, OnePass) {
  struct Case {
    const char* name;
    std::optional<double> limit;
    double draw;
    bool external_control;  // reported before the pass
    int min_setpoint;
    double max_kw;
    bool optimization_enabled;
    double target;  // power_device_surplus before the pass
    Actions written;
    double target_after;
    std::vector<std::string> lines;  // debug lines of the controller
  };
  // With a limit, the draw is compared against it: 2500 over 2000 switches external control on and
  // writes the unrounded 2000.0, while the target 2800 stays untouched. When control is already
  // reported on, only the set-point goes out. A draw equal to the limit writes nothing. The debug
  // line prints the draw 2100.9 as 2100. A limit is applied even with optimisation disabled.
  const Case cases[] = {
      {"limit 2000, draw 2500: reduced to the limit, unrounded",
       2000.0, 2500.0, false, 0, 3.0, true, 2800.0,
       {{"activateControlConsumer", true}, {"powerSetpointConsumer", 2000.0}},
       2800.0,
       {"PLim is limited to 2000.0 W.", "currentPower: 2500 W", "PLim active. Reducing heating power to 2000.0 W."}},
      {"limit 2000.5, draw 2100.9", 2000.5, 2100.9, true, 0, 3.0, true, 0.0,
       {{"powerSetpointConsumer", 2000.5}}, 0.0,
       {"PLim is limited to 2000.5 W.", "currentPower: 2100 W", "PLim active. Reducing heating power to 2000.5 W."}},
      {"limit 2000, draw 2000: nothing", 2000.0, 2000.0, false, 0, 3.0, true, 2800.0, {}, 2800.0,
       {"PLim is limited to 2000.0 W.", "currentPower: 2000 W"}},
      {"limit while the user disabled the optimisation: reduced all the same",
       1000.0, 1500.0, false, 0, 3.0, false, 0.0,
       {{"activateControlConsumer", true}, {"powerSetpointConsumer", 1000.0}}, 0.0,
       {"PLim is limited to 1000.0 W.", "currentPower: 1500 W", "PLim active. Reducing heating power to 1000.0 W."}},
      {"no limit, target 4500 at 3.0 kW: capped", std::nullopt, 2000.0, false, 0, 3.0, true, 4500.0,
       {{"activateControlConsumer", true}, {"powerSetpointConsumer", 3000}}, 4500.0, {}},
      {"no limit, target 1234.9: whole watts", std::nullopt, 1000.0, true, 500, 3.0, true, 1234.9,
       {{"powerSetpointConsumer", 1234}}, 1234.9, {}},
      {"no limit, target 300 below the minimum 500 at 800 W: released, then 0", std::nullopt, 800.0, true, 500, 3.0,
       true, 300.0, {{"activateControlConsumer", false}, {"powerSetpointConsumer", 0}}, 0.0, {}},
      {"the same at 0 W: nothing", std::nullopt, 0.0, true, 500, 3.0, true, 300.0, {}, 0.0, {}},
      {"0.4 kW below the minimum 500: only ever released", std::nullopt, 450.0, true, 500, 0.4, true, 2500.0,
       {{"activateControlConsumer", false}, {"powerSetpointConsumer", 0}}, 0.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    report(c.draw, c.external_control, c.min_setpoint);
    configure({{"maxElectricalPower", c.max_kw}, {"optimizationEnabled", c.optimization_enabled}});
    update_devices();
    household().clear_logs();
    // Built directly from a fresh synchronisation for each case; the target and the limit are
    // assigned afterwards, so construction itself cannot set them.
    HeatingRodController controller(rod(), ems());
    controller.power_device_surplus = c.target;
    rod().lpc_heating_power_limit = c.limit;
    LogCapture logs;
    controller.update();
    EXPECT_EQ(take_actions(), c.written);
    EXPECT_EQ(controller.power_device_surplus, c.target_after);
    EXPECT_TRUE(controller.enabled);  // a limit holds the enable switch, else the user enabled it
    EXPECT_EQ(controller.first_update, c.limit.has_value());  // the base step is skipped under a limit
    std::vector<std::string> seen;
    for (const auto& line : logs.lines()) {
      // rfind with position 0 only matches at the start of the line, so it tests the prefix.
      if (line.rfind(kDebug, 0) == 0) seen.push_back(line.substr(std::string(kDebug).size()));
    }
    EXPECT_EQ(seen, c.lines);
  }
}

TEST_F(HeatingRodControllerTest, TheUsersSwitchActsOncePerChangeAndWaitsForALimit) {
  report(1500.0, true);
  update_devices();
  auto& controller = build();
  controller.power_device_surplus = 1500.0;
  LogCapture logs;
  // External control was reported on, so the first pass writes only the set-point, 1500 as whole
  // watts.
  pass(controller);
  EXPECT_EQ(take_actions(), (Actions{{"powerSetpointConsumer", 1500}}));

  // Switched off: one message, external control off, no set-point while disabled.
  configure({{"optimizationEnabled", false}});
  // Two passes after the switch-off give one write turning external control off and one message of
  // each kind; the second pass repeats nothing.
  pass(controller);
  pass(controller);
  EXPECT_FALSE(controller.enabled);
  EXPECT_EQ(take_actions(), (Actions{{"activateControlConsumer", false}}));
  EXPECT_EQ(count_lines(logs, "HeatingRod controller optimization disabled by user. Disabling controller."), 1);
  EXPECT_EQ(count_lines(logs, "Disabling HeatingRodController"), 1);

  // Switched on while a limit is set: nothing happens until the limit is cleared.
  household().set_state(ids().heating_rod, "currentPower", 900.0);
  rod().lpc_heating_power_limit = 2000.0;
  configure({{"optimizationEnabled", true}});
  // With a limit set, the switch-on is held back: the controller stays disabled and writes
  // nothing.
  pass(controller);
  EXPECT_FALSE(controller.enabled);
  EXPECT_THAT(take_actions(), IsEmpty());
  rod().lpc_heating_power_limit.reset();
  pass(controller);
  pass(controller);
  // The target restarts at the present draw, external control on, written in the same pass
  // (the rod's switch is read at the synchronisation, so the write of the set-point step
  // goes out too).
  EXPECT_TRUE(controller.enabled);
  // The target restarts at the draw of 900 W reported before the limit was cleared.
  EXPECT_EQ(controller.power_device_surplus, 900.0);
  EXPECT_EQ(take_actions(), (Actions{{"activateControlConsumer", true},
                                     {"activateControlConsumer", true},
                                     {"powerSetpointConsumer", 900},
                                     {"powerSetpointConsumer", 900}}));
  EXPECT_EQ(count_lines(logs, "HeatingRod controller optimization enabled by user. Enabling controller."), 1);

  // Switched off while a limit is set: stays enabled until it is cleared.
  rod().lpc_heating_power_limit = 2000.0;
  configure({{"optimizationEnabled", false}});
  pass(controller);
  EXPECT_TRUE(controller.enabled);
  rod().lpc_heating_power_limit.reset();
  pass(controller);
  EXPECT_FALSE(controller.enabled);
}

TEST_F(HeatingRodControllerTest, RequestsOfTheDistributionZeroTheTarget) {
  report(2200.0, true, 500);
  update_devices();
  auto& controller = build();
  controller.power_device_surplus = 2200.0;
  // request_switch_off reports success and drops the target to 0.
  EXPECT_TRUE(controller.request_switch_off());
  EXPECT_EQ(controller.power_device_surplus, 0.0);

  controller.power_device_surplus = 1700.0;
  LogCapture logs;
  // The fault state zeroes the target and logs its error code.
  controller.set_device_pv_surplus_fault_state();
  EXPECT_EQ(controller.power_device_surplus, 0.0);
  EXPECT_TRUE(logs.contains("sorvex.controllers.base_controller.HeatingRodController ERROR ESORVEX0100 NTP is not "
                            "connected. Setting heating rod pv surplus power to 0 W to avoid overloading the grid."));
  // The next pass without a limit releases the rod.
  pass(controller);
  // The target 0 is below the minimum 500 while the rod draws 2200 W, so the pass releases the rod
  // and writes 0, as in OnePass.
  EXPECT_EQ(take_actions(), (Actions{{"activateControlConsumer", false}, {"powerSetpointConsumer", 0}}));

  // The ramp of the distribution moves the target within the set-point range.
  controller.power_device_surplus = 2200.0;
  // 2200 + 1000 = 3200, which is capped at the range maximum 3000; the 200 W not taken up is
  // returned.
  EXPECT_EQ(controller.accumulate_power_delta(1000.0, 0.0), 200.0);
  EXPECT_EQ(controller.power_device_surplus, 3000.0);
}

TEST_F(HeatingRodControllerTest, CleanUpReleasesTheRodUnlessALimitHolds) {
  struct Case {
    const char* name;
    std::optional<double> limit;
    bool external_control;
    int setpoint;
    Actions written;
  };
  // Clean-up without a limit only switches external control off, and only if it is on. Under a
  // limit of 2000, a set-point of 2500 is lowered to 2000 before control is switched on. A
  // set-point of 1500 already under the limit is left as it is, and only switched under control if
  // it was running free.
  const Case cases[] = {
      {"no limit: released", std::nullopt, true, 2500, {{"activateControlConsumer", false}}},
      {"no limit, already released", std::nullopt, false, 2500, {}},
      {"limit below the set-point: the limit, then control on",
       2000.0, false, 2500, {{"powerSetpointConsumer", 2000.0}, {"activateControlConsumer", true}}},
      {"limit above the set-point: stays controlled", 2000.0, true, 1500, {}},
      {"limit, free running: taken under control at its set-point", 2000.0, false, 1500,
       {{"activateControlConsumer", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    household().set_state(ids().heating_rod, "activateControlConsumer", c.external_control);
    household().set_state(ids().heating_rod, "powerSetpointConsumer", c.setpoint);
    update_devices();
    household().clear_logs();
    HeatingRodController controller(rod(), ems());
    rod().lpc_heating_power_limit = c.limit;
    controller.cleanup();
    // Clean-up always leaves the controller disabled, whether or not a limit holds.
    EXPECT_FALSE(controller.enabled);
    EXPECT_EQ(take_actions(), c.written);
  }
}

TEST_F(HeatingRodControllerTest, NullSettingsTakeTheirDefaultWithOneError) {
  struct Case {
    const char* key;
    const char* default_text;
  };
  for (const Case& c : {Case{"optimizationEnabled", "true"}, Case{"maxElectricalPower", "3.0"}}) {
    SCOPED_TRACE(c.key);
    // Both keys are first given values other than their defaults, so the default can be told
    // apart: a null maxElectricalPower gives 3000 W rather than 2000 W.
    configure({{"optimizationEnabled", true}, {"maxElectricalPower", 2.0}});
    configure({{c.key, nullptr}});
    HeatingRodController controller(rod(), ems());
    LogCapture logs;
    // Three reads of each setting, and the ERROR is expected once in total, not once per read.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(controller.max_power(), std::string(c.key) == "maxElectricalPower" ? 3000.0 : 2000.0);
      EXPECT_TRUE(controller.is_pv_optimization_enabled());
    }
    EXPECT_EQ(count_lines(logs, "ERROR - 'heatingRodConfigurations' entry '" + ids().heating_rod + "': key '" +
                                    c.key + "' holds no value; using its default " + c.default_text),
              1);
  }
}

}  // namespace
}  // namespace sorvex::controllers
