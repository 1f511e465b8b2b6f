#include "sorvex/nymea_plugin_interface/veltrano_energy_config_handler.h"

#include <algorithm>

#include "sorvex/errors.h"
#include "sorvex/hems_use_case.h"
#include "sorvex/logging_helpers.h"
#include "sorvex/nymea_plugin_interface/section_reading.h"
#include "sorvex/py_format.h"

namespace sorvex::nymea_plugin_interface {

using configurations::Priolist;
using configurations::PvSurplusPriolists;
using section_reading::build_record;
using section_reading::entry_key;
using section_reading::section_list;
using section_reading::section_object;

namespace {

const Logger& log() {
  static const Logger logger("sorvex.nymea_plugin_interface");
  return logger;
}

signals::ReceiverKey priolist_updated_key(const VeltranoEnergyConfigHandler* handler) {
  return {handler, "_on_pv_surplus_priolist_updated"};
}

// Element by element, in order, each pair of raw entries compared as raw entries.
bool raw_lists_equal(const Json& a, const Json& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!raw_entries_equal(a[i], b[i])) return false;
  }
  return true;
}

template <class R>
R record_of_first(const RawKeyedMap& map, const char* section) {
  if (map.empty()) return R{};
  return build_record<R>(map.front().second, section, 0);
}

}  // namespace

bool raw_entries_equal(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !raw_entries_equal(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) return raw_lists_equal(a, b);
  return a == b;
}

bool compare_config_elements(const Json& old_entry, const Json& new_entry) {
  Json a = old_entry;
  Json b = new_entry;
  if (a.is_object()) a.erase("lastChanged");
  if (b.is_object()) b.erase("lastChanged");
  return raw_entries_equal(a, b);
}

namespace detail {
void throw_unknown_id(const std::string& id) { throw KeyError("no configuration for thing id " + py_repr(id)); }
}  // namespace detail

struct VeltranoEnergyConfigHandler::SingleSection {
  const char* operation;
  Json (NymeaClient::*get)();
  const char* reply_key;
  const char* key_field;
  int warning_code;
  const char* warning;
  bool battery;
};

VeltranoEnergyConfigHandler::VeltranoEnergyConfigHandler(NymeaClient& nycli, const Clock& clock)
    : nycli_(nycli), clock_(clock) {
  signals::pv_surplus_priolist_updated.connect(
      priolist_updated_key(this),
      [this](const std::any& sender, const std::any& data) { _on_pv_surplus_priolist_updated(sender, data); },
      lifetime_, /*replay_last=*/false);
  update_all();
}

void VeltranoEnergyConfigHandler::update_all() {
  update_use_cases();
  update_root_meter();
  if (is_active(HemsUseCase::Charging, use_cases_)) {
    update_charging_config();
    update_charging_optimization_config();
  }
  if (is_active(HemsUseCase::Heating, use_cases_)) update_heating_configs();
  if (is_active(HemsUseCase::Switch, use_cases_)) update_switch_configs();
  if (is_active(HemsUseCase::HeatingRod, use_cases_)) update_heating_rod_config();
  if (is_active(HemsUseCase::DynamicEPricing, use_cases_)) update_dyn_e_pricing_config();
  update_pv_config();
  update_battery_config();
  update_phase_limit();
  update_grid_support();
  update_ems_config();
  update_dev_config_pv_surplus();
  first_update_done_ = true;
}

void VeltranoEnergyConfigHandler::update_use_cases() {
  const char* key = "availableUseCases";
  const Json reply = nycli_.get_hems_use_cases();
  const Json& list = section_list(reply, "get_hems_use_cases", key);
  std::vector<std::string> use_cases;
  use_cases.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string()) section_reading::fail_entry(key, i, "expected a use-case text", list[i]);
    use_cases.push_back(list[i].get<std::string>());
  }
  if (use_cases != use_cases_) {
    use_cases_ = std::move(use_cases);
    use_cases_last_changed = clock_.time();
  }
}

void VeltranoEnergyConfigHandler::update_root_meter() {
  root_meter_id_ = section_reading::optional_text(nycli_.get_root_meter(), "get_root_meter", "rootMeterThingId");
}

void VeltranoEnergyConfigHandler::update_charging_config() {
  static const SingleSection section{
      "get_charging_configs", &NymeaClient::get_charging_configs, "chargingConfigurations", "evChargerThingId", 10,
      "Multiple charging configurations setup in nymea. Using first configuration. This may not be the one you "
      "want. Please ensure there's only one charging configuration in nymea.",
      false};
  update_single_section(section, _charging_configs, charging_last_changed);
}

void VeltranoEnergyConfigHandler::update_charging_optimization_config() {
  static const SingleSection section{
      "get_charging_optimization_configs", &NymeaClient::get_charging_optimization_configs,
      "chargingOptimizationConfigurations", "evChargerThingId", 11,
      "Multiple charging_optimization configurations setup in nymea. Using first configuration. This may not be "
      "the one you want. Please ensure there's only one charging_optimization configuration in nymea.",
      false};
  update_single_section(section, _charging_optimization_configs, charging_optimization_last_changed);
}

void VeltranoEnergyConfigHandler::update_heating_rod_config() {
  static const SingleSection section{
      "get_heating_rod_configs", &NymeaClient::get_heating_rod_configs, "heatingRodConfigurations",
      "heatingRodThingId", 9,
      "Multiple heating rod configurations setup in nymea. Using first configuration. This may not be the one you "
      "want. Please ensure there's only one heating configuration in nymea.",
      false};
  update_single_section(section, _heating_rod_configs, heating_rod_last_changed);
}

void VeltranoEnergyConfigHandler::update_battery_config() {
  static const SingleSection section{
      "get_battery_configs", &NymeaClient::get_battery_configs, "batteryConfigurations", "batteryThingId", 12,
      "Multiple battery configurations setup in nymea. Using first configuration. This may not be the one you "
      "want. Please ensure there's only one battery configuration in nymea.",
      true};
  if (update_single_section(section, _battery_configs, battery_last_changed)) {
    signals::battery_config_changed.send(this_sender(), battery_config());
  }
}

bool VeltranoEnergyConfigHandler::update_single_section(const SingleSection& section, RawKeyedMap& stored,
                                                        double& stamp) {
  const Json reply = (nycli_.*section.get)();
  const Json& list = section_list(reply, section.operation, section.reply_key);
  if (list.size() > 1) log().warning(Code{section.warning_code}, "{}", section.warning);

  RawKeyedMap configs;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& entry = section_object(list[i], section.reply_key, i);
    if (section.battery && !section_reading::has_text_key(entry, section.key_field, section.reply_key, i)) {
      log().debug("Battery configuration is missing 'batteryThingId'. This configuration will be ignored.");
      continue;
    }
    configs.put(entry_key(entry, section.key_field, section.reply_key, i), entry);
  }
  if (configs == stored) return false;

  _check_for_changed_devices(stored, configs);

  // The stamp marks a change of the entry in use: the first entry of the map.
  if (!configs.empty()) {
    static const Json no_entry = Json::object();
    const Json& in_use = stored.empty() ? no_entry : stored.front().second;
    if (!raw_entries_equal(configs.front().second, in_use)) stamp = clock_.time();
  }
  stored = std::move(configs);
  return true;
}

void VeltranoEnergyConfigHandler::update_heating_configs() {
  const char* key = "heatingConfigurations";
  const Json reply = nycli_.get_heating_configs();
  const Json& list = section_list(reply, "get_heating_configs", key);
  log().debug("Found number of heating configs: {}", list.size());
  KeyedMap<HeatingConfiguration> configs;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& entry = section_object(list[i], key, i);
    auto record = build_record<HeatingConfiguration>(entry, key, i);
    configs.put(entry_key(entry, "heatPumpThingId", key, i), std::move(record));
  }
  if (configs == heating_configs_) return;
  _check_for_changed_devices(heating_configs_, configs);
  heating_configs_ = std::move(configs);
  heating_last_changed = clock_.time();
}

void VeltranoEnergyConfigHandler::update_switch_configs() {
  const char* key = "switchConfigurations";
  const Json reply = nycli_.get_switch_configs();
  const Json& list = section_list(reply, "get_switch_configs", key);
  log().debug("Found number of switch configs: {}", list.size());
  KeyedMap<SwitchConfiguration> configs;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& entry = section_object(list[i], key, i);
    auto record = build_record<SwitchConfiguration>(entry, key, i);
    configs.put(entry_key(entry, "switchThingId", key, i), std::move(record));
  }
  if (configs == switch_configs_) return;
  _check_for_changed_devices(switch_configs_, configs);
  switch_configs_ = std::move(configs);
  switch_last_changed = clock_.time();
}

void VeltranoEnergyConfigHandler::update_dyn_e_pricing_config() {
  const char* key = "dynamicElectricPricingConfigurations";
  const Json reply = nycli_.get_dynamic_e_pricing_configs();
  const Json& list = section_list(reply, "get_dynamic_e_pricing_configs", key);
  if (list.empty()) {
    dyn_e_pricing_config_ = Json::object();
    return;
  }
  if (list.size() > 1) {
    log().warning(Code{13},
                  "Multiple dynamic energy pricing configurations setup in nymea. Using first configuration. This "
                  "may not be the one you want. Please ensure there's only one dynamic energy pricing "
                  "configuration in nymea.");
  }
  const Json& first = section_object(list[0], key, 0);
  if (!raw_entries_equal(dyn_e_pricing_config_, first)) {
    dyn_e_pricing_config_ = first;
    dyn_e_pricing_last_changed = clock_.time();
  }
}

void VeltranoEnergyConfigHandler::update_pv_config() {
  const char* key = "pvConfigurations";
  const Json reply = nycli_.get_pv_configs();
  const Json& list = section_list(reply, "get_pv_configs", key);
  RawKeyedMap configs;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& entry = section_object(list[i], key, i);
    configs.put(entry_key(entry, "pvThingId", key, i), entry);
  }
  if (!(configs == _pv_configs)) {
    if (first_update_done_) _check_for_changed_devices(_pv_configs, configs);
    _pv_configs = std::move(configs);
  }
  if (!raw_lists_equal(list, pv_configs_)) {
    pv_configs_ = list;
    pv_last_changed = clock_.time();
  }
}

void VeltranoEnergyConfigHandler::update_phase_limit() {
  phase_limit_ = section_reading::optional_number(nycli_.get_phase_limit(), "get_phase_limit", "housholdPhaseLimit");
}

void VeltranoEnergyConfigHandler::update_grid_support() { grid_support_thing_id_ = nycli_.get_grid_support_thing_id(); }

void VeltranoEnergyConfigHandler::update_dev_config_pv_surplus() {
  const char* key = "devConfigPvSurplus";
  const Json reply = nycli_.get_dev_config_pv_surplus();
  auto config = build_record<DevConfigPvSurplus>(section_reading::required_key(reply, "get_dev_config_pv_surplus", key),
                                                 key, std::nullopt);
  if (config == dev_config_pv_surplus_) return;
  dev_config_pv_surplus_ = config;
  signals::dev_config_pv_surplus_changed.send(this_sender(), config);
}

// ---- EMS configuration ----

EmsConfiguration VeltranoEnergyConfigHandler::read_ems_config() {
  const char* key = "emsConfigurations";
  const Json reply = nycli_.get_ems_config();
  const Json& list = section_list(reply, "get_ems_config", key);
  if (list.empty()) {
    throw ValidationError("get_ems_config: 'emsConfigurations' is empty; nymea holds no EMS configuration");
  }
  return build_record<EmsConfiguration>(list[0], key, 0);
}

void VeltranoEnergyConfigHandler::update_ems_config() {
  if (!system_initialized_) {
    log().debug("System not initialized yet. Skipping EMS config update.");
    return;
  }
  EmsConfiguration config = read_ems_config();
  if (config.default_limit_priolist != ems_config.default_limit_priolist) {
    log().debug("Default limit priolist changed");
    signals::default_limit_priolist_changed.send(this_sender(), config.default_limit_priolist);
  }
  if (config.limit_priolist != ems_config.limit_priolist) {
    log().debug("Limit priolist changed");
    signals::limit_priolist_changed.send(this_sender(), config.limit_priolist);
  }
  if (config.default_pv_surplus_priolist != ems_config.default_pv_surplus_priolist ||
      config.pv_surplus_priolist != ems_config.pv_surplus_priolist) {
    log().debug("PV surplus priolist changed");
    signals::pv_surplus_priolist_changed.send(
        this_sender(), PvSurplusPriolists{config.default_pv_surplus_priolist, config.pv_surplus_priolist});
  }
  ems_config = std::move(config);
}

void VeltranoEnergyConfigHandler::write_default_pv_surplus_priolist(const Priolist& default_priolist) {
  EmsConfiguration config = read_ems_config();
  if (config.pv_surplus_priolist.empty()) config.pv_surplus_priolist = default_priolist;
  config.default_pv_surplus_priolist = default_priolist;
  _write_ems_config(&config);
}

void VeltranoEnergyConfigHandler::write_pv_surplus_priolist(const Priolist& priolist) {
  if (!system_initialized_) return;
  EmsConfiguration config = read_ems_config();
  config.pv_surplus_priolist = priolist;
  _write_ems_config(&config);
}

void VeltranoEnergyConfigHandler::_write_ems_config(const EmsConfiguration* config) {
  Json params = Json::object();
  params["emsConfiguration"] = (config != nullptr ? *config : ems_config).to_nymea_dict();
  nycli_.set_ems_config(params);
}

void VeltranoEnergyConfigHandler::_on_pv_surplus_priolist_updated(const std::any& /*sender*/, const std::any& data) {
  const auto* priolist = std::any_cast<Priolist>(&data);
  if (priolist == nullptr) {
    throw TypeError(std::string("pv_surplus_priolist_updated: payload is not a priority list (") + data.type().name() +
                    ")");
  }
  // Copied: the write may run while the sender still owns the payload.
  write_pv_surplus_priolist(Priolist(*priolist));
}

void VeltranoEnergyConfigHandler::cleanup() {
  system_initialized_ = false;
  signals::pv_surplus_priolist_updated.disconnect(priolist_updated_key(this));
}

// ---- records of the single-entry sections ----

HeatingRodConfiguration VeltranoEnergyConfigHandler::heating_rod_config() const {
  return record_of_first<HeatingRodConfiguration>(_heating_rod_configs, "heatingRodConfigurations");
}

ChargingConfiguration VeltranoEnergyConfigHandler::charging_config() const {
  return record_of_first<ChargingConfiguration>(_charging_configs, "chargingConfigurations");
}

ChargingOptimizationConfiguration VeltranoEnergyConfigHandler::charging_optimization_config() const {
  return record_of_first<ChargingOptimizationConfiguration>(_charging_optimization_configs,
                                                            "chargingOptimizationConfigurations");
}

BatteryConfiguration VeltranoEnergyConfigHandler::battery_config() const {
  return record_of_first<BatteryConfiguration>(_battery_configs, "batteryConfigurations");
}

void VeltranoEnergyConfigHandler::announce_changed_devices(const std::vector<std::string>& old_ids,
                                                           const std::vector<std::string>& new_ids) {
  auto missing_from = [](const std::vector<std::string>& ids, const std::vector<std::string>& other) {
    std::vector<std::string> out;
    for (const auto& id : ids) {
      if (std::find(other.begin(), other.end(), id) == other.end()) out.push_back(id);
    }
    return out;
  };
  auto removed = missing_from(old_ids, new_ids);
  auto added = missing_from(new_ids, old_ids);
  if (!removed.empty()) signals::device_removed.send(this_sender(), removed);
  if (!added.empty()) signals::device_added.send(this_sender(), added);
}

}  // namespace sorvex::nymea_plugin_interface
