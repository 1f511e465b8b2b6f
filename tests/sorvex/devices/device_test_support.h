#pragma once
// Helpers for device tests: raw nymea states written compactly, and a recording nymea
// client that serves things from memory and records every action in order.
//
// State type ids are "st-<stateName>", so a recorded action names its state readably.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorvex/device_manager.h"
#include "sorvex/devices/base_device.h"
#include "sorvex/errors.h"
#include "sorvex/nymea_plugin_interface.h"
#include "support/log_capture.h"

namespace sorvex::testing {

using Json = nlohmann::ordered_json;

// One raw state: name, value and, for range states, the bounds.
struct RawState {
  std::string name;
  Json value;
  std::optional<Json> minValue = std::nullopt;
  std::optional<Json> maxValue = std::nullopt;
};

inline std::string state_type_id(const std::string& name) { return "st-" + name; }

// nymea StateType records for the states ("id", "name" and a few others nymea sends).
inline Json state_types_of(const std::vector<RawState>& states) {
  Json out = Json::array();
  int index = 0;
  for (const auto& s : states) {
    out.push_back(Json{{"defaultValue", nullptr},
                       {"displayName", s.name},
                       {"id", state_type_id(s.name)},
                       {"index", index++},
                       {"name", s.name},
                       {"type", "Double"}});
  }
  return out;
}

// The thing's raw state values, in the given order.
inline Json state_vals_of(const std::vector<RawState>& states) {
  Json out = Json::array();
  for (const auto& s : states) {
    Json raw{{"filter", "StateValueFilterNone"}, {"stateTypeId", state_type_id(s.name)}, {"value", s.value}};
    if (s.minValue) raw["minValue"] = *s.minValue;
    if (s.maxValue) raw["maxValue"] = *s.maxValue;
    out.push_back(raw);
  }
  return out;
}

// Hands the states to the device as the registry would.
inline void load(devices::BaseDevice& device, const std::vector<RawState>& states) {
  device.set_states(state_types_of(states), state_vals_of(states));
}

// One action as nymea received it.
struct Action {
  std::string thing_id;
  std::string state_type_id;
  Json value;
  bool operator==(const Action& o) const {
    // Compare the JSON kind too: 3000 and 3000.0 are different on the wire.
    return thing_id == o.thing_id && state_type_id == o.state_type_id && value == o.value &&
           value.type() == o.value.type();
  }
  friend void PrintTo(const Action& a, std::ostream* os) {
    *os << "{" << a.thing_id << ", " << a.state_type_id << ", " << a.value.dump() << "}";
  }
};

// A nymea client that never connects: things, classes and states come from its members,
// actions and calls are recorded.
class RecordingNymea : public NymeaClient {
 public:
  RecordingNymea() : NymeaClient(NoConnection{}) {}

  Json thing_classes = Json::object();  // class id -> {"interfaces": [...]}
  Json things_reply = Json{{"params", Json{{"things", Json::array()}}}};
  std::map<std::string, Json> state_types;  // class id -> list of StateType
  std::map<std::string, Json> state_vals;   // thing id -> list of raw states
  std::vector<Action> actions;
  std::vector<std::string> calls;  // "get_things", "get_state_types <class>", ...

  // Adds a thing of a new class "<thing_id>-class" with its interfaces and states.
  void add_thing(const std::string& thing_id, const std::vector<std::string>& interfaces,
                 const std::vector<RawState>& states) {
    const std::string class_id = thing_id + "-class";
    thing_classes[class_id] = Json{{"id", class_id}, {"interfaces", interfaces}};
    things_reply["params"]["things"].push_back(Json{{"id", thing_id}, {"thingClassId", class_id}});
    state_types[class_id] = state_types_of(states);
    state_vals[thing_id] = state_vals_of(states);
  }
  void set_states(const std::string& thing_id, const std::vector<RawState>& states) {
    state_vals[thing_id] = state_vals_of(states);
  }
  void remove_thing(const std::string& thing_id) {
    Json& list = things_reply["params"]["things"];
    Json kept = Json::array();
    for (const auto& t : list) {
      if (t["id"] != thing_id) kept.push_back(t);
    }
    list = kept;
  }

  Json get_thing_classes() override {
    calls.push_back("get_thing_classes");
    return thing_classes;
  }
  Json get_things() override {
    calls.push_back("get_things");
    return things_reply;
  }
  Json get_state_types(const std::string& thing_class_id) override {
    calls.push_back("get_state_types " + thing_class_id);
    return state_types.at(thing_class_id);
  }
  Json get_state_vals(const std::string& thing_id) override {
    calls.push_back("get_state_vals " + thing_id);
    return state_vals.at(thing_id);
  }
  void execute_action(const std::string& thing_id, const std::string& state_type_id, const Json& value) override {
    actions.push_back(Action{thing_id, state_type_id, value});
  }
  void handshake() override { calls.push_back("handshake"); }
};

// Action helper: Act("bat", "forcePower", 3000.0).
inline Action Act(const std::string& thing_id, const std::string& state, const Json& value) {
  return Action{thing_id, state_type_id(state), value};
}

// "Kind: message" of the error a call raised, "" when it raised none.
inline std::string raised_by(const std::function<void()>& call) {
  try {
    call();
  } catch (const ThingNotFoundError& e) {
    return std::string("ThingNotFoundError: ") + e.what();
  } catch (const AssertionError& e) {
    return std::string("AssertionError: ") + e.what();
  } catch (const ValueError& e) {
    return std::string("ValueError: ") + e.what();
  } catch (const KeyError& e) {
    return std::string("KeyError: ") + e.what();
  } catch (const ValidationError& e) {
    return std::string("ValidationError: ") + e.what();
  } catch (const NymeaReplyError& e) {
    return std::string("NymeaReplyError: ") + e.what();
  } catch (const NymeaLinkError& e) {
    return std::string("NymeaLinkError: ") + e.what();
  } catch (const RuntimeError& e) {
    return std::string("RuntimeError: ") + e.what();
  } catch (const Error& e) {
    return std::string("Error: ") + e.what();
  }
  return "";
}

// One set-point call on a device of kind D, with what it must send, raise and log.
template <class D>
struct SetPointCase {
  const char* what;
  std::vector<RawState> states;        // replace or add to the kind's base states
  std::vector<std::string> without;    // base states the thing lacks
  std::function<void(D&)> call;
  std::vector<Action> actions;         // in order; thing id "dev-1"
  std::string error = "";              // raised_by() text, "" for none
  std::vector<std::string> logs = {};  // every line logged by the call, in order
  bool registered = true;
  bool loaded = true;
};

// Runs each case on a fresh device "dev-1" loaded with the base states (changed as the case
// says) and, when registered, held by a DeviceManager over a RecordingNymea.
template <class D>
void run_set_point_cases(const std::vector<SetPointCase<D>>& cases, const std::vector<RawState>& base_states) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RawState> states;
    for (const auto& b : base_states) {
      if (std::find(c.without.begin(), c.without.end(), b.name) == c.without.end()) states.push_back(b);
    }
    for (const auto& extra : c.states) {
      auto it = std::find_if(states.begin(), states.end(), [&](const RawState& s) { return s.name == extra.name; });
      if (it != states.end()) {
        *it = extra;
      } else {
        states.push_back(extra);
      }
    }
    RecordingNymea nymea;
    DeviceManager manager(nymea);
    auto owned = std::make_unique<D>("dev-1");
    D* device = owned.get();
    if (c.registered) manager.add_device(std::move(owned));
    if (c.loaded) load(*device, states);

    LogCapture logs;
    EXPECT_EQ(raised_by([&] { c.call(*device); }), c.error);
    EXPECT_EQ(nymea.actions, c.actions);
    EXPECT_EQ(logs.lines(), c.logs);
  }
}

}  // namespace sorvex::testing
