#pragma once
// Configuration records and enumerations of nymea's energy plugin.
//
// Each record is plain data: typed fields in a fixed declaration order, each with its
// default. A field is named like its nymea key ("maxElectricalPower", "p_value", even
// "fullymanagableBattery"); only `EmsConfiguration` maps its own field names to keys.
// Every field is declared once, in a field list inside its record; building from
// nymea's JSON (`from_nymea`), the nymea form (`to_nymea`) and equality are derived from
// that list.
//
// Building from a nymea object never fails on a value; it collects `FieldIssues`:
//   - a missing key takes the field's default
//   - null holds no value (a thing id of none is "no thing configured")
//   - a value of a JSON type the field does not declare holds no value  (WrongType)
//     An integer is accepted for a floating-point field, a whole number such as 600.0 for
//     an integer field; a list with one unreadable element holds no value.
//   - a switch mode text that names no `OptimizationMode` member holds no value (NotAMember)
//   - a key the record does not declare is ignored                      (UnknownKey)
//     (`EmsConfiguration` ignores other keys without an issue)
//   - a required field (`PriolistEntry.thingId`) missing or unreadable  (MissingRequired):
//     the record is not usable; in a list the entry is left out
//   - in a record that declares `leaves_out_bad_list_elements` (the priority lists), an
//     element of a plain list that cannot be read is left out and the rest kept
//                                                                       (MissingRequired)
// Who reads a field decides what no value means; the configuration handler offers a read
// that falls back to the declared default with a logged error.
// The nymea form writes keys in declaration order, integers as JSON integers and
// floating-point fields as JSON floats (500.0), no value as null.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sorvex/errors.h"

namespace sorvex::configurations {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------
// Enumerations

// Phase mode of the charge point: the values `ChargingConfiguration.desiredPhaseCount`
// takes. Compares with a plain integer by value.
enum class PhaseMode : int {
  AutomaticPhaseSwitching = 0,  // switch phases by surplus power, with hysteresis
  StayIn1Phase = 1,
  StayIn3Phases = 3,
};
constexpr int value(PhaseMode mode) { return static_cast<int>(mode); }
constexpr bool operator==(int lhs, PhaseMode rhs) { return lhs == value(rhs); }

// Mode of a switchable load (`SwitchConfiguration.optimizationMode`).
enum class OptimizationMode {
  PV_SURPLUS,  // "OptimizationModePvSurplus"
  MANUAL_ON,   // "OptimizationModeManualOn"
  MANUAL_OFF,  // "OptimizationModeManualOff"
  NO_CONTROL,  // "OptimizationModeNoControl"
};
// The member's string value, e.g. "OptimizationModePvSurplus".
std::string_view value(OptimizationMode mode);
// The member with that value; any other text raises ValueError
// ("'x' is not a valid OptimizationMode").
OptimizationMode optimization_mode_from_value(std::string_view text);

// Consumers during whose grid consumption battery actions are blocked. The members are
// bits; a configured value is their sum (3 = EV charger and heat pump, 7 = all three)
// and is kept as nymea sent it, so a variable may hold any combination.
enum class BlockBatteryOnGridConsumption : int {
  NoBlocking = 0,
  EVCharger = 1,
  HeatPump = 2,
  HeatingRod = 4,
};
constexpr int value(BlockBatteryOnGridConsumption bits) { return static_cast<int>(bits); }
constexpr BlockBatteryOnGridConsumption operator&(BlockBatteryOnGridConsumption a, BlockBatteryOnGridConsumption b) {
  return static_cast<BlockBatteryOnGridConsumption>(value(a) & value(b));
}
constexpr BlockBatteryOnGridConsumption operator|(BlockBatteryOnGridConsumption a, BlockBatteryOnGridConsumption b) {
  return static_cast<BlockBatteryOnGridConsumption>(value(a) | value(b));
}
// True when every bit of `bit` is set in `bits` (`has(config.blockBatteryOnGridConsumption, EVCharger)`).
constexpr bool has(BlockBatteryOnGridConsumption bits, BlockBatteryOnGridConsumption bit) {
  return (value(bits) & value(bit)) == value(bit) && value(bit) != 0;
}

// ---------------------------------------------------------------------------------------
// Field-list machinery. A field list is a macro taking F and calling
//   F(type, name, default)          for records whose keys are the field names, or
//   F(type, name, "key", default)   for keyed records (EmsConfiguration).
// A field with a default is a `std::optional<type>` starting at that default; it holds no
// value when nymea sent null or a JSON type the field does not declare. A field without
// default is required: a plain `type`, and a nymea object without it cannot be used.

#define SORVEX_CONFIG_IS_REQUIRED(...) (true __VA_OPT__(&&false))
#define SORVEX_CONFIG_MEMBER(type, ...) \
  ::sorvex::configurations::FieldType<type, SORVEX_CONFIG_IS_REQUIRED(__VA_ARGS__)>
#define SORVEX_CONFIG_DECLARE(type, name, ...) SORVEX_CONFIG_MEMBER(type, __VA_ARGS__) name{__VA_ARGS__};
#define SORVEX_CONFIG_VISIT(type, name, ...) visit(#name, &Self::name);
#define SORVEX_CONFIG_DECLARE_KEYED(type, name, key, ...) SORVEX_CONFIG_MEMBER(type, __VA_ARGS__) name{__VA_ARGS__};
#define SORVEX_CONFIG_VISIT_KEYED(type, name, key, ...) visit(key, &Self::name);

#define SORVEX_CONFIG_RECORD_BODY(Name, FIELDS, DECLARE, VISIT)            \
  FIELDS(DECLARE)                                                         \
  static constexpr std::string_view record_name = #Name;                  \
  /* Calls visit(key, member pointer) per field, in order. */             \
  template <class Visitor>                                                \
  static void visit_fields(Visitor&& visit) {                             \
    using Self = Name;                                                    \
    FIELDS(VISIT)                                                         \
  }                                                                       \
  bool operator==(const Name&) const = default;

// Record whose field names are the nymea keys.
#define SORVEX_CONFIG_FIELDS(Name, FIELDS) \
  SORVEX_CONFIG_RECORD_BODY(Name, FIELDS, SORVEX_CONFIG_DECLARE, SORVEX_CONFIG_VISIT)
// Record whose fields name their nymea key.
#define SORVEX_CONFIG_KEYED_FIELDS(Name, FIELDS) \
  SORVEX_CONFIG_RECORD_BODY(Name, FIELDS, SORVEX_CONFIG_DECLARE_KEYED, SORVEX_CONFIG_VISIT_KEYED)

template <class T, bool Required>
using FieldType = std::conditional_t<Required, T, std::optional<T>>;

// ---------------------------------------------------------------------------------------
// What a record could not take from a nymea object. The record is built all the same;
// the caller reports the issues.

struct FieldIssue {
  enum class Kind {
    WrongType,        // a JSON type the field does not declare: the field holds no value
    NotAMember,       // a text that names no member of the field's enumeration: no value
    UnknownKey,       // a key the record does not declare: ignored
    MissingRequired,  // a required field absent or unreadable, or a list entry that is no
                      // object: the record or list entry cannot be used
  };
  Kind kind;
  std::string path;     // "key 'maxSoC'"; in a list: "key 'pvSurplusPriolist' entry 2: key 'locked'"
  Json value;           // what nymea sent there (null when absent)
  std::string problem;  // "expected an integer, got a string \"long\""

  // "<path>: <problem>"
  std::string text() const { return path + ": " + problem; }
};
using FieldIssues = std::vector<FieldIssue>;

// ---------------------------------------------------------------------------------------
// Records

// Settings of the PV-surplus distribution.
struct DevConfigPvSurplus {
#define SORVEX_DEV_CONFIG_PV_SURPLUS_FIELDS(F)                                   \
  F(int, filterTimeConstant, 600)  /* s: time constant of the surplus mean */     \
  F(int, postSwitchTimeout, 60)    /* s: dead time after a load was switched */   \
  F(double, pidKp, 0.001)          /* proportional gain of the surplus PIDs */    \
  F(double, pidKi, 0.0)            /* integral gain */                            \
  F(double, pidKd, 0.0)            /* derivative gain */                          \
  F(double, pidSetpoint, 0.0)      /* W: set-point of the surplus PIDs */
  SORVEX_CONFIG_FIELDS(DevConfigPvSurplus, SORVEX_DEV_CONFIG_PV_SURPLUS_FIELDS)
#undef SORVEX_DEV_CONFIG_PV_SURPLUS_FIELDS
};

// EV charging configuration of the charge point.
struct ChargingConfiguration {
#define SORVEX_CHARGING_CONFIGURATION_FIELDS(F)                                                      \
  F(bool, optimizationEnabled, false)                                                                \
  F(std::string, carThingId, std::nullopt)                 /* car assigned to the charge point */    \
  F(std::string, endTime, "00:00:00")                      /* time of day charging shall be done */  \
  F(std::string, evChargerThingId, std::nullopt)                                                     \
  F(int, targetPercentage, 100)                            /* %: target state of charge of the car */\
  F(int, optimizationMode, 0)                              /* mode code; first digit: charging mode */\
  F(std::string, uniqueIdentifier, "default_charging_unique_identifier")                             \
  F(bool, controllableLocalSystem, false)                                                            \
  F(double, priceThreshold, 0.0)                           /* threshold of dynamic-price charging */ \
  F(bool, relativePriceEnabled, true)                                                                \
  F(int, desiredPhaseCount, 3)                             /* a PhaseMode value */                   \
  F(std::string, chargingSchedule, "")                     /* weekly schedule as a JSON text */      \
  F(int, durationMinAfterTurnOn, 0)                        /* s */                                   \
  F(int, switchDelayPhase, 0)                              /* s: pause of a hardware phase switch */
  SORVEX_CONFIG_FIELDS(ChargingConfiguration, SORVEX_CHARGING_CONFIGURATION_FIELDS)
#undef SORVEX_CHARGING_CONFIGURATION_FIELDS
};

// Charging optimisation settings; only `controllableLocalSystem` is read.
struct ChargingOptimizationConfiguration {
#define SORVEX_CHARGING_OPTIMIZATION_CONFIGURATION_FIELDS(F)      \
  F(std::string, evChargerThingId, std::nullopt)                  \
  F(bool, reenableChargepoint, false)                             \
  F(double, p_value, 0.0001)                                      \
  F(double, i_value, 0.0001)                                      \
  F(double, d_value, 0.0)                                         \
  F(double, setpoint, 0.0)                                        \
  F(bool, controllableLocalSystem, false)
  SORVEX_CONFIG_FIELDS(ChargingOptimizationConfiguration, SORVEX_CHARGING_OPTIMIZATION_CONFIGURATION_FIELDS)
#undef SORVEX_CHARGING_OPTIMIZATION_CONFIGURATION_FIELDS
};

// Battery configuration. `maxElectricalPower` is in W here.
struct BatteryConfiguration {
#define SORVEX_BATTERY_CONFIGURATION_FIELDS(F)                                                                \
  F(std::string, batteryThingId, std::nullopt)                                                                \
  F(bool, optimizationEnabled, false)                                                                         \
  F(bool, controllableLocalSystem, false)      /* takes part in the grid operator's limits */                 \
  F(double, priceThreshold, 0.0)               /* charge price threshold of dynamic-price operation */        \
  F(bool, relativePriceEnabled, false)         /* priceThreshold relative to the price deviation */           \
  F(bool, chargeOnce, false)                                                                                  \
  F(bool, avoidZeroFeedInEnabled, false)                                                                      \
  F(bool, avoidZeroFeedInActive, false)                                                                       \
  F(double, dischargePriceThreshold, 0.0)      /* discharge price threshold */                                \
  F(BlockBatteryOnGridConsumption, blockBatteryOnGridConsumption, BlockBatteryOnGridConsumption::NoBlocking)  \
  F(double, maxElectricalPower, 0.0)           /* W: maximum battery power */                                 \
  F(std::vector<int>, targetSocPvSurplus, std::vector<int>{80})  /* %: priority states of charge */        \
  F(double, batteryPowerMargin, 100.0)         /* W */                                                        \
  F(double, batteryPowerRateLimit, 50.0)       /* W */                                                        \
  F(bool, fullymanagableBattery, false)        /* the daemon fully manages the battery */                     \
  F(int, maxSoC, 95)                           /* %: upper state of charge */                                 \
  F(int, minSoC, 5)                            /* %: lower state of charge */                                 \
  F(int, taperSoC, 10)                         /* %: taper range below maxSoC / above minSoC */
  SORVEX_CONFIG_FIELDS(BatteryConfiguration, SORVEX_BATTERY_CONFIGURATION_FIELDS)
#undef SORVEX_BATTERY_CONFIGURATION_FIELDS
};

// Heating rod configuration. `maxElectricalPower` is in kW here.
struct HeatingRodConfiguration {
#define SORVEX_HEATING_ROD_CONFIGURATION_FIELDS(F)                 \
  F(std::string, heatingRodThingId, std::nullopt)                  \
  F(bool, optimizationEnabled, true)                               \
  F(double, maxElectricalPower, 3.0)  /* kW: maximum power */      \
  F(bool, controllableLocalSystem, false)
  SORVEX_CONFIG_FIELDS(HeatingRodConfiguration, SORVEX_HEATING_ROD_CONFIGURATION_FIELDS)
#undef SORVEX_HEATING_ROD_CONFIGURATION_FIELDS
};

// Switchable load configuration. `maxElectricalPower` is in W here.
struct SwitchConfiguration {
#define SORVEX_SWITCH_CONFIGURATION_FIELDS(F)                                                \
  F(std::string, switchThingId, std::nullopt)                                                \
  F(OptimizationMode, optimizationMode, OptimizationMode::NO_CONTROL)                        \
  F(double, maxElectricalPower, 0.0)      /* W: power of the load */                         \
  F(double, pvSurplusThreshold, 500.0)    /* W: surplus above which the load is switched on */\
  F(int, durationMinAfterTurnOn, 900)     /* s: minimum on-time after switching on */        \
  F(int, durationMaxTotal, 14400)         /* s: maximum on-time per day */                   \
  F(bool, controllableLocalSystem, false)
  SORVEX_CONFIG_FIELDS(SwitchConfiguration, SORVEX_SWITCH_CONFIGURATION_FIELDS)
#undef SORVEX_SWITCH_CONFIGURATION_FIELDS
};

// Heat pump configuration, one per heat pump. `maxElectricalPower` is in kW here.
struct HeatingConfiguration {
#define SORVEX_HEATING_CONFIGURATION_FIELDS(F)                                                     \
  F(std::string, heatPumpThingId, std::nullopt)                                                    \
  F(bool, optimizationEnabled, false)                                                              \
  F(double, maxElectricalPower, 10.0)     /* kW: nominal electrical power */                       \
  F(double, maxThermalEnergy, 5.0)                                                                 \
  F(double, priceThreshold, 0.3)          /* threshold of dynamic-price operation */               \
  F(bool, relativePriceEnabled, false)                                                             \
  F(std::string, houseType, "HouseTypeSince1984")                                                  \
  F(std::string, optimizationMode, "OptimizationModeOff")  /* plain text, not an OptimizationMode */\
  F(double, floorHeatingArea, 100.0)                                                               \
  F(std::string, heatMeterThingId, std::nullopt)                                                   \
  F(bool, controllableLocalSystem, false)                                                          \
  F(double, meanSgr2, 500.0)              /* W: mean power at SG-Ready level 2 */                  \
  F(double, meanSgr3, 1500.0)             /* W: mean power at SG-Ready level 3 */                  \
  F(double, pvSurplusThreshold, 1400.0)   /* W: surplus above which the level is raised */         \
  F(int, durationMinAfterTurnOn, 900)     /* s: minimum run time per activation */                 \
  F(int, durationMaxTotal, 14400)         /* s: maximum run time per day */                        \
  F(int, durationMinDwell, 600)           /* s: minimum dwell time of an SG-Ready level */
  SORVEX_CONFIG_FIELDS(HeatingConfiguration, SORVEX_HEATING_CONFIGURATION_FIELDS)
#undef SORVEX_HEATING_CONFIGURATION_FIELDS
};

// One entry of a PV-surplus priority list.
struct PriolistEntry {
#define SORVEX_PRIOLIST_ENTRY_FIELDS(F)                                               \
  F(std::string, thingId)   /* consumer's thing id; required */                       \
  F(bool, locked, false)    /* pinned: kept at the front when the lists are merged */
  SORVEX_CONFIG_FIELDS(PriolistEntry, SORVEX_PRIOLIST_ENTRY_FIELDS)
#undef SORVEX_PRIOLIST_ENTRY_FIELDS
};

using Priolist = std::vector<PriolistEntry>;
// Payload of `pv_surplus_priolist_changed`: (default list, custom list).
using PvSurplusPriolists = std::pair<Priolist, Priolist>;

// The EMS configuration with its four priority lists.
struct EmsConfiguration {
#define SORVEX_EMS_CONFIGURATION_FIELDS(F)                                                  \
  F(Priolist, pv_surplus_priolist, "pvSurplusPriolist", Priolist())   /* the custom list */          \
  F(Priolist, default_pv_surplus_priolist, "defaultPvSurplusPriolist", Priolist())                   \
  F(std::vector<std::string>, limit_priolist, "limitPriolist", std::vector<std::string>())  /* ids */ \
  F(std::vector<std::string>, default_limit_priolist, "defaultLimitPriolist", std::vector<std::string>())
  SORVEX_CONFIG_KEYED_FIELDS(EmsConfiguration, SORVEX_EMS_CONFIGURATION_FIELDS)
#undef SORVEX_EMS_CONFIGURATION_FIELDS

  // Keys of a nymea object other than the four lists are ignored.
  static constexpr bool ignores_unknown_keys = true;
  // A bad id in a priority list costs that entry, not the list.
  static constexpr bool leaves_out_bad_list_elements = true;

  // Builds the record from one nymea object of the EMS configuration; an absent list is
  // empty, a list nymea sent as null or as another type holds no value, a priority entry
  // that is no object or has no text "thingId" is left out. What it could not take goes
  // to `issues` when given.
  static EmsConfiguration from_nymea_data(const Json& data, FieldIssues* issues = nullptr);
  // {"pvSurplusPriolist": [{"thingId", "locked"}...], "defaultPvSurplusPriolist": [...],
  //  "limitPriolist": [...], "defaultLimitPriolist": [...]}, in this order.
  Json to_nymea_dict() const;
};

// ---------------------------------------------------------------------------------------
// Conversions

// Builds a record from one nymea object by the rules at the top of this header; what it
// could not take is appended to `issues`. An `object` that is no JSON object raises
// ValidationError (callers check entries before).
template <class R>
R from_nymea(const Json& object, FieldIssues& issues);
// The same, for callers that do not report issues.
template <class R>
R from_nymea(const Json& object);
// The record as a nymea object, keys in declaration order, a field without value as null.
template <class R>
Json to_nymea(const R& record);

// The nymea key of a record field (`key_of(&SwitchConfiguration::durationMaxTotal)` is
// "durationMaxTotal").
template <class R, class M>
const char* key_of(M R::*field) {
  const char* found = nullptr;
  R::visit_fields([&](const char* key, auto R::*member) {
    if constexpr (std::is_same_v<decltype(member), std::remove_const_t<M> R::*>) {
      if (member == field) found = key;
    }
  });
  return found;
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};
template <class T>
concept Record = requires { T::record_name; };

// Text of a JSON value for a message, cut to a readable length.
std::string describe(const Json& value);
// The JSON kind and text of a value: "null", "a string \"long\"", "a list [1, 2]", ...
std::string describe_received(const Json& value);

// Why a value could not be read; nothing when it was.
struct ReadFailure {
  FieldIssue::Kind kind;
  std::string problem;
};
using ReadResult = std::optional<ReadFailure>;
ReadFailure wrong_type(const char* expected, const Json& value);

// Each reads a non-null value into `out`; on failure `out` is left as it was.
ReadResult read_value(const Json& in, bool& out);
ReadResult read_value(const Json& in, int& out);
ReadResult read_value(const Json& in, double& out);
ReadResult read_value(const Json& in, std::string& out);
ReadResult read_value(const Json& in, OptimizationMode& out);
ReadResult read_value(const Json& in, BlockBatteryOnGridConsumption& out);

Json write_value(bool v);
Json write_value(int v);
Json write_value(double v);
Json write_value(const std::string& v);
Json write_value(OptimizationMode v);
Json write_value(BlockBatteryOnGridConsumption v);

// "<prefix>key 'name'" and "<path> entry 2" for issue paths.
std::string key_path(const std::string& prefix, std::string_view key);
std::string entry_path(const std::string& path, std::size_t index);
[[noreturn]] void fail_not_object(std::string_view record, const Json& value);

template <Record R>
R build(const Json& object, const std::string& prefix, FieldIssues& issues);

// A list. Plain elements: one that does not fit makes the whole list unreadable, or with
// `leave_out_bad` is left out (and reported).
// Record elements: an element that is no object or lacks a required field is left out
// (and reported); other issues of an element are reported and the element kept.
template <class T>
ReadResult read_list(const Json& in, std::vector<T>& out, const std::string& path, FieldIssues& issues,
                     bool leave_out_bad) {
  if (!in.is_array()) return wrong_type("a list", in);
  std::vector<T> result;
  result.reserve(in.size());
  for (std::size_t index = 0; index < in.size(); ++index) {
    const Json& element = in[index];
    if constexpr (Record<T>) {
      const std::string element_at = entry_path(path, index);
      if (!element.is_object()) {
        issues.push_back({FieldIssue::Kind::MissingRequired, element_at, element,
                          wrong_type("a JSON object", element).problem});
        continue;
      }
      FieldIssues inner;
      T item = build<T>(element, element_at + ": ", inner);
      bool usable = true;
      for (auto& issue : inner) {
        usable = usable && issue.kind != FieldIssue::Kind::MissingRequired;
        issues.push_back(std::move(issue));
      }
      if (usable) result.push_back(std::move(item));
    } else {
      T item{};
      if (auto failure = read_value(element, item)) {
        if (leave_out_bad) {
          issues.push_back({FieldIssue::Kind::MissingRequired, entry_path(path, index), element,
                            std::move(failure->problem)});
          continue;
        }
        failure->problem = "entry " + std::to_string(index) + ": " + failure->problem;
        return failure;
      }
      result.push_back(std::move(item));
    }
  }
  out = std::move(result);
  return std::nullopt;
}

template <class T>
ReadResult read_any(const Json& in, T& out, const std::string& path, FieldIssues& issues,
                    bool leave_out_bad_elements = false) {
  if constexpr (IsList<T>::value) {
    return read_list(in, out, path, issues, leave_out_bad_elements);
  } else {
    return read_value(in, out);
  }
}

template <class T>
Json write_any(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? write_any(*value) : Json();
  } else if constexpr (IsList<T>::value) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(write_any(item));
    return out;
  } else if constexpr (Record<T>) {
    return to_nymea(value);
  } else {
    return write_value(value);
  }
}

template <Record R>
bool declares_key(const std::string& key) {
  bool known = false;
  R::visit_fields([&](const char* field_key, auto) { known = known || key == field_key; });
  return known;
}

template <Record R>
R build(const Json& object, const std::string& prefix, FieldIssues& issues) {
  constexpr bool leave_out_bad_elements = requires { R::leaves_out_bad_list_elements; };
  R record;
  R::visit_fields([&](const char* key, auto R::*member) {
    using Member = std::remove_cvref_t<decltype(record.*member)>;
    const std::string path = key_path(prefix, key);
    auto it = object.find(key);
    if constexpr (IsOptional<Member>::value) {
      if (it == object.end()) return;  // the default
      if (it->is_null()) {
        (record.*member).reset();
        return;
      }
      typename Member::value_type value{};
      if (auto failure = read_any(*it, value, path, issues, leave_out_bad_elements)) {
        (record.*member).reset();
        issues.push_back({failure->kind, path, *it, std::move(failure->problem)});
      } else {
        record.*member = std::move(value);
      }
    } else {  // required
      if (it == object.end()) {
        issues.push_back({FieldIssue::Kind::MissingRequired, path, Json(), "missing"});
      } else if (auto failure = read_any(*it, record.*member, path, issues, leave_out_bad_elements)) {
        issues.push_back({FieldIssue::Kind::MissingRequired, path, *it, std::move(failure->problem)});
      }
    }
  });
  if constexpr (!requires { R::ignores_unknown_keys; }) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      const std::string& key = it.key();
      if (!declares_key<R>(key)) {
        issues.push_back({FieldIssue::Kind::UnknownKey, key_path(prefix, key), it.value(),
                          "not a field of " + std::string(R::record_name)});
      }
    }
  }
  return record;
}

}  // namespace detail

template <class R>
R from_nymea(const Json& object, FieldIssues& issues) {
  if (!object.is_object()) detail::fail_not_object(R::record_name, object);
  return detail::build<R>(object, "", issues);
}

template <class R>
R from_nymea(const Json& object) {
  FieldIssues ignored;
  return from_nymea<R>(object, ignored);
}

template <class R>
Json to_nymea(const R& record) {
  Json out = Json::object();
  R::visit_fields([&](const char* key, auto R::*member) { out[key] = detail::write_any(record.*member); });
  return out;
}

}  // namespace sorvex::configurations

namespace sorvex {
using configurations::BatteryConfiguration;
using configurations::BlockBatteryOnGridConsumption;
using configurations::ChargingConfiguration;
using configurations::ChargingOptimizationConfiguration;
using configurations::DevConfigPvSurplus;
using configurations::EmsConfiguration;
using configurations::HeatingConfiguration;
using configurations::HeatingRodConfiguration;
using configurations::OptimizationMode;
using configurations::PhaseMode;
using configurations::PriolistEntry;
using configurations::SwitchConfiguration;
}  // namespace sorvex
