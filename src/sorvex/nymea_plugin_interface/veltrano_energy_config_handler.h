#pragma once
// VeltranoEnergyConfigHandler: the daemon's copy of the configuration that nymea's
// energy plugin holds, re-read on every loop pass.
//
// `update_all` re-reads, one request each and in this order: use cases, root meter,
// [charging, charging optimisation], [heat pumps], [switches], [heating rod],
// [dynamic pricing], PV, battery, phase limit, grid support, EMS configuration,
// PV-surplus device configuration; bracketed sections only while their use case is in
// `use_cases` (a section whose use case is off keeps what it held). A noticed change of a
// section sets its change stamp to the wall-clock time (POSIX s); the EMS hub reads the
// stamps and sets them back to 0. Thing ids that leave or join a device section are
// announced on `device_removed` / `device_added` (payload std::vector<std::string>) before
// the section is stored; `battery_config_changed` (BatteryConfiguration) and
// `dev_config_pv_surplus_changed` (DevConfigPvSurplus) follow a stored change. The
// sender of every signal is `const VeltranoEnergyConfigHandler*`.
//
// The EMS configuration with its priority lists is kept and written back here too:
// `update_ems_config` announces changed lists (`default_limit_priolist_changed`,
// `limit_priolist_changed`: std::vector<std::string>; `pv_surplus_priolist_changed`:
// configurations::PvSurplusPriolists, default list first), and the receiver of
// `pv_surplus_priolist_updated` (payload configurations::Priolist) writes the merged list
// to nymea as the custom list, inside the same delivery.
//
// Failures: a failed request, a reply without its section and a section that is not a
// list raise and end `update_all`; sections read before keep their effect, the failing one
// keeps its previous content and stamp. An error raised by a receiver passes through the
// same way. No configuration value raises: what nymea sends is reported once per run
// (see `ConfigReport`) and the pass goes on:
//   - an entry that is no object, or whose own thing id is missing, null or no text: left
//     out, ERROR (a battery entry without "batteryThingId" or with null: the debug line)
//   - a field of a JSON type it does not declare, a switch mode that is no member: the
//     field holds no value, ERROR naming section, entry, key and what was received
//   - a key the record does not declare: ignored, WARNING
//   - an empty "emsConfigurations" list: an `EmsConfiguration` of defaults, ERROR
// A record field that holds no value reaches its reader as none; `value_or_default`
// gives the declared default instead, with one ERROR per run.
//
// `cleanup` may run inside a delivery of this handler's own signals (the EMS hub's
// device-change receiver does so); the update then goes on safely, and the EMS
// configuration is no longer read or written.

#include <nlohmann/json.hpp>

#include <any>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvex/clock.h"
#include "sorvex/configurations.h"
#include "sorvex/errors.h"
#include "sorvex/nymea_plugin_interface/config_report.h"
#include "sorvex/nymea_plugin_interface.h"
#include "sorvex/signals.h"

namespace sorvex::devices {
class Car;
}  // namespace sorvex::devices

namespace sorvex::nymea_plugin_interface {

// True when two raw configuration entries hold the same keys with equal values, in
// whatever key order (nested objects alike; 1 equals 1.0).
bool raw_entries_equal(const Json& a, const Json& b);

// True when the two raw entries are equal once "lastChanged" is dropped from both.
bool compare_config_elements(const Json& old_entry, const Json& new_entry);

struct RawEntryEqual {
  bool operator()(const Json& a, const Json& b) const { return raw_entries_equal(a, b); }
};

// An insertion-ordered map from thing id to a section's entry. When an id is put twice
// the later entry replaces the value and the id keeps its first position. Two maps are
// equal when they hold the same ids with equal values, whatever the order.
template <class T, class Equal = std::equal_to<T>>
class KeyedMap {
 public:
  using value_type = std::pair<std::string, T>;

  void put(const std::string& id, T value) {
    for (auto& entry : entries_) {
      if (entry.first == id) {
        entry.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(id, std::move(value));
  }
  // The entry of that id, or nullptr.
  const T* find(const std::string& id) const {
    for (const auto& entry : entries_) {
      if (entry.first == id) return &entry.second;
    }
    return nullptr;
  }
  // The entry of that id; an unknown id raises KeyError.
  const T& at(const std::string& id) const;
  bool contains(const std::string& id) const { return find(id) != nullptr; }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
  }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // The first entry, the one in use in a single-entry section. Precondition: not empty.
  const value_type& front() const { return entries_.front(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const KeyedMap& a, const KeyedMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [id, value] : a.entries_) {
      const T* other = b.find(id);
      if (other == nullptr || !Equal{}(value, *other)) return false;
    }
    return true;
  }

 private:
  std::vector<value_type> entries_;
};

// Raw entries of a section keyed by thing id.
using RawKeyedMap = KeyedMap<Json, RawEntryEqual>;

namespace detail {
[[noreturn]] void throw_unknown_id(const std::string& id);

// Where a record read from nymea sits, for log lines: "'heatingConfigurations' entry
// 'hp-1'", "'devConfigPvSurplus'", ...
std::string where_of(const configurations::HeatingConfiguration& record);
std::string where_of(const configurations::SwitchConfiguration& record);
std::string where_of(const configurations::HeatingRodConfiguration& record);
std::string where_of(const configurations::ChargingConfiguration& record);
std::string where_of(const configurations::ChargingOptimizationConfiguration& record);
std::string where_of(const configurations::BatteryConfiguration& record);
std::string where_of(const configurations::DevConfigPvSurplus& record);
std::string where_of(const configurations::EmsConfiguration& record);
std::string where_of(const configurations::PriolistEntry& record);
}  // namespace detail

template <class T, class Equal>
const T& KeyedMap<T, Equal>::at(const std::string& id) const {
  const T* value = find(id);
  if (value == nullptr) detail::throw_unknown_id(id);
  return *value;
}

class VeltranoEnergyConfigHandler {
 public:
  // Keeps the client (borrowed; it must outlive the handler) and the clock, connects the
  // receiver of `pv_surplus_priolist_updated` without replay and runs the first
  // `update_all`, whose errors leave the constructor.
  explicit VeltranoEnergyConfigHandler(NymeaClient& nycli, const Clock& clock = system_clock());
  ~VeltranoEnergyConfigHandler() = default;
  VeltranoEnergyConfigHandler(const VeltranoEnergyConfigHandler&) = delete;
  VeltranoEnergyConfigHandler& operator=(const VeltranoEnergyConfigHandler&) = delete;

  // Refreshes every section in the order above; `first_update_done` once it ran to its end.
  void update_all();

  // Single-section refreshes, each one request.
  void update_use_cases();
  void update_root_meter();
  void update_charging_config();
  void update_charging_optimization_config();
  void update_heating_configs();
  void update_switch_configs();
  void update_heating_rod_config();
  void update_dyn_e_pricing_config();
  void update_pv_config();
  void update_battery_config();
  void update_phase_limit();
  void update_grid_support();
  // Reads the EMS configuration and announces its changed lists, then stores it. Does
  // nothing after `cleanup`. An empty "emsConfigurations" list reads as four empty lists
  // (one ERROR per run); a list that holds no value is announced as its default.
  void update_ems_config();
  void update_dev_config_pv_surplus();

  // Sends `device_removed` with the ids of `old_configs` that `new_configs` lacks (in the
  // old order), then `device_added` with the ids that joined (in the new order); each only
  // when there is at least one.
  template <class Map>
  void _check_for_changed_devices(const Map& old_configs, const Map& new_configs) {
    announce_changed_devices(old_configs.ids(), new_configs.ids());
  }

  // Reads nymea's EMS configuration, sets its default PV-surplus list (and its custom
  // list when that one is empty or holds no value) and writes it back. Not gated by
  // `cleanup`.
  void write_default_pv_surplus_priolist(const configurations::Priolist& default_priolist);
  // Reads nymea's EMS configuration, sets its custom PV-surplus list and writes it back.
  // Does nothing after `cleanup`. `ems_config` is not changed by either writer. Both write
  // the object nymea sent with only their lists replaced: its other keys and values, null
  // included, and its key order go back as they came.
  void write_pv_surplus_priolist(const configurations::Priolist& priolist);

  // Ends the handler's part in the run: no further EMS configuration reads or writes,
  // the receiver of `pv_surplus_priolist_updated` disconnected. No request; sections stay.
  // Harmless when repeated, and safe inside a delivery of this handler's signals.
  void cleanup();

  // Records built afresh from the entry in use of their section, or all defaults when the
  // section is empty. Never raise: what the entry's values could not give holds no value
  // (reported when the section was read).
  configurations::HeatingRodConfiguration heating_rod_config() const;
  configurations::ChargingConfiguration charging_config() const;
  configurations::ChargingOptimizationConfiguration charging_optimization_config() const;
  configurations::BatteryConfiguration battery_config() const;

  // The value of a record field read from this handler's sections; when the field holds no
  // value (nymea sent null or a value of another type), its declared default, with one
  // ERROR per run naming the section, the entry and the key. For fields whose null has a
  // meaning of its own, read the field itself. A field without a declared default (a
  // thing id) raises TypeError when it holds no value.
  //   int max_soc = config.value_or_default(battery, &BatteryConfiguration::maxSoC);
  template <class R, class T>
  T value_or_default(const R& record, const std::optional<T> R::*field) const {
    const std::optional<T>& value = record.*field;
    const char* key = configurations::key_of(field);
    if (value) {
      if (!report_.empty()) forget_no_value(detail::where_of(record), key);
      return *value;
    }
    const std::optional<T> fallback = R{}.*field;
    if (!fallback) throw TypeError(detail::where_of(record) + ": key '" + key + "' holds no value and has no default");
    report_no_value(detail::where_of(record), key, configurations::detail::write_any(*fallback));
    return *fallback;
  }

  // ---- sections, as last read ----
  NymeaClient& nycli() const { return nycli_; }
  // HemsUseCase values in nymea's order.
  const std::vector<std::string>& use_cases() const { return use_cases_; }
  // Thing id of the meter at the grid connection point.
  const std::optional<std::string>& root_meter_id() const { return root_meter_id_; }
  const KeyedMap<configurations::HeatingConfiguration>& heating_configs() const { return heating_configs_; }
  const KeyedMap<configurations::SwitchConfiguration>& switch_configs() const { return switch_configs_; }
  // Raw PV entries in nymea's order (keys read elsewhere: "pvThingId", "kwPeak").
  const Json& pv_configs() const { return pv_configs_; }
  // Raw first dynamic pricing entry, or an empty object.
  const Json& dyn_e_pricing_config() const { return dyn_e_pricing_config_; }
  // Household phase limit (A), when nymea gives one.
  const std::optional<double>& phase_limit() const { return phase_limit_; }
  // Grid-support thing id exactly as nymea gives it (braces allowed).
  const std::optional<std::string>& grid_support_thing_id() const { return grid_support_thing_id_; }
  const configurations::DevConfigPvSurplus& dev_config_pv_surplus() const { return dev_config_pv_surplus_; }
  bool first_update_done() const { return first_update_done_; }
  bool system_initialized() const { return system_initialized_; }

  // The EMS configuration as last read. The EMS hub may change its lists in place (it
  // pins an unassigned heat pump); only `update_ems_config` replaces it.
  configurations::EmsConfiguration ems_config;

  // ---- change stamps: wall-clock POSIX s of the last noticed change, 0 = nothing to
  // report. Set by the handler, set back to 0 by the reader that acted on them. ----
  double use_cases_last_changed = 0;
  double heating_last_changed = 0;
  double switch_last_changed = 0;
  double heating_rod_last_changed = 0;
  double charging_last_changed = 0;
  double charging_optimization_last_changed = 0;
  double pv_last_changed = 0;
  double battery_last_changed = 0;
  double dyn_e_pricing_last_changed = 0;

  // ---- charging figures: written by the EMS hub, read by the optimizer client ----
  double charging_energy_needed = 0;  // kWh still to charge into the car
  devices::Car* current_car = nullptr;  // car of the charging configuration (not owned)
  double cp_min_power = 0;  // kW
  double cp_max_power = 0;  // kW
  int cp_phase_count = 0;

 private:
  // Sender of this handler's signals.
  std::any this_sender() const { return std::any(this); }
  void announce_changed_devices(const std::vector<std::string>& old_ids, const std::vector<std::string>& new_ids);
  // One single-entry section (heating rod, charging, charging optimisation, battery).
  struct SingleSection;
  template <class R>
  bool update_single_section(const SingleSection& section, RawKeyedMap& stored, double& stamp);
  // The object entries of a section list with a text thing id under `key_field`, each
  // with its place for log lines; other entries are reported and left out.
  struct KeyedEntry {
    std::string id;
    const Json* entry;
    std::string where;
  };
  std::vector<KeyedEntry> keyed_entries(const Json& list, const char* section, const char* key_field,
                                        bool battery = false);
  // Builds a record from an entry, reporting what it could not take.
  template <class R>
  R read_record(const Json& entry, const std::string& where);
  void report_issues(const std::string& where, const configurations::FieldIssues& issues);
  void report_no_value(const std::string& where, const char* key, const Json& fallback) const;
  void forget_no_value(const std::string& where, const char* key) const;
  // The EMS configuration as nymea holds it: the record and the object it came from.
  struct EmsRead {
    configurations::EmsConfiguration config;
    Json stored;
  };
  EmsRead read_ems_config();
  // Leaves out every later entry of a device already listed (ids compared as nymea ids),
  // with one WARNING per device and run.
  template <class T>
  void keep_first_places(std::optional<std::vector<T>>& list, const std::string& at, const char* key);
  // Sends `config`'s lists under the keys in `changed` over `stored` (key order, other
  // keys and values kept); any of the four lists that `stored` lacks is added.
  void _write_ems_config(const configurations::EmsConfiguration& config, const Json& stored,
                         std::initializer_list<std::string_view> changed);
  void _on_pv_surplus_priolist_updated(const std::any& sender, const std::any& data);

  NymeaClient& nycli_;
  const Clock& clock_;
  signals::Lifetime lifetime_;
  mutable ConfigReport report_;

  std::vector<std::string> use_cases_;
  std::optional<std::string> root_meter_id_;
  KeyedMap<configurations::HeatingConfiguration> heating_configs_;
  KeyedMap<configurations::SwitchConfiguration> switch_configs_;
  RawKeyedMap _heating_rod_configs;
  RawKeyedMap _charging_configs;
  RawKeyedMap _charging_optimization_configs;
  RawKeyedMap _battery_configs;
  Json pv_configs_ = Json::array();
  RawKeyedMap _pv_configs;
  Json dyn_e_pricing_config_ = Json::object();
  std::optional<double> phase_limit_;
  std::optional<std::string> grid_support_thing_id_;
  configurations::DevConfigPvSurplus dev_config_pv_surplus_;
  bool first_update_done_ = false;
  bool system_initialized_ = true;
};

}  // namespace sorvex::nymea_plugin_interface

namespace sorvex {
using nymea_plugin_interface::VeltranoEnergyConfigHandler;
}  // namespace sorvex
