// EMS device and controller registry, the device getters and the PV figures.

#include <algorithm>
#include <any>

#include "sorvex/devices/battery.h"
#include "sorvex/devices/car.h"
#include "sorvex/devices/dyn_electricity_pricing.h"
#include "sorvex/devices/energy_meter.h"
#include "sorvex/devices/epex_data_source.h"
#include "sorvex/devices/grid_support.h"
#include "sorvex/devices/heat_pump.h"
#include "sorvex/devices/pv.h"
#include "sorvex/devices/switch.h"
#include "sorvex/ems.h"

namespace sorvex {

namespace {

// The device registered under `id` when it is of class D; nullptr for no id, none
// registered, or another kind.
template <class D>
D* lookup(const DeviceManager& manager, const std::optional<std::string>& id) {
  // A missing or empty id returns before asking the manager. dynamic_cast turns a device of
  // another class into nullptr.
  if (!id || id->empty()) return nullptr;
  return dynamic_cast<D*>(manager.get_device_by_id(*id));
}

// Strips leading and trailing braces and keeps inner ones: "{abc}" gives "abc", and "{{}}" gives
// "".
std::string strip_braces(const std::string& id) {
  auto first = id.find_first_not_of("{}");
  if (first == std::string::npos) return "";
  auto last = id.find_last_not_of("{}");
  return id.substr(first, last - first + 1);
}

// Keeps, in id order, only the ids that resolve to a registered D; the others are dropped without
// a log.
template <class D, class Ids>
std::vector<D*> lookup_all(const DeviceManager& manager, const Ids& ids) {
  std::vector<D*> out;
  for (const auto& id : ids) {
    if (auto* device = lookup<D>(manager, id)) out.push_back(device);
  }
  return out;
}

}  // namespace

// ---- registry ----

void EMS::_connect_cp_forwarders(devices::ChargePoint& cp) {
  // Each charge point signal is relayed, value unchanged, to a global signal. The key carries the
  // thing id so that two charge points get separate receivers.
  const std::pair<const char*, signals::NamedSignal*> forwards[] = {
      {"charging_changed", &signals::evcharging_state_changed},
      {"pluggedIn_changed", &signals::evpluggedin_state_changed},
  };
  for (const auto& [device_signal_name, target] : forwards) {
    auto& device_signal = cp.get_signal(device_signal_name, true);
    signals::ReceiverKey key{this, std::string("forward_") + device_signal_name + ":" + cp.nymea_thing_id};
    device_signal.connect(
        key, [to = target](const std::any&, const std::any& value) { to->send(value, {}); }, lifetime_);
    // Stored so that _disconnect_cp_forwarders removes exactly these receivers.
    cp_forwarders_.emplace_back(&device_signal, std::move(key));
  }
}

void EMS::_disconnect_cp_forwarders() {
  for (const auto& [signal, key] : cp_forwarders_) signal->disconnect(key);
  // Cleared so that no key is disconnected twice and a later connect starts a fresh list.
  cp_forwarders_.clear();
}

bool EMS::is_registered(const devices::BaseDevice& device) const {
  const auto& devices = device_manager().devices();
  // Matches through the devices' operator==, not by pointer identity.
  return std::any_of(devices.begin(), devices.end(), [&](const auto& registered) { return *registered == device; });
}

// Builds a controller for a registered device through make, keeps it and returns it. An
// unregistered device or a duplicate gives nullptr. If make throws, or the result equals a kept
// controller, device.controller is restored to its earlier value.
controllers::BaseController* EMS::add_controller(devices::BaseDevice& device, const ControllerFactory& make) {
  if (!is_registered(device)) {
    log_.error("Error: Cannot add controller. Please register device first.");
    return nullptr;
  }
  auto* const previous = device.controller;
  std::unique_ptr<controllers::BaseController> controller;
  try {
    controller = make(device, *this);
  } catch (...) {
    device.controller = previous;
    throw;
  }
  const bool duplicate = std::any_of(controllers.begin(), controllers.end(),
                                     [&](const auto& kept) { return *kept == *controller; });
  if (duplicate) {
    log_.warning(Code{28}, "Warning: You already added this controller for the device");
    // The new controller is destroyed before the device's pointer is restored.
    controller.reset();
    device.controller = previous;
    return nullptr;
  }
  controllers.push_back(std::move(controller));
  // The controllers list owns the controller; the returned pointer stays valid while the list
  // holds it.
  return controllers.back().get();
}

// ---- getters ----

devices::GridSupport* EMS::get_grid_support() const {
  const auto& id = veltrano_config().grid_support_thing_id();
  if (!id) return nullptr;
  // Of all the getters, only the grid support id has its braces stripped before look-up.
  return lookup<devices::GridSupport>(device_manager(), strip_braces(*id));
}

devices::ChargePoint* EMS::get_cp() const {
  return lookup<devices::ChargePoint>(device_manager(), veltrano_config().charging_config().evChargerThingId);
}

devices::Car* EMS::get_car() const {
  return lookup<devices::Car>(device_manager(), veltrano_config().charging_config().carThingId);
}

devices::Battery* EMS::get_battery() const {
  return lookup<devices::Battery>(device_manager(), veltrano_config().battery_config().batteryThingId);
}

devices::EnergyMeter* EMS::get_ntp() const {
  return lookup<devices::EnergyMeter>(device_manager(), veltrano_config().root_meter_id());
}

devices::DynamicElectricityPricing* EMS::get_dyn_e_pricing() const {
  const auto& config = veltrano_config().dyn_e_pricing_config();
  std::optional<std::string> id;
  // A non-object config, or a missing or non-string key, leaves id empty, so the result is
  // nullptr.
  if (config.is_object()) {
    auto it = config.find("dynamicElectricPricingThingId");
    if (it != config.end() && it->is_string()) id = it->get<std::string>();
  }
  return lookup<devices::DynamicElectricityPricing>(device_manager(), id);
}

// A known id is looked up directly. Otherwise _set_epex_datasource sets the id and all devices are
// refreshed before the look-up.
devices::EPEXDataSource* EMS::get_epex_datasource() {
  if (_epex_datasource_thing_id && !_epex_datasource_thing_id->empty()) {
    return lookup<devices::EPEXDataSource>(device_manager(), _epex_datasource_thing_id);
  }
  _set_epex_datasource();
  device_manager().update_devices();
  return lookup<devices::EPEXDataSource>(device_manager(), _epex_datasource_thing_id);
}

std::vector<devices::HeatPump*> EMS::get_hps() const {
  return lookup_all<devices::HeatPump>(device_manager(), veltrano_config().heating_configs().ids());
}

std::vector<devices::Switch*> EMS::get_switches() const {
  return lookup_all<devices::Switch>(device_manager(), veltrano_config().switch_configs().ids());
}

std::vector<devices::PV*> EMS::get_pvs() const {
  // An entry without a text pvThingId was named in the build's ERROR and left out of the
  // run, like one whose thing nymea does not list.
  std::vector<std::string> ids;
  for (const auto& entry : veltrano_config().pv_configs()) {
    auto it = entry.is_object() ? entry.find("pvThingId") : entry.end();
    if (it != entry.end() && it->is_string()) ids.push_back(it->get<std::string>());
  }
  return lookup_all<devices::PV>(device_manager(), ids);
}

// ---- PV figures ----

double EMS::get_solar_excess(bool battery_charge_is_surplus) const {
  const auto* meter = get_ntp();
  const auto* battery = get_battery();
  // With no root meter this throws; _write_energy_logs checks get_ntp first for that reason.
  if (meter == nullptr) throw RuntimeError("No NTP defined");
  double total = controllers::current_power_state(*meter);
  if (battery != nullptr) {
    const double battery_power = controllers::current_power_state(*battery);
    if (battery_charge_is_surplus || battery_power < 0) total -= battery_power;
  }
  return -total;
}

// Returns the negated sum of all PV powers: -3000 W and -1500 W give 4500, and no PVs give 0.
double EMS::get_pv_power() const {
  const auto pvs = get_pvs();
  if (pvs.empty()) return 0.0;
  double total = 0;
  for (const auto* pv : pvs) total += controllers::current_power_state(*pv);
  return -total;
}

// Adds kwPeak from each object entry. An entry without the key adds nothing, and a non-numeric
// value throws TypeError naming its position in the list.
double EMS::get_pv_kwp() const {
  double sum = 0;
  std::size_t index = 0;
  for (const auto& entry : veltrano_config().pv_configs()) {
    if (entry.is_object()) {
      auto it = entry.find("kwPeak");
      if (it != entry.end()) {
        if (!it->is_number()) {
          throw TypeError("PV configuration " + std::to_string(index) + ": kwPeak is not a number: " + it->dump());
        }
        sum += it->get<double>();
      }
    }
    ++index;
  }
  return sum;
}

}  // namespace sorvex
