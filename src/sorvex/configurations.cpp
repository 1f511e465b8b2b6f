#include "sorvex/configurations.h"

#include <array>
#include <cmath>
#include <limits>

#include "sorvex/errors.h"
#include "sorvex/py_format.h"

namespace sorvex::configurations {
namespace {

constexpr std::array<std::pair<OptimizationMode, std::string_view>, 4> optimization_mode_values = {{
    {OptimizationMode::PV_SURPLUS, "OptimizationModePvSurplus"},
    {OptimizationMode::MANUAL_ON, "OptimizationModeManualOn"},
    {OptimizationMode::MANUAL_OFF, "OptimizationModeManualOff"},
    {OptimizationMode::NO_CONTROL, "OptimizationModeNoControl"},
}};

}  // namespace

std::string_view value(OptimizationMode mode) {
  for (const auto& [member, text] : optimization_mode_values) {
    if (member == mode) return text;
  }
  return "";
}

OptimizationMode optimization_mode_from_value(std::string_view text) {
  for (const auto& [member, member_text] : optimization_mode_values) {
    if (member_text == text) return member;
  }
  throw ValueError(py_repr(text) + " is not a valid OptimizationMode");
}

EmsConfiguration EmsConfiguration::from_nymea_data(const Json& data) { return from_nymea<EmsConfiguration>(data); }

Json EmsConfiguration::to_nymea_dict() const { return to_nymea(*this); }

namespace detail {

std::string describe(const Json& value) {
  constexpr std::size_t max_length = 80;
  std::string text = py_json_dumps(value);
  if (text.size() > max_length) text = text.substr(0, max_length) + "...";
  return text;
}

void fail_type(const char* expected, const Json& value) {
  throw ValidationError(std::string("expected ") + expected + ", got " + describe(value));
}

void read_value(const Json& in, bool& out) {
  if (!in.is_boolean()) fail_type("a boolean", in);
  out = in.get<bool>();
}

void read_value(const Json& in, int& out) {
  constexpr double lo = std::numeric_limits<int>::min();
  constexpr double hi = std::numeric_limits<int>::max();
  if (in.is_number_integer()) {
    if (in.is_number_unsigned() ? in.get<std::uint64_t>() > static_cast<std::uint64_t>(hi)
                                : (in.get<std::int64_t>() < lo || in.get<std::int64_t>() > hi)) {
      fail_type("an integer in range", in);
    }
    out = static_cast<int>(in.get<std::int64_t>());
    return;
  }
  if (in.is_number_float()) {
    double d = in.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && d >= lo && d <= hi) {
      out = static_cast<int>(d);
      return;
    }
  }
  fail_type("an integer", in);
}

void read_value(const Json& in, double& out) {
  if (!in.is_number()) fail_type("a number", in);
  out = in.get<double>();
}

void read_value(const Json& in, std::string& out) {
  if (!in.is_string()) fail_type("a string", in);
  out = in.get<std::string>();
}

void read_value(const Json& in, std::optional<std::string>& out) {
  if (in.is_null()) {
    out.reset();
    return;
  }
  if (!in.is_string()) fail_type("a string or null", in);
  out = in.get<std::string>();
}

void read_value(const Json& in, OptimizationMode& out) {
  if (!in.is_string()) fail_type("an OptimizationMode text", in);
  out = optimization_mode_from_value(in.get_ref<const std::string&>());
}

void read_value(const Json& in, BlockBatteryOnGridConsumption& out) {
  int bits = 0;
  read_value(in, bits);
  out = static_cast<BlockBatteryOnGridConsumption>(bits);
}

Json write_value(bool v) { return Json(v); }
Json write_value(int v) { return Json(v); }
Json write_value(double v) { return Json(v); }
Json write_value(const std::string& v) { return Json(v); }
Json write_value(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json write_value(OptimizationMode v) { return Json(std::string(value(v))); }
Json write_value(BlockBatteryOnGridConsumption v) { return Json(value(v)); }

void fail_element(std::size_t index, const Error& error) {
  throw ValidationError("entry " + std::to_string(index) + ": " + error.what());
}

void fail_field(std::string_view record, const char* key, const Error& error) {
  throw ValidationError(std::string(record) + ": key " + py_repr(key) + ": " + error.what());
}

void fail_missing(std::string_view record, const char* key) {
  throw ValidationError(std::string(record) + ": missing required key " + py_repr(key));
}

void fail_unexpected(std::string_view record, const std::string& key) {
  throw ValidationError(std::string(record) + ": unexpected key " + py_repr(key));
}

void fail_not_object(std::string_view record, const Json& value) {
  throw ValidationError(std::string(record) + ": expected a JSON object, got " + describe(value));
}

}  // namespace detail
}  // namespace sorvex::configurations
