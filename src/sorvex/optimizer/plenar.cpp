// The optimizer client's state, its configuration inputs and the slot lists.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <utility>

#include "sorvex/ems.h"
#include "sorvex/helpers.h"
#include "sorvex/optimizer.h"
#include "sorvex/py_format.h"

namespace sorvex::optimizer {

namespace {

constexpr const char* kNoStartError = "Schedule start time must be set before generating timestamps.";

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  // The search resumes after the inserted text, so a replacement that itself contains `what` is
  // not replaced again; for example "HouseTypeX" with "HouseType" -> "" gives "X".
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
  return text;
}

template <class R>
std::string record_text(const std::optional<R>& record) {
  // An absent record prints as "None", the way Python shows a missing value.
  return record ? py_json_dumps(configurations::to_nymea(*record)) : std::string("None");
}

}  // namespace

// Every field is zero-padded to a fixed width (4 for years up to 9999, 2 for the rest) and always
// ends "+00:00". prepare_confs compares these texts as strings, which works only because of this
// fixed width.
std::string wire_time(const DateTime& dt) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                     dt.second);
}

// floor_heating_conf is given house, so house must stay declared before floor_heating_conf for it
// to be constructed first. Without an injected client, a CurlHttpsClient with default settings is
// made.
Plenar::Plenar(std::string base_url_, std::optional<std::string> user_, std::optional<std::string> password_,
               int slot_length_, EMS& ems, bool test_forecast_, std::string test_forecast_file_,
               std::shared_ptr<HttpsClient> https_client_)
    : ems_instance(ems),
      user(std::move(user_)),
      password(std::move(password_)),
      base_url(std::move(base_url_)),
      slot_length(slot_length_),
      house(),
      floor_heating_conf(house),
      test_forecast(test_forecast_),
      test_forecast_file(std::move(test_forecast_file_)),
      https_client(https_client_ ? std::move(https_client_) : std::make_shared<CurlHttpsClient>()),
      serial_number(next_serial_number()),
      log_("sorvex.optimizer") {}

void Plenar::set_heating_conf(std::optional<configurations::HeatingConfiguration> config) {
  heating_conf = std::move(config);
  log_.debug("Heating config:\n {}", record_text(heating_conf));
  // value_or_default supplies the configuration's default for a field the record leaves out. The
  // "HouseType" prefix is stripped, and the same text is kept on both house and
  // floor_heating_conf.
  if (heating_conf) {
    using configurations::HeatingConfiguration;
    const auto& config = ems_instance.veltrano_config();
    const std::string house_type =
        replace_all(config.value_or_default(*heating_conf, &HeatingConfiguration::houseType), "HouseType", "");
    house.house_type = house_type;
    floor_heating_conf.house_type = house_type;
    floor_heating_conf.set_area(config.value_or_default(*heating_conf, &HeatingConfiguration::floorHeatingArea));
  } else {
    // Without a heating configuration the floor heating area falls back to 1.
    floor_heating_conf.set_area(1);
  }
}

void Plenar::set_charging_conf(std::optional<configurations::ChargingConfiguration> config) {
  log_.debug("Charging config:\n {}", record_text(config));
  charging_conf = std::move(config);
}

void Plenar::set_photovoltaic_confs(Json configs) {
  log_.debug("Photovoltaic configs:\n {}", py_json_dumps(configs));
  photovoltaic_confs = std::move(configs);
}

// This must be called before gen_slots or gen_slots_weather; both throw while no start is set.
void Plenar::set_forecast_start(const DateTime& start) { schedule_start = start; }

void Plenar::gen_slots() {
  if (!schedule_start) throw RuntimeError(kNoStartError);
  // The forecast and history slots are both copies of the EMS's slot list, so they are equal after
  // this call.
  slots_forecast_dt = ems_instance.slots;
  slots_history = ems_instance.slots;
}

void Plenar::gen_slots_weather() {
  if (!schedule_start) throw RuntimeError(kNoStartError);
  // The start is rounded down to the full hour (3600 s), e.g. 10:37 -> 10:00. The history series
  // covers the same span one day earlier.
  const DateTime hour = helpers::round_time(*schedule_start, 3600, "down");
  slots_forecast_weather = gen_timestamps(hour, 24, 60);
  slots_history_weather = gen_timestamps(hour.add_days(-1), 24, 60);
}

std::vector<DateTime> Plenar::gen_timestamps(const DateTime& start, int duration, int len_intervals) {
  return sorvex::gen_timestamps(start, duration, len_intervals);
}

std::vector<std::string> Plenar::slots_forecast() const {
  std::vector<std::string> out;
  out.reserve(slots_forecast_dt.size());
  for (const auto& slot : slots_forecast_dt) out.push_back(wire_time(slot));
  return out;
}

// These are in the same order as slots_forecast, one epoch timestamp per slot.
std::vector<double> Plenar::slots_forecast_ts() const {
  std::vector<double> out;
  out.reserve(slots_forecast_dt.size());
  for (const auto& slot : slots_forecast_dt) out.push_back(slot.timestamp());
  return out;
}

bool Plenar::_needs_pv_forecast() const { return !photovoltaic_confs.empty(); }

// The order matters: the slots come first because every later step reads them, e_demand_conf
// receives its slots before the electric demand update, prepare_confs reads the forecasts, and
// update_optimization needs the opti_conf that prepare_confs builds.
void Plenar::update_all() {
  log_.debug("Fetching schedule from optimizer...");
  gen_slots();
  gen_slots_weather();
  update_pv_forecast();
  update_thermal_demand();
  e_demand_conf.set_slots(slots_forecast());
  update_electric_demand();
  prepare_confs();
  update_optimization();
  // A refresh whose optimization call got no answer has not optimised anything: the time
  // of the last optimization stays.
  if (opti_out) last_optimized_ts = static_cast<std::int64_t>(std::floor(ems_instance.clock().time()));
}

}  // namespace sorvex::optimizer
