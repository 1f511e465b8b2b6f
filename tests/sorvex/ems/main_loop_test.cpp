#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hub_test_support.h"
#include "sorvex/charging.h"
#include "sorvex/controllers/charge_point_controller.h"
#include "sorvex/devices/car.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/devices/switch.h"
#include "sorvex/ems.h"
#include "support/ems_fixture.h"
#include "support/log_capture.h"

namespace sorvex {
namespace {

using sorvex::testing::LogCapture;
using sorvex::testing::receivers_on_all_signals;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;

// The lines at WARNING and above, for failure messages.
std::string errors_of(const LogCapture& logs) {
  std::string out;
  for (const auto& line : logs.lines()) {
    if (line.find(" ERROR ") != std::string::npos || line.find("Error") != std::string::npos) out += line + "\n";
  }
  return out;
}

// A sleeper on the fake clock that calls `at_pass_end(n)` after the n-th pass's 0.5 s
// sleep and ends the run (Interrupted) after `passes` passes.
class PassSleeper : public Sleeper {
 public:
  PassSleeper(sorvex::testing::FakeClock& clock, int passes) : clock_(clock), passes_(passes) {}
  void sleep(double seconds) override {
    sleeps.push_back(seconds);
    clock_.advance(seconds);
    if (seconds != 0.5) return;
    ++done;
    if (at_pass_end) at_pass_end(done);
    if (done >= passes_) throw Interrupted{};
  }
  std::vector<double> sleeps;
  int done = 0;
  std::function<void(int)> at_pass_end;

 private:
  sorvex::testing::FakeClock& clock_;
  int passes_;
};

// A controller on the demo switch whose update toggles it, or fails.
class SwitchProbe : public controllers::ControllerOf<devices::Switch> {
  SORVEX_CONTROLLER_CLASS(SwitchProbe)

 public:
  SwitchProbe(devices::BaseDevice& device, EMS& ems, bool fail)
      : ControllerOf(device, ems, controller_class_name), fail_(fail) {}
  // Stays out of the PV-surplus distribution: the loop's own steps are under test.
  bool is_pv_optimization_enabled() const override { return false; }
  void update() override {
    ControllerOf::update();
    if (fail_) throw ValueError("the probe fails");
    on_ = !on_;  // a change each pass, so each pass sends an action
    device.set_power(devices::Flag(on_));
  }

 private:
  bool fail_;
  bool on_ = false;
};

class EmsMainLoopTest : public sorvex::testing::EmsHousehold {
 public:
  // The fault table's steps reach the household through the fixture.
  using EmsHousehold::clock;
  using StandinHousehold::household;
  using StandinHousehold::ids;

 protected:
  void SetUp() override {
    EmsHousehold::SetUp();
    reset_ems();
    hubs_rebuild_on_device_changes = true;
  }
  // A hub on the demo household whose run ends after `passes` passes.
  EMS& build(int passes) {
    pass_sleeper = std::make_unique<PassSleeper>(clock, passes);
    hub_ = make_ems_with(running_standin().port(), std::nullopt, std::nullopt, *pass_sleeper);
    register_demo_devices(*hub_);
    return *hub_;
  }
  // Runs; true when the run returned by itself (false: Interrupted by the sleeper).
  bool run() {
    try {
      hub_->run();
      return true;
    } catch (const Interrupted&) {
      return false;
    }
  }
  void TearDown() override {
    hub_.reset();
    EmsHousehold::TearDown();
  }

  std::unique_ptr<PassSleeper> pass_sleeper;
  std::unique_ptr<EMS> hub_;
};

TEST_F(EmsMainLoopTest, FirstPassWritesInOrderAndTheDefaultList) {
  auto& hub = build(2);
  household().clear_logs();
  LogCapture logs;
  EXPECT_FALSE(run());
  EXPECT_TRUE(hub.initialized);
  EXPECT_NE(hub.limit_tier, nullptr);
  EXPECT_NE(hub.prio_power_flow_manager, nullptr);
  EXPECT_EQ(hub.use_cases, hub.veltrano_config().use_cases());
  EXPECT_EQ(pass_sleeper->sleeps, (std::vector<double>{0.5, 0.5}));
  std::vector<std::string> methods;
  for (const auto& w : household().writes()) methods.push_back(w.method);
  // State record (UNSET), BUSY of the first rescheduling, the default list, the SG-Ready
  // heat pump pinned in both lists, RUNNING.
  ASSERT_GE(methods.size(), 5u);
  EXPECT_EQ(methods[0], "Hems.SetSorvexState");
  EXPECT_EQ(methods[1], "Hems.SetSorvexState");
  EXPECT_EQ(methods[2], "Hems.SetEmsConfig");
  // The operating states the state record carries, in the order written: the record of the
  // first pass, BUSY while it schedules, then RUNNING.
  std::vector<int> states;
  for (const auto& w : household().writes()) {
    if (w.method != "Hems.SetSorvexState") continue;
    const int state = Json::parse(w.value.at("currentState").get<std::string>()).at("operating_state").get<int>();
    if (states.empty() || states.back() != state) states.push_back(state);
  }
  EXPECT_THAT(states, ElementsAre(value(OperatingState::UNSET), value(OperatingState::BUSY),
                                  value(OperatingState::RUNNING)));
  const auto ems_writes = sorvex::testing::ems_config_writes(household());
  ASSERT_GE(ems_writes.size(), 1u);
  EXPECT_EQ(sorvex::testing::entries(ems_writes[0].at("defaultPvSurplusPriolist")),
            (std::vector<std::string>{ids().charge_point, ids().switch_, ids().heat_pump, ids().heating_rod}));
  EXPECT_FALSE(logs.contains("ESORVEX0004"));
  EXPECT_EQ(logs.count("sorvex.ems DEBUG - Last loop took 0.5 seconds"), 1u);
  EXPECT_TRUE(logs.contains("sorvex.ems DEBUG - State: OperatingState.RUNNING"));
  EXPECT_DOUBLE_EQ(hub.loop_duration_monitor.total, 0.5);
}

TEST_F(EmsMainLoopTest, WithoutGridSupportTheRunGoesOnWithoutLimitTier) {
  auto& hub = build(3);
  household().set_section("gridSupportThingId", std::nullopt);
  LogCapture logs;
  EXPECT_FALSE(run());
  EXPECT_EQ(hub.limit_tier, nullptr);
  EXPECT_EQ(logs.count("sorvex.ems ERROR ESORVEX0004 Grid_support or NTP cant be found"), 1u);
  EXPECT_EQ(pass_sleeper->sleeps, (std::vector<double>{0.5, 0.5, 0.5}));
}

// How a run ends: per fault, the sleeps of the run, a line, and whether the run returned.
TEST_F(EmsMainLoopTest, FaultsEndTheRunOrTheProcess) {
  struct Case {
    const char* name;
    std::function<void(EmsMainLoopTest&, EMS&)> before_run;  // after the hub is built
    std::function<void(EmsMainLoopTest&)> after_first_pass;
    std::vector<double> sleeps;
    const char* line;
    enum { Returns, Interrupts, Raises } outcome;
  };
  const std::string reconnect = "Trying to reconnect to nymea...";
  using Fault = nymea_standin::FaultKind;
  const auto with_switch_probe = [](EmsMainLoopTest& t, EMS& hub) {
    hub.add_controller<SwitchProbe>(*hub.device_manager().get_device_by_id(t.ids().switch_), false);
  };
  const auto with_cp_controller = [](EmsMainLoopTest&, EMS& hub) {
    hub.add_controller<controllers::CPController>(*hub.get_cp(), hub.veltrano_config().charging_config());
  };
  // A charging session, which the next pass writes back, and the fault for that write.
  const auto session_fault = [this](Fault kind) {
    return [this, kind](EmsMainLoopTest& t) {
      hub_->get_cp_controller()->charging_session =
          std::make_unique<ChargingSession>(*hub_->get_car(), *hub_->get_cp(), "running-plan", 10.0, "07:00:00", t.clock);
      t.household().inject_fault("Hems.SetChargingSession", {kind});
    };
  };
  const auto fault_before_run = [](const char* method, Fault kind) {
    return [method, kind](EmsMainLoopTest& t, EMS&) { t.household().inject_fault(method, {kind}); };
  };
  const auto fault_after_first_pass = [](const char* method, Fault kind) {
    return [method, kind](EmsMainLoopTest& t) { t.household().inject_fault(method, {kind}); };
  };
  const auto heartbeat_fault = [](Fault kind) {
    return [kind](EmsMainLoopTest& t) {
      t.clock.advance(10);  // the heartbeat is due in the next pass
      t.household().inject_fault("Hems.SetSorvexState", {kind});
    };
  };
  const std::vector<Case> cases{
      {"thing removed", nullptr, [](EmsMainLoopTest& t) { t.household().remove_thing(t.ids().switch_); },
       {0.5}, ": Error updating devices. Exiting.", Case::Returns},
      {"thing removed before the first pass",
       [](EmsMainLoopTest& t, EMS&) { t.household().remove_thing(t.ids().switch_); }, nullptr, {},
       ": Error updating devices. Exiting.", Case::Returns},
      {"link dropped in the refresh", nullptr,
       [](EmsMainLoopTest& t) { t.household().inject_fault("Hems.GetHemsUseCases", {nymea_standin::FaultKind::Drop}); },
       {0.5, 1}, "Trying to reconnect to nymea...", Case::Returns},
      {"link dropped on the heartbeat",
       nullptr,
       [](EmsMainLoopTest& t) {
         t.clock.advance(10);  // the heartbeat is due in the next pass
         t.household().inject_fault("Hems.SetSorvexState", {nymea_standin::FaultKind::Drop});
       },
       {0.5, 1}, "Trying to reconnect to nymea...", Case::Returns},
      {"link dropped on an action",
       [](EmsMainLoopTest& t, EMS& hub) {
         hub.add_controller<SwitchProbe>(*hub.device_manager().get_device_by_id(t.ids().switch_), false);
       },
       [](EmsMainLoopTest& t) {
         t.household().inject_fault("Integrations.ExecuteAction", {nymea_standin::FaultKind::Drop});
       },
       {0.5, 1}, "Trying to reconnect to nymea...", Case::Returns},
      {"device added in a pass", nullptr,
       [](EmsMainLoopTest& t) {
         sorvex::testing::add_heat_pump(t.household(), t.ids().heat_pump, "d4d4d4d4-0000-4000-8000-0000000000d4", false);
       },
       {0.5, 0.1, 1},
       "Device added or removed. Sorvex will shut down and restart to reinitialize EMS.: Trying to reconnect to nymea...",
       Case::Returns},
      {"device added before the first pass",
       [](EmsMainLoopTest& t, EMS&) {
         sorvex::testing::add_heat_pump(t.household(), t.ids().heat_pump, "d4d4d4d4-0000-4000-8000-0000000000d4", false);
       },
       nullptr, {0.1, 1}, "Trying to reconnect to nymea...", Case::Returns},
      {"use cases reordered",
       nullptr,
       [](EmsMainLoopTest& t) {
         Json use_cases = t.household().section("availableUseCases").value();
         std::reverse(use_cases.begin(), use_cases.end());
         t.household().set_section("availableUseCases", use_cases);
         Json battery = t.household().section("batteryConfigurations").value();
         battery[0]["priceThreshold"] = 21.0;  // a change the ended pass leaves unhandled
         t.household().set_section("batteryConfigurations", battery);
       },
       {0.5}, "sorvex.ems INFO - Use cases changed. Reinitializing...", Case::Returns},
      // What nymea answers ends the run, never the process: an error status, a malformed
      // reply or one without its key, to a write as to a read, in a pass or in the first.
      {"error reply to an action", with_switch_probe, fault_after_first_pass("Integrations.ExecuteAction", Fault::Error),
       {0.5, 1}, "nymea answered Integrations.ExecuteAction with an error: Injected failure of Integrations.ExecuteAction: "
       "Trying to reconnect to nymea...", Case::Returns},
      {"malformed reply to an action", with_switch_probe,
       fault_after_first_pass("Integrations.ExecuteAction", Fault::Malformed), {0.5, 1},
       "Malformed reply from nymea to Integrations.ExecuteAction", Case::Returns},
      {"reply to an action without its key", with_switch_probe,
       fault_after_first_pass("Integrations.ExecuteAction", Fault::MissingKey), {0.5, 1},
       "Reply from nymea to Integrations.ExecuteAction lacks the key \"thingError\": Trying to reconnect to nymea...",
       Case::Returns},
      {"error reply to the heartbeat", nullptr, heartbeat_fault(Fault::Error), {0.5, 1},
       "nymea answered Hems.SetSorvexState with an error", Case::Returns},
      {"malformed reply to the heartbeat", nullptr, heartbeat_fault(Fault::Malformed), {0.5, 1},
       "Malformed reply from nymea to Hems.SetSorvexState", Case::Returns},
      {"error reply to a charging-session write", with_cp_controller, session_fault(Fault::Error), {0.5, 1},
       "nymea answered Hems.SetChargingSession with an error", Case::Returns},
      {"malformed reply to a charging-session write", with_cp_controller, session_fault(Fault::Malformed), {0.5, 1},
       "Malformed reply from nymea to Hems.SetChargingSession", Case::Returns},
      {"error reply to the state record in the first pass", fault_before_run("Hems.SetSorvexState", Fault::Error),
       nullptr, {1}, "nymea answered Hems.SetSorvexState with an error", Case::Returns},
      {"malformed reply to the default list in the first pass", fault_before_run("Hems.SetEmsConfig", Fault::Malformed),
       nullptr, {1}, "Malformed reply from nymea to Hems.SetEmsConfig", Case::Returns},
      {"reply without its key to a read in the first pass", fault_before_run("Hems.GetPvConfigs", Fault::MissingKey),
       nullptr, {1}, "Reply from nymea to Hems.GetPvConfigs lacks the key \"pvConfigurations\"", Case::Returns},
      {"malformed state values in the first pass", fault_before_run("Integrations.GetStateValues", Fault::Malformed),
       nullptr, {1}, "Malformed reply from nymea to Integrations.GetStateValues", Case::Returns},
      // A thing error on an action is nymea refusing a set-point: logged, and the run goes on.
      {"thing error on an action", with_switch_probe,
       fault_after_first_pass("Integrations.ExecuteAction", Fault::ThingError), {0.5, 0.5, 0.5},
       "ESORVEX0030 nymea refused the action on thing", Case::Interrupts},
      {"a controller's update fails",
       [](EmsMainLoopTest& t, EMS& hub) {
         hub.add_controller<SwitchProbe>(*hub.device_manager().get_device_by_id(t.ids().switch_), true);
       },
       nullptr, {}, "", Case::Raises},
      {"interrupted", nullptr, nullptr, {0.5, 0.5, 0.5}, "", Case::Interrupts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.reset();
    household().clear_faults();
    auto& hub = build(3);
    if (c.before_run) c.before_run(*this, hub);
    pass_sleeper->at_pass_end = [&](int pass) {
      if (pass == 1 && c.after_first_pass) c.after_first_pass(*this);
    };
    LogCapture logs;
    switch (c.outcome) {
      case Case::Returns:
        EXPECT_TRUE(run());
        break;
      case Case::Interrupts:
        EXPECT_FALSE(run());
        EXPECT_NE(hub.sorvex_state_handler, nullptr);  // an interrupt runs no clean-up
        break;
      case Case::Raises:
        EXPECT_THROW(hub.run(), ValueError);
        break;
    }
    EXPECT_EQ(pass_sleeper->sleeps, c.sleeps) << errors_of(logs);
    if (*c.line != '\0') {
      EXPECT_TRUE(logs.contains(c.line)) << ::testing::PrintToString(logs.lines());
    }
    if (std::string(c.name) == "use cases reordered") {
      EXPECT_TRUE(logs.contains("sorvex.ems INFO - Use cases changed: ['HemsUseCaseDynamicEPricing'"));
      EXPECT_GT(hub.veltrano_config().battery_last_changed, 0);  // returned before the configuration check
    }
    hub.cleanup();
    household().clear_faults();
    // A fresh demo household for the next case.
    hub_.reset();
    StandinHousehold::TearDown();
    StandinHousehold::SetUp();
  }
}

// A charge point controller that counts its turns.
class CountingCPController : public controllers::CPController {
 public:
  using CPController::CPController;
  void update() override {
    ++updates;
    CPController::update();
  }
  int updates = 0;
};

// An interrupted charging session: the rescheduling is asked for and the session dropped
// in the same pass, and the charge point controller still takes its turn.
TEST_F(EmsMainLoopTest, AnInterruptedSessionAsksForARescheduling) {
  auto& hub = build(2);
  auto* cp = hub.add_controller<CountingCPController>(*hub.get_cp(), hub.veltrano_config().charging_config());
  ChargingSession* interrupted = nullptr;
  std::vector<int> updates_at_pass_end;
  pass_sleeper->at_pass_end = [&](int pass) {
    updates_at_pass_end.push_back(cp->updates);
    if (pass != 1) return;
    cp->charging_session = std::make_unique<ChargingSession>(*hub.get_car(), *hub.get_cp(), "interrupted-plan", 10.0,
                                                             "07:00:00", clock);
    cp->charging_session->state = ChargingState::INTERRUPTED;
    interrupted = cp->charging_session.get();
  };
  LogCapture logs;
  EXPECT_FALSE(run());
  ASSERT_NE(interrupted, nullptr);
  EXPECT_TRUE(cp->charging_session == nullptr || cp->charging_session->uuid != "interrupted-plan");
  EXPECT_EQ(hub.sorvex_state_handler->state.get_operating_state(), OperatingState::BUSY);
  EXPECT_TRUE(hub._should_trigger_rescheduling);  // the next pass reschedules
  ASSERT_EQ(updates_at_pass_end.size(), 2u);
  EXPECT_EQ(updates_at_pass_end[0], 1);
  EXPECT_EQ(updates_at_pass_end[1], 2);  // its turn in the pass that dropped the session
}

TEST_F(EmsMainLoopTest, TwentyRebuildsLeaveNoReceiver) {
  for (int run_number = 0; run_number < 20; ++run_number) {
    auto& hub = build(1);
    EXPECT_FALSE(run());
    pass_sleeper->sleeps.clear();
    hub.cleanup();
    hub_.reset();
  }
  EXPECT_EQ(receivers_on_all_signals(), 0u);
  EXPECT_EQ(signals::signal("assigned_changed").receivers(), 0u);
  EXPECT_EQ(signals::signal("charging_changed").receivers(), 0u);
  EXPECT_EQ(signals::signal("pluggedIn_changed").receivers(), 0u);
}

TEST_F(EmsMainLoopTest, TheConsoleOnlyShows) {
  auto& hub = build(1);
  hub.init_interpreter = true;
  std::istringstream in("help\nsections\ndevices\ncontrollers\nstate\nprint_veltrano_config\nset x 1\n");
  std::ostringstream out;
  hub.console_in = &in;
  hub.console_out = &out;
  LogCapture logs;
  EXPECT_FALSE(run());  // the end of input resumed the pass
  const std::string text = out.str();
  EXPECT_TRUE(logs.contains("sorvex DEBUG - use_cases: ["));  // the configuration values, logged
  EXPECT_THAT(text, ::testing::HasSubstr("Commands (read-only)"));
  EXPECT_THAT(text, ::testing::HasSubstr("\"chargingConfiguration\""));
  EXPECT_THAT(text, ::testing::HasSubstr("ChargePoint " + ids().charge_point));
  EXPECT_THAT(text, ::testing::HasSubstr("initialized: True"));  // opened after the first scheduling
  EXPECT_THAT(text, ::testing::HasSubstr("Unknown command 'set x 1'"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("opti-secret")));
}

}  // namespace
}  // namespace sorvex
