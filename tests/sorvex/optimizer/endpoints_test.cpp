/*
 * Checks how endpoint URLs are built, how the optimizer answer hands out one plan per device, and
 * how a PV forecast is read from JSON. Each test parses inline JSON and compares dumped values or
 * the exact error text. Missing keys are expected to raise KeyError whose text is the quoted key
 * name, and values of the wrong kind to raise TypeError.
 */
#include "sorvex/optimizer/endpoints.h"

#include <gtest/gtest.h>

#include "sorvex/errors.h"
#include "support/error_text.h"

namespace sorvex::optimizer {
namespace {

using sorvex::testing::error_text;

// endpoint_url joins base and path as plain text, adding no slash. So the base "…/v2" without a
// trailing slash gives "…/v2api/…".
TEST(Endpoints, PathsJoinTheBaseUrlAsTheyStand) {
  const std::string base = "https://optimizer.example/";
  struct Case {
    PlenarUrls endpoint;
    const char* url;
  };
  const Case cases[] = {
      {PlenarUrls::SG_PV_OPTIMIZED, "https://optimizer.example/api/hems-pv/v1/sg-pv-optimized/"},
      {PlenarUrls::EXPECTED_PV_PEAK, "https://optimizer.example/api/forecast/v1/pv/expected-peak"},
      {PlenarUrls::FLOOR_HEATING, "https://optimizer.example/api/forecast/v1/heating/floor-heating"},
      {PlenarUrls::STANDARD_ELECTRIC_LOAD_PROFILE,
       "https://optimizer.example/api/forecast/v1/electric/standard-load-profile"},
      {PlenarUrls::LEGACY_PV_OPTIMIZED, "https://optimizer.example/api/hems-pv/v1/pv-optimized/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(endpoint_url(base, value(c.endpoint)), c.url);
  }
  EXPECT_EQ(endpoint_url("https://optimizer.example/v2", value(PlenarUrls::SG_PV_OPTIMIZED)),
            "https://optimizer.example/v2api/hems-pv/v1/sg-pv-optimized/");
}

// chargepoint() returns its timestamps and schedule as JSON. An absent heatpump raises KeyError
// "'heatpump'", and a heatpump whose timestamps field is a number raises TypeError.
TEST(Endpoints, EachPlanIsReadOnlyByItsOwnReader) {
  const SgPvOptimizedResponse answer{Json::parse(
      R"({"chargepoint": {"uuid": 7, "timestamps": ["2024-05-01T13:45:00+00:00"], "schedule": [11]}})")};
  const auto plan = answer.chargepoint();
  EXPECT_EQ(plan.timestamps.dump(), R"(["2024-05-01T13:45:00+00:00"])");
  EXPECT_EQ(plan.schedule.dump(), "[11]");
  EXPECT_EQ(error_text([&] { answer.heatpump(); }), "'heatpump'");
  EXPECT_THROW(answer.heatpump(), KeyError);
  EXPECT_THROW(SgPvOptimizedResponse{Json::parse(R"({"heatpump": {"timestamps": 1, "schedule": []}})")}.heatpump(),
               TypeError);
}

// The watts keep their source order, with 06:00 before 05:00, and other keys such as message are
// ignored. A string value such as "5" is rejected with TypeError.
TEST(Endpoints, PvForecastReadsOnlyTheWattsInTheirOrder) {
  const auto forecast = PvForecast::from_json(Json::parse(
      R"({"result": {"watts": {"2024-05-01 06:00:00": 0, "2024-05-01 05:00:00": 12.5}}, "message": "anything"})"));
  ASSERT_EQ(forecast.result.watts.size(), 2u);
  EXPECT_EQ(forecast.result.watts[0].first, "2024-05-01 06:00:00");
  EXPECT_EQ(forecast.result.watts[1].second.repr(), "12.5");
  EXPECT_EQ(error_text([] { PvForecast::from_json(Json::parse(R"({"result": {"watt_hours": {}}})")); }), "'watts'");
  EXPECT_EQ(error_text([] { PvForecast::from_json(Json::parse(R"({"message": {}})")); }), "'result'");
  EXPECT_THROW(PvForecast::from_json(Json::parse(R"({"result": {"watts": {"t": "5"}}})")), TypeError);
}

}  // namespace
}  // namespace sorvex::optimizer
