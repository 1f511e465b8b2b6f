#include "sorvex/configurations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sorvex/errors.h"
#include "sorvex/py_format.h"

namespace sorvex::configurations {
namespace {

using ::testing::HasSubstr;

Json parse(const std::string& text) { return Json::parse(text); }

template <class R>
std::string nymea_text(const R& record) {
  return py_json_dumps(to_nymea(record));
}

// The nymea form of a record of defaults shows every default, the key order and the
// int/float kind of each field at once.
TEST(ConfigurationRecords, DefaultsInNymeaForm) {
  struct Case {
    const char* name;
    std::function<std::string()> text;
    const char* expected;
  };
  const Case cases[] = {
      {"DevConfigPvSurplus", [] { return nymea_text(DevConfigPvSurplus{}); },
       R"({"filterTimeConstant": 600, "postSwitchTimeout": 60, "pidKp": 0.001, "pidKi": 0.0, "pidKd": 0.0, )"
       R"("pidSetpoint": 0.0})"},
      {"ChargingConfiguration", [] { return nymea_text(ChargingConfiguration{}); },
       R"({"optimizationEnabled": false, "carThingId": null, "endTime": "00:00:00", "evChargerThingId": null, )"
       R"("targetPercentage": 100, "optimizationMode": 0, "uniqueIdentifier": "default_charging_unique_identifier", )"
       R"("controllableLocalSystem": false, "priceThreshold": 0.0, "relativePriceEnabled": true, )"
       R"("desiredPhaseCount": 3, "chargingSchedule": "", "durationMinAfterTurnOn": 0, "switchDelayPhase": 0})"},
      {"ChargingOptimizationConfiguration", [] { return nymea_text(ChargingOptimizationConfiguration{}); },
       R"({"evChargerThingId": null, "reenableChargepoint": false, "p_value": 0.0001, "i_value": 0.0001, )"
       R"("d_value": 0.0, "setpoint": 0.0, "controllableLocalSystem": false})"},
      {"BatteryConfiguration", [] { return nymea_text(BatteryConfiguration{}); },
       R"({"batteryThingId": null, "optimizationEnabled": false, "controllableLocalSystem": false, )"
       R"("priceThreshold": 0.0, "relativePriceEnabled": false, "chargeOnce": false, "avoidZeroFeedInEnabled": false, )"
       R"("avoidZeroFeedInActive": false, "dischargePriceThreshold": 0.0, "blockBatteryOnGridConsumption": 0, )"
       R"("maxElectricalPower": 0.0, "targetSocPvSurplus": [80], "batteryPowerMargin": 100.0, )"
       R"("batteryPowerRateLimit": 50.0, "fullymanagableBattery": false, "maxSoC": 95, "minSoC": 5, "taperSoC": 10})"},
      {"HeatingRodConfiguration", [] { return nymea_text(HeatingRodConfiguration{}); },
       R"({"heatingRodThingId": null, "optimizationEnabled": true, "maxElectricalPower": 3.0, )"
       R"("controllableLocalSystem": false})"},
      {"SwitchConfiguration", [] { return nymea_text(SwitchConfiguration{}); },
       R"({"switchThingId": null, "optimizationMode": "OptimizationModeNoControl", "maxElectricalPower": 0.0, )"
       R"("pvSurplusThreshold": 500.0, "durationMinAfterTurnOn": 900, "durationMaxTotal": 14400, )"
       R"("controllableLocalSystem": false})"},
      {"HeatingConfiguration", [] { return nymea_text(HeatingConfiguration{}); },
       R"({"heatPumpThingId": null, "optimizationEnabled": false, "maxElectricalPower": 10.0, )"
       R"("maxThermalEnergy": 5.0, "priceThreshold": 0.3, "relativePriceEnabled": false, )"
       R"("houseType": "HouseTypeSince1984", "optimizationMode": "OptimizationModeOff", "floorHeatingArea": 100.0, )"
       R"("heatMeterThingId": null, "controllableLocalSystem": false, "meanSgr2": 500.0, "meanSgr3": 1500.0, )"
       R"("pvSurplusThreshold": 1400.0, "durationMinAfterTurnOn": 900, "durationMaxTotal": 14400, )"
       R"("durationMinDwell": 600})"},
      {"PriolistEntry", [] { return nymea_text(PriolistEntry{.thingId = "a"}); }, R"({"thingId": "a", "locked": false})"},
      {"EmsConfiguration", [] { return py_json_dumps(EmsConfiguration{}.to_nymea_dict()); },
       R"({"pvSurplusPriolist": [], "defaultPvSurplusPriolist": [], "limitPriolist": [], "defaultLimitPriolist": []})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text(), c.expected);
  }
}

TEST(ConfigurationRecords, AbsentKeysTakeTheirDefaults) {
  auto heating = from_nymea<HeatingConfiguration>(parse(R"({"heatPumpThingId": "hp-1"})"));
  HeatingConfiguration expected;
  expected.heatPumpThingId = "hp-1";
  EXPECT_EQ(heating, expected);

  EXPECT_EQ(from_nymea<SwitchConfiguration>(parse(R"({"switchThingId": "sw"})")).optimizationMode,
            OptimizationMode::NO_CONTROL);
  EXPECT_EQ(from_nymea<PriolistEntry>(parse(R"({"thingId": "x"})")), (PriolistEntry{"x", false}));
}

TEST(ConfigurationRecords, ReadsEveryKindOfField) {
  auto battery = from_nymea<BatteryConfiguration>(parse(R"({
      "batteryThingId": "bat", "chargeOnce": true, "priceThreshold": 2, "maxSoC": 90.0,
      "blockBatteryOnGridConsumption": 5, "targetSocPvSurplus": [40, 60]})"));
  EXPECT_EQ(battery.batteryThingId, "bat");
  EXPECT_TRUE(battery.chargeOnce);
  EXPECT_EQ(battery.priceThreshold, 2.0);  // an integer where floating point is declared
  EXPECT_EQ(battery.maxSoC, 90);           // a whole number where an integer is declared
  EXPECT_TRUE(has(battery.blockBatteryOnGridConsumption, BlockBatteryOnGridConsumption::EVCharger));
  EXPECT_FALSE(has(battery.blockBatteryOnGridConsumption, BlockBatteryOnGridConsumption::HeatPump));
  EXPECT_TRUE(has(battery.blockBatteryOnGridConsumption, BlockBatteryOnGridConsumption::HeatingRod));
  EXPECT_EQ(battery.targetSocPvSurplus, (std::vector<int>{40, 60}));

  auto switch_config = from_nymea<SwitchConfiguration>(
      parse(R"({"switchThingId": null, "optimizationMode": "OptimizationModePvSurplus"})"));
  EXPECT_EQ(switch_config.switchThingId, std::nullopt);
  EXPECT_EQ(switch_config.optimizationMode, OptimizationMode::PV_SURPLUS);
}

TEST(ConfigurationRecords, BadObjectsAreRefusedNamingRecordAndKey) {
  struct Case {
    const char* name;
    std::function<void()> build;
    const char* message;
  };
  const Case cases[] = {
      {"undeclared key", [] { from_nymea<HeatingConfiguration>(parse(R"({"heatPumpThingId": "a", "colour": 1})")); },
       "HeatingConfiguration: unexpected key 'colour'"},
      {"missing thingId", [] { from_nymea<PriolistEntry>(parse(R"({"locked": true})")); },
       "PriolistEntry: missing required key 'thingId'"},
      {"entry with an extra key", [] { from_nymea<PriolistEntry>(parse(R"({"thingId": "a", "x": 1})")); },
       "PriolistEntry: unexpected key 'x'"},
      {"boolean as text", [] { from_nymea<BatteryConfiguration>(parse(R"({"chargeOnce": "yes"})")); },
       R"(BatteryConfiguration: key 'chargeOnce': expected a boolean, got "yes")"},
      {"fraction for an integer", [] { from_nymea<DevConfigPvSurplus>(parse(R"({"filterTimeConstant": 2.5})")); },
       "DevConfigPvSurplus: key 'filterTimeConstant': expected an integer, got 2.5"},
      {"null for a number", [] { from_nymea<DevConfigPvSurplus>(parse(R"({"pidKp": null})")); },
       "DevConfigPvSurplus: key 'pidKp': expected a number, got null"},
      {"number for a thing id", [] { from_nymea<HeatingRodConfiguration>(parse(R"({"heatingRodThingId": 7})")); },
       "HeatingRodConfiguration: key 'heatingRodThingId': expected a string or null, got 7"},
      {"unknown switch mode", [] { from_nymea<SwitchConfiguration>(parse(R"({"optimizationMode": "Sometimes"})")); },
       "SwitchConfiguration: key 'optimizationMode': 'Sometimes' is not a valid OptimizationMode"},
      {"list element of the wrong type",
       [] { from_nymea<BatteryConfiguration>(parse(R"({"targetSocPvSurplus": [80, "x"]})")); },
       R"(BatteryConfiguration: key 'targetSocPvSurplus': entry 1: expected an integer, got "x")"},
      {"not an object", [] { from_nymea<ChargingConfiguration>(parse(R"([1, 2])")); },
       "ChargingConfiguration: expected a JSON object, got [1, 2]"},
      {"priority entry without thingId",
       [] { EmsConfiguration::from_nymea_data(parse(R"({"pvSurplusPriolist": [{"thingId": "a"}, {"locked": true}]})")); },
       "EmsConfiguration: key 'pvSurplusPriolist': entry 1: PriolistEntry: missing required key 'thingId'"},
      {"limit list of numbers", [] { EmsConfiguration::from_nymea_data(parse(R"({"limitPriolist": [1]})")); },
       "EmsConfiguration: key 'limitPriolist': entry 0: expected a string, got 1"},
      {"priority list not a list", [] { EmsConfiguration::from_nymea_data(parse(R"({"defaultPvSurplusPriolist": {}})")); },
       "EmsConfiguration: key 'defaultPvSurplusPriolist': expected a list, got {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.build();
      ADD_FAILURE() << "no error";
    } catch (const ValidationError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(EmsConfiguration, FromNymeaData) {
  EXPECT_EQ(EmsConfiguration::from_nymea_data(Json::object()), EmsConfiguration{});

  auto config = EmsConfiguration::from_nymea_data(parse(R"({
      "id": 1, "pvSurplusPriolist": [{"thingId": "hp"}, {"thingId": "cp", "locked": true}],
      "defaultLimitPriolist": ["cp", "hp"]})"));
  EXPECT_EQ(config.pv_surplus_priolist, (Priolist{{"hp", false}, {"cp", true}}));
  EXPECT_TRUE(config.default_pv_surplus_priolist.empty());
  EXPECT_TRUE(config.limit_priolist.empty());
  EXPECT_EQ(config.default_limit_priolist, (std::vector<std::string>{"cp", "hp"}));
}

TEST(EmsConfiguration, NymeaFormRoundTrips) {
  EmsConfiguration config;
  config.pv_surplus_priolist = {{"b", true}, {"a", false}};
  config.default_pv_surplus_priolist = {{"a", false}};
  config.limit_priolist = {"a", "b"};
  EXPECT_EQ(py_json_dumps(config.to_nymea_dict()),
            R"({"pvSurplusPriolist": [{"thingId": "b", "locked": true}, {"thingId": "a", "locked": false}], )"
            R"("defaultPvSurplusPriolist": [{"thingId": "a", "locked": false}], "limitPriolist": ["a", "b"], )"
            R"("defaultLimitPriolist": []})");
  EXPECT_EQ(EmsConfiguration::from_nymea_data(config.to_nymea_dict()), config);
}

TEST(ConfigurationRecords, EqualityComparesEveryField) {
  BatteryConfiguration a, b;
  EXPECT_EQ(a, b);
  a.targetSocPvSurplus.push_back(90);
  EXPECT_NE(a, b);
  EXPECT_EQ(b.targetSocPvSurplus, std::vector<int>{80});  // lists are never shared

  auto stored = from_nymea<DevConfigPvSurplus>(parse(R"({"pidKp": 0.002, "filterTimeConstant": 300})"));
  EXPECT_EQ(from_nymea<DevConfigPvSurplus>(parse(R"({"filterTimeConstant": 300, "pidKp": 0.002})")), stored);
  EXPECT_NE(from_nymea<DevConfigPvSurplus>(parse(R"({"filterTimeConstant": 300, "pidKp": 0.003})")), stored);

  EXPECT_NE((PriolistEntry{"a", false}), (PriolistEntry{"a", true}));
}

TEST(ConfigurationEnumerations, ValuesAsNymeaUsesThem) {
  EXPECT_TRUE(0 == PhaseMode::AutomaticPhaseSwitching);
  EXPECT_TRUE(PhaseMode::StayIn3Phases == 3);
  EXPECT_FALSE(ChargingConfiguration{}.desiredPhaseCount == PhaseMode::AutomaticPhaseSwitching);
  EXPECT_EQ(value(PhaseMode::StayIn1Phase), 1);

  EXPECT_EQ(value(OptimizationMode::MANUAL_ON), "OptimizationModeManualOn");
  EXPECT_EQ(optimization_mode_from_value("OptimizationModeManualOff"), OptimizationMode::MANUAL_OFF);
  try {
    optimization_mode_from_value("Off");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "'Off' is not a valid OptimizationMode");
  }

  using B = BlockBatteryOnGridConsumption;
  EXPECT_EQ(value(B::EVCharger | B::HeatPump), 3);
  EXPECT_EQ(B::HeatPump | B::HeatingRod | B::EVCharger, static_cast<B>(7));
  EXPECT_FALSE(has(B::NoBlocking, B::EVCharger));
  EXPECT_FALSE(has(static_cast<B>(7), B::NoBlocking));
}

}  // namespace
}  // namespace sorvex::configurations
