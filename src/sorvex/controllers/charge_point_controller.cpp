/*
 * Drives one charge point for an energy management system. Each update pass decodes the configured
 * charging mode, works out a charging current for that mode, and sets the charger's power switch,
 * current set-point and phase count. update() runs a fixed chain: apply the grid cap, handle
 * plug-in for the mode, create a session, compute the current, handle low current, handle phase
 * switching, check for session start, end and full car, then send the set-point. One
 * ChargingSession and flags such as paused_for_grid_limit_ and started_phase_switching_hysteresis
 * carry decisions from pass to pass. The PV-surplus distributor sets surplus_desired_phase_count
 * and power_device_surplus, and the PV modes turn these into a current.
 */
#include "sorvex/controllers/charge_point_controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <regex>

#include "sorvex/bounded_json.h"
#include "sorvex/devices/car.h"
#include "sorvex/devices/dyn_electricity_pricing.h"
#include "sorvex/ems.h"
#include "sorvex/errors.h"
#include "sorvex/py_format.h"

namespace sorvex::controllers {

using Json = nlohmann::ordered_json;

namespace {

// Tolerance within which a computed current counts as no current, A.
constexpr double kZeroCurrentTolerance = 1e-6;
// How long a plugged, running car may draw no current before it counts as full, s.
constexpr double kCarFullWait = 120.0;

// std::nearbyint follows the current floating-point rounding mode, round-to-nearest-even by
// default, so 2.5 gives 2 and 3.5 gives 4.
std::int64_t round_half_even(double v) { return static_cast<std::int64_t>(std::nearbyint(v)); }

// Runs inside the constructor's base initialiser, so a device that is not a ChargePoint is refused
// before the base class ever holds it. The device is returned unchanged.
devices::BaseDevice& checked_charge_point(devices::BaseDevice& device) {
  if (dynamic_cast<devices::ChargePoint*>(&device) == nullptr) {
    throw TypeError("Charge point device is not of class ChargePoint.");
  }
  return device;
}

// The phase count a charger reports, at least 1 (a charger may report 0 while idle).
int reported_phase_count(const devices::ChargePoint& cp) {
  return static_cast<int>(std::max<std::int64_t>(1, cp.states().phaseCount().value));
}

// Rounds to 2 decimal places, a value exactly halfway going to the even neighbour: the
// decimal text of the binary value decides, as for prices shown to the user.
double round_price(double v) {
  // Example: 0.126 prints as "0.13" and reads back as the double nearest to 0.13, not an exact
  // decimal.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return std::strtod(buf, nullptr);
}

// Only the modes that follow the current PV surplus or price. PV_OPTIMIZED follows a planned
// schedule, so it is not in this set.
bool is_pv_mode(EvChargingMode mode) {
  return mode == EvChargingMode::PV_EXCESS || mode == EvChargingMode::SIMPLE_PV_EXCESS ||
         mode == EvChargingMode::DYN_PRICING;
}

std::string options_text(const std::array<int, 3>& o) { return fmt::format("[{}, {}, {}]", o[0], o[1], o[2]); }

// A time of day written "%H:%M" (hour 0-23, minute 0-59, one or two digits each, nothing
// else), in minutes; none when the text does not have that form.
std::optional<int> parse_hour_minute(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  // Compiled once. regex_match must cover the whole text, so "24:00" and "7:60" are refused and
  // "7:5" is accepted. Example: "07:30" gives 7*60+30 = 450.
  static const std::regex form("(2[0-3]|[01][0-9]|[0-9]):([0-5][0-9]|[0-9])");
  std::smatch m;
  const std::string text = value.get<std::string>();
  if (!std::regex_match(text, m, form)) return std::nullopt;
  return std::stoi(m[1].str()) * 60 + std::stoi(m[2].str());
}

// The weekday name of a local date ("monday").
const char* weekday_name(const DateTime& dt) {
  static const char* const names[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
  // c_encoding() numbers Sunday as 0, which matches the order of names. The date fields are passed
  // in as they stand.
  const std::chrono::year_month_day ymd{std::chrono::year{dt.year}, std::chrono::month{static_cast<unsigned>(dt.month)},
                                        std::chrono::day{static_cast<unsigned>(dt.day)}};
  return names[std::chrono::weekday{std::chrono::sys_days{ymd}}.c_encoding()];
}

std::string lower(std::string text) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127. Only letters of the
  // current C locale change case.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A window bound as the warnings show it: the text, "" when absent, else Python's str().
std::string bound_text(const Json& window, const char* key) {
  auto it = window.find(key);
  return it == window.end() ? std::string() : py_str(*it);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Modes

const char* name(EvChargingMode mode) {
  // Covers every enumerator. A value that matches no case, for example a digit cast in by
  // decode_opti_mode, falls through to "?".
  switch (mode) {
    case EvChargingMode::UNSET: return "UNSET";
    case EvChargingMode::NO_OPTIMIZATION: return "NO_OPTIMIZATION";
    case EvChargingMode::PV_OPTIMIZED: return "PV_OPTIMIZED";
    case EvChargingMode::PV_EXCESS: return "PV_EXCESS";
    case EvChargingMode::SIMPLE_PV_EXCESS: return "SIMPLE_PV_EXCESS";
    case EvChargingMode::DYN_PRICING: return "DYN_PRICING";
    case EvChargingMode::SCHEDULED: return "SCHEDULED";
  }
  return "?";
}

std::string qualified_name(EvChargingMode mode) { return std::string("EvChargingMode.") + name(mode); }

// Reads the code as decimal digits: the first digit is the mode, and a four-digit code adds three
// option digits. Example: 1021 gives mode 1 and options [0, 2, 1]. 3 gives mode 3 and no options.
// 12 is refused for having two digits. A four-digit code never starts with 0, because
// std::to_string writes no leading zeros.
OptiModeCode decode_opti_mode(std::int64_t code) {
  const std::string text = std::to_string(code);
  const auto refuse = [&](const std::string& reason) {
    return ValueError("Invalid optimizationMode " + text + ": " + reason + ".");
  };
  if (code < 0) throw refuse("a mode code is not negative");
  // Zero is the one-digit text "0", so it passes here as mode 0.
  if (text.size() != 1 && text.size() != 4) throw refuse("a mode code has one or four digits");
  const int mode = text[0] - '0';
  if (mode > 5 && mode != 9) throw refuse(fmt::format("its first digit {} names no charging mode", mode));
  OptiModeCode out;
  // The digit is cast straight to the enum's underlying value.
  out.mode = static_cast<EvChargingMode>(mode);
  if (text.size() == 4) {
    const std::array<int, 3> options{text[1] - '0', text[2] - '0', text[3] - '0'};
    // Only the first option digit is range-checked. The other two may be any digit from 0 to 9.
    if (options[0] > 2) {
      throw refuse(fmt::format("its first option digit {} is none of 0 (minimum current), 1 and 2 (pause)",
                               options[0]));
    }
    out.options = options;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Construction and state

CPController::CPController(devices::BaseDevice& device, EMS& ems, configurations::ChargingConfiguration config)
    : ControllerOf(checked_charge_point(device), ems, controller_class_name), charging_config(std::move(config)) {
  // Starts switched off, and decodes the mode once so that opti_mode is set before the first
  // update pass.
  enabled = false;
  evaluate_opti_mode();
}

void CPController::_update_config() {
  // Read again on every pass, so a change to the configuration takes effect on the next update.
  duration_min_after_turn_on = ems.veltrano_config().value_or_default(
      charging_config, &configurations::ChargingConfiguration::durationMinAfterTurnOn);
}

void CPController::set_schedule(Schedule new_schedule) {
  BaseController::set_schedule(std::move(new_schedule));
  // A schedule whose context asks for no energy disables the controller, finishing any session,
  // before the mode is decoded again.
  if (const Context* ctx = context(); ctx != nullptr && ctx->req_energy == 0) disable();
  evaluate_opti_mode();
}

// On a refused code the controller disables itself, drops the session, falls back to UNSET and
// sets opti_mode_refused_, which makes update() stop right after the grid cap. On an accepted
// code, a change of mode drops a completed session and zeroes the surplus phase count, so the
// surplus distribution starts over for the new mode.
void CPController::evaluate_opti_mode() {
  const std::optional<int>& code = charging_config.optimizationMode;
  log.debug("Optimization mode string: {}", code ? std::to_string(*code) : std::string("None"));
  OptiModeCode decoded;
  try {
    // A code nymea sent as null or of the wrong kind is refused like an unknown one.
    if (!code) throw ValueError("Invalid optimizationMode None: it holds no value.");
    decoded = decode_opti_mode(*code);
  } catch (const ValueError& e) {
    // Logs once for each distinct refused value, absence included. Later passes with the same
    // refused code stay silent.
    if (!reported_refused_code_ || *reported_refused_code_ != code) {
      log.error(Code{111}, "{} Charging stays off until a valid code is configured.", e.what());
      reported_refused_code_ = code;
    }
    disable();
    charging_session.reset();
    // The surplus phase count is zeroed only when leaving a decoded mode. Repeated refusals leave
    // it as it is.
    if (opti_mode != value(EvChargingMode::UNSET)) device.surplus_desired_phase_count = 0;
    opti_mode = value(EvChargingMode::UNSET);
    opti_mode_refused_ = true;
    return;
  }
  opti_mode_refused_ = false;
  reported_refused_code_.reset();
  if (value(decoded.mode) != opti_mode) {
    if (charging_session && charging_session->state == ChargingState::SUCCESS) {
      log.info("Charge mode changed. Resetting completed charging session.");
      charging_session.reset();
    }
    if (decoded.mode == EvChargingMode::UNSET) {
      log.info("Charge mode changed to UNSET. Disabling charge point controller and clearing charging session.");
      disable();
      charging_session.reset();
    }
    device.surplus_desired_phase_count = 0;
  }
  opti_mode = value(decoded.mode);
  log.debug("Optimization mode: {}", qualified_name(decoded.mode));
  // A one-digit code keeps the options of the previous code.
  if (decoded.options) {
    opti_options = *decoded.options;
    log.debug("Options: {}", options_text(opti_options));
  }
}

void CPController::cleanup() {
  // The base cleanup runs first. disable() then finishes the session and switches the charger off.
  BaseController::cleanup();
  disable();
}

void CPController::disable() { disable(true); }

// With finish_session false the session stays open, so the caller can set it to PENDING or SUCCESS
// afterwards. Without a device manager, only the power command is skipped: the base disable and
// the clearing of the grid pause still take effect.
void CPController::disable(bool finish_session) {
  BaseController::disable();
  if (charging_session && finish_session) charging_session->finish();
  paused_for_grid_limit_ = false;  // the charger is off now; a later start checks the cap anew
  if (device.device_manager == nullptr) {
    log.warning(Code{110}, "Failed to set charge point power to False while disabling controller");
    return;
  }
  device.set_power(false);
}

// Null when there is no schedule or the schedule has no context. The pointer is writable, and the
// mode handlers set req_energy through it.
Context* CPController::context() const { return schedule && schedule->context ? schedule->context.get() : nullptr; }

// ---------------------------------------------------------------------------------------
// Current limits and set-point

std::int64_t CPController::min_cp_curr() const {
  // The larger of the car's minimum current and the lower end of the charger's current range.
  // Example: charger 6 A, car 8 A gives 8 A. Without a car it logs a warning on every call.
  const std::int64_t cp_min = device.states().maxChargingCurrent().minValue;
  if (device.assigned_car != nullptr) {
    return std::max(device.assigned_car->states().minChargingCurrent().value, cp_min);
  }
  log.warning(Code{79}, "Wallbox has no car assigned.");
  return cp_min;
}

// Until the charger reports the commanded count, the larger of the two counts is used, so the
// per-phase cap is never the higher one. Example: commanded 3 with 1 reported gives 3. Once 3 is
// reported the command is forgotten.
int CPController::phase_count_in_effect() const {
  const int reported = reported_phase_count(device);
  if (commanded_phase_count_) {
    if (*commanded_phase_count_ == reported) {
      commanded_phase_count_.reset();  // the charger has taken the command over
    } else {
      return std::max(reported, *commanded_phase_count_);
    }
  }
  return reported;
}

std::int64_t CPController::max_cp_curr() const { return max_cp_curr_at(phase_count_in_effect()); }

// The charger's maximum current, lowered by the local power limit spread over the phases at
// NOMINAL_VOLTAGE. Example: a limit of 3×NOMINAL_VOLTAGE×10 W on 3 phases gives 10 A. A negative
// limit yields a negative cap.
std::int64_t CPController::max_cp_curr_at(int phases) const {
  std::int64_t result = device.states().maxChargingCurrent().maxValue;
  if (device.lpc_charging_power_limit) {
    const double per_phase = *device.lpc_charging_power_limit / NOMINAL_VOLTAGE / std::max(1, phases);
    // Truncated toward zero; a limit that is no number allows nothing, an infinite one all.
    std::int64_t cap = 0;
    if (std::isinf(per_phase)) {
      cap = per_phase > 0 ? result : 0;
    } else if (!std::isnan(per_phase)) {
      // The clamp keeps the conversion to an integer defined for very large quotients.
      cap = static_cast<std::int64_t>(std::clamp(std::trunc(per_phase), -1e9, 1e9));
    }
    result = std::min(result, cap);
    log.debug("Limiting max charge point current to {} A due to local power limit.", result);
  }
  return result;
}

double CPController::current_power() const {
  const auto state = device.states().currentPower();
  return state ? state->value : 0.0;
}

double CPController::max_power() const {
  // Uses the phase count the charger reports, at least 1, and not a commanded count that is still
  // pending.
  return static_cast<double>(max_cp_curr()) * NOMINAL_VOLTAGE * reported_phase_count(device);
}

double CPController::min_power() const {
  return static_cast<double>(min_cp_curr()) * NOMINAL_VOLTAGE * reported_phase_count(device);
}

void CPController::command_phase_count(int count) {
  device.set_desired_phase_count(count);
  // Remember only what went out: the setter refuses other counts and chargers without the state.
  if ((count == 1 || count == 3) && device.states().desiredPhaseCount()) commanded_phase_count_ = count;
}

// Warns and switches off on the first call. Later calls only send "off" again when the charger
// reports power on, so the warning appears once per pause. The flag is cleared by
// exec_set_curr_action, by disable(), and by apply_grid_limit while disabled.
void CPController::pause_for_grid_limit(std::int64_t cap, std::int64_t minimum) {
  if (!paused_for_grid_limit_) {
    log.warning(Code{112},
                "Maximum charge point current of {} A under the local power limit is below the minimum charging "
                "current of {} A. Pausing charging.",
                cap, minimum);
    paused_for_grid_limit_ = true;
    device.set_power(false);
  } else if (device.states().power().value) {
    device.set_power(false);
  }
}

// Clamps the requested current to the range [minimum, maximum] and sends it only when it differs
// from the present set-point by at least current_precision. Example: minimum 6 A, maximum 16 A,
// request 20 A gives 16 A, and nothing is sent if 16 A is already set. The value sent is rounded
// half to even.
void CPController::exec_set_curr_action(schedule::Number value) {
  const std::int64_t minimum = min_cp_curr();
  const std::int64_t maximum = max_cp_curr();
  // When the grid cap is below the minimum, no set-point can be valid, so charging pauses instead.
  if (maximum < minimum) {
    pause_for_grid_limit(maximum, minimum);
    return;
  }
  if (value.value < static_cast<double>(minimum)) {
    log.warning(Code{46}, "{} A is too small. Using minimum value {}", value, minimum);
    value = schedule::Number(minimum);
  }
  if (value.value > static_cast<double>(maximum)) {
    log.warning(Code{47}, "{} A is too high. Using maximum value {}", value, maximum);
    value = schedule::Number(maximum);
  }
  const std::int64_t present = device.states().maxChargingCurrent().value;
  if (std::abs(static_cast<double>(present) - value.value) >= current_precision) {
    log.debug("Current value of charging current: {} A.", present);
    log.debug("New value of charging current: {} A.", value);
    device.set_max_curr(round_half_even(value.value));
  }
  // The cap allows the minimum again. The charger is switched back on only for an enabled
  // controller.
  if (paused_for_grid_limit_) {
    paused_for_grid_limit_ = false;
    if (enabled) {
      log.info("Local power limit allows the minimum charging current again. Resuming charging.");
      device.set_power(true);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Weekly charging windows

Json CPController::_parse_charging_schedule() const {
  // Returns an empty array for text that is missing, unparsable or of the wrong shape, and callers
  // read an empty array as "no window today".
  const std::string text = charging_config.chargingSchedule.value_or("");
  if (text.empty()) {
    log.warning(Code{80}, "No chargingSchedule found in charging config.");
    return Json::array();
  }
  Json parsed;
  try {
    // A text of nymea's reply: no more than nymea may send as JSON itself.
    parsed = parse_bounded(text, kNymeaReplyLimits);
  } catch (const ValueError& e) {
    log.warning(Code{82}, "Failed to parse chargingSchedule JSON: {}", e.what());
    return Json::array();
  }
  // Exactly seven entries are required, but entries are matched by their "day" field, not by
  // position, so their order is not checked.
  if (!parsed.is_array() || parsed.size() != 7) {
    log.warning(Code{81}, "Invalid chargingSchedule: must be a JSON array with 7 entries.");
    return Json::array();
  }
  return parsed;
}

// Parses the configuration text again on each call. A window is half-open in seconds: for
// 08:00-10:30, 10:29:59.5 is inside and 10:30:00 is outside. Several entries may name the same
// day, and the first valid one that covers the present time returns true.
bool CPController::_is_in_schedule_window() const {
  const Json windows = _parse_charging_schedule();
  if (windows.empty()) return false;
  const DateTime local = DateTime::from_timestamp(now());
  const std::string today = weekday_name(local);
  const double time_of_day = local.hour * 3600.0 + local.minute * 60.0 + local.second + local.microsecond / 1e6;
  for (const Json& window : windows) {
    if (!window.is_object() || !window.contains("day") || !window["day"].is_string()) {
      log.warning(Code{85}, "Skipping chargingSchedule entry without a text \"day\": {}", py_json_dumps(window));
      continue;
    }
    // Day names are compared without regard to case.
    const std::string day = lower(window["day"].get<std::string>());
    if (day != today) continue;
    const std::string start_text = bound_text(window, "startTime");
    const std::string end_text = bound_text(window, "endTime");
    const auto start = parse_hour_minute(window.value("startTime", Json()));
    const auto end = parse_hour_minute(window.value("endTime", Json()));
    if (!start || !end) {
      log.warning(Code{83}, "Invalid time format in schedule entry for {}: startTime={}, endTime={}", day, start_text,
                  end_text);
      continue;
    }
    // Compares the raw JSON strings, so only "00:00" twice counts as an empty day. "0:0" twice
    // parses to 0 and 0 and is refused below with warning 84.
    if (window["startTime"] == "00:00" && window["endTime"] == "00:00") {
      log.debug("No charging window configured for {} (startTime=00:00, endTime=00:00)", day);
      continue;
    }
    // Equal start and end are refused as well, not read as an empty window.
    if (*start >= *end) {
      log.warning(Code{84},
                  "Invalid schedule entry for {}: startTime ({}) must be before endTime ({}). Midnight-crossing "
                  "windows are not supported.",
                  day, start_text, end_text);
      continue;
    }
    // Start and end are in minutes, so they are multiplied by 60 to compare with the time of day
    // in seconds.
    if (*start * 60.0 <= time_of_day && time_of_day < *end * 60.0) return true;
  }
  return false;
}

schedule::Number CPController::_handle_scheduled_mode_vals() const {
  if (_is_in_schedule_window()) {
    log.debug("Within schedule window - allowing charging");
    // Inside a window the full cap is requested. Outside, 0 A sends the session to pending or ends
    // it further down the chain.
    return schedule::Number(max_cp_curr());
  }
  log.debug("Outside schedule window - stopping charging");
  return schedule::Number(0);
}

void CPController::_handle_scheduled_mode() {
  // Acts only for a disabled controller with no completed session and a car plugged in.
  if (enabled) return;
  if (charging_session && charging_session->state == ChargingState::SUCCESS) return;
  if (!device.states().pluggedIn().value) return;
  log.debug("Scheduled mode: Car plugged in");
  // Asking for 1 unit of energy makes update() create a session. A PENDING session is kept so that
  // a paused charge resumes, and any other session is dropped so that a new one is made.
  if (Context* ctx = context()) ctx->req_energy = 1;
  if (charging_session && charging_session->state != ChargingState::PENDING) charging_session.reset();
}

// ---------------------------------------------------------------------------------------
// Session lifecycle

void CPController::_create_charging_session() {
  // At most one session exists at a time. An existing one is kept untouched.
  if (charging_session) return;
  const Context* ctx = context();
  if (device.assigned_car == nullptr || ctx == nullptr) {
    throw AssertionError("A charging session needs an assigned car and a schedule with a context");
  }
  log.info("Creating charging session...");
  // Only PV_OPTIMIZED passes the planned energy. Every other mode passes infinity as the requested
  // energy.
  const double req_energy =
      get_opti_mode() == EvChargingMode::PV_OPTIMIZED ? ctx->req_energy : std::numeric_limits<double>::infinity();
  charging_session = std::make_unique<ChargingSession>(*device.assigned_car, device, ctx->uuid, req_energy,
                                                       ctx->target_time, ems.clock());
}

// A configured ONE or THREE is used as it is. In PV_OPTIMIZED and SIMPLE_PV_EXCESS, AUTO becomes
// ONE and any other value passes through. All other modes start at the highest phase count the
// charger offers.
int CPController::start_phase_count() const {
  const int desired = ems.veltrano_config().value_or_default(
      charging_config, &configurations::ChargingConfiguration::desiredPhaseCount);
  if (desired == value(DesiredPhaseCount::ONE) || desired == value(DesiredPhaseCount::THREE)) return desired;
  const auto mode = get_opti_mode();
  if (mode == EvChargingMode::PV_OPTIMIZED || mode == EvChargingMode::SIMPLE_PV_EXCESS) {
    return desired == value(DesiredPhaseCount::AUTO) ? value(DesiredPhaseCount::ONE) : desired;
  }
  return static_cast<int>(device.states().phaseCount().maxValue);
}

// Acts only for a disabled controller, a plugged car, a context asking for energy and a session
// that is PENDING or INITIALIZED. A current of about zero holds the session in PENDING with the
// charger off. A positive current commands the start phase count, starts the session, caps the
// set-point, switches on and enables the controller.
void CPController::_handle_start_of_charging_session(double curr_val) {
  const Context* ctx = context();
  if (enabled || !device.states().pluggedIn().value || ctx == nullptr || !(ctx->req_energy > 0) ||
      !charging_session) {
    return;
  }
  ChargingSession& session = *charging_session;
  if (session.state != ChargingState::PENDING && session.state != ChargingState::INITIALIZED) return;
  if (std::abs(curr_val) <= kZeroCurrentTolerance) {
    if (session.state == ChargingState::INITIALIZED) session.state = ChargingState::PENDING;
    // A charger switched on for the next plug-in must not charge without a current.
    if (device.states().power().value) {
      log.info("No charging current for the plugged car. Switching the charger off.");
      device.set_power(false);
    }
    return;
  }
  // A negative current or NaN starts nothing.
  if (!(curr_val > 0)) return;
  if (session.state == ChargingState::PENDING) session.state = ChargingState::RUNNING;
  if (device.has_interface("phaseswitching")) {
    // Commanding first records the count, so max_cp_curr() below already caps for it through
    // phase_count_in_effect().
    const int count = start_phase_count();
    command_phase_count(count);
    log.debug("Set desired phase count to {}.", count);
  }
  log.info("Charging started. Enabling controller");
  session.start();
  const std::int64_t cap = max_cp_curr();
  const std::int64_t minimum = min_cp_curr();
  if (cap < minimum) {
    pause_for_grid_limit(cap, minimum);
  } else {
    // The set-point is only lowered here. exec_set_curr_action sets the exact value later in the
    // same pass.
    if (device.states().maxChargingCurrent().value > cap) device.set_max_curr(cap);
    device.set_power(true);
  }
  // Enabled even when paused for the grid cap, so exec_set_curr_action can resume charging once
  // the cap rises.
  enable();
}

void CPController::_handle_end_of_charging_session(double curr_val) {
  // Reacts only to exactly 0 A while enabled with a session.
  if (curr_val != 0 || !enabled || !charging_session) return;
  ChargingSession& session = *charging_session;
  if (session.target_level_reached()) {
    log.info("Schedule finished. Disabling controller");
    disable();
    return;
  }
  log.warning(Code{44}, "Schedule finished. But target not reached.");
  // If the target is not reached, the PV modes stop without finishing the session. Option 2 leaves
  // it PENDING to resume, options 0 and 1 mark it SUCCESS, and other options leave its state as it
  // is. SCHEDULED waits in PENDING for the next window. All other modes finish it.
  switch (get_opti_mode()) {
    case EvChargingMode::PV_EXCESS:
    case EvChargingMode::SIMPLE_PV_EXCESS:
    case EvChargingMode::DYN_PRICING: {
      disable(false);
      const int option = get_opti_mode_opts();
      if (option == 2) {
        session.state = ChargingState::PENDING;
      } else if (option == 0 || option == 1) {
        session.state = ChargingState::SUCCESS;
      }
      break;
    }
    case EvChargingMode::SCHEDULED:
      disable(false);
      session.state = ChargingState::PENDING;
      break;
    default:
      disable();
      break;
  }
}

// Applies to an enabled SCHEDULED, NO_OPTIMIZATION or DYN_PRICING controller whose plugged car
// draws nothing while its session is RUNNING and no grid pause holds it. Any pass that does not
// meet these conditions restarts the wait. Example: idle first seen at t=1000 s, still waiting at
// 1119 s, session finished at 1120 s.
void CPController::_handle_car_full() {
  const auto mode = get_opti_mode();
  const auto& states = device.states();
  const bool applies = enabled &&
                       (mode == EvChargingMode::SCHEDULED || mode == EvChargingMode::NO_OPTIMIZATION ||
                        mode == EvChargingMode::DYN_PRICING) &&
                       !states.charging().value && states.pluggedIn().value && charging_session &&
                       charging_session->state == ChargingState::RUNNING && !paused_for_grid_limit_;
  if (!applies) {
    _start_time_stop_charging.reset();
    return;
  }
  const double now_mono = monotonic_now();
  if (!_start_time_stop_charging) {
    _start_time_stop_charging = now_mono;
    return;
  }
  if (*_start_time_stop_charging + kCarFullWait <= now_mono) {
    log.info("Car is full before target time. Marking charging session as SUCCESS.");
    // The timer is kept, so this check and log repeat on every pass until a car is assigned.
    if (device.assigned_car == nullptr) {
      log.error(Code{83}, "Cannot set initial battery energy: no car assigned to device.");
      return;
    }
    // 100 × 0.01 is 1, so this stores the car's capacity value.
    charging_session->initial_battery_energy = 100 * device.assigned_car->states().capacity().value * 0.01;
    disable(true);
    _start_time_stop_charging.reset();
    return;
  }
  log.debug("Car is not charging but plugged in. Waiting {} seconds to change to SUCCESS.",
            py_str(*_start_time_stop_charging + kCarFullWait - now_mono));
}

// On unplug, an enabled controller is disabled, which finishes the session, and a completed
// session is dropped. In the listed modes, if a session that is not PENDING remains and the
// charger is off, the charger is switched on at the cap, so that plugging in again starts charging
// at the charger.
void CPController::_handle_car_unplugged() {
  const auto& states = device.states();
  if (states.pluggedIn().value) return;
  log.debug("Car is unplugged...");
  if (enabled) {
    if (charging_session && charging_session->target_level_reached()) {
      log.info("Schedule finished. Disabling controller");
    } else {
      log.warning(Code{45}, "Schedule finished. But target not reached.");
    }
    disable();
  }
  if (charging_session && charging_session->state == ChargingState::SUCCESS) charging_session.reset();
  const auto mode = get_opti_mode();
  const bool re_enabling_mode = mode == EvChargingMode::SIMPLE_PV_EXCESS || mode == EvChargingMode::DYN_PRICING ||
                                mode == EvChargingMode::NO_OPTIMIZATION || mode == EvChargingMode::SCHEDULED;
  if (!re_enabling_mode || !charging_session || states.power().value ||
      charging_session->state == ChargingState::PENDING) {
    return;
  }
  const std::int64_t cap = max_cp_curr();
  // Switching on at a cap below the car's minimum would break the grid limit, so the charger stays
  // off.
  if (cap < min_cp_curr()) {
    log.debug("Charger stays off: the local power limit does not allow the minimum charging current.");
    return;
  }
  log.info("Car was unplugged and controller was disabled.");
  log.info("Re-enabling charger to allow automatic start of charging when car is plugged in again");
  device.set_max_curr(cap);
  device.set_power(true);
}


// ---------------------------------------------------------------------------------------
// The charge point in the PV-surplus distribution

void CPController::set_device_pv_surplus_fault_state() {
  // Drops the surplus granted to this charge point, so the PV modes compute no surplus current
  // from it.
  power_device_surplus = 0;
  log.error(Code{97}, "NTP is not connected. Setting charge point pv surplus power to 0 W to avoid overloading the grid.");
}

// Always holds a value here: true for PV_OPTIMIZED and for the three PV modes.
std::optional<bool> CPController::is_optimization_enabled() const {
  const auto mode = get_opti_mode();
  return mode == EvChargingMode::PV_OPTIMIZED || is_pv_mode(mode);
}

bool CPController::is_pv_optimization_enabled() const { return is_pv_mode(get_opti_mode()); }

// With option 0, the power needed for the minimum current is reserved and only the rest is
// offered. Example: minimum 6 A on 1 phase leaves power − 6×NOMINAL_VOLTAGE W, or 0 below that.
// Other options offer all present power.
double CPController::available_power_for_system() const {
  const double power = current_power();
  if (get_opti_mode_opts() == 0) {
    const double power_min = static_cast<double>(min_cp_curr()) * NOMINAL_VOLTAGE * reported_phase_count(device);
    return power < power_min ? 0.0 : power - power_min;
  }
  return power;
}

// At phase count 0 the charge point holds no surplus and passes the whole delta on. On the first
// pass after a switch from zero surplus, the surplus is seeded with the minimum-current power of
// the new count and nothing is consumed. Later passes use the base accumulation.
double CPController::accumulate_power_delta(double control_output_power_delta, double power_now_to_steal) {
  const int phases = device.surplus_desired_phase_count;
  if (phases == 0) {
    power_device_surplus = 0;
    return control_output_power_delta;
  }
  if (power_device_surplus == 0) {
    power_device_surplus = static_cast<double>(min_cp_curr()) * NOMINAL_VOLTAGE * phases;
    return 0;
  }
  return BaseController::accumulate_power_delta(control_output_power_delta, power_now_to_steal);
}

bool CPController::request_switch_off() {
  if (!device_can_be_switched_down()) return false;
  // The change in power that _switch_phase returns is discarded here.
  _switch_phase(0, schedule::Number(0));
  return true;
}

double CPController::handle_shiftable_power_request(double power_mean_for_device, double power_now_for_device) {
  // An unplugged charge point drops its surplus and phase count and asks for no change.
  if (!device.states().pluggedIn().value) {
    power_device_surplus = 0.0;
    device.surplus_desired_phase_count = 0;
    return 0.0;
  }
  // While switched up and not yet allowed to switch down, the phase state is held and no change is
  // asked for.
  if (device.surplus_desired_phase_count != 0 && !device_can_be_switched_down()) return 0.0;
  const int desired = ems.veltrano_config().value_or_default(
      charging_config, &configurations::ChargingConfiguration::desiredPhaseCount);
  if (desired != value(DesiredPhaseCount::AUTO)) {
    return _evaluate_fixed_phase_switch(power_mean_for_device, power_now_for_device, desired);
  }
  return _evaluate_auto_phase_switch(power_mean_for_device, power_now_for_device);
}

// ---------------------------------------------------------------------------------------
// Phase choice and hardware phase switch

double CPController::_switch_phase(int new_phase, schedule::Number surplus_mean) {
  device.surplus_desired_phase_count = new_phase;
  last_switch_time = monotonic_now();
  const double new_min_power = static_cast<double>(new_phase) * NOMINAL_VOLTAGE * static_cast<double>(min_cp_curr());
  const double changed_power_impact = new_min_power - current_power();
  power_device_surplus = new_min_power;
  log.info("Switched to {} phases due to surplus power of {} W.", new_phase, surplus_mean);
  return changed_power_impact;
}

double CPController::_evaluate_fixed_phase_switch(double power_mean_for_device, double power_now_for_device,
                                                  int desired_phase_count) {
  const int present = device.surplus_desired_phase_count;
  // With option 0 the charge point always runs at the configured count, whatever the surplus.
  if (get_opti_mode_opts() == 0) {
    if (present != desired_phase_count) return _switch_phase(desired_phase_count, power_mean_for_device);
    log.debug("Stayed at {} phases (fixed, minimum-current mode).", desired_phase_count);
    return 0.0;
  }
  const double min_power_desired =
      static_cast<double>(min_cp_curr()) * NOMINAL_VOLTAGE * static_cast<double>(desired_phase_count);
  // A band of ±POWER_BUFFER_FACTOR around the minimum power. Both the mean and the present power
  // must cross it, which keeps the charger from switching on and off when the surplus hovers near
  // the minimum.
  const double power_limit_high = min_power_desired * (1 + POWER_BUFFER_FACTOR);
  const double power_limit_low = min_power_desired * (1 - POWER_BUFFER_FACTOR);
  if (present == 0 && power_mean_for_device > power_limit_high && power_now_for_device > power_limit_high) {
    return _switch_phase(desired_phase_count, power_mean_for_device);
  }
  if (present != 0 && power_mean_for_device < power_limit_low && power_now_for_device < power_limit_low) {
    return _switch_phase(0, power_mean_for_device);
  }
  log.debug("Stayed at {} phases (fixed mode) due to surplus power of {} W.", present, py_str(power_mean_for_device));
  return 0.0;
}

// Thresholds are based on p1, the minimum-current power on one phase, with the same
// ±POWER_BUFFER_FACTOR band. From 0, 3 phases are chosen before 1. From 1, the count goes up to 3
// or down to 0, and with option 0 it never goes down to 0. From 3, it only drops to 1, never
// straight to 0. With option 0, count 0 always goes at least to 1.
double CPController::_evaluate_auto_phase_switch(double power_mean_for_device, double power_now_for_device) {
  const int present = device.surplus_desired_phase_count;
  const bool min_cur_option = get_opti_mode_opts() == 0;
  const double p1 = static_cast<double>(min_cp_curr()) * NOMINAL_VOLTAGE;
  const double th_1_high = p1 * (1 + POWER_BUFFER_FACTOR);
  const double th_1_low = p1 * (1 - POWER_BUFFER_FACTOR);
  const double th_3_high = 3 * p1 * (1 + POWER_BUFFER_FACTOR);
  const double th_3_low = 3 * p1 * (1 - POWER_BUFFER_FACTOR);
  const double mean = power_mean_for_device;
  const double now_power = power_now_for_device;
  const auto both_above = [mean, now_power](double x) { return mean > x && now_power > x; };
  const auto both_below = [mean, now_power](double x) { return mean < x && now_power < x; };
  if (present == 0) {
    if (both_above(th_3_high)) return _switch_phase(3, mean);
    if (both_above(th_1_high)) return _switch_phase(1, mean);
    if (min_cur_option) return _switch_phase(1, mean);
  } else if (present == 1) {
    if (both_above(th_3_high)) return _switch_phase(3, mean);
    if (!min_cur_option && both_below(th_1_low)) return _switch_phase(0, mean);
  } else if (present == 3) {
    if (both_below(th_3_low)) return _switch_phase(1, mean);
  }
  // The log is throttled: it is written only in wall-clock seconds that are divisible by 10.
  if (static_cast<long long>(std::floor(now())) % 10 == 0) {
    log.debug("Stayed at {} phases due to surplus power of {} W.", present, py_str(mean));
  }
  return 0.0;
}

void CPController::command_switch_phase_count(int count) {
  // Grid limits first: the set-point must fit the cap of the count the charger is told to use.
  if (count > phase_count_in_effect() && device.lpc_charging_power_limit) {
    // Only a raise needs this check, because fewer phases never lower the per-phase cap.
    const std::int64_t cap = max_cp_curr_at(count);
    const std::int64_t minimum = min_cp_curr();
    if (cap < minimum) {
      pause_for_grid_limit(cap, minimum);
    } else if (device.states().maxChargingCurrent().value > cap) {
      log.info("Lowering the charging current to {} A for {} phases under the local power limit.", cap, count);
      device.set_max_curr(cap);
    }
  }
  command_phase_count(count);
}

// Clears the switch in progress. If the switch paused the session, the session resumes only while
// the controller is enabled, the session is still PENDING and no low-current pause holds it.
void CPController::end_phase_switch() {
  const bool was_switching = started_phase_switching_hysteresis;
  started_phase_switching_hysteresis = false;
  if (!was_switching || !phase_switch_paused_session_) return;
  phase_switch_paused_session_ = false;
  if (enabled && charging_session && charging_session->state == ChargingState::PENDING &&
      !pending_max_current_lower_min) {
    log.info("Phase switch finished. Resuming charging.");
    charging_session->state = ChargingState::RUNNING;
  }
}

// When the surplus count differs from the reported count, a switch starts: the session goes
// PENDING and 0 A is returned for the length of the delay. The command is sent from 75% of the
// delay onward, on every such pass, while the counts differ. Example: with a 60 s delay, passes
// from 45 s to 60 s send it, and after 60 s the computed current passes through again.
schedule::Number CPController::_handle_phase_switching(schedule::Number curr_val) {
  if (!enabled) {
    started_phase_switching_hysteresis = false;
    phase_switch_paused_session_ = false;
    return curr_val;
  }
  const auto& config = ems.veltrano_config();
  const int desired = config.value_or_default(charging_config, &configurations::ChargingConfiguration::desiredPhaseCount);
  const int surplus = device.surplus_desired_phase_count;
  if (surplus == 0) {
    log.debug("No surplus-based phase switching: surplus_desired_phase_count is 0.");
    end_phase_switch();
    return curr_val;
  }
  if (!device.has_interface("phaseswitching")) return curr_val;
  // Only automatic phase switching in the configuration lets the surplus count drive the charger.
  if (desired != configurations::PhaseMode::AutomaticPhaseSwitching) return curr_val;
  const std::int64_t reported_raw = device.states().phaseCount().value;
  const int reported = reported_phase_count(device);
  const double delay =
      config.value_or_default(charging_config, &configurations::ChargingConfiguration::switchDelayPhase);
  if (surplus != reported && !started_phase_switching_hysteresis && charging_session) {
    log.debug("Adjusting phase count from {} to {} based on surplus power.", reported_raw, surplus);
    started_phase_switching_hysteresis = true;
    phase_switching_hysteresis_start = monotonic_now();
    charging_session->state = ChargingState::PENDING;
    phase_switch_paused_session_ = true;
    // Without a delay there is no later pass inside the switch to send the command on.
    if (!(delay > 0)) command_switch_phase_count(surplus);
    return schedule::Number(0.0);
  }
  if (started_phase_switching_hysteresis) {
    const double elapsed = monotonic_now() - phase_switching_hysteresis_start;
    // The end of the delay is inclusive: at exactly the delay, the pass still returns 0 A.
    if (elapsed <= delay) {
      log.info("Adjusting phase count from {} to {} based on surplus power. Time to switch phases: {} s.",
               reported_raw, surplus, py_str(delay - elapsed));
      if (elapsed >= 0.75 * delay && surplus != reported) command_switch_phase_count(surplus);
      return schedule::Number(0.0);
    }
  }
  end_phase_switch();
  return curr_val;
}

// ---------------------------------------------------------------------------------------
// Charging current by mode

schedule::Number CPController::get_curr_schedule_vals() {
  const auto mode = get_opti_mode();
  switch (mode) {
    case EvChargingMode::PV_EXCESS:
    case EvChargingMode::SIMPLE_PV_EXCESS:
      return _handle_pv_excess_mode_vals();
    case EvChargingMode::DYN_PRICING:
      return _handle_dyn_pricing_mode_vals();
    case EvChargingMode::PV_OPTIMIZED:
      return _handle_pv_optimized_mode_vals();
    case EvChargingMode::NO_OPTIMIZATION:
      return schedule::Number(max_cp_curr());
    case EvChargingMode::SCHEDULED:
      return _handle_scheduled_mode_vals();
    case EvChargingMode::UNSET:
      return schedule::Number(device.states().maxChargingCurrent().value);
  }
  throw KeyError("Unknown opti_mode " + std::to_string(opti_mode));
}

schedule::Number CPController::_handle_pv_excess_mode_vals() {
  const std::int64_t minimum = min_cp_curr();
  // A cap at or below the minimum leaves no usable range for surplus charging.
  if (minimum >= max_cp_curr()) {
    log.debug("Minimum charge point current is greater than or equal to maximum charge point current.");
    return schedule::Number(0);
  }
  // No surplus phases: option 0 charges at the minimum from the grid, and options 1 and 2 stop.
  if (device.surplus_desired_phase_count == 0) {
    log.debug("Not enough solar excess for charge point available.");
    const int option = get_opti_mode_opts();
    if (option == 0) {
      log.debug("Returning minimum charge point current.");
      return schedule::Number(minimum);
    }
    if (option == 1 || option == 2) return schedule::Number(0);
    log.warning(Code{96}, "Unknown option for PV excess mode: {}. Defaulting to 0 A.", option);
    return schedule::Number(0);
  }
  // A charger reporting 0 phases counts as 1.
  return schedule::Number(power_device_surplus / NOMINAL_VOLTAGE / reported_phase_count(device));
}

// Requires a schedule. The value is the planned "max_curr" at the present local time.
schedule::Number CPController::_handle_pv_optimized_mode_vals() {
  if (!schedule) throw AssertionError("The PV-optimised current needs a schedule");
  return schedule->get_schedule_val("max_curr", DateTime::from_timestamp(now()));
}

// Without a pricing device or a configured threshold, the mode falls back to pure PV-surplus
// charging.
schedule::Number CPController::_handle_dyn_pricing_mode_vals() {
  const devices::DynamicElectricityPricing* pricing = ems.get_dyn_e_pricing();
  if (pricing == nullptr) {
    log.warning(Code{98}, "{} mode selected but no dynamic pricing thing available.",
                qualified_name(EvChargingMode::DYN_PRICING));
    return _handle_pv_excess_mode_vals();
  }
  if (!charging_config.priceThreshold) {
    log.error(Code{8}, "Could not read priceThreshold from charging config using minimum pricThreshold (-100)");
    return _handle_pv_excess_mode_vals();
  }
  const std::optional<double> threshold = _rel_price_to_abs_price(*pricing, *charging_config.priceThreshold);
  return dynamic_pricing2grid_consumption(threshold, pricing->states().currentTotalCost().value);
}

// The deviation is a percentage of the distance from the average to the lowest price (d ≤ 0) or to
// the highest price (d > 0). Example: lowest 0.20, average 0.30, highest 0.50: d = −50 gives 0.25,
// d = 50 gives 0.40, and ±100 gives the extremes. When the average equals an extreme, the average
// is returned.
std::optional<double> CPController::_rel_price_to_abs_price(const devices::DynamicElectricityPricing& dynamic_price,
                                                            double threshold_deviation) const {
  const auto& states = dynamic_price.states();
  const auto lowest = states.lowestPrice();
  const auto highest = states.highestPrice();
  if (!lowest || !highest) return std::nullopt;  // no threshold: no grid charging on a guess
  const double avg = states.averageTotalCost().value;
  const double min = lowest->value;
  const double max = highest->value;
  if (avg == min || avg == max) return round_price(avg);
  const double d = threshold_deviation;
  const double threshold = d <= 0 ? avg - 0.01 * d * (min - avg) : 0.01 * d * (max - avg) + avg;
  return round_price(threshold);
}

bool CPController::is_under_dyn_pricing_threshold(std::optional<double> threshold_price, double current_price) const {
  if (!threshold_price) {
    log.warning(Code{99}, "No price threshold found in charging config. Incompatible versions?");
    return false;
  }
  // The threshold is inclusive: a price equal to it allows grid charging.
  return current_price <= *threshold_price;
}

schedule::Number CPController::dynamic_pricing2grid_consumption(std::optional<double> threshold_price,
                                                                double current_price) {
  // At or below the threshold the full cap is drawn from the grid. Above it, only PV surplus is
  // used.
  if (is_under_dyn_pricing_threshold(threshold_price, current_price)) {
    log.debug("Price is below threshold. Allowing grid consumption.");
    return schedule::Number(max_cp_curr());
  }
  log.debug("Price is above threshold. No grid consumption allowed.");
  return _handle_pv_excess_mode_vals();
}

// Passes through unchanged while disabled. A current at or above the minimum ends a low-current
// pause. Below the minimum, PV modes with option 0 get the minimum. At surplus phase count 0 the
// session pauses at 0 A. Otherwise the minimum is returned, so the present phase count is kept.
// Example: 4.2 A at 1 surplus phase with a 6 A minimum gives 6 A.
schedule::Number CPController::_handle_low_computed_current(schedule::Number curr_val) {
  if (!enabled) return curr_val;
  if (!charging_session) {
    log.error(Code{42}, "Charging session is None while handling low computed current.");
    return curr_val;
  }
  const std::int64_t minimum = min_cp_curr();
  if (curr_val.value >= static_cast<double>(minimum)) {
    // The flag marks a pause that this method caused, so only such a pause is resumed here.
    if (pending_max_current_lower_min) {
      log.info("Computed current is back above minimum current. Resuming charging.");
      charging_session->state = ChargingState::RUNNING;
      pending_max_current_lower_min = false;
    }
    return curr_val;
  }
  const auto mode = get_opti_mode();
  // The minimum-current option belongs to the PV modes; a scheduled window or a plan of 0 A stops.
  if (get_opti_mode_opts() == 0 && is_pv_mode(mode)) {
    log.debug(
        "Wallbox mode {} would go in pending not enough Power available, but min current option enabled. "
        "Returning minimum charge point current.",
        name(mode));
    return schedule::Number(minimum);
  }
  if (device.surplus_desired_phase_count == 0) {
    log.debug("Wallbox mode {} would go in pending not enough Power available. Returning 0 to enter pending mode.",
              name(mode));
    charging_session->state = ChargingState::PENDING;
    pending_max_current_lower_min = true;
    return schedule::Number(0);
  }
  log.debug(
      "Wallbox mode {} would go in pending not enough Power available, but currently at {} phases. Returning minimum "
      "charge point current to stay at current phase count.",
      name(mode), device.surplus_desired_phase_count);
  return schedule::Number(minimum);
}

// ---------------------------------------------------------------------------------------
// Plug-in handling

void CPController::_log_mode(EvChargingMode chargingmode) const {
  if (enabled) {
    log.debug("Controller enabled in {} mode...", qualified_name(chargingmode));
  } else {
    log.debug("Controller disabled in {} mode...", qualified_name(chargingmode));
  }
}

// Plug-in handling by mode. PV_EXCESS, PV_OPTIMIZED and UNSET need none here.
void CPController::_handle_optimization_modes() {
  const auto mode = get_opti_mode();
  _log_mode(mode);
  switch (mode) {
    case EvChargingMode::SIMPLE_PV_EXCESS:
      log.debug("Detected simple pv excess mode...");
      _handle_simple_pv_excess_mode();
      break;
    case EvChargingMode::NO_OPTIMIZATION:
      log.debug("Detected no optimization mode");
      _handle_no_optimization_mode();
      break;
    case EvChargingMode::DYN_PRICING:
      log.debug("Detected dynamic pricing mode...");
      _handle_dyn_pricing_mode();
      break;
    case EvChargingMode::SCHEDULED:
      log.debug("Detected scheduled charging mode...");
      _handle_scheduled_mode();
      break;
    default:
      break;
  }
}

void CPController::_handle_simple_pv_excess_mode() {
  if (enabled || !device.states().pluggedIn().value) return;
  log.debug("Car plugged in");
  if (Context* ctx = context()) ctx->req_energy = 1;
  // A PENDING session is kept so that a paused charge resumes. Any other session is dropped, so
  // update() creates a new one.
  if (charging_session && charging_session->state != ChargingState::PENDING) charging_session.reset();
}

void CPController::_handle_dyn_pricing_mode() { _handle_simple_pv_excess_mode(); }

void CPController::_handle_no_optimization_mode() {
  if (enabled) return;
  if (charging_session && charging_session->state == ChargingState::SUCCESS) return;
  if (!device.states().pluggedIn().value) return;
  log.debug("Car plugged in");
  if (Context* ctx = context()) ctx->req_energy = 1;
  // Unlike the PV handler, this drops a PENDING session too. Only a completed one survives, and
  // that case returned above.
  charging_session.reset();
}

void CPController::_handle_no_scheduled_energy_demand() { log.debug("No energy demand scheduled for EV."); }

// ---------------------------------------------------------------------------------------
// The update pass

void CPController::apply_grid_limit() {
  // Runs on every pass before the refused-mode check, so a lower limit still cuts the current
  // while the mode is invalid.
  if (!device.lpc_charging_power_limit) return;
  const std::int64_t cap = max_cp_curr();
  const std::int64_t minimum = min_cp_curr();
  if (cap < minimum) {
    pause_for_grid_limit(cap, minimum);
    return;
  }
  if (device.states().maxChargingCurrent().value > cap) {
    log.info("Lowering the charging current to {} A under the local power limit.", cap);
    device.set_max_curr(cap);
  }
  // A disabled controller switches nothing back on: its own start rules decide that.
  if (!enabled) paused_for_grid_limit_ = false;
}

void CPController::update() {
  log.debug("ChargePoint Update");
  _update_config();
  apply_grid_limit();
  // A refused mode stops the pass here. evaluate_opti_mode has already switched the charger off.
  if (opti_mode_refused_) return;
  if (device.assigned_car == nullptr) {
    log.warning(Code{100}, "Wallbox has no car assigned.");
    return;
  }
  if (!schedule) {
    log.warning(Code{43}, "Controller has no schedule.");
    return;
  }
  // The mode handlers set req_energy on a plug-in, so they must run before the context's demand is
  // read.
  _handle_optimization_modes();
  const Context* ctx = context();
  if (ctx == nullptr) {
    log.error(Code{92}, "Schedule context is None.");
    return;
  }
  if (ctx->req_energy > 0) {
    _create_charging_session();
  } else {
    _handle_no_scheduled_energy_demand();
    return;
  }
  if (!charging_session) {
    log.error(Code{93}, "Charging session is None after handling scheduled energy demand.");
    return;
  }
  if (charging_session->state == ChargingState::SUCCESS) {
    // A completed session of an unplugged car is forgotten, or it would block every later charge.
    if (!device.states().pluggedIn().value) {
      log.debug("Car is unplugged...");
      charging_session.reset();
    }
    return;
  }
  // Unplug handling runs before the current is computed, so a disabled controller is not restarted
  // for a car that is gone.
  _handle_car_unplugged();
  schedule::Number curr_val = get_curr_schedule_vals();
  // The order matters: the mode's current is adjusted for low current, then replaced by 0 A during
  // a phase switch, and only then decides start, end and full car.
  curr_val = _handle_low_computed_current(curr_val);
  curr_val = _handle_phase_switching(curr_val);
  _handle_start_of_charging_session(curr_val);
  // The 0 A of a phase switch is a pause, not the end of the charge.
  if (!started_phase_switching_hysteresis) {
    _handle_end_of_charging_session(curr_val);
    _handle_car_full();
  }
  _handle_controller_enabled(curr_val);
}

// While disabled, the default current is applied once after a disable. While enabled, the session
// is updated, PV_OPTIMIZED stops when the target is reached, and SCHEDULED follows the window with
// RUNNING or PENDING. The set-point is still sent at the end of the same pass, even after a stop
// there.
void CPController::_handle_controller_enabled(schedule::Number curr_val) {
  if (!enabled) {
    if (was_disabled) _reset_odefault();
    return;
  }
  if (charging_session) charging_session->update();
  const auto mode = get_opti_mode();
  if (mode == EvChargingMode::PV_OPTIMIZED && charging_session && charging_session->target_level_reached()) {
    log.info("Schedule finished. Disabling controller");
    disable();
  }
  if (mode == EvChargingMode::SCHEDULED && charging_session) {
    if (_is_in_schedule_window()) {
      if (charging_session->state != ChargingState::RUNNING) {
        log.info("Within schedule window - setting state to RUNNING");
        charging_session->state = ChargingState::RUNNING;
      }
    } else if (charging_session->state != ChargingState::PENDING) {
      log.info("Outside schedule window - setting state to PENDING");
      charging_session->state = ChargingState::PENDING;
    }
  }
  if (was_enabled) {
    // Reported once after enabling. was_enabled is cleared, so later passes do not report again.
    if (charging_session) charging_session->report();
    was_enabled = false;
  }
  exec_set_curr_action(curr_val);
}

void CPController::_reset_odefault() {
  // Requires a schedule. It is reached only from update(), which returns earlier when there is
  // none.
  exec_set_curr_action(schedule->default_value("max_curr"));
  if (charging_session) charging_session->report();
  was_disabled = false;
}

}  // namespace sorvex::controllers
