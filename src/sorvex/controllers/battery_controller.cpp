/*
 * Decides how one battery is driven, on the hub's thread, with every setting read anew from the
 * hub's configuration and all writes going through `writeable_battery_config`. On each pass
 * `update` switches the controller on or off to match the configured optimisation modes. While it
 * is on, it plans the avoid-zero-feed-in limits from the PV, demand and EPEX price forecasts, at
 * most once per `call_interval` unless something forces a run. It then derives a dynamic-pricing
 * set-point into `power_device_net`. Last, `_battery_actions` merges the PV-surplus target
 * `power_device_surplus`, that set-point and the planned limits into one force-power command and
 * one charge limit on the device. `cleanup` releases each of these again.
 */
#include "sorvex/controllers/battery_controller.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <vector>

#include "sorvex/charging.h"
#include "sorvex/controllers/charge_point_controller.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/devices/dyn_electricity_pricing.h"
#include "sorvex/devices/energy_meter.h"
#include "sorvex/devices/epex_data_source.h"
#include "sorvex/ems.h"
#include "sorvex/hems_use_case.h"
#include "sorvex/optimizer.h"
#include "sorvex/py_format.h"

namespace sorvex::controllers {

namespace {

// Priority state of charge when `targetSocPvSurplus` holds no entry at all, %.
constexpr int kDefaultPrioSoc = 80;

}  // namespace

// The typed base checks the device class first, so a non-battery is refused before this body runs.
// With no EPEX datasource the controller cannot be built at all. The avoid-zero-feed-in interval
// is counted from construction.
BatteryController::BatteryController(devices::BaseDevice& device_, EMS& ems_)
    : ControllerOf(device_, ems_, controller_class_name), writeable_battery_config(ems_.nycli()) {
  epexdatasource = ems.get_epex_datasource();
  if (epexdatasource == nullptr) throw RuntimeError("No EPEX datasource found. Battery controller will not work.");
  last_zero_feedin_update = monotonic_now();
}

// ---- configuration ----

BatteryConfiguration BatteryController::_battery_config() const { return ems.veltrano_config().battery_config(); }

namespace {

// A battery setting whose no value has no meaning of its own: its default, with one ERROR
// per run from the configuration handler.
template <class T>
T setting(const EMS& ems, const BatteryConfiguration& config, const std::optional<T> BatteryConfiguration::*field) {
  // Reads `field` from `config` and falls back to the configuration handler's default when it
  // holds no value.
  return ems.veltrano_config().value_or_default(config, field);
}

}  // namespace

// Both conditions are needed: the device must offer the fully-managed interface and the user's
// configuration must allow it. The configuration is re-read on each call, so the answer can change
// between passes.
bool BatteryController::fully_managed() const {
  return device.has_interface("fullymanagedbattery") &&
         setting(ems, _battery_config(), &BatteryConfiguration::fullymanagableBattery);
}

// ---- contract ----

void BatteryController::cleanup() {
  // Every step runs, so that a failed nymea write cannot leave the battery in forced
  // charge or hold; the first failure is raised at the end.
  std::exception_ptr first_error;
  // Only std::exception is caught. The first failure is kept and later ones are dropped, so the
  // caller sees the earliest cause.
  auto step = [&](auto&& action) {
    try {
      action();
    } catch (const std::exception&) {
      if (!first_error) first_error = std::current_exception();
    }
  };
  step([&] { BaseController::cleanup(); });
  // Disabling comes first: it lowers the avoid-zero-feed-in active status before the device writes
  // below, which may fail.
  step([&] { disable(); });
  step([&] { exec_disable_force_power_action(); });
  // Passing no limit releases whichever limit the device supports: the consumer power limit is
  // raised to its maximum and switched off, or the max SoC is set to 100 % and switched off.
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

// A battery that is not fully managed gets the device's own maximum. Otherwise the charge power
// tapers linearly over the last `taperSoC` points below `maxSoC`. For example, maxSoC 90 and taper
// 10 start the taper at 80; at SoC 85 a 5000 W device gives 5000 × (1 − 5/10) = 2500 W, and from
// SoC 90 on it gives 0.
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

// Mirrors max_power for discharging. With minSoC 10 and taper 10 the taper spans 10 to 20; at SoC
// 15 a device minimum of −4000 W gives −4000 × (1 − 5/10) = −2000 W, and at or below SoC 10 it
// gives 0, so no further discharge.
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
  // Only the target is zeroed; the device sees it when the next `_battery_actions` builds its
  // command.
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

// Shrinks the surplus controller's step by the charge headroom the battery still has, but by no
// more than the configured margin. Example: device max 5000, rate limit 500, present 3000 gives a
// gap of 1500; with a margin of 1000 the step is lowered by 1000, and with a gap of 300 by 300. A
// device whose states are not loaded counts as drawing 0 W.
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
  // Unlike `setting`, a missing key does not fall back to the default: it counts as off and logs
  // an error on every call.
  if (!enabled_in_config) {
    log.error(Code{11}, "No avoid_zero_feed_in key found in battery config.");
    return false;
  }
  return *enabled_in_config;
}

void BatteryController::_set_avoid_zero_feed_in_active(bool value) {
  // A status that holds no value differs from either value and is written.
  if (std::optional<bool>(_battery_config().avoidZeroFeedInActive) == value) return;
  // Written only on a change, so steady passes cause no configuration writes.
  writeable_battery_config.set_avoid_zero_feed_in_active(value);
}

void BatteryController::_disable_avoid_zero_compensation() { writeable_battery_config.set_avoid_zero_feed_in_enabled(false); }

// ---- avoid zero feed-in: planning ----

namespace {

using Json = nlohmann::ordered_json;

// A list of figures as Python writes it: "[5000.0, 0.0]".
std::string py_list(const std::vector<double>& values) {
  Json list = Json::array();
  for (double v : values) list.push_back(v);
  return py_repr(list);
}

// The UTC key text of an instant: "2025-01-15T08:00:00Z" (fractions only when present).
std::string utc_key(double ts) {
  std::string text = DateTime::from_timestamp(ts, 0).isoformat('T');
  const std::string zero_offset = "+00:00";
  // A UTC isoformat ends in "+00:00"; only that exact suffix is replaced.
  if (text.size() >= zero_offset.size() && text.compare(text.size() - zero_offset.size(), zero_offset.size(), zero_offset) == 0) {
    text.replace(text.size() - zero_offset.size(), zero_offset.size(), "Z");
  }
  return text;
}

// One price slot: its start (POSIX s) and price.
struct PriceSlot {
  double start = 0;
  double price = 0;
};

}  // namespace

// Uses the limit state's upper bound, not its present value, so the sums below stay the same while
// a planned limit is in force. Throws AssertionError when the device has no such state.
double BatteryController::max_charge_power() const {
  const auto limit_state = device.states().powerLimitConsumer();
  if (!limit_state) throw AssertionError(fmt::format("Battery {} has no powerLimitConsumer state", device.nymea_thing_id));
  return limit_state->maxValue;
}

// All conditions are evaluated and logged each pass. `toggle_changed` is read before the stored
// flag is updated, so the pass on which the setting turns on plans at once without waiting for the
// interval. Turning the setting off drops both planned limits, so the battery charges freely
// again.
bool BatteryController::_should_update_avoid_zero_feedin() {
  const bool config = is_avoid_zero_feed_in_enabled();
  const bool use_case = is_active(HemsUseCase::AvoidZeroCompensation, ems.use_cases);
  const bool interval_due = monotonic_now() - last_zero_feedin_update >= call_interval;
  const bool test_forecast = ems.plenar().test_forecast;
  // The stored flag starts out as whatever its initial value is, so whether the very first pass
  // counts as a change depends on it.
  const bool toggle_changed = config != avoid_zero_feedin_control_previously_enabled;
  const bool decision = config && use_case && (interval_due || test_forecast || toggle_changed);
  log.debug("AZFI conditions: config={} uc_active={} interval_due={} test_forecast={} toggleChanged={} -> decision={}",
            py_str(config), py_str(use_case), py_str(interval_due), py_str(test_forecast), py_str(toggle_changed),
            py_str(decision));
  if (config && !avoid_zero_feedin_control_previously_enabled) {
    log.debug("Transition: DISABLED \u2192 ENABLED");
    avoid_zero_feedin_control_previously_enabled = true;
  } else if (!config && avoid_zero_feedin_control_previously_enabled) {
    log.debug("Transition: ENABLED \u2192 DISABLED");
    avoid_zero_feedin_control_previously_enabled = false;
    avoid_zero_feedin_power_limit.reset();
    avoid_zero_feedin_soc_limit.reset();
  }
  return decision;
}

// Decides between no limit (reset), hold (0 W at the present SoC) and a computed limit. Example:
// 10 kWh at SoC 40 holds 4000 Wh. A day surplus of 8000 Wh could fill it, since 12000 ≥ 10000.
// Negative prices lie ahead, but not now. A negative-price surplus of 3000 Wh cannot fill it
// alone, since 7000 < 10000, so a limit is computed. Errors propagate to `update`, which logs
// them.
void BatteryController::avoid_zero_feedin_control() {
  const double capacity_kwh = device.states().capacity().value;
  // Written as a negated comparison so that a NaN capacity is refused as well.
  if (!(capacity_kwh > 0)) {
    throw ValueError(fmt::format("Battery {} reports a capacity of {} kWh; no planning without a capacity.",
                                 device.nymea_thing_id, py_str(capacity_kwh)));
  }
  const double battery_capacity = capacity_kwh * 1000;
  const ForecastData data = _get_forecast_data();
  if (data.horizon <= 0) {
    // Nothing left of today's production before the evening: no capacity to keep free.
    log.debug("AZFI: no forecast slot between now and two hours before sunset, no shift of battery capacity needed");
    avoid_zero_feedin_power_limit.reset();
    avoid_zero_feedin_soc_limit.reset();
    return;
  }
  const double pv_surplus_day = _get_pv_surplus_of_the_day_in_wh(data.pv, data.demand);
  const int soc = device.states().batteryLevel().value;
  const double energy_bat = static_cast<double>(soc) / 100.0 * battery_capacity;
  // If the whole day's surplus cannot fill the battery, every watt is needed, so nothing is held
  // back.
  if (pv_surplus_day + energy_bat < battery_capacity) {
    log.debug("Pv surplus of the day ({} Wh) wound not charge battery ({} Wh) full today", py_str(pv_surplus_day),
              py_str(battery_capacity - energy_bat));
    avoid_zero_feedin_power_limit.reset();
    avoid_zero_feedin_soc_limit.reset();
    return;
  }
  const int neg_price_slots =
      static_cast<int>(std::count_if(data.prices.begin(), data.prices.end(), [](double p) { return p <= 0.0; }));
  if (neg_price_slots == 0) {
    avoid_zero_feedin_power_limit.reset();
    avoid_zero_feedin_soc_limit.reset();
    log.debug("No negative prices found, no shift of battery capacity needed");
    return;
  }
  // The first price is the current slot, since `_get_forecast_data` starts at it; a negative price
  // now means charging at full power now.
  if (data.prices.front() <= 0.0) {
    log.debug("Current price is negative ({}), charge with 100%", py_str(data.prices.front()));
    avoid_zero_feedin_power_limit.reset();
    avoid_zero_feedin_soc_limit.reset();
    return;
  }
  const double pv_surplus_neg = _get_pv_surplus_in_neg_time_zone_in_wh(data.pv, data.prices, data.demand);
  // The negative-price surplus alone fills the battery. A power limit of 0 with the cap at today's
  // SoC keeps it from charging before those slots.
  if (pv_surplus_neg + energy_bat >= battery_capacity) {
    log.debug(
        "Pv surplus and battery energy ({}, {}) are higher than battery capacity ({}), shift battery charge to neg "
        "price range",
        py_str(pv_surplus_neg), py_str(energy_bat), py_str(battery_capacity));
    avoid_zero_feedin_power_limit = 0.0;
    avoid_zero_feedin_soc_limit = soc;
    return;
  }
  const auto [power, soc_limit] =
      _get_max_battery_limits_w_and_soc(energy_bat, pv_surplus_neg, data.horizon, neg_price_slots, battery_capacity);
  avoid_zero_feedin_power_limit = power;
  avoid_zero_feedin_soc_limit = soc_limit;
}

// Builds three aligned lists (demand, PV, price), one entry per forecast slot from the slot
// holding now up to the sunset index minus `sundowner_factor`. Throws ValueError without a sunset
// index or when the current price slot is not in the series, and TypeError for a non-numeric
// price.
BatteryController::ForecastData BatteryController::_get_forecast_data() {
  const auto& plenar = ems.plenar();
  // The current price slot as its text states it: "Z" or an offset, local time without one.
  const double current_slot = DateTime::fromisoformat(epexdatasource->states().currentSlotISO().value).timestamp();

  const auto sunset = plenar.pv_conf.get_sunset_index();
  if (!sunset) {
    throw ValueError("(" + py_repr("No sunset index found in forecast data. Data maybe currupted") + ", " +
                     py_repr("-> no zero values found during nighttime") + ")");
  }
  // Can be zero or negative near or after sunset; the loop then takes no slot and the horizon
  // stays 0.
  const long long window_end_index = static_cast<long long>(*sunset) - sundowner_factor;

  // Price slots in time order, from the current one on.
  std::vector<PriceSlot> all_prices;
  const Json& series = epexdatasource->states().priceSeries().value;
  for (const auto& [key, value] : series.items()) {
    if (!value.is_number()) throw TypeError(fmt::format("Price of slot {} is not a number: {}", key, value.dump()));
    all_prices.push_back({DateTime::fromisoformat(key).timestamp(), value.get<double>()});
  }
  // The series is an ordered JSON object, kept in key order, so it is sorted by start time. A
  // stable sort keeps duplicate starts in their original order.
  std::stable_sort(all_prices.begin(), all_prices.end(),
                   [](const PriceSlot& a, const PriceSlot& b) { return a.start < b.start; });
  // Needs an exact timestamp match; a current slot lying between series keys counts as missing.
  const auto current = std::find_if(all_prices.begin(), all_prices.end(),
                                    [&](const PriceSlot& p) { return p.start == current_slot; });
  if (current == all_prices.end()) {
    const std::string lookup_error = py_repr(utc_key(current_slot)) + " is not in list";
    log.warning(Code{52}, "Current time not found in dynamic pricing time series. {}", lookup_error);
    throw ValueError(lookup_error);
  }
  const std::vector<PriceSlot> prices(current, all_prices.end());
  // A price slot ends where the next one starts. The last slot borrows the length of the one
  // before it, and a lone slot uses the forecast slot length. Example: slots at 10:00 and 10:15
  // give the last one an end of 10:30.
  auto price_slot_end = [&](std::size_t j) {
    if (j + 1 < prices.size()) return prices[j + 1].start;
    if (j > 0) return prices[j].start + (prices[j].start - prices[j - 1].start);
    if (current != all_prices.begin()) return prices[j].start + (prices[j].start - std::prev(current)->start);
    return prices[j].start + plenar.slot_length;
  };

  // The window: from the forecast slot holding now to the window's end; a slot whose
  // start no price slot holds ends it.
  const std::vector<double> slot_times = plenar.slots_forecast_ts();
  const auto& pv_forecast = plenar.pv_conf.forecast;
  const auto& demand_forecast = plenar.e_demand_conf.forecast;
  const long long last = std::min({window_end_index, static_cast<long long>(slot_times.size()),
                                   static_cast<long long>(pv_forecast.size()),
                                   static_cast<long long>(demand_forecast.size())});
  const double t_now = now();
  ForecastData data;
  std::size_t j = 0;
  // Example with 900 s slots at 10:07: the 09:45 slot ends at 10:00 and is skipped; the 10:00 slot
  // holds now and starts the window. If the first slot that has not elapsed starts after now, the
  // loop stops with horizon 0.
  for (long long i = 0; i < last; ++i) {
    const double start = slot_times[static_cast<std::size_t>(i)];
    if (start + plenar.slot_length <= t_now) continue;  // elapsed
    if (data.horizon == 0 && start > t_now) break;      // no slot holds now
    while (j < prices.size() && price_slot_end(j) <= start) ++j;
    if (j == prices.size() || prices[j].start > start) break;  // no price for this slot
    // Scaled by 1000 to the W that the surplus sums and logs use.
    data.demand.push_back(demand_forecast[static_cast<std::size_t>(i)].to_double() * 1000);
    data.pv.push_back(pv_forecast[static_cast<std::size_t>(i)].to_double() * 1000);
    data.prices.push_back(prices[j].price);
    ++data.horizon;
  }
  log.debug("Sunset index: {}\n PV forecast: {}\n prices {}\n", data.horizon, py_list(data.pv), py_list(data.prices));
  return data;
}

// Per slot, PV capped at the battery's charge limit minus demand, keeping only positive parts,
// then divided by `datapoints_per_hour` to give Wh. Example with four slots an hour: PV 6000, cap
// 5000, demand 1000 gives 4000 W, which is 1000 Wh for that slot.
double BatteryController::_get_pv_surplus_of_the_day_in_wh(const std::vector<double>& forecast_pv,
                                                           const std::vector<double>& forecast_demand) const {
  const double max_charge = max_charge_power();
  double sum = 0;
  for (std::size_t i = 0; i < std::min(forecast_pv.size(), forecast_demand.size()); ++i) {
    const double possible = std::min(forecast_pv[i], max_charge);
    if (possible > forecast_demand[i]) sum += possible - forecast_demand[i];
  }
  const double result = sum / datapoints_per_hour;
  log.debug("pv_surplus day: {} Wh", py_str(result));
  return result;
}

double BatteryController::_get_pv_surplus_in_neg_time_zone_in_wh(const std::vector<double>& forecast_pv,
                                                                 const std::vector<double>& forecast_da,
                                                                 const std::vector<double>& forecast_demand) const {
  log.debug("PV:{}\n Demand:{}\n Prices:{}", py_list(forecast_pv), py_list(forecast_demand), py_list(forecast_da));
  std::vector<double> neg_pv;
  std::vector<double> neg_demand;
  // PV and demand are filtered by the same price index, so the two lists stay aligned slot by
  // slot.
  for (std::size_t i = 0; i < std::min(forecast_pv.size(), forecast_da.size()); ++i) {
    if (forecast_da[i] <= 0) neg_pv.push_back(forecast_pv[i]);
  }
  for (std::size_t i = 0; i < std::min(forecast_demand.size(), forecast_da.size()); ++i) {
    if (forecast_da[i] <= 0) neg_demand.push_back(forecast_demand[i]);
  }
  const double max_charge = max_charge_power();
  double sum = 0;
  for (std::size_t i = 0; i < std::min(neg_pv.size(), neg_demand.size()); ++i) {
    const double possible = std::min(neg_pv[i], max_charge);
    if (possible > neg_demand[i]) sum += possible - neg_demand[i];
  }
  const double result = sum / datapoints_per_hour;
  log.debug("Energy in time with neg prices:\n PV: {} W Battery charge power {}\n Demand:{} W\nequals : {} Wh",
            py_list(neg_pv), py_str(max_charge), py_list(neg_demand), py_str(result));
  return result;
}

// Spreads the energy that must come from positive-price slots over the hours before the negative
// ones. Example: capacity 10000, stored 4000, negative surplus 3000 gives remaining 3000 and a SoC
// cap of trunc(7000/10000 × 100) = 70. With 20 slots, 8 negative, four slots an hour, at minute 7
// of the quarter, that is 3 − 7/60 ≈ 2.88 h, so about 1040 W.
std::pair<double, int> BatteryController::_get_max_battery_limits_w_and_soc(double energy_bat_wh,
                                                                            double energy_pv_surplus_neg_wh,
                                                                            int sunset_index, int neg_price_slots,
                                                                            double battery_capacity_wh) const {
  const double remaining = battery_capacity_wh - energy_bat_wh - energy_pv_surplus_neg_wh;
  const int soc_limit = static_cast<int>(std::trunc((remaining + energy_bat_wh) / battery_capacity_wh * 100));
  const int minutes_into_quarter = ems.clock().local_now().minute % 15;
  const double available_hours = static_cast<double>(sunset_index - neg_price_slots) / datapoints_per_hour -
                                 static_cast<double>(minutes_into_quarter) / 60;
  // Reached when the negative slots fill the horizon or the quarter offset uses up the rest;
  // `update` catches and logs it.
  if (available_hours <= 0) throw ValueError("No available hours for charging.");
  const double power_limit = remaining / available_hours;
  // The nearest multiple of the step, a tie going to the even multiple.
  const double steps = std::nearbyint(std::min(max_charge_power(), power_limit) / current_precision);
  const int stepped = static_cast<int>(steps) * current_precision;
  log.debug(
      "Capacity to charge in positive price zone: {} Wh\n PV Surplus in neg price zone:{} Wh,\nsoc_limit:{} %, power "
      "limit:{} W, rounded: {} A, in {} hours and {} neg_slots",
      py_str(remaining), py_str(energy_pv_surplus_neg_wh), soc_limit, py_str(power_limit), stepped,
      py_str(available_hours), neg_price_slots);
  return {static_cast<double>(stepped), soc_limit};
}

// ---- device actions ----

void BatteryController::exec_force_power_action(double value) {
  // An active grid-operator limit caps the command, and a negative limit is treated as 0.
  if (device.lpc_battery_power_limit) value = std::min(value, std::max(*device.lpc_battery_power_limit, 0.0));
  try {
    const auto& states = device.states();
    const auto enabled_state = states.enableForcePower();
    const auto power_state = states.forcePower();
    if (!enabled_state || !power_state) {
      log.error(Code{76}, "Battery does not support force power action.");
      return;
    }
    // Only differing values are written, and the power goes in before the switch, so enabling
    // picks up this call's value. Failures are logged, not raised.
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
    // Writes only when force power is on; failures are logged, not raised.
    if (enabled_state->value) device.enable_force_power(false);
  } catch (const std::exception& e) {
    log.error(Code{13}, "Error disabling force power: {}", e.what());
  }
}

void BatteryController::exec_enable_force_power_action() {
  try {
    // Switches force power on without checking its present state; failures are logged.
    device.enable_force_power(true);
  } catch (const std::exception& e) {
    log.error(Code{14}, "Error enabling force power: {}", e.what());
  }
}

// A consumer power limit takes precedence over a SoC limit. Each branch uses only its own
// argument. No value releases that limit and lowers the avoid-zero-feed-in status; a value turns
// the limit on, raises the status and writes the limit. Missing states raise AssertionError.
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
      // The limit switch is turned on first, and only when the device reports it off.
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
  // Checked in order of cost: device interface, the hub's pricing use case, the latch set once no
  // pricing device was found, then the configuration key, whose absence logs an error on every
  // call.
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

// Tracks the on/off edge. `dyn_was_disabled` is raised once on turning off and consumed by
// `update`, which then drops the set-point.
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
  // Looked up at most once per run. After a failed lookup the latch keeps dynamic charging off for
  // the rest of the run.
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

// In relative mode the deviation (%) is compared, otherwise the price (ct/kWh), both strictly
// below. Example: threshold 20 relative with deviation 15 gives true; absolute with 18 ct gives
// true. A missing threshold uses the default and warns on each call.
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

// Without a discharge threshold the price never counts as high, so a hold is not ruled out by it.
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
  // The grid meter must read below 50 W, which includes feed-in as negative values. Read errors of
  // either state propagate.
  if (!(current_power_state(*meter) < 50)) return false;
  // A low meter reading while the battery discharges comes from the battery, not from PV.
  if (current_power_state(device) < 0) return false;
  return true;
}

// Hold when the price lies between the charge and discharge thresholds and there is no surplus.
// For example, with a charge threshold of 20 ct and a discharge threshold of 30 ct, 25 ct with a
// busy meter holds.
bool BatteryController::hold_condition(double deviation, double current_price) const {
  const bool not_over_discharge = !is_over_discharge_price_threshold(deviation, current_price);
  const bool not_under_charge = !is_under_dyn_pricing_threshold(deviation, current_price);
  const bool no_surplus = !is_surplus_on_ntp();
  return not_over_discharge && not_under_charge && no_surplus;
}

double BatteryController::dynamic_pricing2force_power(double deviation, double current_price) const {
  if (charging_condition(deviation, current_price)) {
    log.debug("Charging condition met. Setting force power of battery.");
    // Charges at the device's own maximum, not the tapered one; `_battery_actions` clamps later.
    return *device.max_power();
  }
  log.debug("Charging condition not met.");
  return 0.0;
}

namespace {

// The pricing device's deviation (%) and price (ct/kWh) of the current slot.
std::pair<double, double> current_prices(const devices::DynamicElectricityPricing* pricing) {
  // Throws ValueError without a pricing device; `_update_dyn_e_pricing` runs first in `update` to
  // fill it.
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
  // Once full, charge-once is cleared in the configuration, so the next pass falls back to the
  // price rule.
  if (device.states().batteryLevel().value >= soc_full_threshold) {
    log.debug("Battery is full. Disabling charge once mode.");
    writeable_battery_config.set_charge_once(false);
    return 0.0;
  }
  return *device.max_power();
}

// Returns a flag, 1 for hold and 0 otherwise, not a power.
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
  // Any other name gives 0.
  return 0.0;
}

// ---- update cycle ----

void BatteryController::update() {
  // The device falls back to the configured power when it reports no maximum itself.
  device.max_electrical_power_from_config = setting(ems, _battery_config(), &BatteryConfiguration::maxElectricalPower);
  // is_optimization_enabled is evaluated twice, and each call logs. Disabling here raises
  // `was_disabled`, so the release branch below runs in this same pass.
  if (!is_optimization_enabled().value_or(false) && enabled) {
    log.debug("Battery controller optimization disabled by user. Disabling controller.");
    disable();
  }
  if (is_optimization_enabled().value_or(false) && !enabled) {
    log.debug("Battery controller optimization enabled by user. Enabling controller.");
    enable();
  }
  if (enabled) {
    // Consumes the enable edge; nothing else in this class reads it.
    if (was_enabled) was_enabled = false;
    if (ems.use_case_dyn_pricing()) _update_dyn_e_pricing();
    const bool current_azfi_enabled = is_avoid_zero_feed_in_enabled();
    if (_should_update_avoid_zero_feedin()) {
      log.debug("AZFI: is enabled - lets check the battery!");
      try {
        avoid_zero_feedin_control();
      } catch (const std::exception& e) {
        log.error(Code{15}, "AZFI: Error in avoid_zero_feedin_control: {}", e.what());
      }
      // Also after a failure: the next try comes one interval later.
      last_zero_feedin_update = monotonic_now();
    } else if (!current_azfi_enabled) {
      log.debug("AZFI: not enabled or not needed.");
    } else {
      log.debug("AZFI: enabled but not time yet.");
    }
    // A hold with no charge power gives a set-point of 0 W, not none. For example, force 0 with
    // hold 1 stores 0, which pins the battery.
    if (_should_update_dynamic_charging()) {
      const double force_power = get_curr_schedule_vals("force_power");
      const double hold = get_curr_schedule_vals("hold");
      if (force_power == 0 && hold == 0) {
        power_device_net.reset();
      } else {
        power_device_net = force_power;
      }
    } else if (dyn_was_disabled) {
      power_device_net.reset();
      dyn_was_disabled = false;
    }
  } else if (was_disabled) {
    // Released together: a state-of-charge cap must not outlive the power limit it
    // belongs to while no mode of the controller is on.
    power_device_net.reset();
    avoid_zero_feedin_power_limit.reset();
    avoid_zero_feedin_soc_limit.reset();
    was_disabled = false;
    avoid_zero_feedin_control_previously_enabled = false;
  }
  // Runs also while disabled, then with the set-point and planned limits released, so the device
  // is driven back to its unlimited state.
  _battery_actions();
}

// For a fully managed battery the command is the larger of surplus and set-point, capped by the
// planned limit and zeroed by a block, then clamped to the tapered limits. Example: surplus 1200,
// set-point 0, plan 1000, range −3000 to 2500 gives 1000 W. A merely controllable battery follows
// only the set-point.
void BatteryController::_battery_actions() {
  const bool battery_block = _check_blocking_for_charging_session();
  if (fully_managed()) {
    double power = power_device_net ? std::max(power_device_surplus, *power_device_net) : power_device_surplus;
    if (avoid_zero_feedin_power_limit) power = std::min(power, *avoid_zero_feedin_power_limit);
    if (battery_block) power = 0.0;
    const double upper = max_power();
    const double lower = min_power();
    power = std::max(std::min(power, upper), lower);
    exec_force_power_action(power);
    log.debug(
        "Fully managed battery - setting power to {} W (surplus: {} W, net: {} W, AZFI limit: {} W, battery block: {}).",
        py_str(power), py_str(power_device_surplus), py_str(power_device_net), py_str(avoid_zero_feedin_power_limit),
        py_str(battery_block));
  } else if (device.has_interface("controllablebattery")) {
    std::optional<double> power = power_device_net;
    // The block pins a battery with no set-point to 0 W; an existing set-point is kept.
    if (!power && battery_block) power = 0.0;
    if (power && *power >= 0) {
      exec_force_power_action(*power);
    } else {
      // No set-point, or a discharge set-point: the battery runs on its own.
      exec_disable_force_power_action();
    }
    log.debug("Controllable battery - setting power to {} W (net: {} W, battery block: {}).", py_str(power),
              py_str(power_device_net), py_str(battery_block));
  }
  // Applied on every pass; no planned limits release both device limits.
  _configure_battery_charge_limit(avoid_zero_feedin_power_limit, avoid_zero_feedin_soc_limit);
}

namespace {

// The first digit of the charging mode code's decimal text (1000 gives 1, 0 gives 0);
// none without a code or when the text does not start with a digit.
std::optional<int> first_decimal_digit(std::optional<int> mode) {
  // Example: 2100 gives 2. A negative code's text starts with '-', which gives none.
  if (!mode) return std::nullopt;
  const std::string text = std::to_string(*mode);
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  return text[0] - '0';
}

}  // namespace

// Blocks only if all of these hold: blocking is configured, a charge-point controller exists,
// there is no solar excess (a read error counts as 0 W), an EV is plugged in, the EV-charger flag
// is set, the charging mode's first digit is one of the three grid-charging modes, and the session
// is running.
bool BatteryController::_check_blocking_for_charging_session() const {
  const auto blocking = setting(ems, _battery_config(), &BatteryConfiguration::blockBatteryOnGridConsumption);
  if (blocking == BlockBatteryOnGridConsumption::NoBlocking) {
    log.debug("Battery blocking during charging session is disabled");
    return false;
  }
  const auto* cp_controller = ems.get_cp_controller();
  if (cp_controller == nullptr) {
    log.debug("No charge point controller found. Cannot check for active charging session.");
    return false;
  }
  double solar_excess = 0.0;
  try {
    solar_excess = ems.get_solar_excess();
  } catch (const Error& e) {
    log.debug("Solar excess cannot be read ({}). Counting it as 0 W.", e.what());
  }
  if (solar_excess > 0) {
    log.debug("Solar excess detected. Not blocking battery actions during charging session.");
    return false;
  }
  if (!cp_controller->device.states().pluggedIn().value) {
    log.debug("EV is not plugged in - not blocking battery actions during charging session.");
    return false;
  }
  const std::optional<int> mode = ems.veltrano_config().charging_config().optimizationMode;
  const auto first_digit = first_decimal_digit(mode);
  const bool ev_charger_bit =
      configurations::value(blocking & BlockBatteryOnGridConsumption::EVCharger) != 0;
  const bool charges_from_grid = first_digit && (*first_digit == value(EvChargingMode::NO_OPTIMIZATION) ||
                                                 *first_digit == value(EvChargingMode::DYN_PRICING) ||
                                                 *first_digit == value(EvChargingMode::SCHEDULED));
  const bool session_running = cp_controller->charging_session != nullptr &&
                               cp_controller->charging_session->state == charging::ChargingState::RUNNING;
  if (ev_charger_bit && charges_from_grid && session_running) {
    log.debug("Charging session active - disabling force power action for battery.");
    return true;
  }
  return false;
}

}  // namespace sorvex::controllers
