#pragma once
// PowerFlowManager: the base of the PV-surplus distribution. It holds the device registry
// and the priority list in effect, and measures the one figure the distribution rests
// on: the PV surplus at the grid connection point (NTP), W, positive while power flows
// out to the grid.

#include <any>
#include <optional>

#include "sorvex/configurations.h"
#include "sorvex/device_manager.h"

namespace sorvex::power_flow {

class PowerFlowManager {
 public:
  // Borrows the registry (the EMS owns it and outlives this object). Connects nothing.
  explicit PowerFlowManager(DeviceManager& device_manager);
  virtual ~PowerFlowManager() = default;
  PowerFlowManager(const PowerFlowManager&) = delete;
  PowerFlowManager& operator=(const PowerFlowManager&) = delete;

  DeviceManager& device_manager;
  // The PV-surplus priority list in effect, highest priority first.
  configurations::Priolist _priolist;

  // The surplus at the grid meter, W: positive while exporting. With a battery,
  // `battery_charge_is_surplus` counts its charging as surplus (discharging always counts
  // as import); `net_only` leaves the battery out:
  //   get_solar_excess()             -> −P_meter + P_battery
  //   get_solar_excess(false)        -> −P_meter + min(P_battery, 0)
  //   get_solar_excess(false, true)  -> −P_meter
  // No value while the meter reports itself not connected (`connected` false); a meter
  // without that state counts as connected. RuntimeError "No NTP defined" without a grid
  // meter; a power state not loaded yet raises the error of
  // controllers::current_power_state naming the device.
  std::optional<double> get_solar_excess(bool battery_charge_is_surplus = true, bool net_only = false) const;

  // Receiver form of `pv_surplus_priolist_changed` (payload configurations::PvSurplusPriolists:
  // default list, custom list): keeps the custom list. TypeError naming the signal for
  // another payload.
  virtual void on_priolist_changed(const std::any& sender, const std::any& data);
};

// The payload of `pv_surplus_priolist_changed`; TypeError naming the signal when it is
// of another type.
const configurations::PvSurplusPriolists& priolists_payload(const std::any& data);

}  // namespace sorvex::power_flow
