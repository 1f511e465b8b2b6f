#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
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
using sorvex::testing::receivers_on_all_signals;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;

// A controller of any device that records its clean-up and may fail it.
class CleanupProbe : public controllers::ControllerOf<devices::BaseDevice> {
  SORVEX_CONTROLLER_CLASS(CleanupProbe)

 public:
  CleanupProbe(devices::BaseDevice& device, EMS& ems, int* cleanups, bool fail)
      : ControllerOf(device, ems, controller_class_name), cleanups_(cleanups), fail_(fail) {}
  void cleanup() override {
    ++*cleanups_;
    if (fail_) throw ValueError("the probe refuses");
  }

 private:
  int* cleanups_;
  bool fail_;
};

class EmsCleanupTest : public sorvex::testing::EmsHousehold {
 protected:
  void SetUp() override {
    EmsHousehold::SetUp();
    update_devices();
    sleeper.sleeps.clear();
  }
  devices::BaseDevice& device(const std::string& id) { return *ems().device_manager().get_device_by_id(id); }
};

TEST_F(EmsCleanupTest, ACleanRunEndsAfterOneTurnOfTheWait) {
  ems().sorvex_state_handler = std::make_unique<SorvexStateHandler>(ems().nycli(), clock);
  ASSERT_GT(receivers_on_all_signals(), 0u);
  LogCapture logs;
  ems().cleanup();
  EXPECT_THAT(sleeper.sleeps, ElementsAre(0.1));
  EXPECT_EQ(receivers_on_all_signals(), 0u);
  EXPECT_EQ(ems().sorvex_state_handler, nullptr);
  EXPECT_TRUE(logs.contains("sorvex.ems DEBUG - Waiting for signals to be removed..."));
  EXPECT_TRUE(logs.contains("sorvex.ems DEBUG - Currently 0 signals registered: [evcharging_state_changed: 0, "));
  // Before the first pass there is no PV-surplus distribution to clean up; nothing else is left
  // on the charge point's and the heat pumps' state signals either.
  EXPECT_EQ(signals::signal("charging_changed").receivers(), 0u);
  EXPECT_EQ(signals::signal("pluggedIn_changed").receivers(), 0u);
}

TEST_F(EmsCleanupTest, CleanupCanBeRepeated) {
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
  bool exited = false;
  try {
    ems().cleanup();
  } catch (const ExitRequest& request) {
    exited = true;
    EXPECT_EQ(request.code, 1);
  }
  EXPECT_TRUE(exited);
  std::vector<double> expected;
  for (int i = 0; i < 11; ++i) {
    expected.push_back(0.1);
    expected.push_back(1);
  }
  EXPECT_EQ(sleeper.sleeps, expected);
  EXPECT_EQ(logs.count("sorvex.ems DEBUG - Currently 1 signals registered: "), 11u);
  EXPECT_TRUE(logs.contains("slot_changed: 1"));
  EXPECT_EQ(logs.count("sorvex.ems ERROR ESORVEX0005 Timeout while waiting for signals to be removed."), 1u);
}

TEST_F(EmsCleanupTest, AFailingControllerCleanupIsLoggedAndTheNextOneRuns) {
  int failing = 0;
  int fine = 0;
  ems().add_controller<CleanupProbe>(device(ids().heating_rod), &failing, true);
  ems().add_controller<CleanupProbe>(device(ids().switch_), &fine, false);
  LogCapture logs;
  EXPECT_NO_THROW(ems().cleanup());
  EXPECT_EQ(failing, 1);
  EXPECT_EQ(fine, 1);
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
  heating[0]["heatPumpThingId"] = "c3c3c3c3-0000-4000-8000-0000000000c3";
  household().set_section("heatingConfigurations", heating);
  sleeper.sleeps.clear();
  LogCapture logs;
  try {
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
  EXPECT_THROW(signals::device_removed.send(from_ours, std::vector<std::string>{"x"}), DeviceAddedRemovedError);
}

}  // namespace
}  // namespace sorvex
