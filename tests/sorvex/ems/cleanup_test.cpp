/*
 * Tests EMS::cleanup and the hand-back when a run stops. Clean-up must leave no signal receivers,
 * drop the state handler, and pause 0.1 once when nothing is left. When a receiver stays, it
 * pauses 0.1 then 1 per round and requests exit code 1 after eleven rounds. A controller whose
 * clean-up raises is logged and the following controllers still run. CleanupProbe counts clean-ups
 * per controller, so the hand-back tests can show that nothing already released is released a
 * second time. The fixture's sleeper records every pause requested, and the tests compare that
 * list.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hub_test_support.h"
#include "sorvex/ems.h"
#include "support/ems_fixture.h"
#include "support/log_capture.h"

namespace sorvex {
namespace {

using sorvex::testing::LogCapture;
using sorvex::testing::last_operating_state;
using sorvex::testing::receivers_on_all_signals;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;

// A controller of any device that counts its clean-ups; `act` runs in each (it may raise).
class CleanupProbe : public controllers::ControllerOf<devices::BaseDevice> {
  SORVEX_CONTROLLER_CLASS(CleanupProbe)

 public:
  // cleanups points at a counter owned by the test, which must outlive the probe. act, when set,
  // receives the count after it is increased, so an act can behave differently on the first call.
  CleanupProbe(devices::BaseDevice& device, EMS& ems, int* cleanups, std::function<void(int)> act = nullptr)
      : ControllerOf(device, ems, controller_class_name), cleanups_(cleanups), act_(std::move(act)) {}
  void cleanup() override {
    // Counting before act runs means a clean-up that throws is still counted.
    ++*cleanups_;
    if (act_) act_(*cleanups_);
  }

 private:
  int* cleanups_;
  std::function<void(int)> act_;
};

// Act for a probe whose clean-up always fails with a ValueError.
void refuse(int) { throw ValueError("the probe refuses"); }

class EmsCleanupTest : public sorvex::testing::EmsHousehold {
 protected:
  // Devices are read first so get_device_by_id finds them. The pauses recorded during set-up are
  // cleared, so each test sees only its own.
  void SetUp() override {
    EmsHousehold::SetUp();
    update_devices();
    sleeper.sleeps.clear();
  }
  // No null check: the id must belong to a registered device.
  devices::BaseDevice& device(const std::string& id) { return *ems().device_manager().get_device_by_id(id); }
};

TEST_F(EmsCleanupTest, ACleanRunEndsAfterOneTurnOfTheWait) {
  // A state handler is installed so the test can show that cleanup releases it.
  ems().sorvex_state_handler = std::make_unique<SorvexStateHandler>(ems().nycli(), clock);
  ASSERT_GT(receivers_on_all_signals(), 0u);
  LogCapture logs;
  ems().cleanup();
  // A single 0.1 pause means the receivers were already gone on the first count.
  EXPECT_THAT(sleeper.sleeps, ElementsAre(0.1));
  EXPECT_EQ(receivers_on_all_signals(), 0u);
  EXPECT_EQ(ems().sorvex_state_handler, nullptr);
  EXPECT_TRUE(logs.contains("sorvex.ems DEBUG - Waiting for signals to be removed..."));
  // The count line lists every signal with its receiver count; only its start is matched.
  EXPECT_TRUE(logs.contains("sorvex.ems DEBUG - Currently 0 signals registered: [evcharging_state_changed: 0, "));
  // Before the first pass there is no PV-surplus distribution to clean up; nothing else is left
  // on the charge point's and the heat pumps' state signals either.
  EXPECT_EQ(signals::signal("charging_changed").receivers(), 0u);
  EXPECT_EQ(signals::signal("pluggedIn_changed").receivers(), 0u);
}

TEST_F(EmsCleanupTest, CleanupCanBeRepeated) {
  // With a power flow manager in place, the second clean-up runs over what the first already
  // released. It must not raise and must still take only one pause.
  ems().prio_power_flow_manager = std::make_unique<power_flow::PrioPowerFlowManager>(ems().device_manager(), clock);
  ems().cleanup();
  sleeper.sleeps.clear();
  EXPECT_NO_THROW(ems().cleanup());
  EXPECT_THAT(sleeper.sleeps, ElementsAre(0.1));
}

TEST_F(EmsCleanupTest, AStrayReceiverEndsTheProcessAfterTheEleventhCount) {
  signals::Lifetime stray;
  signals::slot_changed.connect({&stray, "stray"}, [](const std::any&, const std::any&) {}, stray);
  LogCapture logs;
  // The timeout arrives as an ExitRequest exception rather than a return, so it is caught to read
  // its code.
  bool exited = false;
  try {
    ems().cleanup();
  } catch (const ExitRequest& request) {
    exited = true;
    EXPECT_EQ(request.code, 1);
  }
  EXPECT_TRUE(exited);
  // Eleven rounds of a 0.1 pause followed by a 1 pause, because the stray receiver is never
  // disconnected.
  std::vector<double> expected;
  for (int i = 0; i < 11; ++i) {
    expected.push_back(0.1);
    expected.push_back(1);
  }
  EXPECT_EQ(sleeper.sleeps, expected);
  EXPECT_EQ(logs.count("sorvex.ems DEBUG - Currently 1 signals registered: "), 11u);
  EXPECT_TRUE(logs.contains("slot_changed: 1"));
  // The coded error is logged once, after the last round, not once per round.
  EXPECT_EQ(logs.count("sorvex.ems ERROR ESORVEX0005 Timeout while waiting for signals to be removed."), 1u);
}

TEST_F(EmsCleanupTest, AFailingControllerCleanupIsLoggedAndTheNextOneRuns) {
  int failing = 0;
  int fine = 0;
  // Both probes end with a count of one, so the throw in the heating rod's clean-up does not skip
  // the switch's clean-up.
  ems().add_controller<CleanupProbe>(device(ids().heating_rod), &failing, refuse);
  ems().add_controller<CleanupProbe>(device(ids().switch_), &fine);
  LogCapture logs;
  EXPECT_NO_THROW(ems().cleanup());
  EXPECT_EQ(failing, 1);
  EXPECT_EQ(fine, 1);
  // The controller is named as its class with the device id in parentheses, followed by the error
  // text.
  EXPECT_TRUE(logs.contains("sorvex.ems ERROR - While cleanup controller \"CleanupProbe(" + ids().heating_rod +
                            ")\", the probe refuses"))
      << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.contains("ValueError: the probe refuses"));  // the error's kind follows
  EXPECT_THAT(sleeper.sleeps, ElementsAre(0.1));
}

TEST_F(EmsCleanupTest, ADeviceChangeCleansUpAndEndsTheRead) {
  reset_ems();  // a hub of its own, subscribed to device changes as the constructor leaves it
  hubs_rebuild_on_device_changes = true;
  auto hub = make_ems();
  register_demo_devices(*hub);
  Json heating = household().section("heatingConfigurations").value();
  // Pointing the heating configuration at a heat pump id the hub has no device for makes the next
  // read report a device change.
  heating[0]["heatPumpThingId"] = "c3c3c3c3-0000-4000-8000-0000000000c3";
  household().set_section("heatingConfigurations", heating);
  sleeper.sleeps.clear();
  LogCapture logs;
  try {
    // The read raises after the hub has cleaned up. The zero receiver count and the single pause
    // after the raise confirm this.
    hub->veltrano_config().update_all();
    ADD_FAILURE() << "no error";
  } catch (const DeviceAddedRemovedError& e) {
    EXPECT_STREQ(e.what(), "Device added or removed. Sorvex will shut down and restart to reinitialize EMS.");
  }
  EXPECT_TRUE(logs.contains("sorvex.ems INFO - Devices added or removed. Triggering rescheduling."));
  EXPECT_EQ(receivers_on_all_signals(), 0u);
  EXPECT_THAT(sleeper.sleeps, ElementsAre(0.1));
  // The runner cleans up once more: harmless.
  EXPECT_NO_THROW(hub->cleanup());
}

// A device_added or device_removed signal triggers the error only when its sender is this hub's
// own configuration handler.
TEST_F(EmsCleanupTest, AnotherHubsDeviceChangesAreNotOurs) {
  reset_ems();
  hubs_rebuild_on_device_changes = true;
  auto hub = make_ems();
  std::unique_ptr<EMS> other;
  // The other hub's first configuration read announces every device it finds.
  EXPECT_NO_THROW(other = make_ems());
  signals::device_added.disconnect({other.get(), "on_device_added__or_removed"});
  const std::any from_other(static_cast<const VeltranoEnergyConfigHandler*>(&other->veltrano_config()));
  EXPECT_NO_THROW(signals::device_added.send(from_other, std::vector<std::string>{"x"}));
  other.reset();
  const std::any from_ours(static_cast<const VeltranoEnergyConfigHandler*>(&hub->veltrano_config()));
  // The same kind of signal, sent from our own handler, raises DeviceAddedRemovedError.
  EXPECT_THROW(signals::device_removed.send(from_ours, std::vector<std::string>{"x"}), DeviceAddedRemovedError);
}

// A stop while a run is cleaned up: what the clean-up released is not released a second
// time, the rest is, and the state record says SHUTDOWN.
TEST_F(EmsCleanupTest, AStopDuringOrAfterTheCleanupHandsBackEachControllerOnce) {
  struct Case {
    std::string moment;
    std::function<void(int)> second_act;  // what the second controller's clean-up does
    std::vector<int> cleanups;            // per controller, after the clean-up and the hand-back
  };
  const std::vector<Case> cases = {
      {"the clean-up is cut short in the second controller (its nymea call ends unanswered)",
       [](int n) {
         // Interrupted escapes on the first call, so the third probe is not cleaned up until the
         // hand-back. The hand-back then cleans the second probe again and the third once, but not
         // the first.
         if (n == 1) throw Interrupted{};
       },
       {1, 2, 1}},
      {"the second controller's clean-up failed; the hand-back tries again",
       [](int n) {
         // A ValueError is caught inside cleanup, so the third probe is still reached. The
         // hand-back retries only the probe whose clean-up failed.
         if (n == 1) throw ValueError("nymea refused");
       },
       {1, 2, 1}},
      {"after the whole clean-up (its wait, the pause, a rebuild)", nullptr, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moment);
    reset_ems();
    auto hub = make_ems();
    register_demo_devices(*hub);
    hub->device_manager().update_devices();
    std::vector<int> cleanups(3, 0);
    hub->add_controller<CleanupProbe>(*hub->device_manager().get_device_by_id(ids().heating_rod), &cleanups[0]);
    hub->add_controller<CleanupProbe>(*hub->device_manager().get_device_by_id(ids().switch_), &cleanups[1],
                                      c.second_act);
    hub->add_controller<CleanupProbe>(*hub->device_manager().get_device_by_id(ids().heat_pump), &cleanups[2]);
    // Only Interrupted is expected to escape cleanup; the earlier failing-probe test shows a
    // ValueError does not.
    try {
      hub->cleanup();
    } catch (const Interrupted&) {
    }
    household().clear_logs();
    LogCapture logs;
    // After the hand-back the counts must match the case, the state record must be 11 (the
    // SHUTDOWN value named above), and neither coded error may be logged.
    hub->hand_back();
    EXPECT_EQ(cleanups, c.cleanups);
    EXPECT_EQ(last_operating_state(household()), 11);
    EXPECT_FALSE(logs.contains("ESORVEX0142"));
    EXPECT_FALSE(logs.contains("ESORVEX0143"));
  }
}

// A stop while a rebuild connects anew finds no hub: the state record is written through
// a connection of its own, or ERROR 143 says why not.
TEST_F(EmsCleanupTest, WithoutAHubTheStateRecordIsWrittenThroughAConnectionOfItsOwn) {
  // The port of a server that is shut down when the inner block ends, so connecting to it is
  // refused.
  int closed_port = 0;
  {
    const auto gone = sorvex::testing::RunningStandin::demo();
    closed_port = gone->port();
  }
  struct Case {
    std::string nymea;
    int port;
    int record;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"answers", running_standin().port(), 11, ""},
      {"is unreachable", closed_port, -1,
       "sorvex.ems ERROR ESORVEX0143 Stopping: the state record was not set to SHUTDOWN: Connection to nymea at "
       "127.0.0.1:" + std::to_string(closed_port) + " failed: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nymea);
    household().clear_logs();
    LogCapture logs;
    // With no hub, the state record is written through a connection opened for this call alone.
    EMS::hand_back_without_hub("127.0.0.1", c.port, std::nullopt, std::nullopt,
                               EmsEnvironment{.clock = clock, .sleeper = sleeper});
    EXPECT_EQ(last_operating_state(household()), c.record);
    if (c.error.empty()) {
      EXPECT_FALSE(logs.contains("ESORVEX0143"));
    } else {
      EXPECT_TRUE(logs.contains(c.error)) << ::testing::PrintToString(logs.lines());
    }
  }
  // No pause is recorded in either case, so the refused connection is reported without waiting.
  EXPECT_TRUE(sleeper.sleeps.empty());
}

}  // namespace
}  // namespace sorvex
