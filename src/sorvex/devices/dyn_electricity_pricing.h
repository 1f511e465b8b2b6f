#pragma once
// DynamicElectricityPricing: the dynamic electricity tariff. Read only. Prices are in
// ct/kWh; a change of `currentSlot` (announced on "currentSlot_changed") marks the start
// of a new price slot.

#include "sorvex/devices/base_device.h"

namespace sorvex::devices {

#define SORVEX_DYN_PRICING_STATES(X)          \
  X(priceSeries, DictStateVal, Required)      \
  X(currentSlot, IntStateVal, Required)       \
  X(currentSlotISO, StrStateVal, Required)    \
  X(currentTotalCost, FloatStateVal, Required) \
  X(averageDeviation, IntStateVal, Required)  \
  X(averageTotalCost, FloatStateVal, Required) \
  X(lowestPrice, FloatStateVal, Optional)     \
  X(highestPrice, FloatStateVal, Optional)

class DynamicElectricityPricingStates : public BaseStates {
  SORVEX_STATE_SET(DynamicElectricityPricingStates, SORVEX_DYN_PRICING_STATES)
};
#undef SORVEX_DYN_PRICING_STATES

class DynamicElectricityPricing : public DeviceOf<DynamicElectricityPricingStates> {
 public:
  explicit DynamicElectricityPricing(std::string nymea_thing_id);
};

}  // namespace sorvex::devices
