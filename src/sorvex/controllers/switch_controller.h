#pragma once
// SwitchController: a load that can only be switched on or off (`Switch`).
//
// The configured `optimizationMode` decides what the controller does:
//   PV_SURPLUS  the load takes part in the PV-surplus distribution as a shiftable load: the
//               power flow manager asks `handle_shiftable_power_request` with the surplus
//               available to it, which decides the wanted state (`surplus_desired_switch`)
//               from the threshold, the minimum on-time and the daily on-time cap;
//               `update` writes the wanted state on every pass
//   MANUAL_ON   `update` keeps the load on
//   MANUAL_OFF  `update` keeps the load off
//   NO_CONTROL  nothing is written; also for a mode nymea sent as null or as a text that
//               names no mode (the configuration handler reports those with an ERROR)
// In every mode `update` counts how long the load reported itself on during the current
// day, which runs from 01:00 to 01:00 local wall-clock time; the first `update` of a new
// day starts the count again (so the power-flow step of that pass still sees the old day).
//
// Time: the on-time intervals, `last_switch_time` and the minimum on-time test are
// measured on the monotonic reading, so a step of the wall clock neither stretches nor
// shortens them; only the day boundary follows the local wall clock.
//
// A switch-on is announced with the power it will draw: `maxElectricalPower` (W) when it
// is above 0, else `pvSurplusThreshold`, else 1.0 W with one ERROR (code 102), so the
// distribution always sees that something switched. A switch-off gives back minus the
// load's `currentPower`.
//
// Configuration (`SwitchConfiguration`, read afresh at every use): a `durationMaxTotal`
// that holds no value means no daily cap; other fields that hold no value take their
// default with one ERROR per run naming the entry and the key. A switch without a
// configuration entry raises KeyError from every member that reads it. Errors of the
// device (states not loaded, a failing nymea action) are not caught. Everything runs on
// the EMS thread.

#include <chrono>
#include <optional>

#include "sorvex/configurations.h"
#include "sorvex/controllers/base_controller.h"
#include "sorvex/devices/switch.h"

namespace sorvex::controllers {

class SwitchController : public ControllerOf<devices::Switch> {
  SORVEX_CONTROLLER_CLASS(SwitchController)

 public:
  // Writes nothing. TypeError "Device is not of class Switch." for another device (which
  // keeps its controller link then).
  SwitchController(devices::BaseDevice& device, EMS& ems);

  // ---- state ----
  // Seconds of the current day (01:00 to 01:00 local time) during which the load reported
  // itself on.
  double _today_on_seconds = 0.0;
  // Monotonic seconds of the last on-time accounting.
  double _last_update_ts = 0.0;
  // The day `_today_on_seconds` belongs to (the date on which it began at 01:00); none
  // before the first `update`.
  std::optional<std::chrono::year_month_day> _last_reset_date;
  // The state the PV-surplus logic wants.
  bool surplus_desired_switch = false;

  // The switch's entry of `ems.veltrano_config().switch_configs()`, looked up anew;
  // KeyError when it has none. Valid until the next configuration read.
  const configurations::SwitchConfiguration& _switch_config() const;

  // True in mode PV_SURPLUS only.
  bool is_pv_optimization_enabled() const override;
  // `duration_min_after_turn_on` = the configured `durationMinAfterTurnOn`, s.
  void update_duration_min_after_turn_on();
  // The daily cap: never without a `durationMaxTotal`; while wanted on, the day's on-time
  // has reached it; while wanted off, one more minimum on-time would reach it.
  bool daily_duration_reached() const;
  // The on/off decision from the surplus available to the load (mean and present value,
  // W), tried in this order: held on by the minimum on-time (reported on): 0.0; capped:
  // off when wanted on (minus `currentPower`), else 0.0; wanted on: off when both figures
  // are below the threshold (minus `currentPower`), else 0.0; wanted off: on when both
  // are at or above it (the switch-on power, see the top of this file), else 0.0.
  double handle_shiftable_power_request(double power_mean_for_device, double power_now_for_device) override;
  // When the minimum on-time allows: wanted off and true; else false, nothing changes.
  bool request_switch_off() override;
  // Wanted off whatever the on-time, then error 101 (the grid meter gives no power).
  void set_device_pv_surplus_fault_state() override;
  // Starts a new day's count when the 01:00 boundary was passed since the last call (and
  // on the first call).
  void _reset_today_on_seconds_if_needed();
  // One pass: minimum on-time from the configuration, the mode, the day, the on-time,
  // then the write of the mode.
  void update() override;

 private:
  // The configured mode; NO_CONTROL when it holds no value.
  configurations::OptimizationMode optimization_mode() const;
  // The load reports `power` on.
  bool reported_on() const;
  // What a switch-on announces, W (see the top of this file).
  double switch_on_power() const;
  // A configuration field, or its default with one ERROR per run.
  template <class T>
  T config_value(const std::optional<T> configurations::SwitchConfiguration::*field) const;

  // The ERROR about a switch with no power to announce was given and not yet settled.
  mutable bool reported_no_switch_on_power_ = false;
};

}  // namespace sorvex::controllers
