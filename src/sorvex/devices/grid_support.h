#pragma once
// GridSupport: relays the grid operator's consumption limit (LPC) and production limit
// (LPP), both in W, each with its "in force" flag. Read only.

#include "sorvex/devices/base_device.h"

namespace sorvex::devices {

#define SORVEX_GRID_SUPPORT_STATES(X)   \
  X(isLpcActive, BoolStateVal, Required) \
  X(lpcValue, FloatStateVal, Required)   \
  X(isLppActive, BoolStateVal, Required) \
  X(lppValue, FloatStateVal, Required)

class GridSupportStates : public BaseStates {
  SORVEX_STATE_SET(GridSupportStates, SORVEX_GRID_SUPPORT_STATES)
};
#undef SORVEX_GRID_SUPPORT_STATES

class GridSupport : public DeviceOf<GridSupportStates> {
 public:
  explicit GridSupport(std::string nymea_thing_id);
};

}  // namespace sorvex::devices
