/*
 * Implements the charge point's three setters. Each logs through the device's own `log`, asserts a
 * registry and sends one state unchanged. Only the phase-count setter validates its input, and it
 * reports problems as logged errors instead of exceptions.
 */
#include "sorvex/devices/charge_point.h"

#include "sorvex/errors.h"
#include "sorvex/py_format.h"

namespace sorvex::devices {

ChargePoint::ChargePoint(std::string nymea_thing_id)
    : DeviceOf(DeviceKind::ChargePoint, "charge_point", std::move(nymea_thing_id)) {}

void ChargePoint::set_max_curr(Number value) {
  log.debug("Setting max. current to {}.", value.text());
  if (device_manager == nullptr) throw AssertionError();
  send_action(states().maxChargingCurrent(), value.json());
}

void ChargePoint::set_power(Flag value) {
  log.debug("Setting power to {}.", py_str(value.value));
  if (device_manager == nullptr) throw AssertionError();
  send_action(states().power(), value.value);
}

void ChargePoint::set_desired_phase_count(Number value) {
  log.debug("Setting desired phase count to {}.", value.text());
  if (device_manager == nullptr) throw AssertionError();
  // `desiredPhaseCount` is optional. Without it, error 81 is logged and nothing is sent.
  auto state = states().desiredPhaseCount();
  if (!state) {
    log.error(Code{81}, "Device does not support phase switching.");
    return;
  }
  const double v = value.as_double();
  // Compared as a double, so 1 and 3 pass, while 2 or 3.5 log error 82 and send nothing.
  if (v != 1.0 && v != 3.0) {
    log.error(Code{82}, "Invalid phase count. Must be 1 or 3.");
    return;
  }
  send_action(*state, value.json());
}

}  // namespace sorvex::devices
