#pragma once
// Switch: a load that can only be switched on or off.

#include <string>

#include "sorvex/devices/base_device.h"

namespace sorvex::devices {

#define SORVEX_SWITCH_STATES(X)                   \
  X(totalEnergyConsumed, FloatStateVal, Required) \
  X(currentPower, FloatStateVal, Required)        \
  X(power, BoolStateVal, Required)

class SwitchStates : public BaseStates {
  SORVEX_STATE_SET(SwitchStates, SORVEX_SWITCH_STATES)
};
#undef SORVEX_SWITCH_STATES

class Switch : public DeviceOf<SwitchStates> {
 public:
  explicit Switch(std::string nymea_thing_id);

  // Writes `power` when it differs from the current value. Only a bool is accepted (an
  // integer such as 1 does not compile). Reads `states`, so it needs the first state set;
  // AssertionError without a registry.
  void set_power(Flag value);
};

}  // namespace sorvex::devices
