#pragma once
// EnergyMeter: the meter at the grid connection point (net transfer point, NTP). Read only.
// `currentPower` (W) is positive while the household draws from the grid, negative while
// it feeds in. A meter without the `connected` state counts as connected.

#include "sorvex/devices/base_device.h"

namespace sorvex::devices {

#define SORVEX_ENERGY_METER_STATES(X)          \
  X(connected, BoolStateVal, Optional)         \
  X(totalEnergyConsumed, FloatStateVal, Required) \
  X(totalEnergyProduced, FloatStateVal, Required) \
  X(currentPower, FloatStateVal, Required)     \
  X(energyConsumedPhaseA, FloatStateVal, Optional) \
  X(energyConsumedPhaseB, FloatStateVal, Optional) \
  X(energyConsumedPhaseC, FloatStateVal, Optional) \
  X(energyProducedPhaseA, FloatStateVal, Optional) \
  X(energyProducedPhaseB, FloatStateVal, Optional) \
  X(energyProducedPhaseC, FloatStateVal, Optional) \
  X(currentPowerPhaseA, FloatStateVal, Optional) \
  X(currentPowerPhaseB, FloatStateVal, Optional) \
  X(currentPowerPhaseC, FloatStateVal, Optional) \
  X(currentPhaseA, FloatStateVal, Required)    \
  X(currentPhaseB, FloatStateVal, Optional)    \
  X(currentPhaseC, FloatStateVal, Optional)    \
  X(voltagePhaseA, FloatStateVal, Required)    \
  X(voltagePhaseB, FloatStateVal, Optional)    \
  X(voltagePhaseC, FloatStateVal, Optional)

class EnergyMeterStates : public BaseStates {
  SORVEX_STATE_SET(EnergyMeterStates, SORVEX_ENERGY_METER_STATES)
};
#undef SORVEX_ENERGY_METER_STATES

class EnergyMeter : public DeviceOf<EnergyMeterStates> {
 public:
  explicit EnergyMeter(std::string nymea_thing_id);
};

}  // namespace sorvex::devices
