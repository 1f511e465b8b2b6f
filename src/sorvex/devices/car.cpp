/*
 * Implements the car's only setter, which validates a percentage, requires a registry and sends it
 * to `batteryLevel`.
 */
#include "sorvex/devices/car.h"

#include "sorvex/errors.h"

namespace sorvex::devices {

namespace {
const Logger& module_log() {
  static const Logger log("sorvex.devices.car");
  return log;
}
}  // namespace

Car::Car(std::string nymea_thing_id) : DeviceOf(DeviceKind::Car, "car", std::move(nymea_thing_id)) {}

void Car::set_battery_level(Number value) {
  module_log().debug("Setting battery level to {}.", value.text());
  const double v = value.as_double();
  // Written as a negated range test, so NaN is also rejected, since every comparison with NaN is
  // false.
  if (!(0.0 <= v && v <= 100.0)) throw ValueError("Percentage value must be between 0 and 100.");
  if (device_manager == nullptr) throw AssertionError();
  send_action(states().batteryLevel(), value.json());
}

}  // namespace sorvex::devices
