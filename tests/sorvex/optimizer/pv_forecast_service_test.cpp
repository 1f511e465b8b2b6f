// The PV forecast from the public service: request paths, the file cache and the
// interpolation onto the slots, against the PV forecast stand-in over HTTPS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "forecast_test_support.h"
#include "optimizer_test_support.h"
#include "sorvex/py_format.h"
#include "support/hostile_json.h"
#include "support/log_capture.h"

namespace sorvex::optimizer {
namespace {

using pv_forecast_standin::Reply;
using sorvex::testing::LogCapture;
using testing::ForecastHousehold;
using testing::mode_of;
using testing::read_file;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class PublicPvForecast : public ForecastHousehold {
 protected:
  std::filesystem::path cache_file(int index) const {
    return dir.path() / ("pv_forecast_cached_" + std::to_string(index) + ".json");
  }
  std::size_t pv_requests() const { return pv_service.requests().size(); }
};

TEST_F(PublicPvForecast, RequestPathPerArray) {
  struct Case {
    const char* array;
    const char* path;
  };
  const Case cases[] = {
      {R"({"latitude": 48.14, "longitude": 11.58, "roofPitch": 30.0, "alignment": 180.0, "kwPeak": 8.0})",
       "estimate/48.1/11.6/30.0/0/8.0"},
      {R"({"latitude": 48.14, "longitude": 11.58, "roofPitch": 30.0, "alignment": 90, "kwPeak": 8.0})",
       "estimate/48.1/11.6/30.0/-90/8.0"},
      {R"({"latitude": 48.14, "longitude": 11.58, "roofPitch": 30.0, "alignment": 270.9, "kwPeak": 8.0})",
       "estimate/48.1/11.6/30.0/90/8.0"},
      // An exact tie goes to the even tenth; anything above it rounds up.
      {R"({"latitude": 49.25, "longitude": 11.58, "roofPitch": 30.0, "alignment": 180.0, "kwPeak": 8.0})",
       "estimate/49.2/11.6/30.0/0/8.0"},
      {R"({"latitude": 49.26, "longitude": 11.58, "roofPitch": 30.0, "alignment": 180.0, "kwPeak": 8.0})",
       "estimate/49.3/11.6/30.0/0/8.0"},
      // Numbers keep the kind the configuration gives them.
      {R"({"latitude": 48, "longitude": 11.58, "roofPitch": 30, "alignment": 180, "kwPeak": 5})",
       "estimate/48/11.6/30/0/5"},
  };
  start_period(DateTime::make(2025, 1, 15, 10, 0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.array);
    plenar().photovoltaic_confs = Json::array({Json::parse(c.array)});
    plenar().use_cached_pv_forecast = false;
    const std::size_t before = pv_requests();
    plenar().update_pv_forecast_foresol();
    const auto requests = pv_service.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().path, std::string("/pv/") + c.path);
    // The public service gets no credentials, although the optimizer's are set.
    EXPECT_EQ(requests.back().header("Authorization"), std::nullopt);
  }
}

TEST_F(PublicPvForecast, CacheTimeline) {
  LogCapture logs;
  plenar().set_photovoltaic_confs(demo_arrays());
  start_period(DateTime::make(2025, 1, 15, 10, 0));

  // No cache file yet -> warning 33, both arrays fetched, both files written for us alone.
  plenar().update_pv_forecast_foresol();
  EXPECT_TRUE(logs.contains("sorvex.optimizer WARNING WSORVEX0033 Failed to load cached PV forecast: "));
  EXPECT_EQ(pv_service.paths(),
            (std::vector<std::string>{"estimate/48.1/11.6/30.0/0/8.0", "estimate/48.1/11.6/15.0/60/5.0"}));
  EXPECT_EQ(mode_of(cache_file(0)), 0600u);
  EXPECT_EQ(mode_of(cache_file(1)), 0600u);
  EXPECT_THAT(read_file(cache_file(1)), EndsWith(R"(, "request": "estimate/48.1/11.6/15.0/60/5.0"})"));
  EXPECT_TRUE(plenar().use_cached_pv_forecast);
  ASSERT_EQ(plenar().pv_conf.forecast.size(), 96u);
  const auto fetched = plenar().pv_conf.forecast;

  // Slots inside the files' span -> the files answer, no request.
  logs.clear();
  start_period(DateTime::make(2025, 1, 15, 11, 0));
  plenar().update_pv_forecast_foresol();
  EXPECT_EQ(pv_requests(), 2u);
  EXPECT_FALSE(logs.contains("WSORVEX0033"));
  EXPECT_EQ(plenar().pv_conf.forecast.size(), 96u);
  EXPECT_EQ(plenar().pv_conf.forecast[3], fetched[7]);  // 11:45 both times

  // The second array's tilt changed -> its file answers another request: both fetched.
  plenar().photovoltaic_confs[1]["roofPitch"] = 20.0;
  plenar().update_pv_forecast_foresol();
  EXPECT_TRUE(logs.contains("Forecast out of date."));
  EXPECT_EQ(pv_requests(), 4u);
  EXPECT_EQ(pv_service.paths().back(), "estimate/48.1/11.6/20.0/60/5.0");

  // A period from midnight: the files' first time is the first slot, not before it.
  logs.clear();
  start_period(DateTime::make(2025, 1, 15, 0, 0));
  plenar().update_pv_forecast_foresol();
  EXPECT_TRUE(logs.contains("Forecast out of date."));
  EXPECT_EQ(pv_requests(), 6u);
}

TEST_F(PublicPvForecast, CacheFileThatIsNotOursIsNotRead) {
  plenar().set_photovoltaic_confs(Json::array({demo_arrays()[0]}));
  start_period(DateTime::make(2025, 1, 15, 10, 0));
  plenar().update_pv_forecast_foresol();
  ASSERT_EQ(pv_requests(), 1u);
  const std::string content = read_file(cache_file(0));

  {
    SCOPED_TRACE("a symbolic link to a valid file");
    const auto target = dir.path() / "elsewhere.json";
    std::filesystem::rename(cache_file(0), target);
    std::filesystem::create_symlink(target, cache_file(0));
    LogCapture logs;
    plenar().update_pv_forecast_foresol();
    EXPECT_TRUE(logs.contains("WARNING WSORVEX0033 Failed to load cached PV forecast: [Errno 40]"));
    EXPECT_EQ(pv_requests(), 2u);
    // The link was replaced, never followed.
    EXPECT_FALSE(std::filesystem::is_symlink(cache_file(0)));
    EXPECT_EQ(read_file(target), content);
  }
  {
    SCOPED_TRACE("another user's file");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    ASSERT_EQ(::chown(cache_file(0).c_str(), 12345, 12345), 0);
    LogCapture logs;
    plenar().update_pv_forecast_foresol();
    EXPECT_TRUE(logs.contains("belongs to another user"));
    EXPECT_TRUE(logs.contains("WARNING WSORVEX0033 Failed to load cached PV forecast: "));
    EXPECT_EQ(pv_requests(), 3u);
  }
}

// An answer that is not JSON, or beyond what a service's answer may hold, fails the update
// with its reason and leaves the file and the forecast as they were. The deep answer once
// ended the process (a recursive copy overflowed the stack), the wide one took it past a
// gigabyte, and spaces alone are held by the JSON reader until the next value.
TEST_F(PublicPvForecast, AnswerThatCannotBeUsedLeavesTheOldFileWhole) {
  plenar().set_photovoltaic_confs(Json::array({demo_arrays()[0]}));
  start_period(DateTime::make(2025, 1, 15, 10, 0));
  plenar().update_pv_forecast_foresol();
  const std::string content = read_file(cache_file(0));
  const auto forecast = plenar().pv_conf.forecast;

  struct Case {
    const char* name;
    Reply reply;
    std::string reason;
  };
  const Case cases[] = {
      {"not JSON", Reply::non_json(), "not valid JSON (error at byte 1)"},
      {"100000 nested arrays", Reply::canned(sorvex::testing::nested(100'000)), "nested deeper than 64 levels"},
      {"5 million empty arrays", Reply::canned(sorvex::testing::array_of(5'000'000)), "more than 100000 values"},
      {"a text of 2 MiB",
       Reply::canned(R"({"result": {"watts": {}}, "message": )" + sorvex::testing::long_text(2 << 20) + "}"),
       "more than 1048576 bytes of strings, keys, numbers and whitespace"},
      {"15 MiB of spaces", Reply::canned("[" + std::string(15 << 20, ' ') + "]"),
       "more than 1048576 bytes of strings, keys, numbers and whitespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pv_service.set_reply(c.reply);
    plenar().use_cached_pv_forecast = false;
    try {
      plenar().update_pv_forecast_foresol();
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), StartsWith("The answer of " + pv_service.base_url()));
      EXPECT_THAT(e.what(), HasSubstr(" cannot be used: " + c.reason));
    }
    EXPECT_EQ(read_file(cache_file(0)), content);
    EXPECT_FALSE(plenar().use_cached_pv_forecast);
    EXPECT_EQ(plenar().pv_conf.forecast, forecast);
  }

  // An error status raises the same way.
  pv_service.set_reply(Reply::with_status(503));
  EXPECT_THROW(plenar().update_pv_forecast_foresol(), HttpStatusError);
}

TEST_F(PublicPvForecast, InterpolationReachesFourHoursBeyondTheReply) {
  LogCapture logs;
  pv_service.set_reply(Reply::canned(
      R"({"result": {"watts": {"2025-01-15 14:00:00": 1000, "2025-01-15 15:00:00": 2000}}, "message": {}})"));
  plenar().set_photovoltaic_confs(Json::array({demo_arrays()[0]}));
  plenar().use_cached_pv_forecast = false;

  // 10:00 lies exactly 14400 s before the first time, 19:00 as far after the last.
  start_period_with({DateTime::make(2025, 1, 15, 10, 0), DateTime::make(2025, 1, 15, 14, 30),
                     DateTime::make(2025, 1, 15, 15, 0), DateTime::make(2025, 1, 15, 19, 0)});
  plenar().update_pv_forecast_foresol();
  EXPECT_THAT(plenar().pv_conf.forecast, ElementsAre(Number(1.0), Number(1.5), Number(2.0), Number(2.0)));
  const double first = DateTime::make(2025, 1, 15, 14, 0).timestamp();
  const double last = DateTime::make(2025, 1, 15, 15, 0).timestamp();
  EXPECT_EQ(plenar().timestamps_solar_forecast, (std::vector<double>{first, last, first - 14400, last + 14400}));
  EXPECT_EQ(plenar().values_solar_forecast, (std::vector<double>{1.0, 2.0, 1.0, 2.0}));

  // One second earlier lies outside: the error line, the error, the forecast kept.
  start_period_with({DateTime::make(2025, 1, 15, 9, 59, 59), DateTime::make(2025, 1, 15, 14, 30)});
  EXPECT_THROW(plenar().update_pv_forecast_foresol(), ValueError);
  EXPECT_TRUE(logs.contains(
      "A value (1736931599.0) in x_new is below the interpolation range's minimum value "
      "(1736931600.0).: Failed to fetch pv forecast from PV forecast service."));
  EXPECT_EQ(plenar().pv_conf.forecast.size(), 4u);
}

TEST_F(PublicPvForecast, EmptyWattsFailsTheUpdate) {
  LogCapture logs;
  pv_service.set_reply(Reply::empty_watts());
  plenar().set_photovoltaic_confs(Json::array({demo_arrays()[0]}));
  plenar().use_cached_pv_forecast = false;
  start_period(DateTime::make(2025, 1, 15, 10, 0));
  EXPECT_THROW(plenar().update_pv_forecast_foresol(), ValueError);
  EXPECT_TRUE(logs.contains("Failed to fetch pv forecast from PV forecast service."));
  EXPECT_TRUE(plenar().pv_conf.forecast.empty());
}

TEST_F(PublicPvForecast, MergeSumsPerTimeOfTheFirstForecast) {
  const Json first = Json::parse(
      R"({"result": {"watts": {"2025-01-15 12:00:00": 100, "2025-01-15 13:00:00": 200}, "x": 1}, "message": {"a": 1}})");
  const Json second = Json::parse(
      R"({"result": {"watts": {"2025-01-15 13:00:00": 5, "2025-01-15 14:00:00": 7}}, "message": {}})");
  const Json merged = plenar().merge_pv_forecasts({first, second});
  EXPECT_EQ(py_json_dumps(merged),
            R"({"result": {"watts": {"2025-01-15 12:00:00": 100, "2025-01-15 13:00:00": 205}, "x": 1}, )"
            R"("message": {"a": 1}})");
  EXPECT_THROW(plenar().merge_pv_forecasts({}), ValueError);
}

// On the day the clock falls back, 02:00 to 02:45 come twice: each of the eight slots is
// computed for its own instant, the one it is published for, not both for the first pass.
TEST_F(PublicPvForecast, RepeatedAutumnSlotsAreComputedForTheirOwnInstants) {
  clock.set_time(DateTime::make(2024, 10, 27, 0, 5).timestamp());
  start_period(DateTime::make(2024, 10, 27, 0, 0));
  plenar().set_photovoltaic_confs(Json::array({Json::parse(
      R"({"latitude": 48.1, "longitude": 11.6, "roofPitch": 30, "alignment": 180, "kwPeak": 5})")}));
  plenar().use_cached_pv_forecast = false;
  // 1 kW at 01:00 summer time (23:00 UTC) rising by 1 kW per real hour to 5 kW at 04:00
  // winter time (03:00 UTC), then flat.
  pv_service.set_reply(Reply::canned(R"({"result": {"watts": {"2024-10-27 01:00:00": 1000, )"
                                     R"("2024-10-27 04:00:00": 5000, "2024-10-27 20:00:00": 5000}}, )"
                                     R"("message": {"code": 0}})"));
  plenar().update_pv_forecast_foresol();

  const std::vector<double> instants = plenar().slots_forecast_ts();
  const auto& forecast = plenar().pv_conf.forecast;
  ASSERT_EQ(forecast.size(), 96u);
  const double first = DateTime::make(2024, 10, 27, 1, 0).timestamp();
  for (std::size_t i = 0; i < forecast.size(); ++i) {
    SCOPED_TRACE(i);
    const double expected = std::clamp(1.0 + (instants[i] - first) / 3600.0, 1.0, 5.0);
    EXPECT_NEAR(forecast[i].to_double(), expected, 1e-9);
  }
  // The labels repeat; the values do not.
  const auto labels = plenar().slots_forecast();
  EXPECT_EQ(labels[8], "2024-10-27T02:00:00+00:00");
  EXPECT_EQ(labels[12], "2024-10-27T02:00:00+00:00");
  EXPECT_NEAR(forecast[8].to_double(), 2.0, 1e-9);
  EXPECT_NEAR(forecast[12].to_double(), 3.0, 1e-9);
}

}  // namespace
}  // namespace sorvex::optimizer
