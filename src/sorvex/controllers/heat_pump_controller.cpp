/*
 * Picks and runs the controller of a heat pump: a factory chooses an SG-Ready controller for a
 * "smartgridheatpump" device and a PV-surplus controller for a "pvsurplusheatpump" device. The
 * SG-Ready controller keeps two wanted levels: a PV one stepped by the power flow manager through
 * handle_shiftable_power_request, and a price one set from the process-wide price-slot signal.
 * Each update pass enables or disables by mode, credits the high-level runtime of the day, takes
 * the wanted level of the active mode, clamps it to the SG-Ready version and the grid operator's
 * limit, and writes it subject to a minimum dwell time. The PV-surplus controller only stores the
 * surplus figure it is offered and hands it, with any LPC power limit, to the device on each pass.
 */
#include "sorvex/controllers/heat_pump_controller.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "sorvex/devices/dyn_electricity_pricing.h"
#include "sorvex/errors.h"
#include "sorvex/py_format.h"

namespace sorvex::controllers {

namespace {

using configurations::HeatingConfiguration;

// Levels are compared by value throughout: at or below kStandard counts as not raised, at or above
// kIncreased as high, and kHigh is only reachable on SG-Ready 1.0.
constexpr int kStandard = devices::to_int(devices::SGReady::Standard);
constexpr int kIncreased = devices::to_int(devices::SGReady::Increased);
constexpr int kHigh = devices::to_int(devices::SGReady::High);

// How long a price decision holds, s.
constexpr double kCheapLevelDuration = 1200;
// Both durations count from the slot that set the level. A cheap slot at monotonic 5000 s holds
// kIncreased until 6200 s; update then drops it to kStandard unless a newer slot has moved the
// deadline.
constexpr double kDearLevelDuration = 900;

// Bad heating configuration values (an unknown mode, a pricing mode without its device).
constexpr int kBadConfigCode = 102;

// What a PV-surplus heat pump is told while the grid meter gives no power: no surplus, W.
constexpr double kNoSurplusFigure = -500.0;

// One table serves both directions, value() and hp_optimization_mode_from_value, so a mode text is
// valid only if it appears here.
constexpr std::array<std::pair<HPOptimizationMode, std::string_view>, 3> kModeTexts{{
    {HPOptimizationMode::OptimizationModePVSurplus, "OptimizationModePVSurplus"},
    {HPOptimizationMode::OptimizationModeDynamicPricing, "OptimizationModeDynamicPricing"},
    {HPOptimizationMode::OptimizationModeOff, "OptimizationModeOff"},
}};

// The level of a nymea `sgReadyMode` text; 2 for a text that is not in the table.
int level_of(std::string_view nymea_value) {
  // The first entry whose nymea text matches gives the level.
  for (const auto& [level, text] : devices::HeatPump::SG_READY_TABLE) {
    if (text == nymea_value) return devices::to_int(level);
  }
  return kStandard;
}

// The calendar day of the hub clock's local time; the daily high-runtime budget restarts when this
// changes.
std::chrono::year_month_day local_date(const Clock& clock) {
  const DateTime now = clock.local_now();
  return std::chrono::year_month_day{std::chrono::year{now.year}, std::chrono::month{static_cast<unsigned>(now.month)},
                                     std::chrono::day{static_cast<unsigned>(now.day)}};
}

signals::ReceiverKey price_receiver_key(const void* owner) { return {owner, "_on_price_slot_changed"}; }

// The receiver is keyed by the owner's address and a fixed name, so that disconnect removes
// exactly this controller's receiver.
constexpr const char* kPriceSignal = "currentSlot_changed";

}  // namespace

// A member missing from kModeTexts yields an empty view.
std::string_view value(HPOptimizationMode mode) {
  for (const auto& [member, text] : kModeTexts) {
    if (member == mode) return text;
  }
  return {};
}

// Unknown texts give nullopt; get_opti_mode turns that into OptimizationModeOff with error 102.
std::optional<HPOptimizationMode> hp_optimization_mode_from_value(std::string_view text) {
  for (const auto& [member, member_text] : kModeTexts) {
    if (member_text == text) return member;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// HPController

HPController::HPController(devices::BaseDevice& device_, EMS& ems_, std::string_view class_name)
    : ControllerOf(device_, ems_, class_name) {}

// Looked up anew on each call, so every reader sees the heating configuration the hub holds at
// that moment.
const HeatingConfiguration& HPController::_heating_config() const {
  return ems.veltrano_config().heating_configs().at(device.nymea_thing_id);
}

// Returns a constructor rather than a controller. When a device has both interfaces,
// "smartgridheatpump" wins because it is checked first.
EMS::ControllerFactory HPController::hp_controller_class_factory(devices::BaseDevice& device) {
  // The type check comes before the interface checks, so a non-heat-pump device always gets this
  // TypeError.
  if (dynamic_cast<devices::HeatPump*>(&device) == nullptr) throw TypeError("Device is not of class HeatPump.");
  if (device.has_interface("smartgridheatpump")) {
    return [](devices::BaseDevice& d, EMS& e) -> std::unique_ptr<BaseController> {
      return std::make_unique<SGReadyHPController>(d, e);
    };
  }
  if (device.has_interface("pvsurplusheatpump")) {
    return [](devices::BaseDevice& d, EMS& e) -> std::unique_ptr<BaseController> {
      return std::make_unique<PVSurplusHPController>(d, e);
    };
  }
  throw ValueError("Heat pump does not support 'smartgridheatpump' or 'pvsurplusheatpump' interface.");
}

// ---------------------------------------------------------------------------------------
// SGReadyHPController: set-up and life cycle

SGReadyHPController::SGReadyHPController(devices::BaseDevice& device_, EMS& ems_)
    : HPController(device_, ems_, controller_class_name) {
  for (const auto& [level, text] : devices::HeatPump::SG_READY_TABLE) {
    sg_ready2nymeaval.emplace(devices::to_int(level), std::string(text));
  }
  // Starts the runtime clock at construction, so the first pass credits only time elapsed since
  // then.
  _last_update_ts = monotonic_now();
  log.info("Heat pump SG-Ready standard version: {} (max level: {}).", _sg_ready_version(), _max_sg_ready_level());
  // A pump already at kIncreased or above when the controller starts gets its on-time stamp now,
  // so device_can_be_switched_down counts the minimum on time from startup.
  if (device.is_initialized()) {
    if (auto mode = device.states().sgReadyMode(); mode && level_of(mode->value) >= kIncreased) {
      _turn_high_time = monotonic_now();
      log.info("Heat pump was already active at startup (SG-Ready {}). Resuming on-time tracking.", mode->value);
    }
  }
  // Connected last because, in the dynamic-pricing mode, connecting evaluates the price at once,
  // which reads the heating configuration and the level fields set up above.
  _connect_signals();
}

SGReadyHPController::~SGReadyHPController() = default;

void SGReadyHPController::_connect_signals() {
  signals::signal(kPriceSignal)
      .connect(
          price_receiver_key(this),
          [this](const std::any& sender, const std::any& value) { _on_price_slot_changed(sender, value); },
          lifetime_);
  // The receiver is connected in every mode and only acts in the dynamic-pricing mode, so a later
  // mode change needs no reconnection.
  if (get_opti_mode() != HPOptimizationMode::OptimizationModeDynamicPricing) return;
  if (get_dyn_pricing_thing() == nullptr) {
    log.error(Code{kBadConfigCode}, "Dynamic pricing device required for OptimizationModeDynamicPricing");
  }
  // Evaluates the present slot at once instead of waiting for the next change. Without a pricing
  // device this only adds warnings 61 and 66 and leaves the price level as it is.
  _on_price_slot_changed({}, {});
}

void SGReadyHPController::_disconnect_signals() {
  // Asked in every mode, so that a household without a pricing device hears of it (warning
  // 61) at each clean-up too. The receiver hangs on the process-wide price signal and goes
  // whether or not a pricing device is there, so that rebuilds do not pile receivers up.
  get_dyn_pricing_thing();
  signals::signal(kPriceSignal).disconnect(price_receiver_key(this));
}

// Order: base clean-up, then the receiver goes, then the standard level is written, or the grid
// limit when that is lower. With a limit of 1 and kStandard 2, 1 is written.
void SGReadyHPController::cleanup() {
  HPController::cleanup();
  _disconnect_signals();
  const auto limit = active_sg_ready_limit();
  exec_sg_ready_action(limit ? std::min(kStandard, *limit) : kStandard);
}

// An unknown mode text also yields false, because get_opti_mode maps it to OptimizationModeOff.
std::optional<bool> SGReadyHPController::is_optimization_enabled() const {
  return get_opti_mode() != HPOptimizationMode::OptimizationModeOff;
}

bool SGReadyHPController::is_pv_optimization_enabled() const {
  return get_opti_mode() == HPOptimizationMode::OptimizationModePVSurplus;
}

// No configured text means the PV-surplus mode. A valid text clears the remembered bad text, so a
// later bad text is logged again. An unknown text is logged once per distinct value, however often
// this runs.
HPOptimizationMode SGReadyHPController::get_opti_mode() const {
  const std::optional<std::string>& text = _heating_config().optimizationMode;
  if (!text) return HPOptimizationMode::OptimizationModePVSurplus;
  if (auto mode = hp_optimization_mode_from_value(*text)) {
    reported_mode_text_.reset();
    return *mode;
  }
  if (reported_mode_text_ != *text) {
    log.error(Code{kBadConfigCode}, "Heat pump {}: unknown optimizationMode {}; acting as OptimizationModeOff.",
              device.nymea_thing_id, py_repr(*text));
    reported_mode_text_ = *text;
  }
  return HPOptimizationMode::OptimizationModeOff;
}

// Runs at the start of each update; it acts only on an edge, disabling an enabled controller in
// Off mode and enabling a disabled one otherwise.
void SGReadyHPController::handle_enabling() {
  if (get_opti_mode() == HPOptimizationMode::OptimizationModeOff) {
    log.debug("Optimization mode is off, disabling controller after setting default value.");
    if (enabled) disable();
  } else if (!enabled) {
    enable();
  }
}

// Warning 61 is logged on every call without a pricing device, and some paths call this more than
// once per pass.
devices::DynamicElectricityPricing* SGReadyHPController::get_dyn_pricing_thing() const {
  auto* pricing = ems.get_dyn_e_pricing();
  if (pricing == nullptr) log.warning(Code{61}, "No dynamic electricity pricing thing available.");
  return pricing;
}

// ---------------------------------------------------------------------------------------
// Device readings

std::optional<int> SGReadyHPController::reported_level() const {
  if (!device.is_initialized()) return std::nullopt;
  auto mode = device.states().sgReadyMode();
  if (!mode) return std::nullopt;
  return level_of(mode->value);
}

std::optional<double> SGReadyHPController::current_power_reading() const {
  if (!device.is_initialized()) return std::nullopt;
  auto power = device.states().currentPower();
  if (!power) return std::nullopt;
  return power->value;
}

double SGReadyHPController::current_power() const { return current_power_state(device); }

// A limit of 0 is treated the same as no limit.
std::optional<int> SGReadyHPController::active_sg_ready_limit() const {
  const auto& limit = device.lpc_sg_ready_limit;
  if (!limit || *limit == 0) return std::nullopt;
  return limit;
}

// Missing state or an uninitialized device means "1.1". An unknown text logs warning 27 on every
// call, and _max_sg_ready_level calls this each time it is asked.
std::string SGReadyHPController::_sg_ready_version() const {
  if (!device.is_initialized()) return "1.1";
  auto standard = device.states().sgReadyStandard();
  if (!standard) return "1.1";
  if (standard->value == "1.0" || standard->value == "1.1") return standard->value;
  log.warning(Code{27}, "Unknown SG-Ready standard version '{}'. Assuming 1.1.", standard->value);
  return "1.1";
}

// Version 1.0 may go up to kHigh; 1.1 stops at kIncreased.
int SGReadyHPController::_max_sg_ready_level() const { return _sg_ready_version() == "1.0" ? kHigh : kIncreased; }

// ---------------------------------------------------------------------------------------
// Level output

int SGReadyHPController::_sgr_within_max_value(int value) const {
  const int max_level = _max_sg_ready_level();
  if (value > max_level) {
    log.debug("SG-Ready value {} exceeds version {} maximum {}. Clamping.", value, _sg_ready_version(), max_level);
    value = max_level;
  }
  if (auto limit = active_sg_ready_limit(); limit && value > *limit) {
    log.warning(Code{37}, "Value {} exceeds maximum allowed value {}. Clamping to maximum.", value, *limit);
    value = *limit;
  }
  return value;
}

// Only levels present in SG_READY_TABLE are accepted. The device is written only when its reported
// text differs, so repeating a level sends nothing, and a missing sgReadyMode state writes
// nothing.
void SGReadyHPController::exec_sg_ready_action(int value) {
  auto text = sg_ready2nymeaval.find(value);
  if (text == sg_ready2nymeaval.end()) {
    throw TypeError("SG Ready value needs to be one of 1,2,3,4. Provided value: " + std::to_string(value));
  }
  auto mode = device.is_initialized() ? device.states().sgReadyMode() : std::nullopt;
  if (!mode) {
    log.warning(Code{38}, "SG Ready mode not available for this heat pump.");
    return;
  }
  if (mode->value != text->second) device.set_sg_ready_state(text->second);
}

// ---------------------------------------------------------------------------------------
// Contract towards the power flow manager

bool SGReadyHPController::device_can_be_switched_down() {
  auto level = reported_level();
  // The pump may be lowered only when it reports a raised level and has an on-time stamp. Turned
  // high at 1000 s with durationMinAfterTurnOn 600, it may be lowered from 1600 s.
  if (!level || *level <= kStandard || !_turn_high_time) return false;
  return monotonic_now() - *_turn_high_time >= config_value(&HeatingConfiguration::durationMinAfterTurnOn);
}

// Only the wanted PV level changes here; the write happens in the next update, and only the
// PV-surplus mode uses this level.
bool SGReadyHPController::request_switch_off() {
  if (!device_can_be_switched_down()) return false;
  log.info("Turning heat pump to default (SG Ready 2 – switching to default).");
  _desired_pv_sg_ready_level = kStandard;
  return true;
}

// Forces the wanted PV level to standard; dynamic-pricing mode does not read this field.
void SGReadyHPController::set_device_pv_surplus_fault_state() {
  _desired_pv_sg_ready_level = kStandard;
  log.error(Code{99}, "NTP is not connected. Setting heat pump SG-Ready levels to default to avoid overloading the grid.");
}

// The draw above the pump's standard-level mean, offered back to the system while raised. At 2400
// W with meanSgr2 900 W this gives 1500 W; it is 0 when not raised or when a figure is missing.
double SGReadyHPController::available_power_for_system() const {
  auto level = reported_level();
  if (!level || *level <= kStandard) return 0.0;
  auto current = current_power_reading();
  const auto& mean_sgr2 = _heating_config().meanSgr2;
  if (!current || !mean_sgr2) return 0.0;
  return std::max(0.0, *current - *mean_sgr2);
}

// ---------------------------------------------------------------------------------------
// PV-surplus level

double SGReadyHPController::_pv_surplus_threshold_high() const {
  // The kHigh threshold is the smaller of 1.5 × pvSurplusThreshold and 1000 × maxElectricalPower:
  // with 2000 and 2.5 it is min(3000, 2500) = 2500.
  return std::min(1.5 * config_value(&HeatingConfiguration::pvSurplusThreshold),
                  1000 * config_value(&HeatingConfiguration::maxElectricalPower));
}

int SGReadyHPController::_compute_target_level(double power_mean, double power_now) const {
  const int max_total = config_value(&HeatingConfiguration::durationMaxTotal);
  // Daily budget first: once today's high seconds reach durationMaxTotal, nothing above standard
  // is wanted.
  if (_today_high_seconds >= max_total) return kStandard;
  const int actual_level = reported_level().value_or(kStandard);
  // A pump not yet raised is not started when the remaining budget cannot cover a full minimum on
  // time.
  if (actual_level < kIncreased &&
      _today_high_seconds + config_value(&HeatingConfiguration::durationMinAfterTurnOn) >= max_total) {
    return kStandard;
  }
  const double thresh = config_value(&HeatingConfiguration::pvSurplusThreshold);
  // The pump's own standard-level draw counts as available surplus.
  const double raise = _heating_config().meanSgr2.value_or(0.0);
  power_mean += raise;
  power_now += raise;
  // Mean and present power must agree to move the target, and disagreement keeps the present
  // wanted level. With threshold 1500, meanSgr2 500, mean 1200 and now 900, the figures become
  // 1700 and 1400: neither above nor below, so the level stays.
  const bool above = power_mean >= thresh && power_now >= thresh;
  const bool below = power_mean < thresh && power_now < thresh;
  const bool above_high = _max_sg_ready_level() >= kHigh && power_mean >= _pv_surplus_threshold_high() &&
                          power_now >= _pv_surplus_threshold_high();
  if (above_high) return kHigh;
  if (above) return kIncreased;
  if (below) return kStandard;
  return _desired_pv_sg_ready_level;
}

double SGReadyHPController::handle_shiftable_power_request(double power_mean_for_device, double power_now_for_device) {
  // In dynamic-pricing mode the surplus distribution neither moves the level nor claims power.
  if (get_opti_mode() == HPOptimizationMode::OptimizationModeDynamicPricing) return 0.0;
  const double now = monotonic_now();
  const int target = std::min(_compute_target_level(power_mean_for_device, power_now_for_device), _max_sg_ready_level());
  const int prev_level = _desired_pv_sg_ready_level;
  // Moves one level per call, so going from kStandard to kHigh takes two passes.
  if (target > _desired_pv_sg_ready_level) {
    ++_desired_pv_sg_ready_level;
    _sg_ready_level_since = now;
    log.debug("Surplus {:.0f} W → stepping up to SG-Ready {}.", power_mean_for_device, _desired_pv_sg_ready_level);
  } else if (target < _desired_pv_sg_ready_level) {
    // A step down waits until durationMinAfterTurnOn has passed since the last level change.
    if (_sg_ready_level_since &&
        now - *_sg_ready_level_since < config_value(&HeatingConfiguration::durationMinAfterTurnOn)) {
      return 0.0;
    }
    --_desired_pv_sg_ready_level;
    if (_desired_pv_sg_ready_level > kStandard) {
      _sg_ready_level_since = now;
    } else {
      _sg_ready_level_since.reset();
    }
    log.debug("Surplus {:.0f} W → stepping down to SG-Ready {}.", power_mean_for_device, _desired_pv_sg_ready_level);
  }

  // On crossing into a raised level, returns the expected rise in draw, never below 0: meanSgr3
  // 3000 W with 800 W now gives 2200 W.
  if (prev_level < kIncreased && _desired_pv_sg_ready_level >= kIncreased) {
    _turn_high_time = now;
    log.info("Surplus {:.0f} W ≥ threshold {:.0f} W → heat pump high (SG-Ready {}).", power_mean_for_device,
             config_value(&HeatingConfiguration::pvSurplusThreshold), _desired_pv_sg_ready_level);
    auto current = current_power_reading();
    const auto& mean_sgr3 = _heating_config().meanSgr3;
    if (!current || !mean_sgr3) return 0.0;
    return std::max(0.0, *mean_sgr3 - *current);
  }
  if (prev_level >= kIncreased && _desired_pv_sg_ready_level < kIncreased) {
    const bool max_runtime = _today_high_seconds >= config_value(&HeatingConfiguration::durationMaxTotal);
    log.info("{} → heat pump to default (SG-Ready 2).",
             max_runtime ? std::string("Max daily runtime reached")
                         : fmt::format("Surplus {:.0f} W below threshold, min runtime elapsed", power_mean_for_device));
    const auto& mean_sgr2 = _heating_config().meanSgr2;
    auto current = current_power_reading();
    if (!mean_sgr2 || !current) return 0.0;
    // On falling back to standard, returns the expected drop, never above 0, or 0 without the
    // figures.
    return std::min(0.0, *mean_sgr2 - *current);
  }
  return 0.0;
}

// ---------------------------------------------------------------------------------------
// Dynamic-price level

void SGReadyHPController::_on_price_slot_changed(const std::any&, const std::any&) {
  // The signal's sender and value are ignored; nothing happens before the hub is initialized or
  // outside the dynamic-pricing mode.
  if (!ems.initialized) {
    log.debug("EMS not initialized yet, skipping controller update.");
    return;
  }
  if (get_opti_mode() == HPOptimizationMode::OptimizationModeDynamicPricing) _apply_dyn_pricing_level();
}

void SGReadyHPController::_apply_dyn_pricing_level() {
  log.debug("Updating heatpump SG-Ready level based on dynamic pricing...");
  const auto* pricing = get_dyn_pricing_thing();
  if (pricing == nullptr) {
    log.warning(Code{66}, "No dynamic pricing available, skipping update.");
    return;
  }
  const std::optional<bool> under = price_below_threshold(*pricing);
  // An unknown result (no threshold configured) counts as not cheap, so the level goes to standard
  // without the info line.
  if (under.value_or(false)) {
    log.info("Price below threshold: setting SG Ready 3 for 20 minutes.");
    _desired_dyn_sg_ready_level = kIncreased;
    _dyn_sg_ready_reset_at = monotonic_now() + kCheapLevelDuration;
  } else {
    if (under) log.info("Price above threshold: keeping SG Ready 2 (default) for 15 minutes.");
    _desired_dyn_sg_ready_level = kStandard;
    _dyn_sg_ready_reset_at = monotonic_now() + kDearLevelDuration;
  }
}

// Unlike the signal path, a missing pricing device throws here; a missing threshold counts as not
// under.
bool SGReadyHPController::is_under_dyn_pricing_threshold() const {
  const auto* pricing = get_dyn_pricing_thing();
  if (pricing == nullptr) throw AssertionError("No dynamic electricity pricing thing available.");
  return price_below_threshold(*pricing).value_or(false);
}

// Relative mode compares averageDeviation in percent, absolute mode currentTotalCost in ct/kWh,
// both strictly below the threshold. With relative mode, threshold −10 and deviation −15, the
// price counts as cheap.
std::optional<bool> SGReadyHPController::price_below_threshold(const devices::DynamicElectricityPricing& pricing) const {
  const auto& states = pricing.states();
  const std::int64_t deviation = states.averageDeviation().value;
  const double current_price = states.currentTotalCost().value;
  log.debug("Current deviation: {:f} %", static_cast<double>(deviation));
  log.debug("Current price: {:f} ct/kWh", current_price);
  const std::optional<double>& price_threshold = _heating_config().priceThreshold;
  const bool is_relative = config_value(&HeatingConfiguration::relativePriceEnabled);
  log.debug("Price threshold: {} {}", py_str(price_threshold), is_relative ? "%" : "ct/kWh");
  if (!price_threshold) {
    log.error(Code{59}, "Price threshold not found in heating config.");
    return std::nullopt;
  }
  bool is_under = false;
  if (is_relative) {
    is_under = static_cast<double>(deviation) < *price_threshold;
    log.debug("Current deviation {} % is {} threshold {} %.", py_str(deviation), is_under ? "below" : "above",
              py_str(*price_threshold));
  } else {
    is_under = current_price < *price_threshold;
    log.debug("Current price {} ct/kWh is {} threshold {} ct/kWh.", py_str(current_price),
              is_under ? "below" : "above", py_str(*price_threshold));
  }
  return is_under;
}

// ---------------------------------------------------------------------------------------
// Control pass

void SGReadyHPController::update() {
  // Order matters: enabling first, then the runtime credit with the level reported before this
  // pass's write, then the wanted level of the mode; Off mode wants kStandard.
  handle_enabling();
  _accumulate_runtime(monotonic_now());
  int desired_sgr = kStandard;
  if (get_opti_mode() == HPOptimizationMode::OptimizationModeDynamicPricing) {
    // An expired cheap or dear level falls back to standard.
    if (_dyn_sg_ready_reset_at && monotonic_now() >= *_dyn_sg_ready_reset_at) {
      _desired_dyn_sg_ready_level = kStandard;
      _dyn_sg_ready_reset_at.reset();
    }
    desired_sgr = _desired_dyn_sg_ready_level;
  } else if (get_opti_mode() == HPOptimizationMode::OptimizationModePVSurplus) {
    // A wanted PV level below kIncreased clears both on-time stamps, so
    // device_can_be_switched_down stays false until the next rise.
    if (_desired_pv_sg_ready_level < kIncreased) {
      _turn_high_time.reset();
      _sg_ready_level_since.reset();
    }
    desired_sgr = _desired_pv_sg_ready_level;
  }
  // Clamped before the dwell check, so the dwell logic compares the level that would really be
  // written.
  _apply_level_with_min_dwell(_sgr_within_max_value(desired_sgr));
}

void SGReadyHPController::_reset_daily_runtime_if_new_day() {
  const auto today = local_date(ems.clock());
  // The counter restarts on the first pass of each local day.
  if (_last_runtime_date != today) {
    _today_high_seconds = 0.0;
    _last_runtime_date = today;
  }
}

void SGReadyHPController::_accumulate_runtime(double now) {
  _reset_daily_runtime_if_new_day();
  const double elapsed_s = now - _last_update_ts;
  _last_update_ts = now;
  // The whole interval since the previous call is credited by the level reported now: passes 10 s
  // apart at kIncreased add 10 s even if the level changed in between.
  if (auto level = reported_level(); level && *level >= kIncreased) _today_high_seconds += elapsed_s;
}

void SGReadyHPController::_apply_level_with_min_dwell(int desired) {
  const double now = monotonic_now();
  const auto reported = reported_level();
  // Without a reported level, the dwell cannot be judged and nothing is written.
  if (!reported) {
    log.warning(Code{39}, "SG Ready mode not available for this heat pump. Cannot enforce minimum dwell time.");
    return;
  }
  const int current = *reported;
  if (desired == current) return;
  const int min_dwell = config_value(&HeatingConfiguration::durationMinDwell);
  const auto limit = active_sg_ready_limit();
  // A running level above the grid limit is written down at once, whatever the dwell.
  if (limit && current > *limit) {
    // The grid operator's limit is lower than the running level: no dwell holds it up.
    log.debug("SG-Ready {} is above the limit {}: writing SG-Ready {} at once.", current, *limit, desired);
  } else if (current == kStandard) {
    // From standard, only a return to the level just left is held back. Having left kIncreased at
    // 1000 s with a dwell of 300 s, kIncreased is refused at 1200 s and allowed at 1300 s.
    if (_level_before_current == desired && _sg_ready_entered_at && now - *_sg_ready_entered_at < min_dwell) {
      log.debug("can't leave SGR≥2 before minimum dwell time {} has elapsed. .", min_dwell);
      return;
    }
  } else if (current >= kIncreased && desired >= kIncreased) {
    // Moves between 3 and 4 are made at once.
  } else if (_sg_ready_entered_at && now - *_sg_ready_entered_at < min_dwell) {
    log.debug("can't leave SGR {} before minimum dwell time {} has elapsed. .", current, min_dwell);
    return;
  }
  _sg_ready_entered_at = now;
  // kHigh is remembered as kIncreased, so after leaving kHigh a quick return to kIncreased is also
  // held back.
  _level_before_current = current <= kIncreased ? current : kIncreased;
  exec_sg_ready_action(desired);
}

// ---------------------------------------------------------------------------------------
// PVSurplusHPController

PVSurplusHPController::PVSurplusHPController(devices::BaseDevice& device_, EMS& ems_)
    : HPController(device_, ems_, controller_class_name) {}

// Adds nothing to the base clean-up.
void PVSurplusHPController::cleanup() { HPController::cleanup(); }

void PVSurplusHPController::set_device_pv_surplus_fault_state() {
  // The device is told there is no surplus until the next surplus request overwrites the figure.
  _pv_surplus = kNoSurplusFigure;
  log.error(Code{98}, "NTP is not connected. Setting heat pump PV surplus to {} W to avoid overloading the grid.",
            py_str(kNoSurplusFigure));
}

double PVSurplusHPController::current_power() const { return current_power_state(device); }

// Only the present figure is kept and passed to the device on the next update; returning 0 claims
// no change of draw.
double PVSurplusHPController::handle_shiftable_power_request(double /*power_mean_for_device*/,
                                                            double power_now_for_device) {
  _pv_surplus = power_now_for_device;
  return 0.0;
}

void PVSurplusHPController::update() {
  log.debug("PV Surplus heatpump controller for {} {} updating...", device.class_name(), device.nymea_thing_id);
  // The surplus is written on every pass; the LPC settings below apply only to a
  // "limitableconsumer" device.
  device.set_actual_pv_surplus(_pv_surplus);
  if (!device.has_interface("limitableconsumer")) return;
  const bool heatpump_cls_setting = config_value(&HeatingConfiguration::controllableLocalSystem);
  device.set_controllable_local_system(heatpump_cls_setting);
  // With an LPC heating limit, LPC is activated and the limit written; without one, LPC is
  // switched off on each pass.
  if (const auto& limit = device.lpc_heating_power_limit) {
    log.debug("Setting powerlimit to max allowed value {} due to LPC.", py_str(*limit));
    device.set_activate_lpc(true);
    device.set_power_limit_consumer(*limit);
  } else {
    device.set_activate_lpc(false);
  }
}

}  // namespace sorvex::controllers
