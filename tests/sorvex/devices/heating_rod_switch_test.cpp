/*
 * Tests the heating rod's setters for heating power and external control, and the switch's power
 * setter, through the shared case runner. It also checks at compile time that set_power takes only
 * bool, and that a fresh rod starts without limits.
 */
#include <gtest/gtest.h>

#include <concepts>

#include "sorvex/devices/device_test_support.h"
#include "sorvex/devices/heating_rod.h"
#include "sorvex/devices/switch.h"

namespace sorvex::devices {
namespace {

using sorvex::testing::Act;
using sorvex::testing::RawState;
using sorvex::testing::run_set_point_cases;

// Base rod states: external control starts on, and the set-point starts at 0 with a range of 0 to
// 3000.
const std::vector<RawState> kRod{{"totalEnergyConsumed", 10.0},
                                 {"currentPower", 0.0},
                                 {"activateControlConsumer", true},
                                 {"powerSetpointConsumer", 0, 0, 3000}};
const std::vector<RawState> kSwitch{{"totalEnergyConsumed", 1.0}, {"currentPower", 0.0}, {"power", false}};

TEST(HeatingRod, SetPoints) {
  using Case = sorvex::testing::SetPointCase<HeatingRod>;
  const std::string log = "sorvex.devices.heating_rod ";
  // Before any state set (trailing true, false: registered but not loaded), both setters warn and
  // return without raising. Heating power is sent unchanged, even when it equals the set-point or
  // exceeds 3000. External control is compared first; when equal, the base_device logger notes
  // that no action is sent.
  const std::vector<Case> cases{
      {"heating power before the first state set",
       {},
       {},
       [](HeatingRod& r) { r.set_heating_power(2000); },
       {},
       "",
       {log + "WARNING WSORVEX0093 Trying to set heating power before device is initialized. Ignoring."},
       true,
       false},
      {"heating power equal to the set-point is sent again",
       {},
       {},
       [](HeatingRod& r) { r.set_heating_power(0); },
       {Act("dev-1", "powerSetpointConsumer", 0)},
       "",
       {log + "DEBUG - Setting heating power to 0 W."}},
      {"heating power is sent unchanged, also above the maximum",
       {},
       {},
       [](HeatingRod& r) { r.set_heating_power(3500.5); },
       {Act("dev-1", "powerSetpointConsumer", 3500.5)},
       "",
       {log + "DEBUG - Setting heating power to 3500.5 W."}},
      {"heating power without registry",
       {},
       {},
       [](HeatingRod& r) { r.set_heating_power(100); },
       {},
       "AssertionError: ",
       {log + "DEBUG - Setting heating power to 100 W."},
       false},
      {"external control before the first state set",
       {},
       {},
       [](HeatingRod& r) { r.set_external_control(false); },
       {},
       "",
       {log + "WARNING WSORVEX0094 Trying to set external control before device is initialized. Ignoring."},
       true,
       false},
      {"external control already in the desired state",
       {},
       {},
       [](HeatingRod& r) { r.set_external_control(true); },
       {},
       "",
       {log + "DEBUG - Setting external control to True.",
        "sorvex.devices.base_device.HeatingRod DEBUG - External control already in desired state, not sending nymea "
        "action."}},
      {"external control changes",
       {},
       {},
       [](HeatingRod& r) { r.set_external_control(false); },
       {Act("dev-1", "activateControlConsumer", false)},
       "",
       {log + "DEBUG - Setting external control to False."}},
  };
  // Each case runs on a fresh rod held by a DeviceManager unless the case says otherwise.
  run_set_point_cases(cases, kRod);
}

TEST(Switch, SetPower) {
  using Case = sorvex::testing::SetPointCase<Switch>;
  const std::string log = "sorvex.devices.switch DEBUG - ";
  // A switch already in the requested state logs a second line and sends nothing. Unlike the
  // heating rod, a switch not yet loaded raises an AssertionError naming set_states after its
  // debug line.
  const std::vector<Case> cases{
      {"off when already off",
       {},
       {},
       [](Switch& s) { s.set_power(false); },
       {},
       "",
       {log + "Setting power to False.", log + "Power is already in the desired state. No action taken."}},
      {"on", {}, {}, [](Switch& s) { s.set_power(true); }, {Act("dev-1", "power", true)}, "",
       {log + "Setting power to True."}},
      {"on without registry", {}, {}, [](Switch& s) { s.set_power(true); }, {}, "AssertionError: ",
       {log + "Setting power to True."}, false},
      {"before the first state set", {}, {}, [](Switch& s) { s.set_power(true); }, {},
       "AssertionError: set_states not yet called", {log + "Setting power to True."}, true, false},
  };
  run_set_point_cases(cases, kSwitch);
}

// Only a real bool is a power value: an integer such as 1 is refused by the compiler.
template <class T>
concept PowerValue = requires(Switch& s, T v) { s.set_power(v); };
// Checked at compile time, so an overload that accepts int or double fails the build instead of a
// test.
static_assert(PowerValue<bool>);
static_assert(!PowerValue<int>);
static_assert(!PowerValue<double>);

// A fresh rod has neither an LPC heating limit nor surplus power set.
TEST(HeatingRod, LimitAttributesStartEmpty) {
  HeatingRod rod("rod");
  EXPECT_FALSE(rod.lpc_heating_power_limit.has_value());
  EXPECT_FALSE(rod.surplus_power.has_value());
}

}  // namespace
}  // namespace sorvex::devices
