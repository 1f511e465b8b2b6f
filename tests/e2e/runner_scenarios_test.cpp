// The runner on the stand-in household with its power model: whole runs, in process, on
// fake time. The meter answers the set-points the controllers write.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sorvex/ems/hub_test_support.h"
#include "support/daemon_harness.h"
#include "support/log_capture.h"

namespace sorvex::testing {
namespace {

using Json = nlohmann::ordered_json;
using sorvex::testing::LogCapture;

double meter_power(DaemonHarness& d) { return d.household().state_value(d.ids().grid_meter, "currentPower").get<double>(); }

// Surplus settings that let a minute of passes show the distribution at work.
void fast_surplus(nymea_standin::Household& household) {
  household.set_section("devConfigPvSurplus", Json{{"filterTimeConstant", 10}, {"postSwitchTimeout", 5},
                                                   {"pidKp", 0.05}, {"pidKi", 0.0}, {"pidKd", 0.0},
                                                   {"pidSetpoint", 0.0}});
}

// The things switched on ("power" true), in the order of their first switch-on.
std::vector<std::string> switched_on(const nymea_standin::Household& household) {
  std::vector<std::string> out;
  for (const auto& action : household.actions()) {
    if (action.state_name != "power" || action.value != Json(true)) continue;
    if (std::find(out.begin(), out.end(), action.thing_id) == out.end()) out.push_back(action.thing_id);
  }
  return out;
}

// The sun shines, the battery is full: the export at the meter is taken up by the
// consumers, and the priority list decides which one is switched on first.
TEST(RunnerScenarios, PvSurplusIsTakenUpInTheListsOrder) {
  for (const bool switch_first : {true, false}) {
    SCOPED_TRACE(switch_first ? "switch first" : "charge point first");
    DaemonHarness daemon;
    auto& household = daemon.household();
    const auto& ids = daemon.ids();
    fast_surplus(household);
    household.set_state(ids.battery, "batteryLevel", 100);
    const std::vector<std::string> order = switch_first ? std::vector<std::string>{ids.switch_, ids.charge_point}
                                                        : std::vector<std::string>{ids.charge_point, ids.switch_};
    set_pv_surplus_priolist(household, {order[0], order[1], ids.heat_pump, ids.heating_rod});
    double export_at_start = 0;
    daemon.after_each_sleep([&](double) {
      if (export_at_start == 0) export_at_start = meter_power(daemon);
    });

    daemon.run_for(60);

    ASSERT_LT(export_at_start, -4000);
    EXPECT_GT(meter_power(daemon), export_at_start + 3000) << "the export was not taken up";
    const auto on = switched_on(household);
    ASSERT_FALSE(on.empty());
    EXPECT_EQ(on.front(), order[0]);
  }
}

// At night the grid operator limits consumption: the import falls to the limit within
// 20 passes and stays there; when the limit ends and the sun is back, the consumers take
// more than the limit again.
TEST(RunnerScenarios, AConsumptionLimitHoldsTheImportAndIsReleased) {
  DaemonHarness daemon;
  auto& household = daemon.household();
  const auto& ids = daemon.ids();
  fast_surplus(household);
  household.set_state(ids.battery, "batteryLevel", 0);  // nothing to discharge
  constexpr double kLpcValue = 4200;
  double limit_from = 0;
  daemon.at(30, [&] {
    household.set_model_input("pv1", {{"availablePower", 0}});
    household.set_model_input("pv2", {{"availablePower", 0}});
    household.set_state(ids.grid_support, "lpcValue", kLpcValue);
    household.set_state(ids.grid_support, "isLpcActive", true);
    limit_from = daemon.elapsed();
  });
  daemon.at(60, [&] {
    household.set_state(ids.grid_support, "isLpcActive", false);
    household.set_model_input("pv1", {{"availablePower", 4200}});
    household.set_model_input("pv2", {{"availablePower", 2100}});
  });
  int passes_under_limit = 0;
  double peak_import_held = 0;  // after the first 20 passes of the limit
  double consumers_after = 0;
  daemon.after_each_sleep([&](double t) {
    if (limit_from == 0 || t <= limit_from) return;
    const int pass = static_cast<int>((t - limit_from) / 0.5 + 0.5);
    if (t < 60) {
      ++passes_under_limit;
      if (pass >= 20) peak_import_held = std::max(peak_import_held, meter_power(daemon));
    } else {
      consumers_after = std::max(consumers_after, household.model_balance()["consumers"].get<double>());
    }
  });
  daemon.run_for(90);

  ASSERT_GE(passes_under_limit, 40);
  EXPECT_GT(peak_import_held, 0) << "the household should still draw from the grid";
  EXPECT_LE(peak_import_held, kLpcValue);
  EXPECT_GT(consumers_after, kLpcValue) << "the limit was not released";
}

// A second switch appears in nymea and in the switch configuration while the daemon runs:
// the run ends, and the next run builds and controls the new switch.
TEST(RunnerScenarios, ADeviceAddedToASectionRestartsTheRunWhichControlsIt) {
  DaemonHarness daemon;
  auto& household = daemon.household();
  const auto& ids = daemon.ids();
  const std::string new_switch = "e5e5e5e5-0000-4000-8000-0000000000e5";
  daemon.at(5, [&] {
    add_switch(household, ids.switch_, new_switch);
    household.clear_logs();
  });
  LogCapture logs;
  daemon.run_for(15);

  EXPECT_TRUE(logs.contains("Device added or removed. Sorvex will shut down and restart to reinitialize EMS."));
  EXPECT_EQ(logs.count("sorvex INFO - Use cases:"), 2u);
  // The new run writes the default list with the new switch's controller in it.
  const auto lists = ems_config_writes(household);
  ASSERT_FALSE(lists.empty());
  EXPECT_THAT(entries(lists.back().at("defaultPvSurplusPriolist")), ::testing::Contains(new_switch));
}

// nymea goes away for 20 s and comes back on its port: the run ends, the next one waits
// for the connection, retrying every 5 s, and runs again; the process never ends.
TEST(RunnerScenarios, NymeaStoppedAndRestartedGivesANewRun) {
  DaemonHarness daemon;
  double stopped_at = 0;
  daemon.at(5, [&] {
    daemon.stop_nymea();
    stopped_at = daemon.elapsed();
  });
  daemon.at(25, [&] {
    daemon.household().clear_logs();
    daemon.start_nymea();
  });
  LogCapture logs;
  daemon.run_for(35);

  EXPECT_GE(logs.count("Trying to reconnect to nymea..."), 1u);
  // Retries every 5 s while nymea is away: about four of them in 20 s.
  EXPECT_GE(logs.count("ESORVEX0006"), 3u);
  EXPECT_LE(logs.count("ESORVEX0006"), 5u);
  EXPECT_EQ(logs.count("sorvex INFO - Use cases:"), 2u);
  EXPECT_GT(stopped_at, 0);
  // The new run works: it writes to the household again.
  EXPECT_FALSE(daemon.household().writes().empty());
}

// A device added while the runner waits for use cases: the EMS of the wait cleans up
// and a new run starts, which waits again until PV is switched on and then runs.
TEST(RunnerScenarios, ADeviceAddedDuringTheUseCaseWaitStartsANewRun) {
  DaemonHarness daemon;
  auto& household = daemon.household();
  household.set_section("availableUseCases", Json::array({"HemsUseCaseHeating"}));
  daemon.at(1, [&] {
    add_heat_pump(household, daemon.ids().heat_pump, "d4d4d4d4-0000-4000-8000-0000000000d4", false);
  });
  daemon.at(3, [&] { household.set_section("availableUseCases", Json::array({"HemsUseCaseHeating", "HemsUseCasePv"})); });
  LogCapture logs;
  daemon.run_for(6);

  const auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "sorvex INFO - Use cases: ['HemsUseCaseHeating']"), 2);
  EXPECT_TRUE(logs.contains("sorvex.ems DEBUG - State: OperatingState.RUNNING"));
}

// The battery's entry points at a thing nymea does not list, at night under a consumption
// limit: the run goes on without the battery, the limit holds at the meter and the ERROR
// names the id once. The installer corrects the entry: the next run controls the battery,
// and the process never ended.
TEST(RunnerScenarios, AnUnknownBatteryIdNoLongerEndsTheProcessAndTheLimitHolds) {
  DaemonHarness daemon;
  auto& household = daemon.household();
  const auto& ids = daemon.ids();
  fast_surplus(household);
  const Json original = household.section("batteryConfigurations").value();
  Json wrong = original;
  const std::string unknown = "{0000aaaa-0000-4000-8000-00000000beef}";
  wrong[0]["batteryThingId"] = unknown;
  household.set_section("batteryConfigurations", wrong);
  household.set_state(ids.battery, "batteryLevel", 0);  // nothing to discharge
  constexpr double kLpcValue = 4200;
  household.set_model_input("pv1", {{"availablePower", 0}});
  household.set_model_input("pv2", {{"availablePower", 0}});
  household.set_state(ids.grid_support, "lpcValue", kLpcValue);
  household.set_state(ids.grid_support, "isLpcActive", true);
  double peak_import_held = 0;
  daemon.after_each_sleep([&](double t) {
    if (t >= 12 && t < 30) peak_import_held = std::max(peak_import_held, meter_power(daemon));
  });
  daemon.at(30, [&] { household.set_section("batteryConfigurations", original); });
  LogCapture logs;
  daemon.run_for(40);

  EXPECT_EQ(logs.count("sorvex ERROR ESORVEX0140 batteryConfigurations batteryThingId: nymea lists no thing '" +
                       unknown + "'; the entry is left out of this run."),
            1u);
  EXPECT_GT(peak_import_held, 0) << "the household should still draw from the grid";
  EXPECT_LE(peak_import_held, kLpcValue);
  EXPECT_EQ(logs.count("sorvex INFO - Use cases:"), 2u) << "the corrected entry gives a new run";
  EXPECT_EQ(logs.count("sorvex DEBUG - Found battery. Adding controller."), 1u);
}

// A thing that nymea did not list when the run was built comes back: the run ends and the
// next one controls it.
TEST(RunnerScenarios, AThingNymeaListsAgainGivesANewRunWhichControlsIt) {
  DaemonHarness daemon;
  auto& household = daemon.household();
  const std::string rod = daemon.ids().heating_rod;
  const Json record = household.things(rod).at(0);
  ASSERT_TRUE(household.remove_thing(rod));
  daemon.at(5, [&] { household.add_thing(record); });
  LogCapture logs;
  daemon.run_for(10);

  EXPECT_TRUE(logs.contains("sorvex ERROR ESORVEX0140 heatingRodConfigurations heatingRodThingId: nymea lists no thing"));
  EXPECT_TRUE(logs.contains("nymea lists the thing " + rod + " again, which this run left out. Reinitializing..."));
  EXPECT_EQ(logs.count("sorvex INFO - Use cases:"), 2u);
  EXPECT_EQ(logs.count("sorvex DEBUG - Adding heating rod controller."), 1u);
}

// A thing deleted while the daemon runs ends that run; the next run leaves it out and
// controls the rest of the household.
TEST(RunnerScenarios, AThingDeletedDuringARunIsLeftOutOfTheNextRun) {
  DaemonHarness daemon;
  auto& household = daemon.household();
  const std::string rod = daemon.ids().heating_rod;
  daemon.at(3, [&] { household.remove_thing(rod); });
  LogCapture logs;
  daemon.run_for(7);

  EXPECT_EQ(logs.count("sorvex INFO - Use cases:"), 2u);
  EXPECT_EQ(logs.count("ESORVEX0140 heatingRodConfigurations heatingRodThingId"), 1u);
  EXPECT_EQ(logs.count("sorvex DEBUG - Adding heating rod controller."), 1u) << "only the first run has the rod";
  EXPECT_GE(logs.count("sorvex.ems DEBUG - State: OperatingState.RUNNING"), 2u);
}

// One bad answer of nymea while the run is built ends that build like a lost link: the
// ERROR names the method and the reason, and the next build runs. The process goes on.
TEST(RunnerScenarios, ABadReplyDuringTheBuildGivesANewRunInsteadOfEndingTheProcess) {
  struct Case {
    std::string method;
    nymea_standin::FaultKind kind;
    std::string reason;
    // The thing classes are read while the hub connects, whose own retry (ERROR 7, 5 s)
    // comes first; the later reads end the build (ERROR 66, 1 s).
    std::string code;
  };
  const std::vector<Case> cases = {
      {"Integrations.GetThingClasses", nymea_standin::FaultKind::Malformed,
       "Malformed reply from nymea to Integrations.GetThingClasses", "ESORVEX0007"},
      {"Integrations.GetThings", nymea_standin::FaultKind::Error, "nymea answered Integrations.GetThings with an error",
       "ESORVEX0066"},
      {"Integrations.GetThings", nymea_standin::FaultKind::MissingKey,
       "Reply from nymea to Integrations.GetThings lacks the key", "ESORVEX0066"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    DaemonHarness daemon;
    daemon.household().inject_fault(c.method, {.kind = c.kind, .count = 1});
    LogCapture logs;
    daemon.run_for(8);

    EXPECT_TRUE(logs.contains(c.reason)) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(logs.count(c.code), 1u);
    EXPECT_TRUE(logs.contains("sorvex.ems DEBUG - State: OperatingState.RUNNING"));
  }
}

// Stops at the sleep of length `sleeps.back()` that follows, in this order, sleeps of the
// other lengths, all from `from` s of fake time on.
std::function<bool(double)> stop_after_sleeps(DaemonHarness& daemon, double from, std::vector<double> sleeps) {
  return [&daemon, from, sleeps, next = std::size_t{0}](double seconds) mutable {
    if (daemon.elapsed() < from || seconds != sleeps[next]) return false;
    return ++next == sleeps.size();
  };
}

// A stop used to hand the household back only when it came during a pass; during a
// clean-up, a pause or a rebuild it ended at once and left the state record at RUNNING or
// BUSY. Once a hub connected to nymea, a stop at any moment hands back what the run of the
// moment holds and writes SHUTDOWN, then ends as main ends it; before, it ends at once.
TEST(RunnerScenarios, AStopAtAnyMomentAfterTheFirstConnectionHandsBackAndWritesShutdown) {
  const std::vector<std::string> fewer_use_cases = {"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseHeating",
                                                    "HemsUseCaseHeatingRod", "HemsUseCaseCharging",
                                                    "HemsUseCaseDynamicEPricing"};
  // At 2 s the run ends by a change of the use cases; a fault of `kind` hits the next call
  // of `method` after the run's clean-up began (its 0.1-s sleep), that is in the rebuild.
  auto end_the_run = [](DaemonHarness& d, std::vector<std::string> use_cases, std::string method = "",
                         nymea_standin::FaultKind kind = nymea_standin::FaultKind::Error) {
    d.at(2, [&d, use_cases] { d.household().set_section("availableUseCases", Json(use_cases)); });
    if (method.empty()) return;
    d.after_each_sleep([&d, method, kind, injected = false](double) mutable {
      if (injected || d.sleeps().back() != 0.1) return;
      d.household().inject_fault(method, {.kind = kind, .count = 1});
      injected = true;
    });
  };
  struct Case {
    std::string window;
    std::function<void(DaemonHarness&)> setup;
    double from;                 // s of fake time after which the sleeps count
    std::vector<double> sleeps;  // the stop comes at the last of these sleeps
    std::string window_line;     // a line that shows the window was reached
    bool held;                   // the run held the devices (till its clean-up): they end released once
    int record;                  // the last state record's operating state; -1: none written
    std::string error;           // the stop's ERROR; "": none
    std::function<void(DaemonHarness&)> at_stop = nullptr;
  };
  const std::vector<Case> cases = {
      {"the pause of a pass after a failed refresh",
       [](DaemonHarness& d) {
         d.at(2, [&d] { d.household().inject_fault("Integrations.GetStateValues", {.count = 1}); });
       },
       2, {1}, "sorvex.ems DEBUG - State: OperatingState.RUNNING", true, 11, ""},
      {"the wait of a clean-up cut short by a device change in a pass",
       [](DaemonHarness& d) {
         d.at(2, [&d] { add_switch(d.household(), d.ids().switch_, "e5e5e5e5-0000-4000-8000-0000000000e5"); });
       },
       2, {0.1}, "Devices added or removed. Triggering rescheduling.", true, 11, ""},
      {"the wait of the clean-up after a run", [&](DaemonHarness& d) { end_the_run(d, fewer_use_cases); }, 2, {0.1},
       "sorvex.ems INFO - Use cases changed. Reinitializing...", true, 11, ""},
      {"the pause after a failed build",
       [&](DaemonHarness& d) { end_the_run(d, fewer_use_cases, "Integrations.GetThings"); }, 2, {0.1, 1},
       "sorvex INFO - Use cases: ['HemsUseCasePv', 'HemsUseCaseBattery', 'HemsUseCaseHeating', "
       "'HemsUseCaseHeatingRod', 'HemsUseCaseCharging', 'HemsUseCaseDynamicEPricing']",
       true, 11, ""},
      {"the use-case wait of a rebuild", [&](DaemonHarness& d) { end_the_run(d, {"HemsUseCaseHeating"}); }, 2,
       {0.1, 0.5}, "Waiting for available Use cases...", true, 11, ""},
      {"a rebuild's new connection whose first read failed",
       [&](DaemonHarness& d) {
         end_the_run(d, fewer_use_cases, "Integrations.GetThingClasses", nymea_standin::FaultKind::Malformed);
       },
       2, {0.1, 5}, "ESORVEX0007", true, 11, ""},
      {"a rebuild's new connection while nymea is away, back at the stop",
       [](DaemonHarness& d) { d.at(2, [&d] { d.stop_nymea(); }); }, 2, {0.1, 5}, "ESORVEX0006", false, 11, "",
       [](DaemonHarness& d) { d.start_nymea(); }},
      {"a rebuild's new connection while nymea is away", [](DaemonHarness& d) { d.at(2, [&d] { d.stop_nymea(); }); },
       2, {0.1, 5}, "ESORVEX0006", false, 1,
       "sorvex.ems ERROR ESORVEX0143 Stopping: the state record was not set to SHUTDOWN: Connection to nymea at "
       "127.0.0.1:"},
      {"the first connection while nymea is away (nothing to hand back, nowhere to write)",
       [](DaemonHarness& d) { d.stop_nymea(); }, 0, {5}, "ESORVEX0006", false, -1, ""},
      {"the first build's use-case wait (no run was ever built, but nymea was reached)",
       [](DaemonHarness& d) { d.household().set_section("availableUseCases", Json::array({"HemsUseCaseHeating"})); },
       0, {0.5}, "Waiting for available Use cases...", false, 11, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    DaemonHarness daemon;
    auto& household = daemon.household();
    const auto& ids = daemon.ids();
    c.setup(daemon);
    // As a pass may leave them: the rod under external control, the battery forced.
    std::size_t actions_before = 0;
    daemon.at(1.5, [&] {
      household.set_state(ids.heating_rod, "activateControlConsumer", true);
      household.set_state(ids.battery, "enableForcePower", true);
      actions_before = household.actions().size();
    });
    auto stop_at = stop_after_sleeps(daemon, c.from, c.sleeps);
    LogCapture logs;
    const int status = daemon.run_until_stop(30, [&](double seconds) {
      if (!stop_at(seconds)) return false;
      if (c.at_stop) c.at_stop(daemon);
      return true;
    });

    ASSERT_TRUE(daemon.stopped_at().has_value()) << "the stop never came";
    EXPECT_TRUE(logs.contains(c.window_line)) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(logs.contains("sorvex INFO - Interrupted by user. Exiting gracefully..."));
    EXPECT_EQ(last_operating_state(household), c.record);
    if (c.held) {
      EXPECT_EQ(household.state_value(ids.heating_rod, "activateControlConsumer"), false);
      EXPECT_EQ(household.state_value(ids.battery, "enableForcePower"), false);
      // Released once: by the run's clean-up or by the hand-back, not by both.
      const auto actions = household.actions();
      EXPECT_EQ(std::count_if(actions.begin() + static_cast<std::ptrdiff_t>(actions_before), actions.end(),
                              [&](const nymea_standin::ActionRecord& action) {
                                return action.thing_id == ids.heating_rod &&
                                       action.state_name == "activateControlConsumer" && action.value == Json(false);
                              }),
                1);
    }
    EXPECT_FALSE(logs.contains("ESORVEX0142"));
    if (c.error.empty()) {
      EXPECT_FALSE(logs.contains("ESORVEX0143"));
    } else {
      EXPECT_TRUE(logs.contains(c.error)) << ::testing::PrintToString(logs.lines());
    }
  }
}

}  // namespace
}  // namespace sorvex::testing
