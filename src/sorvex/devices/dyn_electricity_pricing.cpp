/*
 * Only constructs the read-only pricing device with its kind and its name.
 */
#include "sorvex/devices/dyn_electricity_pricing.h"

namespace sorvex::devices {

DynamicElectricityPricing::DynamicElectricityPricing(std::string nymea_thing_id)
    : DeviceOf(DeviceKind::DynamicElectricityPricing, "dyn_electricity_pricing", std::move(nymea_thing_id)) {}

}  // namespace sorvex::devices
