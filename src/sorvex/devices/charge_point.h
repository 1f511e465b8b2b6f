#pragma once
// ChargePoint: the EV charge point (wallbox), with the states of nymea's EvCharger,
// SmartMeterConsumer and PhaseSwitching interfaces. Its set-points are sent unchanged (no
// conversion, no capping). It also carries what other subsystems exchange through it: the
// assigned car, the grid operator's charging limit and the surplus phase count.

#include <optional>
#include <string>

#include "sorvex/devices/base_device.h"

namespace sorvex::devices {

class Car;

#define SORVEX_CHARGE_POINT_STATES(X)              \
  X(power, BoolStateVal, Required)                 \
  X(maxChargingCurrent, IntRangeStateVal, Required) \
  X(pluggedIn, BoolStateVal, Required)             \
  X(charging, BoolStateVal, Required)              \
  X(phaseCount, IntRangeStateVal, Required)        \
  X(totalEnergyConsumed, FloatStateVal, Optional)  \
  X(currentPower, FloatStateVal, Optional)         \
  X(desiredPhaseCount, IntRangeStateVal, Optional)

class ChargePointStates : public BaseStates {
  SORVEX_STATE_SET(ChargePointStates, SORVEX_CHARGE_POINT_STATES)
};
#undef SORVEX_CHARGE_POINT_STATES

class ChargePoint : public DeviceOf<ChargePointStates> {
 public:
  explicit ChargePoint(std::string nymea_thing_id);

  // The car currently assigned (not owned), or nullptr; set by the EMS hub.
  Car* assigned_car = nullptr;
  // The charge point's share of the grid operator's consumption limit, W; none: no limit.
  std::optional<double> lpc_charging_power_limit;
  // Phase count chosen for PV-surplus charging: 0 (none planned), 1 or 3. Controller-owned.
  int surplus_desired_phase_count = 0;

  // Writes `maxChargingCurrent` (A). AssertionError without a registry.
  void set_max_curr(Number value);
  // Writes `power`. AssertionError without a registry.
  void set_power(Flag value);
  // Writes `desiredPhaseCount`. AssertionError without a registry; without the state
  // error 81, a value other than 1 or 3 error 82, and nothing is sent.
  void set_desired_phase_count(Number value);
};

}  // namespace sorvex::devices
