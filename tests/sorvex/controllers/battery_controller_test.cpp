/*
 * Checks the battery controller against a demo household run by the EMS: how it is built, the
 * power and SoC limits it derives, the actions it sends to the battery, its clean-up,
 * dynamic-price charging and holding, blocking while a car charges from the grid, and the
 * avoid-zero-feed-in planning. BatteryControllerTest builds the EMS with the demo devices plus
 * battery variants that offer other interfaces; the price, blocking and planning fixtures derive
 * from it and add their own settings. A test changes household states or the stored battery
 * configuration, has the EMS re-read them, calls the controller and then inspects three records:
 * the actions on each thing, the Hems.SetBatteryConfig writes and the captured log lines. A change
 * reaches the controller only after update_devices or the matching configuration re-read, and the
 * books are cleared just before the call whose output is checked.
 */
#include "sorvex/controllers/battery_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <initializer_list>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "sorvex/charging.h"
#include "sorvex/controllers/charge_point_controller.h"
#include "sorvex/devices/epex_data_source.h"
#include "sorvex/optimizer.h"
#include "support/ems_fixture.h"
#include "support/error_text.h"
#include "support/log_capture.h"

namespace sorvex::controllers {
namespace {

using sorvex::testing::error_text;
using sorvex::testing::LogCapture;

// Every expected log line is this name, a space, the level, and then either a message code or "- "
// before the text, as the assertions below assemble them.
constexpr const char* kLogger = "sorvex.controllers.base_controller.BatteryController";

// The demo household with an EMS, battery variants (another thing class with other
// interfaces, made the configured battery) and short hands for states, the battery
// configuration and the stand-in's books.
class BatteryControllerTest : public sorvex::testing::EmsHousehold {
 protected:
  using Json = nlohmann::ordered_json;
  using Actions = std::vector<std::pair<std::string, Json>>;

  // Adds the variant things first, then builds a fresh EMS with the demo devices and the PV,
  // battery and dynamic-pricing use cases; the avoid-zero-feed-in use case is left out here and
  // pushed only by BatteryAzfiTest.
  void SetUp() override {
    sorvex::testing::EmsHousehold::SetUp();
    // The registry learns the thing classes when it is built: the variants come first,
    // then the EMS of the test.
    for (std::size_t i = 0; i < std::size(kVariants); ++i) add_variant_thing(kVariants[i], i);
    reset_ems();
    ems_ = make_ems();
    register_demo_devices(*ems_);
    ems_->use_cases = {"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseDynamicEPricing"};
    // Synchronises every device with the household's states, so the first step of a test reads the
    // demo values, such as the battery's 5000 W maximum.
    update_devices();
  }
  // Destroys the EMS before the base fixture's own tear-down, the reverse of the order SetUp built
  // them in.
  void TearDown() override {
    ems_.reset();
    sorvex::testing::EmsHousehold::TearDown();
  }

  EMS& ems() { return *ems_; }
  // Each helper that changes states ends with this call; a test that sets states through
  // household() directly must call it before the controller reads them.
  void update_devices() { ems_->device_manager().update_devices(); }

  // The configured battery.
  devices::Battery& battery() { return *ems().get_battery(); }

  // Battery variants: copies of the demo battery ("battery", "controllablebattery") under
  // another thing class that lists other interfaces and may lack some states.
  struct Variant {
    // Thing and class name, and the key use_battery looks the variant up by.
    const char* name;
    // Replaces the demo class's interface list in full rather than adding to it.
    std::vector<std::string> interfaces;
    std::vector<std::string> without;  // states the class does not have
  };
  // An entry's position fixes its thing id through variant_id, so inserting or reordering entries
  // changes the ids of every later variant; only the last two drop states, to show how the
  // controller copes without them.
  inline static const Variant kVariants[] = {
      {"managed", {"battery", "controllablebattery", "fullymanagedbattery"}, {}},
      {"managed consumer", {"battery", "fullymanagedbattery", "limitableconsumer"}, {}},
      {"managed soc", {"battery", "fullymanagedbattery", "limitablesoc"}, {}},
      {"consumer", {"battery", "limitableconsumer"}, {}},
      {"soc", {"battery", "limitablesoc"}, {}},
      {"both", {"battery", "limitableconsumer", "limitablesoc"}, {}},
      {"controllable consumer", {"battery", "controllablebattery", "limitableconsumer"}, {}},
      {"neither", {"battery"}, {}},
      {"no force power", {"battery", "controllablebattery"}, {"forcePower", "enableForcePower"}},
      {"no power limit", {"battery", "limitableconsumer"}, {"powerLimitConsumer"}},
  };
  // Zero-pads index + 1 to twelve digits after a fixed 24-character prefix: index 0 ends in
  // 000000000001 and index 9 in 000000000010.
  static std::string variant_id(std::size_t index) {
    const std::string number = std::to_string(index + 1);
    return "b47e0000-0000-4000-8000-" + std::string(12 - number.size(), '0') + number;
  }
  // Copies the demo battery thing and its thing class, gives the class an id ending in the same
  // twelve digits as the thing (substr(24) skips the prefix), and registers both with the
  // household.
  void add_variant_thing(const Variant& variant, std::size_t index) {
    Json thing = household().things(ids().battery).at(0);
    Json cls = household().thing_classes(std::vector<std::string>{thing.at("thingClassId").get<std::string>()}).at(0);
    const std::string id = variant_id(index);
    cls["id"] = "c1a50000-0000-4000-8000-" + id.substr(24);
    cls["name"] = variant.name;
    cls["interfaces"] = variant.interfaces;
    Json state_types = Json::array();
    std::vector<std::string> dropped;
    // State types named in `without` leave the class, and their ids are remembered so the thing's
    // states can be pruned to match.
    for (const auto& st : cls["stateTypes"]) {
      const auto& without = variant.without;
      if (std::find(without.begin(), without.end(), st.at("name").get<std::string>()) != without.end()) {
        dropped.push_back(st.at("id").get<std::string>());
      } else {
        state_types.push_back(st);
      }
    }
    cls["stateTypes"] = state_types;
    Json states = Json::array();
    // Keeps only states whose type survived; for "no force power" this removes forcePower and
    // enableForcePower from both the class and the thing.
    for (const auto& st : thing["states"]) {
      const auto type_id = st.at("stateTypeId").get<std::string>();
      if (std::find(dropped.begin(), dropped.end(), type_id) == dropped.end()) states.push_back(st);
    }
    // The new thing carries the demo battery's other states and their values, under the variant's
    // own thing class.
    household().add_thing(Json{{"id", id}, {"thingClassId", cls["id"]}, {"name", variant.name}, {"states", states}}, cls);
  }
  // Makes the variant of that name the configured battery, registered and synchronised.
  devices::Battery& use_battery(const std::string& name) {
    // Linear search by name; an unknown name throws rather than running past the end of the table.
    std::size_t index = 0;
    while (index < std::size(kVariants) && name != kVariants[index].name) ++index;
    if (index == std::size(kVariants)) throw std::runtime_error("no battery variant " + name);
    const std::string id = variant_id(index);
    // The configuration is pointed at the variant first, so battery() below resolves to it.
    set_battery_config({{"batteryThingId", id}});
    // A device is created only on the first use of a variant; later calls find it and do not add a
    // second one with the same id.
    if (ems().device_manager().get_device_by_id(id) == nullptr) ems().add_device(std::make_unique<devices::Battery>(id));
    update_devices();
    return battery();
  }

  // Changes keys of the stored battery configuration and lets the EMS read it again. The
  // hub's receiver of device changes is taken off first: a test that makes another
  // battery the configured one looks at the controller, not at the rebuild it causes.
  void set_battery_config(const Json& changes) {
    signals::device_added.disconnect({&ems(), "on_device_added__or_removed"});
    signals::device_removed.disconnect({&ems(), "on_device_added__or_removed"});
    // Only the first entry of batteryConfigurations is edited; keys not in `changes` keep their
    // stored values, and a key given null is stored as null, which
    // NullSettingsFollowTheirOwnMeaning relies on.
    Json list = *household().section("batteryConfigurations");
    for (const auto& [key, value] : changes.items()) list[0][key] = value;
    // The section is stored directly, so these edits add no Hems.SetBatteryConfig record;
    // battery_config_writes sees only writes the controller makes itself.
    household().set_section("batteryConfigurations", list);
    // Without this re-read the EMS keeps serving the previous configuration to the controller.
    ems().veltrano_config().update_battery_config();
  }
  // The battery configuration as nymea stores it now.
  Json stored_battery_config() { return household().section("batteryConfigurations")->at(0); }

  // Sets states of a thing in the stand-in and synchronises every device.
  void set_states(const std::string& thing_id, const std::vector<std::pair<const char*, Json>>& states) {
    // All states are set before the single sync, so the devices take the whole change in one pass.
    for (const auto& [name, value] : states) household().set_state(thing_id, name, value);
    update_devices();
  }
  // Targets whichever battery the configuration names now, so after use_battery it sets the
  // variant's level.
  void set_soc(int soc) { set_states(battery().nymea_thing_id, {{"batteryLevel", soc}}); }

  // (state, value) of every action on `thing_id` since the books were cleared.
  Actions actions_on(const std::string& thing_id) {
    Actions out;
    for (const auto& action : actions()) {
      // Keeps the order in which the actions were executed; the assertions compare whole
      // sequences, so forcePower before enableForcePower is part of what they check.
      if (action.thing_id == thing_id) out.emplace_back(action.state_name, action.value);
    }
    return out;
  }
  // Resolved against the battery the configuration names at the time of the call, not at the time
  // the books were cleared.
  Actions battery_actions() { return actions_on(battery().nymea_thing_id); }
  // The records written with Hems.SetBatteryConfig since the books were cleared.
  std::vector<Json> battery_config_writes() {
    std::vector<Json> out;
    for (const auto& write : writes()) {
      // Only records of this method count; the fixture's own set_section edits never pass through
      // it.
      if (write.method == "Hems.SetBatteryConfig") out.push_back(write.value);
    }
    return out;
  }

 private:
  // Owned by the fixture, created in SetUp and released in TearDown, so every test starts with a
  // fresh EMS.
  std::unique_ptr<EMS> ems_;
};


// ---- set-up ----

TEST_F(BatteryControllerTest, IsBuiltForABatteryWithAnEpexSource) {
  // The first PV device serves as a device of the wrong class.
  auto& pv = *ems().device_manager().get_device_by_id(ids().pv1);
  // The refused construction leaves pv.controller null, so the class check runs before the device
  // is linked to any controller.
  EXPECT_EQ(error_text([&] { BatteryController(pv, ems()); }), "Device is not of class Battery.");
  EXPECT_EQ(pv.controller, nullptr);

  // A successful construction links the battery back to this controller and finds the EPEX source
  // configured in the household.
  BatteryController controller(battery(), ems());
  EXPECT_EQ(controller.log.name(), kLogger);
  EXPECT_EQ(battery().controller, &controller);
  ASSERT_NE(controller.epexdatasource, nullptr);
  EXPECT_EQ(controller.epexdatasource->nymea_thing_id, ids().epex);
  // The writeable configuration holds the demo battery's record from the start.
  ASSERT_TRUE(controller.writeable_battery_config.data_raw());
  EXPECT_EQ(controller.writeable_battery_config.data_raw()->at("batteryThingId"), ids().battery);
  EXPECT_EQ(controller.dyn_pricing, nullptr);
  EXPECT_FALSE(controller.dyn_was_disabled);
  // The dynamic-charging edge tracker starts as if charging had been on, so a first evaluation
  // with charging on is no edge; see TheEdgeTrackerStartsOn.
  EXPECT_TRUE(controller.dyn_previously_enabled);
  EXPECT_FALSE(controller.avoid_zero_feedin_control_previously_enabled);
  // These defaults drive later cases: 98 % ends a charge-once request and -80 ct/kWh stands in for
  // a null price threshold.
  EXPECT_EQ(controller.soc_full_threshold, 98);
  EXPECT_EQ(controller.default_price_threshold, -80);
  // The avoid-zero-feed-in interval starts at construction and is measured on the monotonic clock;
  // 300 s is the interval UpdatePlansAtSwitchOnAndEveryFiveMinutes waits for.
  EXPECT_EQ(controller.last_zero_feedin_update, clock.monotonic());
  EXPECT_EQ(controller.call_interval, 300);
  EXPECT_EQ(controller.current_precision, 200);
  EXPECT_EQ(controller.datapoints_per_hour, 4);
  EXPECT_EQ(controller.sundowner_factor, 8);
  EXPECT_FALSE(controller.avoid_zero_feedin_power_limit);
  EXPECT_FALSE(controller.avoid_zero_feedin_soc_limit);
  EXPECT_FALSE(controller.power_device_net);
  EXPECT_FALSE(controller._soc_reached_logged);
  EXPECT_TRUE(controller.enabled);
  EXPECT_TRUE(controller.is_pv_optimization_enabled());
}

TEST_F(BatteryControllerTest, RefusesToWorkWithoutAnEpexSource) {
  // Both the plugin section and the EMS's remembered EPEX thing id are cleared, so neither path
  // can supply a source.
  household().set_section("datasourcePlugins", Json::object());
  ems()._epex_datasource_thing_id.reset();
  EXPECT_EQ(error_text([&] { BatteryController(battery(), ems()); }),
            "No EPEX datasource found. Battery controller will not work.");
}

TEST_F(BatteryControllerTest, ReadsTheConfigurationAnewOnEveryAccess) {
  BatteryController controller(battery(), ems());
  EXPECT_EQ(controller._battery_config().maxSoC, 95);
  set_battery_config({{"maxSoC", 90}});
  // The same controller sees 90 right after the re-read, so _battery_config() returns the current
  // record rather than one taken at construction.
  EXPECT_EQ(controller._battery_config().maxSoC, 90);
}

// ---- power limits ----

TEST_F(BatteryControllerTest, TapersTheLimitsOfAFullyManagedBatteryOnly) {
  struct Case {
    const char* name;
    bool interface;  // "fullymanagedbattery"
    bool flag;       // fullymanagableBattery
    int taper;
    int soc;
    double max;
    double min;
  };
  // Limits in W for a 5000 W battery with maxSoC 95 and minSoC 5. With taper 10 the charge limit
  // falls linearly from 5000 W at 85 % to 0 W at 95 %, so 90 % gives 5000 × (95 − 90) / 10 = 2500
  // W; the discharge limit mirrors this between 15 % and 5 %, so 10 % gives −2500 W. With taper 0
  // full power holds right up to the limit.
  const Case cases[] = {
      {"inside the range", true, true, 10, 80, 5000, -5000},
      {"taper starts at 85 %", true, true, 10, 85, 5000, -5000},
      {"half way down", true, true, 10, 90, 2500, -5000},
      {"at maxSoC", true, true, 10, 95, 0, -5000},
      {"above maxSoC", true, true, 10, 100, 0, -5000},
      {"half way up", true, true, 10, 10, 5000, -2500},
      {"taper ends at 15 %", true, true, 10, 15, 5000, -5000},
      {"at minSoC", true, true, 10, 5, 5000, 0},
      {"below minSoC", true, true, 10, 0, 5000, 0},
      {"interface without the flag", true, false, 10, 90, 5000, -5000},
      {"flag without the interface", false, true, 10, 10, 5000, -5000},
      {"taper 0 below maxSoC", true, true, 0, 94, 5000, -5000},
      {"taper 0 at maxSoC", true, true, 0, 95, 0, -5000},
      {"taper 0 at minSoC", true, true, 0, 5, 5000, 0},
  };
  // Taken before use_battery, which points the configuration, and so battery(), at the managed
  // variant.
  auto& plain = battery();
  auto& managed = use_battery("managed");
  // Both controllers live for the whole loop; each case points the configuration at the matching
  // device before reading the limits.
  BatteryController managed_controller(managed, ems());
  BatteryController plain_controller(plain, ems());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& device = c.interface ? managed : plain;
    // Tapering needs both the fullymanagedbattery interface and the fullymanagableBattery flag;
    // either alone keeps the full ±5000 W.
    set_battery_config({{"batteryThingId", device.nymea_thing_id}, {"fullymanagableBattery", c.flag}, {"taperSoC", c.taper}});
    set_states(device.nymea_thing_id, {{"batteryLevel", c.soc}});
    auto& controller = c.interface ? managed_controller : plain_controller;
    EXPECT_DOUBLE_EQ(controller.max_power(), c.max);
    EXPECT_DOUBLE_EQ(controller.min_power(), c.min);
  }
}

TEST_F(BatteryControllerTest, FaultStateZeroesTheTargetAndSendsNothing) {
  BatteryController controller(battery(), ems());
  household().clear_logs();
  LogCapture logs;
  // Run twice to show the error is logged on every call, not once per run, and that the target is
  // zeroed each time.
  for (int i = 0; i < 2; ++i) {
    controller.power_device_surplus = 1500;
    controller.set_device_pv_surplus_fault_state();
    EXPECT_EQ(controller.power_device_surplus, 0);
  }
  const std::string line = std::string(kLogger) +
                           " ERROR ESORVEX0096 NTP is not connected. Setting battery pv power to 0 W to avoid "
                           "overloading the grid.";
  const auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 2);
  // The fault handling only zeroes the target; no device action goes out.
  EXPECT_TRUE(actions().empty());
}

TEST_F(BatteryControllerTest, IsEnabledByAnyOfItsThreeModes) {
  struct Case {
    const char* name;
    bool fully_managable;
    bool dynamic_charging;
    bool avoid_zero_feed_in;
    bool expected;
  };
  // Enabled when at least one of the three settings is on; only the all-off case disables the
  // controller.
  const Case cases[] = {
      {"all off", false, false, false, false},
      {"fully managed only", true, false, false, true},
      {"dynamic charging only", false, true, false, true},
      {"avoid zero feed-in only", false, false, true, true},
      {"all on", true, true, true, true},
  };
  BatteryController controller(battery(), ems());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_battery_config({{"fullymanagableBattery", c.fully_managable},
                        {"optimizationEnabled", c.dynamic_charging},
                        {"avoidZeroFeedInEnabled", c.avoid_zero_feed_in}});
    EXPECT_EQ(controller.is_optimization_enabled(), c.expected);
  }
}

TEST_F(BatteryControllerTest, PrioSocIsLoggedOncePerReach) {
  BatteryController controller(battery(), ems());
  LogCapture logs;
  // The line is logged when the SoC reaches 80 % from below: at the first 80, not at the second,
  // and again after the drop to 79, giving two lines.
  const std::pair<int, bool> timeline[] = {{79, false}, {80, true}, {80, true}, {79, false}, {80, true}};
  for (const auto& [soc, reached] : timeline) {
    set_soc(soc);
    EXPECT_EQ(controller.prio_soc_reached(0), reached) << soc;
  }
  const std::string line =
      std::string(kLogger) + " INFO - Battery has reached the priority SoC threshold of 80%. Current SoC: 80%";
  const auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 2);
}

TEST_F(BatteryControllerTest, PrioSocBeyondTheListUsesItsLastEntry) {
  struct Case {
    const char* name;
    Json thresholds;
    int index;
    int soc;
    bool expected;
  };
  // Index 2 of a two-entry list uses 60, its last entry, and 60 % counts as reached; an empty list
  // falls back to 80 %, reached at exactly 80.
  const Case cases[] = {
      {"index 1 of two", Json::array({80, 60}), 1, 70, true},
      {"index 0 of two", Json::array({80, 60}), 0, 70, false},
      {"beyond the list: its last entry", Json::array({80, 60}), 2, 60, true},
      {"empty list: 80 %", Json::array(), 0, 79, false},
      {"empty list: reached at 80 %", Json::array(), 0, 80, true},
  };
  BatteryController controller(battery(), ems());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_battery_config({{"targetSocPvSurplus", c.thresholds}});
    set_soc(c.soc);
    EXPECT_EQ(controller.prio_soc_reached(c.index), c.expected);
  }
}

TEST_F(BatteryControllerTest, ControlMarginFollowsTheChargeHeadroom) {
  // Device maximum 5000 W, rate limit 50 W, margin 100 W.
  const std::pair<double, double> cases[] = {{2000.0, 900.0}, {4900.0, 950.0}, {5000.0, 1000.0}};
  BatteryController controller(battery(), ems());
  // With a 1000 W request: 3000 W of headroom takes the full 100 W margin (900 W), 100 W of
  // headroom takes only 50 W (950 W), and at the 5000 W maximum nothing is taken (1000 W).
  for (const auto& [present, expected] : cases) {
    set_states(ids().battery, {{"currentPower", present}});
    EXPECT_DOUBLE_EQ(controller.preserve_battery_control_margin(1000.0), expected) << present;
  }
}

// ---- device actions ----

TEST_F(BatteryControllerTest, ForcePowerWritesOnlyWhatDiffers) {
  struct Case {
    const char* name;
    std::optional<double> lpc_limit;
    double force_power;      // the battery's present set-point
    bool force_enabled;      // forced power on
    double request;
    Actions expected;
  };
  // A positive consumption limit caps charging only: 3500 W becomes 2000 W while −1500 W passes; a
  // negative limit holds the set-point at 0 W. In every case the set-point goes out before force
  // power is switched on, and a value already in place is not written again.
  const Case cases[] = {
      {"capped by the consumption limit", 2000.0, 0.0, false, 3500.0,
       {{"forcePower", 2000.0}, {"enableForcePower", true}}},
      {"a discharge passes the limit", 2000.0, 0.0, false, -1500.0,
       {{"forcePower", -1500.0}, {"enableForcePower", true}}},
      {"no limit", std::nullopt, 0.0, false, 3500.0, {{"forcePower", 3500.0}, {"enableForcePower", true}}},
      {"a negative limit holds at 0 W", -300.0, 1000.0, true, 1000.0, {{"forcePower", 0.0}}},
      {"set-point first, then switched on", std::nullopt, 0.0, false, 1000.0,
       {{"forcePower", 1000.0}, {"enableForcePower", true}}},
      {"already in force", std::nullopt, 1000.0, true, 1000.0, {}},
  };
  BatteryController controller(battery(), ems());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_states(ids().battery, {{"forcePower", c.force_power}, {"enableForcePower", c.force_enabled}});
    // Set on the device object after the sync, for the next call to read.
    battery().lpc_battery_power_limit = c.lpc_limit;
    // Cleared after the arrangement, so the books hold only the actions of the call under test.
    household().clear_logs();
    controller.exec_force_power_action(c.request);
    EXPECT_EQ(battery_actions(), c.expected);
  }
}

TEST_F(BatteryControllerTest, ForcePowerSwitchOffAndErrorsAreLoggedNotRaised) {
  BatteryController controller(battery(), ems());
  // Disabling writes only when force power is on; enabling writes on every call.
  set_states(ids().battery, {{"enableForcePower", false}});
  household().clear_logs();
  controller.exec_disable_force_power_action();
  EXPECT_EQ(battery_actions(), Actions{});
  set_states(ids().battery, {{"enableForcePower", true}});
  controller.exec_disable_force_power_action();
  EXPECT_EQ(battery_actions(), (Actions{{"enableForcePower", false}}));
  household().clear_logs();
  controller.exec_enable_force_power_action();  // written whatever the state
  controller.exec_enable_force_power_action();
  EXPECT_EQ(battery_actions(), (Actions{{"enableForcePower", true}, {"enableForcePower", true}}));

  // This variant lacks forcePower and enableForcePower; each of the three calls logs its own error
  // code and none reaches the battery.
  auto& no_force = use_battery("no force power");
  BatteryController limited(no_force, ems());
  LogCapture logs;
  household().clear_logs();
  limited.exec_force_power_action(1000.0);
  limited.exec_disable_force_power_action();
  limited.exec_enable_force_power_action();
  EXPECT_EQ(actions_on(no_force.nymea_thing_id), Actions{});
  EXPECT_TRUE(logs.contains(std::string(kLogger) + " ERROR ESORVEX0076 Battery does not support force power action."));
  EXPECT_TRUE(logs.contains(std::string(kLogger) + " ERROR ESORVEX0077 Battery does not support force power action."));
  EXPECT_TRUE(logs.contains(std::string(kLogger) + " ERROR ESORVEX0014 Error enabling force power: "));

  // A failed ExecuteAction is logged with its code and is not thrown out of the call.
  household().inject_fault("Integrations.ExecuteAction", nymea_standin::Fault{});
  controller.exec_force_power_action(4000.0);
  EXPECT_TRUE(logs.contains(std::string(kLogger) + " ERROR ESORVEX0012 Error setting force power: "));
  // Force power is switched on first, so the disable call actually tries to write and meets the
  // injected failure.
  set_states(ids().battery, {{"enableForcePower", true}});
  household().inject_fault("Integrations.ExecuteAction", nymea_standin::Fault{});
  controller.exec_disable_force_power_action();
  EXPECT_TRUE(logs.contains(std::string(kLogger) + " ERROR ESORVEX0013 Error disabling force power: "));
}

TEST_F(BatteryControllerTest, ChargeLimitTakesTheBranchTheBatteryOffers) {
  struct Case {
    const char* name;
    const char* variant;
    std::vector<std::pair<const char*, Json>> states;
    bool active_before;  // avoidZeroFeedInActive as stored
    std::optional<double> power_limit;
    std::optional<int> soc_limit;
    Actions expected;
    std::vector<bool> active_writes;
    const char* debug_line;
  };
  // The power limit is taken whenever the battery accepts a consumer limit, even with a SoC limit
  // on offer. Switching on precedes the value and is written only when off; a release first writes
  // the full range (5000 W or 100 %) unless it is already set, then the switch-off, which goes out
  // even when already off. The avoidZeroFeedInActive status is written only when it changes.
  const Case cases[] = {
      {"power limit applied, switched on first", "consumer", {{"activateLpc", false}}, false, 1200.0, std::nullopt,
       {{"activateLpc", true}, {"powerLimitConsumer", 1200.0}}, {true}, "Setting battery max current to 1200.0 W."},
      {"power limit written again while on", "consumer", {{"activateLpc", true}}, true, 1200.0, std::nullopt,
       {{"powerLimitConsumer", 1200.0}}, {}, "Setting battery max current to 1200.0 W."},
      {"both interfaces: the power limit only", "both", {{"activateLpc", false}}, false, 800.0, 60,
       {{"activateLpc", true}, {"powerLimitConsumer", 800.0}}, {true}, "Setting battery max current to 800.0 W."},
      {"power limit released to the full range", "consumer", {{"activateLpc", true}, {"powerLimitConsumer", 1500.0}},
       true, std::nullopt, std::nullopt, {{"powerLimitConsumer", 5000.0}, {"activateLpc", false}}, {false},
       "Battery max power(1500.0 W) is lower than the maximum value(5000.0 W). Setting it to the maximum value."},
      {"power limit released at the maximum", "consumer", {{"activateLpc", false}, {"powerLimitConsumer", 5000.0}}, false, std::nullopt, std::nullopt,
       {{"activateLpc", false}}, {}, nullptr},
      {"SoC limit applied", "soc", {{"activateMaxSoC", false}}, false, std::nullopt, 80,
       {{"activateMaxSoC", true}, {"setMaxSoC", 80}}, {true}, "Setting battery max SoC to 80 %."},
      {"SoC limit released to 100 %", "soc", {{"activateMaxSoC", true}, {"setMaxSoC", 70}}, true, std::nullopt,
       std::nullopt, {{"setMaxSoC", 100}, {"activateMaxSoC", false}}, {false},
       "Battery max SoC(70 %) is lower than the maximum value(100 %). Setting it to the maximum value."},
      {"SoC limit released at 100 %", "soc", {{"activateMaxSoC", true}, {"setMaxSoC", 100}}, true, std::nullopt,
       std::nullopt, {{"activateMaxSoC", false}}, {false}, nullptr},
      {"neither interface", "neither", {}, true, 1000.0, 50, {}, {},
       "Battery is not limitable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case switches battery and builds a new controller after storing the states and status
    // it starts from.
    auto& device = use_battery(c.variant);
    set_states(device.nymea_thing_id, c.states);
    set_battery_config({{"avoidZeroFeedInActive", c.active_before}});
    BatteryController controller(device, ems());
    household().clear_logs();
    LogCapture logs;
    controller._configure_battery_charge_limit(c.power_limit, c.soc_limit);
    EXPECT_EQ(actions_on(device.nymea_thing_id), c.expected);
    std::vector<bool> active_writes;
    // Collects the status value of each configuration write, in order.
    for (const auto& record : battery_config_writes()) active_writes.push_back(record.at("avoidZeroFeedInActive").get<bool>());
    EXPECT_EQ(active_writes, c.active_writes);
    if (c.debug_line) {
      EXPECT_TRUE(logs.contains(std::string(kLogger) + " DEBUG - " + c.debug_line));
    }
  }
}

TEST_F(BatteryControllerTest, ReleasingWithoutTheLimitStateNamesBatteryAndState) {
  auto& device = use_battery("no power limit");
  BatteryController controller(device, ems());
  // A release on a battery without powerLimitConsumer raises an assertion error naming the battery
  // and the state instead of logging.
  EXPECT_THROW(controller._configure_battery_charge_limit(), AssertionError);
  EXPECT_EQ(error_text([&] { controller._configure_battery_charge_limit(); }),
            "Battery " + device.nymea_thing_id + " has no powerLimitConsumer state");
}

// ---- clean-up ----

TEST_F(BatteryControllerTest, CleanUpReturnsTheBatteryToItsOwnControlAndKeepsTheUsersSwitch) {
  // This variant offers both force power and a consumer limit, so the clean-up has something to
  // undo on each.
  auto& device = use_battery("controllable consumer");
  set_states(device.nymea_thing_id, {{"enableForcePower", true}, {"forcePower", 2000.0}, {"activateLpc", true},
                                     {"powerLimitConsumer", 1000.0}});
  set_battery_config({{"avoidZeroFeedInEnabled", true}, {"avoidZeroFeedInActive", true}});
  BatteryController controller(device, ems());
  household().clear_logs();
  // Clean-up disables the controller, switches force power off, releases the limit to 5000 W and
  // clears the active status, while the user's avoidZeroFeedInEnabled switch stays on.
  controller.cleanup();
  EXPECT_FALSE(controller.enabled);
  EXPECT_EQ(actions_on(device.nymea_thing_id),
            (Actions{{"enableForcePower", false}, {"powerLimitConsumer", 5000.0}, {"activateLpc", false}}));
  EXPECT_EQ(stored_battery_config().at("avoidZeroFeedInEnabled"), true);
  EXPECT_EQ(stored_battery_config().at("avoidZeroFeedInActive"), false);

  // A second clean-up of the same run repeats what still differs.
  ems().veltrano_config().update_battery_config();
  // Re-read and synced so the second clean-up starts from what the first wrote: force power is off
  // and the limit at 5000 W, so only the limit's switch-off is repeated and the status needs no
  // write.
  update_devices();
  household().clear_logs();
  controller.cleanup();
  EXPECT_EQ(actions_on(device.nymea_thing_id), (Actions{{"activateLpc", false}}));
  EXPECT_TRUE(battery_config_writes().empty());
  EXPECT_EQ(stored_battery_config().at("avoidZeroFeedInEnabled"), true);
}

TEST_F(BatteryControllerTest, CleanUpFinishesEveryStepWhenAWriteFailsAndRaisesItsError) {
  auto& device = use_battery("controllable consumer");
  set_states(device.nymea_thing_id, {{"enableForcePower", true}, {"activateLpc", true}, {"powerLimitConsumer", 1000.0}});
  set_battery_config({{"avoidZeroFeedInEnabled", true}, {"avoidZeroFeedInActive", true}});
  BatteryController controller(device, ems());
  household().clear_logs();
  // The next Hems.SetBatteryConfig write fails.
  household().inject_fault("Hems.SetBatteryConfig", nymea_standin::Fault{});
  // The error surfaces only after the remaining steps ran, as the checks below show.
  EXPECT_THROW(controller.cleanup(), Error);
  // Force power is off and the limit released although the first write failed; the
  // release wrote the status.
  EXPECT_EQ(actions_on(device.nymea_thing_id),
            (Actions{{"enableForcePower", false}, {"powerLimitConsumer", 5000.0}, {"activateLpc", false}}));
  EXPECT_EQ(stored_battery_config().at("avoidZeroFeedInActive"), false);
  EXPECT_EQ(stored_battery_config().at("avoidZeroFeedInEnabled"), true);
}

TEST_F(BatteryControllerTest, AvoidZeroFeedInSwitchAndStatus) {
  BatteryController controller(battery(), ems());
  set_battery_config({{"avoidZeroFeedInEnabled", true}, {"avoidZeroFeedInActive", false}});
  EXPECT_TRUE(controller.is_avoid_zero_feed_in_enabled());
  household().clear_logs();
  controller._set_avoid_zero_feed_in_active(false);  // holds already: no write
  EXPECT_TRUE(battery_config_writes().empty());
  controller._set_avoid_zero_feed_in_active(true);
  // Writes the user's switch off, a separate record from the active status written just before.
  controller._disable_avoid_zero_compensation();
  const auto written = battery_config_writes();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].at("avoidZeroFeedInActive"), true);
  EXPECT_EQ(written[1].at("avoidZeroFeedInEnabled"), false);
}


// ---- dynamic-price charging and hold ----

class BatteryPriceTest : public BatteryControllerTest {
 protected:
  // Dynamic charging on with absolute thresholds of 10 and 30 ct/kWh; the battery starts idle at
  // 50 %.
  void SetUp() override {
    BatteryControllerTest::SetUp();
    set_battery_config({{"optimizationEnabled", true},
                        {"priceThreshold", 10.0},
                        {"dischargePriceThreshold", 30.0},
                        {"relativePriceEnabled", false}});
    set_states(ids().battery, {{"currentPower", 0.0}, {"batteryLevel", 50}});
  }
  // Sets the tariff's price and the grid meter together and syncs once; a positive meter value is
  // import and a negative one feed-in, as the cases use them.
  void set_price(double price, double meter) {
    household().set_state(ids().tariff, "currentTotalCost", price);
    household().set_state(ids().grid_meter, "currentPower", meter);
    update_devices();
  }
};

TEST_F(BatteryPriceTest, ThePriceDecidesChargeHoldOrNothing) {
  struct Case {
    const char* name;
    double price;  // ct/kWh
    double meter;  // W at the grid connection point
    double force_power;
    double hold;
  };
  // The charge threshold is strict: 9.99 charges at the full 5000 W, 10 does not. Between the
  // thresholds the battery holds while importing but not while feeding in; 30 still holds and
  // 30.01 does not.
  const Case cases[] = {
      {"under the charge threshold", 9.99, 200.0, 5000.0, 0},
      {"at the charge threshold, importing", 10.0, 200.0, 0.0, 1},
      {"at the charge threshold, feeding in", 10.0, -300.0, 0.0, 0},
      {"at the discharge threshold", 30.0, 200.0, 0.0, 1},
      {"over the discharge threshold", 30.01, 200.0, 0.0, 0},
  };
  BatteryController controller(battery(), ems());
  // Must run before the schedule lookups: it sets dyn_pricing, which is null after construction.
  controller._update_dyn_e_pricing();
  ASSERT_NE(controller.dyn_pricing, nullptr);
  EXPECT_EQ(controller.dyn_pricing->nymea_thing_id, ids().tariff);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_price(c.price, c.meter);
    EXPECT_EQ(controller.get_curr_schedule_vals("force_power"), c.force_power);
    EXPECT_EQ(controller.get_curr_schedule_vals("hold"), c.hold);
  }
  // The price entry reads 0, and none of these decisions writes the configuration.
  EXPECT_EQ(controller.get_curr_schedule_vals("price"), 0);
  EXPECT_TRUE(battery_config_writes().empty());
}

TEST_F(BatteryPriceTest, RelativeThresholdsCompareTheDeviation) {
  set_battery_config({{"relativePriceEnabled", true}, {"priceThreshold", -10.0}, {"dischargePriceThreshold", 20.0}});
  BatteryController controller(battery(), ems());
  LogCapture logs;
  // In relative mode the first argument is the deviation in percent: −20 is under the −10
  // threshold, −10 is not, and 21 is over the 20 discharge threshold; the second argument is the
  // price, logged in ct/kWh.
  EXPECT_TRUE(controller.charging_condition(-20, 50.0));
  EXPECT_FALSE(controller.charging_condition(-10, 1.0));
  EXPECT_TRUE(controller.is_over_discharge_price_threshold(21, 1.0));
  EXPECT_TRUE(logs.contains(std::string(kLogger) + " DEBUG - Current deviation: -20.000000 %"));
  EXPECT_TRUE(logs.contains(std::string(kLogger) + " DEBUG - Current price: 50.000000 ct/kWh"));
  EXPECT_TRUE(logs.contains(std::string(kLogger) + " DEBUG - Price threshold: -10.0 %"));
  EXPECT_TRUE(logs.contains(std::string(kLogger) + " DEBUG - Discharge price threshold: 20.0 %"));
  EXPECT_TRUE(logs.contains(std::string(kLogger) + " DEBUG - Price condition not met."));
}

TEST_F(BatteryPriceTest, SurplusAtTheMeterNeedsAnIdleOrChargingBattery) {
  struct Case {
    double meter;
    double battery;
    bool surplus;
  };
  // With an idle battery, import under 50 W counts as surplus and 50 W does not; feed-in counts
  // while the battery is idle or charging (800 W) but not while it discharges (−1500 W).
  const Case cases[] = {{49.9, 0.0, true}, {50.0, 0.0, false}, {-1000.0, -1500.0, false}, {-300.0, 0.0, true},
                        {-300.0, 800.0, true}};
  BatteryController controller(battery(), ems());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.meter) + " W at the meter, battery " + std::to_string(c.battery) + " W");
    set_states(ids().grid_meter, {{"currentPower", c.meter}});
    set_states(ids().battery, {{"currentPower", c.battery}});
    EXPECT_EQ(controller.is_surplus_on_ntp(), c.surplus);
  }
  // Without a grid meter there is no surplus: the hold decision rests on the prices.
  household().set_section("rootMeterThingId", Json(""));
  // Clears the root meter setting and has the EMS re-read it.
  ems().veltrano_config().update_root_meter();
  EXPECT_FALSE(controller.is_surplus_on_ntp());
}

TEST_F(BatteryPriceTest, ChargeOnceChargesToFullThenClearsTheRequestOnce) {
  set_battery_config({{"chargeOnce", true}});
  BatteryController controller(battery(), ems());
  controller._update_dyn_e_pricing();
  set_price(20.0, 200.0);  // over the charge threshold: no price charge
  // 97 % is under the 98 % full threshold, so the request still charges at full power although 20
  // ct/kWh is over the charge threshold.
  set_soc(97);
  household().clear_logs();
  EXPECT_EQ(controller.get_curr_schedule_vals("force_power"), 5000.0);
  EXPECT_TRUE(battery_config_writes().empty());

  // At 98 % the request ends: the set-point drops to 0 and the request is cleared with a single
  // write.
  set_soc(98);
  EXPECT_EQ(controller.get_curr_schedule_vals("force_power"), 0.0);
  EXPECT_EQ(controller.get_curr_schedule_vals("hold"), 1);  // the hold decision still applies
  const auto written = battery_config_writes();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].at("chargeOnce"), false);

  // The next pass reads the cleared request: the price rule again, no further write.
  ems().veltrano_config().update_battery_config();
  EXPECT_EQ(controller.get_curr_schedule_vals("force_power"), 0.0);
  EXPECT_EQ(battery_config_writes().size(), 1u);
}

TEST_F(BatteryPriceTest, TheEnableTestStopsAtTheFirstFailingCondition) {
  BatteryController controller(battery(), ems());
  EXPECT_TRUE(controller._is_dynamic_charging_enabled());
  // Without the dynamic-pricing use case the check fails even though the configuration enables it.
  ems().use_cases = {"HemsUseCasePv", "HemsUseCaseBattery"};
  EXPECT_FALSE(controller._is_dynamic_charging_enabled());
  // Use cases are restored so the last check fails only on the battery: this variant lacks the
  // controllablebattery interface.
  ems().use_cases = {"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseDynamicEPricing"};
  auto& managed = use_battery("managed consumer");
  BatteryController not_controllable(managed, ems());
  EXPECT_FALSE(not_controllable._is_dynamic_charging_enabled());
}

TEST_F(BatteryPriceTest, TheEdgeTrackerStartsOn) {
  const std::string off_line = std::string(kLogger) + " DEBUG - Dynamic charging was not disabled. Disabling it now.";
  const std::string on_line = std::string(kLogger) + " DEBUG - Dynamic charging was not enabled. Enabling it now.";
  LogCapture logs;
  {
    BatteryController controller(battery(), ems());  // on at its first evaluation: no line
    EXPECT_TRUE(controller._should_update_dynamic_charging());
    EXPECT_FALSE(controller.dyn_was_disabled);
  }
  EXPECT_FALSE(logs.contains("Dynamic charging was not"));
  // Switched off: three passes return false, but only the first, the edge, logs the disabling
  // line.
  set_battery_config({{"optimizationEnabled", false}});
  BatteryController controller(battery(), ems());
  for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(controller._should_update_dynamic_charging());
  EXPECT_TRUE(controller.dyn_was_disabled);
  // Switched on again: one enabling line at the edge, none on the following pass.
  set_battery_config({{"optimizationEnabled", true}});
  EXPECT_TRUE(controller._should_update_dynamic_charging());
  EXPECT_TRUE(controller._should_update_dynamic_charging());
  const auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), off_line), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), on_line), 1);
}

TEST_F(BatteryPriceTest, WithoutAPricingDeviceDynamicChargingIsOffForTheRun) {
  // An empty list of pricing configurations leaves no pricing device to find.
  household().set_section("dynamicElectricPricingConfigurations", Json::array());
  ems().veltrano_config().update_dyn_e_pricing_config();
  BatteryController controller(battery(), ems());
  LogCapture logs;
  // Called twice, yet the warning and the error each appear once: the missing device is reported
  // once per run.
  controller._update_dyn_e_pricing();
  controller._update_dyn_e_pricing();
  EXPECT_EQ(controller.dyn_pricing, nullptr);
  EXPECT_FALSE(controller._is_dynamic_charging_enabled());
  // Dynamic charging no longer counts, and with the demo's other two modes off the controller is
  // not enabled.
  EXPECT_EQ(controller.is_optimization_enabled(), false);
  const auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       std::string(kLogger) + " WARNING WSORVEX0050 Dynamic price mode selected for battery but no "
                                              "dynamic pricing thing available."),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       std::string(kLogger) + " ERROR ESORVEX0051 No dynamic pricing thing available. Dynamic "
                                              "charging of the battery is off for this run."),
            1);
}

// ---- update cycle ----

TEST_F(BatteryPriceTest, UpdateFollowsThePriceTimeline) {
  // Demo tariff, thresholds 10 and 30 ct/kWh, a controllable battery at 0 W.
  struct Step {
    const char* name;
    double price;
    double meter;
    int soc;
    bool charge_once;
    std::optional<double> net;
    Actions expected;
  };
  // Only changed values go out: at 10 ct while importing force power is already on, so only the 0
  // W set-point is written; at 30 ct the set-point is still 0 W, so only the switch-on is written.
  // No set-point switches force power off.
  const Step steps[] = {
      {"9.99 ct: charge at full power", 9.99, 200.0, 50, false, 5000.0,
       {{"forcePower", 5000.0}, {"enableForcePower", true}}},
      {"10 ct while importing: hold at 0 W", 10.0, 200.0, 50, false, 0.0, {{"forcePower", 0.0}}},
      {"10 ct while feeding in: no set-point", 10.0, -300.0, 50, false, std::nullopt, {{"enableForcePower", false}}},
      {"30 ct: hold", 30.0, 200.0, 50, false, 0.0, {{"enableForcePower", true}}},
      {"30.01 ct: no set-point", 30.01, 200.0, 50, false, std::nullopt, {{"enableForcePower", false}}},
      {"charge once at 97 %: full power whatever the price", 35.0, 200.0, 97, true, 5000.0,
       {{"forcePower", 5000.0}, {"enableForcePower", true}}},
      {"charge once at 98 %: ends", 35.0, 200.0, 98, true, std::nullopt, {{"enableForcePower", false}}},
  };
  BatteryController controller(battery(), ems());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Setting chargeOnce each step adds no Hems.SetBatteryConfig record, so the single record
    // counted below is the controller's own clearing write at 98 %.
    set_battery_config({{"chargeOnce", step.charge_once}});
    set_soc(step.soc);
    set_price(step.price, step.meter);
    household().clear_logs();
    controller.update();
    EXPECT_TRUE(controller.enabled);
    EXPECT_EQ(controller.power_device_net, step.net);
    EXPECT_EQ(battery_actions(), step.expected);
  }
  const auto written = battery_config_writes();
  ASSERT_EQ(written.size(), 1u);  // the charge-once request, cleared once
  EXPECT_EQ(written[0].at("chargeOnce"), false);
}

TEST_F(BatteryControllerTest, UpdateSwitchesTheControllerWithItsModes) {
  // Set before use_battery, which changes only batteryThingId and keeps these keys.
  set_battery_config({{"optimizationEnabled", false}, {"maxElectricalPower", 4200.0}, {"avoidZeroFeedInActive", true}});
  auto& device = use_battery("managed soc");
  set_states(device.nymea_thing_id, {{"activateMaxSoC", true}, {"setMaxSoC", 70}});
  BatteryController controller(device, ems());
  // Leftovers of an enabled phase that the disabling pass must clear.
  controller.power_device_net = 3000.0;
  controller.avoid_zero_feedin_power_limit = 1000.0;
  controller.avoid_zero_feedin_soc_limit = 70;
  controller.avoid_zero_feedin_control_previously_enabled = true;
  LogCapture logs;
  household().clear_logs();

  // No mode on: disabled, and the same pass clears the set-point and both limits.
  controller.update();
  // update copies maxElectricalPower from the configuration to the device, on a disabling pass
  // too.
  EXPECT_EQ(device.max_electrical_power_from_config, 4200.0);
  EXPECT_FALSE(controller.enabled);
  EXPECT_FALSE(controller.was_disabled);
  EXPECT_FALSE(controller.power_device_net);
  EXPECT_FALSE(controller.avoid_zero_feedin_power_limit);
  EXPECT_FALSE(controller.avoid_zero_feedin_soc_limit);
  EXPECT_FALSE(controller.avoid_zero_feedin_control_previously_enabled);
  EXPECT_TRUE(logs.contains(std::string(kLogger) +
                            " DEBUG - Battery controller optimization disabled by user. Disabling controller."));
  // Not fully managed while disabled: the SoC cap is released on the same pass.
  EXPECT_EQ(actions_on(device.nymea_thing_id), (Actions{{"setMaxSoC", 100}, {"activateMaxSoC", false}}));
  ASSERT_EQ(battery_config_writes().size(), 2u);  // disable() and the release, from the same stored record
  EXPECT_EQ(stored_battery_config().at("avoidZeroFeedInActive"), false);

  // Fully managed again: enabled on the next pass and commanded from the surplus target.
  set_battery_config({{"fullymanagableBattery", true}, {"maxElectricalPower", 3900.0}});
  // Turning the fully managed flag on is enough to enable the controller again.
  update_devices();
  household().clear_logs();
  // With no set-point the fully managed battery follows the surplus target: 1200 W, then the
  // switch-on, and the SoC cap's switch-off is written again.
  controller.power_device_surplus = 1200.0;
  controller.update();
  EXPECT_EQ(device.max_electrical_power_from_config, 3900.0);
  EXPECT_TRUE(controller.enabled);
  EXPECT_FALSE(controller.was_enabled);
  EXPECT_TRUE(logs.contains(std::string(kLogger) +
                            " DEBUG - Battery controller optimization enabled by user. Enabling controller."));
  EXPECT_EQ(actions_on(device.nymea_thing_id), (Actions{{"forcePower", 1200.0}, {"enableForcePower", true}, {"activateMaxSoC", false}}));
}

class BatteryBlockTest : public BatteryControllerTest {
 protected:
  // Every blocking condition holds at the end of SetUp, so each case below changes one of them.
  void SetUp() override {
    BatteryControllerTest::SetUp();
    // The car charges from the grid in DYN_PRICING mode with a running session, no surplus.
    set_charging_mode(4000);
    cp_controller = ems().add_controller<CPController>(*ems().get_cp(), ems().veltrano_config().charging_config());
    ASSERT_NE(cp_controller, nullptr);
    set_states(ids().charge_point, {{"pluggedIn", true}});
    // The session is attached to the charge point controller directly and marked RUNNING.
    cp_controller->charging_session = std::make_unique<charging::ChargingSession>(
        *ems().get_car(), *ems().get_cp(), "session", 10.0, "07:00:00", clock);
    cp_controller->charging_session->state = charging::ChargingState::RUNNING;
    set_battery_config({{"blockBatteryOnGridConsumption", 1}});
    set_excess(0.0);
  }
  void set_charging_mode(int mode) {
    Json list = *household().section("chargingConfigurations");
    list[0]["optimizationMode"] = mode;
    household().set_section("chargingConfigurations", list);
    ems().veltrano_config().update_charging_config();
  }
  // PV surplus at the grid connection point, W, with the configured battery idle.
  void set_excess(double excess) {
    // The battery is set idle first so the meter's feed-in is read as excess and not as battery
    // discharge; an excess of 300 stores −300 W at the meter.
    household().set_state(battery().nymea_thing_id, "currentPower", 0.0);
    household().set_state(ids().grid_meter, "currentPower", -excess);
    update_devices();
  }
  // Owned by the EMS's controller list; set to null once a test clears that list.
  CPController* cp_controller = nullptr;
};

TEST_F(BatteryBlockTest, AGridChargedSessionBlocksTheBattery) {
  struct Case {
    const char* name;
    int blocking;
    int mode;
    double excess;
    bool plugged_in;
    bool running;
    bool blocked;
    const char* debug_line;
  };
  // Blocking settings 1 and 7 block, 0 and 2 do not. Only modes 0, 4000 and 5000 block; 1000,
  // 2000, 3000 and 9 do not. Any solar excess, even 1 W, a car not plugged in or a session not
  // running lifts the block.
  const Case cases[] = {
      {"dynamic pricing mode", 1, 4000, 0.0, true, true, true,
       "Charging session active - disabling force power action for battery."},
      {"no optimisation", 1, 0, 0.0, true, true, true, nullptr},
      {"scheduled", 1, 5000, 0.0, true, true, true, nullptr},
      {"PV optimised", 1, 1000, 0.0, true, true, false, nullptr},
      {"PV excess", 1, 2000, 0.0, true, true, false, nullptr},
      {"simple PV excess", 1, 3000, 0.0, true, true, false, nullptr},
      {"mode 9", 1, 9, 0.0, true, true, false, nullptr},
      {"blocking off", 0, 4000, 0.0, true, true, false, "Battery blocking during charging session is disabled"},
      {"blocking for the heat pump only", 2, 4000, 0.0, true, true, false, nullptr},
      {"all consumers", 7, 4000, 0.0, true, true, true, nullptr},
      {"1 W of solar excess", 1, 4000, 1.0, true, true, false,
       "Solar excess detected. Not blocking battery actions during charging session."},
      {"car not plugged in", 1, 4000, 0.0, false, true, false,
       "EV is not plugged in - not blocking battery actions during charging session."},
      {"session not running", 1, 4000, 0.0, true, false, false, nullptr},
  };
  BatteryController controller(battery(), ems());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_battery_config({{"blockBatteryOnGridConsumption", c.blocking}});
    set_charging_mode(c.mode);
    set_excess(c.excess);
    set_states(ids().charge_point, {{"pluggedIn", c.plugged_in}});
    cp_controller->charging_session->state =
        c.running ? charging::ChargingState::RUNNING : charging::ChargingState::PENDING;
    LogCapture logs;
    EXPECT_EQ(controller._check_blocking_for_charging_session(), c.blocked);
    if (c.debug_line) {
      EXPECT_TRUE(logs.contains(std::string(kLogger) + " DEBUG - " + c.debug_line));
    }
  }
}

TEST_F(BatteryBlockTest, AnUnreadableExcessCountsAsNone) {
  BatteryController controller(battery(), ems());
  // Without a root meter the excess cannot be read and counts as 0 W, so the session still blocks.
  household().set_section("rootMeterThingId", Json(""));
  ems().veltrano_config().update_root_meter();
  LogCapture logs;
  EXPECT_TRUE(controller._check_blocking_for_charging_session());
  EXPECT_TRUE(logs.contains(std::string(kLogger) + " DEBUG - Solar excess cannot be read (No NTP defined). Counting it as 0 W."));

  // No session: no block.
  cp_controller->charging_session.reset();
  EXPECT_FALSE(controller._check_blocking_for_charging_session());
  // Clearing the controllers destroys the charge point controller, so the pointer is nulled before
  // anything could use it.
  ems().controllers.clear();  // no charge point controller at all
  cp_controller = nullptr;
  EXPECT_FALSE(controller._check_blocking_for_charging_session());
}

TEST_F(BatteryBlockTest, TheCommandStepCombinesTargetSetPointLimitAndBlock) {
  struct Case {
    const char* name;
    const char* variant;  // none: the demo's controllable battery
    double surplus;
    std::optional<double> net;
    std::optional<double> azfi_limit;
    bool block;
    Actions expected;
  };
  // For a fully managed battery a set-point overrides the surplus target and the
  // avoid-zero-feed-in limit caps it (3000 W → 2000 W), a block forces 0 W, and the result is
  // clamped to the device's 5000 W. A controllable battery without a set-point switches force
  // power off unless blocked; a set-point wins over the block, and a negative one switches force
  // power off.
  const Case cases[] = {
      {"fully managed: set-point over target, capped by the limit", "managed", 1200.0, 3000.0, 2000.0, false,
       {{"forcePower", 2000.0}}},
      {"fully managed: blocked", "managed", 1200.0, 3000.0, 2000.0, true, {{"forcePower", 0.0}}},
      {"fully managed: discharge from the target", "managed", -800.0, std::nullopt, std::nullopt, false,
       {{"forcePower", -800.0}}},
      {"fully managed: clamped to the device", "managed", 7000.0, std::nullopt, std::nullopt, false,
       {{"forcePower", 5000.0}}},
      {"controllable: no set-point", nullptr, 0.0, std::nullopt, std::nullopt, false, {{"enableForcePower", false}}},
      {"controllable: blocked without set-point", nullptr, 0.0, std::nullopt, std::nullopt, true,
       {{"forcePower", 0.0}}},
      {"controllable: a set-point wins over the block", nullptr, 0.0, 3000.0, std::nullopt, true,
       {{"forcePower", 3000.0}}},
      {"controllable: a discharge set-point switches force power off", nullptr, 0.0, -500.0, std::nullopt, false,
       {{"enableForcePower", false}}},
  };
  auto& demo = battery();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variant cases run first; the demo cases then point the configuration back at the demo
    // battery.
    auto& device = c.variant ? use_battery(c.variant) : demo;
    if (!c.variant) set_battery_config({{"batteryThingId", demo.nymea_thing_id}});
    set_battery_config({{"fullymanagableBattery", c.variant != nullptr}});
    // Forced to 1000 W before the step.
    set_states(device.nymea_thing_id, {{"batteryLevel", 50}, {"enableForcePower", true}, {"forcePower", 1000.0}});
    set_excess(0.0);
    // Plugging the car in is the only blocking condition a case changes; the others come from
    // SetUp.
    set_states(ids().charge_point, {{"pluggedIn", c.block}});
    BatteryController controller(device, ems());
    controller.power_device_surplus = c.surplus;
    controller.power_device_net = c.net;
    controller.avoid_zero_feedin_power_limit = c.azfi_limit;
    household().clear_logs();
    controller._battery_actions();
    EXPECT_EQ(actions_on(device.nymea_thing_id), c.expected);
  }
}


// nymea may hold null in any battery setting. The four with a meaning of their own follow
// it (off, off, the default threshold with warning 49, no discharge threshold); any other
// null falls back to its default with one ERROR naming the key.
TEST_F(BatteryPriceTest, NullSettingsFollowTheirOwnMeaning) {
  BatteryController controller(battery(), ems());
  set_battery_config({{"optimizationEnabled", nullptr},
                      {"avoidZeroFeedInEnabled", nullptr},
                      {"priceThreshold", nullptr},
                      {"dischargePriceThreshold", nullptr},
                      {"relativePriceEnabled", nullptr}});
  LogCapture logs;
  EXPECT_FALSE(controller._is_dynamic_charging_enabled());
  EXPECT_FALSE(controller.is_avoid_zero_feed_in_enabled());
  // Absolute prices (the default of relativePriceEnabled) against the default of -80 ct/kWh.
  EXPECT_TRUE(controller.is_under_dyn_pricing_threshold(0.0, -80.01));
  // The default threshold is strict: −80.01 is under it, −80 is not.
  EXPECT_FALSE(controller.is_under_dyn_pricing_threshold(0.0, -80.0));
  // With no discharge threshold nothing counts as over it, even at 1000 ct/kWh.
  EXPECT_FALSE(controller.is_over_discharge_price_threshold(1000.0, 1000.0));

  const std::string prefix = std::string(kLogger) + " ";
  EXPECT_TRUE(logs.contains(prefix + "ERROR ESORVEX0010 No dynamicChargingEnabled key found in battery config."));
  EXPECT_TRUE(logs.contains(prefix + "ERROR ESORVEX0011 No avoid_zero_feed_in key found in battery config."));
  EXPECT_TRUE(logs.contains(prefix +
                            "WARNING WSORVEX0049 Price threshold not found in battery config. Using default value of -80"));
  EXPECT_TRUE(logs.contains(prefix + "DEBUG - No discharge price threshold set."));
  EXPECT_TRUE(logs.contains("key 'relativePriceEnabled' holds no value; using its default false"));
  // The fallback is reported once per run, however often it is read.
  std::size_t reports = 0;
  for (const auto& line : logs.lines()) reports += line.find("'relativePriceEnabled' holds no value") != std::string::npos;
  EXPECT_EQ(reports, 1u);
}


// ---- avoid zero feed-in planning ----

// The demo day on a battery that takes a consumer power limit: 10 kWh, 5000 W maximum
// charge power, avoid zero feed-in switched on for the use case. The optimizer client
// holds a period from 09:00 local with 1.5 kW of PV up to the slot of 17:45 (the sunset
// slot, index 35) and 0.5 kW of demand; the clock reads 09:07 local (08:07 UTC), the
// EPEX source's current slot is 08:00 UTC. The demo's hourly prices are negative from
// 11:00 to 14:00 UTC (12:00 to 15:00 local).
class BatteryAzfiTest : public BatteryControllerTest {
 protected:
  // The planning's inputs: a consumer-limit battery holding 55 % of 10 kWh, the current price slot
  // and 1 kW of surplus per slot (1.5 kW PV minus 0.5 kW demand) until sunset; dynamic charging is
  // off, so the avoid-zero-feed-in mode alone enables the controller.
  void SetUp() override {
    BatteryControllerTest::SetUp();
    ems().use_cases.push_back("HemsUseCaseAvoidZeroCompensation");
    clock.set_time(kMorning);
    use_battery("controllable consumer");
    set_battery_config({{"avoidZeroFeedInEnabled", true}, {"optimizationEnabled", false}});
    set_states(battery().nymea_thing_id, {{"batteryLevel", 55}, {"capacity", 10.0}});
    set_current_slot("2025-01-15T08:00:00Z");
    set_forecast(1.5, 0.5);
  }

  // 2025-01-15 09:07:00 local (Europe/Berlin).
  static constexpr double kMorning = sorvex::testing::kDemoStartTime - 3600;

  // Sets the EPEX source's current slot text, which the planning looks up among the price series
  // keys.
  void set_current_slot(const std::string& iso) { set_states(ids().epex, {{"currentSlotISO", iso}}); }
  // The client's period from 09:00 local: `pv` kW up to the sunset slot (index 35), then
  // none; `demand` kW in every slot.
  void set_forecast(double pv, double demand, std::size_t sunset = 35) {
    auto& plenar = ems().plenar();
    // The 96 quarter-hour slots start at kMorning − 7 min, 09:00 local, so the clock lies 7
    // minutes into slot 0.
    plenar.slots_forecast_dt = ems()._gen_slots(DateTime::from_timestamp(kMorning - 7 * 60));
    plenar.pv_conf.forecast.assign(96, optimizer::Number(0.0));
    // Slots 0 to `sunset` inclusive get PV; a sunset of 96 or more leaves no slot without PV,
    // which the planning rejects as having no sunset.
    for (std::size_t i = 0; i <= sunset && i < 96; ++i) plenar.pv_conf.forecast[i] = pv;
    plenar.e_demand_conf.forecast.assign(96, optimizer::Number(demand));
  }
  // Replaces one hour's price in the series the EPEX source holds; keys are the series' own
  // timestamps.
  void set_price(const std::string& key, double price) {
    Json series = household().state_value(ids().epex, "priceSeries");
    series[key] = price;
    set_states(ids().epex, {{"priceSeries", series}});
  }
  // Expands (count, value) runs: {{2, 1.0}, {1, 3.0}} gives 1.0, 1.0, 3.0.
  static std::vector<double> repeat(std::initializer_list<std::pair<int, double>> runs) {
    std::vector<double> out;
    for (const auto& [count, value] : runs) out.insert(out.end(), static_cast<std::size_t>(count), value);
    return out;
  }
  // The limit actions ("activateLpc", "powerLimitConsumer") on the battery since the books were cleared.
  Actions limit_actions() {
    Actions out;
    for (const auto& action : battery_actions()) {
      if (action.first == "activateLpc" || action.first == "powerLimitConsumer") out.push_back(action);
    }
    return out;
  }
  // Counts lines that contain `text` anywhere, so a fragment matches whatever logger and level
  // precede it.
  static std::size_t count_lines(const LogCapture& logs, const std::string& text) {
    const auto lines = logs.lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
};

// Forecasts and prices are paired by time: the window runs from the slot holding now to
// two hours before the sunset slot, each slot with the price of the hour holding it,
// whatever offset the current slot's text carries.
TEST_F(BatteryAzfiTest, TheWindowPairsForecastAndPriceByTime) {
  struct Case {
    const char* current_slot;
    int horizon;
    std::optional<double> power_limit;
    std::optional<int> soc_limit;
  };
  // The first three texts name the same instant, 08:00 UTC, in three forms and give the same
  // window; the last names 10:00 local, after the clock, and leaves no window.
  const Case cases[] = {
      {"2025-01-15T08:00:00Z", 27, 400.0, 70},
      {"2025-01-15T09:00:00+01:00", 27, 400.0, 70},
      {"2025-01-15T09:00:00", 27, 400.0, 70},  // local time without an offset
      // The source's current slot lies after now: no price for the slot holding now.
      {"2025-01-15T09:00:00Z", 0, std::nullopt, std::nullopt},
  };
  BatteryController controller(battery(), ems());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current_slot);
    set_current_slot(c.current_slot);
    // Horizon 27: the sunset slot is 35, two hours (eight slots) before it is slot 27, and the
    // window holds slots 0 to 26.
    const auto data = controller._get_forecast_data();
    EXPECT_EQ(data.horizon, c.horizon);
    if (c.horizon == 27) {
      // 09:00 to 15:30 local; four negative slots for each negative hour.
      EXPECT_EQ(data.prices,
                repeat({{4, 14.38}, {4, 14.49}, {4, 10.6}, {4, -0.29}, {4, -0.18}, {4, -0.07}, {3, 0.04}}));
      EXPECT_EQ(data.pv, std::vector<double>(27, 1500.0));
      EXPECT_EQ(data.demand, std::vector<double>(27, 500.0));
    }
    // Both limits are preset, so the check shows whether the planning overwrites or releases them.
    controller.avoid_zero_feedin_power_limit = 1000.0;
    controller.avoid_zero_feedin_soc_limit = 60;
    controller.avoid_zero_feedin_control();
    // Day: 27 slots of 1000 W surplus (6750 Wh) + 5500 Wh stored fill the battery; the 12
    // negative slots bring 3000 Wh, so 1500 Wh may go in before them: SoC 70 %, and
    // 1500 Wh over (27 − 12) / 4 h − 7 min = 412.8 W, stepped to 400 W.
    EXPECT_EQ(controller.avoid_zero_feedin_power_limit, c.power_limit);
    EXPECT_EQ(controller.avoid_zero_feedin_soc_limit, c.soc_limit);
  }
}

// Slots gone by leave the window and the day's surplus; the window's length is the
// horizon of the limits.
TEST_F(BatteryAzfiTest, ElapsedSlotsLeaveTheWindow) {
  struct Case {
    int soc;
    std::optional<double> power_limit;
    std::optional<int> soc_limit;
  };
  // In the 80 % case 8000 Wh stored plus the 3000 Wh of the negative hours reach the 10000 Wh
  // capacity, so charging is held at 0 W at the present level.
  const Case cases[] = {
      // 21 slots of 250 Wh = 5250 Wh + 4500 Wh stored: not full today (the whole period
      // would have been 6750 Wh), both limits released.
      {45, std::nullopt, std::nullopt},
      // 1500 Wh over (21 − 12) / 4 h − 7 min = 703.1 W, stepped to 800 W.
      {55, 800.0, 70},
      // The negative hours alone fill it: hold at the present level.
      {80, 0.0, 80},
  };
  // At 10:37 local the slot holding now is slot 6 (10:30), so 27 − 6 = 21 slots remain and the
  // first two prices belong to the 10:00 local hour.
  clock.set_time(kMorning + 90 * 60);  // 10:37 local
  set_current_slot("2025-01-15T09:00:00Z");
  BatteryController controller(battery(), ems());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soc);
    set_states(battery().nymea_thing_id, {{"batteryLevel", c.soc}});
    const auto data = controller._get_forecast_data();
    EXPECT_EQ(data.horizon, 21);
    EXPECT_EQ(data.prices, repeat({{2, 14.49}, {4, 10.6}, {4, -0.29}, {4, -0.18}, {4, -0.07}, {3, 0.04}}));
    controller.avoid_zero_feedin_power_limit = 1000.0;
    controller.avoid_zero_feedin_soc_limit = 60;
    // In the 55 % case 5500 Wh stored plus 5250 Wh of surplus exceed 10000 Wh, and 10000 − 3000 −
    // 5500 = 1500 Wh may go in before the negative hours: SoC limit 70 %.
    controller.avoid_zero_feedin_control();
    EXPECT_EQ(controller.avoid_zero_feedin_power_limit, c.power_limit);
    EXPECT_EQ(controller.avoid_zero_feedin_soc_limit, c.soc_limit);
  }
}

// Every early end of the planning releases both limits; the negative hours exactly
// filling the battery hold it.
TEST_F(BatteryAzfiTest, EarlyEndsReleaseBothLimits) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, double>> prices;
    int soc;
    double now;
    const char* log;
    std::optional<double> power_limit;
    std::optional<int> soc_limit;
  };
  // Not full today: 30 % leaves 7000 Wh to fill, more than the 6750 Wh of surplus. Past the
  // window: 09:07 + 7 h is 16:07 local, after the last window slot at 15:30. At 70 % the negative
  // hours' 3000 Wh exactly fill the remaining 3000 Wh, which counts as full and holds at 0 W.
  const Case cases[] = {
      {"no negative price in the window",
       {{"2025-01-15T11:00:00Z", 1.0}, {"2025-01-15T12:00:00Z", 1.0}, {"2025-01-15T13:00:00Z", 1.0}},
       55, kMorning, "No negative prices found, no shift of battery capacity needed", std::nullopt, std::nullopt},
      {"a price of 0 now counts as negative", {{"2025-01-15T08:00:00Z", 0.0}}, 55, kMorning,
       "Current price is negative (0.0), charge with 100%", std::nullopt, std::nullopt},
      {"not full today", {}, 30, kMorning, "Pv surplus of the day (6750.0 Wh) wound not charge battery (7000.0 Wh) full today",
       std::nullopt, std::nullopt},
      {"past the window's end", {}, 55, kMorning + 7 * 3600,
       "AZFI: no forecast slot between now and two hours before sunset, no shift of battery capacity needed",
       std::nullopt, std::nullopt},
      {"negative hours exactly fill the battery", {}, 70, kMorning,
       "Pv surplus and battery energy (3000.0, 7000.0) are higher than battery capacity (10000.0), shift battery charge "
       "to neg price range",
       0.0, 70},
  };
  BatteryController controller(battery(), ems());
  const Json demo_prices = household().state_value(ids().epex, "priceSeries");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // set_price edits the series in place, so the demo prices are restored before each case.
    set_states(ids().epex, {{"priceSeries", demo_prices}});
    for (const auto& [key, price] : c.prices) set_price(key, price);
    clock.set_time(c.now);
    // The current slot is the start of the UTC hour holding `now`.
    set_current_slot(DateTime::from_timestamp(std::floor(c.now / 3600) * 3600, 0).isoformat());
    set_states(battery().nymea_thing_id, {{"batteryLevel", c.soc}});
    controller.avoid_zero_feedin_power_limit = 1000.0;
    controller.avoid_zero_feedin_soc_limit = 60;
    LogCapture logs;
    controller.avoid_zero_feedin_control();
    // The planning ends with the line that names its reason.
    const auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string(kLogger) + " DEBUG - " + c.log);
    EXPECT_EQ(controller.avoid_zero_feedin_power_limit, c.power_limit);
    EXPECT_EQ(controller.avoid_zero_feedin_soc_limit, c.soc_limit);
  }
}

TEST_F(BatteryAzfiTest, LimitsLeaveRoomForTheNegativeHoursInStepsOf200W) {
  // The arguments are stored Wh, Wh in the negative hours, slots in the window, negative slots and
  // capacity; 4000 + 3000 of 10000 Wh gives the SoC limit of 70 %.
  BatteryController controller(battery(), ems());
  // 10000 Wh, 4000 Wh stored, 3000 Wh in the negative hours, 40 slots of which 8 are
  // negative, 7 minutes into the quarter: 3000 Wh over 7.883 h = 380.5 W.
  EXPECT_EQ(controller._get_max_battery_limits_w_and_soc(4000, 3000, 40, 8, 10000), std::make_pair(400.0, 70));

  struct Case {
    double power;  // W over exactly one hour
    double max_charge;
    double stepped;
  };
  // With stored 0 and capacity 10000, `power` Wh are left to place before the negative slots over
  // four slots, exactly one hour. Results round to the nearest multiple of 200 W with ties to the
  // even multiple: 100 → 0, 300 → 400, 500 → 400, 700 → 800.
  const Case cases[] = {{100, 5000, 0}, {300, 5000, 400}, {500, 5000, 400}, {700, 5000, 800}, {5000, 3000, 3000}};
  clock.set_time(kMorning - 7 * 60);  // 09:00:00: no part of the quarter is gone
  for (const auto& c : cases) {
    SCOPED_TRACE(c.power);
    // The state's upper bound is the maximum charge power; in the last case its 3000 W caps the
    // 5000 W result at 3000 W.
    household().set_state(battery().nymea_thing_id, "powerLimitConsumer", c.max_charge, 0.0, c.max_charge);
    update_devices();
    // Four positive slots: one hour for `power` W.
    EXPECT_EQ(controller._get_max_battery_limits_w_and_soc(0, 10000 - c.power, 8, 4, 10000).first, c.stepped);
  }

  // The surplus counts PV up to the maximum charge power: 5000 W PV, 500 W demand, 3000 W
  // maximum: 2500 W for a quarter hour.
  EXPECT_DOUBLE_EQ(controller._get_pv_surplus_of_the_day_in_wh({5000, 200}, {500, 400}), 625.0);
  // Only the first slot's price of 0.0 counts as negative, 0.1 does not, so again one slot of 2500
  // W gives 625 Wh; in the day's surplus above, the second slot (200 W PV against 400 W demand)
  // adds nothing instead of subtracting. The 3000 W maximum set by the last loop case still
  // applies to both.
  EXPECT_DOUBLE_EQ(controller._get_pv_surplus_in_neg_time_zone_in_wh({5000, 5000}, {0.0, 0.1}, {500, 500}), 625.0);
}

// A planning that cannot be done leaves both limits as they were.
TEST_F(BatteryAzfiTest, BadInputEndsThePlanningWithItsError) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const std::type_info& kind;
    std::string error;  // "{id}" stands for the battery's thing id
  };
  // Each case breaks one input after the defaults are restored: a capacity of 0, PV in every slot
  // or no forecast at all (both reported as no sunset), a current slot absent from the prices or
  // unreadable, and a price that is no number.
  const Case cases[] = {
      {"capacity 0", [this] { set_states(battery().nymea_thing_id, {{"capacity", 0.0}}); }, typeid(ValueError),
       "Battery {id} reports a capacity of 0.0 kWh; no planning without a capacity."},
      {"no sunset", [this] { set_forecast(1.5, 0.5, 96); }, typeid(ValueError),
       "('No sunset index found in forecast data. Data maybe currupted', '-> no zero values found during nighttime')"},
      {"no forecast yet",
       [this] {
         ems().plenar().pv_conf.forecast.clear();
       },
       typeid(ValueError), "('No sunset index found in forecast data. Data maybe currupted', '-> no zero values found during nighttime')"},
      {"current slot not among the prices", [this] { set_current_slot("2025-01-16T08:00:00Z"); }, typeid(ValueError),
       "'2025-01-16T08:00:00Z' is not in list"},
      {"current slot is no time", [this] { set_current_slot("soon"); }, typeid(ValueError),
       "Invalid isoformat string: 'soon'"},
      {"a price that is no number", [this] {
         Json series = household().state_value(ids().epex, "priceSeries");
         series["2025-01-15T12:00:00Z"] = "cheap";
         set_states(ids().epex, {{"priceSeries", series}});
       },
       typeid(TypeError), "Price of slot 2025-01-15T12:00:00Z is not a number: \"cheap\""},
  };
  const Json demo_prices = household().state_value(ids().epex, "priceSeries");
  BatteryController controller(battery(), ems());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_states(battery().nymea_thing_id, {{"capacity", 10.0}});
    set_states(ids().epex, {{"priceSeries", demo_prices}});
    set_current_slot("2025-01-15T08:00:00Z");
    set_forecast(1.5, 0.5);
    c.arrange();
    controller.avoid_zero_feedin_power_limit = 1000.0;
    controller.avoid_zero_feedin_soc_limit = 60;
    std::string expected = c.error;
    // Puts the battery's thing id in place of the first "{id}".
    if (auto at = expected.find("{id}"); at != std::string::npos) expected.replace(at, 4, battery().nymea_thing_id);
    LogCapture logs;
    try {
      controller.avoid_zero_feedin_control();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      // Compares the dynamic type of the exception by its name, so a subclass of the expected type
      // would not match.
      EXPECT_EQ(std::string(typeid(e).name()), c.kind.name());
      EXPECT_EQ(std::string(e.what()), expected);
    }
    // The failed planning leaves the preset limits untouched.
    EXPECT_EQ(controller.avoid_zero_feedin_power_limit, 1000.0);
    EXPECT_EQ(controller.avoid_zero_feedin_soc_limit, 60);
    // Only the missing-slot case also logs a warning besides raising.
    if (std::string(c.name) == "current slot not among the prices") {
      EXPECT_TRUE(logs.contains(std::string(kLogger) +
                                " WARNING WSORVEX0052 Current time not found in dynamic pricing time series. "
                                "'2025-01-16T08:00:00Z' is not in list"));
    }
  }
}

TEST_F(BatteryAzfiTest, WithoutAPowerLimitStateThePlanningNamesBatteryAndState) {
  auto& device = use_battery("no power limit");
  set_battery_config({{"avoidZeroFeedInEnabled", true}});
  BatteryController controller(device, ems());
  // The planning checks for powerLimitConsumer itself and fails with the same message as the
  // release.
  EXPECT_EQ(error_text([&] { controller.avoid_zero_feedin_control(); }),
            "Battery " + device.nymea_thing_id + " has no powerLimitConsumer state");
}

// The update cycle plans at the first update, then once the interval has passed on the
// monotonic clock; an error is logged and the interval starts anew all the same.
TEST_F(BatteryAzfiTest, UpdatePlansAtSwitchOnAndEveryFiveMinutes) {
  BatteryController controller(battery(), ems());
  household().clear_logs();
  LogCapture logs;
  const std::string planning = std::string(kLogger) + " DEBUG - AZFI: is enabled - lets check the battery!";

  controller.update();  // U: the switch turned on for this controller
  EXPECT_EQ(count_lines(logs, planning), 1u);
  EXPECT_TRUE(logs.contains(std::string(kLogger) + " DEBUG - Transition: DISABLED \u2192 ENABLED"));
  // The decision line lists each input: the switch is on, the use case active, the interval not
  // yet due and no test forecast; the change of the toggle alone makes the decision true.
  EXPECT_TRUE(logs.contains("AZFI conditions: config=True uc_active=True interval_due=False test_forecast=False "
                            "toggleChanged=True -> decision=True"));
  // The first plan gives 400 W, as in TheWindowPairsForecastAndPriceByTime, written switch-on
  // first, and the status is stored as active.
  EXPECT_EQ(controller.avoid_zero_feedin_power_limit, 400.0);
  EXPECT_EQ(limit_actions(), (Actions{{"activateLpc", true}, {"powerLimitConsumer", 400.0}}));
  EXPECT_EQ(stored_battery_config().at("avoidZeroFeedInActive"), true);

  clock.advance(299.5);
  controller.update();  // U + 299.5: not yet
  EXPECT_EQ(count_lines(logs, planning), 1u);
  EXPECT_TRUE(logs.contains(std::string(kLogger) + " DEBUG - AZFI: enabled but not time yet."));

  // A wall-clock step does not bring the planning forward.
  clock.step_wall(3600);
  controller.update();
  EXPECT_EQ(count_lines(logs, planning), 1u);
  // The wall clock is put back so the later steps read the original time.
  clock.step_wall(-3600);

  clock.advance(0.5);
  // A capacity of 0 makes the planning that is now due fail.
  set_states(battery().nymea_thing_id, {{"capacity", 0.0}});
  controller.update();  // U + 300.0: due; the planning fails
  EXPECT_EQ(count_lines(logs, planning), 2u);
  EXPECT_TRUE(logs.contains(std::string(kLogger) + " ERROR ESORVEX0015 AZFI: Error in avoid_zero_feedin_control: Battery " +
                            battery().nymea_thing_id + " reports a capacity of 0.0 kWh; no planning without a capacity."));
  // The interval restarts at the failed attempt, so the next try comes 300 s later.
  EXPECT_EQ(controller.last_zero_feedin_update, clock.monotonic());
  EXPECT_EQ(controller.avoid_zero_feedin_power_limit, 400.0);  // kept

  // Switched off while dynamic charging keeps the controller on: both limits go and the
  // battery is released in the same pass.
  set_states(battery().nymea_thing_id, {{"capacity", 10.0}});
  // Dynamic charging keeps the controller enabled while the avoid-zero-feed-in switch goes off.
  set_battery_config({{"avoidZeroFeedInEnabled", false}, {"optimizationEnabled", true}});
  household().clear_logs();
  clock.advance(0.5);
  controller.update();
  EXPECT_TRUE(controller.enabled);
  EXPECT_TRUE(logs.contains(std::string(kLogger) + " DEBUG - Transition: ENABLED \u2192 DISABLED"));
  EXPECT_FALSE(controller.avoid_zero_feedin_power_limit);
  EXPECT_FALSE(controller.avoid_zero_feedin_soc_limit);
  EXPECT_EQ(limit_actions(), (Actions{{"powerLimitConsumer", 5000.0}, {"activateLpc", false}}));
  EXPECT_TRUE(logs.contains(std::string(kLogger) + " DEBUG - AZFI: not enabled or not needed."));

  // With the test forecast every pass plans.
  ems().plenar().test_forecast = true;
  // With the test forecast set, every pass plans, whatever the interval.
  set_battery_config({{"avoidZeroFeedInEnabled", true}});
  logs.clear();
  for (int pass = 0; pass < 3; ++pass) {
    clock.advance(0.5);
    controller.update();
  }
  EXPECT_EQ(count_lines(logs, planning), 3u);

  // Without the use case nothing is planned; the switch is still tracked.
  ems().plenar().test_forecast = false;
  // Removes the avoid-zero-feed-in use case, the last one SetUp pushed.
  ems().use_cases.pop_back();
  // Turning the switch off and on again makes a changed toggle, yet without the use case no
  // planning runs; the switch state is still recorded.
  set_battery_config({{"avoidZeroFeedInEnabled", false}});
  controller.update();
  set_battery_config({{"avoidZeroFeedInEnabled", true}});
  logs.clear();
  controller.update();
  EXPECT_EQ(count_lines(logs, planning), 0u);
  EXPECT_TRUE(controller.avoid_zero_feedin_control_previously_enabled);
}

// A rebuild keeps the user's switch: the clean-up releases the battery and marks the
// mode not active, and the next run's controller plans at its first update.
TEST_F(BatteryAzfiTest, ARebuildReleasesTheBatteryAndTheNextRunPlansAtOnce) {
  {
    BatteryController first_run(battery(), ems());
    // Plans at once: 400 W goes to the battery and the status is stored as active.
    first_run.update();
    ASSERT_EQ(first_run.avoid_zero_feedin_power_limit, 400.0);
    // The next pass's refresh: the controller sees what it wrote.
    ems().veltrano_config().update_battery_config();
    // Synced along with the re-read, so the clean-up sees the limit and status the first run
    // wrote.
    update_devices();
    household().clear_logs();
    // The clean-up releases the limit and clears the status, while the user's switch stays on.
    first_run.cleanup();
  }
  EXPECT_EQ(stored_battery_config().at("avoidZeroFeedInEnabled"), true);
  EXPECT_EQ(stored_battery_config().at("avoidZeroFeedInActive"), false);
  EXPECT_EQ(limit_actions(), (Actions{{"powerLimitConsumer", 5000.0}, {"activateLpc", false}}));

  ems().veltrano_config().update_battery_config();
  update_devices();
  household().clear_logs();
  // A new controller starts with the tracked switch off, so the stored switch counts as a change
  // and its first update plans.
  BatteryController next_run(battery(), ems());
  next_run.update();
  EXPECT_EQ(next_run.avoid_zero_feedin_power_limit, 400.0);
  EXPECT_EQ(next_run.avoid_zero_feedin_soc_limit, 70);
  EXPECT_EQ(limit_actions(), (Actions{{"activateLpc", true}, {"powerLimitConsumer", 400.0}}));
}

}  // namespace
}  // namespace sorvex::controllers
