// The batteries in the PV-surplus distribution: the walking order of a fully managed
// battery, the margin a self-controlled battery keeps, and the correction of the offers
// to the shiftable loads below a battery. The battery is the real BatteryController.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "power_flow_fixture.h"
#include "sorvex/controllers/battery_controller.h"
#include "sorvex/power_flow_manager/prio_power_flow_manager.h"

namespace sorvex::power_flow::testing {
namespace {

using configurations::BatteryConfiguration;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;

class Batteries : public PowerFlowHousehold {
 protected:
  // The battery at `power` W (positive: charging) and `level` %, synchronised, with its
  // controller (priority state of charge 80 %, rate limit 50 W, margin 100 W in the demo).
  controllers::BatteryController& battery(double power, int level) {
    household().set_state(ids().battery, "currentPower", power);
    household().set_state(ids().battery, "batteryLevel", level);
    update_devices();
    auto* device = ems().device_manager().get_device_by_id(ids().battery);
    if (device->controller == nullptr) ems().add_controller<controllers::BatteryController>(*device);
    return *dynamic_cast<controllers::BatteryController*>(device->controller);
  }
};

TEST_F(Batteries, OrderOfAFullyManagedBattery) {
  struct Case {
    const char* name;
    double net_power, battery_power;
    int level;
    std::vector<std::string> want;  // "cp", "bat", "rod"
  };
  const Case cases[] = {
      {"no export, at most the rate limit: on top", 0, 30, 55, {"bat", "cp", "rod"}},
      {"no export, charging above the rate limit: in place", 0, 60, 55, {"cp", "bat", "rod"}},
      {"priority state of charge reached and charging: at the end", 0, 60, 85, {"cp", "rod", "bat"}},
      {"reached but discharging: in place", 500, -200, 85, {"cp", "bat", "rod"}},
  };
  auto& m = make_manager();
  controller_for<ShiftableTestController>(ids().charge_point);
  controller_for<RampedTestController>(ids().heating_rod);
  m._active_priolist = {ids().charge_point, ids().battery, ids().heating_rod};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    battery(c.battery_power, c.level);
    std::vector<std::string> want;
    for (const auto& role : c.want) {
      want.push_back(role == "cp" ? ids().charge_point : role == "bat" ? ids().battery : ids().heating_rod);
    }
    m.fully_managed_battery = true;
    EXPECT_THAT(m._get_battery_checked_priolist(c.net_power), ElementsAreArray(want));
    // Self-controlled: the active list as it stands.
    m.fully_managed_battery = false;
    EXPECT_EQ(m._get_battery_checked_priolist(c.net_power), m._active_priolist);
  }
}

TEST_F(Batteries, SelfControlledBatteryBelowItsThresholdKeepsItsMargin) {
  auto& m = make_manager();
  auto& cp = controller_for<RampedTestController>(ids().charge_point);
  auto& rod = controller_for<RampedTestController>(ids().heating_rod);
  auto& sw = controller_for<ShiftableTestController>(ids().switch_);
  auto& bat = battery(0, 55);
  cp.maximum = 700;                                  // takes 700 of the 1000 W
  rod.power_device_surplus = rod.current = 500;
  const double left = m._prio_distribute_controllable_power(
      {ids().charge_point, ids().battery, ids().heating_rod, ids().switch_}, 1000, 500);
  // (500 net-only − 100 margin) − 700 already taken = −300: the rod gives up 300 W and the
  // walk stops after it.
  ASSERT_EQ(rod.deltas.size(), 1u);
  EXPECT_DOUBLE_EQ(rod.deltas[0].first, -300);
  EXPECT_DOUBLE_EQ(rod.power_device_surplus, 200);
  EXPECT_DOUBLE_EQ(left, 0);
  EXPECT_DOUBLE_EQ(bat.power_device_surplus, 0);  // the battery itself is not moved
  EXPECT_DOUBLE_EQ(sw.power_device_surplus, 0);
}

TEST_F(Batteries, SelfControlledBatteryAboveItsThresholdPassesThePowerOn) {
  auto& m = make_manager();
  auto& rod = controller_for<RampedTestController>(ids().heating_rod);
  battery(0, 85);
  m._prio_distribute_controllable_power({ids().battery, ids().heating_rod}, 300, 50);
  ASSERT_EQ(rod.deltas.size(), 1u);
  EXPECT_DOUBLE_EQ(rod.deltas[0].first, 300);
}

TEST_F(Batteries, FullyManagedBatteryIsRampedLikeTheOthers) {
  auto& m = make_manager();
  auto& bat = battery(0, 55);
  m.fully_managed_battery = true;
  const double before = bat.power_device_surplus;
  m._prio_distribute_controllable_power({ids().battery}, 300, 300);
  EXPECT_DOUBLE_EQ(bat.power_device_surplus, before + 300);
}

TEST_F(Batteries, OffersBelowABatteryAreCorrected) {
  auto& m = make_manager();
  auto& sw = controller_for<ShiftableTestController>(ids().switch_);
  m._active_priolist = {ids().battery, ids().switch_};
  m.surplus_mean = {{ids().battery, 600}, {ids().switch_, 100}, {"net_only", 1000}};
  m.surplus_now = {{ids().battery, 700}, {ids().switch_, 10}, {"net_only", 900}};
  battery(700, 55);  // under its threshold: room for its rate limit
  m._prio_distribute_shiftable_power();
  battery(700, 85);  // reached: its own charging power is offered too
  m._prio_distribute_shiftable_power();
  EXPECT_THAT(sw.offers, ElementsAre(Pair(1050, 860), Pair(1700, 1610)));
  // The first device of the list gets no correction.
  EXPECT_EQ(m._check_battery_prio_and_adjust_surplus(0, 10, 20, *ems().device_manager().get_device_by_id(ids().battery)),
            (std::pair<double, double>{10, 20}));
}

}  // namespace
}  // namespace sorvex::power_flow::testing
