/*
 * Implements the request records' shared pieces: the kind-keeping Number (its arithmetic,
 * comparisons, Python-style text and JSON conversion), the parser for the wire form of slot times,
 * and the records' helpers. Every BaseConf record gets a fresh random UUID when it is constructed.
 * Floor-heating area changes are logged through a shared module logger.
 */
#include "sorvex/optimizer/request_model.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "sorvex/errors.h"
#include "sorvex/logging_helpers.h"
#include "sorvex/py_format.h"

namespace sorvex::optimizer {
namespace {

// The function-local static is built on the first call, so no static needs to exist before main
// runs.
const Logger& log() {
  static const Logger logger("sorvex.optimizer");
  return logger;
}

std::string new_uuid() {
  // One generator per thread: it is not safe to share, and seeding it costs a system call.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Number

Number Number::from_json(const Json& value) {
  // The integer test comes first so that JSON 5 stays an integer and 5.0 stays a float; strings,
  // booleans and null end in TypeError.
  if (value.is_number_integer()) return Number(value.get<std::int64_t>());
  if (value.is_number_float()) return Number(value.get<double>());
  throw TypeError("expected a number, got " + value.dump());
}

std::int64_t Number::integer() const {
  if (!is_integer_) throw AssertionError("integer() of the float " + repr());
  return integer_;
}

Number operator+(const Number& a, const Number& b) {
  // For example, 5 + 3 gives the integer 8, while 5 + 3.0 gives the float 8.0.
  if (a.is_integer_ && b.is_integer_) return Number(a.integer_ + b.integer_);
  return Number(a.to_double() + b.to_double());
}

bool operator==(const Number& a, const Number& b) {
  if (a.is_integer_ && b.is_integer_) return a.integer_ == b.integer_;
  return a.to_double() == b.to_double();
}

// Mixed kinds are compared as doubles, so a NaN float makes the result unordered.
std::partial_ordering operator<=>(const Number& a, const Number& b) {
  if (a.is_integer_ && b.is_integer_) return a.integer_ <=> b.integer_;
  return a.to_double() <=> b.to_double();
}

std::string Number::repr() const {
  return is_integer_ ? std::to_string(integer_) : py_format::float_repr(float_);
}

void to_json(Json& out, const Number& value) {
  // The kind is written back unchanged, so a dump shows 5 for an integer and 5.0 for a float.
  out = value.is_integer() ? Json(value.integer()) : Json(value.to_double());
}

void from_json(const Json& in, Number& value) { value = Number::from_json(in); }

// ---------------------------------------------------------------------------------------
// Wire time

DateTime parse_wire_time(const std::string& text) {
  // Python's strptime with "%Y-%m-%dT%H:%M:%S+00:00": four-digit year, one or two digits
  // for the other fields, the separators and the suffix as literal text.
  static constexpr std::string_view kFormat = "%Y-%m-%dT%H:%M:%S+00:00";
  // Declared to return DateTime so that the catch below can return it, but it always throws.
  const auto fail = [&]() -> DateTime {
    throw ValueError("time data " + py_format::str_repr(text) + " does not match format '" + std::string(kFormat) + "'");
  };
  std::size_t pos = 0;
  // Takes digits greedily, up to max_digits, so "2024-3-05" reads month 3 and day 5.
  const auto number = [&](std::size_t min_digits, std::size_t max_digits) -> int {
    std::size_t start = pos;
    while (pos < text.size() && pos - start < max_digits && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos - start < min_digits) fail();
    return std::stoi(text.substr(start, pos - start));
  };
  const auto literal = [&](std::string_view expected) {
    if (text.compare(pos, expected.size(), expected) != 0) fail();
    pos += expected.size();
  };
  const int year = number(4, 4);
  literal("-");
  const int month = number(1, 2);
  literal("-");
  const int day = number(1, 2);
  literal("T");
  const int hour = number(1, 2);
  literal(":");
  const int minute = number(1, 2);
  literal(":");
  const int second = number(1, 2);
  literal("+00:00");
  // Text left after "+00:00" is rejected.
  if (pos != text.size()) fail();
  try {
    return DateTime::make(year, month, day, hour, minute, second);
  } catch (const ValueError&) {
    // An impossible date such as month 13 gets the same format message instead of DateTime's own
    // error.
    return fail();
  }
}

// ---------------------------------------------------------------------------------------
// Records

BaseConf::BaseConf() : uuid(new_uuid()) {}

std::optional<std::size_t> PVConf::get_sunset_index() const {
  // The `i + 1 < size` bound also covers empty and single-value forecasts. For example, [0, 2.5,
  // 1.0, 0] gives index 2.
  for (std::size_t i = 0; i + 1 < forecast.size(); ++i) {
    if (forecast[i] > Number(0) && forecast[i + 1] == Number(0)) return i;
  }
  return std::nullopt;
}

std::vector<DateTime> PVConf::get_timestamps_local() const {
  std::vector<DateTime> out;
  out.reserve(timestamps.size());
  for (const auto& text : timestamps) out.push_back(parse_wire_time(text));
  return out;
}

Json ElectricDemandConf::to_dict() const {
  Json out = field_map();
  out.erase("start");
  return out;
}

Json PVOptConf::get_json() const {
  Json out = base_field_map();
  // `get()` reads each part as it is now, so changes made after construction are shown.
  out["ntp"] = ntp.get().field_map();
  out["photovoltaic"] = photovoltaic.get().field_map();
  out["electric_demand"] = electric_demand.get().field_map();
  out["heatpump"] = heatpump.get().field_map();
  out["chargepoint"] = chargepoint.get().field_map();
  return out;
}

void HouseConf::set_type(const std::string& type) {
  if (std::find(choices.begin(), choices.end(), type) == choices.end()) throw AssertionError();
  house_type = type;
}

void FloorHeatingConf::set_area(Number value) {
  // Number's == compares by value, so 0, 0.0 and -0.0 all become the integer 100.
  if (value == Number(0)) {
    log().warning(Code{29}, "Cannot set floor heating area to 0 m². Using a default of 100 m² instead.");
    value = Number(100);
  }
  area = value;
}

}  // namespace sorvex::optimizer
