/*
 * Checks the battery device in three ways. Its set-point methods run through the shared case
 * runner, which compares the raised error text, the actions recorded for "dev-1" and every log
 * line. It also checks the order of sources for max and min power, and that the limit attributes
 * start empty. Each case and each loop pass builds a fresh Battery, so no state or log carries
 * over between them.
 */
#include "sorvex/devices/battery.h"

#include <gtest/gtest.h>

#include "sorvex/devices/device_test_support.h"

namespace sorvex::devices {
namespace {

using sorvex::testing::Act;
using sorvex::testing::load;
using sorvex::testing::LogCapture;
using sorvex::testing::RawState;
using sorvex::testing::run_set_point_cases;
using Case = sorvex::testing::SetPointCase<Battery>;

// Base states for each set-point case; entries with three values are range states with a minValue
// and a maxValue. The capping cases hit the forcePower bounds of -3000 and 3000 and the
// powerLimitConsumer maximum of 4000. The powerLimitConsumer minimum of 0 is not applied: -100 is
// sent as it is.
const std::vector<RawState> kBattery{
    {"currentPower", 0.0},         {"capacity", 10.0},           {"batteryCritical", false},
    {"batteryLevel", 50, 0, 100},  {"enableForcePower", false},  {"forcePower", 0.0, -3000.0, 3000.0},
    {"activateMaxSoC", false},     {"setMaxSoC", 100},           {"activateLpc", false},
    {"powerLimitConsumer", 0.0, 0.0, 4000.0},
};

// Prefix of the battery logger's debug lines; its warnings carry a code and no dash, so they are
// written out in full.
const std::string kDebug = "sorvex.devices.battery DEBUG - ";

TEST(Battery, SetPoints) {
  // Each case gives a name, added states, removed states, the call, expected actions, error text
  // and logs, and a trailing false to keep the device out of the DeviceManager. The debug line is
  // logged before any check, so it appears even when the call raises. A capped value goes out as a
  // double (5000 becomes 3000.0), while an in-range int stays an int. For force power the registry
  // is checked before the state; for enable max SoC the state is checked first.
  const std::vector<Case> cases{
      {"force power above the maximum is capped",
       {},
       {},
       [](Battery& b) { b.set_force_power(5000); },
       {Act("dev-1", "forcePower", 3000.0)},
       "",
       {kDebug + "Setting force power to 5000.",
        "sorvex.devices.battery WARNING WSORVEX0089 Requested force power 5000 against minValue -3000.0 or maxValue "
        "3000.0. Capping to limits."}},
      {"force power below the minimum is capped",
       {},
       {},
       [](Battery& b) { b.set_force_power(-4000.0); },
       {Act("dev-1", "forcePower", -3000.0)},
       "",
       {kDebug + "Setting force power to -4000.0.",
        "sorvex.devices.battery WARNING WSORVEX0089 Requested force power -4000.0 against minValue -3000.0 or maxValue "
        "3000.0. Capping to limits."}},
      {"force power on the bound is sent as given",
       {},
       {},
       [](Battery& b) { b.set_force_power(3000); },
       {Act("dev-1", "forcePower", 3000)},
       "",
       {kDebug + "Setting force power to 3000."}},
      {"force power without the state",
       {},
       {"forcePower"},
       [](Battery& b) { b.set_force_power(100); },
       {},
       "RuntimeError: ForcePower state is not initialized.",
       {kDebug + "Setting force power to 100."}},
      {"force power without registry and state: the registry is checked first",
       {},
       {"forcePower"},
       [](Battery& b) { b.set_force_power(100); },
       {},
       "RuntimeError: DeviceManager is not initialized.",
       {kDebug + "Setting force power to 100."},
       false},
      {"enable force power",
       {},
       {},
       [](Battery& b) { b.enable_force_power(true); },
       {Act("dev-1", "enableForcePower", true)},
       "",
       {kDebug + "Setting force power to True."}},
      {"enable power limit consumer",
       {},
       {},
       [](Battery& b) { b.enable_power_limit_consumer(false); },
       {Act("dev-1", "activateLpc", false)},
       "",
       {kDebug + "Setting enableMaxChargingCurrent to False."}},
      {"charging power above the maximum is capped",
       {},
       {},
       [](Battery& b) { b.set_max_charging_power(5000.0); },
       {Act("dev-1", "powerLimitConsumer", 4000.0)},
       "",
       {kDebug + "Setting max charge power to 5000.0.",
        "sorvex.devices.battery WARNING WSORVEX0007 Requested power limit 5000.0 exceeds maxValue 4000.0. Capping to "
        "maxValue."}},
      {"negative charging power has no lower cap",
       {},
       {},
       [](Battery& b) { b.set_max_charging_power(-100); },
       {Act("dev-1", "powerLimitConsumer", -100)},
       "",
       {kDebug + "Setting max charge power to -100."}},
      {"charging power without the state",
       {},
       {"powerLimitConsumer"},
       [](Battery& b) { b.set_max_charging_power(100); },
       {},
       "AssertionError: ",
       {kDebug + "Setting max charge power to 100."}},
      {"enable max SoC",
       {},
       {},
       [](Battery& b) { b.enable_max_soc(true); },
       {Act("dev-1", "activateMaxSoC", true)},
       "",
       {kDebug + "Setting enableMaxSoC to True."}},
      {"max SoC",
       {},
       {},
       [](Battery& b) { b.set_max_soc(80); },
       {Act("dev-1", "setMaxSoC", 80)},
       "",
       {kDebug + "Setting max SoC to 80."}},
      {"enable max SoC without the state and without registry: the state is checked first",
       {},
       {"activateMaxSoC"},
       [](Battery& b) { b.enable_max_soc(true); },
       {},
       "AssertionError: ",
       {kDebug + "Setting enableMaxSoC to True."},
       false},
      {"max SoC without registry",
       {},
       {},
       [](Battery& b) { b.set_max_soc(80); },
       {},
       "RuntimeError: DeviceManager is not initialized.",
       {kDebug + "Setting max SoC to 80."},
       false},
  };
  // Each case filters and merges kBattery, then expects exactly the listed actions, error and log
  // lines.
  run_set_point_cases(cases, kBattery);
}

// Sources for max and min power are tried in this order: maxChargingRate and maxDischargingRate,
// then the forcePower bounds, then the powerLimitConsumer bounds, then the configured maximum (for
// max only), and last 5000 and -5000 with a warning.
TEST(Battery, PowerFallbacks) {
  const std::vector<RawState> base{
      {"currentPower", 0.0}, {"capacity", 10.0}, {"batteryCritical", false}, {"batteryLevel", 50, 0, 100}};
  const std::string warn97 =
      "sorvex.devices.base_device.Battery WARNING WSORVEX0097 Max power information is not available for battery. "
      "Assuming 5 kW.";
  const std::string warn107 =
      "sorvex.devices.base_device.Battery WARNING WSORVEX0107 Min power information is not available for battery. "
      "Assuming -5 kW.";
  struct Case {
    const char* what;
    std::vector<RawState> states;
    std::optional<double> from_config;
    double max_power;
    double min_power;
    std::vector<std::string> logs;
  };
  // First case: rates of 4500 and 4000 give a max of 4500 and a min of -4000, beating both the
  // configured 6000 and the forcePower bounds. A configured 6000 without power states sets only
  // the max, so the min still falls back with warning 107. A configured 0 falls back as if nothing
  // were configured.
  const std::vector<Case> cases{
      {"rates win over the bounds",
       {{"maxChargingRate", 4500.0},
        {"maxDischargingRate", 4000.0},
        {"forcePower", 0.0, -3000.0, 3000.0},
        {"powerLimitConsumer", 0.0, -1.0, 2000.0}},
       6000.0,
       4500.0,
       -4000.0,
       {}},
      {"force power bounds",
       {{"forcePower", 0.0, -3000.0, 3000.0}, {"powerLimitConsumer", 0.0, -1.0, 2000.0}},
       std::nullopt,
       3000.0,
       -3000.0,
       {}},
      {"power limit bounds", {{"powerLimitConsumer", 0.0, -1500.0, 2000.0}}, std::nullopt, 2000.0, -1500.0, {}},
      {"configuration only for the maximum", {}, 6000.0, 6000.0, -5000.0, {warn107}},
      {"configured 0 counts as none", {}, 0.0, 5000.0, -5000.0, {warn97, warn107}},
      {"nothing known", {}, std::nullopt, 5000.0, -5000.0, {warn97, warn107}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Battery battery("bat");
    auto states = base;
    // The case's states are appended after the four base states and never replace them.
    states.insert(states.end(), c.states.begin(), c.states.end());
    load(battery, states);
    // Set after loading, so the configured value is in place for both reads below.
    battery.max_electrical_power_from_config = c.from_config;
    // Capture starts after loading, so only lines logged by the two reads are compared, with max's
    // warning before min's.
    LogCapture logs;
    EXPECT_EQ(battery.max_power(), c.max_power);
    EXPECT_EQ(battery.min_power(), c.min_power);
    EXPECT_EQ(logs.lines(), c.logs);
  }
}

// The fallback warning is not remembered: two reads of max_power with no power states log two
// lines.
TEST(Battery, FallbackWarningComesOnEveryRead) {
  Battery battery("bat");
  load(battery, {{"currentPower", 0.0}, {"capacity", 10.0}, {"batteryCritical", false}, {"batteryLevel", 50, 0, 100}});
  LogCapture logs;
  battery.max_power();
  battery.max_power();
  EXPECT_EQ(logs.lines().size(), 2u);
}

// A fresh battery has neither an LPC limit nor a configured maximum until something sets them.
TEST(Battery, LimitAttributesStartEmpty) {
  Battery battery("bat");
  EXPECT_FALSE(battery.lpc_battery_power_limit.has_value());
  EXPECT_FALSE(battery.max_electrical_power_from_config.has_value());
}

}  // namespace
}  // namespace sorvex::devices
