// The PV forecast from the optimizer service: the fallback when the primary source fails.

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "sorvex/ems/error_trace.h"
#include "sorvex/optimizer.h"
#include "sorvex/optimizer/forecast_values.h"
#include "sorvex/py_format.h"

namespace sorvex::optimizer {

namespace {

// The UTC date-time of a POSIX time in wire form.
std::string utc_wire_time(double ts) { return wire_time(DateTime::from_timestamp(ts, 0)); }

}  // namespace

// Reads the clock's current instant and returns the UTC offset that the local date-time built from
// it reports, so a daylight-saving change is reflected.
int Plenar::get_utc_offset(const Clock& clock) {
  return DateTime::from_timestamp(clock.time()).effective_utc_offset();
}

// Each array gets its own request, and its answer's factors are scaled by that array's kwPeak; the
// curves are then summed slot by slot. Any failure is logged and rethrown before
// `pv_conf.forecast` is touched, so it keeps its previous values.
void Plenar::update_pv_forecast_veltra() {
  std::vector<std::vector<Number>> curves;
  for (const PhotovoltaicConf& conf : photovoltaic_confs) {
    PVForecastConf& request = pv_forecast_conf.emplace();
    request.latitude = detail::round_one_decimal(photovoltaic_number(conf, "latitude"));
    request.longitude = detail::round_one_decimal(photovoltaic_number(conf, "longitude"));
    request.tilt = photovoltaic_number(conf, "roofPitch");
    request.azimuth = Number(0);
    // Checked inside the loop, so with no arrays nothing is thrown and the forecast simply becomes
    // empty.
    if (slots_forecast_dt.empty()) throw ValueError("There are no slots to request a PV forecast for");
    // The range in UTC from the slots' instants, not from their labels: on a
    // daylight-saving day too it spans the period's real 24 hours.
    request.start = utc_wire_time(slots_forecast_dt.front().timestamp());
    // The end is the last slot's start plus one slot length, so the range covers the last slot
    // too. For example, a slot_length of 900 gives freq "00:15:00".
    request.end = utc_wire_time(slots_forecast_dt.back().timestamp() + slot_length);
    request.freq = fmt::format("00:{}:00", slot_length / 60);

    try {
      const std::optional<Json> answer =
          POST(value(PlenarUrls::EXPECTED_PV_PEAK), py_json_dumps(request.field_map()), true);
      if (!answer) no_answer("expected PV peak");
      const std::vector<Number> factors = detail::listed_values(*answer, "expected PV peak");
      const Number kw_peak = photovoltaic_number(conf, "kwPeak");
      std::vector<Number> curve;
      curve.reserve(factors.size());
      for (const Number& factor : factors) curve.push_back(detail::multiply(factor, kw_peak));
      log_.debug("Veltrano response: {}", excerpt(detail::list_repr(curve)));
      curves.push_back(std::move(curve));
    } catch (const std::exception& e) {
      log_.error("{}", ems_detail::with_trace("Failed to fetch PV forecast from Veltrano.", e));
      // Rethrown so that the caller sees the fallback itself fail.
      throw;
    }
  }

  std::vector<Number> forecast;
  if (!curves.empty()) {
    // The sum runs only as long as the shortest curve: curves of 96 and 92 values give 92 sums.
    std::size_t length = curves.front().size();
    for (const auto& curve : curves) length = std::min(length, curve.size());
    forecast.reserve(length);
    for (std::size_t k = 0; k < length; ++k) {
      Number sum = curves.front()[k];
      for (std::size_t c = 1; c < curves.size(); ++c) sum = sum + curves[c][k];
      forecast.push_back(sum);
    }
  }
  pv_conf.forecast = std::move(forecast);
  log_.debug("Updated PV forecast");
}

}  // namespace sorvex::optimizer
