#include "sorvex/optimizer.h"

#include <gtest/gtest.h>

#include "sorvex/ems.h"
#include "support/ems_fixture.h"
#include "support/error_text.h"
#include "support/log_capture.h"

namespace sorvex::optimizer {
namespace {

using sorvex::testing::error_text;
using sorvex::testing::LogCapture;

class PlenarTest : public sorvex::testing::EmsHousehold {
 protected:
  Plenar& plenar() { return ems().plenar(); }
  static DateTime local(int y, int mo, int d, int h, int mi) { return DateTime::make(y, mo, d, h, mi); }
  static configurations::HeatingConfiguration heating(std::string house_type, double area) {
    configurations::HeatingConfiguration config;
    config.houseType = std::move(house_type);
    config.floorHeatingArea = area;
    return config;
  }
};

TEST_F(PlenarTest, TheEmsBuildsItsClientWithItsArgumentsAndEmptyState) {
  Plenar& p = plenar();
  EXPECT_EQ(&p.ems_instance, &ems());
  EXPECT_EQ(p.base_url, "https://optimizer.test/");
  EXPECT_EQ(p.user, "opti-user");
  EXPECT_EQ(p.password, "opti-secret");
  EXPECT_EQ(p.slot_length, 900);
  EXPECT_FALSE(p.test_forecast);
  EXPECT_EQ(p.test_forecast_file, "test_forecast_file.csv");
  EXPECT_FALSE(p.opti_out.has_value());
  EXPECT_FALSE(p.legacy_endpoint);
  EXPECT_FALSE(p.schedule_start.has_value());
  EXPECT_TRUE(p.thermal_demand.empty());
  EXPECT_TRUE(p.e_demand.empty());
  EXPECT_TRUE(p.slots_forecast_dt.empty());
  EXPECT_TRUE(p.slots_history.empty());
  EXPECT_TRUE(p.slots_forecast_weather.empty());
  EXPECT_TRUE(p.slots_history_weather.empty());
  EXPECT_EQ(p.house.house_type, "Since1984");
  EXPECT_EQ(p.floor_heating_conf.house_type, "Since1984");
  EXPECT_EQ(p.floor_heating_conf.to_dict().dump(), R"({"house_type":"Since1984","area":100,"temperature_past":{},"temperature_forecast":{}})");
  EXPECT_TRUE(p.photovoltaic_confs.empty());
  EXPECT_TRUE(p.pv_conf.forecast.empty());
  EXPECT_TRUE(p.use_cached_pv_forecast);
  EXPECT_EQ(p.last_optimized_ts, 0);
  EXPECT_EQ(p.veltrano_config, nullptr);
  EXPECT_FALSE(p.heating_conf.has_value());
  EXPECT_FALSE(p.charging_conf.has_value());
  EXPECT_TRUE(p.dump_opti_data);
  EXPECT_FALSE(p._needs_pv_forecast());
}

TEST_F(PlenarTest, HeatingConfigurationSetsHouseTypeAndFloorArea) {
  struct Case {
    const char* name;
    std::optional<configurations::HeatingConfiguration> config;
    const char* house_type;
    const char* area;  // JSON text: integers and floats apart
    bool warned;
  };
  const Case cases[] = {
      {"prefix removed", heating("HouseTypeSince1984", 140.0), "Since1984", "140.0", false},
      {"no prefix: unchanged", heating("Passive", 80.0), "Passive", "80.0", false},
      {"not among the choices: not checked", heating("HouseTypeTent", 12.5), "Tent", "12.5", false},
      {"area 0 becomes 100", heating("HouseTypeBefore1949", 0.0), "Before1949", "100", true},
      {"no configuration: area 1, type kept", std::nullopt, "Before1949", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    plenar().set_heating_conf(c.config);
    EXPECT_EQ(plenar().heating_conf.has_value(), c.config.has_value());
    EXPECT_EQ(plenar().house.house_type, c.house_type);
    EXPECT_EQ(plenar().floor_heating_conf.house_type, c.house_type);
    EXPECT_EQ(plenar().floor_heating_conf.to_dict()["area"].dump(), c.area);
    EXPECT_EQ(logs.contains("WSORVEX0029"), c.warned);
    EXPECT_TRUE(logs.contains("sorvex.optimizer DEBUG - Heating config:"));
  }
}

TEST_F(PlenarTest, StoresTheChargingAndPvConfigurations) {
  LogCapture logs;
  plenar().set_charging_conf(ems().veltrano_config().charging_config());
  ASSERT_TRUE(plenar().charging_conf.has_value());
  EXPECT_EQ(plenar().charging_conf->endTime, "07:00:00");
  plenar().set_photovoltaic_confs(ems().veltrano_config().pv_configs());
  EXPECT_EQ(plenar().photovoltaic_confs.size(), 2u);
  EXPECT_TRUE(plenar()._needs_pv_forecast());
  EXPECT_TRUE(logs.contains("sorvex.optimizer DEBUG - Charging config:"));
  EXPECT_TRUE(logs.contains("sorvex.optimizer DEBUG - Photovoltaic configs:"));
  EXPECT_FALSE(logs.contains("opti-secret"));
  plenar().set_photovoltaic_confs(Json::array());
  EXPECT_FALSE(plenar()._needs_pv_forecast());
}

TEST_F(PlenarTest, SlotListsNeedAStart) {
  EXPECT_EQ(error_text([&] { plenar().gen_slots(); }), "Schedule start time must be set before generating timestamps.");
  EXPECT_EQ(error_text([&] { plenar().gen_slots_weather(); }),
            "Schedule start time must be set before generating timestamps.");
  EXPECT_THROW(plenar().gen_slots(), RuntimeError);
}

TEST_F(PlenarTest, TakesTheEmsSlotsAndTheWeatherHours) {
  const DateTime start = local(2025, 1, 15, 10, 0);
  ems()._set_new_period(start);
  ems()._set_slots(ems()._gen_slots(start));
  plenar().set_forecast_start(local(2025, 1, 15, 10, 7));
  plenar().gen_slots();
  plenar().gen_slots_weather();
  EXPECT_EQ(plenar().slots_forecast_dt, ems().slots);
  EXPECT_EQ(plenar().slots_history, ems().slots);
  ASSERT_EQ(plenar().slots_forecast_weather.size(), 24u);
  EXPECT_EQ(plenar().slots_forecast_weather.front(), start);
  EXPECT_EQ(plenar().slots_forecast_weather.back(), local(2025, 1, 16, 9, 0));
  ASSERT_EQ(plenar().slots_history_weather.size(), 24u);
  EXPECT_EQ(plenar().slots_history_weather.front(), local(2025, 1, 14, 10, 0));
}

TEST_F(PlenarTest, SlotTimesInWireFormKeepTheLocalWallClock) {
  struct Case {
    DateTime start;
    const char* first;
    const char* ninth;
  };
  const Case cases[] = {
      {local(2025, 1, 15, 0, 0), "2025-01-15T00:00:00+00:00", "2025-01-15T02:00:00+00:00"},
      {local(2021, 9, 1, 14, 15), "2021-09-01T14:15:00+00:00", "2021-09-01T16:15:00+00:00"},
      {local(2025, 3, 30, 0, 0), "2025-03-30T00:00:00+00:00", "2025-03-30T03:00:00+00:00"},  // spring forward
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ems()._set_new_period(c.start);
    ems()._set_slots(ems()._gen_slots(c.start));
    plenar().set_forecast_start(c.start);
    plenar().gen_slots();
    auto wire = plenar().slots_forecast();
    auto posix = plenar().slots_forecast_ts();
    ASSERT_EQ(wire.size(), 96u);
    ASSERT_EQ(posix.size(), 96u);
    EXPECT_EQ(wire[0], c.first);
    EXPECT_EQ(wire[8], c.ninth);
    EXPECT_DOUBLE_EQ(posix[0], c.start.timestamp());
    EXPECT_DOUBLE_EQ(posix[8] - posix[0], 8 * 900.0);
  }
}

TEST_F(PlenarTest, GenTimestampsCountsWholeIntervalsPerHour) {
  const DateTime start = local(2025, 1, 15, 10, 0);
  EXPECT_EQ(Plenar::gen_timestamps(start).size(), 24u);
  EXPECT_EQ(Plenar::gen_timestamps(start, 24, 15).size(), 96u);
  auto every_7 = Plenar::gen_timestamps(start, 24, 7);
  ASSERT_EQ(every_7.size(), 192u);
  EXPECT_EQ(every_7[1], local(2025, 1, 15, 10, 7));
  EXPECT_LT(every_7.back(), local(2025, 1, 16, 10, 0));
}

}  // namespace
}  // namespace sorvex::optimizer
