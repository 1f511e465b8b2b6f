/*
 * Drives the heating rod's set-point from a power target that the inherited surplus logic moves,
 * with the grid operator's consumption limit taking precedence over everything else. Each `update`
 * either enforces the limit and returns, or brings the enabled state in line with the configured
 * optimisation switch and then writes the capped target through `_apply_power`. Configuration is
 * fetched from the EMS on every call through `config_value`, so a changed value takes effect at
 * the next read. External control is switched on before a non-zero set-point is written, and off
 * before the 0 W write when the rod is released.
 */
#include "sorvex/controllers/heating_rod_controller.h"

#include <algorithm>
#include <cstdint>

#include "sorvex/ems.h"
#include "sorvex/py_format.h"

namespace sorvex::controllers {

using configurations::HeatingRodConfiguration;

HeatingRodController::HeatingRodController(devices::BaseDevice& device_, EMS& ems_)
    : ControllerOf(device_, ems_, controller_class_name) {}

HeatingRodConfiguration HeatingRodController::_heating_rod_config() const {
  return ems.veltrano_config().heating_rod_config();
}

template <class T>
T HeatingRodController::config_value(const std::optional<T> HeatingRodConfiguration::*field) const {
  // The pointer-to-member picks the optional field; `value_or_default` returns its value, or that
  // field's default when it holds none.
  return ems.veltrano_config().value_or_default(_heating_rod_config(), field);
}

double HeatingRodController::current_power() const { return current_power_state(device); }

double HeatingRodController::min_power() const {
  return static_cast<double>(device.states().powerSetpointConsumer().minValue);
}

double HeatingRodController::max_power() const {
  // The configuration is in kW: 3.5 gives 3500 W.
  return config_value(&HeatingRodConfiguration::maxElectricalPower) * 1000;
}

std::optional<double> HeatingRodController::lpc_power_limit() const { return device.lpc_heating_power_limit; }

std::optional<bool> HeatingRodController::is_optimization_enabled() const {
  return config_value(&HeatingRodConfiguration::optimizationEnabled);
}

bool HeatingRodController::is_pv_optimization_enabled() const { return is_optimization_enabled().value_or(false); }

void HeatingRodController::enable() {
  BaseController::enable();
  // Starting from the rod's present draw means enabling does not step its power.
  power_device_surplus = current_power();
  device.set_external_control(true);
}

void HeatingRodController::disable() {
  BaseController::disable();
  exec_set_external_control_action(false);
}

void HeatingRodController::cleanup() {
  BaseController::cleanup();
  const auto limit = lpc_power_limit();
  if (!limit) {
    disable();
    return;
  }
  // Releasing the rod would let it draw past the grid operator's limit: it stays under
  // external control, with a set-point of at most the limit.
  BaseController::disable();
  log.info("Consumption limit of {} W in force: the heating rod stays under external control.", py_str(*limit));
  // With the states not loaded the set-point cannot be compared, so the limit is written anyway;
  // otherwise only a higher set-point is lowered, e.g. 4000 W under a 2000 W limit becomes 2000 W.
  if (!device.is_initialized() || static_cast<double>(device.states().powerSetpointConsumer().value) > *limit) {
    device.set_heating_power(*limit);
  }
  exec_set_external_control_action(true);
}

void HeatingRodController::set_device_pv_surplus_fault_state() {
  power_device_surplus = 0;
  log.error(Code{100},
            "NTP is not connected. Setting heating rod pv surplus power to 0 W to avoid overloading the grid.");
}

bool HeatingRodController::request_switch_off() {
  power_device_surplus = 0;
  return true;
}

void HeatingRodController::exec_set_external_control_action(bool value) { device.set_external_control(value); }

// The cast truncates toward zero: 1999.9 W is written as 1999.
void HeatingRodController::_write_power(double value) { device.set_heating_power(static_cast<std::int64_t>(value)); }

void HeatingRodController::_apply_power() {
  if (!enabled) return;
  // With a target of 5000 W and a maximum of 3000 W, 3000 W is written; with a minimum of 500 W, a
  // target of 300 W releases the rod instead.
  const double target = std::min(power_device_surplus, max_power());
  if (target < min_power()) {
    // The target is zeroed rather than kept below the minimum, so the next pass starts from 0 W.
    power_device_surplus = 0;
    // The release is written only while the rod draws power, so an idle rod gets no repeated
    // writes.
    if (current_power() > 0) {
      exec_set_external_control_action(false);
      _write_power(0);
    }
    return;
  }
  exec_set_external_control_action(true);
  _write_power(target);
}

void HeatingRodController::update() {
  // This check runs before the optimisation switch is read, so neither `enable` nor `disable` runs
  // during a limited pass.
  if (const auto limit = device.lpc_heating_power_limit) {
    log.debug("PLim is limited to {} W.", py_str(*limit));
    const double power = current_power();
    log.debug("currentPower: {} W", static_cast<std::int64_t>(power));
    // The comparison is strict: a draw equal to the limit leaves the set-point untouched.
    if (power > *limit) {
      log.debug("PLim active. Reducing heating power to {} W.", py_str(*limit));
      exec_set_external_control_action(true);
      device.set_heating_power(*limit);
    }
    return;
  }
  const bool optimization_enabled = is_optimization_enabled().value_or(false);
  if (!optimization_enabled && enabled) {
    log.debug("HeatingRod controller optimization disabled by user. Disabling controller.");
    disable();
  } else if (optimization_enabled && !enabled) {
    log.debug("HeatingRod controller optimization enabled by user. Enabling controller.");
    enable();
  }
  if (enabled) _apply_power();
  // The base update runs after the write, also while disabled, but it does not run in a limited
  // pass.
  BaseController::update();
}

}  // namespace sorvex::controllers
