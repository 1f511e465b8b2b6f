#pragma once
// Request records of the cloud optimizer: the parts of the optimization request (grid
// connection point, PV, electric demand, heat pump, charge point), the request itself,
// the expected-PV-peak request, the house and the floor-heating request.
//
// Every record is plain data whose fields are the keys of its JSON form. Each record
// declares its fields once, in a field list, in key order; the field map (`field_map()`)
// is derived from that list. Every record but `FloorHeatingConf` starts with `uuid`, a
// random version-4 UUID made when the record is built; it never changes afterwards.
//
// Numbers keep their kind on the wire: a field holds a `Number`, which stays an integer
// when it was given an integer (5 goes out as 5) and a float when it was given a float
// (8.0 goes out as 8.0), also after later assignments.

#include <nlohmann/json.hpp>

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorvex/datetime.h"

namespace sorvex::optimizer {

using Json = nlohmann::ordered_json;

// A JSON number that keeps its kind: integer or floating point.
class Number {
 public:
  constexpr Number() = default;  // the integer 0
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  constexpr Number(T value) : integer_(static_cast<std::int64_t>(value)) {}
  constexpr Number(double value) : is_integer_(false), float_(value) {}

  // The number from a JSON number (integer or float kept); TypeError for any other value.
  static Number from_json(const Json& value);

  constexpr bool is_integer() const { return is_integer_; }
  constexpr double to_double() const { return is_integer_ ? static_cast<double>(integer_) : float_; }
  // The integer of an integer number; AssertionError for a float.
  std::int64_t integer() const;

  // Python arithmetic: integer + integer stays an integer, anything with a float is a float.
  friend Number operator+(const Number& a, const Number& b);
  // By value, across kinds: 5 == 5.0, 0 == 0.0 == -0.0.
  friend bool operator==(const Number& a, const Number& b);
  friend std::partial_ordering operator<=>(const Number& a, const Number& b);

  // 5 -> "5", 8.0 -> "8.0", 1e-05 -> "1e-05": as Python writes the number.
  std::string repr() const;

 private:
  bool is_integer_ = true;
  std::int64_t integer_ = 0;
  double float_ = 0.0;
};

void to_json(Json& out, const Number& value);
void from_json(const Json& in, Number& value);
// Python's str()/repr() of the number (for log texts).
inline std::string py_repr(const Number& value) { return value.repr(); }
inline std::string py_str(const Number& value) { return value.repr(); }

// Map from text to number in insertion order (temperatures by time text).
using NumberMap = nlohmann::ordered_map<std::string, Number>;

// The wire form of a slot time, "%Y-%m-%dT%H:%M:%S+00:00", read back as a local date-time
// without zone; "+00:00" is matched as literal text, not applied. ValueError naming the
// text and the format when it does not match.
DateTime parse_wire_time(const std::string& text);

// ---------------------------------------------------------------------------------------
// Field-list machinery: a field list is a macro taking F and calling F(type, name, default)
// per field in key order. A default holding a comma is written as several arguments.

#define SORVEX_OPTI_DECLARE(type, name, ...) type name{__VA_ARGS__};
#define SORVEX_OPTI_WRITE(type, name, ...) out[#name] = name;

// Declares the fields and `field_map()`: the fields as a JSON object in key order
// (`uuid` first for records derived from BaseConf). The result is a fresh tree.
#define SORVEX_OPTI_RECORD(FIELDS)      \
  FIELDS(SORVEX_OPTI_DECLARE)           \
  Json field_map() const {              \
    Json out = base_field_map();        \
    FIELDS(SORVEX_OPTI_WRITE)           \
    return out;                         \
  }

// Base of the records that carry an identity.
struct BaseConf {
  std::string uuid;  // random version-4 UUID, 36 lower-case characters, set once

  BaseConf();

 protected:
  Json base_field_map() const { return Json{{"uuid", uuid}}; }
};

// The grid connection point (net transfer point); key "ntp" of the optimization request.
struct NtpConf : BaseConf {
#define SORVEX_NTP_CONF_FIELDS(F)                                                         \
  F(int, priority, 1)                                                                    \
  F(std::vector<std::string>, timestamps, )        /* slot start times, wire form */     \
  F(std::vector<Number>, electric_power_in, )      /* kW per slot */                     \
  F(std::vector<Number>, electric_power_out, )     /* kW per slot */                     \
  F(std::vector<Number>, price, )                  /* price per slot */
  SORVEX_OPTI_RECORD(SORVEX_NTP_CONF_FIELDS)
};

// The charge point; key "chargepoint".
struct CpConf : BaseConf {
#define SORVEX_CP_CONF_FIELDS(F)                                                                       \
  F(int, priority, 1)                                                                                 \
  F(std::vector<std::string>, timestamps, )           /* slot start times, wire form */               \
  F(Number, electric_power_max, 0)                    /* kW */                                        \
  F(Number, electric_power_min, 0)                    /* kW */                                        \
  F(Number, energy_needed, 0)                         /* kWh */                                       \
  F(std::string, finished_until, "2100-01-01T00:00:00+00:00") /* charged by then, wire form */
  SORVEX_OPTI_RECORD(SORVEX_CP_CONF_FIELDS)
};

// The PV installation; key "photovoltaic". Holds the PV forecast of the period.
struct PVConf : BaseConf {
#define SORVEX_PV_CONF_FIELDS(F)                                                  \
  F(int, priority, 1)                                                            \
  F(Number, p_max, 10)                              /* peak power, kW */         \
  F(std::vector<std::string>, timestamps, )         /* slot start times, wire form */ \
  F(std::vector<Number>, forecast, )                /* PV power per slot, kW */
  SORVEX_OPTI_RECORD(SORVEX_PV_CONF_FIELDS)

  // Index of the first slot with production (> 0) whose next slot has none (exactly 0);
  // no value when there is no such pair (also for fewer than two values).
  std::optional<std::size_t> get_sunset_index() const;
  // `timestamps` read back with parse_wire_time; ValueError for a text of another form.
  std::vector<DateTime> get_timestamps_local() const;
};

// The heat pump; key "heatpump".
struct HeatpumpConf : BaseConf {
#define SORVEX_HEATPUMP_CONF_FIELDS(F)                                                      \
  F(int, priority, 1)                                                                      \
  F(std::vector<std::string>, timestamps, )        /* slot start times, wire form */       \
  F(bool, is_on, false)                            /* a heating configuration is present */ \
  F(Number, electric_power_max, 5)                 /* kW */                                \
  F(Number, soc, 0.5)                              /* state of charge, fraction */         \
  F(Number, thermal_energy_max, 20)                /* unit of maxThermalEnergy */          \
  F(std::vector<Number>, thermal_demand_forecast, ) /* per slot */                         \
  F(std::vector<Number>, cop_forecast, )           /* coefficient of performance per slot */
  SORVEX_OPTI_RECORD(SORVEX_HEATPUMP_CONF_FIELDS)
};

// The household's electric demand; key "electric_demand", and without `start` the body
// of the standard load profile request.
struct ElectricDemandConf : BaseConf {
#define SORVEX_ELECTRIC_DEMAND_CONF_FIELDS(F)                                            \
  F(int, priority, 1)                                                                   \
  F(Number, annual_demand, 5000)                   /* annual electric demand */         \
  F(std::vector<std::string>, timestamps, )        /* slot start times, wire form */    \
  F(std::nullptr_t, start, nullptr)                /* always null on the wire */        \
  F(std::vector<Number>, forecast, )               /* demand per slot, kW */
  SORVEX_OPTI_RECORD(SORVEX_ELECTRIC_DEMAND_CONF_FIELDS)

  explicit ElectricDemandConf(Number annual_demand = 5000) : annual_demand(annual_demand) {}

  void set_annual_demand(Number value) { annual_demand = value; }
  void set_slots(std::vector<std::string> slots) { timestamps = std::move(slots); }
  // The field map without `start`: uuid, priority, annual_demand, timestamps, forecast.
  Json to_dict() const;
};

// The optimization request. Refers to its five parts (they must outlive it), so its JSON
// shows their contents at the time of `get_json`.
struct PVOptConf : BaseConf {
  std::reference_wrapper<NtpConf> ntp;
  std::reference_wrapper<PVConf> photovoltaic;
  std::reference_wrapper<ElectricDemandConf> electric_demand;
  std::reference_wrapper<HeatpumpConf> heatpump;
  std::reference_wrapper<CpConf> chargepoint;

  PVOptConf(NtpConf& ntp, PVConf& pv, ElectricDemandConf& e_demand, HeatpumpConf& hp, CpConf& cp)
      : ntp(ntp), photovoltaic(pv), electric_demand(e_demand), heatpump(hp), chargepoint(cp) {}

  // The whole request as a fresh JSON object: uuid, ntp, photovoltaic, electric_demand,
  // heatpump, chargepoint, each part the object of its own fields.
  Json get_json() const;
};

// The request of the expected PV peak endpoint for one PV array.
struct PVForecastConf : BaseConf {
#define SORVEX_PV_FORECAST_CONF_FIELDS(F)                                               \
  F(Number, longitude, 12.0)                         /* degrees */                     \
  F(Number, latitude, 49.0)                          /* degrees */                     \
  F(Number, altitude, 500)                                                             \
  F(Number, azimuth, 0)                              /* degrees */                     \
  F(Number, tilt, 45)                                /* degrees */                     \
  F(std::string, start, "2021-09-01 00:00:00+00:00") /* first instant of the range */  \
  F(std::string, end, "2021-09-05 00:00:00+00:00")   /* end of the range */            \
  F(std::string, freq, "00:15:00")                   /* step, hours:minutes:seconds */
  SORVEX_OPTI_RECORD(SORVEX_PV_FORECAST_CONF_FIELDS)
};

// The house; source of the floor-heating request's house type. Never sent by itself.
struct HouseConf : BaseConf {
#define SORVEX_HOUSE_CONF_FIELDS(F)                                                          \
  F(std::vector<std::string>, choices, "Passive", "LowEnergy", "EnEV2016", "Before1949",     \
    "Since1949", "Since1969", "Since1979", "Since1984") /* accepted house types */           \
  F(std::string, house_type, )                          /* one of `choices` */
  SORVEX_OPTI_RECORD(SORVEX_HOUSE_CONF_FIELDS)

  // AssertionError (no text) for a type that is not one of `choices`.
  explicit HouseConf(const std::string& house_type = "Since1984") { set_type(house_type); }

  // Stores `house_type` when it is one of `choices` (exact text); AssertionError without
  // text otherwise, `house_type` unchanged.
  void set_type(const std::string& house_type);
};

// The floor-heating request. No identity; copies the house type once, at construction.
struct FloorHeatingConf {
#define SORVEX_FLOOR_HEATING_CONF_FIELDS(F)                   \
  F(std::string, house_type, )                               \
  F(Number, area, 100)                  /* heated floor, m² */ \
  F(NumberMap, temperature_past, )      /* by time text */    \
  F(NumberMap, temperature_forecast, )  /* by time text */
  SORVEX_OPTI_RECORD(SORVEX_FLOOR_HEATING_CONF_FIELDS)

  explicit FloorHeatingConf(const HouseConf& house) : house_type(house.house_type) {}

  void set_temperature_past(NumberMap temperatures) { temperature_past = std::move(temperatures); }
  void set_temperature_forecast(NumberMap temperatures) { temperature_forecast = std::move(temperatures); }
  // Stores the area in m²; 0 (integer or float) becomes 100 with warning 29. Negative
  // areas are stored as given.
  void set_area(Number area);
  // The field map: house_type, area, temperature_past, temperature_forecast.
  Json to_dict() const { return field_map(); }

 private:
  static Json base_field_map() { return Json::object(); }
};

}  // namespace sorvex::optimizer
