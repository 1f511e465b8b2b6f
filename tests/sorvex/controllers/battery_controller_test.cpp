#include "sorvex/controllers/battery_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "sorvex/devices/epex_data_source.h"
#include "support/ems_fixture.h"
#include "support/error_text.h"
#include "support/log_capture.h"

namespace sorvex::controllers {
namespace {

using sorvex::testing::error_text;
using sorvex::testing::LogCapture;

constexpr const char* kLogger = "sorvex.controllers.base_controller.BatteryController";

// The demo household with an EMS, battery variants (another thing class with other
// interfaces, made the configured battery) and short hands for states, the battery
// configuration and the stand-in's books.
class BatteryControllerTest : public sorvex::testing::EmsHousehold {
 protected:
  using Json = nlohmann::ordered_json;
  using Actions = std::vector<std::pair<std::string, Json>>;

  void SetUp() override {
    sorvex::testing::EmsHousehold::SetUp();
    // The registry learns the thing classes when it is built: the variants come first,
    // then the EMS of the test.
    for (std::size_t i = 0; i < std::size(kVariants); ++i) add_variant_thing(kVariants[i], i);
    reset_ems();
    ems_ = make_ems();
    register_demo_devices(*ems_);
    ems_->use_cases = {"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseDynamicEPricing"};
    update_devices();
  }
  void TearDown() override {
    ems_.reset();
    sorvex::testing::EmsHousehold::TearDown();
  }

  EMS& ems() { return *ems_; }
  void update_devices() { ems_->device_manager().update_devices(); }

  // The configured battery.
  devices::Battery& battery() { return *ems().get_battery(); }

  // Battery variants: copies of the demo battery ("battery", "controllablebattery") under
  // another thing class that lists other interfaces and may lack some states.
  struct Variant {
    const char* name;
    std::vector<std::string> interfaces;
    std::vector<std::string> without;  // states the class does not have
  };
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
  static std::string variant_id(std::size_t index) {
    const std::string number = std::to_string(index + 1);
    return "b47e0000-0000-4000-8000-" + std::string(12 - number.size(), '0') + number;
  }
  void add_variant_thing(const Variant& variant, std::size_t index) {
    Json thing = household().things(ids().battery).at(0);
    Json cls = household().thing_classes(std::vector<std::string>{thing.at("thingClassId").get<std::string>()}).at(0);
    const std::string id = variant_id(index);
    cls["id"] = "c1a50000-0000-4000-8000-" + id.substr(24);
    cls["name"] = variant.name;
    cls["interfaces"] = variant.interfaces;
    Json state_types = Json::array();
    std::vector<std::string> dropped;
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
    for (const auto& st : thing["states"]) {
      const auto type_id = st.at("stateTypeId").get<std::string>();
      if (std::find(dropped.begin(), dropped.end(), type_id) == dropped.end()) states.push_back(st);
    }
    household().add_thing(Json{{"id", id}, {"thingClassId", cls["id"]}, {"name", variant.name}, {"states", states}}, cls);
  }
  // Makes the variant of that name the configured battery, registered and synchronised.
  devices::Battery& use_battery(const std::string& name) {
    std::size_t index = 0;
    while (index < std::size(kVariants) && name != kVariants[index].name) ++index;
    if (index == std::size(kVariants)) throw std::runtime_error("no battery variant " + name);
    const std::string id = variant_id(index);
    set_battery_config({{"batteryThingId", id}});
    if (ems().device_manager().get_device_by_id(id) == nullptr) ems().add_device(std::make_unique<devices::Battery>(id));
    update_devices();
    return battery();
  }

  // Changes keys of the stored battery configuration and lets the EMS read it again.
  void set_battery_config(const Json& changes) {
    Json list = *household().section("batteryConfigurations");
    for (const auto& [key, value] : changes.items()) list[0][key] = value;
    household().set_section("batteryConfigurations", list);
    ems().veltrano_config().update_battery_config();
  }
  // The battery configuration as nymea stores it now.
  Json stored_battery_config() { return household().section("batteryConfigurations")->at(0); }

  // Sets states of a thing in the stand-in and synchronises every device.
  void set_states(const std::string& thing_id, const std::vector<std::pair<const char*, Json>>& states) {
    for (const auto& [name, value] : states) household().set_state(thing_id, name, value);
    update_devices();
  }
  void set_soc(int soc) { set_states(battery().nymea_thing_id, {{"batteryLevel", soc}}); }

  // (state, value) of every action on `thing_id` since the books were cleared.
  Actions actions_on(const std::string& thing_id) {
    Actions out;
    for (const auto& action : actions()) {
      if (action.thing_id == thing_id) out.emplace_back(action.state_name, action.value);
    }
    return out;
  }
  Actions battery_actions() { return actions_on(battery().nymea_thing_id); }
  // The records written with Hems.SetBatteryConfig since the books were cleared.
  std::vector<Json> battery_config_writes() {
    std::vector<Json> out;
    for (const auto& write : writes()) {
      if (write.method == "Hems.SetBatteryConfig") out.push_back(write.value);
    }
    return out;
  }

 private:
  std::unique_ptr<EMS> ems_;
};


// ---- set-up ----

TEST_F(BatteryControllerTest, IsBuiltForABatteryWithAnEpexSource) {
  auto& pv = *ems().device_manager().get_device_by_id(ids().pv1);
  EXPECT_EQ(error_text([&] { BatteryController(pv, ems()); }), "Device is not of class Battery.");
  EXPECT_EQ(pv.controller, nullptr);

  BatteryController controller(battery(), ems());
  EXPECT_EQ(controller.log.name(), kLogger);
  EXPECT_EQ(battery().controller, &controller);
  ASSERT_NE(controller.epexdatasource, nullptr);
  EXPECT_EQ(controller.epexdatasource->nymea_thing_id, ids().epex);
  ASSERT_TRUE(controller.writeable_battery_config.data_raw());
  EXPECT_EQ(controller.writeable_battery_config.data_raw()->at("batteryThingId"), ids().battery);
  EXPECT_EQ(controller.dyn_pricing, nullptr);
  EXPECT_FALSE(controller.dyn_was_disabled);
  EXPECT_TRUE(controller.dyn_previously_enabled);
  EXPECT_FALSE(controller.avoid_zero_feedin_control_previously_enabled);
  EXPECT_EQ(controller.soc_full_threshold, 98);
  EXPECT_EQ(controller.default_price_threshold, -80);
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
  household().set_section("datasourcePlugins", Json::object());
  ems()._epex_datasource_thing_id.reset();
  EXPECT_EQ(error_text([&] { BatteryController(battery(), ems()); }),
            "No EPEX datasource found. Battery controller will not work.");
}

TEST_F(BatteryControllerTest, ReadsTheConfigurationAnewOnEveryAccess) {
  BatteryController controller(battery(), ems());
  EXPECT_EQ(controller._battery_config().maxSoC, 95);
  set_battery_config({{"maxSoC", 90}});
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
  auto& plain = battery();
  auto& managed = use_battery("managed");
  BatteryController managed_controller(managed, ems());
  BatteryController plain_controller(plain, ems());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& device = c.interface ? managed : plain;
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
    battery().lpc_battery_power_limit = c.lpc_limit;
    household().clear_logs();
    controller.exec_force_power_action(c.request);
    EXPECT_EQ(battery_actions(), c.expected);
  }
}

TEST_F(BatteryControllerTest, ForcePowerSwitchOffAndErrorsAreLoggedNotRaised) {
  BatteryController controller(battery(), ems());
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

  household().inject_fault("Integrations.ExecuteAction", nymea_standin::Fault{});
  controller.exec_force_power_action(4000.0);
  EXPECT_TRUE(logs.contains(std::string(kLogger) + " ERROR ESORVEX0012 Error setting force power: "));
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
    auto& device = use_battery(c.variant);
    set_states(device.nymea_thing_id, c.states);
    set_battery_config({{"avoidZeroFeedInActive", c.active_before}});
    BatteryController controller(device, ems());
    household().clear_logs();
    LogCapture logs;
    controller._configure_battery_charge_limit(c.power_limit, c.soc_limit);
    EXPECT_EQ(actions_on(device.nymea_thing_id), c.expected);
    std::vector<bool> active_writes;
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
  EXPECT_THROW(controller._configure_battery_charge_limit(), AssertionError);
  EXPECT_EQ(error_text([&] { controller._configure_battery_charge_limit(); }),
            "Battery " + device.nymea_thing_id + " has no powerLimitConsumer state");
}

// ---- clean-up ----

TEST_F(BatteryControllerTest, CleanUpReturnsTheBatteryToItsOwnControlAndKeepsTheUsersSwitch) {
  auto& device = use_battery("controllable consumer");
  set_states(device.nymea_thing_id, {{"enableForcePower", true}, {"forcePower", 2000.0}, {"activateLpc", true},
                                     {"powerLimitConsumer", 1000.0}});
  set_battery_config({{"avoidZeroFeedInEnabled", true}, {"avoidZeroFeedInActive", true}});
  BatteryController controller(device, ems());
  household().clear_logs();
  controller.cleanup();
  EXPECT_FALSE(controller.enabled);
  EXPECT_EQ(actions_on(device.nymea_thing_id),
            (Actions{{"enableForcePower", false}, {"powerLimitConsumer", 5000.0}, {"activateLpc", false}}));
  EXPECT_EQ(stored_battery_config().at("avoidZeroFeedInEnabled"), true);
  EXPECT_EQ(stored_battery_config().at("avoidZeroFeedInActive"), false);

  // A second clean-up of the same run repeats what still differs.
  ems().veltrano_config().update_battery_config();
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
  household().inject_fault("Hems.SetBatteryConfig", nymea_standin::Fault{});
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
  controller._disable_avoid_zero_compensation();
  const auto written = battery_config_writes();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].at("avoidZeroFeedInActive"), true);
  EXPECT_EQ(written[1].at("avoidZeroFeedInEnabled"), false);
}


// ---- dynamic-price charging and hold ----

class BatteryPriceTest : public BatteryControllerTest {
 protected:
  void SetUp() override {
    BatteryControllerTest::SetUp();
    set_battery_config({{"optimizationEnabled", true},
                        {"priceThreshold", 10.0},
                        {"dischargePriceThreshold", 30.0},
                        {"relativePriceEnabled", false}});
    set_states(ids().battery, {{"currentPower", 0.0}, {"batteryLevel", 50}});
  }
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
  const Case cases[] = {
      {"under the charge threshold", 9.99, 200.0, 5000.0, 0},
      {"at the charge threshold, importing", 10.0, 200.0, 0.0, 1},
      {"at the charge threshold, feeding in", 10.0, -300.0, 0.0, 0},
      {"at the discharge threshold", 30.0, 200.0, 0.0, 1},
      {"over the discharge threshold", 30.01, 200.0, 0.0, 0},
  };
  BatteryController controller(battery(), ems());
  controller._update_dyn_e_pricing();
  ASSERT_NE(controller.dyn_pricing, nullptr);
  EXPECT_EQ(controller.dyn_pricing->nymea_thing_id, ids().tariff);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_price(c.price, c.meter);
    EXPECT_EQ(controller.get_curr_schedule_vals("force_power"), c.force_power);
    EXPECT_EQ(controller.get_curr_schedule_vals("hold"), c.hold);
  }
  EXPECT_EQ(controller.get_curr_schedule_vals("price"), 0);
  EXPECT_TRUE(battery_config_writes().empty());
}

TEST_F(BatteryPriceTest, RelativeThresholdsCompareTheDeviation) {
  set_battery_config({{"relativePriceEnabled", true}, {"priceThreshold", -10.0}, {"dischargePriceThreshold", 20.0}});
  BatteryController controller(battery(), ems());
  LogCapture logs;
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
  ems().veltrano_config().update_root_meter();
  EXPECT_FALSE(controller.is_surplus_on_ntp());
}

TEST_F(BatteryPriceTest, ChargeOnceChargesToFullThenClearsTheRequestOnce) {
  set_battery_config({{"chargeOnce", true}});
  BatteryController controller(battery(), ems());
  controller._update_dyn_e_pricing();
  set_price(20.0, 200.0);  // over the charge threshold: no price charge
  set_soc(97);
  household().clear_logs();
  EXPECT_EQ(controller.get_curr_schedule_vals("force_power"), 5000.0);
  EXPECT_TRUE(battery_config_writes().empty());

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
  ems().use_cases = {"HemsUseCasePv", "HemsUseCaseBattery"};
  EXPECT_FALSE(controller._is_dynamic_charging_enabled());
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
  set_battery_config({{"optimizationEnabled", false}});
  BatteryController controller(battery(), ems());
  for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(controller._should_update_dynamic_charging());
  EXPECT_TRUE(controller.dyn_was_disabled);
  set_battery_config({{"optimizationEnabled", true}});
  EXPECT_TRUE(controller._should_update_dynamic_charging());
  EXPECT_TRUE(controller._should_update_dynamic_charging());
  const auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), off_line), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), on_line), 1);
}

TEST_F(BatteryPriceTest, WithoutAPricingDeviceDynamicChargingIsOffForTheRun) {
  household().set_section("dynamicElectricPricingConfigurations", Json::array());
  ems().veltrano_config().update_dyn_e_pricing_config();
  BatteryController controller(battery(), ems());
  LogCapture logs;
  controller._update_dyn_e_pricing();
  controller._update_dyn_e_pricing();
  EXPECT_EQ(controller.dyn_pricing, nullptr);
  EXPECT_FALSE(controller._is_dynamic_charging_enabled());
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

}  // namespace
}  // namespace sorvex::controllers
