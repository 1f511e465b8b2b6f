/*
 * Only constructs the read-only meter device with its kind and name.
 */
#include "sorvex/devices/energy_meter.h"

namespace sorvex::devices {

EnergyMeter::EnergyMeter(std::string nymea_thing_id)
    : DeviceOf(DeviceKind::EnergyMeter, "energy_meter", std::move(nymea_thing_id)) {}

}  // namespace sorvex::devices
