/*
 * Implements the state model. BaseStates checks a name-keyed raw map against a kind's schema and
 * keeps the records in a vector parallel to that schema. BaseDevice::set_states turns nymea's
 * state type list and value list into such a map and has the derived make_states build the set. It
 * then swaps the set in and announces states through named signals, which come from a per-device
 * cache filled from the process-wide registry. Number keeps a set-point's integer or floating form
 * for JSON and text, and send_action hands a written value to nymea through the registry's client.
 */
#include "sorvex/devices/base_device.h"

#include <algorithm>
#include <unordered_map>

#include "sorvex/device_manager.h"
#include "sorvex/errors.h"
#include "sorvex/nymea_plugin_interface.h"
#include "sorvex/py_format.h"

namespace sorvex::devices {

// Any value outside the listed enumerators falls through to "BaseDevice".
const char* device_kind_name(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::PV: return "PV";
    case DeviceKind::Battery: return "Battery";
    case DeviceKind::Car: return "Car";
    case DeviceKind::ChargePoint: return "ChargePoint";
    case DeviceKind::HeatPump: return "HeatPump";
    case DeviceKind::HeatingRod: return "HeatingRod";
    case DeviceKind::Switch: return "Switch";
    case DeviceKind::EnergyMeter: return "EnergyMeter";
    case DeviceKind::GridSupport: return "GridSupport";
    case DeviceKind::DynamicElectricityPricing: return "DynamicElectricityPricing";
    case DeviceKind::EPEXDataSource: return "EPEXDataSource";
  }
  return "BaseDevice";
}

// ---------------------------------------------------------------------------------------
// BaseStates

namespace {

// Picks the record type for the schema's StateKind; a ValidationError from building it is
// collected by the BaseStates constructor.
StateValue build_record(StateKind kind, const Json& raw) {
  using namespace state_vals;
  switch (kind) {
    case StateKind::Bool: return build_state_val<BoolStateVal>(raw);
    case StateKind::Int: return build_state_val<IntStateVal>(raw);
    case StateKind::IntMin: return build_state_val<IntMinStateVal>(raw);
    case StateKind::IntRange: return build_state_val<IntRangeStateVal>(raw);
    case StateKind::Float: return build_state_val<FloatStateVal>(raw);
    case StateKind::FloatRange: return build_state_val<FloatRangeStateVal>(raw);
    case StateKind::Str: return build_state_val<StrStateVal>(raw);
    case StateKind::Dict: return build_state_val<DictStateVal>(raw);
  }
  // Reached only for a StateKind value outside its enumerators.
  throw AssertionError();
}

// Indents the continuation lines of a nested error text below its state name.
std::string indented(const std::string& text) {
  // Example: "a\nb" becomes "a\n    b", so nested lines sit under the failure line, which itself
  // starts with two spaces.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

BaseStates::BaseStates(const char* class_name, const StateSchemaTable& schema, const Json& raw_map)
    : class_name_(class_name), schema_(schema), values_(schema.size()) {
  // A map that is not an object gives a one-failure error in the same "N validation error for X"
  // form.
  if (!raw_map.is_object()) {
    throw ValidationError(std::string("1 validation error for ") + class_name_ +
                          ": the raw state map is not a mapping: " + py_json_dumps(raw_map));
  }
  std::vector<std::string> failures;
  // Walks the schema, not the map, so undeclared names are ignored and an absent optional state
  // leaves its slot empty.
  for (std::size_t i = 0; i < schema_.size(); ++i) {
    const StateSchema& s = schema_[i];
    auto it = raw_map.find(std::string(s.name));
    if (it == raw_map.end()) {
      if (s.need == StateNeed::Required) failures.push_back(std::string(s.name) + ": required state missing");
      continue;
    }
    try {
      values_[i] = build_record(s.kind, *it);
    } catch (const ValidationError& e) {
      failures.push_back(std::string(s.name) + ": " + indented(e.what()));
    }
  }
  // Every failure is gathered before throwing; three failures give "3 validation errors for
  // <class>" followed by one indented line each.
  if (!failures.empty()) {
    std::string msg = std::to_string(failures.size()) + " validation error" + (failures.size() > 1 ? "s" : "") +
                      " for " + class_name_;
    for (const auto& f : failures) msg += "\n  " + f;
    throw ValidationError(msg);
  }
}

bool BaseStates::has_state(std::string_view name) const {
  return std::any_of(schema_.begin(), schema_.end(), [&](const StateSchema& s) { return s.name == name; });
}

const StateValue* BaseStates::find(std::string_view name) const {
  for (std::size_t i = 0; i < schema_.size(); ++i) {
    // The first schema entry with that name decides; a declared but unreported state gives nullptr
    // just like an undeclared one.
    if (schema_[i].name == name) return values_[i] ? &*values_[i] : nullptr;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Number

double Number::as_double() const {
  // The int64 alternative is converted to double, exact up to 2^53.
  return std::visit([](auto v) { return static_cast<double>(v); }, value_);
}

Json Number::json() const {
  return std::visit([](auto v) { return Json(v); }, value_);
}

std::string Number::text() const {
  return std::visit([](auto v) { return py_str(v); }, value_);
}

// ---------------------------------------------------------------------------------------
// BaseDevice

BaseDevice::BaseDevice(DeviceKind kind, const char* module, std::string thing_id)
    : nymea_thing_id(std::move(thing_id)),
      log(std::string("sorvex.devices.base_device.") + device_kind_name(kind)),
      kind_(kind),
      module_(module) {}

std::string BaseDevice::class_text() const {
  // Example: module "battery" and class name "Battery" give "<class
  // 'sorvex.devices.battery.Battery'>".
  return std::string("<class 'sorvex.devices.") + module_ + "." + class_name() + "'>";
}

const BaseStates& BaseDevice::states() const {
  if (!states_) throw AssertionError("set_states not yet called");
  return *states_;
}

std::shared_ptr<const BaseStates> BaseDevice::base_states_snapshot() const {
  if (!states_) throw AssertionError("set_states not yet called");
  // Returns the shared pointer itself, so the caller keeps this set alive across later set_states
  // calls.
  return states_;
}

bool BaseDevice::has_interface(std::string_view interface_name) const {
  return std::find(interfaces.begin(), interfaces.end(), interface_name) != interfaces.end();
}

signals::NamedSignal& BaseDevice::get_signal(const std::string& name, bool create) {
  // A cached signal is returned whatever `create` says.
  auto it = signals_.find(name);
  if (it != signals_.end()) return *it->second;
  if (!create) throw KeyError("Signal " + name + " not found.");
  signals::NamedSignal& sig = signals::signal(name);
  // The cache stores the address of the registry's signal, not a copy.
  signals_.emplace(name, &sig);
  return sig;
}

void BaseDevice::set_states(const Json& raw_state_types, const Json& raw_state_vals) {
  // Prefix for every error text, e.g. "Battery 'abc'".
  const std::string who = std::string(class_name()) + " " + py_repr(nymea_thing_id);
  if (!raw_state_types.is_array()) {
    throw ValidationError("State types of " + who + " are not a list: " + py_json_dumps(raw_state_types));
  }
  if (!raw_state_vals.is_array()) {
    throw ValidationError("State values of " + who + " are not a list: " + py_json_dumps(raw_state_vals));
  }

  // State type id -> state type name (a later record with the same id wins).
  std::unordered_map<std::string, std::string> names;
  // All parsing and building finish before states_ is touched, so any throw up to make_states
  // leaves the current set and announces nothing.
  for (const Json& st : raw_state_types) {
    if (!st.is_object() || !st.contains("id") || !st["id"].is_string() || !st.contains("name") ||
        !st["name"].is_string()) {
      throw ValidationError("State type of " + who + " without a text \"id\" and \"name\": " + py_json_dumps(st));
    }
    names[st["id"].get<std::string>()] = st["name"].get<std::string>();
  }

  // State name -> raw state value, in the order the names first appear.
  Json raw_map = Json::object();
  for (const Json& raw : raw_state_vals) {
    if (!raw.is_object() || !raw.contains("stateTypeId") || !raw["stateTypeId"].is_string()) {
      throw ValidationError("State value of " + who + " without a text \"stateTypeId\": " + py_json_dumps(raw));
    }
    const std::string id = raw["stateTypeId"].get<std::string>();
    auto it = names.find(id);
    if (it == names.end()) {
      throw KeyError("stateTypeId " + py_repr(id) + " of " + who + " is not among the state types of its class");
    }
    // With ordered_json a repeated name keeps its first position but takes the later value; names
    // the schema lacks still go in and are ignored when the set is built.
    raw_map[it->second] = raw;
  }

  // The first call is recognised by the absence of any state set.
  const bool first = !states_;
  if (first) log.info("Constructing states for \"{}\"", class_text());
  std::shared_ptr<const BaseStates> built;
  try {
    built = make_states(raw_map);
  } catch (const ValidationError& e) {
    throw ValidationError("States of " + who + " cannot be built: " + e.what());
  }

  // On the first call every declared name in raw_map is announced; each has a record because
  // building succeeded.
  if (first) {
    states_ = std::move(built);
    for (const auto& [name, raw] : raw_map.items()) {
      if (states_->has_state(name)) on_nymea_state_change(name);
    }
    return;
  }

  // `old` survives until the comparisons end, and states_ already holds the new set, so receivers
  // read the new values.
  std::shared_ptr<const BaseStates> old = std::move(states_);
  states_ = std::move(built);
  for (const auto& [name, raw] : raw_map.items()) {
    if (!states_->has_state(name)) continue;
    const StateValue* before = old->find(name);
    // A raw record without "value" is compared as JSON null.
    const Json& new_value = raw.contains("value") ? raw["value"] : Json();
    // Announced when the old set had no record under the name or value_equals finds a difference.
    bool changed = before == nullptr ||
                   !std::visit([&](const auto& rec) { return state_vals::value_equals(rec, new_value); }, *before);
    if (changed) on_nymea_state_change(name);
  }
}

void BaseDevice::on_nymea_state_change(std::string_view state_type_name) {
  const StateValue* record = states_->find(state_type_name);
  if (record == nullptr) return;  // declared but not reported: nothing to announce
  const std::string signal_name = std::string(state_type_name) + "_changed";
  const std::string text = std::visit([](const auto& rec) { return state_vals::to_text(rec); }, *record);
  log.debug("{} changed. Sending signal {}.", text, signal_name);
  // Keep the set alive while receivers run: a receiver may trigger the next refresh.
  std::shared_ptr<const BaseStates> current = states_;
  std::any payload = std::visit([](const auto& rec) { return state_vals::value_payload(rec); }, *record);
  // The sender goes out as const BaseDevice* and the payload as the record's value_payload.
  get_signal(signal_name, true).send(std::any(static_cast<const BaseDevice*>(this)), payload);
}

void BaseDevice::send_action(const state_vals::StateValFields& state, const Json& value) const {
  // Fails when the device was never registered with a DeviceManager.
  if (device_manager == nullptr) throw AssertionError();
  device_manager->nycli().execute_action(nymea_thing_id, state.stateTypeId, value);
}

}  // namespace sorvex::devices
