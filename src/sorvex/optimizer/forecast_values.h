#pragma once
// Small pieces shared by the optimizer client's forecast sources.

#include <string>
#include <string_view>
#include <vector>

#include "sorvex/optimizer/request_model.h"

namespace sorvex::optimizer::detail {

// The member values of a forecast answer in the order listed (the keys are not read).
// TypeError for an answer that is not a JSON object, and for a value that is not a
// number, naming its position (from 0) and its key. `what` names the forecast.
std::vector<Number> listed_values(const Json& answer, std::string_view what);

// The number rounded to one decimal place as Python's round(x, 1) does: the nearest
// tenth of the exact binary value, an exact tie to the even tenth (49.25 -> 49.2,
// 49.26 -> 49.3). An integer stays the same integer; inf and nan stay as they are.
Number round_one_decimal(const Number& value);

// a × b; integer × integer stays an integer, anything with a float is a float.
Number multiply(const Number& a, const Number& b);

// A list of numbers as Python shows it: "[0.5, 1, 2.25]".
std::string list_repr(const std::vector<Number>& values);

}  // namespace sorvex::optimizer::detail
