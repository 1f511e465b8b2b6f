/*
 * Sends the switch's on/off value to nymea only when it differs from the device's current power
 * state.
 */
#include "sorvex/devices/switch.h"

#include "sorvex/errors.h"
#include "sorvex/py_format.h"

namespace sorvex::devices {

namespace {
const Logger& module_log() {
  static const Logger log("sorvex.devices.switch");
  return log;
}
}  // namespace

Switch::Switch(std::string nymea_thing_id) : DeviceOf(DeviceKind::Switch, "switch", std::move(nymea_thing_id)) {}

void Switch::set_power(Flag value) {
  module_log().debug("Setting power to {}.", py_str(value.value));
  // The state is read before the registry check, so an unchanged value returns without needing a
  // registry.
  const auto& state = states().power();
  if (state.value == value.value) {
    module_log().debug("Power is already in the desired state. No action taken.");
    return;
  }
  if (device_manager == nullptr) throw AssertionError();
  send_action(state, value.value);
}

}  // namespace sorvex::devices
