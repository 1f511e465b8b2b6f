#pragma once
// The vocabulary of the exchanges with the maker's cloud optimizer service and the public
// PV forecast service: the optimizer's endpoint paths and the records of the answers.
//
// The answers stay the decoded JSON as received; the records read the keys they need when
// asked, so a key the system does not read may be missing or hold anything, and a key it
// does read fails only in the reader that needs it (KeyError naming the key, TypeError for
// a value of another kind).

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvex/optimizer/request_model.h"

namespace sorvex::optimizer {

// Endpoints of the optimizer service: paths relative to its base URL, each sent an HTTP
// POST whose body is the JSON text of a request record.
enum class PlenarUrls {
  SG_PV_OPTIMIZED,                 // "api/hems-pv/v1/sg-pv-optimized/": PVOptConf -> SgPvOptimizedResponse
  EXPECTED_PV_PEAK,                // "api/forecast/v1/pv/expected-peak": PVForecastConf -> per-slot factors per kWp
  FLOOR_HEATING,                   // "api/forecast/v1/heating/floor-heating": FloorHeatingConf -> thermal demand
  STANDARD_ELECTRIC_LOAD_PROFILE,  // "api/forecast/v1/electric/standard-load-profile": ElectricDemandConf -> kW per slot
  LEGACY_PV_OPTIMIZED,             // "api/hems-pv/v1/pv-optimized/": PVOptConf -> SgPvOptimizedResponse
};

// The path of an endpoint, exactly as sent (the optimization paths end in "/", the
// forecast paths do not).
std::string_view value(PlenarUrls endpoint);

// `base_url` immediately followed by `path`: nothing is inserted or removed, so a base URL
// without a final "/" runs into the path.
std::string endpoint_url(std::string_view base_url, std::string_view path);

// One device's plan in the optimizer's answer: slot start times in wire form
// ("%Y-%m-%dT%H:%M:%S+00:00") and one value per slot, paired position by position. The
// other keys of a plan (uuid, priority, electric_power_max, ...) are not read.
struct SgPvOptimizedPlan {
  Json timestamps;  // a JSON list, entries read by the schedule that walks them
  Json schedule;    // a JSON list: charging power in kW, or the heat pump's value

  // KeyError "'timestamps'" / "'schedule'" for a missing key, TypeError naming the plan's
  // key when it is not an object or a value is not a list.
  static SgPvOptimizedPlan from_json(const Json& plan, std::string_view key);
};
using SgPvOptimizedChargepointResponse = SgPvOptimizedPlan;
using SgPvOptimizedHeatpumpResponse = SgPvOptimizedPlan;

// The answer of the optimization endpoints, kept whole as received.
struct SgPvOptimizedResponse {
  Json answer;

  // The plan under "chargepoint" / "heatpump". KeyError "'chargepoint'" ("'heatpump'")
  // when the answer lacks it, TypeError when the answer is not a JSON object; errors of
  // SgPvOptimizedPlan::from_json otherwise. A missing heat pump plan does not affect the
  // charge point's, and the reverse.
  SgPvOptimizedChargepointResponse chargepoint() const;
  SgPvOptimizedHeatpumpResponse heatpump() const;
};

// The public PV forecast service's answer for one PV array: of its "result" only "watts"
// is read (PV power in W per time text "%Y-%m-%d %H:%M:%S", in the order the service lists
// them); "message" and the other maps may be missing or hold anything.
struct PvForecastResult {
  std::vector<std::pair<std::string, Number>> watts;
};
struct PvForecast {
  PvForecastResult result;

  // KeyError "'result'" / "'watts'" for a missing key, TypeError for a value of another
  // kind (a watts entry that is not a number names its time text).
  static PvForecast from_json(const Json& answer);
};

// One PV array as the configuration delivers it (an entry of the configuration handler's
// `pv_configs`): a JSON object with the numbers "longitude", "latitude" (degrees),
// "kwPeak" (kWp), "alignment" and "roofPitch" (degrees), and further keys that the
// optimizer client does not read. Kept as the raw entry.
using PhotovoltaicConf = Json;

// The number under `key` of a PV array's entry: KeyError "'kwPeak'" when missing,
// TypeError naming the key when it is not a number.
Number photovoltaic_number(const PhotovoltaicConf& conf, std::string_view key);

}  // namespace sorvex::optimizer
