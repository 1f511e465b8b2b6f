/*
 * Implements the battery's power-range queries and its six set-points. The range queries try a
 * fixed order of optional states and fall back to a 5000 W default. Each setter logs its request
 * through the file's static logger, checks that the state and the registry exist, may cap the
 * value, and then hands exactly one state and one JSON value to send_action. The order of those
 * checks differs: set_force_power checks the registry first, while the others fetch the state
 * first.
 */
#include "sorvex/devices/battery.h"

#include "sorvex/errors.h"
#include "sorvex/py_format.h"

namespace sorvex::devices {

namespace {

// Function-local static, built on first use and shared by the setters. The power queries log
// through the device's own `log` instead.
const Logger& module_log() {
  static const Logger log("sorvex.devices.battery");
  return log;
}

// Throws before anything reaches send_action, so a device without a registry sends nothing.
void require_registry(const BaseDevice& device) {
  if (device.device_manager == nullptr) throw RuntimeError("DeviceManager is not initialized.");
}

// Returns a copy of the state, so callers pass the copy to send_action.
template <class R>
R require_state(const std::optional<R>& state) {
  if (!state) throw AssertionError();
  return *state;
}

}  // namespace

Battery::Battery(std::string nymea_thing_id) : DeviceOf(DeviceKind::Battery, "battery", std::move(nymea_thing_id)) {}

// Example: with no `maxChargingRate` and a `forcePower` range of [-3000, 4000], the result is
// 4000.
std::optional<double> Battery::max_power() const {
  const BatteryStates& s = states();
  if (auto rate = s.maxChargingRate()) return rate->value;
  if (auto fp = s.forcePower()) return fp->maxValue;
  if (auto plc = s.powerLimitConsumer()) return plc->maxValue;
  // A configured value of exactly 0 is treated as unset and falls through to the 5000 W default.
  if (max_electrical_power_from_config && *max_electrical_power_from_config != 0.0) {
    return *max_electrical_power_from_config;
  }
  log.warning(Code{97}, "Max power information is not available for battery. Assuming 5 kW.");
  return 5000.0;
}

double Battery::min_power() const {
  const BatteryStates& s = states();
  // Negated to follow the sign convention, so a discharging rate of 3000 gives -3000.
  if (auto rate = s.maxDischargingRate()) return -rate->value;
  if (auto fp = s.forcePower()) return fp->minValue;
  if (auto plc = s.powerLimitConsumer()) return plc->minValue;
  log.warning(Code{107}, "Min power information is not available for battery. Assuming -5 kW.");
  return -5000.0;
}

void Battery::set_force_power(Number value) {
  module_log().debug("Setting force power to {}.", value.text());
  require_registry(*this);
  auto state = states().forcePower();
  if (!state) throw RuntimeError("ForcePower state is not initialized.");
  // An in-range value goes out in the caller's own JSON form; only a capped value is replaced by
  // the limit.
  Json sent = value.json();
  const double v = value.as_double();
  if (v < state->minValue || v > state->maxValue) {
    module_log().warning(Code{89}, "Requested force power {} against minValue {} or maxValue {}. Capping to limits.",
                         value.text(), py_str(state->minValue), py_str(state->maxValue));
    // Example: with range [-2000, 2000], a request of 2500 sends 2000 and a request of -2500 sends
    // -2000, each with warning 89.
    sent = v < state->minValue ? state->minValue : state->maxValue;
  }
  send_action(*state, sent);
}

void Battery::enable_force_power(Flag value) {
  module_log().debug("Setting force power to {}.", py_str(value.value));
  // The state is fetched before the registry check, so a missing state raises AssertionError even
  // when there is no registry.
  auto state = require_state(states().enableForcePower());
  require_registry(*this);
  send_action(state, value.value);
}

void Battery::enable_power_limit_consumer(Flag value) {
  module_log().debug("Setting enableMaxChargingCurrent to {}.", py_str(value.value));
  auto state = require_state(states().activateLpc());
  require_registry(*this);
  send_action(state, value.value);
}

void Battery::set_max_charging_power(Number value) {
  module_log().debug("Setting max charge power to {}.", value.text());
  auto state = require_state(states().powerLimitConsumer());
  Json sent = value.json();
  // Only the upper bound is enforced. With maxValue 4000, a request of 6000 sends 4000, while
  // negative requests pass unchanged.
  if (value.as_double() > state.maxValue) {
    module_log().warning(Code{7}, "Requested power limit {} exceeds maxValue {}. Capping to maxValue.", value.text(),
                         py_str(state.maxValue));
    sent = state.maxValue;
  }
  // The check comes after capping, so warning 7 can be logged just before a RuntimeError.
  require_registry(*this);
  send_action(state, sent);
}

void Battery::enable_max_soc(Flag value) {
  module_log().debug("Setting enableMaxSoC to {}.", py_str(value.value));
  auto state = require_state(states().activateMaxSoC());
  require_registry(*this);
  send_action(state, value.value);
}

void Battery::set_max_soc(Number value) {
  module_log().debug("Setting max SoC to {}.", value.text());
  auto state = require_state(states().setMaxSoC());
  require_registry(*this);
  // There is no range check; the percentage is sent exactly as given.
  send_action(state, value.json());
}

}  // namespace sorvex::devices
