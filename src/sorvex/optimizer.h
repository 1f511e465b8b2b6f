#pragma once
// Plenar: the client of the maker's cloud optimizer service.
//
// One client belongs to the EMS of a run; the EMS builds it with itself and drops it
// with the run. The client keeps what the EMS hands it (heating, charging and PV array
// configurations, the start of the period to optimise), the period's slot times in the
// forms the requests need, the request records it fills and sends, the forecasts of the
// period and the optimizer's last answer. Building it sends nothing and touches no file.
//
// Slot times on the wire are the local wall-clock times written as
// "%Y-%m-%dT%H:%M:%S+00:00": the suffix is a fixed label, nothing is converted to UTC.
//
// Logs under "sorvex.optimizer". Used on the EMS's one thread only.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "sorvex/clock.h"
#include "sorvex/configurations.h"
#include "sorvex/datetime.h"
#include "sorvex/logging_helpers.h"
#include "sorvex/optimizer/endpoints.h"
#include "sorvex/optimizer/https_client.h"
#include "sorvex/optimizer/request_model.h"
#include "sorvex/schedule.h"

namespace sorvex {
class EMS;
namespace nymea_plugin_interface {
class VeltranoEnergyConfigHandler;
}  // namespace nymea_plugin_interface
}  // namespace sorvex

namespace sorvex::optimizer {

// Base URL of the public PV forecast service: the build setting SORVEX_PV_FORECAST_BASE_URL,
// by default "https://pv-forecast.invalid/", which never resolves.
extern const std::string_view default_pv_forecast_base_url;
// The public service's label: the `source` of its published forecasts (and of the test
// file's) and its name in the log lines.
inline constexpr std::string_view kPvForecastServiceLabel = "PV forecast service";

class Plenar {
 public:
  // Stores its arguments (the EMS is borrowed; it owns the client) and builds the request
  // records with their defaults, the floor-heating request from the house. Requests go
  // through `https_client`; none: a CurlHttpsClient with the system's certificate store.
  Plenar(std::string base_url, std::optional<std::string> user, std::optional<std::string> password, int slot_length,
         EMS& ems_instance, bool test_forecast, std::string test_forecast_file,
         std::shared_ptr<HttpsClient> https_client = nullptr);
  Plenar(const Plenar&) = delete;
  Plenar& operator=(const Plenar&) = delete;

  // The optimizer's last answer; none until the first optimization call, and after a call
  // that got no answer.
  std::optional<SgPvOptimizedResponse> opti_out;

  EMS& ems_instance;
  std::optional<std::string> user;
  std::optional<std::string> password;  // never logged
  std::string base_url;                 // endpoint paths are appended to it
  bool legacy_endpoint = false;
  std::vector<Number> thermal_demand;   // per slot
  std::optional<DateTime> schedule_start;  // start of the period to optimise (local)
  std::vector<Number> e_demand;         // kW per slot
  int slot_length;                      // s
  std::vector<DateTime> slots_forecast_dt;  // the period's slot starts (local)
  std::vector<DateTime> slots_history;
  std::vector<DateTime> slots_forecast_weather;  // 24 hourly times of the period's first day
  std::vector<DateTime> slots_history_weather;   // the same one day earlier
  HouseConf house;
  FloorHeatingConf floor_heating_conf;
  PVConf pv_conf;
  // The PV array configurations as the configuration handler holds them (raw entries).
  Json photovoltaic_confs = Json::array();
  NtpConf ntp_conf;
  ElectricDemandConf e_demand_conf;
  HeatpumpConf hp_conf;
  CpConf cp_conf;
  bool use_cached_pv_forecast = true;
  std::int64_t last_optimized_ts = 0;  // POSIX s of the last completed refresh
  // The EMS's configuration handler (borrowed); set by the EMS before each refresh.
  nymea_plugin_interface::VeltranoEnergyConfigHandler* veltrano_config = nullptr;
  std::optional<configurations::HeatingConfiguration> heating_conf;
  std::optional<configurations::ChargingConfiguration> charging_conf;
  bool dump_opti_data = true;
  bool test_forecast;
  std::string test_forecast_file;
  // The optimization request built by the last `prepare_confs`; it refers to the five
  // request parts above.
  std::optional<PVOptConf> opti_conf;
  // Folder of the record files (request dumps, schedules); tests point it elsewhere.
  std::filesystem::path files_dir = "/tmp";
  // The seam to the optimizer service.
  std::shared_ptr<HttpsClient> https_client;
  // Unique in the process, never reused: what the table of remembered answers knows the
  // client by.
  const std::uint64_t serial_number;
  // "<kind>: <text>" of the failure of the last `POST` that reached for the service; none
  // after an answer (a remembered one leaves it as it is).
  std::optional<std::string> last_request_failure;

  // Stores the heating configuration of the first heat pump, or none. With one, the house
  // type becomes its `houseType` without "HouseType" (not checked against the house's
  // choices) in the house and the floor-heating request, and the floor area its
  // `floorHeatingArea`; without one the floor area becomes 1.
  void set_heating_conf(std::optional<configurations::HeatingConfiguration> config);
  // Stores the charging configuration.
  void set_charging_conf(std::optional<configurations::ChargingConfiguration> config);
  // Stores the PV array configurations (a JSON list of raw entries).
  void set_photovoltaic_confs(Json configs);
  // Stores the start of the period to optimise (local date-time).
  void set_forecast_start(const DateTime& start);

  // The slot lists take the EMS's current slots. RuntimeError "Schedule start time must be
  // set before generating timestamps." while no start is set.
  void gen_slots();
  // The 24 hourly times from the start's full hour, and the same one day earlier. Same
  // error as gen_slots.
  void gen_slots_weather();
  // See sorvex::gen_timestamps.
  static std::vector<DateTime> gen_timestamps(const DateTime& start, int duration = 24, int len_intervals = 60);

  // The slot times in wire form, "%Y-%m-%dT%H:%M:%S+00:00" (local wall-clock time).
  std::vector<std::string> slots_forecast() const;
  // The slot times as POSIX seconds (the wall-clock time taken in the local zone).
  std::vector<double> slots_forecast_ts() const;
  // True when at least one PV array is configured.
  bool _needs_pv_forecast() const;

  // Fills the five request parts from the slots, the PV arrays, the demand lists, the
  // heating configuration and (only while charging is a use case) the charge point values
  // of `veltrano_config`, then builds a new `opti_conf`:
  // - grid connection point: 40 kW in and out and the price 20 per slot (integers);
  // - PV: `p_max` = the arrays' "kwPeak" summed in list order + 0.1 kW;
  // - heat pump: on with a heating configuration; its maxElectricalPower and
  //   maxThermalEnergy when above 0, else the value kept (warnings 30, 31); state of
  //   charge 0.5; COP 3 per slot (integer);
  // - charge point: maximum and minimum power (kW; a value of 0 goes out as the integer
  //   0), the energy needed (+ 0.5 kWh when above 0) and `finished_until`, the next local
  //   time after now at the end time's hour and minute (the seconds of now kept), at the
  //   earliest the second slot (warning 32).
  // Fields a run does not write keep what the last run left. Raises, before `opti_conf`
  // changes: KeyError/TypeError for an array without a numeric "kwPeak"; AssertionError
  // (no text) with charging a use case but no `veltrano_config`; ValueError for an end
  // time that is not three ":"-separated parts or whose hour or minute is not an integer
  // in range; RuntimeError when the period has fewer than two slots and charging is on.
  void prepare_confs();

  // The charge point's maximum current per slot from the last answer, A (float):
  // charging power ÷ (cp_phase_count × 0.23), paired with the answer's times (parsed from
  // wire form without any zone conversion) up to the shorter of the two lists. Empty, and
  // nothing read or written, while charging is not a use case. The whole list is written
  // to "<files_dir>/last_sorvex_cp_schedule.csv" ("YYYY-mm-dd HH:MM:SS,<current>\r\n"
  // per pair); a failed write logs warning 36 and the list is returned all the same.
  // On the day the clock falls back, a repeated time that would not come after the
  // previous pair takes its second occurrence, so the times always ascend.
  // Raises, before any file is written: AssertionError (no text) without an answer or
  // without `veltrano_config`; KeyError naming a missing "chargepoint", "timestamps" or
  // "schedule"; TypeError for a value that is not a number or a time that is not a text;
  // ZeroDivisionError for a phase count of 0; ValueError for a time of another form.
  schedule::ScheduledValues gen_cp_schedule();
  // The heat pump's SG-Ready level per slot from the answer's "heatpump" plan (integers):
  // with `legacy_endpoint` 4 where the value equals hp_conf's electric_power_max, else 2;
  // otherwise 2 for a value of 0, else the value truncated toward zero (not range
  // checked). Written to "<files_dir>/last_sorvex_sg_ready_schedule.csv"; times and
  // failures as gen_cp_schedule (without the charging and configuration checks).
  schedule::ScheduledValues gen_sg_ready_schedule();

  // Posts `data` (a JSON text, sent unchanged, no content type) to `base_url` + `endpoint`
  // with basic authentication when both `user` and `password` are set, and returns the
  // decoded answer; none for the answer `null` (not logged) and after any failure.
  // With `debug`: "HTTP POST URL:  <url>" and "data:\n<data>" at debug level first.
  // A failure (no connection, TLS, a time-out or the client's overall deadline, an answer
  // over the client's size limit, a redirect, status 400..599, a body that is not JSON)
  // logs "<error>: POST request failed." followed by a line "<ErrorKind>: <error>"
  // (error) and keeps the two in `last_request_failure`, then "Data <data>" (debug) and, when the
  // body did not decode, the body (debug). Never raises an ordinary error; `Interrupted`
  // passes. An answer is remembered in a process-wide table of the 32 most recently used
  // (client, endpoint, data, debug): the same request of the same client is answered from
  // it without a request or a log line. Failures are not remembered.
  std::optional<Json> POST(std::string_view endpoint, const std::string& data, bool debug = true);
  // GET of `base_url` + `endpoint` with the same authentication, without the table or the
  // debug lines. A failed request raises its HttpsError (nothing logged); status 400..599
  // or a body that is not JSON logs "<error>: GET request failed." and returns none.
  std::optional<Json> GET(std::string_view endpoint);

  // Sends `opti_conf` (its JSON text, as Python's json.dumps writes it) to the
  // optimization endpoint (the legacy one with `legacy_endpoint`) and keeps the answer in
  // `opti_out`, none when the call failed; then "Updated optimization" (debug). With
  // `dump_opti_data` the request, the floor-heating request and the electric-demand
  // request are first written to "<files_dir>/last_sorvex_opti_{pv,heatdemand,
  // edemand}_data.json" (no final line break); a file that cannot be written logs warning
  // 36 and the request goes out all the same. RuntimeError without a prepared request.
  void update_optimization();

  // ---- Forecasts and the refresh: PV forecast selection and its sources, demand ----

  // The refresh, each step finished before the next: debug "Fetching schedule from
  // optimizer...", gen_slots, gen_slots_weather, update_pv_forecast,
  // update_thermal_demand, the electric demand request's slots, update_electric_demand,
  // prepare_confs, update_optimization; then `last_optimized_ts` becomes the current POSIX
  // time in whole seconds, but only when `opti_out` holds an answer. Catches nothing: the
  // first step that raises ends it, with what earlier steps changed left changed.
  void update_all();

  // The PV forecast of the period into `pv_conf.forecast` (kW per slot), published on
  // `forecast_changed` (a `Forecast` as the sender). No PV array: 0.0 per slot, nothing
  // sent. Else the test file (with `test_forecast`) or the public service, published
  // with the source kPvForecastServiceLabel; any error of that source or of a receiver
  // logs warnings 34 "Fetching PV forecast from PV forecast service failed: <error>" and
  // 35 "Using Veltrano fallback for PV forecast", then the optimizer's forecast is taken
  // and published as "Veltrano". Only an error of the fallback (or of its publication)
  // leaves, unchanged.
  void update_pv_forecast();

  // The public service's forecast for every array, summed, kW per slot. The per-array
  // replies are cached in "<files_dir>/pv_forecast_cached_<index>.json" with a last
  // member "request" holding the request path; while `use_cached_pv_forecast` holds, a
  // file is used when it is a regular file of this user, was made for the array's
  // present request and its times reach strictly beyond the first and the last slot
  // (else debug "Forecast out of date." or warning 33 "Failed to load cached PV forecast:
  // <error>", and every array is requested). A request failure raises unchanged and
  // leaves the cache files of later arrays as they were; a file that cannot be written
  // logs warning 36 and the reply is used all the same. Interpolation onto the slots
  // (support points in reply order, then first - 14400 s and last + 14400 s; a slot
  // outside raises ValueError) and the merge log their error as "<error>: Failed to fetch
  // pv forecast from PV forecast service." and raise it again.
  void update_pv_forecast_foresol();

  // The optimizer service's forecast: per array a new `pv_forecast_conf` (position
  // rounded to one decimal, tilt = roofPitch, azimuth 0, start and end the UTC instants
  // of the first slot and of the end of the last slot, freq "00:<minutes>:00"), posted to
  // the expected-PV-peak endpoint; the reply's values in listed order times kwPeak are
  // the array's curve (kW); the curves are summed position by position to the shortest.
  // `pv_conf.forecast` changes only when every array succeeded. A failure to build a
  // request raises unlogged; a failure from sending on (no answer: AssertionError, an
  // answer that is no object or holds a non-number: TypeError, no kwPeak: KeyError) logs
  // "Failed to fetch PV forecast from Veltrano." (error) and is raised again; later
  // arrays are not requested.
  void update_pv_forecast_veltra();

  // The local UTC offset in force at the clock's present time, seconds east of UTC.
  static int get_utc_offset(const Clock& clock);

  // The public service's request path for one array: "estimate/<lat>/<long>/<tilt>/
  // <int(azimuth) - 180>/<kwp>", each number in its shortest form of its own kind (30,
  // 30.0). TypeError for a value that is not a number.
  static std::string foresol_path(const Number& lat, const Number& lon, const Number& tilt, const Number& azimuth,
                                  const Number& kwp);
  // GET `pv_forecast_base_url` + foresol_path(...) through `https_client`, without
  // credentials, 4 s to connect and per wait, 8 s for the whole request (or the client's shorter
  // deadline). Raises HttpsError for a failed request and
  // HttpStatusError for a status of 400..599; returns any other reply.
  HttpsResponse fetch_foresol(const Number& lat, const Number& lon, const Number& tilt, const Number& azimuth,
                              const Number& kwp) const;
  // The first forecast with its result.watts replaced by the sums, per time of the first
  // forecast (in its order), over every forecast that has that time. ValueError for an
  // empty list; KeyError/TypeError for a forecast without a readable result.watts.
  Json merge_pv_forecasts(const std::vector<Json>& forecasts) const;

  // The test forecast file: one row per line (Python's CSV rules: quotes, LF or CRLF),
  // exactly three fields: a local date-time whose text from its eleventh character on
  // is taken on today's date (read from the clock per row), the PV power and the demand
  // (finite decimal numbers, kW). Rows at or after the present time come first, then the
  // earlier ones, each part in file order; they become `pv_conf.forecast` and `e_demand`,
  // both stored only after the whole file was read. Raises (nothing logged, nothing
  // stored): RuntimeError for a file that cannot be read, ValueError for a row of
  // another length (a blank line too), a time that does not read, or a value that is no
  // finite number, TypeError for a time with a UTC offset.
  void _load_test_forecast_from_file();

  // The electric demand: from the test file in test mode; else the JSON text of
  // `e_demand_conf.to_dict()` posted to the standard-load-profile endpoint, and the
  // answer's values in listed order (kinds kept) stored as `e_demand`. AssertionError (no
  // text) without an answer, TypeError for an answer that is no object or a value that
  // is no number (naming its position); `e_demand` is left unchanged then.
  void update_electric_demand();
  // In legacy mode only: the floor-heating request posted, the answer's n values
  // resampled linearly onto the slots (sample j at j·(n−1)/(m−1)) as `thermal_demand`.
  // AssertionError without an answer, TypeError for values that are not numbers,
  // ValueError for fewer than two values.
  void update_thermal_demand();

  // Base URL of the public PV forecast service (https, ending in "/"); a build setting,
  // tests point it at their stand-in.
  std::string pv_forecast_base_url = std::string(default_pv_forecast_base_url);
  // Support points (POSIX s, kW) of the last successful interpolation of the public
  // service's forecast, in reply order followed by the two extended ends.
  std::vector<double> timestamps_solar_forecast;
  std::vector<double> values_solar_forecast;
  // The fallback's request built last.
  std::optional<PVForecastConf> pv_forecast_conf;

 private:
  static std::uint64_t next_serial_number();
  // AssertionError naming what got no answer and why (`last_request_failure`), for the
  // steps that cannot go on without the optimizer's answer.
  [[noreturn]] void no_answer(std::string_view what) const;
  std::optional<BasicCredentials> credentials() const;

  Logger log_;
};

// A local date-time in wire form, "2021-09-01T14:15:00+00:00".
std::string wire_time(const DateTime& dt);

}  // namespace sorvex::optimizer
