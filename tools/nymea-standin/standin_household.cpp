/*
 * Holds one scenario's household, meaning its thing classes, things with live states,
 * energy-plugin sections, roles, power logs and an optional PowerModel, all guarded by mutex_. The
 * constructor and from_file build it from scenario JSON and fill the fields nymea would report but
 * the scenario leaves out. Serving methods answer the daemon's reads, and execute_action and
 * apply_write take its writes and record each one. Test-control methods set states, sections,
 * things, faults and the clock. When the model is on, a change that can move a modelled power ends
 * in recompute_locked, so the next read already shows it. Methods named *_locked expect mutex_ to
 * be held by the caller.
 */
#include "standin_household.h"

#include "sorvex/nymea_plugin_interface.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace nymea_standin {

using sorvex::nymea_plugin_interface::normalize_id;

namespace {

// The thing error reported for success: the default setupError of every thing and the result of an
// accepted action.
constexpr const char* kNoError = "ThingErrorNoError";

// Compares after normalize_id, so two spellings that normalise alike match. A non-string `a`, such
// as a missing field, never matches.
bool same_id(const Json& a, const std::string& b) { return a.is_string() && normalize_id(a.get<std::string>()) == normalize_id(b); }

// Empty text when the key is absent or holds no string, so a lookup on a missing field compares
// against empty text.
std::string text_of(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The defaultValue a state type gets when its class gives none. Any type not listed here, such as
// "String" or "Uuid", gets empty text.
Json default_for(const std::string& type) {
  if (type == "Bool") return false;
  if (type == "Int" || type == "Uint") return 0;
  if (type == "Double") return 0.0;
  if (type == "StringList") return Json::array();
  if (type == "Object") return Json::object();
  if (type == "Variant") return nullptr;
  return "";
}

// The value as a state of `type` holds it, or none when it cannot be one.
std::optional<Json> coerce(const std::string& type, const Json& value) {
  // Only a JSON boolean fits Bool. Numbers and texts are not converted.
  if (type == "Bool") return value.is_boolean() ? std::optional<Json>(value) : std::nullopt;
  if (type == "Int" || type == "Uint") {
    if (value.is_number_integer()) {
      // A negative integer never fits Uint.
      if (type == "Uint" && value.get<std::int64_t>() < 0) return std::nullopt;
      return value;
    }
    if (value.is_number_float()) {
      // nymea converts a floating-point param of an integer state to the nearest integer.
      double d = value.get<double>();
      // Example: 2.6 as Int becomes 3 and -2.4 becomes -2. As Uint, -0.4 is rejected because d >=
      // 0 is tested before rounding. NaN, infinities and magnitudes of 9e15 or more are rejected,
      // which keeps llround inside the int64 range.
      if (std::isfinite(d) && std::fabs(d) < 9e15 && (type == "Int" || d >= 0)) return Json(static_cast<std::int64_t>(std::llround(d)));
    }
    return std::nullopt;
  }
  // Any JSON number fits Double and is stored as a double, so an integer 5 becomes 5.0.
  if (type == "Double") return value.is_number() ? std::optional<Json>(Json(value.get<double>())) : std::nullopt;
  if (type == "String" || type == "Uuid" || type == "Color" || type == "Time") {
    return value.is_string() ? std::optional<Json>(value) : std::nullopt;
  }
  if (type == "StringList") {
    if (!value.is_array()) return std::nullopt;
    for (const auto& v : value) {
      if (!v.is_string()) return std::nullopt;
    }
    return value;
  }
  // Object, Variant and any type name not handled above take the value unchanged.
  return value;  // Object, Variant
}

// A non-numeric bound or value makes both tests false, so such a range check never rejects.
bool below(const Json& value, const Json& bound) {
  return bound.is_number() && value.is_number() && value.get<double>() < bound.get<double>();
}
bool above(const Json& value, const Json& bound) {
  return bound.is_number() && value.is_number() && value.get<double>() > bound.get<double>();
}

// Sets the key only when it is absent, so a value the scenario gives always wins over the default,
// even a null one.
void fill(Json& record, const char* key, Json value) {
  if (!record.contains(key)) record[key] = std::move(value);
}

// Where a Hems.Set* write lands: the section's list and the field that picks the entry.
struct WriteTarget {
  const char* param_key;
  const char* section;
  const char* match_field;  // empty: always the first entry
  bool whole_section;       // the section is the value itself, not a list
};

// Keys are matched exactly, without normalising. A key found in no entry is stored as a section
// under its own name.
constexpr WriteTarget kWriteTargets[] = {
    {"emsConfiguration", "emsConfigurations", "", false},
    {"batteryConfiguration", "batteryConfigurations", "batteryThingId", false},
    {"chargingSessionConfiguration", "chargingSessionConfigurations", "evChargerThingId", false},
    {"sorvexState", "sorvexState", "", true},
};

// Seconds since the POSIX epoch as a double. This is the default clock until set_clock replaces
// it.
double system_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// A missing or unknown "fault" name fails, because text_of yields empty text and that matches no
// kind. Each optional field is checked only when present.
Fault fault_from_json(const Json& j) {
  static const std::pair<const char*, FaultKind> kinds[] = {
      {"error", FaultKind::Error},           {"delay", FaultKind::Delay},
      {"drop", FaultKind::Drop},             {"malformed", FaultKind::Malformed},
      {"truncated", FaultKind::Truncated},   {"oversized", FaultKind::Oversized},
      {"missingKey", FaultKind::MissingKey}, {"thingError", FaultKind::ThingError},
      {"notification", FaultKind::Notification},
  };
  if (!j.is_object()) throw ScenarioError("a fault is an object");
  Fault fault;
  auto name = text_of(j, "fault");
  auto kind = std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& k) { return name == k.first; });
  if (kind == std::end(kinds)) throw ScenarioError(fmt::format("unknown fault \"{}\"", name));
  fault.kind = kind->second;
  if (j.contains("count")) {
    if (!j["count"].is_number_integer() || j["count"].get<int>() < 1) throw ScenarioError("\"count\" must be a positive integer");
    fault.count = j["count"].get<int>();
  }
  if (j.contains("delayMs")) {
    if (!j["delayMs"].is_number_integer() || j["delayMs"].get<int>() < 0) throw ScenarioError("\"delayMs\" must be a non-negative integer");
    fault.delay = std::chrono::milliseconds(j["delayMs"].get<int>());
  }
  if (j.contains("bytes")) {
    if (!j["bytes"].is_number_unsigned()) throw ScenarioError("\"bytes\" must be a non-negative integer");
    fault.bytes = j["bytes"].get<std::size_t>();
  }
  if (j.contains("thingError")) {
    if (!j["thingError"].is_string()) throw ScenarioError("\"thingError\" must be a text");
    fault.thing_error = j["thingError"].get<std::string>();
  }
  return fault;
}

// Scenario keys are read in their given order, but things are added only after the loop. A class
// listed after "things" is therefore still found. Keys starting with '_' are skipped, and so is
// "description".
Household::Household(const Json& scenario) : now_(system_now) {
  if (!scenario.is_object()) throw ScenarioError("the scenario is not a JSON object");
  const Json* model_section = nullptr;
  for (const auto& [key, value] : scenario.items()) {
    if (key == "description" || key.rfind('_', 0) == 0) continue;
    if (key == "thingClasses") {
      if (!value.is_array()) throw ScenarioError("\"thingClasses\" is not a list");
      for (const auto& c : value) add_class_locked(c);
    } else if (key == "things") {
      if (!value.is_array()) throw ScenarioError("\"things\" is not a list");
    } else if (key == "energyPlugin") {
      if (!value.is_object()) throw ScenarioError("\"energyPlugin\" is not an object");
      // The whole "energyPlugin" object becomes sections_, keyed by section name.
      sections_ = value;
    } else if (key == "powerLogs") {
      set_power_logs(value);
    } else if (key == "roles") {
      if (!value.is_object()) throw ScenarioError("\"roles\" is not an object");
      roles_ = value;
    } else if (key == "powerModel") {
      model_section = &value;
    } else {
      throw ScenarioError(fmt::format("unknown scenario key \"{}\"", key));
    }
  }
  // Things come after all classes, so each thing can name any class in the scenario.
  if (scenario.contains("things")) {
    for (const auto& t : scenario["things"]) add_thing_locked(t);
  }
  // The model is built only after the things, so its inputs can name them. A recompute then puts
  // its powers into the states before the first read.
  if (model_section) {
    auto views = views_locked();
    try {
      model_ = std::make_unique<PowerModel>(*model_section, views, sections_, roles_);
    } catch (const ScenarioError& e) {
      throw ScenarioError(fmt::format("\"powerModel\": {}", e.what()));
    }
    recompute_locked();
  }
}

Household::~Household() = default;

// Loads a scenario file. With "extends", another file supplies the base, and each top-level key of
// this file replaces the base's key whole. Example: base {"things":…, "roles":A} extended by
// {"roles":B} keeps the base things and takes roles B.
std::shared_ptr<Household> Household::from_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ScenarioError(fmt::format("cannot read the scenario file {}", path));
  std::stringstream text;
  text << in.rdbuf();
  Json scenario;
  try {
    scenario = Json::parse(text.str());
  } catch (const nlohmann::json::parse_error& e) {
    throw ScenarioError(fmt::format("the scenario file {} is not valid JSON: {}", path, e.what()));
  }
  if (scenario.is_object() && scenario.contains("extends")) {
    if (!scenario["extends"].is_string()) throw ScenarioError(fmt::format("scenario file {}: \"extends\" is not a file name", path));
    // The base file name is resolved against the directory of the extending file, not against the
    // working directory.
    const auto base_path = (std::filesystem::path(path).parent_path() / scenario["extends"].get<std::string>()).string();
    std::ifstream base_in(base_path);
    if (!base_in) throw ScenarioError(fmt::format("scenario file {}: cannot read the scenario file it extends, {}", path, base_path));
    Json base;
    try {
      base = Json::parse(base_in);
    } catch (const nlohmann::json::parse_error& e) {
      throw ScenarioError(fmt::format("the scenario file {} is not valid JSON: {}", base_path, e.what()));
    }
    // Only one level of extension: a base that itself extends is refused.
    if (!base.is_object() || base.contains("extends")) {
      throw ScenarioError(fmt::format("scenario file {}: the scenario it extends must be a plain scenario object", path));
    }
    // Shallow override: a key given here replaces the base's value without merging inside it.
    for (const auto& [key, value] : scenario.items()) {
      if (key != "extends") base[key] = value;
    }
    scenario = std::move(base);
  }
  try {
    return std::make_shared<Household>(scenario);
  } catch (const ScenarioError& e) {
    throw ScenarioError(fmt::format("scenario file {}: {}", path, e.what()));
  }
}

// Requires a string "id" that no class already has (compared normalised) and a string "name". The
// other nymea class fields get defaults, and every state type needs "id", "name" and "type".
void Household::add_class_locked(Json c) {
  if (!c.is_object() || !c.contains("id") || !c["id"].is_string()) throw ScenarioError("a thing class without \"id\"");
  const auto id = c["id"].get<std::string>();
  if (find_class_locked(id)) throw ScenarioError(fmt::format("thing class {} is given twice", id));
  if (!c.contains("name") || !c["name"].is_string()) throw ScenarioError(fmt::format("thing class {} has no \"name\"", id));
  fill(c, "vendorId", "2062d64d-3232-433c-88bc-0d33c0ba2ba6");
  fill(c, "pluginId", "b9b3c16c-a2ab-4b4c-8c21-ae1ab1f0a48c");
  fill(c, "displayName", c["name"]);
  fill(c, "interfaces", Json::array());
  fill(c, "providedInterfaces", Json::array());
  fill(c, "browsable", false);
  fill(c, "setupMethod", "SetupMethodJustAdd");
  fill(c, "createMethods", Json::array({"CreateMethodUser"}));
  fill(c, "stateTypes", Json::array());
  fill(c, "eventTypes", Json::array());
  fill(c, "actionTypes", Json::array());
  fill(c, "browserItemActionTypes", Json::array());
  fill(c, "paramTypes", Json::array());
  fill(c, "settingsTypes", Json::array());
  fill(c, "discoveryParamTypes", Json::array());
  if (!c["interfaces"].is_array() || !c["stateTypes"].is_array() || !c["actionTypes"].is_array()) {
    throw ScenarioError(fmt::format("thing class {}: \"interfaces\", \"stateTypes\" and \"actionTypes\" are lists", id));
  }
  // The counter advances for every state type, so an index a state type gives itself does not
  // shift the others. The third state type gets 2 when it has no index of its own.
  int index = 0;
  for (auto& st : c["stateTypes"]) {
    if (!st.is_object() || !st.contains("id") || !st["id"].is_string() || !st.contains("name") ||
        !st["name"].is_string() || !st.contains("type") || !st["type"].is_string()) {
      throw ScenarioError(fmt::format("thing class {}: a state type needs \"id\", \"name\" and \"type\"", id));
    }
    fill(st, "displayName", st["name"]);
    fill(st, "index", index);
    fill(st, "defaultValue", default_for(st["type"].get<std::string>()));
    fill(st, "ioType", "IOTypeNone");
    fill(st, "unit", "UnitNone");
    fill(st, "possibleValues", Json::array());
    ++index;
  }
  classes_.push_back(std::move(c));
}

// Every state the thing gives must name a state type of its class. The thing then gets exactly one
// state per state type, in class order, and state types it leaves out take their defaults.
void Household::add_thing_locked(Json t) {
  if (!t.is_object() || !t.contains("id") || !t["id"].is_string()) throw ScenarioError("a thing without \"id\"");
  const auto id = t["id"].get<std::string>();
  if (find_thing_locked(id)) throw ScenarioError(fmt::format("thing {} is given twice", id));
  const Json* cls = t.contains("thingClassId") && t["thingClassId"].is_string()
                        ? find_class_locked(t["thingClassId"].get<std::string>())
                        : nullptr;
  if (!cls) throw ScenarioError(fmt::format("thing {} names no known thing class", id));
  fill(t, "name", (*cls)["displayName"]);
  fill(t, "params", Json::array());
  fill(t, "settings", Json::array());
  fill(t, "setupStatus", "ThingSetupStatusComplete");
  fill(t, "setupError", kNoError);
  fill(t, "setupDisplayMessage", "");
  fill(t, "setupComplete", true);

  Json given = t.contains("states") ? t["states"] : Json::array();
  if (!given.is_array()) throw ScenarioError(fmt::format("thing {}: \"states\" is not a list", id));
  for (const auto& s : given) {
    bool known = s.is_object() && std::any_of((*cls)["stateTypes"].begin(), (*cls)["stateTypes"].end(),
                                              [&](const Json& st) { return same_id(st["id"], text_of(s, "stateTypeId")); });
    if (!known) {
      throw ScenarioError(fmt::format("thing {}: state {} names no state type of its class", id,
                                      s.is_object() ? text_of(s, "stateTypeId") : s.dump()));
    }
  }
  Json states = Json::array();
  for (const auto& st : (*cls)["stateTypes"]) {
    const Json* s = nullptr;
    // When a state type is given twice, the later entry wins.
    for (const auto& g : given) {
      if (same_id(st["id"], text_of(g, "stateTypeId"))) s = &g;
    }
    Json state = Json::object();
    state["stateTypeId"] = st["id"];
    // Both given values and class defaults go through coerce. A class whose default does not fit
    // its own type therefore also stops the thing.
    Json value = s && s->contains("value") ? (*s)["value"] : st["defaultValue"];
    auto coerced = coerce(st["type"].get<std::string>(), value);
    if (!coerced) {
      throw ScenarioError(fmt::format("thing {}: value {} does not fit the {} state {}", id, value.dump(),
                                      st["type"].get<std::string>(), st["name"].get<std::string>()));
    }
    state["value"] = *coerced;
    state["filter"] = s && s->contains("filter") ? (*s)["filter"] : Json("StateValueFilterNone");
    // The thing's own bounds override the class's. These live bounds are what execute_action
    // checks and ThingView reads.
    for (const char* bound : {"minValue", "maxValue"}) {
      if (s && s->contains(bound)) {
        state[bound] = (*s)[bound];
      } else if (st.contains(bound)) {
        state[bound] = st[bound];
      }
    }
    if (s && s->contains("possibleValues")) state["possibleValues"] = (*s)["possibleValues"];
    states.push_back(std::move(state));
  }
  t["states"] = std::move(states);
  things_.push_back(Thing{std::move(t)});
}

// Linear search with normalised ids; the first match wins.
const Json* Household::find_class_locked(const std::string& id) const {
  for (const auto& c : classes_) {
    if (same_id(c["id"], id)) return &c;
  }
  return nullptr;
}

Household::Thing* Household::find_thing_locked(const std::string& id) {
  for (auto& t : things_) {
    if (same_id(t.record["id"], id)) return &t;
  }
  return nullptr;
}

// The const overload reuses the non-const search, which does not modify anything.
const Household::Thing* Household::find_thing_locked(const std::string& id) const {
  return const_cast<Household*>(this)->find_thing_locked(id);
}

// `state` may be a state type's exact name or its id (compared normalised). The optional
// out-parameter receives the name. The thing's class must be registered. Returns null when no
// state type or state record matches.
Json* Household::find_state_locked(Thing& thing, const std::string& state, std::string* state_name) {
  const Json* cls = find_class_locked(thing.record["thingClassId"].get<std::string>());
  std::string type_id;
  for (const auto& st : (*cls)["stateTypes"]) {
    if (st["name"] == state || same_id(st["id"], state)) {
      type_id = st["id"].get<std::string>();
      if (state_name) *state_name = st["name"].get<std::string>();
      break;
    }
  }
  if (type_id.empty()) return nullptr;
  for (auto& s : thing.record["states"]) {
    if (same_id(s["stateTypeId"], type_id)) return &s;
  }
  return nullptr;
}

// ---- serving ----

Json Household::thing_classes(const std::optional<std::vector<std::string>>& ids) const {
  // Returns copies. With ids, only classes whose id matches one of them, in class order rather
  // than the order of ids. An empty ids list yields none.
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& c : classes_) {
    if (ids && std::none_of(ids->begin(), ids->end(), [&](const std::string& id) { return same_id(c["id"], id); })) continue;
    out.push_back(c);
  }
  return out;
}

// Returns copies of every thing record, or only the one matching thing_id.
Json Household::things(const std::optional<std::string>& thing_id) const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& t : things_) {
    if (thing_id && !same_id(t.record["id"], *thing_id)) continue;
    out.push_back(t.record);
  }
  return out;
}

// An unknown class yields an empty list, not an error.
Json Household::state_types(const std::string& thing_class_id) const {
  std::lock_guard lock(mutex_);
  const Json* cls = find_class_locked(thing_class_id);
  return cls ? (*cls)["stateTypes"] : Json::array();
}

// None means the thing is unknown, which callers can tell apart from a thing with no states.
std::optional<Json> Household::state_values(const std::string& thing_id) const {
  std::lock_guard lock(mutex_);
  const Thing* t = find_thing_locked(thing_id);
  if (!t) return std::nullopt;
  return t->record["states"];
}

// Checks in order: thing, state type (the action id is a state type id), action list, parameter,
// type, possible values, bounds. Every outcome, including a refusal, is appended to actions_ with
// its error.
std::string Household::execute_action(const std::string& thing_id, const std::string& action_type_id,
                                      const Json& params) {
  std::lock_guard lock(mutex_);
  // The sent value is captured before any check, so a refused call still records it.
  ActionRecord record{thing_id, action_type_id, "", nullptr, "", false};
  auto book = [&](const char* error) {
    record.thing_error = error;
    actions_.push_back(record);
    return std::string(error);
  };
  // The parameter whose paramTypeId equals the action id carries the value; the last such one
  // wins.
  if (params.is_array()) {
    for (const auto& p : params) {
      if (p.is_object() && same_id(p.value("paramTypeId", Json()), action_type_id)) record.value = p.value("value", Json());
    }
  }
  Thing* thing = find_thing_locked(thing_id);
  if (!thing) return book("ThingErrorThingNotFound");
  const Json* cls = find_class_locked(thing->record["thingClassId"].get<std::string>());
  const Json* state_type = nullptr;
  for (const auto& st : (*cls)["stateTypes"]) {
    if (same_id(st["id"], action_type_id)) state_type = &st;
  }
  if (!state_type) return book("ThingErrorActionTypeNotFound");
  record.state_name = (*state_type)["name"].get<std::string>();
  const auto& action_types = (*cls)["actionTypes"];
  // A class with an empty action list lets every state be written. Otherwise the id must also be
  // one of its action types.
  if (!action_types.empty() &&
      std::none_of(action_types.begin(), action_types.end(), [&](const Json& at) { return same_id(at["id"], action_type_id); })) {
    return book("ThingErrorActionTypeNotFound");  // a state that cannot be written
  }
  const Json* param = nullptr;
  if (params.is_array()) {
    for (const auto& p : params) {
      if (p.is_object() && same_id(p.value("paramTypeId", Json()), action_type_id) && p.contains("value")) param = &p;
    }
  }
  if (!param) return book("ThingErrorMissingParameter");
  // The state exists because add_thing_locked builds one state per state type.
  Json* state = find_state_locked(*thing, action_type_id);
  auto value = coerce((*state_type)["type"].get<std::string>(), (*param)["value"]);
  if (!value) return book("ThingErrorInvalidParameter");
  const auto& possible = (*state_type)["possibleValues"];
  // Possible values are compared after coercion. For an Int state, 2.0 becomes 2 before the list
  // lookup.
  if (possible.is_array() && !possible.empty() && std::find(possible.begin(), possible.end(), *value) == possible.end()) {
    return book("ThingErrorInvalidParameter");
  }
  // Bounds come from the live state record, which set_state may have replaced.
  if ((state->contains("minValue") && below(*value, (*state)["minValue"])) ||
      (state->contains("maxValue") && above(*value, (*state)["maxValue"]))) {
    return book("ThingErrorInvalidParameter");
  }
  // Records whether the value actually moved; writing the same value counts as accepted but
  // unchanged.
  record.changed = (*state)["value"] != *value;
  (*state)["value"] = *value;
  // Recomputing here makes a new set-point show at the meter on the next read.
  if (model_) recompute_locked();
  return book(kNoError);
}

// Serves only entries whose source "state-{id}-currentPower" is among `sources`. Times are in ms,
// the range is inclusive at both ends, and there is no paging: count is everything found and
// offset is 0.
Json Household::log_entries(const std::vector<std::string>& sources, std::optional<std::int64_t> start_ms,
                            std::optional<std::int64_t> end_ms) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> wanted;
  for (const auto& s : sources) wanted.push_back(normalize_id(s));
  const double now = now_();
  std::vector<std::pair<std::int64_t, Json>> found;
  for (const auto& e : power_logs_) {
    // Double braces are literal in fmt, so thing id abc gives "state-{abc}-currentPower".
    auto source = fmt::format("state-{{{}}}-currentPower", normalize_id(e["thingId"].get<std::string>()));
    if (std::find(wanted.begin(), wanted.end(), normalize_id(source)) == wanted.end()) continue;
    // Entries with secondsAgo are placed relative to the clock, so they move with it. Entries with
    // timestamp stay fixed.
    double seconds = e.contains("timestamp") ? e["timestamp"].get<double>() : now - e["secondsAgo"].get<double>();
    // Seconds to rounded milliseconds: 12.3456 s becomes 12346.
    auto ts = static_cast<std::int64_t>(std::llround(seconds * 1000.0));
    if ((start_ms && ts < *start_ms) || (end_ms && ts > *end_ms)) continue;
    Json entry = Json::object();
    entry["timestamp"] = ts;
    entry["source"] = source;
    entry["values"] = Json{{"currentPower", e["currentPower"]}};
    found.emplace_back(ts, std::move(entry));
  }
  // Stable, so entries with equal timestamps keep their log order.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  out["count"] = found.size();
  out["offset"] = 0;
  out["logEntries"] = Json::array();
  for (auto& f : found) out["logEntries"].push_back(std::move(f.second));
  return out;
}

// A copy of the section, or none when sections_ lacks the key.
std::optional<Json> Household::section(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = sections_.find(key);
  if (it == sections_.end()) return std::nullopt;
  return *it;
}

// Every write is recorded before it lands. Example: a batteryConfiguration carrying batteryThingId
// X replaces the batteryConfigurations entry whose batteryThingId matches X. With no such entry it
// takes the first slot, or is appended to an empty list.
void Household::apply_write(const std::string& method, const std::string& key, const Json& value) {
  std::lock_guard lock(mutex_);
  writes_.push_back(WriteRecord{method, key, value});
  auto target = std::find_if(std::begin(kWriteTargets), std::end(kWriteTargets),
                             [&](const WriteTarget& t) { return key == t.param_key; });
  if (target == std::end(kWriteTargets)) {
    sections_[key] = value;
    return;
  }
  if (target->whole_section) {
    sections_[target->section] = value;
    return;
  }
  auto& list = sections_[target->section];
  // A section that is missing or not a list is reset to an empty list before the write lands.
  if (!list.is_array()) list = Json::array();
  // An empty match_field, as for emsConfiguration, skips the search and always targets the first
  // entry.
  if (*target->match_field && value.is_object() && value.contains(target->match_field)) {
    for (auto& entry : list) {
      if (entry.is_object() && entry.contains(target->match_field) &&
          same_id(entry[target->match_field], text_of(value, target->match_field))) {
        entry = value;
        return;
      }
    }
  }
  if (list.empty()) {
    list.push_back(value);
  } else {
    list[0] = value;
  }
}

// ---- test control ----

void Household::set_state(const std::string& thing_id, const std::string& state, const Json& value,
                          std::optional<Json> min_value, std::optional<Json> max_value) {
  // Stores the value as given, with no type coercion or bounds check. Given min/max values replace
  // the live bounds. A state the model derives is refused, even when named by its type id, because
  // the resolved name is what is checked.
  std::lock_guard lock(mutex_);
  Thing* thing = find_thing_locked(thing_id);
  if (!thing) throw ScenarioError(fmt::format("no thing {}", thing_id));
  std::string state_name;
  Json* s = find_state_locked(*thing, state, &state_name);
  if (!s) throw ScenarioError(fmt::format("thing {} has no state {}", thing_id, state));
  if (model_) {
    auto views = views_locked();
    // The views are freshly built from things_, so the target is found again by id.
    auto view = std::find_if(views.begin(), views.end(), [&](const ThingView& v) { return same_id(Json(v.id()), thing_id); });
    if (view != views.end() && model_->derives(*view, state_name, sections_, views)) {
      throw ScenarioError(fmt::format("the power model derives {} of thing {}; change a model input instead", state_name,
                                      thing_id));
    }
  }
  (*s)["value"] = value;
  if (min_value) (*s)["minValue"] = *min_value;
  if (max_value) (*s)["maxValue"] = *max_value;
  if (model_) recompute_locked();
}

// Finds the state by name or type id. The const_cast only reaches the non-const lookup helpers;
// nothing is changed.
Json Household::state_value(const std::string& thing_id, const std::string& state) const {
  std::lock_guard lock(mutex_);
  auto* self = const_cast<Household*>(this);
  Thing* thing = self->find_thing_locked(thing_id);
  if (!thing) throw ScenarioError(fmt::format("no thing {}", thing_id));
  Json* s = self->find_state_locked(*thing, state);
  if (!s) throw ScenarioError(fmt::format("thing {} has no state {}", thing_id, state));
  return (*s)["value"];
}

// Resolves a state name, or an id, to the state type id stored in the thing's record.
std::string Household::state_type_id(const std::string& thing_id, const std::string& state_name) const {
  std::lock_guard lock(mutex_);
  auto* self = const_cast<Household*>(this);
  Thing* thing = self->find_thing_locked(thing_id);
  if (!thing) throw ScenarioError(fmt::format("no thing {}", thing_id));
  Json* s = self->find_state_locked(*thing, state_name);
  if (!s) throw ScenarioError(fmt::format("thing {} has no state {}", thing_id, state_name));
  return (*s)["stateTypeId"].get<std::string>();
}

// Setting the value to none removes the section. Sections feed the model, so it recomputes.
void Household::set_section(const std::string& key, std::optional<Json> value) {
  std::lock_guard lock(mutex_);
  if (value) {
    sections_[key] = std::move(*value);
  } else {
    sections_.erase(key);
  }
  if (model_) recompute_locked();
}

// A given class is added only when its id is not yet known. A class already present under that id
// is kept and the given one is ignored.
void Household::add_thing(const Json& thing, const std::optional<Json>& thing_class) {
  std::lock_guard lock(mutex_);
  if (thing_class && thing_class->is_object() && !find_class_locked(text_of(*thing_class, "id"))) {
    add_class_locked(*thing_class);
  }
  add_thing_locked(thing);
  if (model_) recompute_locked();
}

// Removes the first thing matching the id. Returns false when there is none.
bool Household::remove_thing(const std::string& thing_id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(things_.begin(), things_.end(), [&](const Thing& t) { return same_id(t.record["id"], thing_id); });
  if (it == things_.end()) return false;
  things_.erase(it);
  if (model_) recompute_locked();
  return true;
}

// Every entry is checked before the list is replaced, so a bad entry leaves the old logs in place.
// The lock is taken after the checks, and the constructor also calls this.
void Household::set_power_logs(const Json& entries) {
  if (!entries.is_array()) throw ScenarioError("the power logs are not a list");
  for (const auto& e : entries) {
    bool ok = e.is_object() && e.contains("thingId") && e["thingId"].is_string() && e.contains("currentPower") &&
              ((e.contains("timestamp") && e["timestamp"].is_number()) ||
               (e.contains("secondsAgo") && e["secondsAgo"].is_number()));
    if (!ok) {
      throw ScenarioError("a power log entry needs \"thingId\", \"currentPower\" and \"timestamp\" or \"secondsAgo\"");
    }
  }
  std::lock_guard lock(mutex_);
  power_logs_ = entries;
}

// A copy, so a caller can read it while new actions are recorded.
std::vector<ActionRecord> Household::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

// A copy of the recorded writes.
std::vector<WriteRecord> Household::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void Household::clear_logs() {
  std::lock_guard lock(mutex_);
  actions_.clear();
  writes_.clear();
}

// One fault per method; a new one replaces the pending one.
void Household::inject_fault(const std::string& method, const Fault& fault) {
  std::lock_guard lock(mutex_);
  faults_[method] = fault;
}

void Household::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// Returns the fault as it was before the count drops. A count of 2 is served twice and then
// removed.
std::optional<Fault> Household::take_fault(const std::string& method) {
  std::lock_guard lock(mutex_);
  auto it = faults_.find(method);
  if (it == faults_.end()) return std::nullopt;
  Fault fault = it->second;
  if (--it->second.count <= 0) faults_.erase(it);
  return fault;
}

// ---- the power model ----

std::vector<ThingView> Household::views_locked() {
  // One view per thing in things_ order, each borrowing its record and class. The views stay valid
  // only while the lock is held and things_ is not resized.
  std::vector<ThingView> views;
  views.reserve(things_.size());
  for (auto& t : things_) views.emplace_back(t.record, *find_class_locked(t.record["thingClassId"].get<std::string>()));
  return views;
}

// Callers check model_ first; this expects the model to exist.
void Household::recompute_locked() {
  auto views = views_locked();
  model_->recompute(views, sections_, now_());
}

// Raises rather than returning null, so a test-control call on a scenario without a model reports
// why it failed.
PowerModel& Household::model_locked() const {
  if (!model_) throw ScenarioError("the power model is off: the scenario has no \"powerModel\"");
  return *model_;
}

bool Household::model_on() const {
  std::lock_guard lock(mutex_);
  return model_ != nullptr;
}

// set_inputs changes nothing when it raises, so the recompute runs only after inputs were
// accepted.
void Household::set_model_input(const std::optional<std::string>& thing, const Json& inputs) {
  std::lock_guard lock(mutex_);
  auto& model = model_locked();
  auto views = views_locked();
  model.set_inputs(thing, inputs, views, sections_, roles_);
  model.recompute(views, sections_, now_());
}

// The span is bounded to 0 to 366 days; NaN and infinities fail the isfinite test. advance
// recomputes on its own.
void Household::advance_model(double seconds) {
  constexpr double kYear = 366 * 86400.0;
  std::lock_guard lock(mutex_);
  auto& model = model_locked();
  if (!std::isfinite(seconds) || seconds < 0 || seconds > kYear) {
    throw ScenarioError(fmt::format("the model advances 0 to {} seconds, not {}", kYear, seconds));
  }
  auto views = views_locked();
  model.advance(views, sections_, now_(), seconds);
}

// A copy of the last recompute's balance.
Json Household::model_balance() const {
  std::lock_guard lock(mutex_);
  return model_locked().balance();
}

Json Household::roles() const {
  std::lock_guard lock(mutex_);
  return roles_;
}

// The clock feeds log_entries' secondsAgo entries and the model's PV profile time. Replacing it
// does not recompute.
void Household::set_clock(std::function<double()> now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
}

}  // namespace nymea_standin
