#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sorvex/ems.h"
#include "sorvex/optimizer.h"
#include "support/ems_fixture.h"
#include "support/error_text.h"
#include "support/log_capture.h"

namespace sorvex::optimizer {
namespace {

using sorvex::testing::error_text;
using sorvex::testing::LogCapture;
using ::testing::HasSubstr;

class RequestPreparation : public sorvex::testing::EmsHousehold {
 protected:
  Plenar& plenar() { return ems().plenar(); }

  // The local time is `now`; the period starts at its full quarter hour.
  void period_at(const DateTime& now) {
    clock.set_time(now.timestamp());
    const DateTime start = helpers::round_time(now, 900, "down");
    ems()._set_new_period(start);
    ems()._set_slots(ems()._gen_slots(start));
    plenar().set_forecast_start(start);
    plenar().gen_slots();
  }
  void charging_with_end_time(const std::string& end_time) {
    Json section = *household().section("chargingConfigurations");
    section[0]["endTime"] = end_time;
    household().set_section("chargingConfigurations", section);
    ems().veltrano_config().update_charging_config();
    ems().use_cases = {"HemsUseCaseCharging"};
    plenar().veltrano_config = &ems().veltrano_config();
  }
  Json sent() { return plenar().opti_conf->get_json(); }
  static configurations::HeatingConfiguration heating(double max_electrical_power, double max_thermal_energy) {
    configurations::HeatingConfiguration config;
    config.maxElectricalPower = max_electrical_power;
    config.maxThermalEnergy = max_thermal_energy;
    return config;
  }
};

TEST_F(RequestPreparation, FillsTheFixedSeriesAndThePeakPowerWithPythonNumberKinds) {
  period_at(DateTime::make(2025, 1, 15, 10, 7));
  plenar().e_demand = {Number(0.25), Number(1)};
  plenar().thermal_demand = {Number(2)};
  struct Case {
    const char* name;
    Json arrays;
    const char* p_max;
  };
  const Case cases[] = {
      {"no PV arrays", Json::array(), "0.1"},
      {"two arrays", Json::parse(R"([{"kwPeak": 5.0}, {"kwPeak": 3.5, "pvThingId": "x"}])"), "8.6"},
      {"integer peaks", Json::parse(R"([{"kwPeak": 5}, {"kwPeak": 3}])"), "8.1"},
      {"summed in list order", Json::parse(R"([{"kwPeak": 1e16}, {"kwPeak": 1.0}, {"kwPeak": -1e16}])"), "0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plenar().set_photovoltaic_confs(c.arrays);
    plenar().prepare_confs();
    const Json body = sent();
    EXPECT_EQ(body["photovoltaic"]["p_max"].dump(), c.p_max);
    EXPECT_EQ(body["ntp"]["electric_power_in"].size(), 96u);
    EXPECT_EQ(body["ntp"]["electric_power_in"][95].dump(), "40");
    EXPECT_EQ(body["ntp"]["electric_power_out"][0].dump(), "40");
    EXPECT_EQ(body["ntp"]["price"][0].dump(), "20");
    EXPECT_EQ(body["heatpump"]["cop_forecast"][0].dump(), "3");
    EXPECT_EQ(body["electric_demand"]["forecast"].dump(), "[0.25,1]");
    EXPECT_EQ(body["heatpump"]["thermal_demand_forecast"].dump(), "[2]");
    for (const char* part : {"ntp", "photovoltaic", "electric_demand", "heatpump", "chargepoint"}) {
      EXPECT_EQ(body[part]["timestamps"][0], "2025-01-15T10:00:00+00:00") << part;
      EXPECT_EQ(body[part]["timestamps"][95], "2025-01-16T09:45:00+00:00") << part;
    }
  }
  const std::string first_id = plenar().opti_conf->uuid;
  plenar().prepare_confs();
  EXPECT_NE(plenar().opti_conf->uuid, first_id);  // a new request every time, same parts
  EXPECT_EQ(sent()["ntp"]["uuid"], plenar().ntp_conf.uuid);

  plenar().set_photovoltaic_confs(Json::parse(R"([{"kwPeak": 5.0}, {"pvThingId": "x"}])"));
  EXPECT_EQ(error_text([&] { plenar().prepare_confs(); }), "'kwPeak'");
  EXPECT_THROW(plenar().prepare_confs(), KeyError);
}

TEST_F(RequestPreparation, HeatPumpValuesBelowOneKeepTheLastValueWithAWarning) {
  period_at(DateTime::make(2025, 1, 15, 10, 7));
  struct Step {
    const char* name;
    std::optional<configurations::HeatingConfiguration> heating;
    const char* body;  // is_on, electric_power_max, soc, thermal_energy_max
    std::vector<std::string> warnings;
  };
  const Step steps[] = {
      {"new client, both 0: the defaults stay", heating(0.0, 0.0), "true 5 0.5 20",
       {"sorvex.optimizer WARNING WSORVEX0030 Max electrical power retrieved from nymea is 0 kW. Using default value "
        "5 kW instead.",
        "sorvex.optimizer WARNING WSORVEX0031 Max thermal energy retrieved from nymea is 0 kW. Using default value "
        "20 kW instead."}},
      {"configured values", heating(8.0, 12.5), "true 8.0 0.5 12.5", {}},
      {"negative: the last configured value stays", heating(-1.0, 0.0), "true 8.0 0.5 12.5",
       {"sorvex.optimizer WARNING WSORVEX0030 Max electrical power retrieved from nymea is 0 kW. Using default value "
        "8.0 kW instead.",
        "sorvex.optimizer WARNING WSORVEX0031 Max thermal energy retrieved from nymea is 0 kW. Using default value "
        "12.5 kW instead."}},
      {"no heating configuration: off, values kept", std::nullopt, "false 8.0 0.5 12.5", {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    plenar().set_heating_conf(step.heating);
    LogCapture logs;
    plenar().prepare_confs();
    const Json hp = sent()["heatpump"];
    EXPECT_EQ(hp["is_on"].dump() + " " + hp["electric_power_max"].dump() + " " + hp["soc"].dump() + " " +
                  hp["thermal_energy_max"].dump(),
              step.body);
    std::vector<std::string> warnings;
    for (const auto& line : logs.lines()) {
      if (line.find("WARNING") != std::string::npos) warnings.push_back(line);
    }
    EXPECT_EQ(warnings, step.warnings);
  }
}

TEST_F(RequestPreparation, ChargingDeadlineIsTheNextEndTimeWithTheSecondsOfNow) {
  struct Case {
    const char* end_time;
    const char* finished_until;
    bool warned;
  };
  const Case cases[] = {
      {"00:00:00", "2021-09-02T00:00:31+00:00", false},
      {"14:07:00", "2021-09-02T14:07:31+00:00", false},  // the same minute today is not later than now
      {"14:10:00", "2021-09-01T14:15:00+00:00", true},   // before the second slot: that slot instead
      {"14:15:59", "2021-09-01T14:15:31+00:00", false},  // equal to the second slot: kept
      {" 7:05:xx", "2021-09-02T07:05:31+00:00", false},  // the seconds part is not read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end_time);
    period_at(DateTime::make(2021, 9, 1, 14, 7, 31));
    ASSERT_EQ(plenar().slots_forecast()[1], "2021-09-01T14:15:00+00:00");
    charging_with_end_time(c.end_time);
    LogCapture logs;
    plenar().prepare_confs();
    EXPECT_EQ(sent()["chargepoint"]["finished_until"], c.finished_until);
    EXPECT_EQ(logs.contains("sorvex.optimizer WARNING WSORVEX0032 Chargepoint finished until time is before the "
                            "second forecast slot. Using the second forecast slot instead - so a schedule can be "
                            "generated."),
              c.warned);
  }
}

TEST_F(RequestPreparation, ChargePointValuesComeFromTheHubOnlyWhileChargingIsAUseCase) {
  period_at(DateTime::make(2021, 9, 1, 14, 7, 31));
  auto& hub = ems().veltrano_config();
  struct Step {
    const char* name;
    bool charging;
    double max_power, min_power, energy;
    const char* body;  // electric_power_max electric_power_min energy_needed finished_until
  };
  const Step steps[] = {
      {"nothing to charge: integer zeros", true, 0, 0, 0, "0 0 0 \"2021-09-02T00:00:31+00:00\""},
      {"energy needed gets 0.5 kWh more", true, 11.04, 4.14, 12, "11.04 4.14 12.5 \"2021-09-02T00:00:31+00:00\""},
      {"charging off: the last values stay", false, 3.0, 1.0, 7, "11.04 4.14 12.5 \"2021-09-02T00:00:31+00:00\""},
  };
  charging_with_end_time("00:00:00");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ems().use_cases = step.charging ? std::vector<std::string>{"HemsUseCaseCharging"} : std::vector<std::string>{};
    hub.cp_max_power = step.max_power;
    hub.cp_min_power = step.min_power;
    hub.charging_energy_needed = step.energy;
    plenar().prepare_confs();
    const Json cp = sent()["chargepoint"];
    EXPECT_EQ(cp["electric_power_max"].dump() + " " + cp["electric_power_min"].dump() + " " +
                  cp["energy_needed"].dump() + " " + cp["finished_until"].dump(),
              step.body);
    EXPECT_EQ(cp["timestamps"].size(), 96u);
  }
}

TEST_F(RequestPreparation, ABadChargingSetUpFailsBeforeANewRequestIsBuilt) {
  period_at(DateTime::make(2021, 9, 1, 14, 7, 31));
  plenar().prepare_confs();
  const std::string request_id = plenar().opti_conf->uuid;
  struct Case {
    const char* end_time;
    const char* error;
  };
  const Case cases[] = {
      {"07:30", "Charging end time '07:30' is not hour, minute and second separated by ':'"},
      {"07:30:00:00", "Charging end time '07:30:00:00' is not hour, minute and second separated by ':'"},
      {"7.5:00:00", "Charging end time '7.5:00:00': the hour '7.5' is not an integer"},
      {"07::00", "Charging end time '07::00': the minute '' is not an integer"},
      {"24:00:00", "Charging end time '24:00:00': hour must be in 0..23"},
      {"07:60:00", "Charging end time '07:60:00': minute must be in 0..59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end_time);
    charging_with_end_time(c.end_time);
    EXPECT_THAT(error_text([&] { plenar().prepare_confs(); }), HasSubstr(c.error));
    EXPECT_THROW(plenar().prepare_confs(), ValueError);
    EXPECT_EQ(plenar().opti_conf->uuid, request_id);
  }
  charging_with_end_time("07:00:00");
  plenar().veltrano_config = nullptr;
  EXPECT_EQ(error_text([&] { plenar().prepare_confs(); }), "");
  EXPECT_THROW(plenar().prepare_confs(), AssertionError);
  EXPECT_EQ(plenar().opti_conf->uuid, request_id);
}

}  // namespace
}  // namespace sorvex::optimizer
