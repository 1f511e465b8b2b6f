// The device schedules derived from the optimizer's answer, and their record files.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "sorvex/ems.h"
#include "sorvex/optimizer.h"
#include "sorvex/optimizer/safe_file.h"
#include "sorvex/py_format.h"

namespace sorvex::optimizer {

namespace {

// One slot time of the answer as a local date-time. The answer's times follow the local
// clock, so on the day it falls back a time of the repeated hour comes twice: the second
// time it would not lie after the previous pair, and it then means the later instant.
DateTime answer_time(const Json& text, const schedule::ScheduledValues& so_far) {
  if (!text.is_string()) throw TypeError("a slot time of the optimizer's answer is not a text: " + py_json_dumps(text));
  DateTime time = parse_wire_time(text.get<std::string>());
  if (!so_far.empty() && !(so_far.back().first < time)) {
    DateTime later = time;
    later.fold = 1;
    if (so_far.back().first < later) time = later;
  }
  return time;
}

Number answer_value(const Json& value) {
  if (!value.is_number()) {
    throw TypeError("a schedule value of the optimizer's answer is not a number: " + py_json_dumps(value));
  }
  return Number::from_json(value);
}

std::string csv_time(const DateTime& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string csv_value(const schedule::Number& value) {
  return value.is_integer ? fmt::format("{}", static_cast<std::int64_t>(value.value))
                          : py_format::float_repr(value.value);
}

void write_csv(const Logger& log, const std::filesystem::path& path, const schedule::ScheduledValues& values) {
  std::string text;
  for (const auto& [time, value] : values) text += csv_time(time) + "," + csv_value(value) + "\r\n";
  write_file_or_warn(log, path, text);
}

std::int64_t sg_ready_level(const Number& value, bool legacy, const Number& electric_power_max) {
  if (legacy) return value == electric_power_max ? 4 : 2;
  if (value == Number(0)) return 2;
  if (value.is_integer()) return value.integer();
  const double truncated = std::trunc(value.to_double());
  if (!(std::abs(truncated) < 9.2e18)) {
    throw ValueError("SG-Ready value " + value.repr() + " of the optimizer's answer is not a level");
  }
  return static_cast<std::int64_t>(truncated);
}

}  // namespace

schedule::ScheduledValues Plenar::gen_cp_schedule() {
  if (!ems_instance.use_case_charging()) return {};
  if (!opti_out) no_answer("optimization");
  if (veltrano_config == nullptr) throw AssertionError();
  const SgPvOptimizedChargepointResponse plan = opti_out->chargepoint();
  // kW per ampere and phase at 230 V.
  const double kw_per_ampere = veltrano_config->cp_phase_count * 0.23;

  schedule::ScheduledValues currents;
  const std::size_t n = std::min(plan.timestamps.size(), plan.schedule.size());
  currents.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Number power = answer_value(plan.schedule[i]);
    if (kw_per_ampere == 0.0) throw ZeroDivisionError("float division by zero");
    const double current = power.to_double() / kw_per_ampere;
    currents.emplace_back(answer_time(plan.timestamps[i], currents), schedule::Number(current));
  }
  write_csv(log_, files_dir / "last_sorvex_cp_schedule.csv", currents);
  return currents;
}

schedule::ScheduledValues Plenar::gen_sg_ready_schedule() {
  if (!opti_out) no_answer("optimization");
  const SgPvOptimizedHeatpumpResponse plan = opti_out->heatpump();

  schedule::ScheduledValues levels;
  const std::size_t n = std::min(plan.timestamps.size(), plan.schedule.size());
  levels.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t level = sg_ready_level(answer_value(plan.schedule[i]), legacy_endpoint, hp_conf.electric_power_max);
    levels.emplace_back(answer_time(plan.timestamps[i], levels), schedule::Number(level));
  }
  write_csv(log_, files_dir / "last_sorvex_sg_ready_schedule.csv", levels);
  return levels;
}

}  // namespace sorvex::optimizer
