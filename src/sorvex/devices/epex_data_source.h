#pragma once
// EPEXDataSource: EPEX spot prices. Read only. `priceSeries` maps slot start times (UTC,
// ISO-8601 with "T" and a trailing "Z") to prices; `currentSlotISO` is the current slot's
// start as ISO-8601 text.

#include "sorvex/devices/base_device.h"

namespace sorvex::devices {

#define SORVEX_EPEX_STATES(X)            \
  X(priceSeries, DictStateVal, Required) \
  X(currentSlotISO, StrStateVal, Required)

class EpexDataSourceStates : public BaseStates {
  SORVEX_STATE_SET(EpexDataSourceStates, SORVEX_EPEX_STATES)
};
#undef SORVEX_EPEX_STATES

class EPEXDataSource : public DeviceOf<EpexDataSourceStates> {
 public:
  explicit EPEXDataSource(std::string nymea_thing_id);
};

}  // namespace sorvex::devices
