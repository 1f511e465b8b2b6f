#pragma once
// Python text forms, for the places where log texts, dumps and stored records show a
// value the way the original Python design renders it: True/False/None, floats in
// shortest round-trip form with ".0" (16.0, 1e-05, 1e+16), quoted strings, dict and
// list reprs, and JSON written with ", " and ": " separators.

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvex::py_format {

using Json = nlohmann::ordered_json;

// Python's repr() of a float: shortest text that reads back to the same double.
std::string float_repr(double value);

// Python's repr() of a string: single quotes unless the text holds ' and no ".
std::string str_repr(std::string_view text);

// repr(): strings quoted, containers rendered as Python literals.
std::string py_repr(const Json& value);
std::string py_repr(bool value);
std::string py_repr(std::int64_t value);
std::string py_repr(int value);
std::string py_repr(double value);
std::string py_repr(std::string_view value);
inline std::string py_repr(const std::string& value) { return py_repr(std::string_view(value)); }
inline std::string py_repr(const char* value) { return py_repr(std::string_view(value)); }

// str(): strings as they stand, everything else as repr().
std::string py_str(const Json& value);
inline std::string py_str(bool value) { return py_repr(value); }
inline std::string py_str(std::int64_t value) { return py_repr(value); }
inline std::string py_str(int value) { return py_repr(value); }
inline std::string py_str(double value) { return py_repr(value); }
inline std::string py_str(std::string_view value) { return std::string(value); }
inline std::string py_str(const std::string& value) { return value; }
inline std::string py_str(const char* value) { return value; }
// Other integer types (unsigned, std::size_t, long long, ...): the decimal number.
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, int> && !std::same_as<T, std::int64_t>)
std::string py_repr(T value) {
  return std::to_string(value);
}
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, int> && !std::same_as<T, std::int64_t>)
std::string py_str(T value) {
  return std::to_string(value);
}
template <class T>
std::string py_str(const std::optional<T>& value) {
  return value ? py_str(*value) : std::string("None");
}
template <class T>
std::string py_repr(const std::optional<T>& value) {
  return value ? py_repr(*value) : std::string("None");
}

// json.dumps(value) with the default separators (", " and ": "), ASCII output and
// Python float repr. `indent` > 0 writes one item per line as json.dumps(indent=n).
std::string py_json_dumps(const Json& value, int indent = 0);

}  // namespace sorvex::py_format

namespace sorvex {
using py_format::py_json_dumps;
using py_format::py_repr;
using py_format::py_str;
}  // namespace sorvex
