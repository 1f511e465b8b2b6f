#include "sorvex/controllers/charge_point_controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <regex>

#include "sorvex/devices/car.h"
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

std::int64_t round_half_even(double v) { return static_cast<std::int64_t>(std::nearbyint(v)); }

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

std::string options_text(const std::array<int, 3>& o) { return fmt::format("[{}, {}, {}]", o[0], o[1], o[2]); }

// A time of day written "%H:%M" (hour 0-23, minute 0-59, one or two digits each, nothing
// else), in minutes; none when the text does not have that form.
std::optional<int> parse_hour_minute(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  static const std::regex form("(2[0-3]|[01][0-9]|[0-9]):([0-5][0-9]|[0-9])");
  std::smatch m;
  const std::string text = value.get<std::string>();
  if (!std::regex_match(text, m, form)) return std::nullopt;
  return std::stoi(m[1].str()) * 60 + std::stoi(m[2].str());
}

// The weekday name of a local date ("monday").
const char* weekday_name(const DateTime& dt) {
  static const char* const names[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
  const std::chrono::year_month_day ymd{std::chrono::year{dt.year}, std::chrono::month{static_cast<unsigned>(dt.month)},
                                        std::chrono::day{static_cast<unsigned>(dt.day)}};
  return names[std::chrono::weekday{std::chrono::sys_days{ymd}}.c_encoding()];
}

std::string lower(std::string text) {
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

OptiModeCode decode_opti_mode(std::int64_t code) {
  const std::string text = std::to_string(code);
  const auto refuse = [&](const std::string& reason) {
    return ValueError("Invalid optimizationMode " + text + ": " + reason + ".");
  };
  if (code < 0) throw refuse("a mode code is not negative");
  if (text.size() != 1 && text.size() != 4) throw refuse("a mode code has one or four digits");
  const int mode = text[0] - '0';
  if (mode > 5 && mode != 9) throw refuse(fmt::format("its first digit {} names no charging mode", mode));
  OptiModeCode out;
  out.mode = static_cast<EvChargingMode>(mode);
  if (text.size() == 4) {
    const std::array<int, 3> options{text[1] - '0', text[2] - '0', text[3] - '0'};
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
  enabled = false;
  evaluate_opti_mode();
}

void CPController::_update_config() { duration_min_after_turn_on = charging_config.durationMinAfterTurnOn; }

void CPController::set_schedule(Schedule new_schedule) {
  BaseController::set_schedule(std::move(new_schedule));
  if (const Context* ctx = context(); ctx != nullptr && ctx->req_energy == 0) disable();
  evaluate_opti_mode();
}

void CPController::evaluate_opti_mode() {
  const std::int64_t code = charging_config.optimizationMode;
  log.debug("Optimization mode string: {}", code);
  OptiModeCode decoded;
  try {
    decoded = decode_opti_mode(code);
  } catch (const ValueError& e) {
    log.error(Code{111}, "{} Charging stays off until a valid code is configured.", e.what());
    disable();
    charging_session.reset();
    if (opti_mode != value(EvChargingMode::UNSET)) device.surplus_desired_phase_count = 0;
    opti_mode = value(EvChargingMode::UNSET);
    opti_mode_refused_ = true;
    return;
  }
  opti_mode_refused_ = false;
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
  if (decoded.options) {
    opti_options = *decoded.options;
    log.debug("Options: {}", options_text(opti_options));
  }
}

void CPController::cleanup() {
  BaseController::cleanup();
  disable();
}

void CPController::disable() { disable(true); }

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

Context* CPController::context() const { return schedule && schedule->context ? schedule->context.get() : nullptr; }

// ---------------------------------------------------------------------------------------
// Current limits and set-point

std::int64_t CPController::min_cp_curr() const {
  const std::int64_t cp_min = device.states().maxChargingCurrent().minValue;
  if (device.assigned_car != nullptr) {
    return std::max(device.assigned_car->states().minChargingCurrent().value, cp_min);
  }
  log.warning(Code{79}, "Wallbox has no car assigned.");
  return cp_min;
}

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

std::int64_t CPController::max_cp_curr() const {
  std::int64_t result = device.states().maxChargingCurrent().maxValue;
  if (device.lpc_charging_power_limit) {
    const double per_phase = *device.lpc_charging_power_limit / NOMINAL_VOLTAGE / phase_count_in_effect();
    // Truncated toward zero; a limit that is no number allows nothing, an infinite one all.
    std::int64_t cap = 0;
    if (std::isinf(per_phase)) {
      cap = per_phase > 0 ? result : 0;
    } else if (!std::isnan(per_phase)) {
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

void CPController::exec_set_curr_action(schedule::Number value) {
  const std::int64_t minimum = min_cp_curr();
  const std::int64_t maximum = max_cp_curr();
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
  const std::string& text = charging_config.chargingSchedule;
  if (text.empty()) {
    log.warning(Code{80}, "No chargingSchedule found in charging config.");
    return Json::array();
  }
  Json parsed;
  try {
    parsed = Json::parse(text);
  } catch (const Json::parse_error& e) {
    log.warning(Code{82}, "Failed to parse chargingSchedule JSON: {}", e.what());
    return Json::array();
  }
  if (!parsed.is_array() || parsed.size() != 7) {
    log.warning(Code{81}, "Invalid chargingSchedule: must be a JSON array with 7 entries.");
    return Json::array();
  }
  return parsed;
}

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
    if (window["startTime"] == "00:00" && window["endTime"] == "00:00") {
      log.debug("No charging window configured for {} (startTime=00:00, endTime=00:00)", day);
      continue;
    }
    if (*start >= *end) {
      log.warning(Code{84},
                  "Invalid schedule entry for {}: startTime ({}) must be before endTime ({}). Midnight-crossing "
                  "windows are not supported.",
                  day, start_text, end_text);
      continue;
    }
    if (*start * 60.0 <= time_of_day && time_of_day < *end * 60.0) return true;
  }
  return false;
}

schedule::Number CPController::_handle_scheduled_mode_vals() const {
  if (_is_in_schedule_window()) {
    log.debug("Within schedule window - allowing charging");
    return schedule::Number(max_cp_curr());
  }
  log.debug("Outside schedule window - stopping charging");
  return schedule::Number(0);
}

void CPController::_handle_scheduled_mode() {
  if (enabled) return;
  if (charging_session && charging_session->state == ChargingState::SUCCESS) return;
  if (!device.states().pluggedIn().value) return;
  log.debug("Scheduled mode: Car plugged in");
  if (Context* ctx = context()) ctx->req_energy = 1;
  if (charging_session && charging_session->state != ChargingState::PENDING) charging_session.reset();
}

// ---------------------------------------------------------------------------------------
// Session lifecycle

void CPController::_create_charging_session() {
  if (charging_session) return;
  const Context* ctx = context();
  if (device.assigned_car == nullptr || ctx == nullptr) {
    throw AssertionError("A charging session needs an assigned car and a schedule with a context");
  }
  log.info("Creating charging session...");
  const double req_energy =
      get_opti_mode() == EvChargingMode::PV_OPTIMIZED ? ctx->req_energy : std::numeric_limits<double>::infinity();
  charging_session = std::make_unique<ChargingSession>(*device.assigned_car, device, ctx->uuid, req_energy,
                                                       ctx->target_time, ems.clock());
}

int CPController::start_phase_count() const {
  const int desired = charging_config.desiredPhaseCount;
  if (desired == value(DesiredPhaseCount::ONE) || desired == value(DesiredPhaseCount::THREE)) return desired;
  const auto mode = get_opti_mode();
  if (mode == EvChargingMode::PV_OPTIMIZED || mode == EvChargingMode::SIMPLE_PV_EXCESS) {
    return desired == value(DesiredPhaseCount::AUTO) ? value(DesiredPhaseCount::ONE) : desired;
  }
  return static_cast<int>(device.states().phaseCount().maxValue);
}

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
  if (!(curr_val > 0)) return;
  if (session.state == ChargingState::PENDING) session.state = ChargingState::RUNNING;
  if (device.has_interface("phaseswitching")) {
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
    if (device.states().maxChargingCurrent().value > cap) device.set_max_curr(cap);
    device.set_power(true);
  }
  enable();
}

void CPController::_handle_end_of_charging_session(double curr_val) {
  if (curr_val != 0 || !enabled || !charging_session) return;
  ChargingSession& session = *charging_session;
  if (session.target_level_reached()) {
    log.info("Schedule finished. Disabling controller");
    disable();
    return;
  }
  log.warning(Code{44}, "Schedule finished. But target not reached.");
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
    if (device.assigned_car == nullptr) {
      log.error(Code{83}, "Cannot set initial battery energy: no car assigned to device.");
      return;
    }
    charging_session->initial_battery_energy = 100 * device.assigned_car->states().capacity().value * 0.01;
    disable(true);
    _start_time_stop_charging.reset();
    return;
  }
  log.debug("Car is not charging but plugged in. Waiting {} seconds to change to SUCCESS.",
            py_str(*_start_time_stop_charging + kCarFullWait - now_mono));
}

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
  if (cap < min_cp_curr()) {
    log.debug("Charger stays off: the local power limit does not allow the minimum charging current.");
    return;
  }
  log.info("Car was unplugged and controller was disabled.");
  log.info("Re-enabling charger to allow automatic start of charging when car is plugged in again");
  device.set_max_curr(cap);
  device.set_power(true);
}

}  // namespace sorvex::controllers
