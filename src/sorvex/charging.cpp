/*
 * Implements the charging session's bookkeeping. The constructor reads the car's level and
 * capacity and the charge point's counter once to fix the initial and target energy. After that,
 * every accessor derives its value from the devices' current states through one chain:
 * counted_energy takes in a counter reading, energy_charged applies the efficiency, energy_battery
 * adds the initial energy, and battery_level divides by the capacity. target_level_reached,
 * update_battery_level, sync_dict and report all build on that chain. start and finish stamp times
 * through the injected clock and set the state, and finish ends by logging the report.
 */
#include "sorvex/charging.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "sorvex/devices/car.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/logging_helpers.h"
#include "sorvex/py_format.h"

namespace sorvex::charging {

namespace {

// A function-local static: one logger, built on first use and shared by every later call.
const Logger& module_log() {
  static const Logger log("sorvex.charging");
  return log;
}

// Rounds to the nearest integer, a value exactly halfway to the even neighbour.
std::int64_t round_half_even(double v) { return static_cast<std::int64_t>(std::nearbyint(v)); }

// "%.2f" of a number, "None" for an unknown one.
std::string fixed2(std::optional<double> v) { return v ? fmt::format("{:.2f}", *v) : std::string("None"); }

// The report's text for the start stamp, "None" while the session has not started.
std::string started_text(const std::optional<DateTime>& dt) { return dt ? dt->isoformat(' ') : std::string("None"); }

}  // namespace

// Every enumerator has a case; the "?" below is reached only by a value cast from outside the
// enumeration.
const char* name(ChargingState state) {
  switch (state) {
    case ChargingState::INITIALIZED: return "INITIALIZED";
    case ChargingState::RUNNING: return "RUNNING";
    case ChargingState::SUCCESS: return "SUCCESS";
    case ChargingState::INTERRUPTED: return "INTERRUPTED";
    case ChargingState::FAILED: return "FAILED";
    case ChargingState::PENDING: return "PENDING";
    case ChargingState::INACTIVE: return "INACTIVE";
  }
  return "?";
}

std::string timedelta_str(double seconds) {
  // Whole microseconds, as a time span between two date-times holds them.
  const long long total_us = std::llround(seconds * 1e6);
  constexpr long long us_per_day = 86'400'000'000LL;
  long long days = total_us / us_per_day;
  long long rest = total_us % us_per_day;
  // The division and remainder truncate toward zero. For -1 s: total_us is -1,000,000, so days is
  // 0 and rest is -1,000,000; after this step rest is 86,399,000,000 and days is -1, giving "-1
  // day, 23:59:59".
  if (rest < 0) {  // normalise to a non-negative time of day, days carrying the sign
    rest += us_per_day;
    --days;
  }
  const long long secs = rest / 1'000'000;
  const long long micro = rest % 1'000'000;
  std::string out;
  // "day" is singular only for 1 and -1; hours are never zero-padded and may pass 9.
  if (days != 0) out = fmt::format("{} day{}, ", days, std::llabs(days) == 1 ? "" : "s");
  out += fmt::format("{}:{:02d}:{:02d}", secs / 3600, (secs / 60) % 60, secs % 60);
  // The fraction appears only when it is non-zero, always as six digits.
  if (micro != 0) out += fmt::format(".{:06d}", micro);
  return out;
}

// ---------------------------------------------------------------------------------------
// ChargingSession

ChargingSession::ChargingSession(devices::Car& car_, devices::ChargePoint& cp_, std::string uuid_,
                                 double req_energy_, std::string target_time_, const Clock& clock)
    : uuid(std::move(uuid_)),
      car(car_),
      cp(cp_),
      req_energy(req_energy_),
      target_time(std::move(target_time_)),
      clock_(clock) {
  const auto& car_states = car.states();
  const double capacity = car_states.capacity().value;
  // The battery level is a percentage; for example, 50 % of a 60 kWh battery gives 30 kWh.
  initial_battery_energy = static_cast<double>(car_states.batteryLevel().value) * capacity * 0.01;
  // Without a counter, counter_base_ stays unset, and counted_energy sets it from the first
  // reading it sees.
  if (auto counter = cp.states().totalEnergyConsumed()) {
    cp_initial_battery_energy = counter->value;
    counter_base_ = counter->value;
    counter_last_ = counter->value;
  }
  // The efficiency scales the requested energy down to what actually reaches the battery; an
  // infinite request gives an infinite target.
  target_battery_energy = initial_battery_energy + req_energy * devices::Car::charging_efficiency;
  // An infinite target cannot be turned into a percentage, so it is fixed at 100.
  if (std::isinf(target_battery_energy)) {
    target_battery_level = 100;
  } else if (capacity > 0.0) {
    target_battery_level = round_half_even(target_battery_energy / capacity * 100);
  }
}

void ChargingSession::start() {
  // Only the first start stamps the time, so duration keeps running from it across pauses and
  // restarts.
  if (!started) started = clock_.local_now();
  state = ChargingState::RUNNING;
}

void ChargingSession::finish() {
  const Logger& log = module_log();
  finished = clock_.local_now();
  log.info("Charging session finished");
  // The state is decided before report runs, so the report shows the final state.
  if (target_level_reached()) {
    log.info("Planned charging target was reached");
    state = ChargingState::SUCCESS;
  } else {
    log.warning(Code{1}, "Charging target not reached");
    state = ChargingState::INTERRUPTED;
  }
  report();
}

void ChargingSession::update() { update_battery_level(); }

void ChargingSession::update_battery_level() {
  const auto level = battery_level();
  if (!level) return;
  // The estimate has no lower bound and is capped at exactly 100, so it is clamped to 0..100
  // before being written.
  const std::int64_t estimate = std::clamp<std::int64_t>(round_half_even(*level), 0, 100);
  // Writing only on a change leaves the car untouched while the rounded level holds.
  if (car.states().batteryLevel().value != estimate) car.set_battery_level(estimate);
}

std::optional<double> ChargingSession::counted_energy() const {
  const auto counter = cp.states().totalEnergyConsumed();
  if (!counter) return std::nullopt;
  const double reading = counter->value;
  // For a counter that appears after creation, the base is set to this reading, so counting starts
  // at 0.
  if (!counter_base_) {
    // The charger reports a counter only now: count from this reading.
    cp_initial_battery_energy = reading;
    counter_base_ = reading;
  } else if (counter_last_ && reading < *counter_last_) {
    module_log().warning(Code{2},
                         "Energy counter of the charge point fell from {} kWh to {} kWh. Counting on from the new "
                         "reading.",
                         py_str(*counter_last_), py_str(reading));
    counted_before_ += *counter_last_ - *counter_base_;
    counter_base_ = reading;
  }
  // Every call records the reading, so each const accessor that reaches this point advances the
  // bookkeeping.
  counter_last_ = reading;
  return counted_before_ + (reading - *counter_base_);
}

std::optional<double> ChargingSession::energy_charged() const {
  const auto counted = counted_energy();
  if (!counted) return std::nullopt;
  // The efficiency turns metered energy into energy stored in the battery.
  return *counted * devices::Car::charging_efficiency;
}

// Without a counter, the battery energy stays at the initial value.
double ChargingSession::energy_battery() const { return initial_battery_energy + energy_charged().value_or(0.0); }

std::optional<double> ChargingSession::battery_level() const {
  const double capacity = car.states().capacity().value;
  // The negated comparison also rejects a NaN capacity.
  if (!(capacity > 0.0)) return std::nullopt;
  const double level = energy_battery() / capacity * 100;
  // Only the upper side is capped; a level below 0 is returned as it is.
  if (level > 100) {
    module_log().debug(
        "Car consumed more energy than assumed. This might be due to a low charging efficiency or a bug in the "
        "battery level prediction of Sorvex. Setting battery level to 100%%.");
    return 100.0;
  }
  return level;
}

bool ChargingSession::target_level_reached() const {
  const auto level = battery_level();
  if (!level || !target_battery_level) return false;
  // Rounding is half-to-even: 79.5 and 80.5 both round to 80, so both reach a target of 80.
  return round_half_even(*level) >= *target_battery_level;
}

// This turns negative once the estimate passes the target.
double ChargingSession::energy_left_to_charge() const { return target_battery_energy - energy_battery(); }

double ChargingSession::duration() const {
  if (!started) return 0.0;
  // A running session measures against the wall clock.
  const double end = finished ? finished->timestamp() : clock_.time();
  return end - started->timestamp();
}

Json ChargingSession::sync_dict() const {
  Json out = Json::object();
  const auto level = battery_level();
  // With an unknown level, the record carries the car's own stored level.
  out["batteryLevel"] = level ? round_half_even(*level) : car.states().batteryLevel().value;
  // Whole microseconds, as the time span between the two stamps holds them.
  out["duration"] = static_cast<double>(std::llround(duration() * 1e6)) / 1e6;
  out["energyBattery"] = energy_battery();
  const auto charged = energy_charged();
  // Without a counter, the record carries the integer 0 rather than 0.0.
  out["energyCharged"] = charged ? Json(*charged) : Json(0);
  out["finishedAt"] = "00:00";
  out["initialBatteryEnergy"] = initial_battery_energy;
  out["state"] = value(state);
  // The start is written as "HH:MM", or an empty string before the first start.
  out["startedAt"] = started ? fmt::format("{:02d}:{:02d}", started->hour, started->minute) : std::string();
  return out;
}

void ChargingSession::report() const {
  const Logger& log = module_log();
  // The target level is converted to an optional double so that fixed2 can print it, or "None"
  // when it is unset.
  const std::optional<double> target_level =
      target_battery_level ? std::optional<double>(static_cast<double>(*target_battery_level)) : std::nullopt;
  log.info("Charging report:");
  log.info("UUID: {}", uuid);
  log.info("Charging state: {}", name(state));
  // Before finish the report shows the running view; after finish, the branch below shows the
  // reached values.
  if (!finished) {
    log.info("Charging since {}", timedelta_str(duration()));
    log.info("Started at {}", started_text(started));
    log.info("Initial battery energy: {} kWh", fixed2(initial_battery_energy));
    log.info("Energy charged: {} kWh", fixed2(energy_charged().value_or(0.0)));
    log.info("Current battery energy: {} kWh", fixed2(energy_battery()));
    log.info("Target battery energy: {} kWh", fixed2(target_battery_energy));
    log.info("Battery level: {} %", fixed2(battery_level()));
    log.info("Target battery level: {} %", fixed2(target_level));
    log.info("Energy left to be charged: {} kWh", fixed2(energy_left_to_charge()));
    return;
  }
  if (started) log.info("Started at {}", started_text(started));
  // This line appears only when the state is PENDING at the time report is called.
  if (state == ChargingState::PENDING) log.info("Start pending...");
  log.info("Charging time: {}", timedelta_str(duration()));
  log.info("Initial battery energy: {} kWh", fixed2(initial_battery_energy));
  log.info("Energy charged: {} kWh", fixed2(energy_charged().value_or(0.0)));
  log.info("Target battery energy: {} kWh", fixed2(target_battery_energy));
  log.info("Reached battery energy: {} kWh", fixed2(energy_battery()));
  log.info("Target battery level: {} %", fixed2(target_level));
  log.info("Reached battery level: {} %", fixed2(battery_level()));
  log.info("To be charged energy remaining: {} kWh", fixed2(energy_left_to_charge()));
}

}  // namespace sorvex::charging
