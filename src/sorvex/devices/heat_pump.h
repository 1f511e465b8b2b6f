#pragma once
// HeatPump: one class for three kinds of heat pump, told apart by the thing's interfaces
// ("smartgridheatpump": SG-Ready, driven through `sgReadyMode`; "pvsurplusheatpump":
// driven through `actualPvSurplus` and the LPC states; "smartmeterconsumerassignable":
// an assignable consumer with `assigned` and `synchronized`). Every state is optional.
// Also the SG-Ready levels and their mapping to nymea's `sgReadyMode` texts.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sorvex/devices/base_device.h"

namespace sorvex::devices {

// SG-Ready operating levels.
enum class SGReady : int { Off = 1, Standard = 2, Increased = 3, High = 4 };

// The level as its integer (1..4), for comparisons with plain integer levels.
constexpr int to_int(SGReady level) { return static_cast<int>(level); }

#define SORVEX_HEAT_PUMP_STATES(X)                    \
  X(totalEnergyConsumed, FloatStateVal, Optional)     \
  X(currentPower, FloatStateVal, Optional)            \
  X(sgReadyMode, StrStateVal, Optional)               \
  X(sgReadyStandard, StrStateVal, Optional)           \
  X(actualPvSurplus, FloatStateVal, Optional)         \
  X(activateLpc, BoolStateVal, Optional)              \
  X(powerLimitConsumer, FloatRangeStateVal, Optional) \
  X(controllableLocalSystem, BoolStateVal, Optional)  \
  X(assigned, BoolStateVal, Optional)                 \
  X(synchronized, BoolStateVal, Optional)

class HeatPumpStates : public BaseStates {
  SORVEX_STATE_SET(HeatPumpStates, SORVEX_HEAT_PUMP_STATES)
};
#undef SORVEX_HEAT_PUMP_STATES

class HeatPump : public DeviceOf<HeatPumpStates> {
 public:
  // Level -> nymea `sgReadyMode` text. Note the shift in the middle: level Standard is
  // nymea "Low", nymea "Standard" is level Increased.
  static constexpr std::array<std::pair<SGReady, std::string_view>, 4> SG_READY_TABLE{{
      {SGReady::Off, "Off"},
      {SGReady::Standard, "Low"},
      {SGReady::Increased, "Standard"},
      {SGReady::High, "High"},
  }};
  // The nymea text of a level (also a plain integer 1..4). KeyError for any other level.
  static std::string sg_ready2nymeaval(SGReady level);
  static std::string sg_ready2nymeaval(int level);
  // The level of a nymea text. KeyError for a text not in the table (case-sensitive).
  static SGReady nymeaval2sg_ready(std::string_view nymea_value);

  explicit HeatPump(std::string nymea_thing_id);

  // Consumption limit the grid operator's LPC leaves for this heat pump, W; none: no limit.
  std::optional<double> lpc_heating_power_limit;
  // Highest SG-Ready level (1..4) the LPC allows; none: no limit.
  std::optional<int> lpc_sg_ready_limit;
  // Declared for the controllers; not used by the device.
  std::optional<double> surplus_power;

  // Writes `sgReadyMode` on every valid call. ValueError "Value must be one of Off,
  // Standard, Low, High" for any other text (nothing sent); AssertionError without a
  // registry or without the state.
  void set_sg_ready_state(std::string_view value);
  // Writes `actualPvSurplus` (W) on every call. AssertionError without a registry or state.
  void set_actual_pv_surplus(Number value);
  // Writes `powerLimitConsumer` (W) when it differs from the current value, capped down to
  // its maxValue with warning 6. Without the state: info line, nothing sent.
  void set_power_limit_consumer(Number value);
  // Writes `activateLpc` when the state exists and differs.
  void set_activate_lpc(Flag value);
  // Writes `controllableLocalSystem` when the state exists (else an info line) and differs.
  void set_controllable_local_system(Flag value);

  // True unless the heat pump is an assignable consumer that is not both assigned and
  // synchronised.
  bool is_assignable_consumer_active() const;
  // True for a PV-surplus heat pump; for one that is both SG-Ready and assignable, the
  // `assigned` value; false otherwise.
  bool is_actual_power_value_available() const;
};

}  // namespace sorvex::devices
