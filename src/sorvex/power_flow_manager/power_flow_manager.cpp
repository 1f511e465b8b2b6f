/*
 * Measures the PV surplus at the grid meter (NTP) from the registry's meter and battery power
 * states, and unpacks the `pv_surplus_priolist_changed` payload. The base receiver keeps only the
 * custom list from that payload.
 */
#include "sorvex/power_flow_manager/power_flow_manager.h"

#include <string>

#include "sorvex/controllers/base_controller.h"
#include "sorvex/devices/battery.h"
#include "sorvex/devices/energy_meter.h"
#include "sorvex/errors.h"

namespace sorvex::power_flow {

PowerFlowManager::PowerFlowManager(DeviceManager& device_manager) : device_manager(device_manager) {}

std::optional<double> PowerFlowManager::get_solar_excess(bool battery_charge_is_surplus, bool net_only) const {
  const devices::EnergyMeter* ntp = device_manager.get_ntp();
  const devices::Battery* battery = device_manager.get_battery();
  if (ntp == nullptr) throw RuntimeError("No NTP defined");
  if (ntp->is_initialized()) {
    const auto connected = ntp->states().connected();
    // Only an explicit false yields no value. An uninitialized meter, or one without a `connected`
    // state, skips this test and is measured.
    if (connected && !connected->value) return std::nullopt;
  }
  double total = controllers::current_power_state(*ntp);
  if (net_only || battery == nullptr) return -total;
  const double battery_power = controllers::current_power_state(*battery);
  // Example: the meter reads +200 W and the battery +500 W (charging). With charging counted as
  // surplus, total becomes −300 and the result is 300 W. Without it, the charging is ignored and
  // the result is −200 W.
  if (battery_charge_is_surplus || battery_power < 0) total -= battery_power;
  return -total;
}

const configurations::PvSurplusPriolists& priolists_payload(const std::any& data) {
  const auto* lists = std::any_cast<configurations::PvSurplusPriolists>(&data);
  if (lists == nullptr) {
    throw TypeError(std::string("pv_surplus_priolist_changed: payload is not a pair of priority lists (") +
                    data.type().name() + ")");
  }
  return *lists;
}

void PowerFlowManager::on_priolist_changed(const std::any& /*sender*/, const std::any& data) {
  _priolist = priolists_payload(data).second;
}

}  // namespace sorvex::power_flow
