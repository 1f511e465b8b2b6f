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
// Building from a nymea object is strict:
//   - a key the record does not declare          -> ValidationError naming record and key
//     (`EmsConfiguration` ignores other keys instead)
//   - a missing key takes the field's default; a field without default
//     (`PriolistEntry.thingId`) is required       -> ValidationError naming record and key
//   - a value of the wrong JSON type             -> ValidationError naming record, key and value
//     An integer is accepted for a floating-point field, a whole number such as 600.0 for
//     an integer field; null only for the optional thing ids.
// The nymea form writes keys in declaration order, integers as JSON integers and
// floating-point fields as JSON floats (500.0), none as null.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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
// A field with an empty default is required when built from nymea.

#define SORVEX_CONFIG_IS_REQUIRED(...) (true __VA_OPT__(&&false))
#define SORVEX_CONFIG_DECLARE(type, name, ...) type name{__VA_ARGS__};
#define SORVEX_CONFIG_VISIT(type, name, ...) visit(#name, &Self::name, SORVEX_CONFIG_IS_REQUIRED(__VA_ARGS__));
#define SORVEX_CONFIG_DECLARE_KEYED(type, name, key, ...) type name{__VA_ARGS__};
#define SORVEX_CONFIG_VISIT_KEYED(type, name, key, ...) visit(key, &Self::name, SORVEX_CONFIG_IS_REQUIRED(__VA_ARGS__));

#define SORVEX_CONFIG_RECORD_BODY(Name, FIELDS, DECLARE, VISIT)            \
  FIELDS(DECLARE)                                                         \
  static constexpr std::string_view record_name = #Name;                  \
  /* Calls visit(key, member pointer, required) per field, in order. */   \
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
  F(std::optional<std::string>, carThingId, std::nullopt)  /* car assigned to the charge point */    \
  F(std::string, endTime, "00:00:00")                      /* time of day charging shall be done */  \
  F(std::optional<std::string>, evChargerThingId, std::nullopt)                                      \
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
  F(std::optional<std::string>, evChargerThingId, std::nullopt)   \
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
  F(std::optional<std::string>, batteryThingId, std::nullopt)                                                 \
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
  F(std::vector<int>, targetSocPvSurplus, 80)  /* %: priority states of charge (default: one entry, 80) */    \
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
  F(std::optional<std::string>, heatingRodThingId, std::nullopt)   \
  F(bool, optimizationEnabled, true)                               \
  F(double, maxElectricalPower, 3.0)  /* kW: maximum power */      \
  F(bool, controllableLocalSystem, false)
  SORVEX_CONFIG_FIELDS(HeatingRodConfiguration, SORVEX_HEATING_ROD_CONFIGURATION_FIELDS)
#undef SORVEX_HEATING_ROD_CONFIGURATION_FIELDS
};

// Switchable load configuration. `maxElectricalPower` is in W here.
struct SwitchConfiguration {
#define SORVEX_SWITCH_CONFIGURATION_FIELDS(F)                                                \
  F(std::optional<std::string>, switchThingId, std::nullopt)                                 \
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
  F(std::optional<std::string>, heatPumpThingId, std::nullopt)                                     \
  F(bool, optimizationEnabled, false)                                                              \
  F(double, maxElectricalPower, 10.0)     /* kW: nominal electrical power */                       \
  F(double, maxThermalEnergy, 5.0)                                                                 \
  F(double, priceThreshold, 0.3)          /* threshold of dynamic-price operation */               \
  F(bool, relativePriceEnabled, false)                                                             \
  F(std::string, houseType, "HouseTypeSince1984")                                                  \
  F(std::string, optimizationMode, "OptimizationModeOff")  /* plain text, not an OptimizationMode */\
  F(double, floorHeatingArea, 100.0)                                                               \
  F(std::optional<std::string>, heatMeterThingId, std::nullopt)                                    \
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

  // Builds the record from one nymea object of the EMS configuration; an absent list is
  // empty. A malformed list or entry raises ValidationError.
  static EmsConfiguration from_nymea_data(const Json& data);
  // {"pvSurplusPriolist": [{"thingId", "locked"}...], "defaultPvSurplusPriolist": [...],
  //  "limitPriolist": [...], "defaultLimitPriolist": [...]}, in this order.
  Json to_nymea_dict() const;
};

// ---------------------------------------------------------------------------------------
// Conversions

template <class R>
R from_nymea(const Json& object);
template <class R>
Json to_nymea(const R& record);

namespace detail {

// Text of a JSON value for an error message, cut to a readable length.
std::string describe(const Json& value);
[[noreturn]] void fail_type(const char* expected, const Json& value);

void read_value(const Json& in, bool& out);
void read_value(const Json& in, int& out);
void read_value(const Json& in, double& out);
void read_value(const Json& in, std::string& out);
void read_value(const Json& in, std::optional<std::string>& out);
void read_value(const Json& in, OptimizationMode& out);
void read_value(const Json& in, BlockBatteryOnGridConsumption& out);

Json write_value(bool v);
Json write_value(int v);
Json write_value(double v);
Json write_value(const std::string& v);
Json write_value(const std::optional<std::string>& v);
Json write_value(OptimizationMode v);
Json write_value(BlockBatteryOnGridConsumption v);

// Lists: of plain values or of records; element errors name the index.
[[noreturn]] void fail_element(std::size_t index, const Error& error);

template <class T>
void read_value(const Json& in, std::vector<T>& out) {
  if (!in.is_array()) fail_type("a list", in);
  std::vector<T> result;
  result.reserve(in.size());
  std::size_t index = 0;
  for (const auto& element : in) {
    try {
      if constexpr (requires { T::record_name; }) {
        result.push_back(from_nymea<T>(element));
      } else {
        T item{};
        read_value(element, item);
        result.push_back(std::move(item));
      }
    } catch (const Error& e) {
      fail_element(index, e);
    }
    ++index;
  }
  out = std::move(result);
}

template <class T>
Json write_value(const std::vector<T>& v) {
  Json out = Json::array();
  for (const auto& item : v) {
    if constexpr (requires { T::record_name; }) {
      out.push_back(to_nymea(item));
    } else {
      out.push_back(write_value(item));
    }
  }
  return out;
}

[[noreturn]] void fail_field(std::string_view record, const char* key, const Error& error);
[[noreturn]] void fail_missing(std::string_view record, const char* key);
[[noreturn]] void fail_unexpected(std::string_view record, const std::string& key);
[[noreturn]] void fail_not_object(std::string_view record, const Json& value);

}  // namespace detail

// Builds a record from one nymea object by the rules at the top of this header.
template <class R>
R from_nymea(const Json& object) {
  if (!object.is_object()) detail::fail_not_object(R::record_name, object);
  R record;
  std::size_t matched = 0;
  R::visit_fields([&](const char* key, auto R::*member, bool required) {
    auto it = object.find(key);
    if (it == object.end()) {
      if (required) detail::fail_missing(R::record_name, key);
      return;
    }
    ++matched;
    try {
      detail::read_value(*it, record.*member);
    } catch (const Error& e) {
      detail::fail_field(R::record_name, key, e);
    }
  });
  if constexpr (!requires { R::ignores_unknown_keys; }) {
    if (matched != object.size()) {
      for (const auto& [key, value] : object.items()) {
        bool known = false;
        R::visit_fields([&](const char* field_key, auto, bool) { known = known || key == field_key; });
        if (!known) detail::fail_unexpected(R::record_name, key);
      }
    }
  }
  return record;
}

// The record as a nymea object, keys in declaration order.
template <class R>
Json to_nymea(const R& record) {
  Json out = Json::object();
  R::visit_fields([&](const char* key, auto R::*member, bool) { out[key] = detail::write_value(record.*member); });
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
