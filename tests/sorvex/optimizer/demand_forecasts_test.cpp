// The demand forecasts and the whole refresh against the optimizer and PV forecast
// stand-ins.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "forecast_test_support.h"
#include "sorvex/py_format.h"

namespace sorvex::optimizer {
namespace {

using optimizer_standin::kFloorHeating;
using optimizer_standin::kSgPvOptimized;
using optimizer_standin::kStandardElectricLoadProfile;
using optimizer_standin::Reply;
using testing::ForecastHousehold;
using ::testing::HasSubstr;

// Fixture for the demand updates. It adds one helper that sets up a short forecast period with a
// configured electric demand.
class DemandForecasts : public ForecastHousehold {
 protected:
  // Starts a two-slot period at 10:00 on 2025-01-15, gives the electric demand config a uuid and
  // copies the forecast slots into it. The request then carries exactly the two timestamps 10:00
  // and 10:15.
  void start_two_slots() {
    start_period(DateTime::make(2025, 1, 15, 10, 0), 2);
    plenar().e_demand_conf.uuid = "ed-uuid";
    plenar().e_demand_conf.set_slots(plenar().slots_forecast());
  }
};

// The reply lists 10:15 before 10:00, yet e_demand comes out as [0.5, 1]. So values are taken in
// reply order, not sorted by timestamp, and the integer 1 is kept as an integer.
TEST_F(DemandForecasts, ElectricDemandRequestAndReplyOrder) {
  start_two_slots();
  optimizer_service.set_reply(kStandardElectricLoadProfile,
                              Reply::canned(R"({"2025-01-15T10:15:00+00:00": 0.5, "2025-01-15T10:00:00+00:00": 1})"));
  plenar().update_electric_demand();
  const auto sent = optimizer_requests(kStandardElectricLoadProfile);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"uuid": "ed-uuid", "priority": 1, "annual_demand": 5000, )"
            R"("timestamps": ["2025-01-15T10:00:00+00:00", "2025-01-15T10:15:00+00:00"], "forecast": []})");
  // In the order listed, each number of the kind it came as.
  EXPECT_EQ(py_json_dumps(Json(plenar().e_demand)), "[0.5, 1]");
}

// The second reply value "x" is not a number, so the TypeError names position 1, which counts from
// zero. The prior e_demand of [3] must survive, so nothing is half-written on failure.
TEST_F(DemandForecasts, ValueThatIsNoNumberNamesItsPosition) {
  start_two_slots();
  plenar().e_demand = {Number(3)};
  optimizer_service.set_reply(kStandardElectricLoadProfile, Reply::canned(R"({"a": 1, "b": "x"})"));
  try {
    plenar().update_electric_demand();
    ADD_FAILURE() << "no TypeError";
  } catch (const TypeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("position 1"));
  }
  EXPECT_EQ(plenar().e_demand, std::vector<Number>{Number(3)});
}

// A 500 reply raises AssertionError. The second call still produces a second recorded request, and
// e_demand then holds one value per slot, here 2.
TEST_F(DemandForecasts, FailedRequestIsSentAgainInTheSameSlot) {
  start_two_slots();
  optimizer_service.set_reply(kStandardElectricLoadProfile, Reply::with_status(500));
  EXPECT_THROW(plenar().update_electric_demand(), AssertionError);
  // The same body again: the failure was not remembered, the request goes out.
  optimizer_service.set_reply(kStandardElectricLoadProfile, Reply::from_request());
  plenar().update_electric_demand();
  EXPECT_EQ(optimizer_requests(kStandardElectricLoadProfile).size(), 2u);
  EXPECT_EQ(plenar().e_demand.size(), 2u);
}

// Without legacy_endpoint no floor-heating request is made and thermal_demand stays empty.
TEST_F(DemandForecasts, ThermalDemandOnlyInLegacyModeResampledOverThePeriod) {
  start_period(DateTime::make(2025, 1, 15, 10, 0));
  plenar().update_thermal_demand();
  EXPECT_TRUE(optimizer_requests(kFloorHeating).empty());
  EXPECT_TRUE(plenar().thermal_demand.empty());

  // In legacy mode the two reply values 0 and 1 are spread over the 96 slots of the period as a
  // straight line. For example, slot j=19 gets 19/95 = 0.2, and the last slot gets exactly 1.0.
  plenar().legacy_endpoint = true;
  optimizer_service.set_reply(kFloorHeating, Reply::canned(R"({"a": 0, "b": 1})"));
  plenar().update_thermal_demand();
  ASSERT_EQ(plenar().thermal_demand.size(), 96u);
  for (int j = 0; j < 96; ++j) {
    SCOPED_TRACE(j);
    EXPECT_DOUBLE_EQ(plenar().thermal_demand[j].to_double(), j / 95.0);
  }
  EXPECT_EQ(plenar().thermal_demand.back(), Number(1.0));

  // Clearing the heating conf and setting an area changes the request body. A single-value reply
  // then raises ValueError, and the earlier 96 values stay in place.
  optimizer_service.set_reply(kFloorHeating, Reply::canned(R"({"a": 4})"));
  plenar().set_heating_conf(std::nullopt);  // another body: not answered from memory
  plenar().floor_heating_conf.set_area(50);
  EXPECT_THROW(plenar().update_thermal_demand(), ValueError);
  EXPECT_EQ(plenar().thermal_demand.size(), 96u);
}

// Fixture for update_all, which runs the PV forecast, the demand and the optimization together.
class Refresh : public ForecastHousehold {};

// A first refresh with an answer fills opti_out, stores the floored clock time and sends one
// optimization request. The PV forecast and e_demand have 96 values each.
TEST_F(Refresh, LastOptimizedOnlyMovesWithAnAnswer) {
  start_period(DateTime::make(2025, 1, 15, 10, 0));
  plenar().set_photovoltaic_confs(demo_arrays());
  plenar().set_heating_conf(std::nullopt);
  plenar().update_all();
  ASSERT_TRUE(plenar().opti_out.has_value());
  EXPECT_EQ(plenar().last_optimized_ts, static_cast<std::int64_t>(std::floor(clock.time())));
  EXPECT_EQ(plenar().pv_conf.forecast.size(), 96u);
  EXPECT_EQ(plenar().e_demand.size(), 96u);
  EXPECT_EQ(optimizer_requests(kSgPvOptimized).size(), 1u);

  // The optimizer answers 500: the refresh ends, but the time of the last optimization stays.
  const std::int64_t before = plenar().last_optimized_ts;
  // The extra half second makes the floored time differ from a whole-second time, so an unchanged
  // timestamp shows it really stayed put.
  clock.advance(900.5);
  start_period(DateTime::make(2025, 1, 15, 10, 15));
  optimizer_service.set_reply(kSgPvOptimized, Reply::with_status(500));
  plenar().update_all();
  EXPECT_FALSE(plenar().opti_out.has_value());
  EXPECT_EQ(plenar().last_optimized_ts, before);
}

// With no period started, update_all raises RuntimeError before any request reaches the optimizer
// or the PV service.
TEST_F(Refresh, NeedsTheStartOfThePeriod) {
  try {
    plenar().update_all();
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Schedule start time must be set before generating timestamps.");
  }
  EXPECT_TRUE(optimizer_service.requests().empty());
  EXPECT_TRUE(pv_service.requests().empty());
}

}  // namespace
}  // namespace sorvex::optimizer
