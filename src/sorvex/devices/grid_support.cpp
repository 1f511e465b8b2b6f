/*
 * Only constructs the read-only grid support device with kind and name.
 */
#include "sorvex/devices/grid_support.h"

namespace sorvex::devices {

GridSupport::GridSupport(std::string nymea_thing_id)
    : DeviceOf(DeviceKind::GridSupport, "grid_support", std::move(nymea_thing_id)) {}

}  // namespace sorvex::devices
