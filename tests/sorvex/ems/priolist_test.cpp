/*
 * Checks how the EMS builds its PV-surplus priority lists and rewrites them when a heat pump's
 * assigned state changes. Setup adds a second, assignable heat pump, sets a custom list in the
 * household, and builds a separate hub that the tests use in place of ems(). It then clears the
 * household logs, so ems_writes() returns only the configuration writes made in each test body. A
 * heat pump that becomes unassigned moves to the top of the lists with a trailing * and is locked.
 * Assigning it again rebuilds the default list in device order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "sorvex/ems.h"
#include "support/ems_fixture.h"
#include "support/log_capture.h"
#include "hub_test_support.h"

namespace sorvex {
namespace {

using sorvex::testing::entries;
using sorvex::testing::LogCapture;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Thing id of the second heat pump, which is added after the demo household's own heat pump.
const std::string kHp2 = "b2b2b2b2-0000-4000-8000-0000000000b2";

// The demo household with a second heat pump HP2 (registered after the demo's HP1), on a
// hub built after the change. nymea's custom list: battery, charge point, HP1, HP2,
// heating rod, switch.
class EmsPriolistTest : public sorvex::testing::EmsHousehold {
 protected:
  void SetUp() override {
    EmsHousehold::SetUp();
    reset_ems();
    sorvex::testing::add_heat_pump(household(), ids().heat_pump, kHp2, /*assignable=*/true);
    sorvex::testing::set_pv_surplus_priolist(
        household(), {ids().battery, ids().charge_point, ids().heat_pump, kHp2, ids().heating_rod, ids().switch_});
    // The hub is built after the household has been changed, so it reads the second heat pump and
    // the custom list when it starts.
    hub_ = make_ems();
    register_demo_devices(*hub_);
    hub_->device_manager().update_devices();
    // Clearing here keeps the hub's start-up writes out of what ems_writes() returns in the tests.
    household().clear_logs();
  }
  void TearDown() override {
    // The hub is destroyed before the base fixture tears down the household it was built on.
    hub_.reset();
    EmsHousehold::TearDown();
  }

  EMS& hub() { return *hub_; }
  devices::BaseDevice& device(const std::string& id) { return *hub().device_manager().get_device_by_id(id); }
  // The ids of the custom list as the hub currently holds it in its configuration, not as it was
  // last written.
  std::vector<std::string> stored() { return entries(hub().veltrano_config().ems_config.pv_surplus_priolist.value()); }
  std::vector<Json> ems_writes() { return sorvex::testing::ems_config_writes(household()); }

  std::unique_ptr<EMS> hub_;
};

TEST_F(EmsPriolistTest, DefaultListOrdersTheConsumersByKindAndLeavesTheBatteryOut) {
  // Registered: PV x2, meter, HP1, HP2, switch, tariff, heating rod, charge point, car,
  // battery, grid support.
  EXPECT_THAT(entries(hub().generate_default_priolist()),
              ElementsAre(ids().charge_point, ids().switch_, ids().heat_pump, kHp2, ids().heating_rod));
  EXPECT_THAT(ems_writes(), IsEmpty());  // generating writes nothing
}

TEST_F(EmsPriolistTest, AssignmentChangesRewriteBothLists) {
  const auto& cp = ids().charge_point;
  const auto& sw = ids().switch_;
  const auto& hp1 = ids().heat_pump;
  const auto& rod = ids().heating_rod;
  const auto& bat = ids().battery;
  struct Step {
    const char* name;
    std::string heat_pump;
    std::any value;
    std::vector<std::string> default_written;
    std::vector<std::string> custom_written;  // empty: not written
  };
  // One timeline: each step starts from what the steps before left in the stored list.
  const std::vector<Step> steps{
      {"HP2 unassigned", kHp2, false, {kHp2 + "*", cp, sw, hp1, rod}, {kHp2 + "*", bat, cp, hp1, rod, sw}},
      {"HP2 assigned again", kHp2, true, {cp, sw, hp1, kHp2, rod}, {kHp2, bat, cp, hp1, rod, sw}},
      {"HP1 unassigned", hp1, false, {hp1 + "*", cp, sw, kHp2, rod}, {hp1 + "*", kHp2, bat, cp, rod, sw}},
      {"then HP2", kHp2, false, {kHp2 + "*", cp, sw, hp1, rod}, {kHp2 + "*", hp1 + "*", bat, cp, rod, sw}},
      {"no value unlocks", kHp2, std::any(), {cp, sw, hp1, kHp2, rod}, {kHp2, hp1 + "*", bat, cp, rod, sw}},
      {"0 is no false", hp1, 0, {cp, sw, hp1, kHp2, rod}, {kHp2, hp1, bat, cp, rod, sw}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    household().clear_logs();
    hub()._on_hp_assigned_changed(device(step.heat_pump), step.value);
    const auto w = ems_writes();
    // Each change makes two writes, the default list first and the custom list second.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(entries(w[0].at("defaultPvSurplusPriolist")), step.default_written);
    EXPECT_EQ(entries(w[1].at("pvSurplusPriolist")), step.custom_written);
    EXPECT_EQ(stored(), step.custom_written);  // changed in place
  }
}

TEST_F(EmsPriolistTest, HeatPumpMissingFromTheStoredListWritesOnlyTheDefaultList) {
  household().set_section("emsConfigurations", Json::array({Json{{"pvSurplusPriolist", Json::array()},
                                                                  {"defaultPvSurplusPriolist", Json::array()},
                                                                  {"limitPriolist", Json::array()},
                                                                  {"defaultLimitPriolist", Json::array()}}}));
  hub().veltrano_config().update_all();
  household().clear_logs();
  hub()._on_hp_assigned_changed(device(kHp2), false);
  const auto w = ems_writes();
  // The heat pump is not in the empty stored list, so there is only the one write, which carries
  // the default list.
  ASSERT_EQ(w.size(), 1u);
  // nymea's empty custom list is filled with the default list by the handler's writer.
  EXPECT_THAT(entries(w[0].at("defaultPvSurplusPriolist")),
              ElementsAre(kHp2 + "*", ids().charge_point, ids().switch_, ids().heat_pump, ids().heating_rod));
  EXPECT_EQ(entries(w[0].at("pvSurplusPriolist")), entries(w[0].at("defaultPvSurplusPriolist")));
  // Unlike in the timeline test, the stored custom list stays empty.
  EXPECT_THAT(stored(), IsEmpty());
}

TEST_F(EmsPriolistTest, ASenderOutsideTheDefaultListIsWarnedAbout) {
  LogCapture logs;
  // The battery is not in the generated default list, so the handler only warns and writes
  // nothing.
  hub()._on_hp_assigned_changed(device(ids().battery), false);
  EXPECT_TRUE(logs.contains("sorvex.ems WARNING WSORVEX0109 Heat pump " + ids().battery +
                            " not found in default priolist. Cannot update priolist based on assigned state change."));
  EXPECT_THAT(ems_writes(), IsEmpty());
}

TEST_F(EmsPriolistTest, HandleHeatPumpAssignmentOnlyTouchesTheGivenList) {
  auto list = hub().generate_default_priolist();
  const std::vector<std::string> ids_as_generated = entries(list);
  LogCapture logs;
  // The list is changed in place. Only the given list and the debug log are affected, and nothing
  // is written to the configuration.
  hub().handle_heat_pump_assignment(false, device(kHp2), list, ids_as_generated);
  EXPECT_THAT(entries(list), ElementsAre(kHp2 + "*", ids().charge_point, ids().switch_, ids().heat_pump,
                                         ids().heating_rod));
  EXPECT_TRUE(logs.contains("sorvex.ems DEBUG - Heat pump " + kHp2 +
                            " unassigned. Moved to top of default priolist and locked."));
  auto fresh = hub().generate_default_priolist();
  // Assigning regenerates the list in device order, so the result is the same as the list first
  // generated, without the star.
  hub().handle_heat_pump_assignment(true, device(kHp2), fresh, entries(fresh));
  EXPECT_EQ(entries(fresh), ids_as_generated);
  EXPECT_TRUE(logs.contains("sorvex.ems DEBUG - Heat pump " + kHp2 +
                            " assigned. Regenerating default priolist by device order."));
  EXPECT_THAT(ems_writes(), IsEmpty());
}

// A device listed twice in nymea's custom list (once in another spelling) takes its first
// place only: the list the distribution merges, and writes back, holds it once.
TEST_F(EmsPriolistTest, ADeviceListedTwiceIsWrittenBackOnce) {
  // Builds a second spelling of the switch's id, braced and upper-cased. For example, ab-1 becomes
  // {AB-1}.
  std::string switch_braced = "{";
  for (char ch : ids().switch_) switch_braced += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  switch_braced += "}";
  sorvex::testing::set_pv_surplus_priolist(household(), {ids().switch_, ids().charge_point, ids().heat_pump, kHp2,
                                                         ids().charge_point, ids().heating_rod, switch_braced});
  LogCapture logs;
  hub()._initialize();
  const auto w = ems_writes();
  std::vector<std::string> custom_written;
  for (const auto& write : w) {
    // Several writes can happen during _initialize. The last one that has a custom list is the one
    // that counts.
    if (write.contains("pvSurplusPriolist")) custom_written = entries(write.at("pvSurplusPriolist"));
  }
  // The SG-Ready heat pump HP1 is pinned at the top by the first pass.
  EXPECT_THAT(custom_written, ElementsAre(ids().heat_pump + "*", ids().switch_, ids().charge_point, kHp2, ids().heating_rod));
  // One warning for each later duplicate: the second charge point and the braced switch.
  EXPECT_EQ(logs.count(" WARNING - 'emsConfigurations' entry 0: key 'pvSurplusPriolist': thing "), 2u);
  // Undoes what _initialize set up on the hub before the fixture tears it down.
  hub().cleanup();
}

}  // namespace
}  // namespace sorvex
