/*
 * Tests the SG-Ready heat pump controller on the demo household: the factory's choice by
 * interfaces, the mode texts, the highest level by SG-Ready version, and the clamps. It also
 * covers the minimum dwell and the grid operator's limit, the PV-surplus steps with their minimum
 * on-time and daily run cap, the price-slot decisions, and bad configuration values. The fixture
 * builds controllers through the hub, edits the heating entry through the configuration handler,
 * and has the pump report states that take effect at the next synchronisation. Each pass
 * synchronises first and then runs the controller, so a level written in one pass is reported from
 * the next. Times come from the fixture's clock, which tests advance, step or set.
 */
#include "sorvex/controllers/heat_pump_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sorvex/devices/device_test_support.h"
#include "support/ems_fixture.h"
#include "support/error_text.h"
#include "support/log_capture.h"

namespace sorvex::controllers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using sorvex::testing::error_text;
using sorvex::testing::LogCapture;
using Json = nlohmann::ordered_json;

// Every controller log line starts with this prefix; the clamp test cuts it off so that it can
// compare only the message.
constexpr const char* kLogger = "sorvex.controllers.base_controller.SGReadyHPController ";

// 2025-01-16 00:00:00 in Europe/Berlin.
constexpr double kMidnight = 1736982000.0;

// Counts the captured lines that contain the text anywhere. Tests use it to require that a message
// appears exactly once, or exactly twice, rather than merely at all.
int count_lines(const LogCapture& logs, const std::string& text) {
  auto lines = logs.lines();
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// The demo household's SG-Ready heat pump with its controller, built as the runner builds
// it. The demo's heat pump reports "Low" at version "1.1" and 450 W; its entry is in mode
// PV surplus with meanSgr2 600 and meanSgr3 1800.
class SGReadyHPControllerTest : public sorvex::testing::EmsHousehold {
 protected:
  // Synchronising here loads the pump's reported states before any controller is built. Clearing
  // the logs leaves each test only its own writes.
  void SetUp() override {
    EmsHousehold::SetUp();
    update_devices();
    household().clear_logs();
  }

  devices::HeatPump& hp() {
    // The static_cast relies on the demo's device under the heat pump id being a HeatPump.
    return static_cast<devices::HeatPump&>(*ems().device_manager().get_device_by_id(ids().heat_pump));
  }

  // Sets fields of the heat pump's heating entry (a null Json sends null) and removes the
  // keys in `remove`, then lets the configuration handler read the section.
  void configure(const Json& fields, const std::vector<std::string>& remove = {}) {
    // Edits a copy of the first heating entry and writes the section back. The configuration
    // handler then re-reads it, so a change reaches a controller that already exists without a
    // synchronisation.
    Json section = *household().section("heatingConfigurations");
    for (const auto& [key, value] : fields.items()) section[0][key] = value;
    for (const auto& key : remove) section[0].erase(key);
    household().set_section("heatingConfigurations", section);
    ems().veltrano_config().update_heating_configs();
  }

  // Builds through the hub with the factory, as the runner does. The cast relies on the demo
  // pump's interfaces making the factory choose the SG-Ready class.
  SGReadyHPController& build() {
    auto* controller = ems().add_controller(hp(), HPController::hp_controller_class_factory(hp()));
    EXPECT_NE(controller, nullptr);
    return *static_cast<SGReadyHPController*>(controller);
  }

  // The pump reports this state from the next synchronisation on.
  void report(const std::string& state, const Json& value) { household().set_state(ids().heat_pump, state, value); }
  // The sgReadyMode texts map to levels as 1 Off, 2 Low, 3 Standard and 4 High.
  void report_level(const std::string& text) { report("sgReadyMode", text); }

  // One loop pass without the power flow: synchronisation, then the control pass.
  void pass(SGReadyHPController& controller) {
    // Synchronising first means the pass sees what the pump reports, including a level written in
    // the previous pass.
    update_devices();
    controller.update();
  }
  // A pass that lets the controller decide from `mean` / `now` W of surplus first.
  double pass_with_surplus(SGReadyHPController& controller, double mean, double now) {
    update_devices();
    // The surplus decision comes before update, so a level chosen from the surplus is written in
    // the same pass.
    double answer = controller.handle_shiftable_power_request(mean, now);
    controller.update();
    return answer;
  }

  // The sgReadyMode texts written since the last clear, in order; then clears.
  std::vector<std::string> take_writes() {
    std::vector<std::string> out;
    for (const auto& action : actions()) {
      if (action.state_name == "sgReadyMode") out.push_back(action.value.get<std::string>());
    }
    household().clear_logs();
    return out;
  }

  // A new slot of the tariff with the given price (ct/kWh) and deviation (%).
  void new_price_slot(double price, int deviation = -6) {
    // The slot number is changed last and then synchronised. The controller's slot handler fires
    // during update_devices and reads the new price and deviation.
    auto slot = household().state_value(ids().tariff, "currentSlot").get<int>();
    household().set_state(ids().tariff, "currentTotalCost", price);
    household().set_state(ids().tariff, "averageDeviation", deviation);
    household().set_state(ids().tariff, "currentSlot", slot + 1);
    update_devices();
  }
};

// ---------------------------------------------------------------------------------------
// Family and factory

TEST_F(SGReadyHPControllerTest, FactoryChoosesByTheInterfaces) {
  struct Case {
    const char* name;
    std::vector<std::string> interfaces;
    std::string error;  // empty: an SGReadyHPController
  };
  // Both refused rows get the same message, including a pump whose interface list is still empty.
  const std::string unsupported = "Heat pump does not support 'smartgridheatpump' or 'pvsurplusheatpump' interface.";
  const Case cases[] = {
      {"SG-Ready", {"smartgridheatpump", "heatpump"}, ""},
      {"SG-Ready and PV surplus", {"pvsurplusheatpump", "smartgridheatpump"}, ""},
      {"neither", {"heatpump", "smartmeterconsumer"}, unsupported},
      {"never synchronised", {}, unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hp().interfaces = c.interfaces;
    if (!c.error.empty()) {
      EXPECT_THROW(HPController::hp_controller_class_factory(hp()), ValueError);
      EXPECT_EQ(error_text([&] { HPController::hp_controller_class_factory(hp()); }), c.error);
      continue;
    }
    // On success the factory returns a constructor taking the device and the hub, which is called
    // here to check the class and its logger name.
    auto controller = HPController::hp_controller_class_factory(hp())(hp(), ems());
    EXPECT_NE(dynamic_cast<SGReadyHPController*>(controller.get()), nullptr);
    EXPECT_EQ(controller->log.name(), "sorvex.controllers.base_controller.SGReadyHPController");
  }
}

TEST_F(SGReadyHPControllerTest, OtherDevicesAreRefusedAndKeepTheirLink) {
  // A battery is refused with TypeError, by the factory and by both constructors. Its controller
  // link stays null, so no controller is attached on failure.
  auto& battery = *ems().get_battery();
  EXPECT_THROW(HPController::hp_controller_class_factory(battery), TypeError);
  EXPECT_EQ(error_text([&] { HPController::hp_controller_class_factory(battery); }), "Device is not of class HeatPump.");
  EXPECT_EQ(error_text([&] { SGReadyHPController(battery, ems()); }), "Device is not of class HeatPump.");
  EXPECT_EQ(error_text([&] { HPController(battery, ems()); }), "Device is not of class HeatPump.");
  EXPECT_EQ(battery.controller, nullptr);
}

TEST_F(SGReadyHPControllerTest, TheBaseGivesNothingBackAndTakesNoPart) {
  // The base class gives no power back, takes no part in optimisation and writes nothing on
  // clean-up. It still reads the heating entry of the pump it was built for.
  HPController controller(hp(), ems());
  EXPECT_EQ(controller.available_power_for_system(), 0.0);
  EXPECT_EQ(controller.is_optimization_enabled(), false);
  EXPECT_FALSE(controller.is_pv_optimization_enabled());
  EXPECT_EQ(controller._heating_config().heatPumpThingId, ids().heat_pump);
  controller.cleanup();
  EXPECT_THAT(take_writes(), IsEmpty());
}

TEST_F(SGReadyHPControllerTest, ModeTextsAndEnabling) {
  struct Case {
    const char* name;
    Json mode;  // null: sent as null; "absent": key removed
    HPOptimizationMode expected;
  };
  // A null mode is read as PV surplus, while a missing key falls back to the default, Off.
  const Case cases[] = {
      {"PV surplus", "OptimizationModePVSurplus", HPOptimizationMode::OptimizationModePVSurplus},
      {"dynamic pricing", "OptimizationModeDynamicPricing", HPOptimizationMode::OptimizationModeDynamicPricing},
      {"off", "OptimizationModeOff", HPOptimizationMode::OptimizationModeOff},
      {"null: PV surplus", nullptr, HPOptimizationMode::OptimizationModePVSurplus},
      {"absent: the default, off", "absent", HPOptimizationMode::OptimizationModeOff},
  };
  auto& controller = build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text "absent" is only a marker for this test: the key is removed instead of being set.
    if (c.mode == "absent") {
      configure(Json::object(), {"optimizationMode"});
    } else {
      configure({{"optimizationMode", c.mode}});
    }
    EXPECT_EQ(controller.get_opti_mode(), c.expected);
    const bool off = c.expected == HPOptimizationMode::OptimizationModeOff;
    EXPECT_EQ(controller.is_optimization_enabled(), !off);
    EXPECT_EQ(controller.is_pv_optimization_enabled(), c.expected == HPOptimizationMode::OptimizationModePVSurplus);
  }
  // Every mode round-trips through its text. Matching is case-sensitive, so "Pv" instead of "PV"
  // gives no mode.
  for (auto mode : {HPOptimizationMode::OptimizationModePVSurplus, HPOptimizationMode::OptimizationModeDynamicPricing,
                    HPOptimizationMode::OptimizationModeOff}) {
    EXPECT_EQ(hp_optimization_mode_from_value(value(mode)), mode);
  }
  EXPECT_EQ(hp_optimization_mode_from_value("OptimizationModePvSurplus"), std::nullopt);
}

TEST_F(SGReadyHPControllerTest, ModeOffDisablesOnceAndStillDrivesLevel2) {
  // The pump reports level 3 before the controller exists, so the Off mode has something to undo.
  report_level("Standard");  // the pump went to 3 by itself
  update_devices();
  configure({{"optimizationMode", "OptimizationModeOff"}});
  auto& controller = build();
  LogCapture logs;
  pass(controller);  // -> disabled, 2 written at once (nothing written before)
  pass(controller);
  EXPECT_FALSE(controller.enabled);
  // Off writes Low once even though the pump reported Standard; the second pass finds Low reported
  // and writes nothing. The disabling is logged once, while the mode message appears on both
  // passes.
  EXPECT_THAT(take_writes(), ElementsAre("Low"));
  EXPECT_EQ(count_lines(logs, "Disabling SGReadyHPController"), 1);
  EXPECT_EQ(count_lines(logs, "Optimization mode is off, disabling controller after setting default value."), 2);
  // Switching back to PV surplus enables the controller again on a pass, once.
  configure({{"optimizationMode", "OptimizationModePVSurplus"}});
  pass(controller);
  pass(controller);
  EXPECT_TRUE(controller.enabled);
  EXPECT_EQ(count_lines(logs, "Enabling SGReadyHPController"), 1);
}

// ---------------------------------------------------------------------------------------
// Set-up, versions, levels and the clamp

TEST_F(SGReadyHPControllerTest, StartUpResumesTheOnTimeOfAPumpAlreadyHigh) {
  struct Case {
    const char* reported;
    bool resumed;
  };
  // A pump reporting level 3 or 4 at construction starts its on-time now. Low and Off start
  // nothing.
  for (const Case& c : {Case{"High", true}, Case{"Standard", true}, Case{"Low", false}, Case{"Off", false}}) {
    SCOPED_TRACE(c.reported);
    report_level(c.reported);
    update_devices();
    LogCapture logs;
    SGReadyHPController controller(hp(), ems());
    EXPECT_EQ(controller._turn_high_time.has_value(), c.resumed);
    if (c.resumed) {
      EXPECT_EQ(*controller._turn_high_time, clock.monotonic());
    }
    EXPECT_EQ(logs.contains(std::string(kLogger) + "INFO - Heat pump was already active at startup (SG-Ready " +
                            c.reported + "). Resuming on-time tracking."),
              c.resumed);
    // Construction wants level 2 and starts the day with no run time, whatever the pump reports.
    EXPECT_EQ(controller._desired_pv_sg_ready_level, 2);
    EXPECT_EQ(controller._today_high_seconds, 0.0);
  }
  // A device whose states are not loaded yet: version 1.1, nothing resumed.
  devices::HeatPump fresh(ids().heat_pump);
  LogCapture logs;
  // A device with no loaded states gives version 1.1 and no on-time tracking.
  SGReadyHPController controller(fresh, ems());
  EXPECT_FALSE(controller._turn_high_time);
  EXPECT_TRUE(logs.contains(std::string(kLogger) + "INFO - Heat pump SG-Ready standard version: 1.1 (max level: 3)."));
}

TEST_F(SGReadyHPControllerTest, VersionDecidesTheHighestLevel) {
  struct Case {
    const char* reported;
    std::string version;
    int max_level;
    int warnings_at_construction;
  };
  // "1.0" allows level 4, "1.1" allows level 3. Any other text, including an empty one, is taken
  // as 1.1 and warned about twice during construction.
  const Case cases[] = {{"1.0", "1.0", 4, 0}, {"1.1", "1.1", 3, 0}, {"2.0", "1.1", 3, 2}, {"", "1.1", 3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    report("sgReadyStandard", c.reported);
    update_devices();
    LogCapture logs;
    SGReadyHPController controller(hp(), ems());
    const std::string warning = std::string(kLogger) + "WARNING WSORVEX0027 Unknown SG-Ready standard version '" +
                                c.reported + "'. Assuming 1.1.";
    EXPECT_EQ(count_lines(logs, warning), c.warnings_at_construction);
    EXPECT_TRUE(logs.contains(fmt::format("INFO - Heat pump SG-Ready standard version: {} (max level: {}).", c.version,
                                          c.max_level)));
    EXPECT_EQ(controller._max_sg_ready_level(), c.max_level);
  }
  // A heat pump without the state: 1.1 without a warning.
  devices::HeatPump bare(ids().heat_pump);
  // A pump whose states lack sgReadyStandard at all is taken as 1.1 without the warning.
  sorvex::testing::load(bare, {{"currentPower", 100.0}});
  LogCapture logs;
  SGReadyHPController controller(bare, ems());
  EXPECT_EQ(controller._sg_ready_version(), "1.1");
  EXPECT_FALSE(logs.contains("WSORVEX0027"));
}

TEST_F(SGReadyHPControllerTest, LevelsTextsAndClamp) {
  struct Case {
    const char* name;
    const char* version;
    std::optional<int> limit;
    int wanted;
    int clamped;
    std::vector<std::string> messages;
  };
  // The version's maximum is applied first, then the operator limit. 4 at 1.1 becomes 3 and then 2
  // under limit 2, with one message for each step. A limit of 0 acts as no limit, and a wanted
  // level at or under the limit is not logged.
  const Case cases[] = {
      {"4 at 1.1", "1.1", std::nullopt, 4, 3, {"DEBUG - SG-Ready value 4 exceeds version 1.1 maximum 3. Clamping."}},
      {"4 at 1.0", "1.0", std::nullopt, 4, 4, {}},
      {"3 under limit 1", "1.1", 1, 3, 1,
       {"WARNING WSORVEX0037 Value 3 exceeds maximum allowed value 1. Clamping to maximum."}},
      {"4 at 1.1 under limit 2", "1.1", 2, 4, 2,
       {"DEBUG - SG-Ready value 4 exceeds version 1.1 maximum 3. Clamping.",
        "WARNING WSORVEX0037 Value 3 exceeds maximum allowed value 2. Clamping to maximum."}},
      {"limit 0 is no limit", "1.0", 0, 4, 4, {}},
      {"no limit", "1.1", std::nullopt, 3, 3, {}},
      {"1 under limit 2 stays", "1.1", 2, 1, 1, {}},
      {"2 under limit 2 stays", "1.1", 2, 2, 2, {}},
  };
  auto& controller = build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    report("sgReadyStandard", c.version);
    update_devices();
    hp().lpc_sg_ready_limit = c.limit;
    LogCapture logs;
    EXPECT_EQ(controller._sgr_within_max_value(c.wanted), c.clamped);
    std::vector<std::string> seen;
    for (const auto& line : logs.lines()) {
      // Only clamp messages are compared, without the logger prefix.
      if (line.find("Clamping") != std::string::npos) seen.push_back(line.substr(std::string(kLogger).size()));
    }
    EXPECT_EQ(seen, c.messages);
  }

  // Each level has its own nymea text; a text already reported is not written again.
  hp().lpc_sg_ready_limit.reset();
  household().clear_logs();
  // Each write is synchronised, so the pump reports it at once. The second 2 finds Low reported
  // and is not written.
  for (int level : {1, 3, 4, 2, 2}) {
    controller.exec_sg_ready_action(level);
    update_devices();
  }
  EXPECT_THAT(take_writes(), ElementsAre("Off", "Standard", "High", "Low"));
  // Levels outside 1 to 4 throw TypeError before anything is written.
  for (int level : {0, 5}) {
    EXPECT_EQ(error_text([&] { controller.exec_sg_ready_action(level); }),
              "SG Ready value needs to be one of 1,2,3,4. Provided value: " + std::to_string(level));
    EXPECT_THROW(controller.exec_sg_ready_action(level), TypeError);
  }
  EXPECT_THAT(take_writes(), IsEmpty());
  // Level 2 maps to Low, the text the demo pump reports.
  EXPECT_EQ(controller.sg_ready2nymeaval.at(2), "Low");
}

TEST_F(SGReadyHPControllerTest, APumpWithoutSgReadyModeIsLeftAlone) {
  devices::HeatPump bare(ids().heat_pump);
  // The pump reports power and a version but no sgReadyMode, so no level can be read or written.
  sorvex::testing::load(bare, {{"currentPower", 1800.0}, {"sgReadyStandard", "1.0"}});
  SGReadyHPController controller(bare, ems());
  controller._desired_pv_sg_ready_level = 3;
  // On-time started 5000 s ago, well past any minimum, yet the pump still cannot be switched down
  // without a reported level.
  controller._turn_high_time = clock.monotonic() - 5000;
  LogCapture logs;
  controller.update();
  controller.exec_sg_ready_action(3);
  EXPECT_TRUE(logs.contains("WARNING WSORVEX0039 SG Ready mode not available for this heat pump. Cannot enforce "
                            "minimum dwell time."));
  EXPECT_TRUE(logs.contains("WARNING WSORVEX0038 SG Ready mode not available for this heat pump."));
  EXPECT_FALSE(controller.device_can_be_switched_down());
  EXPECT_EQ(controller.available_power_for_system(), 0.0);
  clock.advance(10);
  controller.update();
  // Run time grows only while a reported level is high. With no level reported, 10 s add nothing.
  EXPECT_EQ(controller._today_high_seconds, 0.0);  // no level reported, no run time
  EXPECT_THAT(take_writes(), IsEmpty());
}

// ---------------------------------------------------------------------------------------
// Minimum dwell and the grid operator's limit

TEST_F(SGReadyHPControllerTest, MinimumDwellTimeline) {
  // Timeline of the 600 s dwell. A level just written is held for 600 s. A level left less than
  // 600 s ago cannot be re-entered. At version 1.0, moves between 3 and 4 skip the dwell.
  auto& controller = build();  // durationMinDwell 600
  const double t = clock.monotonic();
  LogCapture logs;

  controller._desired_pv_sg_ready_level = 3;
  pass(controller);  // t: nothing written before -> 3 at once
  EXPECT_THAT(take_writes(), ElementsAre("Standard"));
  // The dwell counts from the write, and the level before it is remembered for the re-entry rule.
  EXPECT_EQ(controller._sg_ready_entered_at, t);
  EXPECT_EQ(controller._level_before_current, 2);

  controller._desired_pv_sg_ready_level = 2;
  clock.advance(300);
  pass(controller);  // t+300: 3 is held
  EXPECT_THAT(take_writes(), IsEmpty());
  EXPECT_TRUE(logs.contains("DEBUG - can't leave SGR 3 before minimum dwell time 600 has elapsed. ."));
  clock.advance(300);
  pass(controller);  // t+600: the dwell is over
  EXPECT_THAT(take_writes(), ElementsAre("Low"));
  // Leaving 3 at t+600 records 3 as the level before 2 and restarts the dwell at t+600.
  EXPECT_EQ(controller._level_before_current, 3);
  EXPECT_EQ(controller._sg_ready_entered_at, t + 600);

  controller._desired_pv_sg_ready_level = 3;
  clock.advance(599.5);
  pass(controller);  // t+1199.5: 3 was left less than 600 s ago
  EXPECT_THAT(take_writes(), IsEmpty());
  // 3 was left at t+600, so going back up at t+1199.5 is still 0.5 s short of 600 s.
  EXPECT_TRUE(logs.contains("DEBUG - can't leave SGR≥2 before minimum dwell time 600 has elapsed. ."));
  clock.advance(0.5);
  pass(controller);  // t+1200
  EXPECT_THAT(take_writes(), ElementsAre("Standard"));

  // Version 1.0: moves between 3 and 4 are made at once.
  report("sgReadyStandard", "1.0");
  controller._desired_pv_sg_ready_level = 4;
  clock.advance(10);
  pass(controller);
  controller._desired_pv_sg_ready_level = 3;
  clock.advance(10);
  pass(controller);
  controller._desired_pv_sg_ready_level = 4;
  clock.advance(10);
  pass(controller);  // t+1230: 4, recorded as leaving 3
  EXPECT_THAT(take_writes(), ElementsAre("High", "Standard", "High"));

  controller._desired_pv_sg_ready_level = 2;
  clock.advance(600);
  pass(controller);  // t+1830: 4 -> 2
  EXPECT_THAT(take_writes(), ElementsAre("Low"));
  // After the 3–4–3–4 swaps, leaving 4 still records 3 as the level before. The re-entry rule
  // therefore blocks 3 but lets 4 through.
  EXPECT_EQ(controller._level_before_current, 3);
  controller._desired_pv_sg_ready_level = 3;
  clock.advance(5);
  pass(controller);  // 3 is blocked by the re-entry rule ...
  controller._desired_pv_sg_ready_level = 4;
  clock.advance(5);
  pass(controller);  // ... 4 is not
  EXPECT_THAT(take_writes(), ElementsAre("High"));
}

TEST_F(SGReadyHPControllerTest, NothingIsRecordedWhileTheWantedLevelIsReported) {
  auto& controller = build();
  controller._desired_pv_sg_ready_level = 3;
  pass(controller);
  // Wanting the level the pump already reports writes nothing, so the dwell's start stays at the
  // first write.
  const auto entered = controller._sg_ready_entered_at;
  clock.advance(400);
  pass(controller);  // 3 wanted and reported: nothing written, nothing recorded
  EXPECT_EQ(controller._sg_ready_entered_at, entered);
  controller._desired_pv_sg_ready_level = 2;
  clock.advance(200);
  pass(controller);  // the dwell counts from the write, 600 s ago
  EXPECT_THAT(take_writes(), ElementsAre("Standard", "Low"));

  // A text that is not in the table counts as 2.
  report_level("Boost");
  controller._desired_pv_sg_ready_level = 2;
  clock.advance(1000);
  pass(controller);
  EXPECT_THAT(take_writes(), IsEmpty());
}

TEST_F(SGReadyHPControllerTest, LimitTimeline) {
  auto& controller = build();
  const double t = clock.monotonic();
  controller._desired_pv_sg_ready_level = 3;
  pass(controller);  // t: 3
  EXPECT_THAT(take_writes(), ElementsAre("Standard"));

  clock.advance(100);
  hp().lpc_sg_ready_limit = 1;
  // A limit below the reported level is written at once, inside the 600 s dwell of 3. It also
  // restarts the dwell and records 3 as the level before.
  pass(controller);  // t+100: the limit lowers the level at once, dwell or not
  EXPECT_THAT(take_writes(), ElementsAre("Off"));
  EXPECT_EQ(controller._sg_ready_entered_at, t + 100);
  EXPECT_EQ(controller._level_before_current, 3);

  hp().lpc_sg_ready_limit.reset();
  clock.advance(599);
  // Once the limit is gone, the wanted 3 waits out the 600 s dwell of the forced 1: t+100 + 600 =
  // t+700.
  pass(controller);  // t+699: 1 is held for the dwell
  EXPECT_THAT(take_writes(), IsEmpty());
  clock.advance(1);
  pass(controller);  // t+700
  EXPECT_THAT(take_writes(), ElementsAre("Standard"));

  clock.advance(100);
  hp().lpc_sg_ready_limit = 1;
  pass(controller);  // t+800: Off at once
  controller._desired_pv_sg_ready_level = 2;
  hp().lpc_sg_ready_limit.reset();
  clock.advance(600);
  pass(controller);  // t+1400: 2 entered from 1
  EXPECT_THAT(take_writes(), ElementsAre("Off", "Low"));
  // Going from the forced 1 to the wanted 2 records 1 as the level before.
  EXPECT_EQ(controller._level_before_current, 1);

  clock.advance(100);
  hp().lpc_sg_ready_limit = 1;
  // 100 s after 2 was entered, a limit of 1 is still written at once. Neither the dwell nor the
  // re-entry rule holds back a limit the pump is above.
  pass(controller);  // t+1500: the re-entry rule does not hold the limit up
  EXPECT_THAT(take_writes(), ElementsAre("Off"));

  hp().lpc_sg_ready_limit = 2;
  clock.advance(10);
  // With the pump at 1 and a limit of 2, nothing is forced, so the dwell of 1 holds back the
  // wanted 2.
  pass(controller);  // a limit the pump is not above: the dwell holds 1
  EXPECT_THAT(take_writes(), IsEmpty());
}

TEST_F(SGReadyHPControllerTest, CleanUpWritesLevel2OrTheLowerLimitAtOnce) {
  struct Case {
    const char* name;
    std::optional<int> limit;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"no limit", std::nullopt, {"Low"}},
      {"limit 0 is no limit", 0, {"Low"}},
      {"limit 1", 1, {"Off"}},
      {"limit 2", 2, {"Low"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    report_level("Low");
    update_devices();
    // Built directly rather than through the hub, from a pump reporting Low.
    SGReadyHPController controller(hp(), ems());
    controller._desired_pv_sg_ready_level = 3;
    controller.update();  // 3 written: its dwell runs
    update_devices();
    clock.advance(10);
    hp().lpc_sg_ready_limit = c.limit;
    household().clear_logs();
    // Clean-up writes 2, or the limit when it is 1, at once, although only 10 s of the dwell of 3
    // have passed. It also disconnects the price-slot handler.
    controller.cleanup();
    EXPECT_EQ(take_writes(), c.written);
    EXPECT_FALSE(signals::signal("currentSlot_changed").is_connected({&controller, "_on_price_slot_changed"}));
    hp().lpc_sg_ready_limit.reset();
  }
}

// ---------------------------------------------------------------------------------------
// PV surplus

class SGReadyPvSurplusTest : public SGReadyHPControllerTest {
 protected:
  void SetUp() override {
    SGReadyHPControllerTest::SetUp();
    // Step-up threshold 1400 W, meanSgr2 500 W, meanSgr3 1500 W and a 900 s minimum on-time.
    // maxElectricalPower 10 decides the level-4 threshold.
    configure({{"pvSurplusThreshold", 1400.0},
               {"meanSgr2", 500.0},
               {"meanSgr3", 1500.0},
               {"durationMinAfterTurnOn", 900},
               {"maxElectricalPower", 10.0}});
  }
};

TEST_F(SGReadyPvSurplusTest, StepsUpAtOnceAndDownAfterTheMinimumTime) {
  auto& controller = build();
  report("currentPower", 300.0);
  LogCapture logs;

  // Surplus plus meanSgr2 must reach the 1400 W threshold in both the mean and the present figure.
  // 899 + 500 = 1399 falls short, and a mean of 2000 W with 0 W now holds too.
  EXPECT_EQ(pass_with_surplus(controller, 899, 900), 0.0);  // 1399 / 1400 W after the raise: holds
  EXPECT_EQ(controller._desired_pv_sg_ready_level, 2);
  EXPECT_EQ(pass_with_surplus(controller, 2000, 0), 0.0);  // one above, one below: holds
  EXPECT_EQ(controller._desired_pv_sg_ready_level, 2);

  const double t = clock.monotonic();
  // 900 + 500 = 1400 reaches the threshold. The answer is meanSgr3 minus the pump's present power:
  // 1500 − 300 = 1200 W.
  EXPECT_EQ(pass_with_surplus(controller, 900, 900), 1200.0);  // 1400 / 1400 W: 2 -> 3, 1500 - 300 W
  EXPECT_EQ(controller._desired_pv_sg_ready_level, 3);
  EXPECT_EQ(controller._turn_high_time, t);
  EXPECT_EQ(controller._sg_ready_level_since, t);
  EXPECT_THAT(take_writes(), ElementsAre("Standard"));
  EXPECT_TRUE(logs.contains("DEBUG - Surplus 900 W → stepping up to SG-Ready 3."));
  EXPECT_TRUE(logs.contains("INFO - Surplus 900 W ≥ threshold 1400 W → heat pump high (SG-Ready 3)."));

  // The minimum on-time counts from the step up.
  update_devices();
  // Power is given back only above meanSgr2. At 300 W nothing is available.
  EXPECT_EQ(controller.available_power_for_system(), 0.0);  // 300 W at level 3: below meanSgr2
  clock.advance(200);
  EXPECT_EQ(pass_with_surplus(controller, 0, 0), 0.0);  // t+200: the step down waits
  EXPECT_EQ(controller._desired_pv_sg_ready_level, 3);
  EXPECT_FALSE(controller.request_switch_off());
  clock.advance(699);
  // The minimum on-time of 900 s is counted inclusively: at t+899 the pump cannot be switched
  // down, at t+900 it can.
  EXPECT_FALSE(controller.device_can_be_switched_down());  // t+899
  clock.advance(1);
  EXPECT_TRUE(controller.device_can_be_switched_down());  // t+900

  report("currentPower", 1600.0);
  logs.clear();
  // The step down answers meanSgr2 minus the present power: 500 − 1600 = −1100 W. The log rounds
  // 212.6 W to 213.
  EXPECT_EQ(pass_with_surplus(controller, 212.6, 0), -1100.0);  // t+900: 3 -> 2, 500 - 1600 W
  EXPECT_EQ(controller._desired_pv_sg_ready_level, 2);
  EXPECT_FALSE(controller._sg_ready_level_since);
  EXPECT_TRUE(logs.contains("INFO - Surplus 213 W below threshold, min runtime elapsed → heat pump to default "
                            "(SG-Ready 2)."));
  EXPECT_THAT(take_writes(), ElementsAre("Low"));  // the dwell of 600 s is over too
  EXPECT_FALSE(controller._turn_high_time);        // cleared by the pass at a wanted level of 2
}

TEST_F(SGReadyPvSurplusTest, FromFourBackToTwoTakesTwoWaits) {
  report("sgReadyStandard", "1.0");
  report("currentPower", 1800.0);
  auto& controller = build();
  // With maxElectricalPower 10, the level-4 threshold is 2100 W.
  EXPECT_EQ(controller._pv_surplus_threshold_high(), 2100.0);

  // 1600 + 500 = 2100 passes the 1400 W threshold. 1500 − 1800 is negative, so the answer is 0.0.
  EXPECT_EQ(pass_with_surplus(controller, 1600, 1600), 0.0);  // 2 -> 3 (1500 - 1800 W: 0.0)
  EXPECT_EQ(controller._desired_pv_sg_ready_level, 3);
  clock.advance(1);
  // 2100 W also meets the level-4 threshold. Stepping up waits for no minimum time, and the step
  // to 4 gives no power figure.
  EXPECT_EQ(pass_with_surplus(controller, 1600, 1600), 0.0);  // 3 -> 4 at once, no power figure
  EXPECT_EQ(controller._desired_pv_sg_ready_level, 4);
  EXPECT_THAT(take_writes(), ElementsAre("Standard", "High"));
  update_devices();
  // At level 4, the power given back is the pump's present power above meanSgr2: 1800 − 500 = 1300
  // W.
  EXPECT_EQ(controller.available_power_for_system(), 1300.0);  // 1800 - 500 W

  const double t = clock.monotonic();
  clock.advance(899);
  EXPECT_EQ(pass_with_surplus(controller, 0, 0), 0.0);
  EXPECT_EQ(controller._desired_pv_sg_ready_level, 4);
  clock.advance(1);
  EXPECT_EQ(pass_with_surplus(controller, 0, 0), 0.0);  // t+900: 4 -> 3
  EXPECT_EQ(controller._desired_pv_sg_ready_level, 3);
  EXPECT_EQ(controller._sg_ready_level_since, t + 900);
  clock.advance(899);
  EXPECT_EQ(pass_with_surplus(controller, 0, 0), 0.0);
  EXPECT_EQ(controller._desired_pv_sg_ready_level, 3);
  clock.advance(1);
  // Each step down waits its own 900 s: 4 → 3 at t+900, then 3 → 2 at t+1800. The last step
  // answers 500 − 1800 = −1300 W.
  EXPECT_EQ(pass_with_surplus(controller, 0, 0), -1300.0);  // t+1800: 3 -> 2, 500 - 1800 W
  EXPECT_THAT(take_writes(), ElementsAre("Standard", "Low"));
}

TEST_F(SGReadyPvSurplusTest, LevelFourThresholdAndVersion) {
  report("sgReadyStandard", "1.0");
  configure({{"maxElectricalPower", 1.0}});
  update_devices();
  auto& controller = build();
  // With maxElectricalPower 1, the level-4 threshold is 1000 W.
  EXPECT_EQ(controller._pv_surplus_threshold_high(), 1000.0);
  // 700 + 500 = 1200 W: below the level-3 threshold, above the level-4 one.
  EXPECT_EQ(controller._compute_target_level(700, 700), 4);

  report("sgReadyStandard", "1.1");
  update_devices();
  // At 1.1 the target never goes past 3, however large the surplus.
  EXPECT_EQ(controller._compute_target_level(5000, 5000), 3);
  controller._desired_pv_sg_ready_level = 4;  // left over from version 1.0
  controller._sg_ready_level_since.reset();
  controller.handle_shiftable_power_request(5000, 5000);
  // A level 4 left over from version 1.0 is brought down to 3 by the next surplus request, since
  // no minimum time is running.
  EXPECT_EQ(controller._desired_pv_sg_ready_level, 3);
}

TEST_F(SGReadyPvSurplusTest, ContractCalls) {
  report_level("Standard");
  report("currentPower", 1800.0);
  update_devices();
  auto& controller = build();
  // Power is given back only while the reported level is above 2 and the pump draws more than
  // meanSgr2: 1800 − 500 = 1300 W. At 300 W, or at Low, the figure is 0.
  EXPECT_EQ(controller.available_power_for_system(), 1300.0);
  report("currentPower", 300.0);
  update_devices();
  EXPECT_EQ(controller.available_power_for_system(), 0.0);
  report_level("Low");
  report("currentPower", 1800.0);
  update_devices();
  EXPECT_EQ(controller.available_power_for_system(), 0.0);
  EXPECT_FALSE(controller.device_can_be_switched_down());  // level 2: nothing to switch down

  controller._desired_pv_sg_ready_level = 3;
  LogCapture logs;
  // The fault state drops the wanted level to 2 at once and logs the time-sync error.
  controller.set_device_pv_surplus_fault_state();
  EXPECT_EQ(controller._desired_pv_sg_ready_level, 2);
  EXPECT_TRUE(logs.contains("ERROR ESORVEX0099 NTP is not connected. Setting heat pump SG-Ready levels to default to "
                            "avoid overloading the grid."));

  report_level("Standard");
  update_devices();
  controller._desired_pv_sg_ready_level = 3;
  controller._turn_high_time.reset();
  // Without a recorded turn-on time, the minimum on-time cannot be checked, so switching down is
  // refused.
  EXPECT_FALSE(controller.device_can_be_switched_down());  // no turn-on time
  controller._turn_high_time = clock.monotonic() - 900;
  // 900 s after turn-on, request_switch_off succeeds and wants 2.
  EXPECT_TRUE(controller.request_switch_off());
  EXPECT_EQ(controller._desired_pv_sg_ready_level, 2);
  EXPECT_TRUE(logs.contains("INFO - Turning heat pump to default (SG Ready 2 – switching to default)."));

  configure({{"optimizationMode", "OptimizationModeDynamicPricing"}});
  controller._desired_pv_sg_ready_level = 2;
  // In dynamic-pricing mode the surplus request answers 0.0 and changes nothing.
  EXPECT_EQ(controller.handle_shiftable_power_request(5000, 5000), 0.0);
  EXPECT_EQ(controller._desired_pv_sg_ready_level, 2);
  EXPECT_FALSE(controller._sg_ready_level_since);
}

TEST_F(SGReadyPvSurplusTest, DailyRunTimeCap) {
  auto& controller = build();  // durationMaxTotal 14400, durationMinAfterTurnOn 900
  struct Case {
    const char* name;
    double high_seconds;
    const char* reported;
    int target;
  };
  // A step up from 2 needs more run time left than the 900 s minimum on-time. 14400 − 13500 = 900
  // is not enough, but 14400 − 13499 = 901 is. A pump already high is kept at 3 until the cap is
  // fully used.
  const Case cases[] = {
      {"used up", 14400, "Standard", 2},
      {"less than one run left, pump at 2", 13500, "Low", 2},
      {"less than one run left, pump already high", 13500, "Standard", 3},
      {"one run left", 13499, "Low", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    report_level(c.reported);
    update_devices();
    controller._today_high_seconds = c.high_seconds;
    EXPECT_EQ(controller._compute_target_level(5000, 5000), c.target);
  }

  // The day's run time is used up while the pump runs high: down after the minimum time.
  report_level("Low");
  update_devices();
  controller._today_high_seconds = 0;
  controller._last_runtime_date.reset();
  pass_with_surplus(controller, 5000, 5000);
  controller._today_high_seconds = 14400;
  clock.advance(900);
  LogCapture logs;
  pass_with_surplus(controller, 5000, 5000);
  EXPECT_EQ(controller._desired_pv_sg_ready_level, 2);
  // Reaching the cap while at 3 sends the pump to 2, though still only after the 900 s minimum
  // on-time.
  EXPECT_TRUE(logs.contains("INFO - Max daily runtime reached → heat pump to default (SG-Ready 2)."));
}

TEST_F(SGReadyPvSurplusTest, RunTimeCountsTheReportedLevelPerLocalDate) {
  auto& controller = build();
  controller._desired_pv_sg_ready_level = 3;
  // Run time counts the reported level. The write takes effect at the next synchronisation, so
  // only the 0.6 s after it count.
  pass(controller);  // writes 3; the pump reports it from the next synchronisation
  clock.advance(0.6);
  pass(controller);
  EXPECT_NEAR(controller._today_high_seconds, 0.6, 1e-9);
  controller._desired_pv_sg_ready_level = 2;
  clock.advance(600);
  pass(controller);  // 600 s more at 3, then 2 written
  clock.advance(5);
  pass(controller);  // reported 2: no growth, but the time moves on
  // 0.6 + 600 s at 3. Once 2 is reported, the time moves on but the run time does not grow.
  EXPECT_NEAR(controller._today_high_seconds, 600.6, 1e-9);
  EXPECT_EQ(controller._last_update_ts, clock.monotonic());

  // A wall-clock step of 2 h adds no run time and ends no dwell.
  controller._desired_pv_sg_ready_level = 4;  // clamped to 3 at version 1.1; blocked by re-entry
  clock.step_wall(7200);
  // This pass writes nothing. The two writes below come from the passes before, because
  // take_writes was not called since then.
  pass(controller);
  EXPECT_THAT(take_writes(), ElementsAre("Standard", "Low"));
  // Run time follows the monotonic clock, so the 2 h wall-clock step adds nothing.
  EXPECT_NEAR(controller._today_high_seconds, 600.6, 1e-9);

  // Midnight: the new day starts at 0 and gets what reaches back into the old one.
  clock.advance(600);
  pass(controller);  // 3 again
  EXPECT_THAT(take_writes(), ElementsAre("Standard"));
  clock.advance(10);
  pass(controller);  // 10 s more at 3
  clock.set_time(kMidnight - 0.2);
  // The last pass before midnight adds its time to the old day.
  pass(controller);
  const double before_midnight = controller._today_high_seconds;
  EXPECT_GT(before_midnight, 600.6);
  clock.advance(0.5);
  pass(controller);
  // After midnight the count starts again at 0. The 0.5 s pass that reaches back over midnight
  // counts wholly to the new day.
  EXPECT_NEAR(controller._today_high_seconds, 0.5, 1e-9);
  EXPECT_EQ(controller._last_runtime_date, std::chrono::year_month_day(std::chrono::year{2025}, std::chrono::month{1},
                                                                        std::chrono::day{16}));
}

// ---------------------------------------------------------------------------------------
// Dynamic price

class SGReadyPriceTest : public SGReadyHPControllerTest {
 protected:
  void SetUp() override {
    SGReadyHPControllerTest::SetUp();
    // Absolute prices with a threshold of 25 ct/kWh.
    configure({{"optimizationMode", "OptimizationModeDynamicPricing"},
               {"priceThreshold", 25.0},
               {"relativePriceEnabled", false}});
  }
};

TEST_F(SGReadyPriceTest, ASlotDecidesTheLevelForAWhile) {
  LogCapture logs;
  auto& controller = build();
  EXPECT_TRUE(logs.contains("DEBUG - EMS not initialized yet, skipping controller update."));
  // Before the hub is initialised, the slot handler only logs and leaves level 2 with no expiry.
  new_price_slot(24.0);  // before the EMS is initialised: only the debug line
  EXPECT_EQ(controller._desired_dyn_sg_ready_level, 2);
  EXPECT_FALSE(controller._dyn_sg_ready_reset_at);
  ems().initialized = true;

  logs.clear();
  const double t = clock.monotonic();
  // A price below the threshold wants 3 for 1200 s, counted from the slot change.
  new_price_slot(24.99);  // cheap: 3 for 1200 s
  EXPECT_EQ(controller._desired_dyn_sg_ready_level, 3);
  EXPECT_EQ(controller._dyn_sg_ready_reset_at, t + 1200);
  EXPECT_TRUE(logs.contains("DEBUG - Updating heatpump SG-Ready level based on dynamic pricing..."));
  EXPECT_TRUE(logs.contains("DEBUG - Current deviation: -6.000000 %"));
  EXPECT_TRUE(logs.contains("DEBUG - Current price: 24.990000 ct/kWh"));
  EXPECT_TRUE(logs.contains("DEBUG - Price threshold: 25.0 ct/kWh"));
  EXPECT_TRUE(logs.contains("DEBUG - Current price 24.99 ct/kWh is below threshold 25.0 ct/kWh."));
  EXPECT_TRUE(logs.contains("INFO - Price below threshold: setting SG Ready 3 for 20 minutes."));
  controller.update();
  EXPECT_THAT(take_writes(), ElementsAre("Standard"));
  // In dynamic-pricing mode the surplus request is idle and gives nothing back.
  EXPECT_EQ(controller.handle_shiftable_power_request(9000, 9000), 0.0);  // the PV logic is idle

  clock.advance(1199.5);
  pass(controller);
  EXPECT_THAT(take_writes(), IsEmpty());
  clock.advance(0.5);
  // The expiry is inclusive. At exactly t+1200 the wanted level goes back to 2 and the expiry is
  // cleared.
  pass(controller);  // t+1200: expired
  EXPECT_THAT(take_writes(), ElementsAre("Low"));
  EXPECT_FALSE(controller._dyn_sg_ready_reset_at);

  // Two cheap slots 900 s apart keep 3 until 1200 s after the second.
  clock.advance(600);
  const double t2 = clock.monotonic();
  new_price_slot(20.0);
  controller.update();
  clock.advance(900);
  new_price_slot(20.0);
  // A second cheap slot moves the expiry to 1200 s after itself: 900 + 1200 = t2+2100.
  EXPECT_EQ(controller._dyn_sg_ready_reset_at, t2 + 2100);
  controller.update();
  clock.advance(300);
  pass(controller);  // t2+1200: still 3
  clock.advance(899);
  pass(controller);
  // Both cheap slots produce only one Standard, because the pump already reports it when the
  // second one arrives.
  EXPECT_THAT(take_writes(), ElementsAre("Standard"));
  clock.advance(1);
  pass(controller);  // t2+2100
  EXPECT_THAT(take_writes(), ElementsAre("Low"));

  // A price equal to the threshold is above it: 2 for 900 s.
  logs.clear();
  new_price_slot(25.0);
  EXPECT_EQ(controller._desired_dyn_sg_ready_level, 2);
  // A price equal to the threshold counts as above it and holds 2 for 900 s.
  EXPECT_EQ(controller._dyn_sg_ready_reset_at, clock.monotonic() + 900);
  EXPECT_TRUE(logs.contains("DEBUG - Current price 25.0 ct/kWh is above threshold 25.0 ct/kWh."));
  EXPECT_TRUE(logs.contains("INFO - Price above threshold: keeping SG Ready 2 (default) for 15 minutes."));
  clock.advance(900);
  pass(controller);
  EXPECT_FALSE(controller._dyn_sg_ready_reset_at);
  EXPECT_EQ(controller._desired_dyn_sg_ready_level, 2);
}

TEST_F(SGReadyPriceTest, RelativeThresholdComparesTheDeviation) {
  configure({{"relativePriceEnabled", true}, {"priceThreshold", -10.0}});
  auto& controller = build();
  ems().initialized = true;
  LogCapture logs;
  // With relative prices, only the deviation is compared. −15 % < −10 % wants 3 despite 99 ct/kWh.
  new_price_slot(99.0, -15);
  EXPECT_EQ(controller._desired_dyn_sg_ready_level, 3);
  EXPECT_TRUE(logs.contains("DEBUG - Price threshold: -10.0 %"));
  EXPECT_TRUE(logs.contains("DEBUG - Current deviation -15 % is below threshold -10.0 %."));
  // A deviation equal to the threshold is not below it, so 1 ct/kWh still wants 2.
  new_price_slot(1.0, -10);
  EXPECT_EQ(controller._desired_dyn_sg_ready_level, 2);
  EXPECT_TRUE(logs.contains("DEBUG - Current deviation -10 % is above threshold -10.0 %."));
  EXPECT_FALSE(controller.is_under_dyn_pricing_threshold());
}

TEST_F(SGReadyPriceTest, AModeChangedAtRunTimeActsAtTheNextSlot) {
  configure({{"optimizationMode", "OptimizationModePVSurplus"}});
  auto& controller = build();
  ems().initialized = true;
  // The handler stays connected in PV-surplus mode but acts only in dynamic-pricing mode.
  new_price_slot(10.0);  // PV surplus: the receiver does nothing
  EXPECT_EQ(controller._desired_dyn_sg_ready_level, 2);
  EXPECT_FALSE(controller._dyn_sg_ready_reset_at);

  configure({{"optimizationMode", "OptimizationModeDynamicPricing"}});
  // After the mode change, a pass alone writes nothing. The level changes only at the next slot.
  pass(controller);
  EXPECT_THAT(take_writes(), IsEmpty());
  new_price_slot(10.0);
  EXPECT_EQ(controller._desired_dyn_sg_ready_level, 3);
  controller.update();
  EXPECT_THAT(take_writes(), ElementsAre("Standard"));
}

TEST_F(SGReadyPriceTest, WithoutAPricingDeviceTheControllerWantsLevel2) {
  // An empty pricing section leaves the hub without a pricing device. The controller warns and
  // errs at construction.
  household().set_section("dynamicElectricPricingConfigurations", Json::array());
  ems().veltrano_config().update_dyn_e_pricing_config();
  LogCapture logs;
  auto& controller = build();
  EXPECT_TRUE(logs.contains("WARNING WSORVEX0061 No dynamic electricity pricing thing available."));
  EXPECT_TRUE(logs.contains("ERROR ESORVEX0102 Dynamic pricing device required for OptimizationModeDynamicPricing"));
  ems().initialized = true;
  logs.clear();
  new_price_slot(10.0);
  EXPECT_TRUE(logs.contains("WARNING WSORVEX0066 No dynamic pricing available, skipping update."));
  EXPECT_EQ(controller._desired_dyn_sg_ready_level, 2);
  EXPECT_FALSE(controller._dyn_sg_ready_reset_at);
  // Asking for the threshold comparison without a device raises AssertionError.
  EXPECT_THROW(controller.is_under_dyn_pricing_threshold(), AssertionError);
  pass(controller);
  EXPECT_THAT(take_writes(), IsEmpty());  // the pump reports Low already
  // The clean-up asks again and warns again, and still lets go of the price signal.
  logs.clear();
  controller.cleanup();
  // Clean-up looks for the device again and warns exactly once more.
  EXPECT_EQ(logs.count("WARNING WSORVEX0061 No dynamic electricity pricing thing available."), 1u);
  EXPECT_FALSE(signals::signal("currentSlot_changed").is_connected({&controller, "_on_price_slot_changed"}));
}

// ---------------------------------------------------------------------------------------
// Bad configuration values

TEST_F(SGReadyHPControllerTest, NullsWithAMeaningOfTheirOwn) {
  // A null meanSgr2 adds nothing to the surplus, and a null meanSgr3 gives no power figure.
  // Neither counts as an error.
  configure({{"pvSurplusThreshold", 1400.0}, {"meanSgr2", nullptr}, {"meanSgr3", nullptr}});
  report("currentPower", 1800.0);
  update_devices();
  auto& controller = build();
  LogCapture logs;
  // meanSgr2 null: no raise, and no power figure.
  EXPECT_EQ(pass_with_surplus(controller, 1399, 1400), 0.0);
  EXPECT_EQ(controller._desired_pv_sg_ready_level, 2);
  // 1400 W alone reaches the threshold.
  EXPECT_EQ(pass_with_surplus(controller, 1400, 1400), 0.0);  // meanSgr3 null: 0.0
  EXPECT_EQ(controller._desired_pv_sg_ready_level, 3);
  update_devices();
  EXPECT_EQ(controller.available_power_for_system(), 0.0);
  clock.advance(900);
  EXPECT_EQ(pass_with_surplus(controller, 0, 0), 0.0);
  EXPECT_EQ(controller._desired_pv_sg_ready_level, 2);
  EXPECT_FALSE(logs.contains(" ERROR "));

  // priceThreshold null: error 59 at the slot change, and 2 for 900 s.
  configure({{"optimizationMode", "OptimizationModeDynamicPricing"}, {"priceThreshold", nullptr}});
  ems().initialized = true;
  controller._desired_dyn_sg_ready_level = 3;
  // A null price threshold logs an error at the slot change. It replaces the planted 3 with 2 for
  // 900 s.
  new_price_slot(1.0);
  EXPECT_TRUE(logs.contains("ERROR ESORVEX0059 Price threshold not found in heating config."));
  EXPECT_TRUE(logs.contains("DEBUG - Price threshold: None ct/kWh"));
  EXPECT_EQ(controller._desired_dyn_sg_ready_level, 2);
  EXPECT_EQ(controller._dyn_sg_ready_reset_at, clock.monotonic() + 900);
  EXPECT_FALSE(controller.is_under_dyn_pricing_threshold());
}

TEST_F(SGReadyHPControllerTest, AnUnknownModeActsAsOffWithOneErrorPerText) {
  auto& controller = build();
  report_level("Standard");
  LogCapture logs;
  // An unknown mode text acts as Off.
  configure({{"optimizationMode", "OptimizationModeTurbo"}});
  for (int i = 0; i < 3; ++i) {
    pass(controller);
    controller.handle_shiftable_power_request(9000, 9000);
    clock.advance(1);
  }
  const std::string error = "ERROR ESORVEX0102 Heat pump " + ids().heat_pump +
                            ": unknown optimizationMode 'OptimizationModeTurbo'; acting as OptimizationModeOff.";
  // Three passes and surplus requests produce a single error for the same text, and Low is written
  // once.
  EXPECT_EQ(count_lines(logs, error), 1);
  EXPECT_FALSE(controller.enabled);
  EXPECT_EQ(controller.is_optimization_enabled(), false);
  EXPECT_FALSE(controller.is_pv_optimization_enabled());
  EXPECT_THAT(take_writes(), ElementsAre("Low"));

  configure({{"optimizationMode", "Boost"}});
  pass(controller);
  pass(controller);
  // A different unknown text gets its own single error.
  EXPECT_EQ(count_lines(logs, "unknown optimizationMode 'Boost'"), 1);
}

TEST_F(SGReadyHPControllerTest, OtherNullsUseTheDefaultWithOneError) {
  struct Case {
    const char* key;
    const char* default_text;
  };
  const Case cases[] = {
      {"pvSurplusThreshold", "1400.0"}, {"maxElectricalPower", "10.0"}, {"durationMinAfterTurnOn", "900"},
      {"durationMaxTotal", "14400"},    {"durationMinDwell", "600"},    {"relativePriceEnabled", "false"},
  };
  // Version 1.0, so level 4 can be checked against the default maxElectricalPower.
  report("sgReadyStandard", "1.0");
  update_devices();
  ems().initialized = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The demo's entry, with the other figures set so that only the default of this key
    // decides: the dwell and on-time checks below hold with the defaults only.
    Json fields = {{"optimizationMode", "OptimizationModePVSurplus"},
                   {"pvSurplusThreshold", 1400.0},
                   {"maxElectricalPower", 10.0},
                   {"meanSgr2", 500.0},
                   {"durationMinAfterTurnOn", 900},
                   {"durationMaxTotal", 14400},
                   {"durationMinDwell", 600},
                   {"priceThreshold", 25.0},
                   {"relativePriceEnabled", false}};
    // Only this row's key is null. Every other figure is set to the value its own default would
    // give.
    fields[c.key] = nullptr;
    configure(fields);
    report_level("Low");
    update_devices();
    LogCapture logs;
    {
      SGReadyHPController controller(hp(), ems());
      std::vector<double> answers;
      for (int i = 0; i < 3; ++i) {
        // 1100 + 500 W reach the default threshold 1400 W, not 2100 W.
        answers.push_back(pass_with_surplus(controller, 1100, 1100));
        EXPECT_EQ(controller._desired_pv_sg_ready_level, 3);
        EXPECT_FALSE(controller.device_can_be_switched_down());  // 900 s not over
        // 1600 + 500 = 2100 W reaches the level-4 threshold that the default maxElectricalPower of
        // 10 gives.
        EXPECT_EQ(controller._compute_target_level(1600, 1600), 4);
        clock.advance(1);
      }
      EXPECT_THAT(answers, ElementsAre(1800.0 - 450.0, 0.0, 0.0));  // the demo's meanSgr3 and power
      controller._desired_pv_sg_ready_level = 2;
      pass(controller);  // the dwell of 600 s holds 3
      configure({{"optimizationMode", "OptimizationModeDynamicPricing"}});
      new_price_slot(24.0);  // absolute price below 25: 3
      EXPECT_EQ(controller._desired_dyn_sg_ready_level, 3);
      clock.advance(900);
      pass(controller);
    }
    // Each null key is reported once with its default, over the constructor, three passes and a
    // price slot.
    EXPECT_EQ(count_lines(logs, fmt::format("'heatingConfigurations' entry '{}': key '{}' holds no value; using its "
                                            "default {}",
                                            ids().heat_pump, c.key, c.default_text)),
              1);
    // That report is the only error line.
    EXPECT_EQ(count_lines(logs, " ERROR "), 1);
    // The row writes only Standard. The later wish for 2 is held by the dwell, and the price slot
    // wants 3, which the pump already reports.
    EXPECT_THAT(take_writes(), ElementsAre("Standard"));
    // Puts the pump back at Low and clears the books for the next key.
    report_level("Low");
    update_devices();
    household().clear_logs();
  }
}

}  // namespace
}  // namespace sorvex::controllers
