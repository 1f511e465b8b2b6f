/*
 * Mirrors the energy plugin's configuration sections from nymea into this handler. update_all, run
 * from the constructor, asks the client for each section; some sections are fetched only while
 * their use case is active. For each section it reports entries it cannot use through report_,
 * settles the section's places, stores the result and stamps its *_last_changed time when it
 * changed. It announces changed devices, the battery config, the PV surplus dev config and the EMS
 * priority lists through signals. Priority-list writes go the other way: they re-read the EMS
 * configuration, replace only the changed keys and send the whole object back. cleanup stops the
 * handler from reacting to priority-list updates.
 */
#include "sorvex/nymea_plugin_interface/veltrano_energy_config_handler.h"

#include <algorithm>
#include <set>
#include <type_traits>

#include "sorvex/errors.h"
#include "sorvex/hems_use_case.h"
#include "sorvex/logging_helpers.h"
#include "sorvex/nymea_plugin_interface/section_reading.h"
#include "sorvex/py_format.h"

namespace sorvex::nymea_plugin_interface {

using configurations::FieldIssue;
using configurations::FieldIssues;
using configurations::Priolist;
using configurations::PvSurplusPriolists;
using configurations::detail::describe_received;
using logging_helpers::Level;
using section_reading::section_list;
using section_reading::where;

namespace {

const Logger& log() {
  static const Logger logger("sorvex.nymea_plugin_interface");
  return logger;
}

signals::ReceiverKey priolist_updated_key(const VeltranoEnergyConfigHandler* handler) {
  // The same key connects the receiver in the constructor and disconnects it in cleanup, so both
  // must build it the same way.
  return {handler, "_on_pv_surplus_priolist_updated"};
}

// Element by element, in order, each pair of raw entries compared as raw entries.
bool raw_lists_equal(const Json& a, const Json& b) {
  // Lengths first, then position by position, so the same entries in another order count as
  // unequal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!raw_entries_equal(a[i], b[i])) return false;
  }
  return true;
}

template <class R>
R record_of_first(const RawKeyedMap& map) {
  // An empty map gives a default-built record, so the record accessors return defaults when nymea
  // holds no usable entry.
  if (map.empty()) return R{};
  // Only the first stored entry is converted, here without an issue list; read_record already
  // reported its issues when the section was read.
  return configurations::from_nymea<R>(map.front().second);
}

// "'heatingConfigurations' entry 'hp-1'", or the entry in use when the record has no id.
std::string where_entry(const char* section, const std::optional<std::string>& id) {
  // With id "hp-1" this gives "'heatingConfigurations' entry 'hp-1'"; with no id it gives "entry
  // 0".
  return py_repr(section) + " entry " + (id ? py_repr(*id) : std::string("0"));
}

// Places of the report: a section's own start with its quoted name, so that reading the
// section settles them; those of field reads start with "read ".
std::string section_prefix(const char* section) { return py_repr(section); }
std::string read_place(const std::string& where, const char* key) {
  // read_place("'x' entry 0", "power") gives "read 'x' entry 0: key 'power'". It does not start
  // with a section's quoted name, unlike the places given to settle; forget_no_value clears it.
  return "read " + where + ": key " + py_repr(key);
}

const char* consequence(FieldIssue::Kind kind) {
  // Appended to an issue's text. An unknown key is ignored, a missing required field drops the
  // entry, and any other kind leaves the field without a value.
  switch (kind) {
    case FieldIssue::Kind::UnknownKey:
      return "; ignored";
    case FieldIssue::Kind::MissingRequired:
      return "; the entry is left out";
    default:
      return "; it holds no value";
  }
}

}  // namespace

bool raw_entries_equal(const Json& a, const Json& b) {
  // Objects are compared key by key, recursing into members, so the same members in a different
  // insertion order count as equal.
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !raw_entries_equal(value, *it)) return false;
    }
    return true;
  }
  // Arrays stay order-sensitive through raw_lists_equal; scalars and mixed types fall to plain
  // equality.
  if (a.is_array() && b.is_array()) return raw_lists_equal(a, b);
  return a == b;
}

bool compare_config_elements(const Json& old_entry, const Json& new_entry) {
  // Works on copies so the callers' entries keep their "lastChanged". With it dropped, two entries
  // that differ only in that stamp count as equal. Values that are not objects are compared as
  // they are.
  Json a = old_entry;
  Json b = new_entry;
  if (a.is_object()) a.erase("lastChanged");
  if (b.is_object()) b.erase("lastChanged");
  return raw_entries_equal(a, b);
}

namespace detail {
void throw_unknown_id(const std::string& id) { throw KeyError("no configuration for thing id " + py_repr(id)); }

// Each where_of gives the report place of a record from its thing id; a record without an id is
// placed at entry 0.
std::string where_of(const HeatingConfiguration& r) { return where_entry("heatingConfigurations", r.heatPumpThingId); }
std::string where_of(const SwitchConfiguration& r) { return where_entry("switchConfigurations", r.switchThingId); }
std::string where_of(const HeatingRodConfiguration& r) {
  return where_entry("heatingRodConfigurations", r.heatingRodThingId);
}
std::string where_of(const ChargingConfiguration& r) { return where_entry("chargingConfigurations", r.evChargerThingId); }
std::string where_of(const ChargingOptimizationConfiguration& r) {
  return where_entry("chargingOptimizationConfigurations", r.evChargerThingId);
}
std::string where_of(const BatteryConfiguration& r) { return where_entry("batteryConfigurations", r.batteryThingId); }
// The PV surplus dev config and the EMS configuration have no per-thing id, so their places are
// fixed.
std::string where_of(const DevConfigPvSurplus&) { return py_repr("devConfigPvSurplus"); }
std::string where_of(const EmsConfiguration&) { return where("emsConfigurations", 0); }
std::string where_of(const configurations::PriolistEntry& r) {
  // A priority entry with thingId "b1" gives "'emsConfigurations' entry 0: priority entry 'b1'".
  return where("emsConfigurations", 0) + ": priority entry " + py_repr(r.thingId);
}
}  // namespace detail

// Describes a section of which only the first entry is used. It holds the operation name for error
// texts, the client getter, the reply key, the id field, and the warning code and text for when
// there is more than one entry.
struct VeltranoEnergyConfigHandler::SingleSection {
  const char* operation;
  Json (NymeaClient::*get)();
  const char* reply_key;
  const char* key_field;
  int warning_code;
  const char* warning;
  // When true, an entry without the id field is dropped with only a debug line, not a report.
  bool battery;
};

// The priority-list receiver is connected before update_all, and update_all runs here.
// Constructing the handler therefore already queries nymea, and client or reply errors leave the
// constructor.
VeltranoEnergyConfigHandler::VeltranoEnergyConfigHandler(NymeaClient& nycli, const Clock& clock)
    : nycli_(nycli), clock_(clock), report_(log()) {
  signals::pv_surplus_priolist_updated.connect(
      priolist_updated_key(this),
      [this](const std::any& sender, const std::any& data) { _on_pv_surplus_priolist_updated(sender, data); },
      lifetime_, /*replay_last=*/false);
  update_all();
}

void VeltranoEnergyConfigHandler::update_all() {
  // Runs first because every use-case gate below reads use_cases_.
  update_use_cases();
  update_root_meter();
  // Sections of inactive use cases are not fetched and keep what they held before.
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
  // Does nothing while system_initialized_ is false.
  update_ems_config();
  update_dev_config_pv_surplus();
  // From here on, update_pv_config checks for changed devices; the first pass only stores the PV
  // list.
  first_update_done_ = true;
}

void VeltranoEnergyConfigHandler::update_use_cases() {
  const char* key = "availableUseCases";
  // The reply is held in a local so that the list reference into it stays valid.
  const Json reply = nycli_.get_hems_use_cases();
  const Json& list = section_list(reply, "get_hems_use_cases", key);
  std::vector<std::string> use_cases;
  use_cases.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string()) {
      // A non-text entry is reported and skipped; the other entries are still kept.
      report_.report(Level::ERROR, where(key, i), list[i],
                     where(key, i) + ": expected a use-case text, got " + describe_received(list[i]) + "; ignored");
      continue;
    }
    use_cases.push_back(list[i].get<std::string>());
  }
  report_.settle(section_prefix(key));
  // Compared as ordered vectors, so the same use cases in a different order count as a change and
  // restamp.
  if (use_cases != use_cases_) {
    use_cases_ = std::move(use_cases);
    use_cases_last_changed = clock_.time();
  }
}

void VeltranoEnergyConfigHandler::update_root_meter() {
  const char* key = "rootMeterThingId";
  const Json reply = nycli_.get_root_meter();
  const Json* value = section_reading::optional_value(reply, key);
  // Reset before reading, so an absent, null or wrongly typed value leaves no root meter instead
  // of the previous one.
  root_meter_id_.reset();
  if (value != nullptr && value->is_string()) {
    root_meter_id_ = value->get<std::string>();
  } else if (value != nullptr) {
    report_.report(Level::ERROR, py_repr(key), *value,
                   "get_root_meter: " + py_repr(key) + ": expected a thing id, got " + describe_received(*value) +
                       "; no root meter");
  }
  report_.settle(section_prefix(key));
}

void VeltranoEnergyConfigHandler::update_charging_config() {
  // Built once. Warning code 10 is logged whenever nymea lists more than one charging
  // configuration.
  static const SingleSection section{
      "get_charging_configs", &NymeaClient::get_charging_configs, "chargingConfigurations", "evChargerThingId", 10,
      "Multiple charging configurations setup in nymea. Using first configuration. This may not be the one you "
      "want. Please ensure there's only one charging configuration in nymea.",
      false};
  update_single_section<ChargingConfiguration>(section, _charging_configs, charging_last_changed);
}

void VeltranoEnergyConfigHandler::update_charging_optimization_config() {
  static const SingleSection section{
      "get_charging_optimization_configs", &NymeaClient::get_charging_optimization_configs,
      "chargingOptimizationConfigurations", "evChargerThingId", 11,
      "Multiple charging_optimization configurations setup in nymea. Using first configuration. This may not be "
      "the one you want. Please ensure there's only one charging_optimization configuration in nymea.",
      false};
  update_single_section<ChargingOptimizationConfiguration>(section, _charging_optimization_configs,
                                                           charging_optimization_last_changed);
}

void VeltranoEnergyConfigHandler::update_heating_rod_config() {
  static const SingleSection section{
      "get_heating_rod_configs", &NymeaClient::get_heating_rod_configs, "heatingRodConfigurations",
      "heatingRodThingId", 9,
      "Multiple heating rod configurations setup in nymea. Using first configuration. This may not be the one you "
      "want. Please ensure there's only one heating configuration in nymea.",
      false};
  update_single_section<HeatingRodConfiguration>(section, _heating_rod_configs, heating_rod_last_changed);
}

void VeltranoEnergyConfigHandler::update_battery_config() {
  static const SingleSection section{
      "get_battery_configs", &NymeaClient::get_battery_configs, "batteryConfigurations", "batteryThingId", 12,
      "Multiple battery configurations setup in nymea. Using first configuration. This may not be the one you "
      "want. Please ensure there's only one battery configuration in nymea.",
      true};
  // The signal goes out only when the stored map changed. Its payload is battery_config(), the
  // record of the first entry.
  if (update_single_section<BatteryConfiguration>(section, _battery_configs, battery_last_changed)) {
    signals::battery_config_changed.send(this_sender(), battery_config());
  }
}

template <class R>
bool VeltranoEnergyConfigHandler::update_single_section(const SingleSection& section, RawKeyedMap& stored,
                                                        double& stamp) {
  // Calls the section's client getter through the member pointer.
  const Json reply = (nycli_.*section.get)();
  const Json& list = section_list(reply, section.operation, section.reply_key);
  // Logged on every update while nymea holds more than one entry, not only once.
  if (list.size() > 1) log().warning(Code{section.warning_code}, "{}", section.warning);

  RawKeyedMap configs;
  for (const auto& keyed : keyed_entries(list, section.reply_key, section.key_field, section.battery)) {
    // The raw entry is what gets stored, so comparisons work on what nymea sent rather than on the
    // converted record.
    read_record<R>(*keyed.entry, keyed.where);  // reports what the record cannot take
    configs.put(keyed.id, *keyed.entry);
  }
  report_.settle(section_prefix(section.reply_key));
  // Any change, also one in an entry other than the first, goes on to the device check and the
  // store.
  if (configs == stored) return false;

  // Runs before the store, while the old map is still in stored.
  _check_for_changed_devices(stored, configs);

  // The stamp marks a change of the entry in use: the first entry of the map.
  if (!configs.empty()) {
    static const Json no_entry = Json::object();
    // The first store always stamps, because entries here are objects carrying an id field and
    // never equal the empty no_entry.
    const Json& in_use = stored.empty() ? no_entry : stored.front().second;
    // If only the second entry changed, the map is replaced but the stamp stays. "lastChanged"
    // does count here.
    if (!raw_entries_equal(configs.front().second, in_use)) stamp = clock_.time();
  }
  // If every entry was dropped, an empty map replaces the stored one and the stamp is left as it
  // was.
  stored = std::move(configs);
  return true;
}

void VeltranoEnergyConfigHandler::update_heating_configs() {
  const char* key = "heatingConfigurations";
  const Json reply = nycli_.get_heating_configs();
  const Json& list = section_list(reply, "get_heating_configs", key);
  log().debug("Found number of heating configs: {}", list.size());
  KeyedMap<HeatingConfiguration> configs;
  for (const auto& keyed : keyed_entries(list, key, "heatPumpThingId")) {
    // Here the converted record is stored, so a change in a field the record does not keep is no
    // change.
    configs.put(keyed.id, read_record<HeatingConfiguration>(*keyed.entry, keyed.where));
  }
  report_.settle(section_prefix(key));
  if (configs == heating_configs_) return;
  _check_for_changed_devices(heating_configs_, configs);
  heating_configs_ = std::move(configs);
  // Stamped on any change of the map, not only of the first entry.
  heating_last_changed = clock_.time();
}

void VeltranoEnergyConfigHandler::update_switch_configs() {
  const char* key = "switchConfigurations";
  const Json reply = nycli_.get_switch_configs();
  const Json& list = section_list(reply, "get_switch_configs", key);
  log().debug("Found number of switch configs: {}", list.size());
  KeyedMap<SwitchConfiguration> configs;
  for (const auto& keyed : keyed_entries(list, key, "switchThingId")) {
    auto record = read_record<SwitchConfiguration>(*keyed.entry, keyed.where);
    // A mode sent as null is no member either (a text that is none was reported above).
    auto mode = keyed.entry->find("optimizationMode");
    // Reported as an error with no value, but the entry is still stored.
    if (mode != keyed.entry->end() && mode->is_null()) {
      const std::string place = keyed.where + ": key 'optimizationMode'";
      report_.report(Level::ERROR, place, *mode, place + ": null is not a valid OptimizationMode; it holds no value");
    }
    configs.put(keyed.id, std::move(record));
  }
  report_.settle(section_prefix(key));
  if (configs == switch_configs_) return;
  _check_for_changed_devices(switch_configs_, configs);
  switch_configs_ = std::move(configs);
  switch_last_changed = clock_.time();
}

void VeltranoEnergyConfigHandler::update_dyn_e_pricing_config() {
  const char* key = "dynamicElectricPricingConfigurations";
  const Json reply = nycli_.get_dynamic_e_pricing_configs();
  const Json& list = section_list(reply, "get_dynamic_e_pricing_configs", key);
  // The first entry that is an object; entries before it are reported and passed over.
  const Json* first = nullptr;
  // Stops at the first object; entries after it are not checked.
  for (std::size_t i = 0; i < list.size() && first == nullptr; ++i) {
    if (list[i].is_object()) {
      first = &list[i];
    } else {
      report_.report(Level::ERROR, where(key, i), list[i],
                     where(key, i) + ": expected a JSON object, got " + describe_received(list[i]) +
                         "; the entry is left out");
    }
  }
  report_.settle(section_prefix(key));
  // With no usable entry, the config becomes an empty object and the stamp is left alone.
  if (first == nullptr) {
    dyn_e_pricing_config_ = Json::object();
    return;
  }
  // Counts every entry, including non-objects that were passed over.
  if (list.size() > 1) {
    log().warning(Code{13},
                  "Multiple dynamic energy pricing configurations setup in nymea. Using first configuration. This "
                  "may not be the one you want. Please ensure there's only one dynamic energy pricing "
                  "configuration in nymea.");
  }
  // The raw entry is stored; the stamp changes only when it differs from the held one.
  if (!raw_entries_equal(dyn_e_pricing_config_, *first)) {
    dyn_e_pricing_config_ = *first;
    dyn_e_pricing_last_changed = clock_.time();
  }
}

void VeltranoEnergyConfigHandler::update_pv_config() {
  const char* key = "pvConfigurations";
  const Json reply = nycli_.get_pv_configs();
  const Json& list = section_list(reply, "get_pv_configs", key);
  // The raw list keeps every entry as nymea sent it; the keyed map only those with an id.
  RawKeyedMap configs;
  // Entries without a "pvThingId" are reported and left out of the keyed map.
  for (const auto& keyed : keyed_entries(list, key, "pvThingId")) configs.put(keyed.id, *keyed.entry);
  report_.settle(section_prefix(key));
  if (!(configs == _pv_configs)) {
    // Device changes are checked only after the first full pass, so the initial PV list is not
    // treated as a change.
    if (first_update_done_) _check_for_changed_devices(_pv_configs, configs);
    _pv_configs = std::move(configs);
  }
  // The stamp follows the raw list, so an entry left out of the keyed map still restamps when it
  // changes.
  if (!raw_lists_equal(list, pv_configs_)) {
    pv_configs_ = list;
    pv_last_changed = clock_.time();
  }
}

void VeltranoEnergyConfigHandler::update_phase_limit() {
  const char* key = "housholdPhaseLimit";
  const Json reply = nycli_.get_phase_limit();
  const Json* value = section_reading::optional_value(reply, key);
  // Reset first, as for the root meter, so an unusable value leaves no phase limit.
  phase_limit_.reset();
  if (value != nullptr && value->is_number()) {
    // Integers are accepted too and stored as double.
    phase_limit_ = value->get<double>();
  } else if (value != nullptr) {
    report_.report(Level::ERROR, py_repr(key), *value,
                   "get_phase_limit: " + py_repr(key) + ": expected a number, got " + describe_received(*value) +
                       "; no phase limit");
  }
  report_.settle(section_prefix(key));
}

// Stored as the client returns it, with no check or report here.
void VeltranoEnergyConfigHandler::update_grid_support() { grid_support_thing_id_ = nycli_.get_grid_support_thing_id(); }

void VeltranoEnergyConfigHandler::update_dev_config_pv_surplus() {
  const char* key = "devConfigPvSurplus";
  const Json reply = nycli_.get_dev_config_pv_surplus();
  // Unlike the optional sections, a missing key throws NymeaReplyError out of update_all.
  const Json& object = section_reading::required_key(reply, "get_dev_config_pv_surplus", key);
  // A value that is not an object keeps the previous settings and sends no signal.
  if (!object.is_object()) {
    // The settings held so far stay in force.
    report_.report(Level::ERROR, py_repr(key), object,
                   where(key, std::nullopt) + ": expected a JSON object, got " + describe_received(object) +
                       "; the settings held so far stay in force");
    report_.settle(section_prefix(key));
    return;
  }
  auto config = read_record<DevConfigPvSurplus>(object, where(key, std::nullopt));
  report_.settle(section_prefix(key));
  // The signal goes out only when the read record differs from the held one.
  if (config == dev_config_pv_surplus_) return;
  dev_config_pv_surplus_ = config;
  signals::dev_config_pv_surplus_changed.send(this_sender(), config);
}

// ---- EMS configuration ----

VeltranoEnergyConfigHandler::EmsRead VeltranoEnergyConfigHandler::read_ems_config() {
  const char* key = "emsConfigurations";
  const Json reply = nycli_.get_ems_config();
  const Json& list = section_list(reply, "get_ems_config", key);
  // An empty list yields a default config and an empty stored object, so a later write builds the
  // whole object from to_nymea_dict.
  if (list.empty()) {
    report_.report(Level::ERROR, section_prefix(key), Json::array(),
                   "get_ems_config: 'emsConfigurations' is empty; nymea holds no EMS configuration. Using empty "
                   "priority lists.");
    return {EmsConfiguration{}, Json::object()};
  }
  const std::string at = where(key, 0);
  if (!list[0].is_object()) {
    report_.report(Level::ERROR, at, list[0],
                   at + ": expected a JSON object, got " + describe_received(list[0]) + "; using empty priority lists");
    return {EmsConfiguration{}, Json::object()};
  }
  FieldIssues issues;
  // from_nymea_data collects what it cannot take into issues, which are reported under entry 0.
  EmsConfiguration config = EmsConfiguration::from_nymea_data(list[0], &issues);
  report_issues(at, issues);
  // Each of the four lists is deduplicated on its own.
  keep_first_places(config.pv_surplus_priolist, at, "pvSurplusPriolist");
  keep_first_places(config.default_pv_surplus_priolist, at, "defaultPvSurplusPriolist");
  keep_first_places(config.limit_priolist, at, "limitPriolist");
  keep_first_places(config.default_limit_priolist, at, "defaultLimitPriolist");
  // list[0] is kept raw, so writes start from it and keys this code does not model survive.
  return {std::move(config), list[0]};
}

template <class T>
void VeltranoEnergyConfigHandler::keep_first_places(std::optional<std::vector<T>>& list, const std::string& at,
                                                    const char* key) {
  // A list that holds no value is left untouched.
  if (!list) return;
  const auto id_of = [](const T& element) -> const std::string& {
    if constexpr (std::is_same_v<T, std::string>) {
      return element;
    } else {
      return element.thingId;
    }
  };
  std::set<std::string> seen;
  std::erase_if(*list, [&](const T& element) {
    const std::string& id = id_of(element);
    // Ids are compared after normalize_id, and the first place wins: ["a", "b", "a"] becomes ["a",
    // "b"] with one warning. erase_if keeps the order of the remaining elements.
    if (seen.insert(normalize_id(id)).second) return false;
    const std::string place = at + ": key " + py_repr(key) + ": thing " + py_repr(id);
    report_.report(Level::WARNING, place, Json(id),
                   place + " is listed more than once; only its first place counts");
    return true;
  });
}

void VeltranoEnergyConfigHandler::update_ems_config() {
  // Returns without reading, so no EMS signals go out before initialization.
  if (!system_initialized_) {
    log().debug("System not initialized yet. Skipping EMS config update.");
    return;
  }
  EmsRead read = read_ems_config();
  // Settled after read_ems_config has made its reports.
  report_.settle(section_prefix("emsConfigurations"));
  const EmsConfiguration& config = read.config;
  // Lists are compared and announced as their readers see them: a list that holds no
  // value counts as its default.
  const auto default_limit = value_or_default(config, &EmsConfiguration::default_limit_priolist);
  const auto limit = value_or_default(config, &EmsConfiguration::limit_priolist);
  const auto default_pv = value_or_default(config, &EmsConfiguration::default_pv_surplus_priolist);
  const auto pv = value_or_default(config, &EmsConfiguration::pv_surplus_priolist);
  // A held list without a value counts as an empty vector of its element type.
  const auto held = [](const auto& list) { return list.value_or(std::remove_cvref_t<decltype(*list)>{}); };

  if (default_limit != held(ems_config.default_limit_priolist)) {
    log().debug("Default limit priolist changed");
    signals::default_limit_priolist_changed.send(this_sender(), default_limit);
  }
  if (limit != held(ems_config.limit_priolist)) {
    log().debug("Limit priolist changed");
    signals::limit_priolist_changed.send(this_sender(), limit);
  }
  // Both PV lists go out in one signal when either of them changed.
  if (default_pv != held(ems_config.default_pv_surplus_priolist) || pv != held(ems_config.pv_surplus_priolist)) {
    log().debug("PV surplus priolist changed");
    signals::pv_surplus_priolist_changed.send(this_sender(), PvSurplusPriolists{default_pv, pv});
  }
  // The whole config read from nymea is kept, lists that hold no value included.
  ems_config = std::move(read.config);
}

void VeltranoEnergyConfigHandler::write_default_pv_surplus_priolist(const Priolist& default_priolist) {
  EmsRead read = read_ems_config();
  // If the PV surplus list reads empty, the new default list is also written as the list in use,
  // and both keys are sent.
  const bool nothing_arranged = value_or_default(read.config, &EmsConfiguration::pv_surplus_priolist).empty();
  // Unlike write_pv_surplus_priolist, this method does not check system_initialized_.
  read.config.default_pv_surplus_priolist = default_priolist;
  if (nothing_arranged) {
    read.config.pv_surplus_priolist = default_priolist;
    _write_ems_config(read.config, read.stored, {"pvSurplusPriolist", "defaultPvSurplusPriolist"});
  } else {
    _write_ems_config(read.config, read.stored, {"defaultPvSurplusPriolist"});
  }
}

void VeltranoEnergyConfigHandler::write_pv_surplus_priolist(const Priolist& priolist) {
  // Ignored until the system is initialized and again after cleanup.
  if (!system_initialized_) return;
  EmsRead read = read_ems_config();
  read.config.pv_surplus_priolist = priolist;
  _write_ems_config(read.config, read.stored, {"pvSurplusPriolist"});
}

void VeltranoEnergyConfigHandler::_write_ems_config(const EmsConfiguration& config, const Json& stored,
                                                    std::initializer_list<std::string_view> changed) {
  const Json form = config.to_nymea_dict();
  Json out = stored;
  // Changed keys take the value from the config's nymea form.
  for (std::string_view key : changed) out[std::string(key)] = form.at(std::string(key));
  // Keys the stored object already holds keep their stored value unless they are listed as
  // changed. Example: stored {"limitPriolist": X} with changed {"pvSurplusPriolist"} keeps X and
  // adds the new PV list.
  for (auto it = form.begin(); it != form.end(); ++it) {
    if (!out.contains(it.key())) out[it.key()] = it.value();
  }
  Json params = Json::object();
  params["emsConfiguration"] = std::move(out);
  // Sent as {"emsConfiguration": {...}}. Client errors pass through to the caller.
  nycli_.set_ems_config(params);
}

void VeltranoEnergyConfigHandler::_on_pv_surplus_priolist_updated(const std::any& /*sender*/, const std::any& data) {
  // The list arrives as the data, not the sender; any other type raises TypeError to the signal's
  // sender.
  const auto* priolist = std::any_cast<Priolist>(&data);
  if (priolist == nullptr) {
    throw TypeError(std::string("pv_surplus_priolist_updated: payload is not a priority list (") + data.type().name() +
                    ")");
  }
  // Copied: the write may run while the sender still owns the payload.
  write_pv_surplus_priolist(Priolist(*priolist));
}

void VeltranoEnergyConfigHandler::cleanup() {
  // Afterwards update_ems_config and write_pv_surplus_priolist return early. The disconnect uses
  // the same key as the constructor's connect.
  system_initialized_ = false;
  signals::pv_surplus_priolist_updated.disconnect(priolist_updated_key(this));
}

// ---- records of the single-entry sections ----

HeatingRodConfiguration VeltranoEnergyConfigHandler::heating_rod_config() const {
  // Each of these accessors converts the first raw entry again on every call.
  return record_of_first<HeatingRodConfiguration>(_heating_rod_configs);
}

ChargingConfiguration VeltranoEnergyConfigHandler::charging_config() const {
  return record_of_first<ChargingConfiguration>(_charging_configs);
}

ChargingOptimizationConfiguration VeltranoEnergyConfigHandler::charging_optimization_config() const {
  return record_of_first<ChargingOptimizationConfiguration>(_charging_optimization_configs);
}

BatteryConfiguration VeltranoEnergyConfigHandler::battery_config() const {
  return record_of_first<BatteryConfiguration>(_battery_configs);
}

// ---- reporting what nymea sent ----

std::vector<VeltranoEnergyConfigHandler::KeyedEntry> VeltranoEnergyConfigHandler::keyed_entries(
    const Json& list, const char* section, const char* key_field, bool battery) {
  std::vector<KeyedEntry> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& entry = list[i];
    const std::string at = where(section, i);
    // An entry that is not an object is reported and skipped.
    if (!entry.is_object()) {
      report_.report(Level::ERROR, at, entry,
                     at + ": expected a JSON object, got " + describe_received(entry) + "; the entry is left out");
      continue;
    }
    auto it = entry.find(key_field);
    // A null id is treated the same as a missing one.
    const bool absent = it == entry.end() || it->is_null();
    // A battery entry without an id is dropped with only a debug line, and nothing is reported.
    if (absent && battery) {
      log().debug("Battery configuration is missing 'batteryThingId'. This configuration will be ignored.");
      continue;
    }
    if (absent || !it->is_string()) {
      const std::string place = at + ": key " + py_repr(key_field);
      // A missing id reports null with the text "none"; a null or non-text id is described as it
      // was received.
      report_.report(Level::ERROR, place, absent ? Json() : *it,
                     place + ": expected a thing id, got " +
                         (it == entry.end() ? std::string("none") : describe_received(*it)) +
                         "; the entry is left out");
      continue;
    }
    std::string id = it->get<std::string>();
    std::string at_id = where_entry(section, id);
    // entry points into list, so the list must outlive the returned vector. Callers keep the reply
    // in a local for this.
    out.push_back({std::move(id), &entry, std::move(at_id)});
  }
  return out;
}

template <class R>
R VeltranoEnergyConfigHandler::read_record(const Json& entry, const std::string& where) {
  FieldIssues issues;
  // from_nymea fills issues with every field the record could not take.
  R record = configurations::from_nymea<R>(entry, issues);
  report_issues(where, issues);
  return record;
}

void VeltranoEnergyConfigHandler::report_issues(const std::string& where, const FieldIssues& issues) {
  for (const auto& issue : issues) {
    const bool unknown_key = issue.kind == FieldIssue::Kind::UnknownKey;
    // An undeclared key is reported once per run whatever it holds.
    report_.report(unknown_key ? Level::WARNING : Level::ERROR, where + ": " + issue.path,
                   unknown_key ? Json() : issue.value, where + ": " + issue.text() + consequence(issue.kind));
  }
}

void VeltranoEnergyConfigHandler::report_no_value(const std::string& where, const char* key,
                                                  const Json& fallback) const {
  // Reported under read_place with a null value; the text shows the default used instead.
  report_.report(Level::ERROR, read_place(where, key), Json(),
                 where + ": key " + py_repr(key) + " holds no value; using its default " +
                     configurations::detail::describe(fallback));
}

void VeltranoEnergyConfigHandler::forget_no_value(const std::string& where, const char* key) const {
  // Clears what report_no_value reported at the same place once the key holds a value again.
  report_.forget(read_place(where, key));
}

void VeltranoEnergyConfigHandler::announce_changed_devices(const std::vector<std::string>& old_ids,
                                                           const std::vector<std::string>& new_ids) {
  // An order-keeping difference: the ids of the first list that are not in the second.
  auto missing_from = [](const std::vector<std::string>& ids, const std::vector<std::string>& other) {
    std::vector<std::string> out;
    for (const auto& id : ids) {
      if (std::find(other.begin(), other.end(), id) == other.end()) out.push_back(id);
    }
    return out;
  };
  auto removed = missing_from(old_ids, new_ids);
  auto added = missing_from(new_ids, old_ids);
  // Removed ids are announced before added ones, each only if there are any. Old [a, b] and new
  // [b, c] send device_removed [a], then device_added [c].
  if (!removed.empty()) signals::device_removed.send(this_sender(), removed);
  if (!added.empty()) signals::device_added.send(this_sender(), added);
}

}  // namespace sorvex::nymea_plugin_interface
