// Where the PV forecast comes from, its publication, and the optimizer service's forecast
// as the fallback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <functional>
#include <string>
#include <vector>

#include "forecast_test_support.h"
#include "sorvex/nymea_plugin_interface/sorvex_state.h"
#include "sorvex/py_format.h"
#include "sorvex/signals.h"
#include "support/fake_https_client.h"
#include "support/log_capture.h"

namespace sorvex::optimizer {
namespace {

using nymea_plugin_interface::Forecast;
using optimizer_standin::kExpectedPvPeak;
using sorvex::testing::FakeHttpsClient;
using sorvex::testing::LogCapture;
using testing::ForecastHousehold;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records every forecast published while it lives.
class PublishedForecasts {
 public:
  // Subscribes a recorder to the forecast-changed signal. Each emission's sender is cast to a
  // Forecast and appended. lifetime_ ties the subscription to this object, so recording stops when
  // the recorder leaves scope. std::any_cast throws std::bad_any_cast if a sender of another type
  // is ever published.
  PublishedForecasts() {
    signals::forecast_changed.connect(
        {this, "record"},
        [this](const std::any& sender, const std::any&) { records.push_back(std::any_cast<Forecast>(sender)); },
        lifetime_);
  }
  // The forecasts in publication order; the tests read its size to tell one publication from none.
  std::vector<Forecast> records;

 private:
  signals::Lifetime lifetime_;
};

class PvForecastSelection : public ForecastHousehold {};

// With no array configured, the update asks no service and publishes nothing, yet still stores 96
// zeros: one per 15-minute slot of the 24-hour period, since 24 × 4 = 96.
TEST_F(PvForecastSelection, NoArrayGivesZerosAndPublishesNothing) {
  PublishedForecasts published;
  start_period(DateTime::make(2025, 1, 15, 10, 0));
  plenar().set_photovoltaic_confs(Json::array());
  plenar().update_pv_forecast();
  EXPECT_EQ(plenar().pv_conf.forecast, std::vector<Number>(96, Number(0.0)));
  EXPECT_TRUE(published.records.empty());
  EXPECT_TRUE(pv_service.requests().empty());
}

// The first published pair is [the period start's timestamp, forecast[0]], so the publication
// pairs the stored forecast with the slot instants. When the public service answers, the optimizer
// service is never asked.
TEST_F(PvForecastSelection, PublicServiceForecastIsPublishedWithItsLabel) {
  PublishedForecasts published;
  start_period(DateTime::make(2025, 1, 15, 10, 0));
  plenar().set_photovoltaic_confs(demo_arrays());
  plenar().update_pv_forecast();
  ASSERT_EQ(published.records.size(), 1u);
  const Forecast& forecast = published.records[0];
  EXPECT_EQ(forecast.source, "PV forecast service");
  ASSERT_EQ(forecast.data.size(), 96u);
  EXPECT_EQ(forecast.data[0][0], DateTime::make(2025, 1, 15, 10, 0).timestamp());
  EXPECT_EQ(forecast.data[0][1], plenar().pv_conf.forecast[0].to_double());
  EXPECT_TRUE(optimizer_service.requests().empty());
}

// A 500 from the public service gives warning 34 with the failing URL, then warning 35, then one
// optimizer request for the one configured array. The optimizer's forecast is the only one
// published.
TEST_F(PvForecastSelection, FailedServiceFallsBackToTheOptimizer) {
  LogCapture logs;
  PublishedForecasts published;
  pv_service.set_reply(pv_forecast_standin::Reply::with_status(500));
  start_period(DateTime::make(2025, 1, 15, 10, 0));
  // Only the first demo array is configured, so each service gets exactly one request and the sent
  // body can be compared whole.
  plenar().set_photovoltaic_confs(Json::array({demo_arrays()[0]}));
  plenar().update_pv_forecast();

  EXPECT_TRUE(logs.contains("sorvex.optimizer WARNING WSORVEX0034 Fetching PV forecast from PV forecast service failed: "
                            "HttpStatusError: 500 Server Error: Internal Server Error for url: " +
                            pv_service.base_url() + "estimate/48.1/11.6/30.0/0/8.0"));
  EXPECT_TRUE(logs.contains("sorvex.optimizer WARNING WSORVEX0035 Using Veltrano fallback for PV forecast"));
  const auto sent = optimizer_requests(kExpectedPvPeak);
  ASSERT_EQ(sent.size(), 1u);
  // The slots' instants in UTC: 10:00 in Berlin in January is 09:00 UTC.
  EXPECT_EQ(sent[0].body, R"({"uuid": ")" + plenar().pv_forecast_conf->uuid +
                              R"(", "longitude": 11.6, "latitude": 48.1, "altitude": 500, "azimuth": 0, )"
                              R"("tilt": 30.0, "start": "2025-01-15T09:00:00+00:00", )"
                              R"("end": "2025-01-16T09:00:00+00:00", "freq": "00:15:00"})");
  // One publication only: the failed public attempt publishes nothing before the fallback.
  ASSERT_EQ(published.records.size(), 1u);
  EXPECT_EQ(published.records[0].source, "Veltrano");
  EXPECT_EQ(published.records[0].data.size(), 96u);
}

// A public service that does not answer ends at the client's deadline (here shorter than
// the service's own 8 s), named as a time-out, and the optimizer's forecast is taken.
TEST_F(PvForecastSelection, SilentServiceEndsAtTheDeadlineAndFallsBack) {
  // A real HTTPS client replaces the fixture's, so the outcome is decided by its 300 ms deadline
  // rather than by a scripted reply.
  HttpsSettings settings;
  settings.ca_file = dir.file("ca.pem");
  settings.deadline = std::chrono::milliseconds(300);
  plenar().https_client = std::make_shared<CurlHttpsClient>(settings);
  LogCapture logs;
  PublishedForecasts published;
  pv_service.set_reply(pv_forecast_standin::Reply::held());
  start_period(DateTime::make(2025, 1, 15, 10, 0));
  plenar().set_photovoltaic_confs(Json::array({demo_arrays()[0]}));
  plenar().update_pv_forecast();
  pv_service.release_held();

  // Only the text up to "timed out after" is matched, because the elapsed time that follows it
  // varies from run to run.
  EXPECT_TRUE(logs.contains("sorvex.optimizer WARNING WSORVEX0034 Fetching PV forecast from PV forecast service failed: "
                            "HttpsTimeout: HTTPS GET to " +
                            pv_service.base_url() + "estimate/48.1/11.6/30.0/0/8.0 failed: Operation timed out after"));
  ASSERT_EQ(published.records.size(), 1u);
  EXPECT_EQ(published.records[0].source, "Veltrano");
}

// Here the public service answers, but the household refuses the state write. The refusal counts
// as a failed fetch, so warning 34 and the optimizer path follow.
TEST_F(PvForecastSelection, RefusedPublicationFallsBackAndPublishesVeltrano) {
  LogCapture logs;
  // Installs a state handler, so that publishing the forecast becomes a SetSorvexState write to
  // the household that the injected error can refuse.
  ems().sorvex_state_handler = std::make_unique<nymea_plugin_interface::SorvexStateHandler>(ems().nycli(), clock);
  household().inject_fault("Hems.SetSorvexState", nymea_standin::Fault{nymea_standin::FaultKind::Error, 1});
  start_period(DateTime::make(2025, 1, 15, 10, 0));
  plenar().set_photovoltaic_confs(demo_arrays());
  plenar().update_pv_forecast();

  EXPECT_TRUE(logs.contains("WARNING WSORVEX0034 Fetching PV forecast from PV forecast service failed: "));
  EXPECT_TRUE(logs.contains("WARNING WSORVEX0035 Using Veltrano fallback for PV forecast"));
  // Two optimizer requests, because the optimizer is asked once per array and the demo arrays are
  // two.
  EXPECT_EQ(optimizer_requests(kExpectedPvPeak).size(), 2u);
  // The write log holds the fallback's record.
  std::vector<std::string> sources;
  // Only sorvexState writes count. The record may sit under a sorvexState member or be the value
  // itself. Its currentState is a JSON string, which is parsed again to reach forecast.source.
  for (const auto& write : writes()) {
    if (write.key != "sorvexState") continue;
    const Json& record = write.value.contains("sorvexState") ? write.value.at("sorvexState") : write.value;
    sources.push_back(Json::parse(record.at("currentState").get<std::string>()).at("forecast").at("source"));
  }
  // The refused public write is absent from the write log, so the fallback's record is the only
  // entry.
  EXPECT_THAT(sources, ElementsAre("Veltrano"));
}

// When both services answer 500, the update ends in AssertionError rather than publishing, and no
// forecast is recorded.
TEST_F(PvForecastSelection, BothSourcesFailing) {
  PublishedForecasts published;
  pv_service.set_reply(pv_forecast_standin::Reply::with_status(500));
  optimizer_service.set_reply(kExpectedPvPeak, optimizer_standin::Reply::with_status(500));
  start_period(DateTime::make(2025, 1, 15, 10, 0));
  plenar().set_photovoltaic_confs(demo_arrays());
  EXPECT_THROW(plenar().update_pv_forecast(), AssertionError);
  EXPECT_TRUE(published.records.empty());
}

// ---------------------------------------------------------------------------------------
// The optimizer service's forecast, with scripted answers.

class VeltranoPvForecast : public ForecastHousehold {
 protected:
  // Swaps in the fake client after the base setup. update_pv_forecast_veltra then consumes the
  // replies queued with fake->reply, one per array, in the order they were queued.
  void SetUp() override {
    ForecastHousehold::SetUp();
    plenar().https_client = fake;
  }
  // Builds an object with members t0, t1, … each holding the value parsed as JSON. For example,
  // answer_of(2, "0.1") gives {"t0": 0.1, "t1": 0.1}.
  static std::string answer_of(std::size_t count, const std::string& value) {
    Json out = Json::object();
    for (std::size_t i = 0; i < count; ++i) out["t" + std::to_string(i)] = Json::parse(value);
    return out.dump();
  }
  // An array as the configuration gives it; only kwPeak differs between the arrays the tests
  // build.
  static Json array(double kw_peak) {
    return {{"latitude", 48.14}, {"longitude", 11.58}, {"roofPitch", 30.0}, {"alignment", 180.0}, {"kwPeak", kw_peak}};
  }
  std::shared_ptr<FakeHttpsClient> fake = std::make_shared<FakeHttpsClient>();
};

// Each curve is multiplied by its array's kwPeak and the curves are added slot by slot, cut to the
// shortest. Traced: 0.1 × 5 = 0.5 in each of 96 slots; 0.1 × 5 + 0.5 × 2 = 1.5 over 95 slots.
TEST_F(VeltranoPvForecast, CurvesScaledByPeakPowerAndSummedToTheShortest) {
  start_period(DateTime::make(2025, 1, 15, 10, 0));
  {
    SCOPED_TRACE("one array");
    plenar().set_photovoltaic_confs(Json::array({array(5.0)}));
    fake->reply(200, answer_of(96, "0.1"));
    plenar().update_pv_forecast_veltra();
    EXPECT_EQ(plenar().pv_conf.forecast, std::vector<Number>(96, Number(0.5)));
  }
  {
    SCOPED_TRACE("96 and 95 values");
    plenar().set_photovoltaic_confs(Json::array({array(5.0), array(2.0)}));
    fake->reply(200, answer_of(96, "0.1")).reply(200, answer_of(95, "0.5"));
    plenar().update_pv_forecast_veltra();
    EXPECT_EQ(plenar().pv_conf.forecast, std::vector<Number>(95, Number(1.5)));
  }
  {
    SCOPED_TRACE("integers stay integers");
    plenar().set_photovoltaic_confs(Json::array({Json{{"latitude", 48}, {"longitude", 11}, {"roofPitch", 30},
                                                      {"alignment", 180}, {"kwPeak", 5}}}));
    // The values are taken in the answer's order, not by sorted key: b = 2 comes first. So 2 × 5 =
    // 10 and 1 × 5 = 5, and both stay integers because every input is an integer.
    fake->reply(200, R"({"b": 2, "a": 1})");
    plenar().update_pv_forecast_veltra();
    EXPECT_EQ(py_json_dumps(Json(plenar().pv_conf.forecast)), "[10, 5]");
    EXPECT_EQ(py_json_dumps(plenar().pv_forecast_conf->field_map().at("latitude")), "48");
  }
}

// With three arrays, a bad reply for the second ends the run. The third array is never requested,
// one ERROR line is logged, and the earlier forecast survives.
TEST_F(VeltranoPvForecast, FailingArrayEndsTheRunWithOneErrorLine) {
  start_period(DateTime::make(2025, 1, 15, 10, 0));
  // A sentinel forecast: if it is still there afterwards, no partial sum was stored.
  plenar().pv_conf.forecast = {Number(7.0)};
  plenar().set_photovoltaic_confs(Json::array({array(5.0), array(2.0), array(1.0)}));
  struct Case {
    const char* name;
    std::function<void(FakeHttpsClient&)> second;
  };
  const Case cases[] = {
      {"no answer", [](FakeHttpsClient& f) { f.reply(500, "{}", "Internal Server Error"); }},
      {"not an object", [](FakeHttpsClient& f) { f.reply(200, "[1, 2]"); }},
      {"not a number", [](FakeHttpsClient& f) { f.reply(200, R"({"a": "x"})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // Cleared per case, so the request count checks this case alone.
    fake->requests.clear();
    // The first reply is always valid, so each failure comes from the second array.
    fake->reply(200, answer_of(96, "0.1"));
    c.second(*fake);
    EXPECT_ANY_THROW(plenar().update_pv_forecast_veltra());
    EXPECT_EQ(fake->requests.size(), 2u);  // the third array is not asked
    const auto lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.find("ERROR") != std::string::npos &&
                                     line.ends_with("Failed to fetch PV forecast from Veltrano.");
                            }),
              1);
    EXPECT_EQ(plenar().pv_conf.forecast, std::vector<Number>{Number(7.0)});
  }
}

TEST_F(VeltranoPvForecast, RangeSpansTheRealDayAcrossTheClockChange) {
  // 2024-10-27 has 25 hours in Berlin: the 96 slots end at 23:00 local, 24 h after start.
  clock.set_time(DateTime::make(2024, 10, 27, 0, 5).timestamp());
  // Local midnight on this day is still summer time (UTC+2), so the start is 22:00 UTC the day
  // before.
  start_period(DateTime::make(2024, 10, 27, 0, 0));
  plenar().set_photovoltaic_confs(Json::array({array(5.0)}));
  fake->reply(200, answer_of(96, "0.1"));
  plenar().update_pv_forecast_veltra();
  EXPECT_EQ(plenar().pv_forecast_conf->start, "2024-10-26T22:00:00+00:00");
  EXPECT_EQ(plenar().pv_forecast_conf->end, "2024-10-27T22:00:00+00:00");
  EXPECT_EQ(plenar().pv_forecast_conf->freq, "00:15:00");
}

// get_utc_offset gives the offset in seconds at the clock's current time: 3600 at the fixture's
// winter time, 7200 on 1 July.
TEST_F(VeltranoPvForecast, UtcOffsetOfNow) {
  EXPECT_EQ(Plenar::get_utc_offset(clock), 3600);
  clock.set_time(DateTime::make(2025, 7, 1, 12, 0).timestamp());
  EXPECT_EQ(Plenar::get_utc_offset(clock), 7200);
}

}  // namespace
}  // namespace sorvex::optimizer
