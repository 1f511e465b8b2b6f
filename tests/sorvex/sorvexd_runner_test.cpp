// The runner's build of one run on the demo household: use-case wait, devices and
// controllers, and the configuration faults that turn one feature off.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "sorvex/controllers/base_controller.h"
#include "sorvex/devices/base_device.h"
#include "sorvex/sorvexd.h"
#include "sorvex/signals.h"
#include "support/ems_fixture.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/standin_fixture.h"

namespace sorvex::sorvexd {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using sorvex::testing::FakeClock;
using sorvex::testing::FakeSleeper;
using sorvex::testing::LogCapture;
using Json = nlohmann::ordered_json;

// Runs `on_sleep(n)` at the n-th sleep (1-based), then advances the clock.
class ScriptedSleeper : public Sleeper {
 public:
  ScriptedSleeper(FakeClock& clock, std::function<void(int)> on_sleep) : clock_(clock), on_sleep_(std::move(on_sleep)) {}
  // Records the sleep and advances the fake clock before the callback, so the callback sees the
  // time after the sleep and n counts the sleeps so far.
  void sleep(double seconds) override {
    sleeps.push_back(seconds);
    clock_.advance(seconds);
    on_sleep_(static_cast<int>(sleeps.size()));
  }
  std::vector<double> sleeps;

 private:
  // Held by reference, so the clock must outlive this sleeper.
  FakeClock& clock_;
  std::function<void(int)> on_sleep_;
};

class RunnerBuildTest : public sorvex::testing::StandinHousehold {
 protected:
  // Points the runner at the household server this fixture runs, on the loopback address.
  Options options() {
    Options o;
    o.host = "127.0.0.1";
    o.port = running_standin().port();
    return o;
  }
  // randint always returns its lower bound, so every value the run draws with it is fixed and the
  // tests repeat exactly.
  EmsEnvironment environment(Sleeper& with_sleeper) {
    return EmsEnvironment{.clock = clock,
                          .sleeper = with_sleeper,
                          .randint = [](int lo, int) { return lo; },
                          .opti_base_url = "https://optimizer.test/"};
  }
  // Creates the EMS with new_ems and then runs prepare_run, which registers the devices and
  // controllers of the configuration served at that moment.
  std::unique_ptr<EMS> build() {
    auto ems = new_ems(options(), environment(sleeper));
    prepare_run(*ems);
    return ems;
  }
  // Replaces the availableUseCases section the household serves; the runner's next read sees the
  // new list.
  void set_use_cases(const std::vector<std::string>& use_cases) {
    household().set_section("availableUseCases", Json(use_cases));
  }
  static std::vector<std::string> registered_ids(const EMS& ems) {
    std::vector<std::string> out;
    for (const auto& d : ems.device_manager().devices()) out.push_back(d->nymea_thing_id);
    return out;
  }
  static std::multiset<std::string> controller_classes(const EMS& ems) {
    std::multiset<std::string> out;
    // A multiset, because each PV entry gets its own PVController and the duplicates must be
    // counted.
    for (const auto& c : ems.controllers) out.insert(c->class_name());
    return out;
  }

  // The fake clock starts at the demo start time, so every time-based step sees the same instants
  // in each run.
  FakeClock clock{sorvex::testing::kDemoStartTime};
  FakeSleeper sleeper{clock};
};

const std::vector<std::string> kCoreUseCases = {"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseHeating",
                                                "HemsUseCaseCharging", "HemsUseCaseDynamicEPricing"};

TEST_F(RunnerBuildTest, BuildsTheDevicesAndControllersOfTheUseCases) {
  set_use_cases(kCoreUseCases);
  LogCapture logs;
  auto ems = build();
  // Ten devices: the pricing source, both PVs, the grid meter, heat pump, tariff, charge point,
  // car, battery and grid support.
  EXPECT_THAT(registered_ids(*ems),
              UnorderedElementsAre(ids().epex, ids().pv1, ids().pv2, ids().grid_meter, ids().heat_pump, ids().tariff,
                                   ids().charge_point, ids().car, ids().battery, ids().grid_support));
  // One controller each for the heat pump, charge point and battery, and one PVController for each
  // of the two PVs.
  EXPECT_EQ(controller_classes(*ems), (std::multiset<std::string>{"SGReadyHPController", "CPController",
                                                                  "BatteryController", "PVController", "PVController"}));
  EXPECT_TRUE(logs.contains(
      "sorvex INFO - Use cases: ['HemsUseCasePv', 'HemsUseCaseBattery', 'HemsUseCaseHeating', "
      "'HemsUseCaseCharging', 'HemsUseCaseDynamicEPricing']"));
  // These use cases let work start at once, so neither the wait message nor a sleep appears.
  EXPECT_FALSE(logs.contains("Waiting for available Use cases..."));
  // The grid-support id loses its braces; the first line shows it as nymea gives it.
  EXPECT_TRUE(logs.contains("sorvex DEBUG - Grid support thing id: {" + ids().grid_support + "}"));
  EXPECT_TRUE(logs.contains("sorvex DEBUG - Grid support thing id: " + ids().grid_support));
  EXPECT_TRUE(sleeper.sleeps.empty());
}

TEST_F(RunnerBuildTest, TheHeatingRodAndTheSwitchesGetTheirControllersInTheRunnersOrder) {
  set_use_cases({"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseHeating", "HemsUseCaseHeatingRod",
                 "HemsUseCaseSwitch", "HemsUseCaseCharging", "HemsUseCaseDynamicEPricing"});
  LogCapture logs;
  auto ems = build();
  std::vector<std::string> order;
  for (const auto& c : ems->controllers) order.push_back(c->class_name());
  // Controllers come in a fixed order by kind, not in the order the use cases are listed.
  EXPECT_THAT(order, ElementsAre("SGReadyHPController", "HeatingRodController", "SwitchController", "CPController",
                                 "BatteryController", "PVController", "PVController"));
  EXPECT_TRUE(logs.contains("sorvex DEBUG - Adding heating rod controller."));
  EXPECT_TRUE(logs.contains("sorvex DEBUG - Adding switch controller."));
}

TEST_F(RunnerBuildTest, ABatteryIdWithoutTheBatteryUseCaseIsNeverRegistered) {
  set_use_cases({"HemsUseCasePv"});
  auto ems = build();
  // Only the pricing source, the PVs, the grid meter and grid support register; the configured
  // battery id is not registered without its use case.
  EXPECT_THAT(registered_ids(*ems),
              UnorderedElementsAre(ids().epex, ids().pv1, ids().pv2, ids().grid_meter, ids().grid_support));
  EXPECT_EQ(controller_classes(*ems), (std::multiset<std::string>{"PVController", "PVController"}));
}

TEST_F(RunnerBuildTest, UseCasesThatAllowWorkNeedNoWait) {
  for (const auto& use_cases : std::vector<std::vector<std::string>>{
           {"HemsUseCasePv"},
           {"HemsUseCaseDynamicEPricing", "HemsUseCaseCharging"},
           {"HemsUseCaseBattery", "HemsUseCaseDynamicEPricing"}}) {
    SCOPED_TRACE(::testing::PrintToString(use_cases));
    set_use_cases(use_cases);
    // The EMS is built directly rather than through build(), so prepare_run does not run and only
    // the wait is observed.
    auto ems = std::make_unique<EMS>("127.0.0.1", running_standin().port(), std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, false, "f.csv", false, environment(sleeper));
    LogCapture logs;
    // Returns at once for each of these lists: PV alone, pricing with charging, or the battery
    // with pricing.
    wait_for_use_cases(ems->veltrano_config(), sleeper);
    EXPECT_FALSE(logs.contains("Waiting for available Use cases..."));
  }
  EXPECT_TRUE(sleeper.sleeps.empty());
}

TEST_F(RunnerBuildTest, WaitPollsEveryHalfSecondUntilACombinationIsMet) {
  // Neither an empty list, pricing alone nor heating alone lets work start, so each start waits.
  for (const auto& start : std::vector<std::vector<std::string>>{
           {}, {"HemsUseCaseDynamicEPricing"}, {"HemsUseCaseHeating"}}) {
    SCOPED_TRACE(::testing::PrintToString(start));
    set_use_cases(start);
    // The third poll finds PV switched on.
    ScriptedSleeper polls(clock, [&](int n) {
      if (n == 3) set_use_cases({"HemsUseCaseHeating", "HemsUseCasePv"});
    });
    auto ems = std::make_unique<EMS>("127.0.0.1", running_standin().port(), std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, false, "f.csv", false, environment(polls));
    // Heating switched on during the wait brings its heat pump into the configuration; the
    // hub would take that as a device change and end the run. Only the polling counts here.
    signals::device_added.disconnect({ems.get(), "on_device_added__or_removed"});
    signals::device_removed.disconnect({ems.get(), "on_device_added__or_removed"});
    LogCapture logs;
    wait_for_use_cases(ems->veltrano_config(), polls);
    EXPECT_THAT(polls.sleeps, ElementsAre(0.5, 0.5, 0.5));
    auto lines = logs.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "sorvex DEBUG - Waiting for available Use cases..."), 3);
  }
}

TEST_F(RunnerBuildTest, DynamicPricingWithoutItsThingIdIsOffForTheRun) {
  set_use_cases(kCoreUseCases);
  Json entries = household().section("dynamicElectricPricingConfigurations").value();
  // Without the thing id in its first entry, pricing is off: the tariff is not registered, while
  // PV control keeps both controllers.
  entries[0].erase("dynamicElectricPricingThingId");
  household().set_section("dynamicElectricPricingConfigurations", entries);
  LogCapture logs;
  auto ems = build();
  EXPECT_TRUE(logs.contains(
      "sorvex ERROR ESORVEX0063 The dynamic pricing configuration has no dynamicElectricPricingThingId; dynamic "
      "pricing is off for this run."));
  auto ids_now = registered_ids(*ems);
  EXPECT_EQ(std::count(ids_now.begin(), ids_now.end(), ids().tariff), 0);
  EXPECT_EQ(controller_classes(*ems).count("PVController"), 2u);
}

TEST_F(RunnerBuildTest, ABatteryWithoutEpexDataSourceRunsUncontrolled) {
  set_use_cases(kCoreUseCases);
  // An empty datasourcePlugins object leaves no pricing data source; the battery still registers
  // but gets no BatteryController, while charging keeps its controller.
  household().set_section("datasourcePlugins", Json::object());
  LogCapture logs;
  auto ems = build();
  EXPECT_TRUE(logs.contains("sorvex ERROR ESORVEX0064 No EPEX data source found in nymea"));
  EXPECT_NE(ems->device_manager().get_device_by_id(ids().battery), nullptr);
  EXPECT_EQ(controller_classes(*ems).count("BatteryController"), 0u);
  EXPECT_EQ(controller_classes(*ems).count("CPController"), 1u);
}

TEST_F(RunnerBuildTest, CarIdsThatNameNoCar) {
  set_use_cases(kCoreUseCases);
  struct Case {
    Json car_id;
    bool car;
    std::string line;
  };
  // The first three ids log the no-car line and create no car, an id the household does not list
  // logs error 65, and only the listed car id creates the car; charging keeps its CPController in
  // every case.
  const std::vector<Case> cases = {
      {"", false, "Charging config has no car assigned yet"},
      {"{{00000000-0000-0000-0000-000000000000}}", false, "Charging config has no car assigned yet"},
      {"  ", false, "Charging config has no car assigned yet"},
      {"5d2f0e55-0000-4000-8000-00000000beef", false,
       "sorvex ERROR ESORVEX0065 The car 5d2f0e55-0000-4000-8000-00000000beef of the charging configuration is "
       "not known to nymea"},
      {ids().car, true, "sorvex DEBUG - Creating car."},
  };
  // Each case starts from the original entries and changes only carThingId.
  const Json original = household().section("chargingConfigurations").value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.car_id.dump());
    Json entries = original;
    entries[0]["carThingId"] = c.car_id;
    household().set_section("chargingConfigurations", entries);
    LogCapture logs;
    auto ems = build();
    EXPECT_EQ(ems->device_manager().get_device_by_id(ids().car) != nullptr, c.car);
    EXPECT_TRUE(logs.contains(c.line));
    EXPECT_EQ(controller_classes(*ems).count("CPController"), 1u);
  }
}

// The car check compared ids character for character, so a car nymea lists was refused
// (ERROR 65) when its id was written in braces or in other letter case.
TEST_F(RunnerBuildTest, ACarIdInBracesOrOtherLetterCaseIsTheCarNymeaLists) {
  set_use_cases({"HemsUseCasePv", "HemsUseCaseCharging"});
  std::string upper = ids().car;
  // Upper-cases the listed id, so the check has to ignore letter case to accept it.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const Json original = household().section("chargingConfigurations").value();
  for (const std::string& written : {"{" + ids().car + "}", upper, "{" + upper + "}"}) {
    SCOPED_TRACE(written);
    Json entries = original;
    entries[0]["carThingId"] = written;
    household().set_section("chargingConfigurations", entries);
    LogCapture logs;
    auto ems = build();
    EXPECT_FALSE(logs.contains("ESORVEX0065"));
    EXPECT_TRUE(logs.contains("sorvex DEBUG - Creating car."));
    // Lookup by the written form finds the car as well, so the registry also matches ids without
    // regard to braces or case.
    ASSERT_NE(ems->device_manager().get_device_by_id(written), nullptr);
  }
  household().set_section("chargingConfigurations", original);
}

// A use case whose section lists no device used to end the process; now the run goes on
// without that feature and the rest of the household stays under control.
TEST_F(RunnerBuildTest, AUseCaseWithoutItsDevicesNoLongerEndsTheProcess) {
  struct Case {
    std::vector<std::string> use_cases;
    std::string section;
    std::string line;
    std::string missing_controller;
  };
  const std::vector<Case> cases = {
      {{"HemsUseCasePv", "HemsUseCaseHeating"}, "heatingConfigurations",
       "sorvex ERROR ESORVEX0061 No heat pumps found for the given heating configurations; the run goes on without "
       "heating.",
       "SGReadyHPController"},
      {{"HemsUseCasePv"}, "pvConfigurations",
       "sorvex ERROR ESORVEX0062 No PVs found for the given PV configurations; the run goes on without PV control.",
       "PVController"},
      {{"HemsUseCasePv", "HemsUseCaseSwitch"}, "switchConfigurations",
       "sorvex ERROR ESORVEX0094 No switches found for the given switchable configurations; the run goes on "
       "without switches.",
       "SwitchController"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    const Json original = household().section(c.section).value();
    set_use_cases(c.use_cases);
    // An empty array leaves the use case without devices; the run logs the error and skips only
    // that controller.
    household().set_section(c.section, Json::array());
    LogCapture logs;
    auto ems = build();
    EXPECT_TRUE(logs.contains(c.line));
    EXPECT_EQ(controller_classes(*ems).count(c.missing_controller), 0u);
    EXPECT_NE(ems->device_manager().get_ntp(), nullptr) << "the meter belongs to the run all the same";
    // Restores the section before the next case, which may read it.
    household().set_section(c.section, original);
  }
}

TEST_F(RunnerBuildTest, APvConfigurationWithoutItsThingIdNoLongerEndsTheProcess) {
  set_use_cases({"HemsUseCasePv"});
  Json entries = household().section("pvConfigurations").value();
  // A null id for the second PV entry is reported as None and that entry is dropped, leaving one
  // PV for both the controllers and get_pvs.
  entries[1]["pvThingId"] = nullptr;
  household().set_section("pvConfigurations", entries);
  LogCapture logs;
  auto ems = build();
  EXPECT_TRUE(logs.contains(
      "sorvex ERROR ESORVEX0140 pvConfigurations pvThingId: nymea lists no thing None; the entry is left out of this "
      "run."));
  EXPECT_EQ(controller_classes(*ems).count("PVController"), 1u);
  EXPECT_EQ(ems->get_pvs().size(), 1u) << "the hub's passes leave the entry out too";
}

// Every configured entry is checked against nymea's things before anything is registered:
// an unknown id is named once, left out, and remembered for the rebuild.
TEST_F(RunnerBuildTest, AConfiguredThingNymeaDoesNotListNoLongerEndsTheProcess) {
  set_use_cases({"HemsUseCasePv", "HemsUseCaseHeating", "HemsUseCaseDynamicEPricing", "HemsUseCaseBattery",
                 "HemsUseCaseHeatingRod", "HemsUseCaseCharging"});
  struct Case {
    std::string section;
    std::string key;
    std::string missing_controller;
  };
  const std::vector<Case> cases = {
      {"heatingConfigurations", "heatPumpThingId", "SGReadyHPController"},
      {"batteryConfigurations", "batteryThingId", "BatteryController"},
      {"heatingRodConfigurations", "heatingRodThingId", "HeatingRodController"},
      {"chargingConfigurations", "evChargerThingId", "CPController"},
  };
  // Written in braces and upper case: the comparison ignores both, so only the digits
  // make it unknown.
  const std::string unknown = "{0000AAAA-0000-0000-0000-00000000BEEF}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    const Json original = household().section(c.section).value();
    Json entries = original;
    const std::string configured = entries[0][c.key].get<std::string>();
    // The first entry's id is replaced by one the household does not list; error 140 names it
    // exactly once, quoted as written, and left_out_thing_ids records it.
    entries[0][c.key] = unknown;
    household().set_section(c.section, entries);
    LogCapture logs;
    auto ems = build();
    EXPECT_EQ(logs.count("ESORVEX0140"), 1u);
    EXPECT_TRUE(logs.contains("sorvex ERROR ESORVEX0140 " + c.section + " " + c.key + ": nymea lists no thing '" +
                              unknown + "'; the entry is left out of this run."));
    EXPECT_EQ(controller_classes(*ems).count(c.missing_controller), 0u);
    // The id that was there before is no longer configured, so no device registers under it.
    EXPECT_EQ(ems->device_manager().get_device_by_id(configured), nullptr);
    EXPECT_THAT(ems->left_out_thing_ids, ElementsAre(unknown));
    EXPECT_EQ(controller_classes(*ems).count("PVController"), 2u) << "the rest of the household is controlled";
    household().set_section(c.section, original);
  }
}

TEST_F(RunnerBuildTest, ANullChargePointIdLeavesChargingOut) {
  set_use_cases({"HemsUseCasePv", "HemsUseCaseCharging"});
  Json entries = household().section("chargingConfigurations").value();
  entries[0]["evChargerThingId"] = nullptr;
  household().set_section("chargingConfigurations", entries);
  LogCapture logs;
  auto ems = build();
  // A null id is reported as None and, unlike an unknown string id, is not added to
  // left_out_thing_ids.
  EXPECT_TRUE(logs.contains("sorvex ERROR ESORVEX0140 chargingConfigurations evChargerThingId: nymea lists no thing None"));
  EXPECT_EQ(controller_classes(*ems).count("CPController"), 0u);
  EXPECT_TRUE(ems->left_out_thing_ids.empty());
}

TEST_F(RunnerBuildTest, NoGridSupportIdIsAWarning) {
  set_use_cases({"HemsUseCasePv"});
  // With the gridSupportThingId section set to an empty string, warning 5 is logged and no grid
  // support device registers.
  household().set_section("gridSupportThingId", Json(""));
  LogCapture logs;
  auto ems = build();
  EXPECT_TRUE(logs.contains("sorvex WARNING WSORVEX0005 No grid support thing id found."));
  EXPECT_EQ(ems->device_manager().get_device_by_id(ids().grid_support), nullptr);
}

TEST_F(RunnerBuildTest, PrintVeltranoConfigLogsEveryValueInAlphabeticalOrder) {
  auto ems = build();
  LogCapture logs;
  print_veltrano_config(ems->veltrano_config());
  std::vector<std::string> names;
  for (const auto& line : logs.lines()) {
    // Every line must carry the 15-character debug prefix, so the value name is cut out between
    // that prefix and the first colon-space.
    ASSERT_EQ(line.rfind("sorvex DEBUG - ", 0), 0u) << line;
    names.push_back(line.substr(15, line.find(": ") - 15));
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "battery_config");
  EXPECT_TRUE(logs.contains("sorvex DEBUG - root_meter_id: " + ids().grid_meter));
  // The printed config shows the grid support id in braces, as the household serves it.
  EXPECT_TRUE(logs.contains("sorvex DEBUG - grid_support_thing_id: {" + ids().grid_support + "}"));
}

TEST_F(RunnerBuildTest, AStopEndsAWaitForNymeaAtTheNextCheck) {
  // Delays the GetThings reply by five seconds, so the call below is still waiting when the
  // interrupt turns true.
  household().inject_fault("Integrations.GetThings", {nymea_standin::FaultKind::Delay, 1, std::chrono::seconds(5)});
  bool armed = false;
  int checks = 0;
  nymea_plugin_interface::ClientOptions client_options;
  // interrupt_requested is polled while waiting; it turns true at the third check after arming, so
  // the call must end there with Interrupted.
  client_options.interrupt_requested = [&] { return armed && ++checks >= 3; };
  auto client = running_standin().connect(client_options);
  // Armed only after connecting, so checks made while connecting are not counted.
  armed = true;
  const auto start = std::chrono::steady_clock::now();
  bool interrupted = false;
  try {
    client->get_things();
  } catch (const Interrupted&) {
    interrupted = true;
  }
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(checks, 3);
  // Checked every 0.1 s, not at the end of the 5-s delay or the 10-s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace sorvex::sorvexd
