/*
 * Decides and writes the on/off state of a switchable load, and counts its daily on-time. The
 * power-flow side calls `handle_shiftable_power_request`, which only changes
 * `surplus_desired_switch` and returns the power change to announce; `update` later turns that
 * wanted state into a device write according to the configured mode. On-time is added in `update`
 * from the monotonic seconds between passes, and it is reset by a day key that changes at 01:00
 * local time. Configuration is looked up on every call by the switch's nymea thing id.
 */
#include "sorvex/controllers/switch_controller.h"

#include "sorvex/ems.h"
#include "sorvex/py_format.h"

namespace sorvex::controllers {

namespace {

using configurations::OptimizationMode;
using configurations::SwitchConfiguration;

// Bad configuration values of the heating and switchable loads.
constexpr int kBadConfigCode = 102;

// The hour of local wall-clock time at which the day of the on-time count begins.
constexpr int kDayStartHour = 1;

// The announced switch-on when the configuration gives no power to announce, W.
constexpr double kFallbackSwitchOnPower = 1.0;

}  // namespace

SwitchController::SwitchController(devices::BaseDevice& device_, EMS& ems_)
    : ControllerOf(device_, ems_, controller_class_name) {
  // Without this, the first `update` would add the whole monotonic reading since its epoch as
  // on-time.
  _last_update_ts = monotonic_now();
}

const SwitchConfiguration& SwitchController::_switch_config() const {
  // `at` raises when the switch has no entry, so every configuration read can fail this way.
  return ems.veltrano_config().switch_configs().at(device.nymea_thing_id);
}

template <class T>
T SwitchController::config_value(const std::optional<T> SwitchConfiguration::*field) const {
  return ems.veltrano_config().value_or_default(_switch_config(), field);
}

OptimizationMode SwitchController::optimization_mode() const {
  return _switch_config().optimizationMode.value_or(OptimizationMode::NO_CONTROL);
}

bool SwitchController::reported_on() const { return device.states().power().value; }

bool SwitchController::is_pv_optimization_enabled() const {
  return optimization_mode() == OptimizationMode::PV_SURPLUS;
}

void SwitchController::update_duration_min_after_turn_on() {
  duration_min_after_turn_on = config_value(&SwitchConfiguration::durationMinAfterTurnOn);
}

bool SwitchController::daily_duration_reached() const {
  const std::optional<int>& max_total = _switch_config().durationMaxTotal;
  if (!max_total) return false;
  if (surplus_desired_switch) return _today_on_seconds >= *max_total;
  // With a cap of 3600 s, 3000 s already on and a 900 s minimum on-time, 3900 ≥ 3600, so a load
  // that is off is not switched on when one minimum on-time would pass the cap.
  return _today_on_seconds + duration_min_after_turn_on >= *max_total;
}

double SwitchController::switch_on_power() const {
  const double max_electrical_power = config_value(&SwitchConfiguration::maxElectricalPower);
  if (max_electrical_power > 0) {
    // Clearing the flag lets the ERROR be logged again if the configuration later loses both
    // values.
    reported_no_switch_on_power_ = false;
    return max_electrical_power;
  }
  const double threshold = config_value(&SwitchConfiguration::pvSurplusThreshold);
  if (threshold > 0) {
    reported_no_switch_on_power_ = false;
    return threshold;
  }
  if (!reported_no_switch_on_power_) {
    log.error(Code{kBadConfigCode},
              "Switch {}: neither maxElectricalPower ({} W) nor pvSurplusThreshold ({} W) is above 0; announcing {} W "
              "when it switches on.",
              device.nymea_thing_id, py_str(max_electrical_power), py_str(threshold), py_str(kFallbackSwitchOnPower));
    reported_no_switch_on_power_ = true;
  }
  return kFallbackSwitchOnPower;
}

double SwitchController::handle_shiftable_power_request(double power_mean_for_device, double power_now_for_device) {
  // While the load reports on and the inherited minimum on-time check forbids switching down,
  // nothing is decided, not even by the daily cap.
  if (reported_on() && !device_can_be_switched_down()) {
    log.debug("Device cannot be switched off yet due to duration limit.");
    return 0.0;
  }
  if (daily_duration_reached()) {
    log.debug("Device has reached its daily duration limit, cannot switch on anymore today.");
    if (surplus_desired_switch) {
      surplus_desired_switch = false;
      log.debug("Device has reached its daily duration limit, switching off now.");
      // Gives back the negative present draw: a load drawing 1200 W returns -1200.
      return -current_power_state(device);
    }
    return 0.0;
  }
  const double threshold = config_value(&SwitchConfiguration::pvSurplusThreshold);
  if (surplus_desired_switch) {
    // Both figures must fall below the threshold to switch off, and both must reach it to switch
    // on. With a threshold of 1000 W, a mean of 1200 W and a present value of 800 W change neither
    // state.
    if (power_mean_for_device < threshold && power_now_for_device < threshold) {
      surplus_desired_switch = false;
      log.debug("PV surplus is below threshold, switching off to give back power to the system.");
      return -current_power_state(device);
    }
    return 0.0;
  }
  if (power_mean_for_device >= threshold && power_now_for_device >= threshold) {
    log.debug("PV surplus is above threshold, switching on to consume surplus power.");
    surplus_desired_switch = true;
    return switch_on_power();
  }
  return 0.0;
}

bool SwitchController::request_switch_off() {
  // Unlike the fault state, this respects the minimum on-time.
  if (!device_can_be_switched_down()) return false;
  surplus_desired_switch = false;
  return true;
}

void SwitchController::set_device_pv_surplus_fault_state() {
  surplus_desired_switch = false;
  log.error(Code{101}, "NTP is not connected. Setting switch to off to avoid overloading the grid.");
}

void SwitchController::_reset_today_on_seconds_if_needed() {
  using namespace std::chrono;
  const DateTime now = ems.clock().local_now();
  const year_month_day date{year{now.year}, month{static_cast<unsigned>(now.month)},
                            day{static_cast<unsigned>(now.day)}};
  // Before 01:00 the time still belongs to the day that began at 01:00 yesterday.
  const year_month_day day_key = now.hour >= kDayStartHour ? date : year_month_day{sys_days{date} - days{1}};
  // On the first call the optional is empty, so the count starts at 0.
  if (_last_reset_date != day_key) {
    _today_on_seconds = 0.0;
    _last_reset_date = day_key;
  }
}

void SwitchController::update() {
  update_duration_min_after_turn_on();
  const OptimizationMode mode = optimization_mode();
  // The reset comes before the elapsed interval is added, so an interval spanning 01:00 counts
  // wholly on the new day.
  _reset_today_on_seconds_if_needed();
  const double now = monotonic_now();
  const double elapsed = now - _last_update_ts;
  _last_update_ts = now;
  const bool on = reported_on();
  // The whole interval counts as on when the load reports on at this pass, even if it switched on
  // partway through.
  if (on) _today_on_seconds += elapsed;
  switch (mode) {
    case OptimizationMode::PV_SURPLUS:
      // Until the load reports on, the minimum on-time counts from the latest pass.
      if (surplus_desired_switch && !on) last_switch_time = now;
      // The wanted state is written on every pass, whatever the load reports.
      device.set_power(surplus_desired_switch);
      break;
    case OptimizationMode::MANUAL_ON:
      device.set_power(true);
      break;
    case OptimizationMode::MANUAL_OFF:
      device.set_power(false);
      break;
    // Nothing is written, but the on-time above was still counted.
    case OptimizationMode::NO_CONTROL:
      break;
  }
}

}  // namespace sorvex::controllers
