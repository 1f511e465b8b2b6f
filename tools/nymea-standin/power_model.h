#pragma once
// A power balance of the stand-in's household: from a few inputs (the house's base load,
// what each inverter could produce, what a heat pump draws per SG-Ready level, the rating
// of each switch) and the states the daemon writes, it derives every device's power and
// the root meter's reading, and integrates battery and car levels and the energy
// counters over time. A set-point the daemon writes therefore shows at the meter on the
// next read, as in a real house.
//
// Signs as nymea reports them: consumption positive, an inverter's production negative,
// a battery positive while it charges, the root meter positive while importing. Powers
// in W, energy counters in kWh, levels in percent.
//
// Not thread-safe: the Household calls it under its own lock.

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nymea_standin {

using Json = nlohmann::ordered_json;

// One thing as the model reads and writes it: the thing record with its live states and
// its class. Borrows both; valid while the household is locked.
class ThingView {
 public:
  ThingView(Json& thing, const Json& thing_class) : thing_(&thing), class_(&thing_class) {}

  std::string id() const;
  std::string name() const;
  bool has_interface(const std::string& interface) const;
  bool has(const std::string& state) const;
  // The value of a numeric state, clamped into its live minValue/maxValue; none when the
  // thing has no such state or its value is no number.
  std::optional<double> number(const std::string& state) const;
  // The live maxValue of a state; none when it has none.
  std::optional<double> max_value(const std::string& state) const;
  // A boolean state; false when missing or not a boolean.
  bool flag(const std::string& state) const;
  // A text state; empty when missing or not a text.
  std::string text(const std::string& state) const;
  // Sets a numeric state, clamped into its bounds (an integer state takes the nearest
  // integer). Does nothing when the thing has no such state.
  void set(const std::string& state, double value);
  void set_flag(const std::string& state, bool value);

 private:
  const Json* find(const std::string& state) const;
  Json* find(const std::string& state);
  Json* thing_;
  const Json* class_;
};

// What the model makes of a thing, from its class's interfaces.
enum class ModelKind { None, RootMeter, Inverter, Battery, HeatPump, HeatingRod, Switch, ChargePoint, Car };

class PowerModel {
 public:
  // Reads the scenario's "powerModel" section:
  //   {"baseLoad": W, "pvProfile": {"HH:MM": fraction, ...},
  //    "things": {<thing id or role>: {<input>: value, ...}, ...}}
  // Raises ScenarioError naming the fault (an unknown key or thing, a thing the model does
  // not cover, an input that does not apply to the thing, a negative power or rating).
  PowerModel(const Json& section, std::vector<ThingView>& things, const Json& sections, const Json& roles);

  // Standin.SetModelInput: household inputs (no thing) or the inputs of one thing, in
  // the section's form. All or nothing: raises ScenarioError and changes nothing on a fault.
  void set_inputs(const std::optional<std::string>& thing, const Json& inputs, std::vector<ThingView>& things,
                  const Json& sections, const Json& roles);

  // Derives every modelled power and the root meter from the inputs and the states.
  // `now` (POSIX seconds) picks the point of the PV profile, in the host's local time.
  void recompute(std::vector<ThingView>& things, const Json& sections, double now);

  // Integrates levels and energy counters over `seconds` at the present powers, stopping
  // a battery or car exactly at its bound, then recomputes.
  void advance(std::vector<ThingView>& things, const Json& sections, double now, double seconds);

  // Whether the model writes this state of the thing (a control call may not set it).
  bool derives(const ThingView& thing, const std::string& state, const Json& sections,
               const std::vector<ThingView>& things) const;

  // The last recompute: every modelled power and the meter, one object.
  Json balance() const { return balance_; }

  // What the model makes of a thing in this household.
  static ModelKind kind_of(const ThingView& thing, const Json& sections, const std::vector<ThingView>& things);

 private:
  struct ThingInputs {
    std::optional<double> available_power;   // W an inverter could produce now
    std::optional<double> peak_power;        // W, the inverter's peak for the PV profile
    std::map<std::string, double> level_power;  // sgReadyMode value -> W drawn
    std::optional<double> rating;            // W a switch draws while on
    std::optional<double> thermostat_power;  // W a heating rod draws by its own thermostat
    std::optional<std::string> car;          // thing id of the car at a charge point
  };
  ThingInputs read_thing_inputs(const ThingView& thing, ModelKind kind, const Json& inputs, ThingInputs base,
                                std::vector<ThingView>& things, const Json& sections, const Json& roles) const;
  void read_household_inputs(const Json& inputs, bool allow_things, std::vector<ThingView>& things,
                             const Json& sections, const Json& roles);
  std::optional<double> pv_fraction(double now) const;
  double& exact_level(ThingView& thing);
  ThingView* car_of(const ThingView& charge_point, std::vector<ThingView>& things, const Json& sections);

  double base_load_ = 0.0;                               // W
  std::vector<std::pair<double, double>> pv_profile_;    // seconds of the day -> fraction of peak
  std::map<std::string, ThingInputs> inputs_;            // by normalised thing id
  std::map<std::string, double> levels_;                 // exact battery and car levels in %, by id
  std::map<std::string, double> powers_;                 // last derived power per thing id, W
  Json balance_ = Json::object();
};

}  // namespace nymea_standin
