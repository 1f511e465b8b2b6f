// The EMS health report and the battery grid-discharge check.

#include <exception>
#include <string>
#include <vector>

#include "sorvex/charging.h"
#include "sorvex/controllers/charge_point_controller.h"
#include "sorvex/ems.h"
#include "sorvex/py_format.h"

namespace sorvex {

// Runs at most once per health_report_interval seconds of monotonic time. It logs the next regular
// reschedule, an open charging session's report and the mean loop duration, then runs the battery
// check. In the charging use case, a missing charge point or controller returns early, which skips
// the loop figures and the battery check for that report.
void EMS::_health_report() {
  // Elapsed time on the monotonic clock: a wall-clock step neither floods nor silences it.
  const double mono_now = clock_.monotonic();
  if (mono_now <= next_health_report_time) return;
  // The next time is set before any early return, so a missing device warns once per interval
  // rather than every pass.
  next_health_report_time = mono_now + health_report_interval;

  if (regular_rescheduling_enabled) {
    log_.info("Next regular rescheduling at {}", ts2string(next_regular_schedule_update_time));
  }
  if (use_case_charging()) {
    if (get_cp() == nullptr) {
      log_.warning(Code{16}, "No charging point found.");
      return;
    }
    const auto* cp_controller = get_cp_controller();
    if (cp_controller == nullptr) {
      log_.warning(Code{85}, "No CP controller found.");
      return;
    }
    const auto& session = cp_controller->charging_session;
    // Only a session that has started and not yet finished reports.
    if (session != nullptr && session->started && !session->finished) session->report();
  }
  const double mean = loop_duration_monitor.mean();
  log_.info("Mean Loop Duration: {:.2f} seconds", mean);
  // Warns when the mean is above one second; for example, a mean of 1.25 logs "Loop duration is
  // high: 1.25 seconds".
  if (mean > 1) log_.warning(Code{17}, "Loop duration is high: {:.2f} seconds", mean);
  check_battery_grid_discharge();
}

// Reads the last 150 seconds of one-minute power logs for the battery and the root meter and
// averages each. It logs ERROR 17 only when both means lie below -W_LIMIT_2MIN. For example, with
// a limit of 100, battery -800 and meter -600 trigger it, while a meter at -50 does not.
void EMS::check_battery_grid_discharge() {
  const std::optional<std::string> battery_id = veltrano_config().battery_config().batteryThingId;
  if (!battery_id || battery_id->empty()) return;
  // Without a root meter the query goes out for the battery alone.
  const std::string root_meter_id = veltrano_config().root_meter_id().value_or("");
  // The battery id is always queried; the meter id is added only when configured.
  std::vector<std::string> thing_ids{*battery_id};
  if (!root_meter_id.empty()) thing_ids.push_back(root_meter_id);

  nlohmann::ordered_json power_logs;
  try {
    power_logs = nycli().get_thing_power_logs(thing_ids, now() - 150, std::nullopt, "SampleRate1Min");
  } catch (const std::exception& e) {
    // A diagnostic: its failure ends the check, never the pass.
    log_.error(Code{56}, "Battery discharge check skipped: the power logs could not be read: {}", e.what());
    return;
  }

  std::vector<double> battery_powers;
  std::vector<double> ntp_powers;
  const auto entries = power_logs.find("thingPowerLogEntries");
  if (entries != power_logs.end() && entries->is_array()) {
    for (const auto& entry : *entries) {
      const auto thing_id = entry.find("thingId");
      const auto power = entry.find("currentPower");
      // Entries without a string thingId or a numeric currentPower are skipped.
      if (thing_id == entry.end() || !thing_id->is_string() || power == entry.end() || !power->is_number()) continue;
      // One id may be configured for both: the entry then counts in both lists.
      if (*thing_id == *battery_id) battery_powers.push_back(power->get<double>());
      if (!root_meter_id.empty() && *thing_id == root_meter_id) ntp_powers.push_back(power->get<double>());
    }
  }
  auto mean_of = [](const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
  };
  // Both emptiness checks run before mean_of, whose division by size would give NaN for zero
  // entries.
  if (battery_powers.empty()) {
    log_.warning(Code{54}, "Battery logs are empty");
    return;
  }
  const double battery_mean = mean_of(battery_powers);
  // Without a root meter ntp_powers is always empty, so such a setup ends here with WARNING 55 on
  // every check.
  if (ntp_powers.empty()) {
    log_.warning(Code{55}, "ntp powerlogs are empty");
    return;
  }
  const double ntp_mean = mean_of(ntp_powers);
  if (battery_mean < -W_LIMIT_2MIN && ntp_mean < -W_LIMIT_2MIN) {
    log_.error(Code{17},
               "Battery is discharging into the grid! Battery production in last 2 minutes: {} W, NTP surplus: {} W",
               py_str(battery_mean), py_str(ntp_mean));
  }
}

}  // namespace sorvex
