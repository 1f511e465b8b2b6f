#pragma once
// BatteryController: drives the household's one stationary battery.
//
// Four inputs become the battery's set-points on every pass: the PV-surplus target that
// the power-flow manager accumulates in `power_device_surplus`, the dynamic-price
// set-point `power_device_net` (charge below the price threshold, hold between the
// thresholds, charge once to full on request), the avoid-zero-feed-in charge limits, and
// the block that a grid-charged EV session imposes. How the battery is driven depends on
// what it offers:
//   - fully managed ("fullymanagedbattery" and `fullymanagableBattery`): its power is
//     forced on every pass, within the state-of-charge taper of `max_power`/`min_power`;
//   - controllable ("controllablebattery"): forced only for a dynamic-price set-point or
//     a charging-session block, otherwise left to its own control;
//   - any battery: the avoid-zero-feed-in charge limit, as a charge power limit
//     ("limitableconsumer") or else as a maximum state of charge ("limitablesoc").
//
// Powers in W (positive charges, negative discharges), state of charge in %. The battery
// configuration is never copied: every read goes to the configuration handler's current
// record. Single keys of the stored record (`chargeOnce`, `avoidZeroFeedInActive`,
// `avoidZeroFeedInEnabled`) are written back through the controller's own
// BatteryConfigHandler. Everything runs on the hub's one thread.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorvex/controllers/base_controller.h"
#include "sorvex/configurations.h"
#include "sorvex/devices/battery.h"
#include "sorvex/nymea_plugin_interface/config_handlers.h"

namespace sorvex::devices {
class DynamicElectricityPricing;
class EPEXDataSource;
}  // namespace sorvex::devices

namespace sorvex::controllers {

class BatteryController : public ControllerOf<devices::Battery> {
  SORVEX_CONTROLLER_CLASS(BatteryController)

 public:
  // TypeError "Device is not of class Battery." for another device class (the device's
  // controller link is left alone then). Reads the battery configuration record from
  // nymea once for `writeable_battery_config` (client errors pass on), then takes the
  // hub's EPEX data source: RuntimeError "No EPEX datasource found. Battery controller
  // will not work." without one.
  BatteryController(devices::BaseDevice& device, EMS& ems);

  // ---- members, in the order they are set ----
  BatteryConfigHandler writeable_battery_config;
  // The dynamic-pricing device, fetched once by `_update_dyn_e_pricing`.
  devices::DynamicElectricityPricing* dyn_pricing = nullptr;
  // The hub's EPEX data source; never null.
  devices::EPEXDataSource* epexdatasource = nullptr;
  // Dynamic charging was just switched off; `update` clears the set-point and the flag.
  bool dyn_was_disabled = false;
  // Edge memory of the dynamic-charging switch; starts in the "on" state.
  bool dyn_previously_enabled = true;
  bool avoid_zero_feedin_control_previously_enabled = false;
  int soc_full_threshold = 98;         // %: charge-once ends here
  int default_price_threshold = -80;   // used when the configuration holds no price threshold
  double last_zero_feedin_update = 0;  // monotonic s of the last avoid-zero-feed-in planning
  int call_interval = 300;             // s between avoid-zero-feed-in plannings
  int current_precision = 200;         // W: step of the avoid-zero-feed-in charge limit
  int datapoints_per_hour = 4;         // forecast slots per hour
  int sundowner_factor = 8;            // slots cut off before the sunset slot
  // Charge power limit of the avoid-zero-feed-in planning, W; none: no limit.
  std::optional<double> avoid_zero_feedin_power_limit;
  // State-of-charge limit of the avoid-zero-feed-in planning, %; none: no limit.
  std::optional<int> avoid_zero_feedin_soc_limit;
  // Dynamic-price set-point, W: none asks nothing, 0 holds, a positive value charges.
  std::optional<double> power_device_net;
  // `prio_soc_reached` has logged the present reach of the priority state of charge.
  bool _soc_reached_logged = false;

  // The configuration handler's current battery configuration, read anew on every call.
  BatteryConfiguration _battery_config() const;

  // ---- contract ----
  // Returns the battery to its own control: disable, force power off, charge power and
  // state-of-charge limits released. Every step runs even when one fails; the first
  // error is raised after the last step. The user's `avoidZeroFeedInEnabled` is kept.
  void cleanup() override;
  // Writes `avoidZeroFeedInActive` false (only when the configuration holds another
  // value), then the contract's disable. A failed write leaves before the contract's part.
  void disable() override;
  void enable() override;
  // The battery's `currentPower` state, W (errors of `current_power_state` pass on).
  double current_power() const override;
  // Highest charge power the controller may command now, W. For a fully managed battery
  // the device's `max_power` falls linearly to 0 over the last `taperSoC` points below
  // `maxSoC` (0 at and above `maxSoC`); for every other battery the device's value.
  double max_power() const override;
  // Strongest discharge the controller may command now, W (≤ 0); the mirror image of
  // `max_power` above `minSoC`.
  double min_power() const override;
  // The grid meter gives no power: target 0 W and ERROR 96; nothing is sent to the device.
  void set_device_pv_surplus_fault_state() override;
  bool is_pv_optimization_enabled() const override { return true; }
  // True when `fullymanagableBattery`, dynamic charging or avoid zero feed-in is on. All
  // three are evaluated on every call (the last two can log).
  std::optional<bool> is_optimization_enabled() const override;
  // One pass: the configured maximum power to the device, enabling and disabling with
  // the configuration, while enabled the avoid-zero-feed-in planning when due (its
  // errors: ERROR 15, the interval starts anew all the same) and the dynamic-price
  // decision, then the command step.
  // The pass that disables the controller clears the set-point and both
  // avoid-zero-feed-in limits. Errors of the device actions' unguarded parts and of nymea
  // writes pass on.
  void update() override;

  // ---- power-flow manager ----
  // Whether the state of charge has reached the priority threshold with that index of
  // `targetSocPvSurplus` (the last entry when the list is shorter, 80 % when it is
  // empty). INFO once each time the threshold is reached.
  bool prio_soc_reached(int index_soc_threshold = 0);
  // The control delta, W, reduced by the battery's remaining charge headroom (device
  // `max_power` − `batteryPowerRateLimit` − present power), at most by
  // `batteryPowerMargin`. Without a power reading: WARNING 88 and 0 W assumed.
  double preserve_battery_control_margin(double control_output_power_delta) const;

  // ---- avoid zero feed-in: switch and status ----
  // The configuration's `avoidZeroFeedInEnabled`; ERROR 11 and false when it holds no value.
  bool is_avoid_zero_feed_in_enabled() const;
  // Writes `avoidZeroFeedInActive` unless the configuration holds `value` already.
  void _set_avoid_zero_feed_in_active(bool value);
  // Writes `avoidZeroFeedInEnabled` false, unconditionally.
  void _disable_avoid_zero_compensation();

  // ---- avoid zero feed-in: planning ----
  // The inputs of one planning step over its window: the forecast slots from the one
  // holding now up to 8 slots (2 h) before the sunset slot, each slot with its price.
  // The lists are paired index by index and hold `horizon` entries each.
  struct ForecastData {
    std::vector<double> demand;  // W per slot
    std::vector<double> pv;      // W per slot
    std::vector<double> prices;  // price of each slot, as the price series gives it
    int horizon = 0;             // slots in the window
  };
  // Whether to plan now: the switch, the use case and (interval due on the monotonic
  // clock, or the test forecast, or the switch toggled). All five inputs are evaluated on
  // every call. Tracks the switch's transitions; switching off clears both limits.
  bool _should_update_avoid_zero_feedin();
  // The planning step: sets `avoid_zero_feedin_power_limit` and
  // `avoid_zero_feedin_soc_limit` (none releases). Raises, with the limits unchanged: a
  // capacity of 0 kWh or less (ValueError), the errors of `_get_forecast_data` and of the
  // three helpers below.
  void avoid_zero_feedin_control();
  // The planning window. Forecast entry i belongs to the optimizer client's slot time i.
  // Price keys and `currentSlotISO` are read with the offset their text carries (local
  // time only without one) and matched by instant; a window slot takes the price of the
  // price slot holding its start (up to the next key; the last key lasts as long as the
  // one before it, a single key one slot); the window ends at the first slot without a
  // price. Raises: ValueError for a `currentSlotISO` or a price key that is no date and
  // time; ValueError (two texts) without a sunset in the PV forecast; ValueError after
  // warning 52 when no price key is the current slot; TypeError for a price or forecast
  // value that is not a number.
  ForecastData _get_forecast_data();
  // Energy the PV surplus could put into the battery over the lists, Wh: per slot the PV
  // power capped at the battery's maximum charge power less the demand, where positive.
  // Raises AssertionError naming battery and state without `powerLimitConsumer`.
  double _get_pv_surplus_of_the_day_in_wh(const std::vector<double>& forecast_pv,
                                          const std::vector<double>& forecast_demand) const;
  // The same over the slots whose price (`forecast_da`) is 0 or less.
  double _get_pv_surplus_in_neg_time_zone_in_wh(const std::vector<double>& forecast_pv,
                                                const std::vector<double>& forecast_da,
                                                const std::vector<double>& forecast_demand) const;
  // (charge power limit, W, a multiple of `current_precision`, at most the battery's
  // maximum charge power rounded to that step; state-of-charge limit, %) that leave room
  // for the surplus of the negative-price slots. `sunset_index` is the window's length in
  // slots. ValueError "No available hours for charging." when the positive-price part of
  // the window is already over; AssertionError without `powerLimitConsumer`.
  std::pair<double, int> _get_max_battery_limits_w_and_soc(double energy_bat_wh, double energy_pv_surplus_neg_wh,
                                                           int sunset_index, int neg_price_slots,
                                                           double battery_capacity_wh) const;

  // ---- device actions ----
  // Forces `value` W: capped first by the grid operator's consumption limit (floored at
  // 0 W, so a limit never turns into a discharge), then the set-point (when it differs)
  // and the switch-on (when off). Errors after the cap are logged (12; 76 without the
  // force-power states) and not raised.
  void exec_force_power_action(double value);
  // Switches forced power off when it is on; errors logged (13; 77 without the state).
  void exec_disable_force_power_action();
  // Switches forced power on, unconditionally; errors logged (14).
  void exec_enable_force_power_action();
  // Applies (a value) or releases (none) the charge limit: a charge power limit on a
  // "limitableconsumer" battery, else a maximum state of charge on a "limitablesoc"
  // battery, else nothing. A release restores the full range before switching the limit
  // off; `avoidZeroFeedInActive` follows (true applied, false released). Nothing is
  // caught; a release without the limit state raises an error naming battery and state.
  void _configure_battery_charge_limit(std::optional<double> power_limit = std::nullopt,
                                       std::optional<int> soc_limit = std::nullopt);

  // ---- dynamic-price charging and hold ----
  // "controllablebattery", the dynamic-pricing use case, a pricing device for this run
  // and `optimizationEnabled` (ERROR 10 and false when it holds no value).
  bool _is_dynamic_charging_enabled() const;
  // The enable test with edge tracking; the switch-off edge raises `dyn_was_disabled`.
  bool _should_update_dynamic_charging();
  // Fetches the pricing device once. None found: WARNING 50 and ERROR 51; dynamic
  // charging is then off for this run and no further fetch is made.
  void _update_dyn_e_pricing();
  // Price (or deviation, in relative mode) strictly under `priceThreshold` (-80 with
  // WARNING 49 when it holds no value).
  bool is_under_dyn_pricing_threshold(double deviation, double current_price) const;
  // Strictly over `dischargePriceThreshold`; false when it holds no value.
  bool is_over_discharge_price_threshold(double deviation, double current_price) const;
  bool charging_condition(double deviation, double current_price) const;
  // The grid meter reads under 50 W while the battery does not discharge. No meter: false.
  bool is_surplus_on_ntp() const;
  // Not over the discharge threshold, not under the charge threshold, no surplus at the
  // meter; all three evaluated.
  bool hold_condition(double deviation, double current_price) const;
  // The device's `max_power` when the charging condition holds, else 0 W.
  double dynamic_pricing2force_power(double deviation, double current_price) const;
  // "force_power": the price rule, or the charge-once rule (full power until 98 %, then
  // `chargeOnce` written false and 0 W). "hold": 1 or 0. Any other name: 0.
  double get_curr_schedule_vals(const std::string& name);
  double _handle_forcepower_vals();
  int _handle_hold_vals() const;

  // ---- command step ----
  // True when a grid-charged EV session blocks the battery: blocking configured for the
  // EV charger, a charge point controller, no solar excess (an excess that cannot be read
  // counts as 0 W), the car plugged in, a charging mode that charges from the grid (first
  // digit 0, 4 or 5) and a RUNNING session.
  bool _check_blocking_for_charging_session() const;
  // Commands the battery for this pass (see the header comment), then the charge limit.
  void _battery_actions();

 private:
  // Fully managed: the interface and the configuration flag.
  bool fully_managed() const;
  // The battery's maximum charge power, W: `powerLimitConsumer.maxValue`.
  double max_charge_power() const;
  // The pricing device was looked for and not found; dynamic charging is off this run.
  bool dyn_pricing_unavailable_ = false;
};

}  // namespace sorvex::controllers

namespace sorvex {
using controllers::BatteryController;
}  // namespace sorvex
