// Small pieces shared by the optimizer client's forecast sources.

#include "sorvex/optimizer/forecast_values.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sorvex/errors.h"
#include "sorvex/py_format.h"

namespace sorvex::optimizer::detail {

std::vector<Number> listed_values(const Json& answer, std::string_view what) {
  if (!answer.is_object()) {
    throw TypeError(fmt::format("The {} answer is not a JSON object: {}", what, py_json_dumps(answer)));
  }
  std::vector<Number> values;
  values.reserve(answer.size());
  for (const auto& item : answer.items()) {
    if (!item.value().is_number()) {
      throw TypeError(fmt::format("The {} value at position {} ({}) is not a number: {}", what, values.size(),
                                  py_format::str_repr(item.key()), py_json_dumps(item.value())));
    }
    values.push_back(Number::from_json(item.value()));
  }
  return values;
}

Number round_one_decimal(const Number& value) {
  if (value.is_integer()) return value;
  const double x = value.to_double();
  if (!std::isfinite(x)) return value;
  // The C library prints the exact binary value rounded to the digits asked for, an exact
  // tie to even: the rounding Python's round() does through the decimal string.
  char text[400];
  std::snprintf(text, sizeof text, "%.1f", x);
  return Number(std::strtod(text, nullptr));
}

Number multiply(const Number& a, const Number& b) {
  if (a.is_integer() && b.is_integer()) return Number(a.integer() * b.integer());
  return Number(a.to_double() * b.to_double());
}

std::string list_repr(const std::vector<Number>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += values[i].repr();
  }
  return out + "]";
}

}  // namespace sorvex::optimizer::detail
