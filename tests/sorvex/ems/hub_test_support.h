#pragma once
// Test support for the hub's loop, clean-up and priority-list tests: changes to the demo
// household that must be in place before a hub is built (new thing classes are read once,
// and a hub rebuilds itself when its configured device set changes), and small readers
// of the stand-in's books.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "sorvex/configurations.h"
#include "sorvex/signals.h"
#include "standin_household.h"

namespace sorvex::testing {

using Json = nlohmann::ordered_json;

inline constexpr const char* kAssignableHeatPumpClass = "a5519a7e-0000-4000-8000-00000000c1a5";
inline constexpr const char* kAssignedStateType = "a5519a7e-0000-4000-8000-0000000005a7";

// Appends to `section` a copy of its first entry, for thing `id` (under `id_key`).
inline void append_config_entry(nymea_standin::Household& household, const std::string& section,
                                const std::string& id_key, const std::string& id) {
  Json entries = household.section(section).value();
  Json entry = entries.at(0);
  entry[id_key] = id;
  entries.push_back(entry);
  household.set_section(section, entries);
}

// Adds a second SG-Ready heat pump `id` (a copy of the demo's), with its heating
// configuration appended. With `assignable` its class also has the interface
// "smartmeterconsumerassignable" and an `assigned` state holding `assigned`.
inline void add_heat_pump(nymea_standin::Household& household, const std::string& demo_heat_pump,
                          const std::string& id, bool assignable, bool assigned = true) {
  Json thing = household.things(demo_heat_pump).at(0);
  thing["id"] = id;
  thing["name"] = "Heat pump " + id.substr(0, 4);
  if (assignable) {
    Json cls = household.thing_classes(std::vector<std::string>{thing["thingClassId"].get<std::string>()}).at(0);
    cls["id"] = kAssignableHeatPumpClass;
    cls["name"] = "assignableHeatPump";
    cls["interfaces"].push_back("smartmeterconsumerassignable");
    cls["stateTypes"].push_back(Json{{"id", kAssignedStateType},
                                     {"name", "assigned"},
                                     {"displayName", "Assigned"},
                                     {"type", "Bool"},
                                     {"index", cls["stateTypes"].size()},
                                     {"defaultValue", true},
                                     {"ioType", "IOTypeNone"},
                                     {"unit", "UnitNone"},
                                     {"possibleValues", Json::array()}});
    thing["thingClassId"] = kAssignableHeatPumpClass;
    thing["states"].push_back(
        Json{{"stateTypeId", kAssignedStateType}, {"value", assigned}, {"filter", "StateValueFilterNone"}});
    household.add_thing(thing, cls);
  } else {
    household.add_thing(thing);
  }
  append_config_entry(household, "heatingConfigurations", "heatPumpThingId", id);
}

// Adds switch `id` (a copy of the demo's `demo_switch`) to nymea and to the switch
// configuration.
inline void add_switch(nymea_standin::Household& household, const std::string& demo_switch, const std::string& id) {
  Json thing = household.things(demo_switch).at(0);
  thing["id"] = id;
  thing["name"] = "Switch " + id.substr(0, 4);
  household.add_thing(thing);
  append_config_entry(household, "switchConfigurations", "switchThingId", id);
}

// Sets nymea's custom PV-surplus list to these ids, unlocked.
inline void set_pv_surplus_priolist(nymea_standin::Household& household, const std::vector<std::string>& ids) {
  Json ems = household.section("emsConfigurations").value();
  Json list = Json::array();
  for (const auto& id : ids) list.push_back(Json{{"thingId", id}, {"locked", false}});
  ems[0]["pvSurplusPriolist"] = list;
  household.set_section("emsConfigurations", ems);
}

// The bodies of the stand-in's Hems.SetEmsConfig writes, in order.
inline std::vector<Json> ems_config_writes(const nymea_standin::Household& household) {
  std::vector<Json> out;
  for (const auto& w : household.writes()) {
    if (w.method == "Hems.SetEmsConfig") out.push_back(w.value);
  }
  return out;
}

// The operating state of the last state record written (Hems.SetSorvexState); -1 before
// any.
inline int last_operating_state(const nymea_standin::Household& household) {
  int state = -1;
  for (const auto& write : household.writes()) {
    if (write.method != "Hems.SetSorvexState") continue;
    const auto record = Json::parse(write.value.at("currentState").get<std::string>());
    state = record.at("operating_state").get<int>();
  }
  return state;
}

// A priority list as "id" / "id*" (locked) texts.
inline std::vector<std::string> entries(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.at("thingId").get<std::string>() + (e.value("locked", false) ? "*" : ""));
  return out;
}
inline std::vector<std::string> entries(const configurations::Priolist& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.thingId + (e.locked.value_or(false) ? "*" : ""));
  return out;
}

// Live receivers over the fifteen process-wide signals.
inline std::size_t receivers_on_all_signals() {
  std::size_t n = 0;
  for (const auto* s : signals::all_signals()) n += s->receivers();
  return n;
}

}  // namespace sorvex::testing
