/*
 * Turns heating-rod set-point calls into nymea actions on the rod's state set. Both setters return
 * with a coded warning until the device is initialized, and check for a device registry only just
 * before sending.
 */
#include "sorvex/devices/heating_rod.h"

#include "sorvex/errors.h"
#include "sorvex/py_format.h"

namespace sorvex::devices {

namespace {
const Logger& module_log() {
  static const Logger log("sorvex.devices.heating_rod");
  return log;
}
}  // namespace

HeatingRod::HeatingRod(std::string nymea_thing_id)
    : DeviceOf(DeviceKind::HeatingRod, "heating_rod", std::move(nymea_thing_id)) {}

void HeatingRod::set_heating_power(Number value) {
  // The initialization check comes first, so states() is never read before the first state set has
  // arrived.
  if (!is_initialized()) {
    module_log().warning(Code{93}, "Trying to set heating power before device is initialized. Ignoring.");
    return;
  }
  module_log().debug("Setting heating power to {} W.", value.text());
  if (device_manager == nullptr) throw AssertionError();
  send_action(states().powerSetpointConsumer(), value.json());
}

void HeatingRod::set_external_control(Flag value) {
  if (!is_initialized()) {
    module_log().warning(Code{94}, "Trying to set external control before device is initialized. Ignoring.");
    return;
  }
  module_log().debug("Setting external control to {}.", py_str(value.value));
  // Comparing with the current state skips a needless action; the power set-point has no such
  // check and is sent on every call.
  const auto& state = states().activateControlConsumer();
  if (state.value == value.value) {
    log.debug("External control already in desired state, not sending nymea action.");
    return;
  }
  if (device_manager == nullptr) throw AssertionError();
  send_action(state, value.value);
}

}  // namespace sorvex::devices
