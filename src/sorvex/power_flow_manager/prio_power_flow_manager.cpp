/*
 * Distributes PV surplus over consumer devices in priority order, one pass per update() call. The
 * constructor connects three receivers, and cleanup disconnects them. Those receivers set the
 * priority list, both PIDs' gains, the EWMA alpha, the switching dead time and the
 * fully-managed-battery flag. Each pass rebuilds the active list of PV-enabled devices and
 * refreshes per-id smoothed and instantaneous powers in surplus_mean and surplus_now, with NET_ID
 * holding the grid export. After the dead time, shiftable loads are handled first: the first one
 * that switches ends the pass. Otherwise the two PID outputs are spread over the battery-checked
 * order via each controller's accumulate_power_delta.
 */
#include "sorvex/power_flow_manager/prio_power_flow_manager.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <string>
#include <tuple>

#include "sorvex/controllers/base_controller.h"
#include "sorvex/controllers/battery_controller.h"
#include "sorvex/errors.h"
#include "sorvex/helpers.h"
#include "sorvex/py_format.h"

namespace sorvex::power_flow {

using configurations::BatteryConfiguration;
using configurations::DevConfigPvSurplus;
using configurations::Priolist;
using configurations::PriolistEntry;
using devices::BaseDevice;
using devices::DeviceKind;

namespace {

signals::ReceiverKey priolist_key(const PrioPowerFlowManager* self) { return {self, "on_priolist_changed"}; }
signals::ReceiverKey dev_config_key(const PrioPowerFlowManager* self) {
  return {self, "on_dev_config_pv_surplus_changed"};
}
signals::ReceiverKey battery_config_key(const PrioPowerFlowManager* self) { return {self, "on_battery_config_changed"}; }

// known_device keeps only these kinds, so meters and other registered devices look absent to the
// distribution code.
bool is_consumer_kind(DeviceKind kind) {
  return kind == DeviceKind::Battery || kind == DeviceKind::ChargePoint || kind == DeviceKind::HeatPump ||
         kind == DeviceKind::HeatingRod || kind == DeviceKind::Switch;
}

// Only these kinds are offered handle_shiftable_power_request in the shiftable pass.
bool is_shiftable_kind(DeviceKind kind) {
  return kind == DeviceKind::HeatPump || kind == DeviceKind::ChargePoint || kind == DeviceKind::Switch;
}

// A missing id counts as 0 W, so a device without a sample yet adds nothing to any sum.
double entry_or_zero(const std::map<std::string, double, std::less<>>& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? 0.0 : it->second;
}

// Gives a reference into the std::any. On a type mismatch it throws TypeError naming the signal,
// what was expected and the held type's name.
template <class T>
const T& payload_of(const std::any& data, const char* signal_name, const char* what) {
  const auto* value = std::any_cast<T>(&data);
  if (value == nullptr) {
    throw TypeError(std::string(signal_name) + ": payload is not " + what + " (" + data.type().name() + ")");
  }
  return *value;
}

// The device's controller when it is a battery controller, else nullptr.
controllers::BatteryController* battery_controller_of(const BaseDevice* device) {
  // dynamic_cast gives nullptr for a null controller or a controller of another type, so callers
  // treat both alike.
  return device == nullptr ? nullptr : dynamic_cast<controllers::BatteryController*>(device->controller);
}

// Seconds as a timedelta holds them: whole microseconds.
double to_microseconds(double seconds) { return std::round(seconds * 1e6) / 1e6; }

}  // namespace

// Python-style rendering of the list for the debug log; an empty list renders as "[]".
std::string priolist_repr(const Priolist& priolist) {
  std::string out = "[";
  for (std::size_t i = 0; i < priolist.size(); ++i) {
    if (i > 0) out += ", ";
    out += "PriolistEntry(thingId=" + py_repr(priolist[i].thingId) + ", locked=" + py_repr(priolist[i].locked) + ")";
  }
  return out + "]";
}

PrioPowerFlowManager::PrioPowerFlowManager(DeviceManager& device_manager, Clock& clock)
    : PowerFlowManager(device_manager), log(get_logger()), clock_(clock) {
  // The list receiver comes first: a kept payload is merged now, before the controllers
  // and the means exist.
  signals::pv_surplus_priolist_changed.connect(
      priolist_key(this), [this](const std::any& sender, const std::any& data) { on_priolist_changed(sender, data); },
      lifetime_);
  log.debug("Starting PrioPowerFlowManager net+battery Controller due to activation of pv surplus control");
  // Both controllers keep these starting values and output limits until a device configuration
  // replaces gains and setpoint.
  pid_surplus = PID(0.05, 0.0, 0.0, 0.0, {-MAX_DOWN_LIMIT, MAX_UP_LIMIT});
  log.debug("Starting PrioPowerFlowManager net Controller due to activation of pv surplus control");
  pid_surplus_net_only = PID(0.05, 0.0, 0.0, 0.0, {-MAX_DOWN_LIMIT, MAX_UP_LIMIT});
  _switching_dead_time = 60;
  // With no switch recorded, update() treats the elapsed time as dead time + 1 s, so the first
  // pass is never held back.
  _last_switching_time.reset();
  surplus_mean.clear();
  surplus_now.clear();
  _active_priolist.clear();
  // Smoothing factor used until a valid filterTimeConstant arrives; a small alpha makes the means
  // follow changes slowly.
  alpha = 0.005;
  fully_managed_battery = false;
  signals::dev_config_pv_surplus_changed.connect(
      dev_config_key(this),
      [this](const std::any& sender, const std::any& data) { on_dev_config_pv_surplus_changed(sender, data); },
      lifetime_);
  signals::battery_config_changed.connect(
      battery_config_key(this),
      [this](const std::any& sender, const std::any& data) { on_battery_config_changed(sender, data); }, lifetime_);
}

PrioPowerFlowManager::~PrioPowerFlowManager() = default;

Logger PrioPowerFlowManager::get_logger() const {
  return Logger(std::string(prio_power_flow_manager_module) + ".PrioPowerFlowManager");
}

// Returns nullptr both for unknown ids and for registered non-consumers, so callers log "not
// found" for either case.
BaseDevice* PrioPowerFlowManager::known_device(const std::string& thing_id) const {
  BaseDevice* device = device_manager.get_device_by_id(thing_id);
  return device != nullptr && is_consumer_kind(device->kind()) ? device : nullptr;
}

// ---------------------------------------------------------------------------------------
// Means

void PrioPowerFlowManager::update_mean() {
  // Only active devices are sampled. A device skipped here keeps its previous mean, because
  // nothing removes it from surplus_mean.
  for (const auto& thing_id : _active_priolist) {
    const BaseDevice* device = known_device(thing_id);
    if (device == nullptr || device->controller == nullptr) {
      log.error(Code{91}, "Device with ID {} not found in device manager.", thing_id);
      continue;
    }
    const double power = device->controller->available_power_for_system();
    const bool can_be_switched = device->controller->device_can_be_switched_down();
    update_pv_power_measurement(thing_id, power, can_be_switched);
  }
  // Battery charging is not counted as surplus here, but discharging still lowers the value, as
  // import does.
  const auto net_surplus = get_solar_excess(false);
  if (!net_surplus) {
    _set_prio_power_flow_manager_fault_state();
    return;
  }
  // The export is always treated as switchable, so its instantaneous value is kept in surplus_now.
  update_pv_power_measurement(std::string(NET_ID), *net_surplus, true);
}

void PrioPowerFlowManager::update_pv_power_measurement(const std::string& device_id, double current_value,
                                                       bool can_be_switched) {
  // A new id starts from a mean of 0. With alpha 0.005, a first sample of 1000 W gives a mean of 5
  // W, so new devices ramp in slowly.
  auto [mean, inserted] = surplus_mean.try_emplace(device_id, 0.0);
  mean->second = _get_mean(current_value, mean->second);
  // A device that cannot be switched down contributes 0 to the instantaneous sums, while its mean
  // still tracks the real power.
  surplus_now[device_id] = can_be_switched ? current_value : 0.0;
}

double PrioPowerFlowManager::_get_mean(double current_value, double previous_mean) const {
  // Exponentially weighted mean. Example: alpha 0.1, previous 100, current 200 gives 0.9·100 +
  // 0.1·200 = 110.
  return (1 - alpha) * previous_mean + alpha * current_value;
}

void PrioPowerFlowManager::_set_prio_power_flow_manager_fault_state() {
  // Walks the whole configured list, not just the active one, so devices with PV optimization off
  // are flagged too.
  for (const auto& entry : _priolist) {
    const BaseDevice* device = device_manager.get_device_by_id(entry.thingId);
    if (device != nullptr && device->controller != nullptr) device->controller->set_device_pv_surplus_fault_state();
  }
  log.error(Code{95}, "PrioPowerFlowManager: NTP is not connected. Cannot calculate solar excess.");
}

// ---------------------------------------------------------------------------------------
// Receivers

template <class R, class T>
T PrioPowerFlowManager::setting(const R& record, const std::optional<T> R::*field) const {
  // A missing field falls back to the default-constructed record's value. reported_no_value_ makes
  // the error log appear once per key for the life of this object.
  if (const std::optional<T>& value = record.*field) return *value;
  const T fallback = *(R{}.*field);
  const std::string key = configurations::key_of(field);
  if (reported_no_value_.insert(key).second) {
    log.error("Key '{}' of the received configuration holds no value; using its default {}", key, py_str(fallback));
  }
  return fallback;
}

void PrioPowerFlowManager::on_dev_config_pv_surplus_changed(const std::any& /*sender*/, const std::any& data) {
  const auto& config =
      payload_of<DevConfigPvSurplus>(data, "dev_config_pv_surplus_changed", "a PV-surplus device configuration");
  const double kp = setting(config, &DevConfigPvSurplus::pidKp);
  const double ki = setting(config, &DevConfigPvSurplus::pidKi);
  const double kd = setting(config, &DevConfigPvSurplus::pidKd);
  const double setpoint = setting(config, &DevConfigPvSurplus::pidSetpoint);
  const int filter_time_constant = setting(config, &DevConfigPvSurplus::filterTimeConstant);
  const int post_switch_timeout = setting(config, &DevConfigPvSurplus::postSwitchTimeout);
  // Only pid_surplus is compared, but both PIDs get the same values and are reset. Unchanged
  // settings leave their internal state alone.
  if (kd != pid_surplus.Kd || ki != pid_surplus.Ki || kp != pid_surplus.Kp || setpoint != pid_surplus.setpoint) {
    for (PID* pid : {&pid_surplus, &pid_surplus_net_only}) {
      pid->Kp = kp;
      pid->Ki = ki;
      pid->Kd = kd;
      pid->setpoint = setpoint;
      pid->reset();
    }
  }
  if (filter_time_constant <= 0) {
    log.error("Invalid filterTimeConstant {}: it must be greater than 0. Keeping alpha {} for EWMA.",
              filter_time_constant, py_str(alpha));
  } else {
    // tau is a third of the filter constant: 30 s gives tau 10 s and alpha = 1 −
    // e^(−SAMPLE_TIME_S/10).
    const double tau = filter_time_constant / 3.0;
    const double new_alpha = 1 - std::exp(-SAMPLE_TIME_S / tau);
    if (new_alpha != alpha) {
      log.debug("Updated new alpha {} for EWMA: {}, filterTimeConstant: {}", py_str(new_alpha), py_str(alpha),
                filter_time_constant);
      alpha = new_alpha;
      // All means restart from 0 under the new alpha, so the shiftable pass sees small sums until
      // they build up again.
      surplus_mean.clear();
    }
  }
  // The dead time is held as a double; the integer setting is compared after conversion.
  if (static_cast<double>(post_switch_timeout) != _switching_dead_time) {
    _switching_dead_time = post_switch_timeout;
    log.debug("Updated switching dead time to {} seconds", post_switch_timeout);
  }
}

void PrioPowerFlowManager::on_battery_config_changed(const std::any& /*sender*/, const std::any& data) {
  const auto& config = payload_of<BatteryConfiguration>(data, "battery_config_changed", "a battery configuration");
  const bool fully_managed = setting(config, &BatteryConfiguration::fullymanagableBattery);
  if (fully_managed != fully_managed_battery) fully_managed_battery = fully_managed;
}

void PrioPowerFlowManager::on_priolist_changed(const std::any& /*sender*/, const std::any& data) {
  // The payload is (default list, custom list); both are references into the signal's data.
  const auto& [default_list, custom] = priolists_payload(data);
  const Priolist old_priolist = _priolist;
  // On the first payload an empty custom list falls back to the default list. Later an empty
  // custom list is taken as is, and the sync below then refills it from the default devices.
  if (_priolist.empty()) {
    _priolist = custom.empty() ? default_list : custom;
  } else {
    _priolist = custom;
  }
  std::set<std::string> default_ids;
  for (const auto& entry : default_list) default_ids.insert(entry.thingId);
  std::set<std::string> current_ids;
  for (const auto& entry : _priolist) current_ids.insert(entry.thingId);

  // Syncs the device set with the default list: ids not in the default list are dropped, and
  // default ids not present are added. Example: current [a, b], default [b, c(locked), d] gives
  // [b], then [c, b], then [c, b, d]. Several new locked entries each go to the front, so they end
  // up in reverse default order.
  if (default_ids != current_ids) {
    std::set<std::string> removed_ids;
    std::set_difference(current_ids.begin(), current_ids.end(), default_ids.begin(), default_ids.end(),
                        std::inserter(removed_ids, removed_ids.end()));
    Priolist new_entries;
    for (const auto& entry : default_list) {
      if (!current_ids.contains(entry.thingId)) new_entries.push_back(entry);
    }
    std::erase_if(_priolist, [&](const PriolistEntry& entry) { return removed_ids.contains(entry.thingId); });
    for (const auto& id : removed_ids) log.debug("Removed device from priolist: {}", id);
    for (const auto& entry : new_entries) {
      if (entry.locked.value_or(false)) {
        log.debug("Locked device in default priolist, adding to priolist: {} in first place", entry.thingId);
        _priolist.insert(_priolist.begin(), entry);
      } else {
        _priolist.push_back(entry);
      }
    }
    for (const auto& entry : new_entries) log.debug("Added device to priolist: {}", entry.thingId);
  }

  // The updated signal fires only when the result differs from the list held before this call,
  // including order changes.
  if (old_priolist != _priolist) {
    log.debug("Priolist changed. New priolist: {}", priolist_repr(_priolist));
    signals::pv_surplus_priolist_updated.send(static_cast<const PrioPowerFlowManager*>(this), _priolist);
  }
}

// The keys match the ones used in the constructor, so exactly the three receivers of this object
// are removed.
void PrioPowerFlowManager::cleanup() {
  signals::pv_surplus_priolist_changed.disconnect(priolist_key(this));
  signals::dev_config_pv_surplus_changed.disconnect(dev_config_key(this));
  signals::battery_config_changed.disconnect(battery_config_key(this));
}

// ---------------------------------------------------------------------------------------
// Priority lists

void PrioPowerFlowManager::update_active_priolist() {
  // Rebuilt every pass in _priolist order. Entries without a device, without a controller, or with
  // PV optimization off are left out.
  _active_priolist.clear();
  for (const auto& entry : _priolist) {
    const BaseDevice* device = device_manager.get_device_by_id(entry.thingId);
    if (device != nullptr && device->controller != nullptr && device->controller->is_pv_optimization_enabled()) {
      _active_priolist.push_back(entry.thingId);
    }
  }
}

std::vector<std::string> PrioPowerFlowManager::get_default_priolist() const {
  std::vector<std::string> ids;
  // Ids of all controllable consumers, ordered by kind per DEFAULT_PV_SURPLUS_TYPE_ORDER.
  for (const BaseDevice* device : sort_device_list_by_prio(device_manager.get_all_controllable_consumers())) {
    ids.push_back(device->nymea_thing_id);
  }
  return ids;
}

std::vector<BaseDevice*> PrioPowerFlowManager::sort_device_list_by_prio(const std::vector<BaseDevice*>& devices) {
  std::vector<helpers::TypeTest<BaseDevice*>> type_order;
  // One predicate per kind in DEFAULT_PV_SURPLUS_TYPE_ORDER; the helper orders devices by which
  // predicate matches.
  for (DeviceKind kind : DEFAULT_PV_SURPLUS_TYPE_ORDER) {
    type_order.push_back([kind](BaseDevice* const& device) { return device != nullptr && device->kind() == kind; });
  }
  return helpers::sort_by_type_order(devices, type_order);
}

// ---------------------------------------------------------------------------------------
// Shiftable loads

bool PrioPowerFlowManager::_prio_distribute_shiftable_power() {
  // Walks from the highest priority. Each device sees its own power plus that of every lower
  // active device plus the export. Example: list [hp, cp] with means 500 and 1000 and net 200
  // gives 1700 for hp and 1200 for cp.
  for (std::size_t device_prio = 0; device_prio < _active_priolist.size(); ++device_prio) {
    const std::string& thing_id = _active_priolist[device_prio];
    const BaseDevice* device = known_device(thing_id);
    if (device == nullptr) {
      log.error(Code{90}, "Device with ID {} not found in device manager.", thing_id);
      continue;
    }
    // What the device draws, what every lower device could hand back, and the export.
    double power_mean_for_device = 0.0;
    double power_now_for_device = 0.0;
    for (std::size_t i = device_prio; i < _active_priolist.size(); ++i) {
      power_mean_for_device += entry_or_zero(surplus_mean, _active_priolist[i]);
      power_now_for_device += entry_or_zero(surplus_now, _active_priolist[i]);
    }
    power_mean_for_device += entry_or_zero(surplus_mean, NET_ID);
    power_now_for_device += entry_or_zero(surplus_now, NET_ID);
    std::tie(power_mean_for_device, power_now_for_device) =
        _check_battery_prio_and_adjust_surplus(device_prio, power_mean_for_device, power_now_for_device, *device);
    // The battery adjustment above runs for every known device, but only shiftable kinds with a
    // controller act on it.
    if (!is_shiftable_kind(device->kind()) || device->controller == nullptr) continue;
    const double changed_power_impact =
        device->controller->handle_shiftable_power_request(power_mean_for_device, power_now_for_device);
    // The first nonzero change ends the walk and starts the dead time. A positive impact (more
    // draw) also frees power from lower devices.
    if (changed_power_impact == 0.0) continue;
    if (changed_power_impact > 0.0) _switch_off_lower_priority_devices(changed_power_impact, device_prio);
    _last_switching_time = clock_.monotonic();
    return true;
  }
  return false;
}

void PrioPowerFlowManager::_switch_off_lower_priority_devices(double changed_power_impact, std::size_t device_prio) {
  const std::size_t start_prio = device_prio + 1;
  // The mean export already covers part of the extra draw. Example: an impact of 2000 with a net
  // mean of 500 leaves 1500 W to free.
  if (auto net = surplus_mean.find(NET_ID); net != surplus_mean.end()) changed_power_impact -= net->second;
  const std::vector<std::string> priolist = _active_priolist;
  // Goes from the lowest priority up to just below the switching device, and stops once the need
  // is covered. Continuing the example, bottom means 1000 and 800 give 1500 − 1000 = 500, then 500
  // − 800 = −300, and the walk stops.
  for (std::size_t i = priolist.size(); i-- > start_prio;) {
    const std::string& thing_id = priolist[i];
    const BaseDevice* device = known_device(thing_id);
    if (device == nullptr) {
      log.error(Code{89}, "Device with ID {} not found in device manager.", thing_id);
      continue;
    }
    const double mean = entry_or_zero(surplus_mean, thing_id);
    controllers::BaseController* controller = device->controller;
    if (controller != nullptr && mean > 0.0 && controller->device_can_be_switched_down() &&
        controller->request_switch_off()) {
      changed_power_impact -= mean;
    }
    // The stop test also runs after a device that was not switched off, so a need already at or
    // below 0 switches nothing.
    if (changed_power_impact <= 0.0) break;
  }
}

// ---------------------------------------------------------------------------------------
// Controllable power and batteries

std::vector<std::string> PrioPowerFlowManager::_get_battery_checked_priolist(double net_power) const {
  // Without full battery management the active order is returned unchanged.
  if (!fully_managed_battery) return _active_priolist;
  std::vector<std::string> higest_prio;
  std::vector<std::string> new_priolist;
  std::vector<std::string> add_to_end;
  int battery_counter = 0;
  for (const auto& thing_id : _active_priolist) {
    const BaseDevice* device = device_manager.get_device_by_id(thing_id);
    controllers::BatteryController* battery = battery_controller_of(device);
    if (battery == nullptr) {
      new_priolist.push_back(thing_id);
      continue;
    }
    const double current_power = controllers::current_power_state(*device);
    // With no surplus (net_power ≤ 0), a battery at or below its rate limit moves to the front. A
    // battery that reached its priority SOC and is not discharging moves to the end. Others keep
    // their place among non-batteries. battery_counter counts only batteries moved to the front or
    // end, and it is the index passed to prio_soc_reached.
    if (net_power <= 0 &&
        current_power <= setting(battery->_battery_config(), &BatteryConfiguration::batteryPowerRateLimit)) {
      higest_prio.push_back(thing_id);
      ++battery_counter;
    } else if (battery->prio_soc_reached(battery_counter) && current_power >= 0) {
      ++battery_counter;
      add_to_end.push_back(thing_id);
    } else {
      new_priolist.push_back(thing_id);
    }
  }
  // Final order: front batteries, then the middle group, then the end batteries, each keeping its
  // original relative order.
  higest_prio.insert(higest_prio.end(), new_priolist.begin(), new_priolist.end());
  higest_prio.insert(higest_prio.end(), add_to_end.begin(), add_to_end.end());
  return higest_prio;
}

double PrioPowerFlowManager::_prio_distribute_controllable_power(const std::vector<std::string>& priolist,
                                                                 double control_power,
                                                                 double control_power_net_only) {
  // Distribution stops as soon as the remaining power changes sign from its starting sign.
  const bool control_power_is_positive = control_power > 0;
  const double start_control_power = control_power;
  int index_battery_threshold = 0;
  for (std::size_t index = 0; index < priolist.size(); ++index) {
    const BaseDevice* device = known_device(priolist[index]);
    if (device == nullptr || device->controller == nullptr) {
      log.error(Code{87}, "Device with ID {} not found in device manager. Or not a consumer device", priolist[index]);
      continue;
    }
    controllers::BatteryController* battery = battery_controller_of(device);
    if (control_power > 0 && battery != nullptr && !fully_managed_battery) {
      // A battery charging by itself below its priority state of charge keeps its margin:
      // the devices after it get the net-only power less that margin, less what the
      // devices before already took. No stop test after it.
      const bool soc_reached = battery->prio_soc_reached(index_battery_threshold);
      ++index_battery_threshold;
      if (!soc_reached) {
        const double new_control_power_net_only = battery->preserve_battery_control_margin(control_power_net_only);
        // Example: start 1000 with 300 already taken, and the margin call returns 600 from the
        // net-only power; control power becomes 600 − 300 = 300.
        const double already_shared_power = start_control_power - control_power;
        control_power = new_control_power_net_only - already_shared_power;
      }
      // Such a battery is never given power itself. The same holds when control power is not
      // positive and management is off: it then only passes the sign test.
      continue;
    }
    const DeviceKind kind = device->kind();
    if (kind == DeviceKind::ChargePoint || kind == DeviceKind::HeatingRod ||
        (battery != nullptr && fully_managed_battery)) {
      // Instantaneous power of lower charge points, heating rods and batteries, by kind, that the
      // controller may draw on. It is chosen by kind, not by controller type.
      double power_now_to_steal = 0.0;
      for (std::size_t later = index + 1; later < priolist.size(); ++later) {
        const BaseDevice* other = device_manager.get_device_by_id(priolist[later]);
        if (other == nullptr) continue;
        const DeviceKind other_kind = other->kind();
        if (other_kind == DeviceKind::ChargePoint || other_kind == DeviceKind::HeatingRod ||
            other_kind == DeviceKind::Battery) {
          power_now_to_steal += entry_or_zero(surplus_now, priolist[later]);
        }
      }
      // The controller takes what it uses from the control power and returns the remainder for the
      // next device.
      control_power = device->controller->accumulate_power_delta(control_power, power_now_to_steal);
    }
    // Example: start +500 and a device takes 600, leaving −100, so the walk stops. From a negative
    // start a result of exactly 0 counts as not positive and the walk continues.
    if ((control_power > 0) != control_power_is_positive) break;
  }
  return control_power;
}

std::pair<double, double> PrioPowerFlowManager::_check_battery_prio_and_adjust_surplus(
    std::size_t device_prio, double power_mean_for_device, double power_now_for_device,
    const BaseDevice& /*device*/) const {
  double battery_gap_mean = 0.0;
  double battery_gap_now = 0.0;
  int index_battery_threshold = 0;
  // Only batteries above this device count. One at its priority SOC offers its own power, and one
  // below it reserves its rate limit. Example: one battery above, below SOC, limit 3000, turns
  // 4000 W into 1000 W.
  for (std::size_t i = 0; i < device_prio && i < _active_priolist.size(); ++i) {
    const BaseDevice* other = device_manager.get_device_by_id(_active_priolist[i]);
    if (other == nullptr || other->kind() != DeviceKind::Battery) continue;
    controllers::BatteryController* battery = battery_controller_of(other);
    if (battery == nullptr) continue;
    if (battery->prio_soc_reached(index_battery_threshold)) {
      // It has what it needs: its charging power is offered too.
      battery_gap_mean += entry_or_zero(surplus_mean, _active_priolist[i]);
      battery_gap_now += entry_or_zero(surplus_now, _active_priolist[i]);
    } else {
      // Room is left for it to charge.
      const double rate_limit = setting(battery->_battery_config(), &BatteryConfiguration::batteryPowerRateLimit);
      battery_gap_mean -= rate_limit;
      battery_gap_now -= rate_limit;
    }
    ++index_battery_threshold;
  }
  return {power_mean_for_device + battery_gap_mean, power_now_for_device + battery_gap_now};
}

// ---------------------------------------------------------------------------------------
// The pass

void PrioPowerFlowManager::update() {
  // The active list must be rebuilt first, because update_mean samples only the devices on it.
  update_active_priolist();
  update_mean();

  // Elapsed seconds are rounded to whole microseconds.
  const double elapsed = _last_switching_time ? to_microseconds(clock_.monotonic() - *_last_switching_time)
                                              : _switching_dead_time + 1;
  if (elapsed < _switching_dead_time) {
    // Logs only when the whole seconds are a multiple of 10: 20.4 s logs, 21 s does not, and the
    // first second also logs.
    if (static_cast<long long>(std::trunc(elapsed)) % 10 == 0) {
      log.info("In switching dead time ({} min), skipping update for {} sec more to stabilize the system.",
               py_str(_switching_dead_time / 60), py_str(to_microseconds(_switching_dead_time - elapsed)));
    }
    return;
  }
  // Shiftable loads come first; a switch ends this pass so the grid can settle before the
  // controllable distribution.
  if (_prio_distribute_shiftable_power()) {
    log.info("while handling shiftable loads, a load has switched, wait for next update to continue.");
    return;
  }
  // Fully managed batteries are sorted into the order instead, so their charging is left out of
  // the surplus here.
  const auto surplus = fully_managed_battery ? get_solar_excess(false, true) : get_solar_excess();
  if (!surplus) {
    _set_prio_power_flow_manager_fault_state();
    return;
  }
  const auto net_surplus = get_solar_excess(false);
  if (!net_surplus) {
    _set_prio_power_flow_manager_fault_state();
    return;
  }
  // The PIDs are fed the negated surplus, that is, grid import. Both are stepped on every pass
  // that gets this far.
  const auto control_power_net_only = pid_surplus_net_only(-*net_surplus);
  const auto control_power = pid_surplus(-*surplus);
  if (!control_power || !control_power_net_only) {
    log.error(Code{86}, "PrioPowerFlowManager: control_power is None!");
    return;
  }
  // An output of exactly 0 leaves every device unchanged.
  if (*control_power == 0) return;
  std::vector<std::string> order = _get_battery_checked_priolist(*surplus);
  // For reductions the order is reversed, so the lowest-priority devices give power back first.
  if (*control_power < 0) std::reverse(order.begin(), order.end());
  _prio_distribute_controllable_power(order, *control_power, *control_power_net_only);
}

}  // namespace sorvex::power_flow
