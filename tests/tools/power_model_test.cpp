// The stand-in's power balance: device rules, the battery and the export limit solved at
// the meter, energy over time, bad input, and a closed loop through the real client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "sorvex/datetime.h"
#include "sorvex/nymea_plugin_interface/json_rpc_link.h"
#include "support/error_text.h"
#include "support/standin_fixture.h"

namespace nymea_standin {
namespace {

using ::testing::HasSubstr;
using sorvex::testing::DemoHouseholdIds;
using sorvex::testing::error_text;
using sorvex::testing::RunningStandin;

std::string model_path() { return sorvex::testing::demo_household_model_path(); }

// The demo household with its model, read from the scenario file.
Json model_scenario() {
  // Only the "powerModel" section is taken from the model file; everything else comes from the
  // plain demo household.
  auto base = Json::parse(std::ifstream(sorvex::testing::demo_household_path()));
  auto model = Json::parse(std::ifstream(model_path()));
  base["powerModel"] = model["powerModel"];
  return base;
}

double number(const Json& j) { return j.get<double>(); }

// Public members: the case tables below reach them through lambdas.
class PowerModelTest : public ::testing::Test {
 public:
  void SetUp() override { reload(model_scenario()); }
  // The ids are looked up again on each reload because they are read from the new household.
  void reload(const Json& scenario) {
    household_ = std::make_shared<Household>(scenario);
    ids_ = sorvex::testing::demo_household_ids(*household_);
  }
  // A state as the daemon would write it: through ExecuteAction, with its range check.
  void act(const std::string& thing, const std::string& state, const Json& value) {
    // ASSERT inside a void helper ends only this helper, not the test. The test's own EXPECTs
    // still run after a failed action.
    auto type = household_->state_type_id(thing, state);
    ASSERT_EQ(household_->execute_action(thing, type, Json::array({Json{{"paramTypeId", type}, {"value", value}}})),
              "ThingErrorNoError")
        << state;
  }
  double power(const std::string& thing) { return number(household_->state_value(thing, "currentPower")); }
  // Positive means import from the grid and negative means export: a 5900 W surplus reads as
  // -5900.
  double meter() { return power(ids_.grid_meter); }
  // Nothing but the base load and the two inverters: the heat pump off, the car not charging.
  void quiet_house() {
    act(ids_.heat_pump, "sgReadyMode", "Off");
    act(ids_.charge_point, "power", false);
  }

  std::shared_ptr<Household> household_;
  DemoHouseholdIds ids_;
};

TEST_F(PowerModelTest, EachDeviceDrawsByItsOwnRule) {
  struct Case {
    const char* name;
    std::function<void(PowerModelTest&)> change;
    std::function<std::string(const DemoHouseholdIds&)> thing;
    double power;
  };
  // Each case gives a function of the ids rather than an id, because `reload` replaces `ids_`
  // before the change runs.
  auto pv1 = [](const DemoHouseholdIds& i) { return i.pv1; };
  auto heat_pump = [](const DemoHouseholdIds& i) { return i.heat_pump; };
  auto rod = [](const DemoHouseholdIds& i) { return i.heating_rod; };
  auto sw = [](const DemoHouseholdIds& i) { return i.switch_; };
  auto cp = [](const DemoHouseholdIds& i) { return i.charge_point; };
  // Charge point expectations are per phase at 230 V: 16 A on three phases is 11040 W, and on one
  // phase 3680 W. Producers read as negative power.
  const std::vector<Case> cases = {
      {"heat pump at its level", [](auto& t) { t.act(t.ids_.heat_pump, "sgReadyMode", "High"); }, heat_pump, 3000},
      {"heat pump off", [](auto& t) { t.act(t.ids_.heat_pump, "sgReadyMode", "Off"); }, heat_pump, 0},
      {"heat pump capped while its consumption limit is on",
       [](auto& t) {
         // "High" alone draws 3000 W; the active consumption limit of 2000 W caps it.
         t.act(t.ids_.heat_pump, "sgReadyMode", "High");
         t.act(t.ids_.heat_pump, "powerLimitConsumer", 2000.0);
         t.act(t.ids_.heat_pump, "activateLpc", true);
       },
       heat_pump, 2000},
      {"heat pump limit set but not active",
       [](auto& t) {
         // "Standard" draws 1500 W, and the 1000 W limit has no effect because activateLpc is not
         // set.
         t.act(t.ids_.heat_pump, "sgReadyMode", "Standard");
         t.act(t.ids_.heat_pump, "powerLimitConsumer", 1000.0);
       },
       heat_pump, 1500},
      {"heating rod at its set-point under external control",
       [](auto& t) {
         t.act(t.ids_.heating_rod, "powerSetpointConsumer", 2500);
         t.act(t.ids_.heating_rod, "activateControlConsumer", true);
       },
       rod, 2500},
      {"heating rod by its thermostat",
       [](auto& t) {
         t.act(t.ids_.heating_rod, "powerSetpointConsumer", 2500);
         // A thermostat input, with no external control active, decides the rod's draw over its
         // set-point.
         t.household_->set_model_input(t.ids_.heating_rod, Json{{"thermostatPower", 800}});
       },
       rod, 800},
      {"heating rod set-point beyond its maximum is clamped",
       [](auto& t) {
         // set_state skips the action's range check, so a 5000 W set-point can be stored. The
         // model then clamps it to the rod's 3000 W maximum.
         t.household_->set_state(t.ids_.heating_rod, "powerSetpointConsumer", 5000);
         t.act(t.ids_.heating_rod, "activateControlConsumer", true);
       },
       rod, 3000},
      {"switch on draws its rating", [](auto& t) { t.act(t.ids_.switch_, "power", true); }, sw, 1200},
      {"switch off", [](auto& t) { t.act(t.ids_.switch_, "power", false); }, sw, 0},
      {"charge point on three phases", [](auto& t) { t.act(t.ids_.charge_point, "maxChargingCurrent", 16); }, cp,
       16 * 3 * 230},
      {"charge point follows the desired phase count",
       [](auto& t) { t.act(t.ids_.charge_point, "desiredPhaseCount", 1); }, cp, 16 * 230},
      {"charge point switched off", [](auto& t) { t.act(t.ids_.charge_point, "power", false); }, cp, 0},
      {"charge point without a car plugged in",
       [](auto& t) { t.household_->set_state(t.ids_.charge_point, "pluggedIn", false); }, cp, 0},
      {"charge point with a full car", [](auto& t) { t.act(t.ids_.car, "batteryLevel", 100); }, cp, 0},
      {"inverter at its available power", [](auto&) {}, pv1, -4200},
      {"inverter capped by its production limit",
       [](auto& t) {
         t.act(t.ids_.pv1, "powerLimitProducer", 3000.0);
         t.act(t.ids_.pv1, "activateLpp", true);
       },
       pv1, -3000},
      {"inverter with a production limit above what it has",
       [](auto& t) {
         // A production limit only lowers output: 6000 W above the available 4200 W leaves 4200 W.
         t.act(t.ids_.pv1, "powerLimitProducer", 6000.0);
         t.act(t.ids_.pv1, "activateLpp", true);
       },
       pv1, -4200},
  };
  // Each case starts from a fresh household, so no change carries into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reload(model_scenario());
    c.change(*this);
    EXPECT_DOUBLE_EQ(power(c.thing(ids_)), c.power);
  }
  // The charge point's own flags follow its power.
  reload(model_scenario());
  // The charge point's phaseCount and charging flags are derived from its power, not set directly.
  act(ids_.charge_point, "desiredPhaseCount", 1);
  EXPECT_EQ(household_->state_value(ids_.charge_point, "phaseCount"), 1);
  EXPECT_EQ(household_->state_value(ids_.charge_point, "charging"), true);
  act(ids_.charge_point, "power", false);
  EXPECT_EQ(household_->state_value(ids_.charge_point, "charging"), false);
}

TEST_F(PowerModelTest, BatteryCoversTheBalanceWithinItsBounds) {
  // Base load 400 W against 6300 W of PV: a surplus of 5900 W, unless a case says otherwise.
  struct Case {
    const char* name;
    std::function<void(PowerModelTest&)> change;
    double battery;
    double meter;
  };
  // Surplus 5900 W, charging rate 5000 W: the meter exports the 900 W left over.
  const std::vector<Case> cases = {
      {"charges the surplus up to its charging rate", [](auto&) {}, 5000, -900},
      {"discharges into a deficit",
       [](auto& t) {
         // With both inverters at 0, the 400 W base load is the deficit: the battery gives 400 W
         // and the meter reads 0.
         t.household_->set_model_input(t.ids_.pv1, Json{{"availablePower", 0}});
         t.household_->set_model_input(t.ids_.pv2, Json{{"availablePower", 0}});
       },
       -400, 0},
      {"discharges no more than its discharging rate",
       [](auto& t) {
         // 12000 W base load minus 6300 W PV is a 5700 W deficit. The battery stops at 5000 W, so
         // 700 W is imported.
         t.household_->set_model_input(std::nullopt, Json{{"baseLoad", 12000}});
       },
       -5000, 700},
      {"charges no more than its consumption limit",
       [](auto& t) {
         // The 2000 W consumption limit leaves 3900 W of the surplus for export.
         t.act(t.ids_.battery, "powerLimitConsumer", 2000.0);
         t.act(t.ids_.battery, "activateLpc", true);
       },
       2000, -3900},
      {"stops charging at the maximum state of charge",
       [](auto& t) {
         // A maximum of 55 % equals the battery's starting level, so it takes nothing.
         t.act(t.ids_.battery, "setMaxSoC", 55);
         t.act(t.ids_.battery, "activateMaxSoC", true);
       },
       0, -5900},
      {"a maximum state of charge that is not active does not stop it",
       [](auto& t) { t.act(t.ids_.battery, "setMaxSoC", 50); }, 5000, -900},
      {"stops charging when full", [](auto& t) { t.household_->set_state(t.ids_.battery, "batteryLevel", 100); }, 0,
       -5900},
      {"stops discharging when empty",
       [](auto& t) {
         // An empty battery covers no part of the 400 W deficit, so all of it is imported.
         t.household_->set_state(t.ids_.battery, "batteryLevel", 0);
         t.household_->set_model_input(t.ids_.pv1, Json{{"availablePower", 0}});
         t.household_->set_model_input(t.ids_.pv2, Json{{"availablePower", 0}});
       },
       0, 400},
      {"an empty battery still charges",
       [](auto& t) { t.household_->set_state(t.ids_.battery, "batteryLevel", 0); }, 5000, -900},
      {"follows its force power",
       [](auto& t) {
         // Force power overrides the balance: 3000 W discharged on top of the 5900 W surplus
         // exports 8900 W.
         t.act(t.ids_.battery, "forcePower", -3000.0);
         t.act(t.ids_.battery, "enableForcePower", true);
       },
       -3000, -8900},
      {"force power stops at an empty battery",
       [](auto& t) {
         // Forcing a discharge from an empty battery yields 0 rather than -3000.
         t.household_->set_state(t.ids_.battery, "batteryLevel", 0);
         t.act(t.ids_.battery, "forcePower", -3000.0);
         t.act(t.ids_.battery, "enableForcePower", true);
       },
       0, -5900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reload(model_scenario());
    // Only the base load, the two inverters and the battery remain, so the case sums stay small.
    quiet_house();
    c.change(*this);
    EXPECT_DOUBLE_EQ(power(ids_.battery), c.battery);
    EXPECT_DOUBLE_EQ(meter(), c.meter);
  }
}

TEST_F(PowerModelTest, ExportLimitHoldsAtTheMeter) {
  // A full battery takes nothing: 5900 W would go out to the grid.
  struct Case {
    const char* name;
    bool enabled;
    double limit;
    double pv2;
    double meter;
  };
  // The limit is met by lowering pv2 alone. For 4000 W export, pv2 must give 4000 + 400 - 4200 =
  // 200 W. For a 500 W limit pv2 would need a negative output, so it stops at 0 and pv1 alone
  // exports 3800 W. A negative limit behaves like zero.
  const std::vector<Case> cases = {
      {"limit off", false, 500, -2100, -5900},
      {"limit above the export", true, 8000, -2100, -5900},
      {"limit met by a part of the inverter", true, 4000, -200, -4000},
      {"limit below what the inverter can give", true, 500, 0, -3800},
      {"a negative limit counts as none allowed", true, -100, 0, -3800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reload(model_scenario());
    quiet_house();
    household_->set_state(ids_.battery, "batteryLevel", 100);
    // The limit value is written before it is enabled, so the enabled limit never applies the
    // fixture's old value.
    act(ids_.pv2, "exportLimit", c.limit);
    act(ids_.pv2, "enableExportLimit", c.enabled);
    EXPECT_DOUBLE_EQ(power(ids_.pv2), c.pv2);
    EXPECT_DOUBLE_EQ(power(ids_.pv1), -4200);  // it has no export limit
    EXPECT_DOUBLE_EQ(meter(), c.meter);
  }
}

TEST_F(PowerModelTest, MeterSplitsOverItsPhasesAndBalanceShowsEveryPower) {
  quiet_house();
  // 7980 W base load against 6300 W of PV: 1680 W import, split as 560 W per phase and 560/230 A
  // per phase.
  household_->set_state(ids_.battery, "batteryLevel", 0);  // an empty battery covers no deficit
  household_->set_model_input(std::nullopt, Json{{"baseLoad", 7980}});  // 1680 W import
  EXPECT_DOUBLE_EQ(meter(), 1680);
  for (const char* phase : {"A", "B", "C"}) {
    SCOPED_TRACE(phase);
    EXPECT_DOUBLE_EQ(number(household_->state_value(ids_.grid_meter, fmt::format("currentPowerPhase{}", phase))), 560);
    EXPECT_NEAR(number(household_->state_value(ids_.grid_meter, fmt::format("currentPhase{}", phase))), 560 / 230.0, 1e-9);
  }
  // The balance sums each group, and "things" lists each device's own entry with its kind and
  // power.
  auto balance = household_->model_balance();
  EXPECT_EQ(balance["baseLoad"], 7980.0);
  EXPECT_EQ(balance["consumers"], 0.0);
  EXPECT_EQ(balance["battery"], 0.0);
  EXPECT_EQ(balance["pv"], -6300.0);
  EXPECT_EQ(balance["meter"], 1680.0);
  Json pv2_entry;
  for (const auto& e : balance["things"]) {
    if (e["thingId"] == ids_.pv2) pv2_entry = e;
  }
  EXPECT_EQ(pv2_entry["kind"], "inverter");
  EXPECT_EQ(pv2_entry["power"], -2100.0);
}

TEST_F(PowerModelTest, AdvanceIntegratesEnergyAndLevels) {
  // 16 A on three phases (11040 W) for a quarter of an hour.
  act(ids_.battery, "enableForcePower", true);  // force power 0: the battery idles
  // The counters are read before advancing, and the meter power is captured now, so the expected
  // import is power × 900 s / 3.6e6 (W·s to kWh).
  const double cp_before = number(household_->state_value(ids_.charge_point, "totalEnergyConsumed"));
  const double imported_before = number(household_->state_value(ids_.grid_meter, "totalEnergyConsumed"));
  const double meter_power = meter();
  ASSERT_DOUBLE_EQ(power(ids_.charge_point), 11040);
  // advance_model takes seconds and integrates the powers of the current state over them.
  household_->advance_model(900);
  EXPECT_NEAR(number(household_->state_value(ids_.charge_point, "totalEnergyConsumed")) - cp_before, 2.76, 1e-9);
  // 2.76 kWh metered, 90 % of it into a 60 kWh car: 40 % + 4.14 %.
  EXPECT_EQ(household_->state_value(ids_.car, "batteryLevel"), 44);
  EXPECT_NEAR(number(household_->state_value(ids_.grid_meter, "totalEnergyConsumed")) - imported_before,
              meter_power * 900 / 3.6e6, 1e-9);
  // The remaining 0.14 % is kept: another 900 s lands on 48.28 %.
  household_->advance_model(900);
  EXPECT_EQ(household_->state_value(ids_.car, "batteryLevel"), 48);
}

TEST_F(PowerModelTest, AdvanceStopsStorageExactlyAtItsBounds) {
  quiet_house();
  // 5000 W into 10 kWh from 55 %: full after 3240 s, then the surplus goes to the grid.
  const double exported_before = number(household_->state_value(ids_.grid_meter, "totalEnergyProduced"));
  // 45 % of 10 kWh is 4.5 kWh, which at 5000 W takes 3240 s. Meanwhile 900 W is exported; for the
  // remaining 3960 s all 5900 W is exported, about 7.3 kWh in total.
  household_->advance_model(7200);
  EXPECT_EQ(household_->state_value(ids_.battery, "batteryLevel"), 100);
  EXPECT_DOUBLE_EQ(power(ids_.battery), 0);
  EXPECT_NEAR(number(household_->state_value(ids_.grid_meter, "totalEnergyProduced")) - exported_before,
              (900 * 3240 + 5900 * 3960) / 3.6e6, 1e-6);

  // With a maximum state of charge the battery stops there.
  reload(model_scenario());
  quiet_house();
  // The same run stops at the active 80 % maximum instead of reaching 100 %.
  act(ids_.battery, "setMaxSoC", 80);
  act(ids_.battery, "activateMaxSoC", true);
  household_->advance_model(7200);
  EXPECT_EQ(household_->state_value(ids_.battery, "batteryLevel"), 80);

  // A car stops at 100 %.
  reload(model_scenario());
  // 1 % of a 60 kWh car fills well within the hour. The charge point then drops to 0 W and clears
  // its charging flag.
  act(ids_.car, "batteryLevel", 99);
  household_->advance_model(3600);
  EXPECT_EQ(household_->state_value(ids_.car, "batteryLevel"), 100);
  EXPECT_DOUBLE_EQ(power(ids_.charge_point), 0);
  EXPECT_EQ(household_->state_value(ids_.charge_point, "charging"), false);
}

TEST_F(PowerModelTest, PvProfileGivesTheShareOfThePeakByLocalTime) {
  // pv1 keeps its fixed available power; without one, pv2 follows the profile.
  auto scenario = model_scenario();
  // pv2's fixed available power is removed and only a peak is given, so pv2 follows the profile.
  // At 09:00 it is halfway to noon (0.5 × 5000 W). At 16:30 it is 0.25 of the peak. Before 06:00
  // and after 18:00 it gives 0.
  scenario["powerModel"]["things"].erase("pv2");
  scenario["powerModel"]["pvProfile"] = Json{{"06:00", 0.0}, {"12:00", 1.0}, {"18:00", 0.0}};
  scenario["powerModel"]["things"]["pv2"] = Json{{"peakPower", 5000}};
  reload(scenario);
  struct Case {
    int hour;
    int minute;
    double pv2;
  };
  for (const auto& c : std::vector<Case>{{3, 0, 0}, {9, 0, -2500}, {12, 0, -5000}, {16, 30, -1250}, {21, 0, 0}}) {
    SCOPED_TRACE(fmt::format("{:02}:{:02}", c.hour, c.minute));
    const double at = sorvex::DateTime::make(2025, 6, 15, c.hour, c.minute).timestamp();
    // The clock is replaced so the profile sees the chosen local time. advance_model(0) recomputes
    // powers at that time without adding energy.
    household_->set_clock([at] { return at; });
    household_->advance_model(0);
    EXPECT_DOUBLE_EQ(power(ids_.pv2), c.pv2);
    EXPECT_DOUBLE_EQ(power(ids_.pv1), -4200);
  }
}

TEST_F(PowerModelTest, RefusesBadModelSectionsNamingTheFault) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"unknown thing", [](Json& m) { m["things"]["garage"] = Json::object(); }, "\"powerModel\": no thing \"garage\""},
      {"a thing the model does not cover", [](Json& m) { m["things"]["tariff"] = Json::object(); },
       "(Dynamic tariff) is not part of the power model"},
      {"negative rating", [](Json& m) { m["things"]["switch"]["rating"] = -5; },
       "\"rating\" of thing d60f1a9a-087f-5d87-8933-cb002eb95e7b (Pool pump) must not be negative, not -5"},
      {"negative base load", [](Json& m) { m["baseLoad"] = -1; }, "\"baseLoad\" must not be negative"},
      {"input of another kind", [](Json& m) { m["things"]["switch"]["availablePower"] = 100; },
       "is no model input of the switch"},
      {"unknown level", [](Json& m) { m["things"]["heatPump"]["levelPower"]["Boost"] = 100; },
       "\"Boost\" is no SG-Ready mode"},
      {"rating not a number", [](Json& m) { m["things"]["switch"]["rating"] = "1 kW"; },
       "must be a number of W, not \"1 kW\""},
      {"unknown key", [](Json& m) { m["baseload"] = 400; }, "unknown model input \"baseload\""},
      {"car that is no car", [](Json& m) { m["things"]["chargePoint"] = Json{{"car", "battery"}}; }, "is no car"},
      {"profile beyond the peak", [](Json& m) { m["pvProfile"] = Json{{"12:00", 1.5}}; }, "must lie between 0 and 1"},
      {"profile time", [](Json& m) { m["pvProfile"] = Json{{"noon", 1}}; }, "\"noon\" is no time of day HH:MM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scenario = model_scenario();
    // Only the powerModel section is edited; the error must come from constructing the household.
    c.edit(scenario["powerModel"]);
    EXPECT_THAT(error_text([&] { Household household(scenario); }), HasSubstr(c.message));
  }
}

TEST_F(PowerModelTest, ControlCallsOnTheModelFailClearlyAndChangeNothing) {
  // Every failing call below must leave the meter as it was.
  const double before = meter();
  EXPECT_THAT(error_text([&] { household_->set_model_input(ids_.tariff, Json{{"rating", 1}}); }),
              HasSubstr("(Dynamic tariff) is not part of the power model"));
  EXPECT_THAT(error_text([&] { household_->set_model_input("nothing", Json{{"rating", 1}}); }),
              HasSubstr("no thing \"nothing\""));
  // All or nothing: the valid base load is not taken when another input fails.
  EXPECT_THAT(error_text([&] { household_->set_model_input(std::nullopt, Json{{"baseLoad", 900}, {"pvProfile", 1}}); }),
              HasSubstr("\"pvProfile\" must be an object"));
  EXPECT_EQ(household_->model_balance()["baseLoad"], 400.0);
  // A negative number of seconds is refused.
  EXPECT_THAT(error_text([&] { household_->advance_model(-1); }), HasSubstr("the model advances 0 to"));
  // States the model derives cannot be written from outside while the model is on.
  EXPECT_THAT(error_text([&] { household_->set_state(ids_.grid_meter, "currentPower", 100.0); }),
              HasSubstr("the power model derives currentPower of thing " + ids_.grid_meter));
  EXPECT_THAT(error_text([&] { household_->set_state(ids_.charge_point, "phaseCount", 1); }),
              HasSubstr("derives phaseCount"));
  EXPECT_DOUBLE_EQ(meter(), before);
  // The daemon's actions are still checked against the state's bounds.
  auto type = household_->state_type_id(ids_.charge_point, "maxChargingCurrent");
  // 40 A lies outside the state's bounds, so the action is refused and the meter stays unchanged.
  EXPECT_EQ(household_->execute_action(ids_.charge_point, type, Json::array({Json{{"paramTypeId", type}, {"value", 40}}})),
            "ThingErrorInvalidParameter");
  EXPECT_DOUBLE_EQ(meter(), before);
}

// The plain demo scenario has no power model, so actions change no derived power and states can be
// set freely.
TEST(PowerModelOff, TheHouseholdStaysAsTheScenarioSaysIt) {
  auto household = Household::from_file(sorvex::testing::demo_household_path());
  auto ids = sorvex::testing::demo_household_ids(*household);
  EXPECT_FALSE(household->model_on());
  auto type = household->state_type_id(ids.switch_, "power");
  household->execute_action(ids.switch_, type, Json::array({Json{{"paramTypeId", type}, {"value", true}}}));
  EXPECT_EQ(household->state_value(ids.switch_, "currentPower"), 0.0);
  EXPECT_EQ(household->state_value(ids.grid_meter, "currentPower"), -1200.0);
  household->set_state(ids.grid_meter, "currentPower", 2500.0);
  EXPECT_EQ(household->state_value(ids.grid_meter, "currentPower"), 2500.0);
  // Each model-only call fails with the same message when the model is off.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { household->set_model_input(std::nullopt, Json{{"baseLoad", 1}}); },
           [&] { household->advance_model(1); }, [&] { household->model_balance(); }}) {
    EXPECT_EQ(error_text(call), "the power model is off: the scenario has no \"powerModel\"");
  }
}

TEST(PowerModelFile, DemoModelExtendsTheDemoHousehold) {
  auto household = Household::from_file(model_path());
  EXPECT_TRUE(household->model_on());
  // The model file adds things to the demo household, 12 in total.
  EXPECT_EQ(household->things().size(), 12u);
  EXPECT_EQ(household->model_balance()["baseLoad"], 400.0);

  // The process id keeps parallel runs from sharing the directory.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("sorvex-model-{}", ::getpid());
  std::filesystem::create_directories(dir);
  // A file that extends itself and one that extends a missing file must each fail with a clear
  // message, not loop or crash.
  std::ofstream(dir / "loop.json") << R"({"extends": "loop.json"})";
  std::ofstream(dir / "missing.json") << R"({"extends": "nowhere.json"})";
  EXPECT_THAT(error_text([&] { Household::from_file((dir / "loop.json").string()); }),
              HasSubstr("the scenario it extends must be a plain scenario object"));
  EXPECT_THAT(error_text([&] { Household::from_file((dir / "missing.json").string()); }),
              HasSubstr("cannot read the scenario file it extends"));
  std::filesystem::remove_all(dir);
}

// ---- closed loop over the wire ----

TEST(PowerModelLoop, LoweringTheChargingCurrentLowersTheMeterOnTheNextRead) {
  RunningStandin standin(Household::from_file(model_path()));
  auto ids = sorvex::testing::demo_household_ids(standin.household());
  auto client = standin.connect();
  // Reads the meter as the client sees it over the wire. If the state is missing the test fails
  // and 0 is returned.
  auto meter_reading = [&] {
    auto type = standin.household().state_type_id(ids.grid_meter, "currentPower");
    for (const auto& s : client->get_state_vals(ids.grid_meter)) {
      if (s["stateTypeId"] == type) return s["value"].get<double>();
    }
    ADD_FAILURE() << "the meter has no currentPower";
    return 0.0;
  };
  auto execute = [&](const std::string& thing, const char* state, const Json& value) {
    client->execute_action(thing, standin.household().state_type_id(thing, state), value);
  };
  // The battery idles, so it does not cover the change.
  execute(ids.battery, "enableForcePower", true);
  const double before = meter_reading();
  execute(ids.charge_point, "maxChargingCurrent", 8);  // 16 A -> 8 A on three phases
  // Lowering from 16 A to 8 A on three phases drops the draw by 8 × 3 × 230 = 5520 W.
  EXPECT_DOUBLE_EQ(meter_reading(), before - 8 * 3 * 230);
}

TEST(PowerModelLoop, ControlCallsOverTheWire) {
  RunningStandin standin(Household::from_file(model_path()));
  auto ids = sorvex::testing::demo_household_ids(standin.household());
  sorvex::nymea_plugin_interface::detail::JsonRpcLink link("127.0.0.1", standin.port(),
                                                           sorvex::nymea_plugin_interface::detail::LinkOptions{std::chrono::seconds(5), sorvex::nymea_plugin_interface::detail::kMaxReplyBytes, nullptr});
  link.connect();
  // The handshake comes first; the Standin calls follow on the same link.
  link.call("JSONRPC.Hello", Json::object(), "");
  // SetModelInput names the thing by its model key, while SetState takes the thing id.
  link.call("Standin.SetModelInput", Json{{"thingId", "switch"}, {"inputs", Json{{"rating", 2000}}}}, "");
  link.call("Standin.SetState", Json{{"thingId", ids.switch_}, {"state", "power"}, {"value", true}}, "");
  auto balance = link.call("Standin.GetBalance", Json::object(), "");
  // The new 2000 W switch rating and the 11040 W charge point both appear in the consumers' sum.
  EXPECT_EQ(balance["consumers"], 450.0 + 11040.0 + 2000.0);
  const double counter = number(standin.household().state_value(ids.switch_, "totalEnergyConsumed"));
  // 2000 W for 1800 s adds 1 kWh to the switch's counter.
  link.call("Standin.AdvanceModel", Json{{"seconds", 1800}}, "");
  EXPECT_NEAR(number(standin.household().state_value(ids.switch_, "totalEnergyConsumed")) - counter, 1.0, 1e-9);
  EXPECT_THAT(error_text([&] {
                link.call("Standin.SetState", Json{{"thingId", ids.switch_}, {"state", "currentPower"}, {"value", 5.0}}, "");
              }),
              HasSubstr("the power model derives currentPower"));
  // A non-numeric seconds value is refused with a message naming the field.
  EXPECT_THAT(error_text([&] { link.call("Standin.AdvanceModel", Json{{"seconds", "soon"}}, ""); }),
              HasSubstr("seconds is not a number"));
  EXPECT_THAT(error_text([&] { link.call("Standin.SetModelInput", Json{{"thingId", "tariff"}, {"inputs", Json{{"rating", 1}}}}, ""); }),
              HasSubstr("is not part of the power model"));
}

}  // namespace
}  // namespace nymea_standin
