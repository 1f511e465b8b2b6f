// The runner on the stand-in household, in process, on fake time: whatever nymea answers,
// in the runner's set-up or to a write of a running pass, ends at most the run. The next
// run is built and works; the process goes on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/daemon_harness.h"
#include "support/log_capture.h"

namespace sorvex::testing {
namespace {

using Json = nlohmann::ordered_json;
using nymea_standin::FaultKind;
using sorvex::testing::LogCapture;

TEST(NymeaBadReplies, ABadReplyRebuildsTheRunInsteadOfEndingTheProcess) {
  struct Case {
    const char* name;
    double at;  // s of fake time; 0: before the runner starts
    const char* method;
    FaultKind kind;
    const char* reason;  // in the run-ending ERROR
    bool during_the_use_case_wait = false;  // the runner waits for use cases until 3 s
  };
  const std::vector<Case> cases{
      {"malformed thing classes in the set-up", 0, "Integrations.GetThingClasses", FaultKind::Malformed,
       "Malformed reply from nymea to Integrations.GetThingClasses"},
      {"error reply to the use cases in the set-up", 0, "Hems.GetHemsUseCases", FaultKind::Error,
       "nymea answered Hems.GetHemsUseCases with an error"},
      {"error reply to an action", 5, "Integrations.ExecuteAction", FaultKind::Error,
       "nymea answered Integrations.ExecuteAction with an error"},
      {"malformed reply to the state record", 5, "Hems.SetSorvexState", FaultKind::Malformed,
       "Malformed reply from nymea to Hems.SetSorvexState"},
      {"reply to an action without its key", 5, "Integrations.ExecuteAction", FaultKind::MissingKey,
       "Reply from nymea to Integrations.ExecuteAction lacks the key \"thingError\""},
      {"a section without its key while the runner waits", 1, "Hems.GetBatteryConfigs", FaultKind::MissingKey,
       "get_battery_configs: reply lacks 'batteryConfigurations'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonHarness daemon;
    auto inject = [&] {
      daemon.household().clear_logs();
      daemon.household().inject_fault(c.method, {c.kind});
    };
    if (c.during_the_use_case_wait) {
      const Json use_cases = daemon.household().section("availableUseCases").value();
      daemon.household().set_section("availableUseCases", Json::array({"HemsUseCaseHeating"}));
      daemon.at(3, [&daemon, use_cases] { daemon.household().set_section("availableUseCases", use_cases); });
    }
    if (c.at == 0) {
      inject();
    } else {
      daemon.at(c.at, inject);
    }
    // The state record is written only on a change or as the heartbeat: due every 5 s.
    LogCapture logs;
    ASSERT_NO_THROW(daemon.run_for(30));

    // Before the hub is built, a failed connection (error 7, retried after 5 s); in a pass,
    // the end of the run.
    const std::string how = c.at == 0 ? "ESORVEX0007 An unexpected error occured while trying to connect to nymea: "
                                      : ": Trying to reconnect to nymea...";
    const auto lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                              return l.find(c.reason) != std::string::npos && l.find(how) != std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(logs.count(" CRITICAL "), 0u);
    // The next run writes to the household again.
    std::size_t writes_after_the_fault = 0;
    for (const auto& w : daemon.household().writes()) writes_after_the_fault += w.method == "Hems.SetSorvexState";
    EXPECT_GE(writes_after_the_fault, 2u);
    EXPECT_TRUE(logs.contains("sorvex.ems DEBUG - State: OperatingState.RUNNING"));
  }
}

}  // namespace
}  // namespace sorvex::testing
