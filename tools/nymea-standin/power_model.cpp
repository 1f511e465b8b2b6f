/*
 * Drives a simple power simulation over the scenario's thing JSON. ThingView reads and writes a
 * thing's states by name, going through its class's state types. PowerModel sorts things by
 * interface into kinds and merges scenario or control inputs without touching the thing states.
 * recompute derives every modelled power in a fixed order (consumers, inverters, batteries, export
 * limits, root meter), writing currentPower states and a balance object. advance steps real time
 * through battery and car levels and energy counters, recomputing between steps. Fractional levels
 * live in levels_ beside the whole-percent states.
 */
#include "power_model.h"

#include "standin_household.h"

#include "sorvex/datetime.h"
#include "sorvex/nymea_plugin_interface.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace nymea_standin {

using sorvex::nymea_plugin_interface::normalize_id;

namespace {

constexpr double kVoltage = 230.0;          // V per phase
constexpr double kChargingEfficiency = 0.9;  // share of the metered charge that reaches the car
constexpr double kWsPerKWh = 3.6e6;
constexpr double kInf = std::numeric_limits<double>::infinity();
// The accepted keys of a heat pump's levelPower input; recompute matches them against the
// sgReadyMode text.
constexpr const char* kSgReadyModes[] = {"Off", "Low", "Standard", "High"};
// The phase suffixes tried on the root meter's state names, such as currentPowerPhaseA.
constexpr const char* kPhases[] = {"A", "B", "C"};

// False when `a` is not a string; otherwise ids are compared after normalize_id on both sides.
bool same_id(const Json& a, const std::string& b) {
  return a.is_string() && normalize_id(a.get<std::string>()) == normalize_id(b);
}

const char* kind_name(ModelKind kind) {
  switch (kind) {
    case ModelKind::RootMeter: return "rootMeter";
    case ModelKind::Inverter: return "inverter";
    case ModelKind::Battery: return "battery";
    case ModelKind::HeatPump: return "heatPump";
    case ModelKind::HeatingRod: return "heatingRod";
    case ModelKind::Switch: return "switch";
    case ModelKind::ChargePoint: return "chargePoint";
    case ModelKind::Car: return "car";
    case ModelKind::None: break;
  }
  return "none";
}

// An explicit rootMeterThingId section wins. Otherwise the first thing with the energymeter
// interface, in list order, is the root meter. Every other meter then has kind None.
std::string root_meter_id(const Json& sections, const std::vector<ThingView>& things) {
  auto it = sections.find("rootMeterThingId");
  if (it != sections.end() && it->is_string()) return normalize_id(it->get<std::string>());
  for (const auto& t : things) {
    if (t.has_interface("energymeter")) return normalize_id(t.id());
  }
  return "";
}

// A non-negative power in W, or a ScenarioError naming the input.
double watts(const std::string& what, const Json& value) {
  // Rejects non-numbers, NaN and infinities, quoting the offending JSON in the message.
  if (!value.is_number() || !std::isfinite(value.get<double>())) {
    throw ScenarioError(fmt::format("{} must be a number of W, not {}", what, value.dump()));
  }
  double w = value.get<double>();
  if (w < 0) throw ScenarioError(fmt::format("{} must not be negative, not {}", what, value.dump()));
  return w;
}

// Resolves a thing named by id or by role; raises when there is none.
ThingView& named_thing(const std::string& name, std::vector<ThingView>& things, const Json& roles) {
  std::string id = name;
  auto role = roles.find(name);
  if (role != roles.end() && role->is_string()) id = role->get<std::string>();
  for (auto& t : things) {
    if (normalize_id(t.id()) == normalize_id(id)) return t;
  }
  throw ScenarioError(fmt::format("no thing \"{}\"", name));
}

// The whole percent a level shows: a battery at 54.99 % still reads 54.
double shown_level(double exact) { return std::floor(exact + 1e-9); }

// Turns "HH:MM": fraction pairs into (seconds since midnight, fraction), sorted by time; for
// example, "06:30": 0.2 becomes (23400, 0.2).
std::vector<std::pair<double, double>> read_profile(const Json& value) {
  if (!value.is_object()) throw ScenarioError("\"pvProfile\" must be an object of \"HH:MM\": fraction");
  std::vector<std::pair<double, double>> points;
  for (const auto& [time, fraction] : value.items()) {
    int hours = -1, minutes = -1;
    char tail = 0;
    // The trailing %c must stay unfilled, so extra text such as "12:305" yields 3 conversions and
    // is rejected. Single-digit forms like "6:5" still yield 2 and pass.
    if (std::sscanf(time.c_str(), "%2d:%2d%c", &hours, &minutes, &tail) != 2 || hours < 0 || hours > 23 ||
        minutes < 0 || minutes > 59) {
      throw ScenarioError(fmt::format("\"pvProfile\": \"{}\" is no time of day HH:MM", time));
    }
    if (!fraction.is_number() || fraction.get<double>() < 0 || fraction.get<double>() > 1) {
      throw ScenarioError(fmt::format("\"pvProfile\": the fraction at {} must lie between 0 and 1, not {}", time, fraction.dump()));
    }
    points.emplace_back(hours * 3600.0 + minutes * 60.0, fraction.get<double>());
  }
  std::sort(points.begin(), points.end());
  return points;
}

}  // namespace

// ---- ThingView ----

std::string ThingView::id() const { return (*thing_)["id"].get<std::string>(); }

// Empty when the thing has no string name.
std::string ThingView::name() const {
  auto it = thing_->find("name");
  return it != thing_->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Interfaces come from the thing's class, not the thing; a match needs exact string equality.
bool ThingView::has_interface(const std::string& interface) const {
  const auto& interfaces = (*class_)["interfaces"];
  return std::find(interfaces.begin(), interfaces.end(), Json(interface)) != interfaces.end();
}

// The const overload reuses the mutable search. The search itself writes nothing; only the
// returned pointer's constness changes.
const Json* ThingView::find(const std::string& state) const { return const_cast<ThingView*>(this)->find(state); }

// Two hops: the class maps the state name to a stateTypeId, then the thing's states are searched
// for that id after normalizing it. The result is null when the class has no state type of that
// name or the thing lacks the state.
Json* ThingView::find(const std::string& state) {
  for (const auto& st : (*class_)["stateTypes"]) {
    if (st["name"] != state) continue;
    for (auto& s : (*thing_)["states"]) {
      if (same_id(s["stateTypeId"], st["id"].get<std::string>())) return &s;
    }
  }
  return nullptr;
}

bool ThingView::has(const std::string& state) const { return find(state) != nullptr; }

// The raw maxValue, not clamped; null when the state or a numeric maxValue is missing.
std::optional<double> ThingView::max_value(const std::string& state) const {
  const Json* s = find(state);
  if (!s || !s->contains("maxValue") || !(*s)["maxValue"].is_number()) return std::nullopt;
  return (*s)["maxValue"].get<double>();
}

// The value clamped into the state's own minValue/maxValue when these are numbers; for example,
// 120 with maxValue 100 reads 100. Empty when the state is missing or not numeric.
std::optional<double> ThingView::number(const std::string& state) const {
  const Json* s = find(state);
  if (!s || !(*s)["value"].is_number()) return std::nullopt;
  double v = (*s)["value"].get<double>();
  if (s->contains("minValue") && (*s)["minValue"].is_number()) v = std::max(v, (*s)["minValue"].get<double>());
  if (s->contains("maxValue") && (*s)["maxValue"].is_number()) v = std::min(v, (*s)["maxValue"].get<double>());
  return v;
}

// False for a missing state and for a non-boolean value.
bool ThingView::flag(const std::string& state) const {
  const Json* s = find(state);
  return s && (*s)["value"].is_boolean() && (*s)["value"].get<bool>();
}

std::string ThingView::text(const std::string& state) const {
  const Json* s = find(state);
  return s && (*s)["value"].is_string() ? (*s)["value"].get<std::string>() : std::string();
}

// A state the thing lacks is silently ignored. The value is clamped as in number(), and a state
// holding an integer stays integral: 54.6 is stored as 55.
void ThingView::set(const std::string& state, double value) {
  Json* s = find(state);
  if (!s) return;
  if (s->contains("minValue") && (*s)["minValue"].is_number()) value = std::max(value, (*s)["minValue"].get<double>());
  if (s->contains("maxValue") && (*s)["maxValue"].is_number()) value = std::min(value, (*s)["maxValue"].get<double>());
  if ((*s)["value"].is_number_integer()) {
    (*s)["value"] = static_cast<std::int64_t>(std::llround(value));
  } else {
    (*s)["value"] = value;
  }
}

// No clamping here; the value is replaced by a boolean whatever it held before.
void ThingView::set_flag(const std::string& state, bool value) {
  if (Json* s = find(state)) (*s)["value"] = value;
}

// ---- PowerModel ----

ModelKind PowerModel::kind_of(const ThingView& thing, const Json& sections, const std::vector<ThingView>& things) {
  if (thing.has_interface("evcharger")) return ModelKind::ChargePoint;
  if (thing.has_interface("electricvehicle")) return ModelKind::Car;
  if (thing.has_interface("heatingrod")) return ModelKind::HeatingRod;
  if (thing.has_interface("heatpump") || thing.has_interface("smartgridheatpump")) return ModelKind::HeatPump;
  if (thing.has_interface("energystorage")) return ModelKind::Battery;
  if (thing.has_interface("solarinverter")) return ModelKind::Inverter;
  if (thing.has_interface("energymeter")) {
    return normalize_id(thing.id()) == root_meter_id(sections, things) ? ModelKind::RootMeter : ModelKind::None;
  }
  if (thing.has_interface("power")) return ModelKind::Switch;
  return ModelKind::None;
}

PowerModel::PowerModel(const Json& section, std::vector<ThingView>& things, const Json& sections, const Json& roles) {
  if (!section.is_object()) throw ScenarioError("\"powerModel\" is not an object");
  read_household_inputs(section, true, things, sections, roles);
}

// Works on copies of the base load, profile and per-thing inputs and assigns them only at the end,
// so an input that raises leaves the model unchanged. Keys starting with '_' are skipped. "things"
// is honoured only when allow_things is set; set_inputs passes false, so there it counts as an
// unknown input.
void PowerModel::read_household_inputs(const Json& inputs, bool allow_things, std::vector<ThingView>& things,
                                       const Json& sections, const Json& roles) {
  double base_load = base_load_;
  auto profile = pv_profile_;
  auto per_thing = inputs_;
  for (const auto& [key, value] : inputs.items()) {
    if (key.rfind('_', 0) == 0) continue;
    if (key == "baseLoad") {
      base_load = watts("\"baseLoad\"", value);
    } else if (key == "pvProfile") {
      profile = read_profile(value);
    } else if (key == "things" && allow_things) {
      if (!value.is_object()) throw ScenarioError("\"things\" is not an object");
      for (const auto& [name, thing_inputs] : value.items()) {
        auto& thing = named_thing(name, things, roles);
        auto id = normalize_id(thing.id());
        // per_thing[id] starts empty the first time. A later entry for the same thing, named once
        // by id and once by role, builds on the earlier one.
        per_thing[id] = read_thing_inputs(thing, kind_of(thing, sections, things), thing_inputs, per_thing[id], things,
                                          sections, roles);
      }
    } else {
      throw ScenarioError(fmt::format("unknown model input \"{}\"", key));
    }
  }
  base_load_ = base_load;
  pv_profile_ = std::move(profile);
  inputs_ = std::move(per_thing);
}

// Starts from `result`, the thing's current inputs, and overwrites only the keys given. Each key
// is valid for one kind only; for example, "rating" on an inverter raises. levelPower merges per
// mode, so setting only "High" keeps the other modes.
PowerModel::ThingInputs PowerModel::read_thing_inputs(const ThingView& thing, ModelKind kind, const Json& inputs,
                                                      ThingInputs result, std::vector<ThingView>& things,
                                                      const Json& sections, const Json& roles) const {
  const auto who = fmt::format("thing {} ({})", thing.id(), thing.name());
  if (kind == ModelKind::None) throw ScenarioError(fmt::format("{} is not part of the power model", who));
  if (!inputs.is_object()) throw ScenarioError(fmt::format("the inputs of {} are not an object", who));
  for (const auto& [key, value] : inputs.items()) {
    auto what = fmt::format("\"{}\" of {}", key, who);
    if (kind == ModelKind::Inverter && key == "availablePower") {
      result.available_power = watts(what, value);
    } else if (kind == ModelKind::Inverter && key == "peakPower") {
      result.peak_power = watts(what, value);
    } else if (kind == ModelKind::Switch && key == "rating") {
      result.rating = watts(what, value);
    } else if (kind == ModelKind::HeatingRod && key == "thermostatPower") {
      result.thermostat_power = watts(what, value);
    } else if (kind == ModelKind::HeatPump && key == "levelPower") {
      if (!value.is_object()) throw ScenarioError(fmt::format("{} is not an object of level: W", what));
      for (const auto& [level, w] : value.items()) {
        if (std::none_of(std::begin(kSgReadyModes), std::end(kSgReadyModes), [&level = level](const char* m) { return level == m; })) {
          throw ScenarioError(fmt::format("{}: \"{}\" is no SG-Ready mode (Off, Low, Standard, High)", what, level));
        }
        result.level_power[level] = watts(fmt::format("{} at \"{}\"", what, level), w);
      }
    } else if (kind == ModelKind::ChargePoint && key == "car") {
      if (!value.is_string()) throw ScenarioError(fmt::format("{} must name a car", what));
      // The car may be named by id or by role; the thing found must itself classify as a Car.
      auto& car = named_thing(value.get<std::string>(), things, roles);
      if (kind_of(car, sections, things) != ModelKind::Car) {
        throw ScenarioError(fmt::format("{}: thing {} is no car", what, car.id()));
      }
      result.car = normalize_id(car.id());
    } else {
      throw ScenarioError(fmt::format("{} is no model input of the {}", what, kind_name(kind)));
    }
  }
  return result;
}

// Without a thing, the household-level inputs are read and "things" is refused. With a thing, its
// given inputs merge into its current ones. inputs_ is assigned only after read_thing_inputs
// returns, so a failing call changes nothing.
void PowerModel::set_inputs(const std::optional<std::string>& thing, const Json& inputs, std::vector<ThingView>& things,
                            const Json& sections, const Json& roles) {
  if (!inputs.is_object()) throw ScenarioError("the model inputs are not an object");
  if (!thing) {
    read_household_inputs(inputs, false, things, sections, roles);
    return;
  }
  auto& view = named_thing(*thing, things, roles);
  auto id = normalize_id(view.id());
  auto current = inputs_.count(id) ? inputs_.at(id) : ThingInputs{};
  inputs_[id] = read_thing_inputs(view, kind_of(view, sections, things), inputs, current, things, sections, roles);
}

// Interpolates linearly over the time of day from DateTime::from_timestamp. Before the first point
// and after the last, the nearest fraction holds, with no wrap over midnight. For example, points
// 06:00→0 and 12:00→1 give 0.5 at 09:00: (32400−21600)/(43200−21600).
std::optional<double> PowerModel::pv_fraction(double now) const {
  if (pv_profile_.empty()) return std::nullopt;
  auto local = sorvex::DateTime::from_timestamp(now);
  double t = local.hour * 3600.0 + local.minute * 60.0 + local.second;
  if (t <= pv_profile_.front().first) return pv_profile_.front().second;
  if (t >= pv_profile_.back().first) return pv_profile_.back().second;
  for (std::size_t i = 1; i < pv_profile_.size(); ++i) {
    const auto& [t1, f1] = pv_profile_[i];
    if (t > t1) continue;
    const auto& [t0, f0] = pv_profile_[i - 1];
    return f0 + (f1 - f0) * (t - t0) / (t1 - t0);
  }
  return pv_profile_.back().second;
}

// Holds a fractional level per store, because the state shows only whole percent. The exact value
// is kept while it floors to the shown level. For example, 54.7 with the state at 54 stays, but a
// state reading 60 restarts it at 60. A missing level counts as 0. The returned reference points
// into levels_, and advance writes through it.
double& PowerModel::exact_level(ThingView& thing) {
  auto id = normalize_id(thing.id());
  double shown = thing.number("batteryLevel").value_or(0.0);
  auto it = levels_.find(id);
  // A level set from outside (a control call, the daemon's estimate of the car) replaces ours.
  if (it == levels_.end() || shown_level(it->second) != shown) it = levels_.insert_or_assign(id, shown).first;
  return it->second;
}

// A car set in the charge point's model inputs wins. Otherwise the last chargingConfigurations
// entry for this charger is used. The result is null when nothing names a car or the named thing
// is not a Car.
ThingView* PowerModel::car_of(const ThingView& charge_point, std::vector<ThingView>& things, const Json& sections) {
  std::string car_id;
  auto in = inputs_.find(normalize_id(charge_point.id()));
  if (in != inputs_.end() && in->second.car) {
    car_id = *in->second.car;
  } else if (auto it = sections.find("chargingConfigurations"); it != sections.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (c.is_object() && c.contains("evChargerThingId") && same_id(c["evChargerThingId"], charge_point.id()) &&
          c.contains("carThingId") && c["carThingId"].is_string()) {
        car_id = normalize_id(c["carThingId"].get<std::string>());
      }
    }
  }
  if (car_id.empty()) return nullptr;
  for (auto& t : things) {
    if (normalize_id(t.id()) == car_id && kind_of(t, sections, things) == ModelKind::Car) return &t;
  }
  return nullptr;
}

// Rebuilds powers_ and the balance from scratch from the current states and inputs. The order
// matters: batteries need the consumer and PV totals, and export limits need the batteries.
void PowerModel::recompute(std::vector<ThingView>& things, const Json& sections, double now) {
  powers_.clear();
  Json entries = Json::array();
  // Records a power both for advance (powers_) and for the balance's per-thing list.
  auto book = [&](ThingView& t, ModelKind kind, double power) {
    powers_[normalize_id(t.id())] = power;
    entries.push_back(Json{{"thingId", t.id()}, {"name", t.name()}, {"kind", kind_name(kind)}, {"power", power}});
  };
  auto inputs_of = [&](const ThingView& t) {
    auto it = inputs_.find(normalize_id(t.id()));
    return it != inputs_.end() ? it->second : ThingInputs{};
  };
  std::vector<ModelKind> kinds;
  for (const auto& t : things) kinds.push_back(kind_of(t, sections, things));

  // Consumers, in the order their draws depend on nothing else.
  double consumers = 0.0;
  for (std::size_t i = 0; i < things.size(); ++i) {
    auto& t = things[i];
    const auto in = inputs_of(t);
    double w = 0.0;
    switch (kinds[i]) {
      case ModelKind::HeatPump: {
        auto level = in.level_power.find(t.text("sgReadyMode"));
        w = level != in.level_power.end() ? level->second : 0.0;
        // A heat pump draws its levelPower for the current sgReadyMode, or 0 for a mode without
        // one. With activateLpc it is capped at powerLimitConsumer; a negative limit counts as 0
        // and a missing one as no cap.
        if (t.flag("activateLpc")) w = std::min(w, std::max(0.0, t.number("powerLimitConsumer").value_or(kInf)));
        break;
      }
      case ModelKind::HeatingRod:
        // A controlled heating rod draws its setpoint; otherwise it draws the scenario's
        // thermostatPower.
        w = t.flag("activateControlConsumer") ? t.number("powerSetpointConsumer").value_or(0.0)
                                              : in.thermostat_power.value_or(0.0);
        break;
      case ModelKind::Switch: w = t.flag("power") ? in.rating.value_or(0.0) : 0.0; break;
      case ModelKind::ChargePoint: {
        // phaseCount follows desiredPhaseCount before the draw uses it. A charger draws
        // maxChargingCurrent × phases × 230 V while on, plugged in and its car below 100 %; for
        // example, 16 A on 3 phases gives 11040 W. A charger without a known car charges
        // regardless of any level.
        if (t.has("desiredPhaseCount")) t.set("phaseCount", t.number("desiredPhaseCount").value_or(1.0));
        double phases = t.number("phaseCount").value_or(1.0);
        ThingView* car = car_of(t, things, sections);
        bool car_wants = !car || exact_level(*car) < 100.0;
        if (t.flag("power") && t.flag("pluggedIn") && car_wants) {
          w = t.number("maxChargingCurrent").value_or(0.0) * phases * kVoltage;
        }
        t.set_flag("charging", w > 0);
        break;
      }
      // Things of other kinds are booked in the later passes, not here.
      default: continue;
    }
    // A negative setpoint or level power is booked as no draw.
    w = std::max(w, 0.0);
    t.set("currentPower", w);
    book(t, kinds[i], w);
    consumers += w;
  }

  // What each inverter produces before the export limit (positive W).
  std::map<std::size_t, double> output;
  double production = 0.0;
  const auto fraction = pv_fraction(now);
  for (std::size_t i = 0; i < things.size(); ++i) {
    if (kinds[i] != ModelKind::Inverter) continue;
    auto& t = things[i];
    const auto in = inputs_of(t);
    double available = 0.0;
    // A fixed availablePower overrides the profile. Otherwise, for example, fraction 0.5 with
    // peakPower 8000 gives 4000 W. activateLpp then caps the output, the same way as the heat
    // pump's limit.
    if (in.available_power) {
      available = *in.available_power;
    } else if (fraction) {
      // The peak defaults to the largest production limit the inverter takes.
      available = *fraction * in.peak_power.value_or(t.max_value("powerLimitProducer").value_or(0.0));
    }
    if (t.flag("activateLpp")) available = std::min(available, std::max(0.0, t.number("powerLimitProducer").value_or(kInf)));
    output[i] = available;
    production += available;
  }

  // Batteries cover the balance of the rest, each within its own bounds.
  double battery_total = 0.0;
  for (std::size_t i = 0; i < things.size(); ++i) {
    if (kinds[i] != ModelKind::Battery) continue;
    auto& t = things[i];
    // `rest` is what the house still needs after production and the batteries booked before this
    // one. Without force, the battery aims at −rest, so positive power means charging. For
    // example, base 300, consumers 200 and production 2000 give rest −1500 and a target of +1500
    // W.
    double rest = base_load_ + consumers + battery_total - production;
    double target = t.flag("enableForcePower") ? t.number("forcePower").value_or(0.0) : -rest;
    // A missing rate state means no bound. A present but non-numeric rate gives 0, which blocks
    // that direction.
    double hi = t.has("maxChargingRate") ? t.number("maxChargingRate").value_or(0.0) : kInf;
    double lo = t.has("maxDischargingRate") ? -t.number("maxDischargingRate").value_or(0.0) : -kInf;
    if (t.flag("activateLpc")) hi = std::min(hi, t.number("powerLimitConsumer").value_or(kInf));
    const double level = exact_level(t);
    double full = 100.0;
    if (t.flag("activateMaxSoC")) full = std::min(full, t.number("setMaxSoC").value_or(100.0));
    // At or above its max SoC the battery may not charge, and at 0 % it may not discharge. The
    // following max/min keep lo ≤ 0 ≤ hi, so the clamp stays well formed even with negative rates
    // or limits.
    if (level >= full) hi = std::min(hi, 0.0);
    if (level <= 0.0) lo = std::max(lo, 0.0);
    hi = std::max(hi, 0.0);
    lo = std::min(lo, 0.0);
    double w = std::clamp(target, lo, hi);
    t.set("currentPower", w);
    book(t, kinds[i], w);
    battery_total += w;
  }

  // Inverters with an export limit give way last, so that the meter's export stays within it.
  double meter = base_load_ + consumers + battery_total - production;
  for (auto& [i, produced] : output) {
    auto& t = things[i];
    if (!t.flag("enableExportLimit") || !t.has("exportLimit")) continue;
    double limit = std::max(0.0, t.number("exportLimit").value_or(0.0));
    double excess = -meter - limit;
    if (excess <= 0) continue;
    double cut = std::min(excess, produced);
    produced -= cut;
    meter += cut;
  }
  // Inverters are booked with negative power, so pv in the balance is negative when producing.
  double pv_total = 0.0;
  for (auto& [i, produced] : output) {
    things[i].set("currentPower", -produced);
    book(things[i], ModelKind::Inverter, -produced);
    pv_total -= produced;
  }

  // The root meter, split evenly over the phases it reports.
  Json phases = Json::object();
  // Each phase the meter reports, as power or as current, gets meter/n W and |share|/230 A; for
  // example, −6900 W over 3 phases gives −2300 W and 10 A each. A meter without phase states gets
  // only currentPower.
  for (std::size_t i = 0; i < things.size(); ++i) {
    if (kinds[i] != ModelKind::RootMeter) continue;
    auto& t = things[i];
    std::vector<std::string> present;
    for (const char* p : kPhases) {
      if (t.has(fmt::format("currentPowerPhase{}", p)) || t.has(fmt::format("currentPhase{}", p))) present.emplace_back(p);
    }
    const double share = meter / static_cast<double>(std::max<std::size_t>(present.size(), 1));
    t.set("currentPower", meter);
    for (const auto& p : present) {
      t.set("currentPowerPhase" + p, share);
      t.set("currentPhase" + p, std::fabs(share) / kVoltage);
      phases[p] = share;
    }
    book(t, kinds[i], meter);
  }

  // Replaced whole on each recompute, so a thing that stops being modelled drops out of the
  // balance.
  balance_ = Json::object();
  balance_["baseLoad"] = base_load_;
  balance_["consumers"] = consumers;
  balance_["battery"] = battery_total;
  balance_["pv"] = pv_total;
  balance_["meter"] = meter;
  balance_["meterPhases"] = std::move(phases);
  balance_["things"] = std::move(entries);
}

// Integrates over `seconds` in steps. Each step uses the powers from the latest recompute, moves
// levels and counters by dt, then recomputes, so a store that reached its bound changes power from
// there on. At most 1000 steps run; time left after that is dropped.
void PowerModel::advance(std::vector<ThingView>& things, const Json& sections, double now, double seconds) {
  recompute(things, sections, now);
  double remaining = seconds;
  // Every step ends either after `remaining` or when a battery or car reaches a bound,
  // where the next recompute changes its power; a handful of steps per call.
  for (int step = 0; remaining > 0 && step < 1000; ++step) {
    struct Store {
      ThingView* thing;
      double rate;   // % per second
      double bound;  // % where this power stops
      double until;  // s until the bound
    };
    std::vector<Store> stores;
    double dt = remaining;
    for (auto& t : things) {
      auto kind = kind_of(t, sections, things);
      auto power = powers_.find(normalize_id(t.id()));
      // Zero power cannot move a level, and skipping it also avoids dividing by a zero rate below.
      if (power == powers_.end() || power->second == 0.0) continue;
      ThingView* store = nullptr;
      double w = power->second;
      double full = 100.0;
      if (kind == ModelKind::Battery) {
        store = &t;
        if (t.flag("activateMaxSoC")) full = std::min(full, t.number("setMaxSoC").value_or(100.0));
      } else if (kind == ModelKind::ChargePoint) {
        store = car_of(t, things, sections);
        w *= kChargingEfficiency;
      }
      if (!store) continue;
      double capacity_kwh = store->number("capacity").value_or(0.0);
      if (capacity_kwh <= 0) continue;
      // The rate is in % per second: W over capacity in Ws, times 100. For example, 3600 W into 10
      // kWh gives 0.01 %/s, so going from 60 % to 100 % takes 4000 s. A negative rate discharges
      // toward the bound 0.
      double rate = w / (capacity_kwh * kWsPerKWh) * 100.0;
      double bound = rate > 0 ? full : 0.0;
      double level = exact_level(*store);
      double until = (bound - level) / rate;
      if (until < 0) until = 0;
      dt = std::min(dt, until);
      stores.push_back(Store{store, rate, bound, until});
    }
    if (dt <= 0) dt = std::min(remaining, 1e-3);  // a store already at its bound: let the recompute stop it

    for (auto& s : stores) {
      double& level = exact_level(*s.thing);
      // A store whose bound falls within dt lands exactly on it instead of overshooting; the
      // others move linearly within 0..100. The shown state is written floored, so exact_level
      // keeps the fraction on its next read.
      level = dt >= s.until ? s.bound : std::clamp(level + s.rate * dt, 0.0, 100.0);
      s.thing->set("batteryLevel", shown_level(level));
    }
    // Adds only positive power, as kWh, to a counter the thing has: W·s / 3.6e6; for example, 1800
    // W for 2 s adds 0.001 kWh. Passing −w therefore feeds production counters only while
    // producing. Batteries and cars get no counters here.
    auto add = [&](ThingView& t, const std::string& state, double watts) {
      if (watts <= 0 || !t.has(state)) return;
      t.set(state, t.number(state).value_or(0.0) + watts * dt / kWsPerKWh);
    };
    for (auto& t : things) {
      auto kind = kind_of(t, sections, things);
      auto power = powers_.find(normalize_id(t.id()));
      if (power == powers_.end()) continue;
      double w = power->second;
      switch (kind) {
        case ModelKind::HeatPump:
        case ModelKind::HeatingRod:
        case ModelKind::Switch:
        case ModelKind::ChargePoint: add(t, "totalEnergyConsumed", w); break;
        case ModelKind::Inverter: add(t, "totalEnergyProduced", -w); break;
        case ModelKind::RootMeter: {
          add(t, "totalEnergyConsumed", w);
          add(t, "totalEnergyProduced", -w);
          std::size_t n = 0;
          // The per-phase energy is split by the number of energyConsumedPhase states, and the
          // produced counters use the same share.
          for (const char* p : kPhases) n += t.has(fmt::format("energyConsumedPhase{}", p)) ? 1 : 0;
          for (const char* p : kPhases) {
            add(t, fmt::format("energyConsumedPhase{}", p), w / static_cast<double>(std::max<std::size_t>(n, 1)));
            add(t, fmt::format("energyProducedPhase{}", p), -w / static_cast<double>(std::max<std::size_t>(n, 1)));
          }
          break;
        }
        default: break;
      }
    }
    remaining -= dt;
    recompute(things, sections, now);
  }
}

// True for the states recompute writes for this kind of thing; phaseCount counts only where
// desiredPhaseCount drives it. batteryLevel, which advance writes, is not among them, and cars and
// unmodelled things have none.
bool PowerModel::derives(const ThingView& thing, const std::string& state, const Json& sections,
                         const std::vector<ThingView>& things) const {
  auto kind = kind_of(thing, sections, things);
  switch (kind) {
    case ModelKind::HeatPump:
    case ModelKind::HeatingRod:
    case ModelKind::Switch:
    case ModelKind::Battery:
    case ModelKind::Inverter: return state == "currentPower";
    case ModelKind::ChargePoint:
      return state == "currentPower" || state == "charging" || (state == "phaseCount" && thing.has("desiredPhaseCount"));
    case ModelKind::RootMeter:
      return state == "currentPower" || state.rfind("currentPowerPhase", 0) == 0 || state.rfind("currentPhase", 0) == 0;
    case ModelKind::Car:
    case ModelKind::None: break;
  }
  return false;
}

}  // namespace nymea_standin
