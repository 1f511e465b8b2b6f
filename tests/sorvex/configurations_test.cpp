/*
 * Tests for how configuration records turn into and back from their nymea JSON form. to_nymea with
 * py_json_dumps must give exact text, including key order and int or float spelling. from_nymea
 * must fill absent keys with defaults and map null to an empty optional. A bad value becomes a
 * FieldIssue, not an exception, and only a non-object input is refused with a ValidationError. The
 * EmsConfiguration priority lists, key_of and the nymea values of the enumerations are checked the
 * same way.
 */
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

// Lets each case give its input as JSON text in a raw string literal.
Json parse(const std::string& text) { return Json::parse(text); }

// Compares serialized text, not Json values, so separators, key order and whether a number prints
// as 600 or 0.0 are all part of each expectation.
template <class R>
std::string nymea_text(const R& record) {
  return py_json_dumps(to_nymea(record));
}

// The nymea form of a record of defaults shows every default, the key order and the
// int/float kind of each field at once.
TEST(ConfigurationRecords, DefaultsInNymeaForm) {
  // The records have unrelated types, so each case holds a lambda returning text; that lets one
  // table cover all of them.
  struct Case {
    const char* name;
    std::function<std::string()> text;
    const char* expected;
  };
  // Int fields print bare (600), float fields keep a decimal (0.0), and absent thing ids print
  // null. EmsConfiguration is rendered through its to_nymea_dict member instead of the free
  // to_nymea.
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
  // SCOPED_TRACE adds the record name to any failure, since all records share one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text(), c.expected);
  }
}

// Only one key is given, so comparing with a default record where just that field is set checks
// that every other field kept its default.
TEST(ConfigurationRecords, AbsentKeysTakeTheirDefaults) {
  auto heating = from_nymea<HeatingConfiguration>(parse(R"({"heatPumpThingId": "hp-1"})"));
  HeatingConfiguration expected;
  expected.heatPumpThingId = "hp-1";
  EXPECT_EQ(heating, expected);

  EXPECT_EQ(from_nymea<SwitchConfiguration>(parse(R"({"switchThingId": "sw"})")).optimizationMode,
            OptimizationMode::NO_CONTROL);
  // A PriolistEntry given only a thingId gets locked = false.
  EXPECT_EQ(from_nymea<PriolistEntry>(parse(R"({"thingId": "x"})")), (PriolistEntry{"x", false}));
}

TEST(ConfigurationRecords, ReadsEveryKindOfField) {
  // Mixes the field kinds at once: a text id, a bool, an int for a float field, a whole float for
  // an int field, a flag set and a list.
  auto battery = from_nymea<BatteryConfiguration>(parse(R"({
      "batteryThingId": "bat", "chargeOnce": true, "priceThreshold": 2, "maxSoC": 90.0,
      "blockBatteryOnGridConsumption": 5, "targetSocPvSurplus": [40, 60]})"));
  EXPECT_EQ(battery.batteryThingId, "bat");
  EXPECT_EQ(battery.chargeOnce, true);
  EXPECT_EQ(battery.priceThreshold, 2.0);  // an integer where floating point is declared
  EXPECT_EQ(battery.maxSoC, 90);           // a whole number where an integer is declared
  EXPECT_TRUE(has(*battery.blockBatteryOnGridConsumption, BlockBatteryOnGridConsumption::EVCharger));
  EXPECT_FALSE(has(*battery.blockBatteryOnGridConsumption, BlockBatteryOnGridConsumption::HeatPump));
  EXPECT_TRUE(has(*battery.blockBatteryOnGridConsumption, BlockBatteryOnGridConsumption::HeatingRod));
  EXPECT_EQ(battery.targetSocPvSurplus, (std::vector<int>{40, 60}));

  // An explicit null for a thing id gives nullopt, and the mode's nymea string maps to its enum
  // member.
  auto switch_config = from_nymea<SwitchConfiguration>(
      parse(R"({"switchThingId": null, "optimizationMode": "OptimizationModePvSurplus"})"));
  EXPECT_EQ(switch_config.switchThingId, std::nullopt);
  EXPECT_EQ(switch_config.optimizationMode, OptimizationMode::PV_SURPLUS);
}

// No value that nymea sends refuses a record: the field holds no value, or the key is
// ignored, and the issue names key, kind and what was received.
TEST(ConfigurationRecords, BadValuesBecomeIssuesNotErrors) {
  using K = FieldIssue::Kind;
  // build returns the issues a case collected. issues lists the expected kind and text in the
  // order they must be reported.
  struct Case {
    const char* name;
    std::function<FieldIssues()> build;
    std::vector<std::pair<K, std::string>> issues;  // kind, text
  };
  // Wraps a lambda that fills a FieldIssues by reference into one that returns a fresh list on
  // each call, so no case sees another's issues.
  auto issues_of = [](auto build) {
    return [build] {
      FieldIssues issues;
      build(issues);
      return issues;
    };
  };
  const Case cases[] = {
      {"undeclared key", issues_of([](FieldIssues& i) {
         // The unknown key is only reported: the declared key beside it is still read.
         auto r = from_nymea<HeatingConfiguration>(parse(R"({"heatPumpThingId": "a", "colour": 1})"), i);
         EXPECT_EQ(r.heatPumpThingId, "a");
       }),
       {{K::UnknownKey, "key 'colour': not a field of HeatingConfiguration"}}},
      {"entry with an extra key", issues_of([](FieldIssues& i) {
         EXPECT_EQ(from_nymea<PriolistEntry>(parse(R"({"thingId": "a", "x": 1})"), i), (PriolistEntry{"a", false}));
       }),
       {{K::UnknownKey, "key 'x': not a field of PriolistEntry"}}},
      {"missing thingId", issues_of([](FieldIssues& i) { from_nymea<PriolistEntry>(parse(R"({"locked": true})"), i); }),
       {{K::MissingRequired, "key 'thingId': missing"}}},
      {"boolean as text", issues_of([](FieldIssues& i) {
         EXPECT_EQ(from_nymea<BatteryConfiguration>(parse(R"({"chargeOnce": "yes"})"), i).chargeOnce, std::nullopt);
       }),
       {{K::WrongType, R"(key 'chargeOnce': expected a boolean, got a string "yes")"}}},
      {"list for a boolean", issues_of([](FieldIssues& i) {
         EXPECT_EQ(from_nymea<ChargingConfiguration>(parse(R"({"optimizationEnabled": [true]})"), i).optimizationEnabled,
                   std::nullopt);
       }),
       {{K::WrongType, "key 'optimizationEnabled': expected a boolean, got a list [true]"}}},
      {"fraction for an integer", issues_of([](FieldIssues& i) {
         EXPECT_EQ(from_nymea<DevConfigPvSurplus>(parse(R"({"filterTimeConstant": 2.5})"), i).filterTimeConstant,
                   std::nullopt);
       }),
       {{K::WrongType, "key 'filterTimeConstant': expected an integer, got a number 2.5"}}},
      {"integer out of range", issues_of([](FieldIssues& i) {
         // The value is whole but outside what the field's integer type holds, so the text says
         // "in range".
         from_nymea<DevConfigPvSurplus>(parse(R"({"postSwitchTimeout": 9999999999})"), i);
       }),
       {{K::WrongType, "key 'postSwitchTimeout': expected an integer in range, got an integer 9999999999"}}},
      {"object for a text", issues_of([](FieldIssues& i) {
         EXPECT_EQ(from_nymea<HeatingConfiguration>(parse(R"({"houseType": {"a": 1}})"), i).houseType, std::nullopt);
       }),
       {{K::WrongType, R"(key 'houseType': expected a string, got an object {"a": 1})"}}},
      {"number for a thing id", issues_of([](FieldIssues& i) {
         from_nymea<HeatingRodConfiguration>(parse(R"({"heatingRodThingId": 7})"), i);
       }),
       {{K::WrongType, "key 'heatingRodThingId': expected a string, got an integer 7"}}},
      {"unknown switch mode", issues_of([](FieldIssues& i) {
         EXPECT_EQ(from_nymea<SwitchConfiguration>(parse(R"({"optimizationMode": "Sometimes"})"), i).optimizationMode,
                   std::nullopt);
       }),
       {{K::NotAMember, "key 'optimizationMode': 'Sometimes' is not a valid OptimizationMode"}}},
      {"list element of the wrong type", issues_of([](FieldIssues& i) {
         // One bad element empties the whole list to nullopt. The entry index counts from zero.
         EXPECT_EQ(from_nymea<BatteryConfiguration>(parse(R"({"targetSocPvSurplus": [80, "x"]})"), i).targetSocPvSurplus,
                   std::nullopt);
       }),
       {{K::WrongType, R"(key 'targetSocPvSurplus': entry 1: expected an integer, got a string "x")"}}},
      {"priority entry without thingId", issues_of([](FieldIssues& i) {
         // Priority entries are judged one by one: a missing thingId, a null one or a non-object
         // drops only that entry, each with a MissingRequired issue. The issue is prefixed by the
         // list key and the entry's original index.
         auto config = EmsConfiguration::from_nymea_data(
             parse(R"({"pvSurplusPriolist": [{"thingId": "a"}, {"locked": true}, {"thingId": null}, 3]})"), &i);
         EXPECT_EQ(config.pv_surplus_priolist, (Priolist{{"a", false}}));  // the others are left out
       }),
       {{K::MissingRequired, "key 'pvSurplusPriolist' entry 1: key 'thingId': missing"},
        {K::MissingRequired, "key 'pvSurplusPriolist' entry 2: key 'thingId': expected a string, got null"},
        {K::MissingRequired, "key 'pvSurplusPriolist' entry 3: expected a JSON object, got an integer 3"}}},
      {"priority entry with a bad lock", issues_of([](FieldIssues& i) {
         // A bad locked value keeps the entry with no lock value, unlike a bad thingId, which
         // drops it.
         auto config = EmsConfiguration::from_nymea_data(parse(R"({"pvSurplusPriolist": [{"thingId": "a", "locked": 1}]})"), &i);
         EXPECT_EQ(config.pv_surplus_priolist, (Priolist{{"a", std::nullopt}}));  // kept, no lock value
       }),
       {{K::WrongType, "key 'pvSurplusPriolist' entry 0: key 'locked': expected a boolean, got an integer 1"}}},
      {"bad elements of a limit list are left out", issues_of([](FieldIssues& i) {
         // Non-string elements are dropped. Issue indices refer to the input, so the 1 is entry 2
         // even though "a" and "b" remain.
         EXPECT_EQ(EmsConfiguration::from_nymea_data(parse(R"({"limitPriolist": [null, "a", 1, "b"]})"), &i).limit_priolist,
                   (std::vector<std::string>{"a", "b"}));
       }),
       {{K::MissingRequired, "key 'limitPriolist' entry 0: expected a string, got null"},
        {K::MissingRequired, "key 'limitPriolist' entry 2: expected a string, got an integer 1"}}},
      {"priority list not a list", issues_of([](FieldIssues& i) {
         // A non-list value for a list key gives a single WrongType issue.
         EmsConfiguration::from_nymea_data(parse(R"({"defaultPvSurplusPriolist": {}})"), &i);
       }),
       {{K::WrongType, "key 'defaultPvSurplusPriolist': expected a list, got an object {}"}}},
  };
  // Kind and text are compared as an ordered list, so extra, missing or reordered issues all fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<K, std::string>> got;
    for (const auto& issue : c.build()) got.emplace_back(issue.kind, issue.text());
    EXPECT_EQ(got, c.issues);
  }
}

TEST(ConfigurationRecords, NullHoldsNoValueWithoutAnIssue) {
  Json all_null = Json::object();
  // visit_fields calls back with each declared key, so the input covers every field without
  // listing them here.
  HeatingConfiguration::visit_fields([&](const char* key, auto) { all_null[key] = nullptr; });
  FieldIssues issues;
  // Null yields an empty optional with no issue.
  auto heating = from_nymea<HeatingConfiguration>(all_null, issues);
  EXPECT_TRUE(issues.empty());
  EXPECT_EQ(heating.optimizationMode, std::nullopt);
  EXPECT_EQ(heating.meanSgr2, std::nullopt);
  EXPECT_EQ(heating.durationMaxTotal, std::nullopt);
  // The nymea form gives the nulls back.
  EXPECT_EQ(to_nymea(heating), all_null);
}

// A top-level non-object is the one case that throws. The message names the record type and echoes
// the input.
TEST(ConfigurationRecords, ANonObjectIsRefused) {
  try {
    from_nymea<ChargingConfiguration>(parse(R"([1, 2])"));
    // Reached only if nothing was thrown. An exception of another type would leave the test
    // uncaught and fail it.
    ADD_FAILURE() << "no error";
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string(e.what()), "ChargingConfiguration: expected a JSON object, got [1, 2]");
  }
}

TEST(ConfigurationRecords, KeyOfAField) {
  // key_of maps a member pointer to its nymea key. For EmsConfiguration the member limit_priolist
  // maps to the key "limitPriolist".
  EXPECT_STREQ(key_of(&SwitchConfiguration::durationMaxTotal), "durationMaxTotal");
  EXPECT_STREQ(key_of(&EmsConfiguration::limit_priolist), "limitPriolist");
  // An explicitly typed pointer to an optional<int> member works too.
  const std::optional<int> HeatingConfiguration::*as_read = &HeatingConfiguration::durationMinDwell;
  EXPECT_STREQ(key_of(as_read), "durationMinDwell");
}

TEST(EmsConfiguration, FromNymeaData) {
  // An empty object gives the default configuration.
  EXPECT_EQ(EmsConfiguration::from_nymea_data(Json::object()), EmsConfiguration{});

  // The extra "id" key does not stop the parse. Lists absent from the input stay empty, and an
  // entry without locked gets false.
  auto config = EmsConfiguration::from_nymea_data(parse(R"({
      "id": 1, "pvSurplusPriolist": [{"thingId": "hp"}, {"thingId": "cp", "locked": true}],
      "defaultLimitPriolist": ["cp", "hp"]})"));
  EXPECT_EQ(config.pv_surplus_priolist, (Priolist{{"hp", false}, {"cp", true}}));
  EXPECT_EQ(config.default_pv_surplus_priolist, Priolist{});
  EXPECT_EQ(config.limit_priolist, std::vector<std::string>{});
  EXPECT_EQ(config.default_limit_priolist, (std::vector<std::string>{"cp", "hp"}));
}

// List order is kept as given ("b" before "a"), both in the text and through the round trip.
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
  // targetSocPvSurplus defaults to [80]. Pushing onto one record's list must leave the other's
  // unchanged.
  a.targetSocPvSurplus->push_back(90);
  EXPECT_NE(a, b);
  EXPECT_EQ(b.targetSocPvSurplus, std::vector<int>{80});  // lists are never shared

  // Key order in the input does not affect equality, but a different value does.
  auto stored = from_nymea<DevConfigPvSurplus>(parse(R"({"pidKp": 0.002, "filterTimeConstant": 300})"));
  EXPECT_EQ(from_nymea<DevConfigPvSurplus>(parse(R"({"filterTimeConstant": 300, "pidKp": 0.002})")), stored);
  EXPECT_NE(from_nymea<DevConfigPvSurplus>(parse(R"({"filterTimeConstant": 300, "pidKp": 0.003})")), stored);

  EXPECT_NE((PriolistEntry{"a", false}), (PriolistEntry{"a", true}));
}

TEST(ConfigurationEnumerations, ValuesAsNymeaUsesThem) {
  // PhaseMode compares with int from either side. desiredPhaseCount defaults to 3, so it is not
  // AutomaticPhaseSwitching (0).
  EXPECT_TRUE(0 == PhaseMode::AutomaticPhaseSwitching);
  EXPECT_TRUE(PhaseMode::StayIn3Phases == 3);
  EXPECT_FALSE(ChargingConfiguration{}.desiredPhaseCount == PhaseMode::AutomaticPhaseSwitching);
  EXPECT_EQ(value(PhaseMode::StayIn1Phase), 1);

  EXPECT_EQ(value(OptimizationMode::MANUAL_ON), "OptimizationModeManualOn");
  EXPECT_EQ(optimization_mode_from_value("OptimizationModeManualOff"), OptimizationMode::MANUAL_OFF);
  // A string that is not an exact nymea value, such as a bare "Off", throws ValueError.
  try {
    optimization_mode_from_value("Off");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "'Off' is not a valid OptimizationMode");
  }

  using B = BlockBatteryOnGridConsumption;
  // Flags combine with |. has is false for NoBlocking even against the full set 7.
  EXPECT_EQ(value(B::EVCharger | B::HeatPump), 3);
  EXPECT_EQ(B::HeatPump | B::HeatingRod | B::EVCharger, static_cast<B>(7));
  EXPECT_FALSE(has(B::NoBlocking, B::EVCharger));
  EXPECT_FALSE(has(static_cast<B>(7), B::NoBlocking));
}

}  // namespace
}  // namespace sorvex::configurations
