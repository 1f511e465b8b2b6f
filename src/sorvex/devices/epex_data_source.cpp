/*
 * Only constructs the read-only EPEX price device with its kind and name.
 */
#include "sorvex/devices/epex_data_source.h"

namespace sorvex::devices {

EPEXDataSource::EPEXDataSource(std::string nymea_thing_id)
    : DeviceOf(DeviceKind::EPEXDataSource, "epex_data_source", std::move(nymea_thing_id)) {}

}  // namespace sorvex::devices
