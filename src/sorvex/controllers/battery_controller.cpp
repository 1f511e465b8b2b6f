#include "sorvex/controllers/battery_controller.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "sorvex/devices/dyn_electricity_pricing.h"
#include "sorvex/devices/energy_meter.h"
#include "sorvex/devices/epex_data_source.h"
#include "sorvex/ems.h"
#include "sorvex/hems_use_case.h"
#include "sorvex/py_format.h"

namespace sorvex::controllers {

namespace {

// Priority state of charge when `targetSocPvSurplus` holds no entry at all, %.
constexpr int kDefaultPrioSoc = 80;

}  // namespace

BatteryController::BatteryController(devices::BaseDevice& device_, EMS& ems_)
    : ControllerOf(device_, ems_, controller_class_name), writeable_battery_config(ems_.nycli()) {
  epexdatasource = ems.get_epex_datasource();
  if (epexdatasource == nullptr) throw RuntimeError("No EPEX datasource found. Battery controller will not work.");
  last_zero_feedin_update = monotonic_now();
}

// ---- configuration ----

BatteryConfiguration BatteryController::_battery_config() const { return ems.veltrano_config().battery_config(); }

namespace {

// A field of the battery configuration whose value the controller uses as it stands.
template <class T>
T setting(const EMS&, const BatteryConfiguration& config, T BatteryConfiguration::*field) {
  return config.*field;
}

}  // namespace

bool BatteryController::fully_managed() const {
  return device.has_interface("fullymanagedbattery") &&
         setting(ems, _battery_config(), &BatteryConfiguration::fullymanagableBattery);
}

// ---- contract ----

void BatteryController::cleanup() {
  // Every step runs, so that a failed nymea write cannot leave the battery in forced
  // charge or hold; the first failure is raised at the end.
  std::exception_ptr first_error;
  auto step = [&](auto&& action) {
    try {
      action();
    } catch (const std::exception&) {
      if (!first_error) first_error = std::current_exception();
    }
  };
  step([&] { BaseController::cleanup(); });
  step([&] { disable(); });
  step([&] { exec_disable_force_power_action(); });
  step([&] { _configure_battery_charge_limit(std::nullopt, std::nullopt); });
  log.debug("Disabling force power action and battery max charging current.");
  if (first_error) std::rethrow_exception(first_error);
}

void BatteryController::disable() {
  log.debug("Disabling battery controller.");
  _set_avoid_zero_feed_in_active(false);
  BaseController::disable();
}

void BatteryController::enable() {
  log.debug("Enabling battery controller.");
  BaseController::enable();
}

double BatteryController::current_power() const { return current_power_state(device); }

double BatteryController::max_power() const {
  if (!fully_managed()) return *device.max_power();
  const auto config = _battery_config();
  const int max_soc = setting(ems, config, &BatteryConfiguration::maxSoC);
  const int taper_soc = setting(ems, config, &BatteryConfiguration::taperSoC);
  const auto current_soc = device.states().batteryLevel().value;
  // At or above the bound first: with a taper of 0 or less no division follows.
  if (current_soc >= max_soc) return 0.0;
  const int start_taper_soc = max_soc - taper_soc;
  const double device_max = *device.max_power();
  if (current_soc >= start_taper_soc) {
    return device_max * (1.0 - static_cast<double>(current_soc - start_taper_soc) / (max_soc - start_taper_soc));
  }
  return device_max;
}

double BatteryController::min_power() const {
  if (!fully_managed()) return device.min_power();
  const auto config = _battery_config();
  const int min_soc = setting(ems, config, &BatteryConfiguration::minSoC);
  const int taper_soc = setting(ems, config, &BatteryConfiguration::taperSoC);
  const auto current_soc = device.states().batteryLevel().value;
  if (current_soc <= min_soc) return 0.0;
  const int start_taper_soc = min_soc + taper_soc;
  const double device_min = device.min_power();
  if (current_soc <= start_taper_soc) {
    return device_min * (1.0 - static_cast<double>(start_taper_soc - current_soc) / (start_taper_soc - min_soc));
  }
  return device_min;
}

void BatteryController::set_device_pv_surplus_fault_state() {
  power_device_surplus = 0;
  log.error(Code{96}, "NTP is not connected. Setting battery pv power to 0 W to avoid overloading the grid.");
}

std::optional<bool> BatteryController::is_optimization_enabled() const {
  // All three are evaluated: the last two log what they find on every call.
  const bool fully_managable = setting(ems, _battery_config(), &BatteryConfiguration::fullymanagableBattery);
  const bool dynamic_charging = _is_dynamic_charging_enabled();
  const bool avoid_zero_feed_in = is_avoid_zero_feed_in_enabled();
  return fully_managable || dynamic_charging || avoid_zero_feed_in;
}

// ---- power-flow manager ----

bool BatteryController::prio_soc_reached(int index_soc_threshold) {
  const auto thresholds = setting(ems, _battery_config(), &BatteryConfiguration::targetSocPvSurplus);
  int soc_threshold = kDefaultPrioSoc;
  if (!thresholds.empty()) {
    const bool at_index = index_soc_threshold >= 0 && static_cast<std::size_t>(index_soc_threshold) < thresholds.size();
    soc_threshold = at_index ? thresholds[static_cast<std::size_t>(index_soc_threshold)] : thresholds.back();
  }
  const auto soc = device.states().batteryLevel().value;
  if (soc >= soc_threshold) {
    if (!_soc_reached_logged) {
      log.info("Battery has reached the priority SoC threshold of {}%. Current SoC: {}%", soc_threshold, soc);
      _soc_reached_logged = true;
    }
    return true;
  }
  _soc_reached_logged = false;
  return false;
}

double BatteryController::preserve_battery_control_margin(double control_output_power_delta) const {
  std::optional<double> present;
  if (device.is_initialized()) present = device.states().currentPower().value;
  if (!present) {
    log.warning(Code{88}, "Current power information is not available for battery. Assuming 0 W.");
    present = 0.0;
  }
  const auto config = _battery_config();
  const double rate_limit = setting(ems, config, &BatteryConfiguration::batteryPowerRateLimit);
  const double margin = setting(ems, config, &BatteryConfiguration::batteryPowerMargin);
  // The device's own maximum, not the tapered one of this controller.
  const double power_gap = std::max(*device.max_power() - rate_limit - *present, 0.0);
  if (power_gap > margin) return control_output_power_delta - margin;
  return control_output_power_delta - power_gap;
}

// ---- avoid zero feed-in: switch and status ----

bool BatteryController::is_avoid_zero_feed_in_enabled() const {
  const std::optional<bool> enabled_in_config = _battery_config().avoidZeroFeedInEnabled;
  if (!enabled_in_config) {
    log.error(Code{11}, "No avoid_zero_feed_in key found in battery config.");
    return false;
  }
  return *enabled_in_config;
}

void BatteryController::_set_avoid_zero_feed_in_active(bool value) {
  // A status that holds no value differs from either value and is written.
  if (std::optional<bool>(_battery_config().avoidZeroFeedInActive) == value) return;
  writeable_battery_config.set_avoid_zero_feed_in_active(value);
}

void BatteryController::_disable_avoid_zero_compensation() { writeable_battery_config.set_avoid_zero_feed_in_enabled(false); }

// ---- device actions ----

void BatteryController::exec_force_power_action(double value) {
  if (device.lpc_battery_power_limit) value = std::min(value, std::max(*device.lpc_battery_power_limit, 0.0));
  try {
    const auto& states = device.states();
    const auto enabled_state = states.enableForcePower();
    const auto power_state = states.forcePower();
    if (!enabled_state || !power_state) {
      log.error(Code{76}, "Battery does not support force power action.");
      return;
    }
    if (power_state->value != value) device.set_force_power(value);
    if (!enabled_state->value) device.enable_force_power(true);
  } catch (const std::exception& e) {
    log.error(Code{12}, "Error setting force power: {}", e.what());
  }
}

void BatteryController::exec_disable_force_power_action() {
  try {
    const auto enabled_state = device.states().enableForcePower();
    if (!enabled_state) {
      log.error(Code{77}, "Battery does not support force power action.");
      return;
    }
    if (enabled_state->value) device.enable_force_power(false);
  } catch (const std::exception& e) {
    log.error(Code{13}, "Error disabling force power: {}", e.what());
  }
}

void BatteryController::exec_enable_force_power_action() {
  try {
    device.enable_force_power(true);
  } catch (const std::exception& e) {
    log.error(Code{14}, "Error enabling force power: {}", e.what());
  }
}

void BatteryController::_configure_battery_charge_limit(std::optional<double> power_limit,
                                                        std::optional<int> soc_limit) {
  auto missing_state = [&](const char* state) {
    return AssertionError(fmt::format("Battery {} has no {} state", device.nymea_thing_id, state));
  };
  if (device.has_interface("limitableconsumer")) {
    if (!power_limit) {
      const auto limit_state = device.states().powerLimitConsumer();
      if (!limit_state) throw missing_state("powerLimitConsumer");
      if (limit_state->value < limit_state->maxValue) {
        log.debug("Battery max power({} W) is lower than the maximum value({} W). Setting it to the maximum value.",
                  py_str(limit_state->value), py_str(limit_state->maxValue));
        device.set_max_charging_power(limit_state->maxValue);
      }
      device.enable_power_limit_consumer(false);
      _set_avoid_zero_feed_in_active(false);
    } else {
      const auto switch_state = device.states().activateLpc();
      if (switch_state && !switch_state->value) device.enable_power_limit_consumer(true);
      _set_avoid_zero_feed_in_active(true);
      device.set_max_charging_power(*power_limit);
      log.debug("Setting battery max current to {} W.", py_str(*power_limit));
    }
  } else if (device.has_interface("limitablesoc")) {
    if (!soc_limit) {
      const auto soc_state = device.states().setMaxSoC();
      if (!soc_state) throw missing_state("setMaxSoC");
      if (soc_state->value < 100) {
        log.debug("Battery max SoC({} %) is lower than the maximum value(100 %). Setting it to the maximum value.",
                  soc_state->value);
        device.set_max_soc(100);
      }
      device.enable_max_soc(false);
      _set_avoid_zero_feed_in_active(false);
    } else {
      const auto switch_state = device.states().activateMaxSoC();
      if (switch_state && !switch_state->value) device.enable_max_soc(true);
      _set_avoid_zero_feed_in_active(true);
      device.set_max_soc(*soc_limit);
      log.debug("Setting battery max SoC to {} %.", *soc_limit);
    }
  } else {
    log.debug("Battery is not limitable.");
  }
}

// ---- dynamic-price charging and hold ----

bool BatteryController::_is_dynamic_charging_enabled() const {
  if (!device.has_interface("controllablebattery")) return false;
  if (!ems.use_case_dyn_pricing()) return false;
  if (dyn_pricing_unavailable_) return false;
  const std::optional<bool> enabled_in_config = _battery_config().optimizationEnabled;
  if (!enabled_in_config) {
    log.error(Code{10}, "No dynamicChargingEnabled key found in battery config.");
    return false;
  }
  return *enabled_in_config;
}

bool BatteryController::_should_update_dynamic_charging() {
  const bool dynamic_charging = _is_dynamic_charging_enabled();
  if (dynamic_charging && !dyn_previously_enabled) {
    log.debug("Dynamic charging was not enabled. Enabling it now.");
    dyn_previously_enabled = true;
  }
  if (!dynamic_charging && dyn_previously_enabled) {
    log.debug("Dynamic charging was not disabled. Disabling it now.");
    dyn_previously_enabled = false;
    dyn_was_disabled = true;
  }
  return dynamic_charging;
}

void BatteryController::_update_dyn_e_pricing() {
  if (dyn_pricing != nullptr || dyn_pricing_unavailable_) return;
  dyn_pricing = ems.get_dyn_e_pricing();
  if (dyn_pricing == nullptr) {
    log.warning(Code{50}, "Dynamic price mode selected for battery but no dynamic pricing thing available.");
    log.error(Code{51}, "No dynamic pricing thing available. Dynamic charging of the battery is off for this run.");
    dyn_pricing_unavailable_ = true;
  }
}

namespace {

const char* threshold_unit(bool relative) { return relative ? "%" : "ct/kWh"; }

}  // namespace

bool BatteryController::is_under_dyn_pricing_threshold(double deviation, double current_price) const {
  log.debug("Current deviation: {:f} %", deviation);
  log.debug("Current price: {:f} ct/kWh", current_price);
  const auto config = _battery_config();
  const std::optional<double> configured = config.priceThreshold;
  const bool relative = setting(ems, config, &BatteryConfiguration::relativePriceEnabled);
  log.debug("Price threshold: {} {}", py_str(configured), threshold_unit(relative));
  double threshold = 0;
  if (configured) {
    threshold = *configured;
  } else {
    threshold = default_price_threshold;
    log.warning(Code{49}, "Price threshold not found in battery config. Using default value of {}",
                default_price_threshold);
  }
  return relative ? deviation < threshold : current_price < threshold;
}

bool BatteryController::is_over_discharge_price_threshold(double deviation, double current_price) const {
  log.debug("Current deviation: {:f} %", deviation);
  log.debug("Current price: {:f} ct/kWh", current_price);
  const auto config = _battery_config();
  const std::optional<double> threshold = config.dischargePriceThreshold;
  const bool relative = setting(ems, config, &BatteryConfiguration::relativePriceEnabled);
  log.debug("Discharge price threshold: {} {}", py_str(threshold), threshold_unit(relative));
  if (!threshold) {
    log.debug("No discharge price threshold set.");
    return false;
  }
  return relative ? deviation > *threshold : current_price > *threshold;
}

bool BatteryController::charging_condition(double deviation, double current_price) const {
  const bool under = is_under_dyn_pricing_threshold(deviation, current_price);
  if (!under) log.debug("Price condition not met.");
  return under;
}

bool BatteryController::is_surplus_on_ntp() const {
  const auto* meter = ems.get_ntp();
  if (meter == nullptr) return false;
  if (!(current_power_state(*meter) < 50)) return false;
  // A low meter reading while the battery discharges comes from the battery, not from PV.
  if (current_power_state(device) < 0) return false;
  return true;
}

bool BatteryController::hold_condition(double deviation, double current_price) const {
  const bool not_over_discharge = !is_over_discharge_price_threshold(deviation, current_price);
  const bool not_under_charge = !is_under_dyn_pricing_threshold(deviation, current_price);
  const bool no_surplus = !is_surplus_on_ntp();
  return not_over_discharge && not_under_charge && no_surplus;
}

double BatteryController::dynamic_pricing2force_power(double deviation, double current_price) const {
  if (charging_condition(deviation, current_price)) {
    log.debug("Charging condition met. Setting force power of battery.");
    return *device.max_power();
  }
  log.debug("Charging condition not met.");
  return 0.0;
}

namespace {

// The pricing device's deviation (%) and price (ct/kWh) of the current slot.
std::pair<double, double> current_prices(const devices::DynamicElectricityPricing* pricing) {
  if (pricing == nullptr) throw ValueError("No dynamic pricing thing available.");
  const auto& states = pricing->states();
  return {static_cast<double>(states.averageDeviation().value), states.currentTotalCost().value};
}

}  // namespace

double BatteryController::_handle_forcepower_vals() {
  const bool charge_once = setting(ems, _battery_config(), &BatteryConfiguration::chargeOnce);
  log.debug("Checking for charge once mode.{}", py_str(charge_once));
  if (!charge_once) {
    const auto [deviation, price] = current_prices(dyn_pricing);
    return dynamic_pricing2force_power(deviation, price);
  }
  log.debug("Charge once mode enabled.");
  if (device.states().batteryLevel().value >= soc_full_threshold) {
    log.debug("Battery is full. Disabling charge once mode.");
    writeable_battery_config.set_charge_once(false);
    return 0.0;
  }
  return *device.max_power();
}

int BatteryController::_handle_hold_vals() const {
  const auto [deviation, price] = current_prices(dyn_pricing);
  if (hold_condition(deviation, price)) {
    log.debug("Hold condition met. Setting force power to 0 W.");
    return 1;
  }
  return 0;
}

double BatteryController::get_curr_schedule_vals(const std::string& name) {
  if (name == "force_power") return _handle_forcepower_vals();
  if (name == "hold") return _handle_hold_vals();
  return 0.0;
}

}  // namespace sorvex::controllers
