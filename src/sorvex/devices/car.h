#pragma once
// Car: the electric car assigned to the charge point. Its one set-point writes back the
// charging session's estimate of the state of charge.

#include <string>

#include "sorvex/devices/base_device.h"

namespace sorvex::devices {

#define SORVEX_CAR_STATES(X)                     \
  X(capacity, FloatStateVal, Required)           \
  X(minChargingCurrent, IntRangeStateVal, Required) \
  X(phaseCount, IntRangeStateVal, Required)      \
  X(batteryCritical, BoolStateVal, Required)     \
  X(batteryLevel, IntRangeStateVal, Required)    \
  X(pluggedIn, BoolStateVal, Optional)

class CarStates : public BaseStates {
  SORVEX_STATE_SET(CarStates, SORVEX_CAR_STATES)
};
#undef SORVEX_CAR_STATES

class Car : public DeviceOf<CarStates> {
 public:
  // Fraction of the energy metered at the charge point that reaches the car battery.
  static constexpr double charging_efficiency = 0.9;

  explicit Car(std::string nymea_thing_id);

  // Writes `batteryLevel` (percent), unchanged. ValueError "Percentage value must be
  // between 0 and 100." outside 0..100 (checked first), AssertionError without a registry.
  void set_battery_level(Number value);
};

}  // namespace sorvex::devices
