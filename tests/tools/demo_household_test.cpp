// The demo household of the nymea stand-in, mirrored by the device model: every thing
// yields its device kind's state set, with the states its kind declares.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sorvex/device_manager.h"
#include "sorvex/devices/battery.h"
#include "sorvex/devices/car.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/devices/dyn_electricity_pricing.h"
#include "sorvex/devices/energy_meter.h"
#include "sorvex/devices/epex_data_source.h"
#include "sorvex/devices/grid_support.h"
#include "sorvex/devices/heat_pump.h"
#include "sorvex/devices/heating_rod.h"
#include "sorvex/devices/pv.h"
#include "sorvex/devices/switch.h"
#include "support/standin_fixture.h"

namespace sorvex {
namespace {

// An empty subclass: each test gets the fixture's fresh server, role ids and handshaken client
// under its own suite name.
class DemoHousehold : public testing::StandinHousehold {};

TEST_F(DemoHousehold, EveryThingIsMirroredWithTheStatesOfItsKind) {
  // The manager reads the household through the fixture's already handshaken client.
  DeviceManager manager(client());
  // One device object per demo role, twelve in all, each built from that role's thing id with the
  // device kind meant to mirror it.
  manager.add_device(std::make_unique<devices::EnergyMeter>(ids().grid_meter));
  manager.add_device(std::make_unique<devices::PV>(ids().pv1));
  manager.add_device(std::make_unique<devices::PV>(ids().pv2));
  manager.add_device(std::make_unique<devices::Battery>(ids().battery));
  manager.add_device(std::make_unique<devices::HeatPump>(ids().heat_pump));
  manager.add_device(std::make_unique<devices::HeatingRod>(ids().heating_rod));
  manager.add_device(std::make_unique<devices::Switch>(ids().switch_));
  manager.add_device(std::make_unique<devices::ChargePoint>(ids().charge_point));
  manager.add_device(std::make_unique<devices::Car>(ids().car));
  manager.add_device(std::make_unique<devices::GridSupport>(ids().grid_support));
  manager.add_device(std::make_unique<devices::DynamicElectricityPricing>(ids().tariff));
  manager.add_device(std::make_unique<devices::EPEXDataSource>(ids().epex));

  // The checks below read what update_devices filled in, so a throw here must stop the test rather
  // than produce a cascade of failures.
  ASSERT_NO_THROW(manager.update_devices());

  // States a kind declares that this household's things do not have on purpose.
  const std::map<std::string, std::set<std::string>> absent = {
      // an SG-Ready heat pump, neither driven by a surplus value nor assignable
      {ids().heat_pump, {"actualPvSurplus", "assigned", "synchronized"}},
      // each inverter offers one of the two ways of limiting it
      {ids().pv1, {"exportLimit", "enableExportLimit"}},
      {ids().pv2, {"activateLpp", "powerLimitProducer"}},
  };
  // For each device: it must be initialised and carry interfaces, and each state its kind's schema
  // declares must be found exactly when it is not listed in absent for that thing; for example pv1
  // must lack exportLimit while pv2 must have it.
  for (const auto& device : manager.devices()) {
    // Tags every failure with the kind and thing id, since otherwise the assertions in this loop
    // cannot be told apart.
    SCOPED_TRACE(device->class_name() + std::string(" ") + device->nymea_thing_id);
    EXPECT_TRUE(device->initialized);
    EXPECT_FALSE(device->interfaces.empty());
    auto it = absent.find(device->nymea_thing_id);
    for (const auto& state : device->states().schema()) {
      // A thing not listed in absent expects every state of its schema.
      bool expected = it == absent.end() || !it->second.count(std::string(state.name));
      EXPECT_EQ(device->states().find(state.name) != nullptr, expected) << state.name;
    }
  }
  // Each role's distinguishing interface, as given in the DemoHouseholdIds field comments, must
  // have come through from the household.
  EXPECT_TRUE(manager.get_device_by_id(ids().heat_pump)->has_interface("smartgridheatpump"));
  EXPECT_TRUE(manager.get_device_by_id(ids().charge_point)->has_interface("phaseswitching"));
  EXPECT_TRUE(manager.get_device_by_id(ids().pv1)->has_interface("limitableproducer"));
  EXPECT_TRUE(manager.get_device_by_id(ids().pv2)->has_interface("limitgridexport"));
  EXPECT_TRUE(manager.get_device_by_id(ids().battery)->has_interface("controllablebattery"));
}

// The energy plugin configuration sections of the scenario must point at the same things as its
// roles, so configuration and roles cannot drift apart.
TEST_F(DemoHousehold, ConfigurationNamesTheHouseholdsThings) {
  // Reads `key` from the first entry of a list-valued section, unwrapping the section with
  // value().
  auto first = [&](const char* section, const char* key) {
    return household().section(section).value()[0][key].get<std::string>();
  };
  // Scalar sections hold the id itself and compare directly.
  EXPECT_EQ(household().section("rootMeterThingId"), ids().grid_meter);
  EXPECT_EQ(first("heatingConfigurations", "heatPumpThingId"), ids().heat_pump);
  EXPECT_EQ(first("heatingRodConfigurations", "heatingRodThingId"), ids().heating_rod);
  EXPECT_EQ(first("switchConfigurations", "switchThingId"), ids().switch_);
  EXPECT_EQ(first("chargingConfigurations", "evChargerThingId"), ids().charge_point);
  EXPECT_EQ(first("chargingConfigurations", "carThingId"), ids().car);
  EXPECT_EQ(first("chargingOptimizationConfigurations", "evChargerThingId"), ids().charge_point);
  EXPECT_EQ(first("batteryConfigurations", "batteryThingId"), ids().battery);
  EXPECT_EQ(first("pvConfigurations", "pvThingId"), ids().pv1);
  EXPECT_EQ(first("dynamicElectricPricingConfigurations", "dynamicElectricPricingThingId"), ids().tariff);
  // Unlike the other references, gridSupportThingId holds the id wrapped in braces.
  EXPECT_EQ(household().section("gridSupportThingId"), "{" + ids().grid_support + "}");
  EXPECT_EQ(household().section("datasourcePlugins").value()["epexdatasource"], ids().epex);
  // IsSupersetOf lets the scenario list further use cases without breaking this test.
  EXPECT_THAT(household().section("availableUseCases").value().get<std::vector<std::string>>(),
              ::testing::IsSupersetOf({"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseHeating", "HemsUseCaseHeatingRod",
                                       "HemsUseCaseSwitch", "HemsUseCaseCharging", "HemsUseCaseDynamicEPricing"}));
}

}  // namespace
}  // namespace sorvex
