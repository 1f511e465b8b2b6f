/*
 * Turns the grid operator's consumption limit (LPC) and production limit (LPP) into power limits
 * written onto the devices, LPC first, then LPP. For LPC, a PID compares the consumption of
 * controllable (CLS) devices with a setpoint derived from lpcValue and current production. A
 * positive output relaxes limits walking prio_list from its end, and a negative one tightens them
 * from its start, each device passing on the power it did not absorb. For LPP, a second PID
 * follows the negated meter power and adjusts each controllable PV's lpp_pv_limit. Each PID is
 * rebuilt whenever its limit value changes.
 */
#include "sorvex/power_flow_manager/power_flow_constrains.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>

#include "sorvex/controllers/base_controller.h"
#include "sorvex/devices/battery.h"
#include "sorvex/devices/car.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/devices/energy_meter.h"
#include "sorvex/devices/grid_support.h"
#include "sorvex/devices/heat_pump.h"
#include "sorvex/devices/heating_rod.h"
#include "sorvex/devices/pv.h"
#include "sorvex/errors.h"
#include "sorvex/py_format.h"

namespace sorvex::power_flow {

using configurations::BatteryConfiguration;
using configurations::ChargingOptimizationConfiguration;
using configurations::HeatingConfiguration;
using configurations::HeatingRodConfiguration;
using controllers::current_power_state;
using devices::BaseDevice;
using devices::DeviceKind;
using namespace power_flow_constrains;

namespace {

// Log codes of the faults of one device that skip the device instead of ending the pass.
constexpr int kNoHeatingConfiguration = 150;
constexpr int kUnknownSgReadyMode = 151;
constexpr int kNoPowerLimitProducer = 152;

// Priority number of a limitable kind (lower: limited first, released last); -1 for others.
int limit_priority(DeviceKind kind) {
  // prio_list is sorted by these numbers: _enforce_lpc_limits walks it from batteries to charge
  // points, and _relax_lpc_limits walks it from charge points back to batteries.
  switch (kind) {
    case DeviceKind::Battery:
      return 0;
    case DeviceKind::HeatingRod:
      return 1;
    case DeviceKind::HeatPump:
      return 2;
    case DeviceKind::ChargePoint:
      return 3;
    default:
      return -1;
  }
}

// True when the device's state set holds a `currentPower` value. Raises AssertionError
// while the device's states are not loaded.
bool has_current_power(const BaseDevice& device) { return device.states().find("currentPower") != nullptr; }

// These casts are unchecked, so callers test kind() == HeatPump before using them.
devices::HeatPump& as_heat_pump(BaseDevice& device) { return static_cast<devices::HeatPump&>(device); }
const devices::HeatPump& as_heat_pump(const BaseDevice& device) { return static_cast<const devices::HeatPump&>(device); }

bool is_sg_ready(const BaseDevice& device) { return device.has_interface("smartgridheatpump"); }
bool is_metered_consumer(const BaseDevice& device) { return device.has_interface("smartmeterconsumer"); }

// W: the charge point's largest power at `phases` phases.
double charge_point_max_power(const devices::ChargePoint& cp, std::int64_t phases) {
  // A 16 A maximum current on 3 phases gives 48 × PHASE_VOLTAGE W.
  return static_cast<double>(cp.states().maxChargingCurrent().maxValue) * PHASE_VOLTAGE * static_cast<double>(phases);
}

// The record's `pvThingId`: none when the record has none (or null, or is no object).
// A value that is no text is returned as it stands; it names no device.
const nlohmann::ordered_json* pv_thing_id(const nlohmann::ordered_json& record) {
  if (!record.is_object()) return nullptr;
  auto it = record.find("pvThingId");
  if (it == record.end() || it->is_null()) return nullptr;
  return &*it;
}

// The PV registered under the id, or nullptr (no text, no device, another kind).
devices::PV* pv_device_of(const DeviceManager& device_manager, const nlohmann::ordered_json& thing_id) {
  // An id that is not text, or one naming a non-PV device, gives nullptr; callers decide whether
  // to log it.
  if (!thing_id.is_string()) return nullptr;
  BaseDevice* device = device_manager.get_device_by_id(thing_id.get<std::string>());
  if (device == nullptr || device->kind() != DeviceKind::PV) return nullptr;
  return static_cast<devices::PV*>(device);
}

// kW: the record's `kwPeak` when it is a number.
std::optional<double> kw_peak(const nlohmann::ordered_json& record) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("kwPeak");
  if (it == record.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

// _get_priolist reads `devices` and `log`, so both must be declared before prio_list to be
// initialized when it runs. The list is built once, here, and both limit walks skip a device
// missing from it.
LimitTier::LimitTier(DeviceManager& device_manager_, devices::GridSupport& grid_device_,
                     devices::EnergyMeter& ntp_device_, std::vector<devices::PV*> pv_devices_,
                     const VeltranoEnergyConfigHandler& configurations_)
    : devices(device_manager_.devices()),
      device_manager(device_manager_),
      grid_device(grid_device_),
      ntp_device(ntp_device_),
      pv_devices(std::move(pv_devices_)),
      configurations(configurations_),
      log(get_logger()),
      prio_list(_get_priolist()) {}

Logger LimitTier::get_logger() const { return Logger(std::string(power_flow_constrains_module) + ".LimitTier"); }

// Kp 0.05 and Kd 0.005 with no integral: an error of 2000 W gives 100 W of control power, and a
// rise of 1000 W in the measurement between passes subtracts 10 W more; the sum is clamped to
// −MAX_DOWN_LIMIT…MAX_UP_LIMIT.
PID LimitTier::_init_pid(double setpoint) {
  PID pid(0.05, 0.0, 0.005, setpoint);
  pid.set_output_limits({-MAX_DOWN_LIMIT, MAX_UP_LIMIT});
  return pid;
}

// stable_sort keeps the order of `devices` among devices of the same kind; the JSON copy serves
// only the debug log.
std::vector<std::string> LimitTier::_get_priolist() const {
  std::vector<const BaseDevice*> limitable;
  for (const auto& device : devices) {
    if (limit_priority(device->kind()) >= 0) limitable.push_back(device.get());
  }
  std::stable_sort(limitable.begin(), limitable.end(), [](const BaseDevice* a, const BaseDevice* b) {
    return limit_priority(a->kind()) < limit_priority(b->kind());
  });
  std::vector<std::string> ids;
  Json text = Json::array();
  for (const auto* device : limitable) {
    ids.push_back(device->nymea_thing_id);
    text.push_back(device->nymea_thing_id);
  }
  log.debug("Priority list for LPC limits: {}", py_repr(text));
  return ids;
}

// ---------------------------------------------------------------------------------------
// Measurements

void LimitTier::log_cls_missing(const BaseDevice& device) const {
  log.warning(Code{2}, "Device {} does not have controllableLocalSystem configured.", device.nymea_thing_id);
}

// True only for a boolean true under controllableLocalSystem. A missing key or a non-object config
// logs warning 2 and counts as false; a non-boolean value counts as false without a log.
bool LimitTier::_get_device_cls_status(const BaseDevice& device, const Json& config) const {
  if (config.is_object()) {
    auto it = config.find("controllableLocalSystem");
    if (it != config.end()) return it->is_boolean() && it->get<bool>();
  }
  log_cls_missing(device);
  return false;
}

// Logs error 150 each time it is called for a heat pump without configuration.
const HeatingConfiguration* LimitTier::heating_config_of(const BaseDevice& heat_pump) const {
  const HeatingConfiguration* config = configurations.heating_configs().find(heat_pump.nymea_thing_id);
  if (config == nullptr) {
    log.error(Code{kNoHeatingConfiguration},
              "HeatPump {} has no heating configuration. It takes no part in the LPC limits; its limits are kept.",
              heat_pump.nymea_thing_id);
  }
  return config;
}

std::optional<double> LimitTier::heat_pump_max_power(const BaseDevice& heat_pump) const {
  const HeatingConfiguration* config = heating_config_of(heat_pump);
  if (config == nullptr) return std::nullopt;
  // The configured value is scaled by 1000, so 3.5 becomes 3500 W.
  return 1000.0 * configurations.value_or_default(*config, &HeatingConfiguration::maxElectricalPower);
}

double LimitTier::heating_rod_max_power() const {
  return 1000.0 * configurations.value_or_default(configurations.heating_rod_config(),
                                                  &HeatingRodConfiguration::maxElectricalPower);
}

// Besides listing the CLS devices in `devices` order, this clears the LPC limit of each device
// found not to be CLS, so every caller also performs that reset. Heat pumps without configuration
// are skipped and keep their limits. Each kind's configuration is read at most once per call and
// shared by all devices of that kind.
LimitTier::ClsDevices LimitTier::_get_cls_devices() {
  ClsDevices cls_devices;
  // Read once per call: each getter builds its record afresh.
  std::optional<ChargingOptimizationConfiguration> charging_optimization;
  std::optional<HeatingRodConfiguration> heating_rod;
  std::optional<BatteryConfiguration> battery;
  for (const auto& owned : devices) {
    BaseDevice& device = *owned;
    bool cls = false;
    switch (device.kind()) {
      case DeviceKind::HeatPump: {
        const HeatingConfiguration* config = heating_config_of(device);
        if (config == nullptr) continue;
        cls = _get_device_cls_status(device, config);
        if (!cls) {
          as_heat_pump(device).lpc_heating_power_limit.reset();
          as_heat_pump(device).lpc_sg_ready_limit.reset();
        }
        break;
      }
      case DeviceKind::ChargePoint:
        if (!charging_optimization) charging_optimization = configurations.charging_optimization_config();
        cls = _get_device_cls_status(device, &*charging_optimization);
        if (!cls) static_cast<devices::ChargePoint&>(device).lpc_charging_power_limit.reset();
        break;
      case DeviceKind::HeatingRod:
        if (!heating_rod) heating_rod = configurations.heating_rod_config();
        cls = _get_device_cls_status(device, &*heating_rod);
        if (!cls) static_cast<devices::HeatingRod&>(device).lpc_heating_power_limit.reset();
        break;
      case DeviceKind::Battery:
        if (!battery) battery = configurations.battery_config();
        cls = _get_device_cls_status(device, &*battery);
        if (!cls) static_cast<devices::Battery&>(device).lpc_battery_power_limit.reset();
        break;
      default:
        break;
    }
    if (cls) cls_devices.emplace_back(device.nymea_thing_id, &device);
  }
  return cls_devices;
}

// Heat pumps count only while is_assignable_consumer_active() holds; devices without either
// smart-meter interface are ignored.
double LimitTier::_sum_all_hems_devices() const {
  double total = 0.0;
  for (const auto& device : devices) {
    if (!device->has_interface("smartmeterconsumer") && !device->has_interface("smartmeterproducer")) continue;
    if (device->kind() == DeviceKind::HeatPump && !as_heat_pump(*device).is_assignable_consumer_active()) continue;
    total += current_power_state(*device);
  }
  return total;
}

// Meter power minus the metered HEMS devices: 5000 W at the meter with 3200 W metered gives 1800
// W, and the result may be negative.
double LimitTier::_estimated_heatpump_power() const {
  return current_power_state(ntp_device) - _sum_all_hems_devices();
}

// A PV lacking currentPower logs error 66 and is left out of the sum instead of ending it.
double LimitTier::_get_pv_power() const {
  double total = 0.0;
  for (const auto* pv : pv_devices) {
    if (!has_current_power(*pv)) {
      log.error(Code{66}, "PV Device {} has no currentPower state. cant summ total pv power.", pv->nymea_thing_id);
      continue;
    }
    total += current_power_state(*pv);
  }
  return total;
}

// Sums the present draw of the CLS devices. Heat pumps without a smartmeterconsumer interface but
// with an sgReadyMode are valued from their SG-Ready level, and the rest from currentPower. An
// unknown mode, a missing currentPower or an inactive heat pump adds nothing. It calls
// _get_cls_devices, so it also clears the limits of non-CLS devices.
double LimitTier::_calculate_cls_consumption() {
  const ClsDevices cls_devices = _get_cls_devices();
  double total = 0.0;
  for (const auto& [thing_id, device] : cls_devices) {
    const bool is_heat_pump = device->kind() == DeviceKind::HeatPump;
    std::string power_text;
    double power = 0.0;
    std::optional<state_vals::StrStateVal> sg_ready_mode;
    if (is_heat_pump && !is_metered_consumer(*device)) sg_ready_mode = as_heat_pump(*device).states().sgReadyMode();
    if (sg_ready_mode) {
      devices::SGReady level;
      try {
        level = devices::HeatPump::nymeaval2sg_ready(sg_ready_mode->value);
      } catch (const KeyError&) {
        log.error(Code{kUnknownSgReadyMode},
                  "HeatPump {} reports an unknown sgReadyMode {}. It adds nothing to the CLS consumption.", thing_id,
                  py_repr(sg_ready_mode->value));
        continue;
      }
      // Levels above 1 take the estimate from the meter; other levels count as the fixed
      // VIRTUAL_HEATPUMP_CONSUMPTION.
      if (devices::to_int(level) > 1) {
        power = _estimated_heatpump_power();
        power_text = py_str(power);
      } else {
        power = VIRTUAL_HEATPUMP_CONSUMPTION;
        power_text = py_str(VIRTUAL_HEATPUMP_CONSUMPTION);
      }
    } else if (!has_current_power(*device)) {
      log.error(Code{75}, "Device {} has no currentPower state.", thing_id);
      continue;
    } else if (is_heat_pump && !as_heat_pump(*device).is_assignable_consumer_active()) {
      continue;
    } else {
      power = current_power_state(*device);
      power_text = py_str(power);
    }
    log.info("Device {} current power: {}", thing_id, power_text);
    total += power;
  }
  log.debug("Total CLS consumption calculated: {}", py_str(total));
  return total;
}

// ---------------------------------------------------------------------------------------
// Consumption limit

void LimitTier::update_limits() {
  // The LPC pass comes first; the LPP pass touches only PV limits.
  update_lpc_limits();
  update_lpp_limits();
}

void LimitTier::update_lpc_limits() {
  const auto& grid = grid_device.states();
  const bool active = grid.isLpcActive().value;
  // An inactive LPC clears all LPC limits but keeps pid_lpc, so a later activation with the same
  // lpcValue reuses its previous measurement.
  if (!active) {
    log.debug("LPC is unrestricted, no limits applied.");
    _reset_limits();
    return;
  }
  const double lpc_value = grid.lpcValue().value;
  log.debug("LPC_Status is {}, lpc_limit: {}", py_str(active), py_str(lpc_value));
  // A new PID starts with no previous measurement, so the first pass after a change has no
  // derivative term. current_lpc is assigned before _get_lpc_setpoint reads it.
  if (!pid_lpc || lpc_value != current_lpc.as_double()) {
    log.debug("Updating current LimitTier Controller due new lpc Value {} (old {})", py_str(lpc_value),
              current_lpc.text());
    current_lpc = lpc_value;
    pid_lpc = _init_pid(_get_lpc_setpoint());
  }
  // Recomputed every pass because production changes; right after a rebuild this repeats the
  // setpoint just given.
  pid_lpc->setpoint = _get_lpc_setpoint();
  const double cls_consumption = _calculate_cls_consumption();
  const std::optional<double> output = (*pid_lpc)(cls_consumption);
  if (!output) {
    log.warning(Code{3}, "PID controller did not return a valid output.");
    return;
  }
  // A zero output takes the enforcing branch.
  if (*output > 0) {
    log.info("Limit not reached, relaxing limits with controll_power {}. ClS_consumption: {}, setpoint: {}",
             py_str(*output), py_str(cls_consumption), py_str(pid_lpc->setpoint));
    _relax_lpc_limits(*output);
  } else {
    log.info("Limit reached, enforcing limits with controll_power {}.", py_str(*output));
    _enforce_lpc_limits(*output);
  }
}

// The setpoint is lpcValue × SAFETY_MARGIN minus production, which enters with its sign: a non-CLS
// battery at −2000 W raises the setpoint by 2000 W, and PV power is added the same way. CLS
// batteries are left out here because _calculate_cls_consumption counts them.
double LimitTier::_get_lpc_setpoint() const {
  const double all_pv_production = _get_pv_power();
  double all_battery_production = 0.0;
  std::optional<BatteryConfiguration> battery_config;
  for (const auto& device : devices) {
    if (device->kind() != DeviceKind::Battery) continue;
    if (!battery_config) battery_config = configurations.battery_config();
    if (_get_device_cls_status(*device, &*battery_config)) continue;
    const double power = current_power_state(*device);
    if (power < 0) all_battery_production += power;
  }
  const double all_production = all_pv_production + all_battery_production;
  const double setpoint = current_lpc.as_double() * SAFETY_MARGIN - all_production;
  log.debug("Calculated PID setpoint: {}", py_str(setpoint));
  return setpoint;
}

void LimitTier::_reset_limits() {
  log.debug("Resetting LPC limits to default values.");
  for (const auto& device : devices) {
    switch (device->kind()) {
      case DeviceKind::HeatPump:
        // SG-Ready heat pumps clear only their SG-Ready limit, and other heat pumps only their
        // heating power limit.
        if (is_sg_ready(*device)) {
          as_heat_pump(*device).lpc_sg_ready_limit.reset();
        } else {
          as_heat_pump(*device).lpc_heating_power_limit.reset();
        }
        break;
      case DeviceKind::ChargePoint:
        static_cast<devices::ChargePoint&>(*device).lpc_charging_power_limit.reset();
        break;
      case DeviceKind::Battery:
        static_cast<devices::Battery&>(*device).lpc_battery_power_limit.reset();
        break;
      case DeviceKind::HeatingRod:
        static_cast<devices::HeatingRod&>(*device).lpc_heating_power_limit.reset();
        break;
      default:
        break;
    }
  }
}

// Lowers one device's limit by the deficit and returns the new limit and the deficit still open.
// Example with MIN_LIMIT below 7000: max 11000 W, no limit, deficit −2000 and a draw of 7000 W
// give a target of 9000, snapped to the draw of 7000. That is a change of 4000, so the returned
// deficit is −2000 + 4000 = 2000, which ends the walk.
std::pair<double, double> LimitTier::_enforce_limit(double max_device_power, std::optional<double> lpc_power_limit,
                                                    double lpc_deficit_power,
                                                    std::optional<double> current_device_power) {
  const double min_device_power = std::min<double>(MIN_LIMIT, max_device_power);
  const double current_limit = lpc_power_limit ? std::min(*lpc_power_limit, max_device_power) : max_device_power;
  const double target_limit = current_limit + lpc_deficit_power;
  double new_limit = std::max(min_device_power, std::min(target_limit, max_device_power));
  // A limit above the present draw would cut nothing, so it drops to the draw and the whole drop
  // counts toward the deficit.
  if (current_device_power && *current_device_power < new_limit) new_limit = *current_device_power;
  // A device that feeds power back (a discharging battery) gets no negative limit.
  new_limit = std::max(new_limit, min_device_power);
  const double actual_change = current_limit - new_limit;
  return {new_limit, lpc_deficit_power + actual_change};
}

// Raises a limit by the surplus up to the device maximum and returns the leftover surplus. Limit
// 4000, max 6000 and surplus 3000 give 7000, capped to 6000 with 1000 left over. No limit, or one
// already at the maximum, returns no limit (cleared) and the surplus unchanged.
std::pair<std::optional<double>, double> LimitTier::_relax_limit(std::optional<double> lpc_power_limit,
                                                                 double max_device_power, double lpc_surplus_power) {
  if (!lpc_power_limit || *lpc_power_limit >= max_device_power) return {std::nullopt, lpc_surplus_power};
  const double new_limit = *lpc_power_limit + lpc_surplus_power;
  if (new_limit < max_device_power) return {new_limit, 0.0};
  return {max_device_power, new_limit - max_device_power};
}

// Walks prio_list from its start, tightening each CLS device until the open deficit is −1 W or
// above; devices that are not CLS this pass are skipped.
void LimitTier::_enforce_lpc_limits(double lpc_deficit_power) {
  log.debug("Enforce LPC limits towards max limit");
  const ClsDevices cls_devices = _get_cls_devices();
  for (const auto& device_id : prio_list) {
    auto found = std::find_if(cls_devices.begin(), cls_devices.end(),
                              [&](const auto& entry) { return entry.first == device_id; });
    if (found == cls_devices.end()) continue;
    BaseDevice& device = *found->second;
    switch (device.kind()) {
      case DeviceKind::ChargePoint: {
        auto& cp = static_cast<devices::ChargePoint&>(device);
        // The maximum uses the phases in use now.
        const double max_power = charge_point_max_power(cp, cp.states().phaseCount().value);
        if (!has_current_power(cp)) {
          log.error(Code{72}, "Device {} has no currentPower state.", device_id);
          continue;
        }
        std::tie(cp.lpc_charging_power_limit, lpc_deficit_power) =
            _enforce_limit(max_power, cp.lpc_charging_power_limit, lpc_deficit_power, current_power_state(cp));
        break;
      }
      case DeviceKind::HeatPump: {
        auto& hp = as_heat_pump(device);
        if (is_sg_ready(hp)) {
          auto& cap = hp.lpc_sg_ready_limit;
          // SG-Ready heat pumps step down one stage per pass. No cap, or a cap of 3 or more,
          // becomes Standard; a cap of 2 becomes Off, and both end the walk. A cap already below 2
          // is set to Off and the walk moves on.
          if (!cap || *cap >= 3) {
            cap = devices::to_int(devices::SGReady::Standard);
            return;
          }
          const bool at_off_already = *cap < 2;
          cap = devices::to_int(devices::SGReady::Off);
          if (at_off_already) continue;
          return;
        }
        const std::optional<double> max_power = heat_pump_max_power(hp);
        if (!max_power) continue;
        if (!has_current_power(hp)) {
          log.error(Code{74}, "HeatPump {} has no currentPower state.", device_id);
          continue;
        }
        std::tie(hp.lpc_heating_power_limit, lpc_deficit_power) =
            _enforce_limit(*max_power, hp.lpc_heating_power_limit, lpc_deficit_power, current_power_state(hp));
        break;
      }
      case DeviceKind::Battery: {
        auto& battery = static_cast<devices::Battery&>(device);
        // A battery's maximum comes from its powerLimitConsumer state, not from configuration.
        const auto limit_state = battery.states().powerLimitConsumer();
        if (!limit_state) {
          log.error(Code{71}, "Battery {} has no powerLimitConsumer state.", device_id);
          continue;
        }
        std::tie(battery.lpc_battery_power_limit, lpc_deficit_power) = _enforce_limit(
            limit_state->maxValue, battery.lpc_battery_power_limit, lpc_deficit_power, current_power_state(battery));
        break;
      }
      case DeviceKind::HeatingRod: {
        auto& rod = static_cast<devices::HeatingRod&>(device);
        std::tie(rod.lpc_heating_power_limit, lpc_deficit_power) = _enforce_limit(
            heating_rod_max_power(), rod.lpc_heating_power_limit, lpc_deficit_power, current_power_state(rod));
        break;
      }
      default:
        continue;
    }
    // The 1 W tolerance stops the walk once the deficit is covered within rounding.
    if (lpc_deficit_power >= -1) return;
  }
}

// The room the device could take: the setpoint less current CLS consumption, plus the power of
// devices ahead of it in prio_list. It dereferences pid_lpc, so a PID must exist;
// _relax_lpc_limits checks that first.
double LimitTier::device_power_gap(const std::string& device_id) {
  const double lpc_gap = pid_lpc->setpoint - _calculate_cls_consumption();
  const double power_in_lower_devices = _get_power_potential_lower_prio_devices(device_id);
  return lpc_gap + power_in_lower_devices;
}

// Returns false only when the charge point lacks currentPower. Otherwise the limit stays as it is
// when the gap is no larger than one charging step. The step is 1 A per phase while charging above
// 100 W, and otherwise the minimum current, or the car's if higher: 3 phases at 6 A give 18 ×
// PHASE_VOLTAGE W.
bool LimitTier::relax_charge_point(BaseDevice& device, const std::string& device_id, double& lpc_surplus_power) {
  auto& cp = static_cast<devices::ChargePoint&>(device);
  if (!has_current_power(cp)) {
    log.error(Code{64}, "Device {} has no currentPower state. So LPC limit can't be lowered", device_id);
    return false;
  }
  const double gap = device_power_gap(device_id);
  const auto& states = cp.states();
  const double phases = static_cast<double>(states.phaseCount().value);
  double wallbox_step = 0.0;
  if (current_power_state(cp) > 100) {
    wallbox_step = phases * PHASE_VOLTAGE * 1;
  } else {
    double min_charging_current = static_cast<double>(states.maxChargingCurrent().minValue);
    if (cp.assigned_car != nullptr) {
      min_charging_current = std::max(static_cast<double>(cp.assigned_car->states().minChargingCurrent().value),
                                      min_charging_current);
    }
    wallbox_step = phases * PHASE_VOLTAGE * min_charging_current;
  }
  if (gap <= wallbox_step) return true;
  // The limit is released only at the maximum with every phase the charger offers: at the
  // maximum of the phases in use alone it stays, or a later switch to more phases would
  // draw without a limit while the LPC is active.
  const double in_use_max = charge_point_max_power(cp, states.phaseCount().value);
  const double full_max = std::max(in_use_max, charge_point_max_power(cp, states.phaseCount().maxValue));
  auto& limit = cp.lpc_charging_power_limit;
  // At or above the in-use maximum the surplus is not consumed, so the walk goes on to the next
  // device.
  if (limit && *limit >= in_use_max) {
    if (*limit >= full_max) limit.reset();
    return true;
  }
  std::tie(limit, lpc_surplus_power) = _relax_limit(limit, in_use_max, lpc_surplus_power);
  return true;
}

// Walks prio_list from its end, raising or clearing each CLS device's limit until no surplus is
// left. _get_cls_devices runs before the PID check, so non-CLS limits are cleared even when the
// walk stops at once.
void LimitTier::_relax_lpc_limits(double lpc_surplus_power) {
  log.debug("Relax LPC limits towards no limit");
  const ClsDevices cls_devices = _get_cls_devices();
  if (!pid_lpc) {
    log.error(Code{63}, "No PID controller initialized. So LPC limit can't be lowered");
    return;
  }
  for (auto it = prio_list.rbegin(); it != prio_list.rend(); ++it) {
    const std::string& device_id = *it;
    auto found = std::find_if(cls_devices.begin(), cls_devices.end(),
                              [&](const auto& entry) { return entry.first == device_id; });
    if (found == cls_devices.end()) continue;
    BaseDevice& device = *found->second;
    switch (device.kind()) {
      case DeviceKind::ChargePoint:
        if (!relax_charge_point(device, device_id, lpc_surplus_power)) continue;
        break;
      case DeviceKind::HeatPump: {
        auto& hp = as_heat_pump(device);
        const std::optional<double> max_power = heat_pump_max_power(hp);
        if (!max_power) continue;
        // SG-Ready heat pumps relax only when the gap exceeds the heat pump's maximum. A cap that
        // is absent or at 2 or more is cleared; a lower cap becomes Standard and ends the walk.
        // The surplus is not reduced here.
        if (is_sg_ready(hp)) {
          if (device_power_gap(device_id) > *max_power) {
            auto& cap = hp.lpc_sg_ready_limit;
            if (!cap || *cap >= 2) {
              cap.reset();
            } else {
              cap = devices::to_int(devices::SGReady::Standard);
              return;
            }
          }
          break;
        }
        std::tie(hp.lpc_heating_power_limit, lpc_surplus_power) =
            _relax_limit(hp.lpc_heating_power_limit, *max_power, lpc_surplus_power);
        break;
      }
      case DeviceKind::Battery: {
        auto& battery = static_cast<devices::Battery&>(device);
        const auto limit_state = battery.states().powerLimitConsumer();
        if (!limit_state) {
          log.error(Code{65}, "Battery {} has no powerLimitConsumer state. can't relax limit", device_id);
          continue;
        }
        std::tie(battery.lpc_battery_power_limit, lpc_surplus_power) =
            _relax_limit(battery.lpc_battery_power_limit, limit_state->maxValue, lpc_surplus_power);
        break;
      }
      case DeviceKind::HeatingRod: {
        auto& rod = static_cast<devices::HeatingRod&>(device);
        std::tie(rod.lpc_heating_power_limit, lpc_surplus_power) =
            _relax_limit(rod.lpc_heating_power_limit, heating_rod_max_power(), lpc_surplus_power);
        break;
      }
      default:
        continue;
    }
    if (lpc_surplus_power <= 0) return;
  }
}

// Sums the power of the CLS devices that precede current_device_id in prio_list, the ones
// tightened before it; an id not in the list sums all of them. SG-Ready heat pumps in mode "Off"
// count 0, and unmetered heat pumps count the meter estimate. A negative total logs warning 56 and
// is taken as 0.
double LimitTier::_get_power_potential_lower_prio_devices(const std::string& current_device_id) {
  const ClsDevices cls_devices = _get_cls_devices();
  double total = 0.0;
  for (const auto& device_id : prio_list) {
    if (device_id == current_device_id) break;
    auto found = std::find_if(cls_devices.begin(), cls_devices.end(),
                              [&](const auto& entry) { return entry.first == device_id; });
    if (found == cls_devices.end()) continue;
    const BaseDevice& device = *found->second;
    double power = 0.0;
    if (device.kind() == DeviceKind::HeatPump && is_sg_ready(device)) {
      const auto& hp = as_heat_pump(device);
      const auto mode = hp.states().sgReadyMode();
      if (!mode) {
        log.error(Code{67}, "HeatPump {} has no sgReadyMode state.but is smartgridinterface", device_id);
        continue;
      }
      if (mode->value == "Off") {
        power = 0.0;
      } else if (is_metered_consumer(hp)) {
        if (!has_current_power(hp)) {
          log.error(Code{68}, "HeatPump {} has no currentPower state. cant estimate power", device_id);
          continue;
        }
        if (!hp.is_assignable_consumer_active()) continue;
        power = current_power_state(hp);
      } else {
        power = _estimated_heatpump_power();
      }
    } else if (device.kind() == DeviceKind::HeatPump) {
      if (is_metered_consumer(device)) {
        if (!has_current_power(device)) {
          log.error(Code{69}, "HeatPump {} has no currentPower state.", device_id);
          continue;
        }
        power = current_power_state(device);
      } else {
        power = _estimated_heatpump_power();
      }
    } else {
      if (!has_current_power(device)) {
        log.error(Code{73}, "HeatPump {} has no currentPower state.", device_id);
        continue;
      }
      power = current_power_state(device);
    }
    total += power;
  }
  if (total < 0) {
    log.warning(Code{56}, "Calculated power of lower priority devices is negative ({}). Setting to 0.",
                py_str(total));
    total = 0.0;
  }
  return total;
}

// ---------------------------------------------------------------------------------------
// Production limit

double LimitTier::_get_lpp_limit() const {
  // SAFETY_MARGIN × lppValue, plus the peak power of every PV that is not CLS: uncontrolled PVs of
  // 4 and 6 kWp add 10000 W. Configs naming no PV device are skipped without a log.
  double lpp_limit = SAFETY_MARGIN * grid_device.states().lppValue().value;
  for (const auto& record : configurations.pv_configs()) {
    const Json* thing_id = pv_thing_id(record);
    if (thing_id == nullptr) {
      log.error(Code{0}, "No pvThingID in pv config: {}", py_str(record));
      continue;
    }
    const devices::PV* pv = pv_device_of(device_manager, *thing_id);
    if (pv == nullptr) continue;
    const std::optional<double> kwp = kw_peak(record);
    if (!_get_device_cls_status(*pv, record) && kwp) lpp_limit += *kwp * 1000;
  }
  return lpp_limit;
}

// False when any CLS PV with a limitgridexport interface reports negative power, else true;
// update_lpp_limits then ignores outputs within LPP_DEAD_BAND.
bool LimitTier::_hybrid_inverter_not_in_controll() const {
  bool result = true;
  for (const auto& record : configurations.pv_configs()) {
    const Json* thing_id = pv_thing_id(record);
    if (thing_id == nullptr) {
      log.error(Code{18}, "No pvThingID in pv config: {}", py_str(record));
      continue;
    }
    const devices::PV* pv = pv_device_of(device_manager, *thing_id);
    if (pv == nullptr) {
      log.error(Code{19}, "No device found for pvThingID: {}", py_str(*thing_id));
      continue;
    }
    if (pv->has_interface("limitgridexport") && _get_device_cls_status(*pv, record) &&
        current_power_state(*pv) < 0) {
      result = false;
    }
  }
  return result;
}

// The smaller of powerLimitProducer's maximum and kwPeak × 1000: 10000 W and 8 kWp give 8000 W.
// Without kwPeak the state's maximum alone is used; without the state there is no value and the
// limit stays.
std::optional<double> LimitTier::_max_pv_power(const devices::PV& pv_device, const Json& pv_config) const {
  const auto limit_state = pv_device.states().powerLimitProducer();
  if (!limit_state) {
    log.error(Code{kNoPowerLimitProducer},
              "PV {} has no powerLimitProducer state, so its maximum power is unknown. Its LPP limit is kept.",
              pv_device.nymea_thing_id);
    return std::nullopt;
  }
  const std::optional<double> kwp = kw_peak(pv_config);
  if (!kwp) {
    log.error(Code{79}, "No kwPeak configured for pvThingID: {}", pv_device.nymea_thing_id);
    return limit_state->maxValue;
  }
  return std::min(limit_state->maxValue, *kwp * 1000);
}

void LimitTier::_relax_lpp_limits(double lpp_controll_power, devices::PV& pv_device, const Json& pv_config) const {
  auto& limit = pv_device.lpp_pv_limit;
  // No limit means the PV is already unrestricted, and a limit at or above MAX_UP_LIMIT plus the
  // present output is left alone.
  if (!limit) return;
  if (*limit >= MAX_UP_LIMIT + std::abs(current_power_state(pv_device))) return;
  const double new_limit = *limit + lpp_controll_power;
  const std::optional<double> max_pv_power = _max_pv_power(pv_device, pv_config);
  if (!max_pv_power) return;
  // Reaching the maximum clears the limit instead of storing it.
  if (new_limit >= *max_pv_power) {
    limit.reset();
  } else {
    limit = new_limit;
  }
}

// Max 8000 W, no limit and an output of −1500 give a limit of 6500 W; it never goes below
// MIN_LIMIT or above the maximum.
void LimitTier::_enforce_lpp_limits(double lpp_controll_power, devices::PV& pv_device, const Json& pv_config) const {
  const std::optional<double> max_pv_power = _max_pv_power(pv_device, pv_config);
  if (!max_pv_power) return;
  auto& limit = pv_device.lpp_pv_limit;
  const double current_limit = limit ? std::min(*limit, *max_pv_power) : *max_pv_power;
  const double target_limit = current_limit + lpp_controll_power;
  limit = std::max<double>(MIN_LIMIT, std::min(target_limit, *max_pv_power));
}

// The PID follows the negated meter reading toward lpp_limit, so −3000 W is fed in as 3000. A
// positive output relaxes a PV's limit, and a negative one tightens it.
void LimitTier::update_lpp_limits() {
  const double lpp_limit = _get_lpp_limit();
  if (!pid_lpp || lpp_limit != current_lpp.as_double()) {
    log.debug("Updating current LimitTier Controller due new lpp Value {} (old {})", py_str(lpp_limit),
              current_lpp.text());
    current_lpp = lpp_limit;
    pid_lpp = _init_pid(lpp_limit);
  }
  if (pid_lpp->setpoint != current_lpp.as_double()) pid_lpp->setpoint = current_lpp.as_double();
  // The PID runs every pass, also while LPP is inactive, so its previous measurement stays
  // current.
  const std::optional<double> output = (*pid_lpp)(-current_power_state(ntp_device));
  const bool active = grid_device.states().isLppActive().value;

  for (const auto& record : configurations.pv_configs()) {
    const Json* thing_id = pv_thing_id(record);
    if (thing_id == nullptr) {
      log.error(Code{1}, "No pvThingID in pv config: {}", py_str(record));
      continue;
    }
    devices::PV* pv = pv_device_of(device_manager, *thing_id);
    if (pv == nullptr) {
      log.error(Code{2}, "No device found for pvThingID: {}", py_str(*thing_id));
      continue;
    }
    // Inactive LPP, or a PV that is not CLS, clears that PV's limit; this check comes before the
    // output check.
    if (!active || !_get_device_cls_status(*pv, record)) {
      pv->lpp_pv_limit.reset();
      log.debug("LPP is unrestricted or device is no cls, no limits applied.");
      continue;
    }
    log.debug("LPP_Status is {}, lpp_limit: {}", py_str(active), py_str(lpp_limit));
    // No output ends the loop and leaves the later PVs untouched this pass.
    if (!output) {
      log.warning(Code{57}, "PID controller did not return a valid output.");
      return;
    }
    // PVs with limitgridexport get the grid limit itself instead of a PID-adjusted one.
    if (pv->has_interface("limitgridexport")) {
      pv->lpp_pv_limit = lpp_limit;
      continue;
    }
    if (!_hybrid_inverter_not_in_controll() && std::abs(*output) <= LPP_DEAD_BAND) continue;
    if (*output > 0) {
      const auto& limit = pv->lpp_pv_limit;
      if (limit && *limit >= MAX_UP_LIMIT + std::abs(current_power_state(*pv))) continue;
      log.debug("LPP Limit not reached, relaxing limits with controll_power {}.", py_str(*output));
      _relax_lpp_limits(*output, *pv, record);
    } else {
      // A limit already at 0 is not tightened further.
      if (pv->lpp_pv_limit && *pv->lpp_pv_limit == 0) continue;
      log.debug("LPP Limit reached, enforcing limits with controll_power {}.", py_str(*output));
      _enforce_lpp_limits(*output, *pv, record);
    }
  }
}

}  // namespace sorvex::power_flow
