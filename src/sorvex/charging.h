#pragma once
// The charging session: one charging of the assigned car at the charge point, from its
// creation by the charge point controller until the controller or the EMS hub drops it.
//
// The session estimates the energy in the car's battery from the battery level at the
// start, the charge point's cumulative energy counter and the car's charging efficiency,
// writes the estimated level back to the car, keeps its `ChargingState`, logs a charging
// report (logger "sorvex.charging") and yields the record the EMS hub copies to nymea.
//
// Nothing derived is cached: every accessor reads the devices' current states. The only
// bookkeeping is the energy counter's: a counter that falls below its last reading (a
// reset of the charger) is re-based, keeping what was counted before; a counter that
// appears only after the session was created counts from its first reading.
//
// A car whose capacity is not above 0 kWh has an unknown battery level: no level is
// written back, the target level counts as not reached and the record carries the car's
// own level.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "sorvex/clock.h"
#include "sorvex/datetime.h"

namespace sorvex::devices {
class Car;
class ChargePoint;
}  // namespace sorvex::devices

namespace sorvex::charging {

using Json = nlohmann::ordered_json;

// Enumeration of possible charging session states. The values are what nymea receives
// under the record's key "state".
enum class ChargingState : int {
  INITIALIZED = 1,  // created, not started
  RUNNING = 2,      // charging is allowed and the controller drives the current
  SUCCESS = 3,      // target level reached, or declared complete by the controller
  INTERRUPTED = 4,  // finished with the target level missed; the EMS reschedules
  FAILED = 5,       // never set
  PENDING = 6,      // waiting or paused
  INACTIVE = 7,     // never set
};
constexpr int value(ChargingState state) { return static_cast<int>(state); }
// The member's name as the report shows it ("RUNNING").
const char* name(ChargingState state);

// Manages the charging process of an electric vehicle.
class ChargingSession {
 public:
  // Reads the car's `batteryLevel` and `capacity` and the charge point's
  // `totalEnergyConsumed` (when it has the state) once, to fix the initial and target
  // values. `req_energy` in kWh, may be infinite (no energy target). The devices are
  // borrowed and must outlive the session; `clock` stamps the start and finish times.
  // Fails as the devices' state reads fail (AssertionError before their first sync).
  ChargingSession(devices::Car& car, devices::ChargePoint& cp, std::string uuid, double req_energy,
                  std::string target_time, const Clock& clock);

  std::string uuid;         // the charging plan's id (the configuration's uniqueIdentifier)
  devices::Car& car;        // the car being charged
  devices::ChargePoint& cp;  // the charge point used
  double req_energy;        // kWh requested; infinite: no energy target
  std::string target_time;  // the configuration's end time; kept, never read
  // kWh in the car's battery at creation; the controller overwrites it when it declares
  // the car full.
  double initial_battery_energy;
  // The charge point's counter reading (kWh) at creation, or at its first reading when
  // the counter appeared later (set by the first read that sees it, hence mutable); none
  // while the charge point never reported one.
  mutable std::optional<double> cp_initial_battery_energy;
  double target_battery_energy;  // kWh at which the target is reached; may be infinite
  // Percent at which the target is reached (may exceed 100); none when the target energy
  // is finite and the car's capacity is not above 0.
  std::optional<std::int64_t> target_battery_level;
  ChargingState state = ChargingState::INITIALIZED;
  std::optional<DateTime> started;   // local time of the first start()
  std::optional<DateTime> finished;  // local time of the last finish()

  // Stamps `started` on the first call, then sets RUNNING (also when already started).
  void start();
  // Stamps `finished` (every call), logs "Charging session finished", sets SUCCESS when
  // the target level is reached and INTERRUPTED (warning 1) otherwise, then reports.
  void finish();
  // One pass: update_battery_level().
  void update();
  // Writes the rounded level estimate, clamped to 0..100 %, to the car when the car's
  // `batteryLevel` differs. Nothing when the level is unknown. Car write errors pass.
  void update_battery_level();
  // Logs the charging report at info level, one line per item (12 lines before finish,
  // 12 or 13 after).
  void report() const;

  // Energy metered into the car, kWh (counter difference x efficiency); none while the
  // charge point reports no counter (the record then carries the integer 0).
  std::optional<double> energy_charged() const;
  // initial_battery_energy + energy_charged, kWh.
  double energy_battery() const;
  // energy_battery / capacity x 100, capped at 100 (debug line); no lower bound. None when
  // the capacity is not above 0.
  std::optional<double> battery_level() const;
  // The rounded battery level is at least the target level; false when either is unknown.
  bool target_level_reached() const;
  // target_battery_energy - energy_battery, kWh; infinite without an energy target.
  double energy_left_to_charge() const;
  // Seconds from the start to now (running) or to the finish; 0 before the first start.
  double duration() const;
  // The record for nymea, eight keys in this order: "batteryLevel", "duration",
  // "energyBattery", "energyCharged", "finishedAt" (always "00:00"), "initialBatteryEnergy",
  // "state", "startedAt" ("%H:%M" of the start, "" before it).
  Json sync_dict() const;

 private:
  // The counted energy at the charge point, kWh, after taking in the present reading.
  std::optional<double> counted_energy() const;

  const Clock& clock_;
  // Counter bookkeeping: the reading counting starts from, what was counted before the
  // last re-base, and the last reading seen.
  mutable std::optional<double> counter_base_;
  mutable double counted_before_ = 0.0;
  mutable std::optional<double> counter_last_;
};

// Python's text form of a time span in seconds: "0:00:00", "0:12:34.120000",
// "1 day, 0:00:05", "-1 day, 23:59:59".
std::string timedelta_str(double seconds);

}  // namespace sorvex::charging

namespace sorvex {
using charging::ChargingSession;
using charging::ChargingState;
}  // namespace sorvex
