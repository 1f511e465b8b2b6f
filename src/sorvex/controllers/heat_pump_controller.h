#pragma once
// The heat pump controllers.
//
// Every heat pump of the heating configuration gets one controller for the run, chosen by
// `HPController::hp_controller_class_factory` from the thing's interfaces. A heat pump that
// takes a PV-surplus figure ("pvsurplusheatpump") gets `PVSurplusHPController` (at the end
// of this file). An SG-Ready heat pump ("smartgridheatpump", which wins when a thing offers
// both) is driven through its SG-Ready level by `SGReadyHPController`:
//
//   level 1 Off (reduced), 2 Standard (normal, the default), 3 Increased, 4 High (only
//   SG-Ready version "1.0"); nymea's `sgReadyMode` texts are "Off", "Low", "Standard",
//   "High" for them.
//
// Where the wanted level comes from depends on the configured `optimizationMode`:
//   - PV surplus: the power flow manager calls `handle_shiftable_power_request` once per
//     cycle, which moves the wanted PV level one step at a time (up at once, down only
//     `durationMinAfterTurnOn` after the previous step) and answers the power change;
//   - dynamic pricing: at every change of the pricing device's `currentSlot` the price
//     decides level 3 for 1200 s (below the threshold) or level 2 for 900 s;
//   - off: level 2.
// The control pass (`update`, once per loop pass) clamps the wanted level to the version
// maximum and the grid operator's SG-Ready limit and writes it through the minimum dwell:
// a level written by the controller is held `durationMinDwell` seconds (moves between 3
// and 4 excepted), and after a move to 2 the level left is not entered again within that
// time. While the pump reports a level above an active limit, the clamped level is
// written at once. Only `exec_sg_ready_action` writes `sgReadyMode`, and only when the
// reported text differs; the current level is always read from the device.
//
// Time: dwell, on-time, step-down wait, price expiry and run time are measured on the
// monotonic clock, so a step of the wall clock neither stretches nor ends them; the daily
// run time belongs to the local calendar date and restarts at local midnight.
//
// Configuration is read afresh at every use through `_heating_config`. A value nymea sent
// as null keeps its own meaning for `optimizationMode` (PV surplus), `meanSgr2`, `meanSgr3`
// (no power figure, no raise) and `priceThreshold` (error 59, level 2 for that slot);
// other fields fall back to their default with one ERROR naming the heat pump and the key.
// An `optimizationMode` text that names no mode logs one ERROR (code 102) per text and
// acts as "OptimizationModeOff". Nothing of the configuration raises, except a heat pump
// whose entry is gone (KeyError).
//
// Everything runs on the EMS thread; logger "sorvex.controllers.base_controller.<Class>".

#include <any>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sorvex/configurations.h"
#include "sorvex/controllers/base_controller.h"
#include "sorvex/devices/heat_pump.h"
#include "sorvex/ems.h"
#include "sorvex/signals.h"

namespace sorvex::devices {
class DynamicElectricityPricing;
}  // namespace sorvex::devices

namespace sorvex::controllers {

// How a heat pump's level is chosen; the values are the texts of
// `HeatingConfiguration.optimizationMode`.
enum class HPOptimizationMode {
  OptimizationModePVSurplus,       // "OptimizationModePVSurplus": level from the PV surplus
  OptimizationModeDynamicPricing,  // "OptimizationModeDynamicPricing": level from the price
  OptimizationModeOff,             // "OptimizationModeOff": no optimisation, level 2
};
// The member's text, e.g. "OptimizationModeOff".
std::string_view value(HPOptimizationMode mode);
// The member of that text; none for any other text.
std::optional<HPOptimizationMode> hp_optimization_mode_from_value(std::string_view text);

// Base of the heat pump controllers: a controller whose device is a `HeatPump`.
class HPController : public ControllerOf<devices::HeatPump> {
  SORVEX_CONTROLLER_CLASS(HPController)

 public:
  // TypeError "Device is not of class HeatPump." for another device (the device keeps
  // its controller link then).
  HPController(devices::BaseDevice& device, EMS& ems) : HPController(device, ems, controller_class_name) {}

  // The heat pump's entry of `ems.veltrano_config().heating_configs()`, looked up anew;
  // KeyError when the heat pump has none. Valid until the next configuration read.
  const configurations::HeatingConfiguration& _heating_config() const;

  // A heat pump of this class gives no power back to the surplus computation: 0.0 W.
  double available_power_for_system() const override { return 0.0; }
  std::optional<bool> is_optimization_enabled() const override { return false; }
  bool is_pv_optimization_enabled() const override { return false; }
  void cleanup() override { BaseController::cleanup(); }

  // How to build the controller of a heat pump, for `EMS::add_controller`: an
  // `SGReadyHPController` for a thing with the interface "smartgridheatpump", else a
  // `PVSurplusHPController` for one with "pvsurplusheatpump". TypeError
  // "Device is not of class HeatPump." for another device; ValueError "Heat pump does not
  // support 'smartgridheatpump' or 'pvsurplusheatpump' interface." otherwise (also while
  // the interface list is empty because the device was never synchronised).
  static EMS::ControllerFactory hp_controller_class_factory(devices::BaseDevice& device);

 protected:
  HPController(devices::BaseDevice& device, EMS& ems, std::string_view class_name);

  // The value of a heating configuration field, or its declared default with one ERROR
  // per run naming the heat pump and the key when it holds no value.
  template <class T>
  T config_value(const std::optional<T> configurations::HeatingConfiguration::*field) const {
    return ems.veltrano_config().value_or_default(_heating_config(), field);
  }
};

// The controller of an SG-Ready heat pump (see the top of this file).
class SGReadyHPController : public HPController {
  SORVEX_CONTROLLER_CLASS(SGReadyHPController)

 public:
  // Sets the attributes below, logs the version and its maximum level, resumes the
  // on-time of a pump that already reports level 3 or more, and connects the price
  // receiver (weakly, to the process-wide "currentSlot_changed", in every mode). In mode
  // dynamic pricing without a pricing device: warning 61 and an ERROR; the controller is
  // built and wants level 2. TypeError for a device that is not a HeatPump.
  SGReadyHPController(devices::BaseDevice& device, EMS& ems);
  ~SGReadyHPController() override;

  // ---- state (times: monotonic seconds; levels: 1..4) ----
  // Level -> nymea `sgReadyMode` text, this controller's own copy.
  std::map<int, std::string> sg_ready2nymeaval;
  // When the pump went to level 3 or more; the minimum on-time counts from it.
  std::optional<double> _turn_high_time;
  // Seconds of the current local date during which the pump reported level 3 or more.
  double _today_high_seconds = 0.0;
  // The local date `_today_high_seconds` belongs to.
  std::optional<std::chrono::year_month_day> _last_runtime_date;
  // The level the PV-surplus logic wants.
  int _desired_pv_sg_ready_level = 2;
  // The level the price logic wants, and when it expires.
  int _desired_dyn_sg_ready_level = 2;
  std::optional<double> _dyn_sg_ready_reset_at;
  // When the wanted PV level last changed (cleared on a step down to 2).
  std::optional<double> _sg_ready_level_since;
  // The last run-time accumulation.
  double _last_update_ts = 0.0;
  // The level the pump reported when the dwell logic last wrote, at most 3.
  int _level_before_current = 2;
  // When the dwell logic last wrote; the minimum dwell counts from it.
  std::optional<double> _sg_ready_entered_at;

  // ---- the power flow manager's calls ----
  // Wanted PV level 2, then error 99 (the grid meter gives no power).
  void set_device_pv_surplus_fault_state() override;
  // True when the pump reports level 3 or more and has been high for at least
  // `durationMinAfterTurnOn` seconds; false without `sgReadyMode`.
  bool device_can_be_switched_down() override;
  // True only in mode PV surplus.
  bool is_pv_optimization_enabled() const override;
  // When the pump may be switched down: wanted PV level 2 (info line) and true; else false.
  bool request_switch_off() override;
  // W the pump would free at level 2: max(0, currentPower − meanSgr2) at a reported level
  // of 3 or more, else 0.0 (also without `sgReadyMode`, `currentPower` or `meanSgr2`).
  double available_power_for_system() const override;
  // One step of the wanted PV level from the surplus available to the pump (mean and
  // present value, W). Answers max(0, meanSgr3 − current power) on a step from 2 to 3,
  // min(0, meanSgr2 − current power) on a step from 3 to 2, 0.0 otherwise (also when a
  // figure holds no value). In mode dynamic pricing: 0.0, nothing changes.
  double handle_shiftable_power_request(double power_mean_for_device, double power_now_for_device) override;

  // ---- life cycle ----
  // One control pass: enabling, run time, wanted level, clamp, minimum dwell, write.
  void update() override;
  // Disconnects the price receiver, then writes at once level 2, or the grid operator's
  // SG-Ready limit when that is lower.
  void cleanup() override;
  // True unless the mode is off.
  std::optional<bool> is_optimization_enabled() const override;
  // The pump's `currentPower`, W. KeyError naming the heat pump when it has none.
  double current_power() const override;

  // ---- parts of the decisions ----
  // The price receiver: nothing before the EMS is initialised (debug line) or outside
  // mode dynamic pricing; else `_apply_dyn_pricing_level`.
  void _on_price_slot_changed(const std::any& sender, const std::any& value);
  void _connect_signals();
  void _disconnect_signals();
  // min(1.5 × pvSurplusThreshold, 1000 × maxElectricalPower), W: the surplus for level 4.
  double _pv_surplus_threshold_high() const;
  // Restarts the day's run time when the local date changed.
  void _reset_daily_runtime_if_new_day();
  // The configured mode: null means PV surplus; an unknown text acts as off (ERROR 102,
  // once per text).
  HPOptimizationMode get_opti_mode() const;
  // Follows the mode with `enable` / `disable`.
  void handle_enabling();
  // The pricing device of the configuration; none with warning 61.
  devices::DynamicElectricityPricing* get_dyn_pricing_thing() const;
  // True when the price (or its deviation from the average, with `relativePriceEnabled`)
  // is strictly below `priceThreshold`; false with error 59 when no threshold is set.
  // AssertionError without a pricing device.
  bool is_under_dyn_pricing_threshold() const;
  // The price decision of a new slot: level 3 until now + 1200 s, or 2 until now + 900 s.
  void _apply_dyn_pricing_level();
  // "1.0" or "1.1" as the pump reports it; "1.1" when it reports none, "1.1" with warning
  // 27 for any other text (at every read).
  std::string _sg_ready_version() const;
  // 4 at version "1.0", else 3.
  int _max_sg_ready_level() const;
  // The level clamped to the version maximum, then to an active SG-Ready limit (present
  // and not 0, warning 37). Never raises a level.
  int _sgr_within_max_value(int value) const;
  // Writes a level when the pump reports another one. TypeError "SG Ready value needs to
  // be one of 1,2,3,4. Provided value: <value>" for another level; warning 38 and nothing
  // written without `sgReadyMode`.
  void exec_sg_ready_action(int value);
  // Writes `desired` when the minimum dwell rules allow (see the top of this file).
  void _apply_level_with_min_dwell(int desired);
  // Adds the time since the last call (monotonic `now`) to the day's run time when the
  // pump reports level 3 or more.
  void _accumulate_runtime(double now);
  // The level that the surplus (W) and the day's run time call for, or the wanted PV
  // level unchanged when the two figures disagree.
  int _compute_target_level(double power_mean, double power_now) const;

 private:
  // The pump's level from `sgReadyMode` (2 for an unknown text); none when the states are
  // not loaded or the thing has no `sgReadyMode`.
  std::optional<int> reported_level() const;
  // `currentPower` in W; none when the states are not loaded or the thing has none.
  std::optional<double> current_power_reading() const;
  // The grid operator's SG-Ready limit when one is active (present and not 0).
  std::optional<int> active_sg_ready_limit() const;
  // The price below the threshold; none (after error 59) when no threshold is set.
  std::optional<bool> price_below_threshold(const devices::DynamicElectricityPricing& pricing) const;

  signals::Lifetime lifetime_;
  // The unknown mode text last reported, so that each is reported once.
  mutable std::optional<std::string> reported_mode_text_;
};

// The controller of a heat pump that takes the PV surplus as a figure and decides itself
// how much of it to use ("pvsurplusheatpump").
//
// The power flow manager offers the surplus through `handle_shiftable_power_request`; the
// controller keeps the present figure (not the mean) and never counts as having switched,
// so the walk over the priority list goes on past it. `update` hands the kept figure to
// the pump on every pass. A pump that also offers "limitableconsumer" gets, on every pass,
// the configured `controllableLocalSystem` and the grid operator's consumption limit
// (`lpc_heating_power_limit`, written by the grid-limit logic before the pass): while a
// limit is set `activateLpc` true and `powerLimitConsumer` = the limit (the device caps it
// at its maxValue, warning 6, and writes only a change), else `activateLpc` false with
// the last limit value left on the pump. The configured mode is not read: the pump always
// takes part in the distribution. `cleanup` writes nothing.
class PVSurplusHPController : public HPController {
  SORVEX_CONTROLLER_CLASS(PVSurplusHPController)

 public:
  // Nothing is connected. TypeError "Device is not of class HeatPump." for another device.
  PVSurplusHPController(devices::BaseDevice& device, EMS& ems);

  // The surplus to hand to the pump at the next `update`, W: the last present figure the
  // power flow manager offered, or -500.0 (no surplus) after a grid meter fault.
  double _pv_surplus = 0.0;

  std::optional<bool> is_optimization_enabled() const override { return true; }
  bool is_pv_optimization_enabled() const override { return true; }
  // The base clean-up only; nothing is written to the pump.
  void cleanup() override;
  // `_pv_surplus` = -500.0, then error 98 (the grid meter gives no power).
  void set_device_pv_surplus_fault_state() override;
  // The pump's `currentPower`, W. KeyError naming the heat pump when it has none.
  double current_power() const override;
  // Keeps `power_now_for_device` (W) for the next `update` and answers 0.0.
  double handle_shiftable_power_request(double power_mean_for_device, double power_now_for_device) override;
  // Writes `actualPvSurplus`, then the consumption limit signals (see above). Errors of
  // the pump's setters (no `actualPvSurplus` state: AssertionError) and of the
  // configuration (no heating entry: KeyError) pass on.
  void update() override;
};

}  // namespace sorvex::controllers
