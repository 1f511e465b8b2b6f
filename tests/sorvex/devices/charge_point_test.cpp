/*
 * Tests the Car battery-level set-point and the ChargePoint set-points through the shared case
 * runner. It also checks the defaults of a fresh charge point, and that fractional power and
 * capacity readings load into the typed states.
 */
#include "sorvex/devices/charge_point.h"

#include <gtest/gtest.h>

#include "sorvex/devices/car.h"
#include "sorvex/devices/device_test_support.h"

namespace sorvex::devices {
namespace {

using sorvex::testing::Act;
using sorvex::testing::RawState;
using sorvex::testing::run_set_point_cases;

// Car base states; capacity comes first, which the fractional test relies on when it replaces
// index 0.
const std::vector<RawState> kCar{{"capacity", 60},
                                 {"minChargingCurrent", 6, 6, 16},
                                 {"phaseCount", 3, 1, 3},
                                 {"batteryCritical", false},
                                 {"batteryLevel", 40, 0, 100}};

const std::vector<RawState> kChargePoint{{"power", false},       {"maxChargingCurrent", 16, 6, 32},
                                         {"pluggedIn", true},    {"charging", false},
                                         {"phaseCount", 3, 1, 3}, {"desiredPhaseCount", 3, 1, 3}};

TEST(Car, SetBatteryLevel) {
  using Case = sorvex::testing::SetPointCase<Car>;
  const std::string debug = "sorvex.devices.car DEBUG - Setting battery level to ";
  const std::string range_error = "ValueError: Percentage value must be between 0 and 100.";
  // Levels 0 and 100 are accepted, while 101 and -1 raise ValueError with nothing sent. An
  // unregistered device given -1 still gets the ValueError, so the range check comes before the
  // registry check. Given 50, it gets an AssertionError with an empty message.
  const std::vector<Case> cases{
      {"0 is sent", {}, {}, [](Car& c) { c.set_battery_level(0); }, {Act("dev-1", "batteryLevel", 0)}, "",
       {debug + "0."}},
      {"100 is sent", {}, {}, [](Car& c) { c.set_battery_level(100); }, {Act("dev-1", "batteryLevel", 100)}, "",
       {debug + "100."}},
      {"101 is refused", {}, {}, [](Car& c) { c.set_battery_level(101); }, {}, range_error, {debug + "101."}},
      {"-1 is refused", {}, {}, [](Car& c) { c.set_battery_level(-1); }, {}, range_error, {debug + "-1."}},
      {"range is checked before the registry", {}, {}, [](Car& c) { c.set_battery_level(-1); }, {}, range_error,
       {debug + "-1."}, false},
      {"no registry", {}, {}, [](Car& c) { c.set_battery_level(50); }, {}, "AssertionError: ", {debug + "50."},
       false},
  };
  run_set_point_cases(cases, kCar);
  // A class-wide constant, read without an instance.
  EXPECT_EQ(Car::charging_efficiency, 0.9);
}

TEST(ChargePoint, SetPoints) {
  using Case = sorvex::testing::SetPointCase<ChargePoint>;
  // Charge point lines come from the base_device logger named after the class.
  const std::string log = "sorvex.devices.base_device.ChargePoint ";
  // Max current 40 is sent even though the state's maximum is 32. Phase counts 1 and 3 pass, and
  // 1.0 goes out as a double. A count of 2 logs ESORVEX0082 and neither raises nor sends. Without
  // desiredPhaseCount, any value logs only ESORVEX0081, so support is checked before the value.
  const std::vector<Case> cases{
      {"max current is not capped to the state's maximum",
       {},
       {},
       [](ChargePoint& cp) { cp.set_max_curr(40); },
       {Act("dev-1", "maxChargingCurrent", 40)},
       "",
       {log + "DEBUG - Setting max. current to 40."}},
      {"power",
       {},
       {},
       [](ChargePoint& cp) { cp.set_power(true); },
       {Act("dev-1", "power", true)},
       "",
       {log + "DEBUG - Setting power to True."}},
      {"power without registry",
       {},
       {},
       [](ChargePoint& cp) { cp.set_power(true); },
       {},
       "AssertionError: ",
       {log + "DEBUG - Setting power to True."},
       false},
      {"phase count 3",
       {},
       {},
       [](ChargePoint& cp) { cp.set_desired_phase_count(3); },
       {Act("dev-1", "desiredPhaseCount", 3)},
       "",
       {log + "DEBUG - Setting desired phase count to 3."}},
      {"phase count 1.0 equals 1",
       {},
       {},
       [](ChargePoint& cp) { cp.set_desired_phase_count(1.0); },
       {Act("dev-1", "desiredPhaseCount", 1.0)},
       "",
       {log + "DEBUG - Setting desired phase count to 1.0."}},
      {"phase count 2 is refused",
       {},
       {},
       [](ChargePoint& cp) { cp.set_desired_phase_count(2); },
       {},
       "",
       {log + "DEBUG - Setting desired phase count to 2.",
        log + "ERROR ESORVEX0082 Invalid phase count. Must be 1 or 3."}},
      {"no phase switching: any value gives error 81 only",
       {},
       {"desiredPhaseCount"},
       [](ChargePoint& cp) { cp.set_desired_phase_count(2); },
       {},
       "",
       {log + "DEBUG - Setting desired phase count to 2.",
        log + "ERROR ESORVEX0081 Device does not support phase switching."}},
      {"phase count without registry",
       {},
       {},
       [](ChargePoint& cp) { cp.set_desired_phase_count(3); },
       {},
       "AssertionError: ",
       {log + "DEBUG - Setting desired phase count to 3."},
       false},
  };
  run_set_point_cases(cases, kChargePoint);
}

// A fresh charge point has no assigned car, no LPC limit and a surplus phase count of 0.
TEST(ChargePoint, FreshChargePointHasNoCarNoLimitAndNoSurplusPhases) {
  ChargePoint cp("cp");
  EXPECT_EQ(cp.assigned_car, nullptr);
  EXPECT_FALSE(cp.lpc_charging_power_limit.has_value());
  EXPECT_EQ(cp.surplus_desired_phase_count, 0);
}

// nymea reports power and battery capacity as Double; a fractional reading must not fail
// the synchronisation of the whole household on every pass.
TEST(ChargePoint, FractionalPowerAndCarCapacitySynchronise) {
  ChargePoint cp("cp");
  auto with_power = kChargePoint;
  // currentPower is not among the base states, so it is appended here with a fractional value.
  with_power.push_back({"currentPower", 1234.5});
  sorvex::testing::load(cp, with_power);
  EXPECT_EQ(cp.states().currentPower()->value, 1234.5);

  Car car("car");
  auto car_states = kCar;
  // Replaces the integer capacity 60 with 77.4 so the Car sees a fractional value.
  car_states[0] = {"capacity", 77.4};
  sorvex::testing::load(car, car_states);
  EXPECT_EQ(car.states().capacity().value, 77.4);
}

}  // namespace
}  // namespace sorvex::devices
