#pragma once
// PV: one PV inverter, with two ways to cap its output: a grid export limit
// (`exportLimit` + `enableExportLimit`, interface "limitgridexport") and a production
// limit (`powerLimitProducer` + `activateLpp`, interface "limitableproducer"). The setters
// never compare with the current state: every call sends (the PV controller calls one per
// pass). `currentPower` is negative while the inverter produces.

#include <optional>
#include <string>

#include "sorvex/devices/base_device.h"

namespace sorvex::devices {

#define SORVEX_PV_STATES(X)                     \
  X(totalEnergyProduced, FloatStateVal, Required) \
  X(currentPower, FloatStateVal, Required)      \
  X(exportLimit, FloatStateVal, Optional)       \
  X(enableExportLimit, BoolStateVal, Optional)  \
  X(activateLpp, BoolStateVal, Optional)        \
  X(powerLimitProducer, FloatRangeStateVal, Optional)

class PVStates : public BaseStates {
  SORVEX_STATE_SET(PVStates, SORVEX_PV_STATES)
};
#undef SORVEX_PV_STATES

class PV : public DeviceOf<PVStates> {
 public:
  explicit PV(std::string nymea_thing_id);

  // The grid operator's production limit for this inverter, W; none: no limit. Written by
  // the limit tier, read by the PV controller.
  std::optional<double> lpp_pv_limit;

  // Each setter: AssertionError without a registry or without one of its states (nothing
  // sent then).
  // Writes `enableExportLimit`.
  void set_enable_pv_limit(Flag value);
  // Writes `exportLimit` as a floating-point number; first switches the export limit on
  // when it is off and value >= 0. Needs `enableExportLimit` and `exportLimit`.
  void set_export_limit(Number value);
  // Writes `activateLpp`.
  void enable_power_limit_producer(Flag value);
  // Writes `powerLimitProducer` as given (no clamping); first switches the production
  // limit on when it is off and value >= 0. Needs `powerLimitProducer` and `activateLpp`.
  void set_max_production_power(Number value);
};

}  // namespace sorvex::devices
