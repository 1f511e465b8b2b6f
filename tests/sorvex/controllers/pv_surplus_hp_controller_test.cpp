// The controller of heat pumps that take the PV surplus as a figure ("pvsurplusheatpump"),
// on two such pumps added to the demo household: one that also takes the grid operator's
// consumption limit ("limitableconsumer"), one that does not.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sorvex/controllers/heat_pump_controller.h"
#include "support/ems_fixture.h"
#include "support/error_text.h"
#include "support/log_capture.h"

namespace sorvex::controllers {
namespace {

using sorvex::testing::error_text;
using sorvex::testing::LogCapture;
using Json = nlohmann::ordered_json;
using Actions = std::vector<std::pair<std::string, Json>>;

// Logger prefix the controller's messages carry; the level and text follow it.
constexpr const char* kLogger = "sorvex.controllers.base_controller.PVSurplusHPController ";
// Thing ids of the two added pumps; add_pump reuses the characters after the 24th in the ids it
// derives for their state types and thing class.
constexpr const char* kLimitablePump = "5a1e0000-0000-4000-8000-000000000001";
constexpr const char* kPlainPump = "5a1e0000-0000-4000-8000-000000000002";

class PVSurplusHPControllerTest : public sorvex::testing::EmsHousehold {
 protected:
  void SetUp() override {
    EmsHousehold::SetUp();
    // The registry learns the thing classes when it is built: the pumps and their heating
    // entries come first, then the EMS of the test.
    add_pump(kLimitablePump, "pvSurplusHeatPumpLpc", {"pvsurplusheatpump", "heatpump", "limitableconsumer"}, true);
    add_pump(kPlainPump, "pvSurplusHeatPump", {"pvsurplusheatpump", "heatpump"}, false);
    // The base fixture's EMS is dropped and a new one is built and given the demo devices, so the
    // device manager also holds both added pumps.
    reset_ems();
    ems_ = make_ems();
    register_demo_devices(*ems_);
    update_devices();
    household().clear_logs();
  }
  void TearDown() override {
    // Releases this EMS before the base fixture's own teardown runs.
    ems_.reset();
    EmsHousehold::TearDown();
  }

  // Shadows the base fixture's accessors, so helpers and tests reach the EMS built in SetUp.
  EMS& ems() { return *ems_; }
  void update_devices() { ems_->device_manager().update_devices(); }

  // A thing class with the states of a PV-surplus pump (the LPC states only with `lpc`), a
  // thing of it and its heating entry (a copy of the demo pump's, in mode PV surplus).
  void add_pump(const std::string& id, const std::string& class_name, const std::vector<std::string>& interfaces,
                bool lpc) {
    const std::string prefix = id.substr(0, 24);
    const std::string suffix = id.substr(24);
    struct StateSpec {
      const char* name;
      const char* type;
      Json value;
      bool range;
    };
    // Every pump reports 800 W and a surplus of 0; with lpc it also gets the LPC switch, a limit
    // state ranged 0..4200 (which later caps a 5000 W request) and controllableLocalSystem.
    std::vector<StateSpec> specs = {{"currentPower", "Double", 800.0, false}, {"actualPvSurplus", "Double", 0.0, false}};
    if (lpc) {
      specs.push_back({"activateLpc", "Bool", false, false});
      specs.push_back({"powerLimitConsumer", "Double", 0.0, true});
      specs.push_back({"controllableLocalSystem", "Bool", false, false});
    }
    Json state_types = Json::array();
    Json states = Json::array();
    int index = 0;
    for (const auto& spec : specs) {
      // The index digit and the id's suffix keep each state type id distinct within a pump and
      // between the two pumps: index 1 gives "57a7e000-0000-4000-8100-" followed by the suffix.
      const std::string type_id = "57a7e000-0000-4000-8" + std::to_string(index) + "00-" + suffix;
      Json type{{"id", type_id}, {"name", spec.name}, {"type", spec.type}, {"defaultValue", spec.value}};
      Json state{{"stateTypeId", type_id}, {"value", spec.value}, {"filter", "StateValueFilterNone"}};
      if (spec.range) {
        type["minValue"] = state["minValue"] = 0.0;
        type["maxValue"] = state["maxValue"] = 4200.0;
      }
      state_types.push_back(type);
      states.push_back(state);
      ++index;
    }
    const std::string class_id = "c1a55000-0000-4000-8000-" + suffix;
    household().add_thing(Json{{"id", id}, {"thingClassId", class_id}, {"name", class_name}, {"states", states}},
                          Json{{"id", class_id},
                               {"name", class_name},
                               {"interfaces", interfaces},
                               {"stateTypes", state_types}});
    // Copies the first heating entry, points it at the new pump and sets mode PV surplus with
    // controllableLocalSystem true; the demo's own entry stays unchanged.
    Json section = *household().section("heatingConfigurations");
    Json entry = section.at(0);
    entry["heatPumpThingId"] = id;
    entry["optimizationMode"] = "OptimizationModePVSurplus";
    entry["controllableLocalSystem"] = true;
    section.push_back(entry);
    household().set_section("heatingConfigurations", section);
  }

  devices::HeatPump& pump(const std::string& id) {
    return static_cast<devices::HeatPump&>(*ems().device_manager().get_device_by_id(id));
  }
  PVSurplusHPController& build(const std::string& id) {
    // The factory picks the class from the pump's interfaces; both added pumps list
    // pvsurplusheatpump without smartgridheatpump, so the cast to PVSurplusHPController holds for
    // them.
    auto* controller = ems().add_controller(pump(id), HPController::hp_controller_class_factory(pump(id)));
    EXPECT_NE(controller, nullptr);
    return *static_cast<PVSurplusHPController*>(controller);
  }

  // Sets fields of a pump's heating entry (a null Json sends null) and lets the handler read it.
  void configure(const std::string& id, const Json& fields) {
    Json section = *household().section("heatingConfigurations");
    for (auto& entry : section) {
      // Only the entries whose heatPumpThingId matches are changed; the others are written back as
      // they were.
      if (entry.at("heatPumpThingId") != id) continue;
      for (const auto& [key, value] : fields.items()) entry[key] = value;
    }
    household().set_section("heatingConfigurations", section);
    ems().veltrano_config().update_heating_configs();
  }

  // One loop pass: synchronisation, the offer of the power flow manager (when given), the
  // control pass.
  void pass(PVSurplusHPController& controller, std::optional<double> offered_now = std::nullopt) {
    update_devices();
    if (offered_now) {
      // The offer returns 0, and it is the second argument that the next pass writes as the
      // surplus; the first is 150 W higher, so an offer of 650 goes in as 800 and 650.
      EXPECT_EQ(controller.handle_shiftable_power_request(*offered_now + 150.0, *offered_now), 0.0);
    }
    controller.update();
  }

  // (state, value) of every action on `id` since the last call; then clears the books.
  Actions take_actions(const std::string& id) {
    Actions out;
    for (const auto& action : actions()) {
      if (action.thing_id == id) out.emplace_back(action.state_name, action.value);
    }
    household().clear_logs();
    return out;
  }

  std::unique_ptr<EMS> ems_;
};

TEST_F(PVSurplusHPControllerTest, TheFactoryChoosesItForPumpsThatTakeASurplusFigure) {
  struct Case {
    std::vector<std::string> interfaces;
    bool pv_surplus;  // else SG-Ready
  };
  // pvsurplusheatpump alone or with heatpump and limitableconsumer selects the PV-surplus class,
  // while adding smartgridheatpump switches the choice to SG-Ready.
  const Case cases[] = {{{"pvsurplusheatpump"}, true},
                        {{"heatpump", "pvsurplusheatpump", "limitableconsumer"}, true},
                        {{"pvsurplusheatpump", "smartgridheatpump"}, false}};
  auto& device = pump(kPlainPump);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.interfaces));
    device.interfaces = c.interfaces;
    auto controller = HPController::hp_controller_class_factory(device)(device, ems());
    EXPECT_EQ(dynamic_cast<PVSurplusHPController*>(controller.get()) != nullptr, c.pv_surplus);
    EXPECT_EQ(dynamic_cast<SGReadyHPController*>(controller.get()) != nullptr, !c.pv_surplus);
  }
  // Puts the plain pump's interfaces back to a PV-surplus list before the final check.
  device.interfaces = {"pvsurplusheatpump"};
  auto controller = HPController::hp_controller_class_factory(device)(device, ems());
  EXPECT_EQ(controller->log.name(), "sorvex.controllers.base_controller.PVSurplusHPController");

  auto& battery = *ems().get_battery();
  EXPECT_THROW(PVSurplusHPController(battery, ems()), TypeError);
  EXPECT_EQ(error_text([&] { PVSurplusHPController(battery, ems()); }), "Device is not of class HeatPump.");
  EXPECT_EQ(battery.controller, nullptr);
}

TEST_F(PVSurplusHPControllerTest, AlwaysTakesPartAndGivesNothingBack) {
  auto& controller = build(kLimitablePump);
  // Even in mode off: the pump decides for itself.
  configure(kLimitablePump, {{"optimizationMode", "OptimizationModeOff"}});
  EXPECT_EQ(controller._pv_surplus, 0.0);
  EXPECT_EQ(controller.is_optimization_enabled(), true);
  EXPECT_TRUE(controller.is_pv_optimization_enabled());
  EXPECT_EQ(controller.available_power_for_system(), 0.0);
  EXPECT_TRUE(controller.device_can_be_switched_down());
  EXPECT_TRUE(controller.request_switch_off());
  EXPECT_EQ(controller.current_power(), 800.0);
  pass(controller, 650.0);
  // Only the first write is checked; it is the offered surplus of 650 W.
  EXPECT_EQ(take_actions(kLimitablePump).front(), (std::pair<std::string, Json>{"actualPvSurplus", 650.0}));
  // The clean-up leaves the pump as it is.
  controller.cleanup();
  EXPECT_THAT(take_actions(kLimitablePump), ::testing::IsEmpty());
}

TEST_F(PVSurplusHPControllerTest, ThePresentSurplusReachesThePumpOnEveryPass) {
  auto& controller = build(kPlainPump);
  struct Step {
    const char* cause;
    std::optional<double> offered_now;  // none: no offer (dead time)
    bool fault;                         // the grid meter gives no power before the pass
    double written;
  };
  // A fault writes -500 W, which stays until the next offer replaces it, and a fault raised after
  // an offer in the same pass overrides that offer. A pass without an offer repeats the last
  // figure.
  const Step steps[] = {
      {"650 W offered (mean 800 W)", 650.0, false, 650.0},
      {"no offer: the same figure again", std::nullopt, false, 650.0},
      {"grid import is handed on as it is", -320.5, false, -320.5},
      {"meter fault: no surplus", std::nullopt, true, -500.0},
      {"the fault figure stays until the next offer", std::nullopt, false, -500.0},
      {"the next offer replaces it", 200.0, false, 200.0},
      {"a fault after an offer in the same pass wins", 900.0, true, -500.0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.cause);
    LogCapture logs;
    update_devices();
    if (step.offered_now) {
      EXPECT_EQ(controller.handle_shiftable_power_request(*step.offered_now + 150.0, *step.offered_now), 0.0);
    }
    if (step.fault) controller.set_device_pv_surplus_fault_state();
    controller.update();
    // Exactly one write per pass, the surplus, even when the value is unchanged.
    EXPECT_EQ(take_actions(kPlainPump), (Actions{{"actualPvSurplus", step.written}}));
    EXPECT_EQ(logs.contains(std::string(kLogger) + "ERROR ESORVEX0098 NTP is not connected. Setting heat pump PV "
                                                   "surplus to -500.0 W to avoid overloading the grid."),
              step.fault);
    EXPECT_TRUE(logs.contains(std::string(kLogger) + "DEBUG - PV Surplus heatpump controller for HeatPump " +
                              kPlainPump + " updating..."));
  }
}

TEST_F(PVSurplusHPControllerTest, TheConsumptionLimitIsPassedOnToALimitablePump) {
  auto& controller = build(kLimitablePump);
  auto& device = pump(kLimitablePump);
  struct Step {
    const char* cause;
    std::optional<double> limit;
    Actions written;  // after actualPvSurplus
    std::vector<std::string> lines;
  };
  const std::string debug = std::string(kLogger) + "DEBUG - ";
  // The first limit also writes controllableLocalSystem from the configuration. After that, only
  // changes are written: the same 4200 writes nothing, 2500 writes the value alone, and 5000 is
  // capped at the state's maximum of 4200. Clearing the limit writes only activateLpc false.
  const Step steps[] = {
      {"limit 4200 W: controllable local system from the configuration, LPC on, the limit",
       4200.0,
       {{"controllableLocalSystem", true}, {"activateLpc", true}, {"powerLimitConsumer", 4200.0}},
       {debug + "Setting powerlimit to max allowed value 4200.0 due to LPC."}},
      {"the same limit again: nothing changed, nothing written", 4200.0, {}, {}},
      {"a lower limit", 2500.0, {{"powerLimitConsumer", 2500.0}}, {}},
      {"5000 W: capped at the state's maximum",
       5000.0,
       {{"powerLimitConsumer", 4200.0}},
       {"sorvex.devices.heat_pump WARNING WSORVEX0006 Requested power limit 5000.0 exceeds maxValue 4200.0. Capping "
        "to maxValue."}},
      {"cleared: LPC off, the limit value stays", std::nullopt, {{"activateLpc", false}}, {}},
      {"still cleared", std::nullopt, {}, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.cause);
    device.lpc_heating_power_limit = step.limit;
    LogCapture logs;
    pass(controller, 100.0);
    Actions expected{{"actualPvSurplus", 100.0}};
    expected.insert(expected.end(), step.written.begin(), step.written.end());
    EXPECT_EQ(take_actions(kLimitablePump), expected);
    for (const auto& line : step.lines) EXPECT_TRUE(logs.contains(line)) << line;
  }
  // The last limit written, 4200, remains on the pump after LPC is switched off.
  EXPECT_EQ(household().state_value(kLimitablePump, "powerLimitConsumer"), 4200.0);

  // The configuration's controllableLocalSystem follows at the next pass.
  configure(kLimitablePump, {{"controllableLocalSystem", false}});
  // A pass with no offer still writes the last surplus of 100, followed by the new setting.
  pass(controller);
  EXPECT_EQ(take_actions(kLimitablePump), (Actions{{"actualPvSurplus", 100.0}, {"controllableLocalSystem", false}}));
}

TEST_F(PVSurplusHPControllerTest, APumpWithoutLimitableConsumerGetsOnlyTheSurplus) {
  auto& controller = build(kPlainPump);
  // The limit is set on the device but ignored, because the pump lacks limitableconsumer.
  pump(kPlainPump).lpc_heating_power_limit = 3000.0;
  LogCapture logs;
  pass(controller, 750.0);
  pass(controller);
  // The second pass has no offer and repeats 750.
  EXPECT_EQ(take_actions(kPlainPump), (Actions{{"actualPvSurplus", 750.0}, {"actualPvSurplus", 750.0}}));
  EXPECT_FALSE(logs.contains("due to LPC"));
  EXPECT_FALSE(logs.contains("cotrollableLocalSystem"));
}

TEST_F(PVSurplusHPControllerTest, BadInputReachesTheCallerOrTakesTheDefault) {
  // A null controllableLocalSystem: its default, false, with one ERROR per run.
  auto& controller = build(kLimitablePump);
  // The pump reports true, so the default false from the null entry is written once and not
  // repeated on the second pass; the ERROR likewise appears once in the two passes.
  household().set_state(kLimitablePump, "controllableLocalSystem", true);
  configure(kLimitablePump, {{"controllableLocalSystem", nullptr}});
  LogCapture logs;
  pass(controller, 10.0);
  pass(controller, 10.0);
  EXPECT_EQ(take_actions(kLimitablePump), (Actions{{"actualPvSurplus", 10.0},
                                                   {"controllableLocalSystem", false},
                                                   {"actualPvSurplus", 10.0}}));
  auto lines = logs.lines();
  const std::string error = std::string("'heatingConfigurations' entry '") + kLimitablePump +
                            "': key 'controllableLocalSystem' holds no value; using its default false";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find(error) != std::string::npos; }),
            1);

  // A pump whose entry is gone: the configuration read fails at the next pass.
  Json section = *household().section("heatingConfigurations");
  // Removes the pump's entry, so its configuration read raises KeyError at the next pass.
  section.erase(std::remove_if(section.begin(), section.end(),
                               [](const Json& e) { return e.at("heatPumpThingId") == kLimitablePump; }),
                section.end());
  household().set_section("heatingConfigurations", section);
  ems().veltrano_config().update_heating_configs();
  EXPECT_THROW(pass(controller), KeyError);

  // A pump without actualPvSurplus (the demo's SG-Ready pump): the device's setter fails.
  PVSurplusHPController sg_ready(pump(ids().heat_pump), ems());
  EXPECT_THROW(sg_ready.update(), AssertionError);
}

}  // namespace
}  // namespace sorvex::controllers
