// The demand forecasts of the period: electric demand per slot and, in legacy mode, the
// floor heating's thermal demand resampled onto the slots.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "sorvex/optimizer.h"
#include "sorvex/optimizer/forecast_values.h"
#include "sorvex/py_format.h"

namespace sorvex::optimizer {

using detail::listed_values;

void Plenar::update_electric_demand() {
  if (test_forecast) {
    _load_test_forecast_from_file();
    return;
  }
  const std::optional<Json> answer =
      POST(value(PlenarUrls::STANDARD_ELECTRIC_LOAD_PROFILE), py_json_dumps(e_demand_conf.to_dict()));
  if (!answer) no_answer("electric demand");
  e_demand = listed_values(*answer, "electric demand");
  log_.debug("Updated electric demand");
}

void Plenar::update_thermal_demand() {
  if (!legacy_endpoint) return;
  const std::optional<Json> answer = POST(value(PlenarUrls::FLOOR_HEATING), py_json_dumps(floor_heating_conf.to_dict()));
  if (!answer) no_answer("thermal demand");
  const std::vector<Number> values = listed_values(*answer, "thermal demand");
  const std::size_t n = values.size();
  if (n < 2) {
    throw ValueError(fmt::format("The thermal demand needs at least two values to be interpolated, got {}", n));
  }
  const std::size_t m = slots_forecast_dt.size();
  std::vector<Number> samples;
  samples.reserve(m);
  for (std::size_t j = 0; j < m; ++j) {
    // Sample j lies at position j·(n−1)/(m−1): the whole curve spread over the period.
    const double position = m == 1 ? 0.0 : static_cast<double>(j) * static_cast<double>(n - 1) / static_cast<double>(m - 1);
    std::size_t left = static_cast<std::size_t>(position);
    if (left >= n - 1) left = n - 2;
    const double fraction = position - static_cast<double>(left);
    const double v0 = values[left].to_double();
    const double v1 = values[left + 1].to_double();
    samples.emplace_back(fraction == 0.0 ? v0 : (fraction == 1.0 ? v1 : v0 + (v1 - v0) * fraction));
  }
  thermal_demand = std::move(samples);
  log_.debug("Updated thermal demand");
}

}  // namespace sorvex::optimizer
