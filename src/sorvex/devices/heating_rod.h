#pragma once
// HeatingRod: an electric heating rod with a heating power set-point (W) and an
// external-control switch. Both set-points are ignored (warning) before the first state
// set arrives.

#include <optional>
#include <string>

#include "sorvex/devices/base_device.h"

namespace sorvex::devices {

#define SORVEX_HEATING_ROD_STATES(X)                \
  X(totalEnergyConsumed, FloatStateVal, Required)   \
  X(currentPower, FloatStateVal, Required)          \
  X(activateControlConsumer, BoolStateVal, Required) \
  X(powerSetpointConsumer, IntRangeStateVal, Required)

class HeatingRodStates : public BaseStates {
  SORVEX_STATE_SET(HeatingRodStates, SORVEX_HEATING_ROD_STATES)
};
#undef SORVEX_HEATING_ROD_STATES

class HeatingRod : public DeviceOf<HeatingRodStates> {
 public:
  explicit HeatingRod(std::string nymea_thing_id);

  // Heating power the grid operator's LPC leaves for the rod, W; none: no limit.
  std::optional<double> lpc_heating_power_limit;
  // Declared for the controllers; not used by the device.
  std::optional<double> surplus_power;

  // Writes `powerSetpointConsumer` (W) on every call, unchanged (no rounding, no clamping).
  // Before the first state set: warning 93, nothing sent. AssertionError without a registry.
  void set_heating_power(Number value);
  // Writes `activateControlConsumer` when it differs. Before the first state set: warning
  // 94, nothing sent. AssertionError without a registry.
  void set_external_control(Flag value);
};

}  // namespace sorvex::devices
