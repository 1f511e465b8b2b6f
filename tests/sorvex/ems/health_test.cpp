#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorvex/charging.h"
#include "sorvex/controllers/charge_point_controller.h"
#include "sorvex/ems.h"
#include "support/ems_fixture.h"
#include "support/log_capture.h"

namespace sorvex {
namespace {

using sorvex::testing::LogCapture;
using Json = nlohmann::ordered_json;

constexpr const char* kEms = "sorvex.ems ";

class EmsHealthTest : public sorvex::testing::EmsHousehold {
 protected:
  void SetUp() override {
    EmsHousehold::SetUp();
    ems().use_cases = {"HemsUseCasePv", "HemsUseCaseBattery"};
    household().set_power_logs(Json::array());
  }
  // Power log entries of the battery and the meter, `seconds_ago` before now on the fake clock.
  void set_power_logs(const std::vector<double>& battery, const std::vector<double>& meter,
                      const std::optional<std::string>& meter_id = std::nullopt) {
    Json entries = Json::array();
    // Older than the 150 s the check asks for: never counted.
    entries.push_back({{"thingId", ids().battery}, {"currentPower", -5000.0}, {"timestamp", clock.time() - 200}});
    for (std::size_t i = 0; i < battery.size(); ++i) {
      entries.push_back({{"thingId", ids().battery}, {"currentPower", battery[i]}, {"timestamp", clock.time() - 100 + 60.0 * i}});
    }
    for (std::size_t i = 0; i < meter.size(); ++i) {
      entries.push_back({{"thingId", meter_id.value_or(ids().grid_meter)}, {"currentPower", meter[i]},
                         {"timestamp", clock.time() - 100 + 60.0 * i}});
    }
    household().set_power_logs(entries);
  }
  // Replaces a section and re-reads the configuration, without the hub's receiver of
  // device changes (which would end the run): these tests look at the report only.
  void set_section(const std::string& key, Json value) {
    signals::device_added.disconnect({&ems(), "on_device_added__or_removed"});
    signals::device_removed.disconnect({&ems(), "on_device_added__or_removed"});
    household().set_section(key, std::move(value));
    ems().veltrano_config().update_all();
  }
  static std::vector<std::string> ems_lines(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
      if (line.rfind(kEms, 0) == 0 && line.find(" DEBUG ") == std::string::npos) out.push_back(line.substr(std::string(kEms).size()));
    }
    return out;
  }
};

// The first pass reports; the next report comes on the first pass more than 300 s later,
// counted on the monotonic clock.
TEST_F(EmsHealthTest, ReportsOnTheFirstPassThenEveryFiveMinutes) {
  LogCapture logs;
  const std::string report = "INFO - Mean Loop Duration: 0.00 seconds";
  auto reports = [&] {
    const auto lines = ems_lines(logs);
    return std::count(lines.begin(), lines.end(), report);
  };
  ems()._health_report();  // P
  EXPECT_EQ(reports(), 1);
  clock.advance(300.0);
  ems()._health_report();  // P + 300.0: not more than 300 s
  EXPECT_EQ(reports(), 1);
  clock.step_wall(-7200);  // a wall-clock step changes nothing
  ems()._health_report();
  EXPECT_EQ(reports(), 1);
  clock.advance(0.5);
  ems()._health_report();  // P + 300.5
  EXPECT_EQ(reports(), 2);
  clock.step_wall(86400);
  ems()._health_report();
  EXPECT_EQ(reports(), 2);
}

TEST_F(EmsHealthTest, WarnsAboutALongMeanLoopDuration) {
  struct Case {
    double mean;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {1.0, {"INFO - Mean Loop Duration: 1.00 seconds"}},
      {1.01, {"INFO - Mean Loop Duration: 1.01 seconds", "WARNING WSORVEX0017 Loop duration is high: 1.01 seconds"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mean);
    ems().loop_duration_monitor = helpers::MeanAggregator();
    ems().loop_duration_monitor.add(c.mean);
    ems().next_health_report_time = 0;
    LogCapture logs;
    ems()._health_report();
    auto lines = ems_lines(logs);
    lines.resize(std::min(lines.size(), c.lines.size()));
    EXPECT_EQ(lines, c.lines);
  }
}

// Means over the battery's and the meter's entries of the last 150 s; an error only when
// both lie strictly below -300 W.
TEST_F(EmsHealthTest, DischargeCheckComparesBothMeansWithTheLimit) {
  struct Case {
    const char* name;
    std::vector<double> battery;
    std::vector<double> meter;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"both below", {-400, -500}, {-320}, {"ERROR ESORVEX0017 Battery is discharging into the grid! Battery production "
                                            "in last 2 minutes: -450.0 W, NTP surplus: -320.0 W"}},
      {"meter at the limit", {-450}, {-300}, {}},
      {"battery covers the house", {-1200}, {50}, {}},
      {"no meter entries", {-450}, {}, {"WARNING WSORVEX0055 ntp powerlogs are empty"}},
      {"no battery entries", {}, {-450}, {"WARNING WSORVEX0054 Battery logs are empty"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_power_logs(c.battery, c.meter);
    LogCapture logs;
    ems().check_battery_grid_discharge();
    EXPECT_EQ(ems_lines(logs), c.lines);
  }
}

TEST_F(EmsHealthTest, OneIdForBatteryAndMeterCountsEveryEntryInBoth) {
  set_section("rootMeterThingId", ids().battery);
  set_power_logs({-400, -500}, {});
  LogCapture logs;
  ems().check_battery_grid_discharge();
  EXPECT_EQ(ems_lines(logs), (std::vector<std::string>{"ERROR ESORVEX0017 Battery is discharging into the grid! Battery "
                                                        "production in last 2 minutes: -450.0 W, NTP surplus: -450.0 W"}));
}

TEST_F(EmsHealthTest, WithoutARootMeterTheBatteryIsAskedForAlone) {
  set_section("rootMeterThingId", nullptr);
  set_power_logs({-450}, {-450});
  LogCapture logs;
  ems().check_battery_grid_discharge();
  EXPECT_EQ(ems_lines(logs), (std::vector<std::string>{"WARNING WSORVEX0055 ntp powerlogs are empty"}));
}

// A failed query ends only the check; without a battery nothing is asked.
TEST_F(EmsHealthTest, AFailedQueryEndsOnlyTheCheck) {
  household().inject_fault("Logging.GetLogEntries", nymea_standin::Fault{nymea_standin::FaultKind::Error});
  LogCapture logs;
  EXPECT_NO_THROW(ems()._health_report());
  const auto lines = ems_lines(logs);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO - Mean Loop Duration: 0.00 seconds");
  EXPECT_EQ(lines[1].rfind("ERROR ESORVEX0056 Battery discharge check skipped: the power logs could not be read: ", 0), 0u)
      << lines[1];

  // No battery configured: no query (the pending fault would be reported otherwise).
  Json batteries = *household().section("batteryConfigurations");
  batteries[0]["batteryThingId"] = "";
  set_section("batteryConfigurations", batteries);
  household().inject_fault("Logging.GetLogEntries", nymea_standin::Fault{nymea_standin::FaultKind::Error});
  logs.clear();
  ems().check_battery_grid_discharge();
  EXPECT_TRUE(ems_lines(logs).empty());
}

// With charging a use case the report needs the charge point and its controller, and
// tells a running session's figures before the loop duration.
TEST_F(EmsHealthTest, ChargingReportsTheRunningSessionOrEndsEarly) {
  ems().use_cases.push_back("HemsUseCaseCharging");
  set_power_logs({-100}, {100});
  update_devices();
  LogCapture logs;
  ems()._health_report();
  EXPECT_EQ(ems_lines(logs), (std::vector<std::string>{"INFO - No CPController found for the charge point. Returning None.",
                                                       "WARNING WSORVEX0085 No CP controller found."}));

  auto* cp_controller =
      ems().add_controller<controllers::CPController>(*ems().get_cp(), ems().veltrano_config().charging_config());
  ASSERT_NE(cp_controller, nullptr);
  cp_controller->charging_session = std::make_unique<charging::ChargingSession>(
      *ems().get_car(), *ems().get_cp(), "session", 10.0, "07:00:00", clock);
  struct Case {
    const char* name;
    bool start;
    bool finish;
    bool report;
  };
  const Case cases[] = {{"not started", false, false, false}, {"running", true, false, true}, {"finished", true, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.start) cp_controller->charging_session->start();
    if (c.finish) cp_controller->charging_session->finish();
    ems().next_health_report_time = 0;
    logs.clear();
    ems()._health_report();
    const auto lines = ems_lines(logs);
    const auto mean_line = std::find(lines.begin(), lines.end(), "INFO - Mean Loop Duration: 0.00 seconds");
    ASSERT_NE(mean_line, lines.end());
    const auto all = logs.lines();
    const auto report = std::find_if(all.begin(), all.end(), [](const std::string& l) {
      return l.find("Charging report:") != std::string::npos;
    });
    EXPECT_EQ(report != all.end(), c.report);
    if (c.report) {
      const auto mean = std::find_if(all.begin(), all.end(), [](const std::string& l) {
        return l.find("Mean Loop Duration") != std::string::npos;
      });
      EXPECT_LT(report - all.begin(), mean - all.begin());
    }
  }

  // No charge point: warning 16 is the only line of the report.
  Json charging = *household().section("chargingConfigurations");
  charging[0]["evChargerThingId"] = "";
  set_section("chargingConfigurations", charging);
  ems().next_health_report_time = 0;
  logs.clear();
  ems()._health_report();
  EXPECT_EQ(ems_lines(logs), (std::vector<std::string>{"WARNING WSORVEX0016 No charging point found."}));
}

}  // namespace
}  // namespace sorvex
