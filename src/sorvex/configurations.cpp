/*
 * Maps OptimizationMode members to and from their nymea texts through one shared table, and
 * provides the detail helpers that field-by-field reading and writing rely on. Each read_value
 * overload checks a JSON value's type and range; it returns a failure (a kind plus a message)
 * instead of throwing, and std::nullopt on success. The write_value overloads produce the nymea
 * form of each type. describe, key_path and entry_path build the texts used in messages.
 * EmsConfiguration's conversions delegate to from_nymea and to_nymea.
 */
#include "sorvex/configurations.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "sorvex/errors.h"
#include "sorvex/py_format.h"

namespace sorvex::configurations {
namespace {

// One table serves value, optimization_mode_from_value and read_value, so the texts used for
// reading and for writing stay in step.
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
  // A value outside the table maps to an empty text.
  return "";
}

OptimizationMode optimization_mode_from_value(std::string_view text) {
  for (const auto& [member, member_text] : optimization_mode_values) {
    if (member_text == text) return member;
  }
  throw ValueError(py_repr(text) + " is not a valid OptimizationMode");
}

EmsConfiguration EmsConfiguration::from_nymea_data(const Json& data, FieldIssues* issues) {
  // With a null issues pointer, the issues are collected into this local and then dropped.
  FieldIssues ignored;
  return from_nymea<EmsConfiguration>(data, issues != nullptr ? *issues : ignored);
}

Json EmsConfiguration::to_nymea_dict() const { return to_nymea(*this); }

namespace detail {

// Dumps longer than 80 bytes are cut to 80 and followed by "...", so a 100-byte dump becomes 83
// bytes.
std::string describe(const Json& value) {
  constexpr std::size_t max_length = 80;
  std::string text = py_json_dumps(value);
  if (text.size() > max_length) {
    text.resize(max_length);
    text += "...";
  }
  return text;
}

std::string describe_received(const Json& value) {
  const char* kind = "a value";
  switch (value.type()) {
    case Json::value_t::null:
      // null is shown on its own, without a kind word in front of it.
      return "null";
    case Json::value_t::boolean:
      kind = "a boolean";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      kind = "an integer";
      break;
    case Json::value_t::number_float:
      kind = "a number";
      break;
    case Json::value_t::string:
      kind = "a string";
      break;
    case Json::value_t::array:
      kind = "a list";
      break;
    case Json::value_t::object:
      kind = "an object";
      break;
    default:
      break;
  }
  return fmt::format("{} {}", kind, describe(value));
}

ReadFailure wrong_type(const char* expected, const Json& value) {
  return {FieldIssue::Kind::WrongType, fmt::format("expected {}, got {}", expected, describe_received(value))};
}

ReadResult read_value(const Json& in, bool& out) {
  if (!in.is_boolean()) return wrong_type("a boolean", in);
  out = in.get<bool>();
  return std::nullopt;
}

ReadResult read_value(const Json& in, int& out) {
  // The int bounds are held as doubles so that the float branch can compare against them directly.
  constexpr double lo = std::numeric_limits<int>::min();
  constexpr double hi = std::numeric_limits<int>::max();
  if (in.is_number_unsigned()) {
    // Unsigned values above INT_MAX, such as 3000000000, are refused as out of range.
    if (in.get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) return wrong_type("an integer in range", in);
    out = static_cast<int>(in.get<std::uint64_t>());
    return std::nullopt;
  }
  if (in.is_number_integer()) {
    const auto v = in.get<std::int64_t>();
    if (v < lo || v > hi) return wrong_type("an integer in range", in);
    out = static_cast<int>(v);
    return std::nullopt;
  }
  if (in.is_number_float()) {
    const double d = in.get<double>();
    // A float is taken only when it is finite, whole and in range: 5.0 gives 5, while 5.5 or
    // infinity falls through to the plain "an integer" failure.
    if (std::isfinite(d) && d == std::floor(d) && d >= lo && d <= hi) {
      out = static_cast<int>(d);
      return std::nullopt;
    }
  }
  return wrong_type("an integer", in);
}

ReadResult read_value(const Json& in, double& out) {
  // Any JSON number, integer or float, is accepted and converted to double.
  if (!in.is_number()) return wrong_type("a number", in);
  out = in.get<double>();
  return std::nullopt;
}

ReadResult read_value(const Json& in, std::string& out) {
  if (!in.is_string()) return wrong_type("a string", in);
  out = in.get<std::string>();
  return std::nullopt;
}

ReadResult read_value(const Json& in, OptimizationMode& out) {
  if (!in.is_string()) return wrong_type("an OptimizationMode text", in);
  const auto& text = in.get_ref<const std::string&>();
  for (const auto& [member, member_text] : optimization_mode_values) {
    if (member_text == text) {
      out = member;
      return std::nullopt;
    }
  }
  // A string that names no member fails with NotAMember rather than WrongType.
  return ReadFailure{FieldIssue::Kind::NotAMember, py_repr(text) + " is not a valid OptimizationMode"};
}

ReadResult read_value(const Json& in, BlockBatteryOnGridConsumption& out) {
  int bits = 0;
  // The value is read under the int rules first; any in-range integer is then cast to the enum
  // unchanged.
  if (auto failure = read_value(in, bits)) return failure;
  out = static_cast<BlockBatteryOnGridConsumption>(bits);
  return std::nullopt;
}

Json write_value(bool v) { return Json(v); }
Json write_value(int v) { return Json(v); }
Json write_value(double v) { return Json(v); }
Json write_value(const std::string& v) { return Json(v); }
// The mode is written as its table text, the same text that read_value accepts.
Json write_value(OptimizationMode v) { return Json(std::string(value(v))); }
Json write_value(BlockBatteryOnGridConsumption v) { return Json(value(v)); }

// The prefix is joined with no separator, so it must carry its own trailing space when one is
// wanted.
std::string key_path(const std::string& prefix, std::string_view key) { return prefix + "key " + py_repr(key); }

std::string entry_path(const std::string& path, std::size_t index) { return fmt::format("{} entry {}", path, index); }

// This always throws; it never returns.
void fail_not_object(std::string_view record, const Json& value) {
  throw ValidationError(fmt::format("{}: expected a JSON object, got {}", record, describe(value)));
}

}  // namespace detail
}  // namespace sorvex::configurations
