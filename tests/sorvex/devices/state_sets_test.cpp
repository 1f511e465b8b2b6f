// The state set of every device kind: which states it declares, with which value record,
// and which of them a thing must have.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "sorvex/devices/battery.h"
#include "sorvex/devices/car.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/devices/device_test_support.h"
#include "sorvex/devices/dyn_electricity_pricing.h"
#include "sorvex/devices/energy_meter.h"
#include "sorvex/devices/epex_data_source.h"
#include "sorvex/devices/grid_support.h"
#include "sorvex/devices/heat_pump.h"
#include "sorvex/devices/heating_rod.h"
#include "sorvex/devices/pv.h"
#include "sorvex/devices/switch.h"
#include "sorvex/errors.h"

namespace sorvex::devices {
namespace {

using ::testing::HasSubstr;
using sorvex::testing::load;
using sorvex::testing::RawState;

// One declared state of a device kind: its name, the name of the record type it must load into,
// and whether loading fails without it.
struct Declared {
  std::string name;
  std::string record;  // value record type name
  // When true, a load that lacks this state must raise ValidationError. When false, an omitted
  // state stays known to the schema but find() returns null for it.
  bool required;
};

// One row of the kind table. The kind string must equal the device's class_name(), because the
// error text test builds "States of <kind> 't'" from it.
struct KindCase {
  const char* kind;
  // Called anew for each check, so every loop iteration starts from an unloaded device with id
  // "t".
  std::function<std::unique_ptr<BaseDevice>()> make;
  std::vector<Declared> states;
};

// Single-letter markers that keep the table rows short: R marks a required state, O an optional
// one.
constexpr bool R = true;
constexpr bool O = false;

// Built once on first use as a function-local static and shared by all tests. Each kind lists
// every state it declares, because the first test compares the schema size against this list.
const std::vector<KindCase>& kinds() {
  static const std::vector<KindCase> table{
      {"Battery", [] { return std::make_unique<Battery>("t"); },
       {{"currentPower", "FloatStateVal", R},          {"capacity", "FloatStateVal", R},
        {"batteryCritical", "BoolStateVal", R},        {"batteryLevel", "IntRangeStateVal", R},
        {"enableForcePower", "BoolStateVal", O},       {"forcePower", "FloatRangeStateVal", O},
        {"maxChargingRate", "FloatStateVal", O},       {"maxDischargingRate", "FloatStateVal", O},
        {"activateMaxSoC", "BoolStateVal", O},         {"setMaxSoC", "IntStateVal", O},
        {"activateLpc", "BoolStateVal", O},            {"powerLimitConsumer", "FloatRangeStateVal", O},
        {"controllableLocalSystem", "BoolStateVal", O}}},
      {"Car", [] { return std::make_unique<Car>("t"); },
       {{"capacity", "FloatStateVal", R},
        {"minChargingCurrent", "IntRangeStateVal", R},
        {"phaseCount", "IntRangeStateVal", R},
        {"batteryCritical", "BoolStateVal", R},
        {"batteryLevel", "IntRangeStateVal", R},
        {"pluggedIn", "BoolStateVal", O}}},
      {"ChargePoint", [] { return std::make_unique<ChargePoint>("t"); },
       {{"power", "BoolStateVal", R},
        {"maxChargingCurrent", "IntRangeStateVal", R},
        {"pluggedIn", "BoolStateVal", R},
        {"charging", "BoolStateVal", R},
        {"phaseCount", "IntRangeStateVal", R},
        {"totalEnergyConsumed", "FloatStateVal", O},
        {"currentPower", "FloatStateVal", O},
        {"desiredPhaseCount", "IntRangeStateVal", O}}},
      {"HeatPump", [] { return std::make_unique<HeatPump>("t"); },
       {{"totalEnergyConsumed", "FloatStateVal", O},
        {"currentPower", "FloatStateVal", O},
        {"sgReadyMode", "StrStateVal", O},
        {"sgReadyStandard", "StrStateVal", O},
        {"actualPvSurplus", "FloatStateVal", O},
        {"activateLpc", "BoolStateVal", O},
        {"powerLimitConsumer", "FloatRangeStateVal", O},
        {"controllableLocalSystem", "BoolStateVal", O},
        {"assigned", "BoolStateVal", O},
        {"synchronized", "BoolStateVal", O}}},
      {"HeatingRod", [] { return std::make_unique<HeatingRod>("t"); },
       {{"totalEnergyConsumed", "FloatStateVal", R},
        {"currentPower", "FloatStateVal", R},
        {"activateControlConsumer", "BoolStateVal", R},
        {"powerSetpointConsumer", "IntRangeStateVal", R}}},
      {"Switch", [] { return std::make_unique<Switch>("t"); },
       {{"totalEnergyConsumed", "FloatStateVal", R}, {"currentPower", "FloatStateVal", R}, {"power", "BoolStateVal", R}}},
      {"PV", [] { return std::make_unique<PV>("t"); },
       {{"totalEnergyProduced", "FloatStateVal", R},
        {"currentPower", "FloatStateVal", R},
        {"exportLimit", "FloatStateVal", O},
        {"enableExportLimit", "BoolStateVal", O},
        {"activateLpp", "BoolStateVal", O},
        {"powerLimitProducer", "FloatRangeStateVal", O}}},
      {"EnergyMeter", [] { return std::make_unique<EnergyMeter>("t"); },
       {{"connected", "BoolStateVal", O},
        {"totalEnergyConsumed", "FloatStateVal", R},
        {"totalEnergyProduced", "FloatStateVal", R},
        {"currentPower", "FloatStateVal", R},
        {"energyConsumedPhaseA", "FloatStateVal", O},
        {"energyConsumedPhaseB", "FloatStateVal", O},
        {"energyConsumedPhaseC", "FloatStateVal", O},
        {"energyProducedPhaseA", "FloatStateVal", O},
        {"energyProducedPhaseB", "FloatStateVal", O},
        {"energyProducedPhaseC", "FloatStateVal", O},
        {"currentPowerPhaseA", "FloatStateVal", O},
        {"currentPowerPhaseB", "FloatStateVal", O},
        {"currentPowerPhaseC", "FloatStateVal", O},
        {"currentPhaseA", "FloatStateVal", R},
        {"currentPhaseB", "FloatStateVal", O},
        {"currentPhaseC", "FloatStateVal", O},
        {"voltagePhaseA", "FloatStateVal", R},
        {"voltagePhaseB", "FloatStateVal", O},
        {"voltagePhaseC", "FloatStateVal", O}}},
      {"GridSupport", [] { return std::make_unique<GridSupport>("t"); },
       {{"isLpcActive", "BoolStateVal", R},
        {"lpcValue", "FloatStateVal", R},
        {"isLppActive", "BoolStateVal", R},
        {"lppValue", "FloatStateVal", R}}},
      {"DynamicElectricityPricing", [] { return std::make_unique<DynamicElectricityPricing>("t"); },
       {{"priceSeries", "DictStateVal", R},
        {"currentSlot", "IntStateVal", R},
        {"currentSlotISO", "StrStateVal", R},
        {"currentTotalCost", "FloatStateVal", R},
        {"averageDeviation", "IntStateVal", R},
        {"averageTotalCost", "FloatStateVal", R},
        {"lowestPrice", "FloatStateVal", O},
        {"highestPrice", "FloatStateVal", O}}},
      {"EPEXDataSource", [] { return std::make_unique<EPEXDataSource>("t"); },
       {{"priceSeries", "DictStateVal", R}, {"currentSlotISO", "StrStateVal", R}}},
  };
  return table;
}

// A raw value that fits the record (and, for the bounded records, carries bounds).
RawState sample(const Declared& d) {
  // Bool states get true, the integer records get 3 and the float records get 1.5. The range
  // records add bounds of 0..10 and -10..10, which contain the value.
  if (d.record == "BoolStateVal") return {d.name, true};
  if (d.record == "IntStateVal") return {d.name, 3};
  if (d.record == "IntRangeStateVal") return {d.name, 3, 0, 10};
  if (d.record == "FloatStateVal") return {d.name, 1.5};
  if (d.record == "FloatRangeStateVal") return {d.name, 1.5, -10.0, 10.0};
  if (d.record == "StrStateVal") return {d.name, "text"};
  // Every other record name falls through to here. In the table that is only DictStateVal, which
  // gets a one-entry JSON object keyed by a timestamp string.
  return {d.name, Json{{"2024-01-01T10:00:00Z", 12.5}}};
}

// Visits whichever record alternative the variant holds and returns that type's static type_name.
// decay_t strips the const reference so the static member can be named.
std::string record_of(const StateValue& v) {
  return std::visit([](const auto& rec) { return std::string(std::decay_t<decltype(rec)>::type_name); }, v);
}

// Loads a sample for every declared state. The schema must hold exactly as many states as the
// table lists, so a state added to a kind without a table row fails here. Each state must also
// load into its listed record type.
TEST(StateSets, EveryKindDeclaresItsStatesWithTheirRecords) {
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.kind);
    auto device = k.make();
    EXPECT_STREQ(device->class_name(), k.kind);
    std::vector<RawState> all;
    for (const auto& d : k.states) all.push_back(sample(d));
    load(*device, all);
    EXPECT_EQ(device->states().schema().size(), k.states.size());
    for (const auto& d : k.states) {
      SCOPED_TRACE(d.name);
      const StateValue* v = device->states().find(d.name);
      // ASSERT leaves the whole test on a missing state rather than dereferencing null in the next
      // check.
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(record_of(*v), d.record);
    }
  }
}

// Loads only the required samples, which must succeed. Every declared state stays known through
// has_state, and find returns non-null for exactly the required ones.
TEST(StateSets, OnlyTheRequiredStatesAreEnoughAndOptionalOnesReadAsNone) {
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.kind);
    auto device = k.make();
    std::vector<RawState> required;
    for (const auto& d : k.states) {
      if (d.required) required.push_back(sample(d));
    }
    load(*device, required);
    for (const auto& d : k.states) {
      SCOPED_TRACE(d.name);
      EXPECT_TRUE(device->states().has_state(d.name));
      EXPECT_EQ(device->states().find(d.name) != nullptr, d.required);
    }
  }
}

// For each required state in turn, loads all the other states into a fresh device. The load must
// raise a ValidationError naming the kind, the device id 't' and the missing state.
TEST(StateSets, EachMissingRequiredStateFailsNamingTheDeviceAndTheState) {
  for (const auto& k : kinds()) {
    for (const auto& missing : k.states) {
      if (!missing.required) continue;
      SCOPED_TRACE(std::string(k.kind) + " without " + missing.name);
      auto device = k.make();
      std::vector<RawState> states;
      for (const auto& d : k.states) {
        if (d.name != missing.name) states.push_back(sample(d));
      }
      try {
        load(*device, states);
        // Reached only if load returns normally. FAIL is fatal, so it also ends the remaining
        // iterations.
        FAIL() << "no ValidationError";
      } catch (const ValidationError& e) {
        EXPECT_THAT(e.what(), HasSubstr(std::string("States of ") + k.kind + " 't'"));
        EXPECT_THAT(e.what(), HasSubstr(missing.name + ": required state missing"));
      }
      // A rejected load must leave the device uninitialized, so a half-loaded device is never
      // treated as ready.
      EXPECT_FALSE(device->is_initialized());
    }
  }
}

// Reads the typed accessors of BatteryStates. Required states return their record directly.
// Optional ones return something with has_value(), which is empty when the state was not loaded,
// as setMaxSoC shows.
TEST(StateSets, TypedAccessorsReadTheRecordFields) {
  Battery battery("bat");
  // currentPower is given as the integer -1200 but its record is FloatStateVal, and forcePower
  // mixes a double minimum with an integer maximum; both load into their float records.
  load(battery, {{"currentPower", -1200},
                 {"capacity", 10.0},
                 {"batteryCritical", false},
                 {"batteryLevel", 55, 0, 100},
                 {"forcePower", 0.0, -3000.0, 3000}});
  const BatteryStates& s = battery.states();
  EXPECT_EQ(s.currentPower().value, -1200.0);
  EXPECT_EQ(s.batteryLevel().value, 55);
  EXPECT_EQ(s.batteryLevel().maxValue, 100);
  // As the load helper fills them, stateTypeId reads "st-" followed by the state name, and the
  // filter reads StateValueFilterNone.
  EXPECT_EQ(s.batteryLevel().stateTypeId, "st-batteryLevel");
  EXPECT_EQ(s.batteryLevel().filter, "StateValueFilterNone");
  ASSERT_TRUE(s.forcePower().has_value());
  EXPECT_EQ(s.forcePower()->maxValue, 3000.0);
  EXPECT_FALSE(s.setMaxSoC().has_value());
}

}  // namespace
}  // namespace sorvex::devices
