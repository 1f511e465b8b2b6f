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
#include <optional>
#include <string>
#include <vector>

#include "sorvex/configurations.h"
#include "sorvex/datetime.h"
#include "sorvex/logging_helpers.h"
#include "sorvex/optimizer/request_model.h"

namespace sorvex {
class EMS;
namespace nymea_plugin_interface {
class VeltranoEnergyConfigHandler;
}  // namespace nymea_plugin_interface
}  // namespace sorvex

namespace sorvex::optimizer {

class Plenar {
 public:
  // Stores its arguments (the EMS is borrowed; it owns the client) and builds the request
  // records with their defaults, the floor-heating request from the house.
  Plenar(std::string base_url, std::optional<std::string> user, std::optional<std::string> password, int slot_length,
         EMS& ems_instance, bool test_forecast, std::string test_forecast_file);
  Plenar(const Plenar&) = delete;
  Plenar& operator=(const Plenar&) = delete;

  // The optimizer's last answer as received; none until the first optimization call.
  std::optional<Json> opti_out;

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

 private:
  Logger log_;
};

// A local date-time in wire form, "2021-09-01T14:15:00+00:00".
std::string wire_time(const DateTime& dt);

}  // namespace sorvex::optimizer
