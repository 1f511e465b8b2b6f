#pragma once
// The household a nymea stand-in serves: thing classes, things with their live states,
// the energy plugin's configuration sections, power logs, and the books a test reads
// afterwards (every action and every energy-plugin write, in order). Also the faults a
// test injects into the next calls of a method.
//
// Thread-safe: the server thread answers requests while a test reads and changes the
// household. Ids are compared without braces and in lower case.

#include "power_model.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nymea_standin {

using Json = nlohmann::ordered_json;

// A scenario that cannot be loaded, or a control call on an unknown thing or state.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One Integrations.ExecuteAction as it arrived, with the thing error it got.
struct ActionRecord {
  std::string thing_id;
  std::string state_type_id;
  std::string state_name;  // empty when the state type is unknown
  Json value;
  std::string thing_error;  // "ThingErrorNoError" when the state was set
  bool changed = false;     // the state was set and held another value before
};

// One energy-plugin write (Hems.Set*) as it arrived.
struct WriteRecord {
  std::string method;  // "Hems.SetEmsConfig"
  std::string key;     // "emsConfiguration"
  Json value;
};

enum class FaultKind {
  Error,         // reply with status "error"
  Delay,         // answer normally after `delay`
  Drop,          // close the connection without a reply
  Malformed,     // a reply that is no JSON
  Truncated,     // the first half of the correct reply
  Oversized,     // the correct reply padded to at least `bytes`
  MissingKey,    // a successful reply without the method's reply key
  ThingError,    // a successful reply whose "thingError" is `thing_error`
  Notification,  // a notification frame before the correct reply
};

struct Fault {
  FaultKind kind = FaultKind::Error;
  int count = 1;  // applies to this many of the next calls of the method
  std::chrono::milliseconds delay{0};
  std::size_t bytes = 1u << 20;
  std::string thing_error = "ThingErrorHardwareFailure";
};

// Parses a fault from its JSON form {"fault": "delay", "count": 2, "delayMs": 50, ...}.
Fault fault_from_json(const Json& j);

class Household {
 public:
  // Builds the household of a scenario (see README.md); raises ScenarioError naming
  // what is wrong.
  explicit Household(const Json& scenario);
  ~Household();
  // Reads a scenario file; a file with "extends" adds its keys to the scenario file it
  // names (relative to its own folder), replacing keys of the same name.
  static std::shared_ptr<Household> from_file(const std::string& path);
  Household(const Household&) = delete;
  Household& operator=(const Household&) = delete;

  // ---- what the JSON-RPC handlers serve ----
  // Thing class records, optionally only those with the given ids.
  Json thing_classes(const std::optional<std::vector<std::string>>& ids = std::nullopt) const;
  // Thing records with their current states; with an id only that thing (empty when unknown).
  Json things(const std::optional<std::string>& thing_id = std::nullopt) const;
  // The state type records of a class; an empty list for an unknown class.
  Json state_types(const std::string& thing_class_id) const;
  // The state records of a thing, or none when nymea would answer ThingErrorThingNotFound.
  std::optional<Json> state_values(const std::string& thing_id) const;
  // Integrations.ExecuteAction: checks and sets the state; returns the thing error.
  std::string execute_action(const std::string& thing_id, const std::string& action_type_id, const Json& params);
  // Logging.GetLogEntries for "state-{<id>}-currentPower" sources between the times (ms).
  Json log_entries(const std::vector<std::string>& sources, std::optional<std::int64_t> start_ms,
                   std::optional<std::int64_t> end_ms) const;
  // A configuration section by its key ("heatingConfigurations", ...), or none.
  std::optional<Json> section(const std::string& key) const;
  // Applies a Hems.Set* write to its section and books it.
  void apply_write(const std::string& method, const std::string& key, const Json& value);

  // ---- test control ----
  // Sets a state by name or state type id, bypassing the range check; min/max replace the bounds.
  // While the power model is on, a state it derives is refused (ScenarioError).
  void set_state(const std::string& thing_id, const std::string& state, const Json& value,
                 std::optional<Json> min_value = std::nullopt, std::optional<Json> max_value = std::nullopt);
  // The current value of a state given by name or state type id.
  Json state_value(const std::string& thing_id, const std::string& state) const;
  // The state type id of a thing's state name.
  std::string state_type_id(const std::string& thing_id, const std::string& state_name) const;
  // Replaces a section; none removes it.
  void set_section(const std::string& key, std::optional<Json> value);
  // Adds a thing (and its class, when given and new).
  void add_thing(const Json& thing, const std::optional<Json>& thing_class = std::nullopt);
  // Removes a thing; false when there was none.
  bool remove_thing(const std::string& thing_id);
  void set_power_logs(const Json& entries);

  std::vector<ActionRecord> actions() const;
  std::vector<WriteRecord> writes() const;
  void clear_logs();

  // The next `fault.count` calls of `method` get the fault (replacing one set before).
  void inject_fault(const std::string& method, const Fault& fault);
  void clear_faults();
  // Takes one call's worth of the fault of `method`, if any.
  std::optional<Fault> take_fault(const std::string& method);

  // ---- the power model (power_model.h), present when the scenario has "powerModel" ----
  bool model_on() const;
  // Changes model inputs: the household's (no thing) or one thing's (id or role), in the
  // form of the scenario's "powerModel" section; then recomputes. ScenarioError when the
  // model is off or an input does not fit; nothing changes then.
  void set_model_input(const std::optional<std::string>& thing, const Json& inputs);
  // Integrates levels and energy counters over `seconds` (0 to one year) at the present
  // powers and recomputes. ScenarioError when the model is off or `seconds` is out of range.
  void advance_model(double seconds);
  // Every derived power and the meter, one object; ScenarioError when the model is off.
  Json model_balance() const;

  // The "roles" mapping of the scenario (role name -> thing id), for tests and demos.
  Json roles() const;
  // Source of "now" (POSIX seconds) for relative power-log entries; the system clock by default.
  void set_clock(std::function<double()> now);

 private:
  struct Thing {
    Json record;  // with "states"
  };
  const Json* find_class_locked(const std::string& id) const;
  Thing* find_thing_locked(const std::string& id);
  const Thing* find_thing_locked(const std::string& id) const;
  Json* find_state_locked(Thing& thing, const std::string& state, std::string* state_name = nullptr);
  void add_class_locked(Json thing_class);
  void add_thing_locked(Json thing);
  std::vector<ThingView> views_locked();
  void recompute_locked();
  PowerModel& model_locked() const;

  mutable std::mutex mutex_;
  std::vector<Json> classes_;
  std::vector<Thing> things_;
  Json sections_ = Json::object();
  Json power_logs_ = Json::array();
  Json roles_ = Json::object();
  std::vector<ActionRecord> actions_;
  std::vector<WriteRecord> writes_;
  std::map<std::string, Fault> faults_;
  std::function<double()> now_;
  std::unique_ptr<PowerModel> model_;  // none: the model is off
};

}  // namespace nymea_standin
