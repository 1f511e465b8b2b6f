#pragma once
// The device model's base: one device object per nymea thing, mirroring the thing's
// states as one typed, immutable state set and announcing every changed state on the
// process-wide signal "<stateName>_changed" (sender: the device as
// `const devices::BaseDevice*`, payload: the state's typed value).
//
// A device kind is a pair of classes: its state set (`XxxStates`, declared with
// SORVEX_STATE_SET from a one-line-per-state list) and the device (`Xxx`, derived from
// `DeviceOf<XxxStates>`). The state list is the one declaration of a state: its name (the
// nymea state type name), its value record (state_vals.h) and whether every thing of the
// kind has it. Validation, the typed accessors and the synchronisation all come from it:
//
//   #define SORVEX_METER_STATES(X) X(currentPower, FloatStateVal, Required) X(connected, BoolStateVal, Optional)
//   class MeterStates : public BaseStates { SORVEX_STATE_SET(MeterStates, SORVEX_METER_STATES) };
//
//   meter.states().currentPower().value      // required: const FloatStateVal&
//   meter.states().connected()               // optional: std::optional<BoolStateVal>

#include <nlohmann/json.hpp>

#include <any>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sorvex/logging_helpers.h"
#include "sorvex/signals.h"
#include "sorvex/state_vals.h"

namespace sorvex {
class DeviceManager;
namespace controllers {
class BaseController;
}  // namespace controllers
}  // namespace sorvex

namespace sorvex::devices {

using Json = nlohmann::ordered_json;

// Kinds of device, for type tests (get_ntp, the controllable consumers, ...).
enum class DeviceKind {
  PV,
  Battery,
  Car,
  ChargePoint,
  HeatPump,
  HeatingRod,
  Switch,
  EnergyMeter,
  GridSupport,
  DynamicElectricityPricing,
  EPEXDataSource,
};

// The class name of a kind ("HeatPump"), as metadata and log texts show it.
const char* device_kind_name(DeviceKind kind);

// ---------------------------------------------------------------------------------------
// State schema

// Which value record a state is validated into.
enum class StateKind { Bool, Int, IntMin, IntRange, Float, FloatRange, Str, Dict };

// Whether every thing of a kind has the state.
enum class StateNeed { Required, Optional };

// One declared state of a kind.
struct StateSchema {
  std::string_view name;  // the nymea state type name, e.g. "currentPower"
  StateKind kind;
  StateNeed need;
};
using StateSchemaTable = std::vector<StateSchema>;

// One state's record, whatever its type.
using StateValue =
    std::variant<state_vals::BoolStateVal, state_vals::IntStateVal, state_vals::IntMinStateVal,
                 state_vals::IntRangeStateVal, state_vals::FloatStateVal, state_vals::FloatRangeStateVal,
                 state_vals::StrStateVal, state_vals::DictStateVal>;

namespace detail {
template <class R>
constexpr StateKind state_kind_of();
template <>
constexpr StateKind state_kind_of<state_vals::BoolStateVal>() { return StateKind::Bool; }
template <>
constexpr StateKind state_kind_of<state_vals::IntStateVal>() { return StateKind::Int; }
template <>
constexpr StateKind state_kind_of<state_vals::IntMinStateVal>() { return StateKind::IntMin; }
template <>
constexpr StateKind state_kind_of<state_vals::IntRangeStateVal>() { return StateKind::IntRange; }
template <>
constexpr StateKind state_kind_of<state_vals::FloatStateVal>() { return StateKind::Float; }
template <>
constexpr StateKind state_kind_of<state_vals::FloatRangeStateVal>() { return StateKind::FloatRange; }
template <>
constexpr StateKind state_kind_of<state_vals::StrStateVal>() { return StateKind::Str; }
template <>
constexpr StateKind state_kind_of<state_vals::DictStateVal>() { return StateKind::Dict; }

template <class R, StateNeed N>
using access_t = std::conditional_t<N == StateNeed::Required, const R&, std::optional<R>>;
}  // namespace detail

// Base of every state set: the records of the declared states that the thing reported,
// validated at construction and never changed afterwards.
class BaseStates {
 public:
  virtual ~BaseStates() = default;
  BaseStates(const BaseStates&) = delete;
  BaseStates& operator=(const BaseStates&) = delete;

  // Name of the state-set class, e.g. "BatteryStates".
  const char* class_name() const { return class_name_; }
  const StateSchemaTable& schema() const { return schema_; }

  // True when the set declares a state of that name, whether or not it holds a value.
  bool has_state(std::string_view name) const;
  // The record of a declared state the thing reported; nullptr when the state is absent
  // or not declared.
  const StateValue* find(std::string_view name) const;

 protected:
  // Validates `raw_map` (state name -> raw state value mapping from nymea) against the
  // schema. Undeclared names are ignored. A missing required state or a raw value that
  // does not fit its record raises one ValidationError that names the state set and every
  // failing state.
  BaseStates(const char* class_name, const StateSchemaTable& schema, const Json& raw_map);

  template <class R, StateNeed N>
  detail::access_t<R, N> access(std::size_t index) const {
    if constexpr (N == StateNeed::Required) {
      return std::get<R>(*values_[index]);
    } else {
      if (!values_[index]) return std::nullopt;
      return std::get<R>(*values_[index]);
    }
  }

 private:
  const char* class_name_;
  const StateSchemaTable& schema_;
  std::vector<std::optional<StateValue>> values_;  // parallel to schema_
};

#define SORVEX_DETAIL_STATE_INDEX(name, R, need) idx_##name,
#define SORVEX_DETAIL_STATE_SCHEMA(name, R, need)                                                                   \
  ::sorvex::devices::StateSchema{#name, ::sorvex::devices::detail::state_kind_of<::sorvex::state_vals::R>(), \
                                 ::sorvex::devices::StateNeed::need},
#define SORVEX_DETAIL_STATE_ACCESSOR(name, R, need)                                                        \
  ::sorvex::devices::detail::access_t<::sorvex::state_vals::R, ::sorvex::devices::StateNeed::need> name() \
      const {                                                                                              \
    return this->access<::sorvex::state_vals::R, ::sorvex::devices::StateNeed::need>(idx_##name);         \
  }

// Declares a state set's schema, its constructor from the raw state map and one typed
// accessor per state: `const R&` for a required state, `std::optional<R>` for an optional
// one. LIST(X) calls X(name, Record, Required|Optional) once per state, in declaration order.
#define SORVEX_STATE_SET(Class, LIST)                                                         \
 private:                                                                                     \
  enum : std::size_t { LIST(SORVEX_DETAIL_STATE_INDEX) };                                     \
                                                                                              \
 public:                                                                                      \
  static const ::sorvex::devices::StateSchemaTable& state_schema() {                          \
    static const ::sorvex::devices::StateSchemaTable table{LIST(SORVEX_DETAIL_STATE_SCHEMA)}; \
    return table;                                                                             \
  }                                                                                           \
  explicit Class(const ::sorvex::devices::Json& raw_map) : BaseStates(#Class, state_schema(), raw_map) {} \
  LIST(SORVEX_DETAIL_STATE_ACCESSOR)

// ---------------------------------------------------------------------------------------
// Set-point arguments

// A numeric set-point as the caller gave it: an integer stays an integer on the wire and
// in log texts (3000), a floating-point number keeps its Python form (3000.0).
class Number {
 public:
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Number(T value) : value_(static_cast<std::int64_t>(value)) {}  // NOLINT(implicit)
  template <std::floating_point T>
  Number(T value) : value_(static_cast<double>(value)) {}  // NOLINT(implicit)

  bool is_integer() const { return std::holds_alternative<std::int64_t>(value_); }
  double as_double() const;
  // The value for nymea: a JSON integer or a JSON floating-point number.
  Json json() const;
  // Python's str() of the value ("3000", "3000.0", "-0.5").
  std::string text() const;

 private:
  std::variant<std::int64_t, double> value_;
};

// A boolean set-point. Only a real bool converts: an integer such as 1 is refused when the
// program is compiled instead of being taken for true.
struct Flag {
  template <class B>
    requires std::same_as<B, bool>
  Flag(B b) : value(b) {}  // NOLINT(implicit)
  bool value;
};

// ---------------------------------------------------------------------------------------
// Devices

class BaseDevice {
 public:
  virtual ~BaseDevice() = default;
  BaseDevice(const BaseDevice&) = delete;
  BaseDevice& operator=(const BaseDevice&) = delete;

  DeviceKind kind() const { return kind_; }
  // Class name of the kind, e.g. "Battery".
  const char* class_name() const { return device_kind_name(kind_); }

  // The nymea thing id (stored unchanged); the device's identity.
  const std::string nymea_thing_id;
  // The thing's class id; written by the registry on every synchronisation.
  std::optional<std::string> nymea_thing_class_id;
  // Set by the registry once the first synchronisation is complete (after `interfaces`).
  bool initialized = false;
  // The registry that registered the device (not owned); set-points reach nymea through it.
  DeviceManager* device_manager = nullptr;
  // The device's controller (not owned); set by the controller when it is built.
  controllers::BaseController* controller = nullptr;
  // nymea interface names of the thing's class ("smartgridheatpump", ...), filled by the
  // registry on the first synchronisation.
  std::vector<std::string> interfaces;
  // The device's own logger, "sorvex.devices.base_device.<ClassName>".
  Logger log;

  // Hands the thing's state types (nymea StateType records, "id" and "name" are read) and
  // raw state values to the device, which builds a new state set and makes it current,
  // then announces the declared states: all of them on the first call, afterwards those
  // whose value differs from the previous set (by value: 50.0 equals 50) or that were
  // absent before. Order of announcements: the order of `raw_state_vals`.
  // Errors (the current set stays, nothing is announced): a raw value whose stateTypeId is
  // not among the state types -> KeyError; malformed input or a set that cannot be built
  // -> ValidationError naming the device and the state. A receiver's exception leaves at
  // once; the new set is already current then.
  void set_states(const Json& raw_state_types, const Json& raw_state_vals);

  // The current state set. AssertionError "set_states not yet called" before the first
  // set_states. The reference stays valid until the next successful set_states; hold
  // `states_snapshot()` to keep a set beyond that.
  const BaseStates& states() const;
  std::shared_ptr<const BaseStates> base_states_snapshot() const;
  // True once a state set is loaded (not the `initialized` flag).
  bool is_initialized() const { return states_ != nullptr; }

  // The device's change signal of that name from its cache; with `create` true a missing
  // one is taken from the process-wide registry and cached. KeyError
  // "Signal <name> not found." otherwise.
  signals::NamedSignal& get_signal(const std::string& name, bool create = false);
  bool has_interface(std::string_view interface_name) const;

  // Power in W, or none when not available; both none here (the battery has a max_power).
  virtual std::optional<double> current_power() const { return std::nullopt; }
  virtual std::optional<double> max_power() const { return std::nullopt; }

  // Same kind and same thing id.
  bool operator==(const BaseDevice& other) const {
    return kind_ == other.kind_ && nymea_thing_id == other.nymea_thing_id;
  }
  std::size_t hash() const { return std::hash<std::string>{}(nymea_thing_id); }

  // "<class 'sorvex.devices.battery.Battery'>", the class's Python text form.
  std::string class_text() const;

 protected:
  BaseDevice(DeviceKind kind, const char* module, std::string nymea_thing_id);

  // Builds the kind's state set from the raw state map (name -> raw state value).
  virtual std::shared_ptr<const BaseStates> make_states(const Json& raw_map) const = 0;

  // The one nymea action of a set-point: execute_action(thing id, stateTypeId of the
  // written state, value) through the registry's client. The caller has checked
  // `device_manager`.
  void send_action(const state_vals::StateValFields& state, const Json& value) const;

 private:
  void on_nymea_state_change(std::string_view state_type_name);

  DeviceKind kind_;
  const char* module_;
  std::map<std::string, signals::NamedSignal*, std::less<>> signals_;
  std::shared_ptr<const BaseStates> states_;
};

// A device kind over its state set `TStates`.
template <class TStates>
  requires std::derived_from<TStates, BaseStates>
class DeviceOf : public BaseDevice {
 public:
  using States = TStates;

  // The current state set (see BaseDevice::states).
  const TStates& states() const { return static_cast<const TStates&>(BaseDevice::states()); }
  std::shared_ptr<const TStates> states_snapshot() const {
    return std::static_pointer_cast<const TStates>(base_states_snapshot());
  }

 protected:
  using BaseDevice::BaseDevice;
  std::shared_ptr<const BaseStates> make_states(const Json& raw_map) const override {
    return std::make_shared<const TStates>(raw_map);
  }
};

}  // namespace sorvex::devices

template <>
struct std::hash<sorvex::devices::BaseDevice> {
  std::size_t operator()(const sorvex::devices::BaseDevice& d) const noexcept { return d.hash(); }
};
