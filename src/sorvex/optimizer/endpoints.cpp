// Endpoint paths of the optimizer service and the readers of the services' answers.

#include "sorvex/optimizer/endpoints.h"

#include "sorvex/errors.h"
#include "sorvex/py_format.h"

namespace sorvex::optimizer {

namespace {

// Returns a reference into `object`, valid only while it lives; `of` names the container in the
// TypeError text (e.g. "the PV forecast is not a JSON object: 5"), while a missing key gives only
// the quoted key, e.g. KeyError "'result'".
const Json& member(const Json& object, std::string_view key, std::string_view of) {
  if (!object.is_object()) throw TypeError(std::string(of) + " is not a JSON object: " + py_json_dumps(object));
  const auto it = object.find(key);
  if (it == object.end()) throw KeyError(py_format::str_repr(key));
  return *it;
}

// The same lookup, then the value must be a JSON array; the TypeError names container and key,
// e.g. "the plan 'heatpump' 'schedule' is not a list: {}".
const Json& list_member(const Json& object, std::string_view key, std::string_view of) {
  const Json& value = member(object, key, of);
  if (!value.is_array()) {
    throw TypeError(std::string(of) + " " + py_format::str_repr(key) + " is not a list: " + py_json_dumps(value));
  }
  return value;
}

}  // namespace

// Every enumerator returns inside the switch, so the ValueError is reached only by a value outside
// the enumerators.
std::string_view value(PlenarUrls endpoint) {
  switch (endpoint) {
    case PlenarUrls::SG_PV_OPTIMIZED:
      return "api/hems-pv/v1/sg-pv-optimized/";
    case PlenarUrls::EXPECTED_PV_PEAK:
      return "api/forecast/v1/pv/expected-peak";
    case PlenarUrls::FLOOR_HEATING:
      return "api/forecast/v1/heating/floor-heating";
    case PlenarUrls::STANDARD_ELECTRIC_LOAD_PROFILE:
      return "api/forecast/v1/electric/standard-load-profile";
    case PlenarUrls::LEGACY_PV_OPTIMIZED:
      return "api/hems-pv/v1/pv-optimized/";
  }
  throw ValueError("unknown optimizer endpoint");
}

std::string endpoint_url(std::string_view base_url, std::string_view path) {
  std::string url(base_url);
  url += path;
  return url;
}

// "timestamps" is looked up before "schedule", so a plan lacking both reports KeyError
// "'timestamps'".
SgPvOptimizedPlan SgPvOptimizedPlan::from_json(const Json& plan, std::string_view key) {
  const std::string of = "the plan " + py_format::str_repr(key);
  return SgPvOptimizedPlan{list_member(plan, "timestamps", of), list_member(plan, "schedule", of)};
}

SgPvOptimizedChargepointResponse SgPvOptimizedResponse::chargepoint() const {
  return SgPvOptimizedPlan::from_json(member(answer, "chargepoint", "the optimizer's answer"), "chargepoint");
}

SgPvOptimizedHeatpumpResponse SgPvOptimizedResponse::heatpump() const {
  return SgPvOptimizedPlan::from_json(member(answer, "heatpump", "the optimizer's answer"), "heatpump");
}

// "result" is checked before "watts", and an entry that is not a number stops the whole read, so
// no partial forecast is returned.
PvForecast PvForecast::from_json(const Json& answer) {
  const Json& watts = member(member(answer, "result", "the PV forecast"), "watts", "the PV forecast's result");
  if (!watts.is_object()) throw TypeError("the PV forecast's 'watts' is not a JSON object: " + py_json_dumps(watts));
  PvForecast out;
  out.result.watts.reserve(watts.size());
  for (const auto& [time, power] : watts.items()) {
    if (!power.is_number()) {
      throw TypeError("the PV forecast's watts at " + py_format::str_repr(time) + " is not a number: " + py_json_dumps(power));
    }
    out.result.watts.emplace_back(time, Number::from_json(power));
  }
  return out;
}

// A `conf` that is not a JSON object raises TypeError "a PV array configuration is not a JSON
// object", before any key is looked up.
Number photovoltaic_number(const PhotovoltaicConf& conf, std::string_view key) {
  const Json& value = member(conf, key, "a PV array configuration");
  if (!value.is_number() || value.is_boolean()) {
    throw TypeError("PV array configuration " + py_format::str_repr(key) + " is not a number: " + py_json_dumps(value));
  }
  return Number::from_json(value);
}

}  // namespace sorvex::optimizer
