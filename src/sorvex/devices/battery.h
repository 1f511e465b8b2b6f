#pragma once
// Battery: the household's stationary battery. Powers in W, positive charging, negative
// discharging. Six set-points, each exactly one nymea action; out-of-range powers are
// capped (and reported), not refused.

#include <optional>
#include <string>

#include "sorvex/devices/base_device.h"

namespace sorvex::devices {

#define SORVEX_BATTERY_STATES(X)                    \
  X(currentPower, FloatStateVal, Required)          \
  X(capacity, FloatStateVal, Required)              \
  X(batteryCritical, BoolStateVal, Required)        \
  X(batteryLevel, IntRangeStateVal, Required)       \
  X(enableForcePower, BoolStateVal, Optional)       \
  X(forcePower, FloatRangeStateVal, Optional)       \
  X(maxChargingRate, FloatStateVal, Optional)       \
  X(maxDischargingRate, FloatStateVal, Optional)    \
  X(activateMaxSoC, BoolStateVal, Optional)         \
  X(setMaxSoC, IntStateVal, Optional)               \
  X(activateLpc, BoolStateVal, Optional)            \
  X(powerLimitConsumer, FloatRangeStateVal, Optional) \
  X(controllableLocalSystem, BoolStateVal, Optional)

class BatteryStates : public BaseStates {
  SORVEX_STATE_SET(BatteryStates, SORVEX_BATTERY_STATES)
};
#undef SORVEX_BATTERY_STATES

class Battery : public DeviceOf<BatteryStates> {
 public:
  explicit Battery(std::string nymea_thing_id);

  // The battery's share of the grid operator's consumption limit, W; none: no limit.
  // Written by the limit tier, read by the battery controller.
  std::optional<double> lpc_battery_power_limit;
  // `maxElectricalPower` of the battery configuration, W; copied here by the battery controller.
  std::optional<double> max_electrical_power_from_config;

  // Largest charging power, W; always holds a value. First of: `maxChargingRate`,
  // `forcePower.maxValue`, `powerLimitConsumer.maxValue`, `max_electrical_power_from_config`
  // when set and not 0, else 5000 with warning 97 (on every such read).
  std::optional<double> max_power() const override;
  // Largest discharging power as a negative number, W. First of: -`maxDischargingRate`,
  // `forcePower.minValue`, `powerLimitConsumer.minValue`, else -5000 with warning 107.
  double min_power() const;

  // Writes `forcePower`, capped into its [minValue, maxValue] with warning 89.
  // RuntimeError "DeviceManager is not initialized." without a registry (checked first),
  // RuntimeError "ForcePower state is not initialized." without the state.
  void set_force_power(Number value);
  // Writes `enableForcePower`.
  void enable_force_power(Flag value);
  // Writes `activateLpc`.
  void enable_power_limit_consumer(Flag value);
  // Writes `powerLimitConsumer`, capped down to its maxValue with warning 7 (no lower cap).
  void set_max_charging_power(Number value);
  // Writes `activateMaxSoC`.
  void enable_max_soc(Flag value);
  // Writes `setMaxSoC` (percent), unchanged.
  void set_max_soc(Number value);
  // All but set_force_power: AssertionError when the written state is missing (checked
  // first), then RuntimeError "DeviceManager is not initialized." without a registry.
};

}  // namespace sorvex::devices
