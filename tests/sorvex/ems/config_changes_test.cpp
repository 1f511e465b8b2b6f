/*
 * Tests how the hub reacts to charging and other configuration read from nymea.
 * _eval_charging_config computes the energy a car needs from the charging mode, the battery level
 * and the target. It also refreshes the charge point figures and assigns the car, and when
 * charging is switched off it zeroes req_energy in the charge point controller's schedule context.
 * Bad values are logged once per configuration change. _set_req_energy and
 * _update_charging_session are checked against that controller and its session.
 * EmsCheckConfigsTest drives _check_configs_changed, which turns the section change stamps into
 * log lines and a rescheduling request, and for PV deletes cached forecast files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sorvex/controllers/charge_point_controller.h"
#include "sorvex/ems.h"
#include "support/ems_fixture.h"
#include "support/error_text.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace sorvex {
namespace {

using sorvex::testing::LogCapture;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// The demo household on a real hub, devices synchronised, use cases taken over. The demo
// car is at 40 % of 60 kWh; the charge point reports 3 phases and 6..32 A; the charging
// configuration asks for 80 % in PV_EXCESS (2100) with optimisation enabled.
class EmsConfigChangesTest : public sorvex::testing::EmsHousehold {
 protected:
  // The use cases are copied onto the hub as the first pass would copy them, so the charging use
  // case is active unless a test removes it.
  void SetUp() override {
    EmsHousehold::SetUp();
    update_devices();
    ems().use_cases = ems().veltrano_config().use_cases();
  }

  VeltranoEnergyConfigHandler& config() { return ems().veltrano_config(); }

  // Changes keys of the charging configuration in the stand-in and re-reads it.
  void set_charging(const Json& changes) {
    // Only the first charging configuration is edited, and keys not named keep their values.
    // update_all re-reads the configuration, so the hub sees the change and sets
    // charging_last_changed.
    Json sections = household().section("chargingConfigurations").value();
    for (const auto& [key, value] : changes.items()) sections[0][key] = value;
    household().set_section("chargingConfigurations", sections);
    config().update_all();
  }
  void set_car_level(int level) {
    // The state is written first, then devices are re-read so the car device carries the new
    // level.
    household().set_state(ids().car, "batteryLevel", level);
    update_devices();
  }

  // The charge point controller, built through the hub as the runner builds it.
  CPController& add_cp_controller() {
    // Built from the configuration's current charging record. The controller keeps its own record,
    // which tests then change without touching the configuration.
    auto* c = ems().add_controller<CPController>(*ems().get_cp(), config().charging_config());
    if (c == nullptr) throw std::runtime_error("controller not added");
    return *c;
  }
  // Hands the controller a schedule whose context asks for `req_energy` kWh.
  std::shared_ptr<Context> give_schedule(CPController& c, double req_energy) {
    // The context is shared: the schedule and the caller hold the same object, so a change made
    // through the hub shows in the returned pointer.
    auto context = std::make_shared<Context>(Context{"plan", req_energy, "07:00:00"});
    Schedule s(ems().current_period_start, ems().current_period_end, context);
    s.add_default_schedule("max_curr", 32);
    c.set_schedule(s);
    return context;
  }
};

TEST_F(EmsConfigChangesTest, EnergyNeededFollowsModeLevelAndTarget) {
  struct Case {
    const char* name;
    Json changes;
    int car_level;
    double energy;       // kWh
    double req_energy;   // in the schedule's context afterwards (5 before)
    const char* line;    // a line of the evaluation
  };
  // Codes 1000 and 1 both read as PV_OPTIMIZED, so one-digit and four-digit codes are accepted.
  // SCHEDULED and PV_EXCESS always need 1 kWh, and a level at or above the target needs 0. With
  // capacity 50 kWh, level 20 % and target 80 %, the expected 33.333333333333336 kWh is more than
  // the bare 30 kWh difference. Only disabled optimisation also zeroes req_energy; in every other
  // case it keeps the 5 it was given.
  const std::vector<Case> cases{
      {"PV_OPTIMIZED, four digits", {{"optimizationMode", 1000}, {"targetPercentage", 80}}, 20, 33.333333333333336, 5,
       "sorvex.ems INFO - Energy needed for EV charging: 33.333333333333336 kWh"},
      {"PV_OPTIMIZED, one digit", {{"optimizationMode", 1}, {"targetPercentage", 80}}, 20, 33.333333333333336, 5,
       "sorvex.ems DEBUG - Charging mode: EvChargingMode.PV_OPTIMIZED"},
      {"target reached exactly", {{"optimizationMode", 1000}, {"targetPercentage", 80}}, 80, 0.0, 5,
       "sorvex.ems INFO - Energy needed for EV charging: 0.0 kWh"},
      {"SCHEDULED", {{"optimizationMode", 5000}}, 40, 1.0, 5,
       "sorvex.ems DEBUG - Scheduled charging mode. Energy needed for charging will be set to 1 kWh."},
      {"PV_EXCESS", {{"optimizationMode", 2100}}, 40, 1.0, 5,
       "sorvex.ems DEBUG - Simple PV excess or dynamic pricing mode. Energy needed for charging will be set to 1 kWh."},
      {"level above target", {{"optimizationMode", 1000}, {"targetPercentage", 80}}, 85, 0.0, 5,
       "sorvex.ems WARNING WSORVEX0019 Target charging level (80%) is smaller than current battery level (85%) of car."},
      {"optimisation disabled", {{"optimizationEnabled", false}}, 40, 0.0, 0,
       "sorvex.ems INFO - EV optimization disabled. No energy will be needed for charging."},
  };
  auto& controller = add_cp_controller();
  // A capacity of 50 kWh replaces the demo car's 60 for every case. set_car_level re-reads the
  // devices inside the loop, so the car picks this value up.
  household().set_state(ids().car, "capacity", 50.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same base record, so keys changed by an earlier case do not carry
    // over.
    set_charging(Json{{"optimizationMode", 2100}, {"targetPercentage", 80}, {"optimizationEnabled", true}});
    set_charging(c.changes);
    set_car_level(c.car_level);
    const auto context = give_schedule(controller, 5);
    // Preset to 99 so a case that left the value untouched would fail.
    config().charging_energy_needed = 99;
    LogCapture logs;
    ems()._eval_charging_config();
    EXPECT_DOUBLE_EQ(config().charging_energy_needed, c.energy);
    EXPECT_DOUBLE_EQ(context->req_energy, c.req_energy);
    EXPECT_TRUE(logs.contains(c.line)) << ::testing::PrintToString(logs.lines());
    // Each evaluation also makes the demo car current and assigns it to the charge point.
    EXPECT_EQ(config().current_car, ems().get_car());
    EXPECT_EQ(ems().get_cp()->assigned_car, ems().get_car());
  }
}

TEST_F(EmsConfigChangesTest, ChargePointFiguresAndTheControllersModeAreRefreshed) {
  auto& controller = add_cp_controller();
  EXPECT_EQ(controller.get_opti_mode(), EvChargingMode::PV_EXCESS);
  controller.charging_config.optimizationMode = 4000;  // the controller reads its own record
  // The charge point now reports 16 A at most, with a minimum of 6.
  household().set_state(ids().charge_point, "maxChargingCurrent", 16, Json(6), Json(16));
  update_devices();
  LogCapture logs;
  ems()._eval_charging_config();
  // 4.14 kW matches 6 A × 3 phases × 230 V, and 11.04 kW matches 16 A × 3 × 230 V.
  EXPECT_NEAR(config().cp_min_power, 4.14, 1e-9);
  EXPECT_NEAR(config().cp_max_power, 11.04, 1e-9);
  EXPECT_EQ(config().cp_phase_count, 3);
  // The mode follows the controller's own record, where 4000 reads as DYN_PRICING.
  EXPECT_EQ(controller.get_opti_mode(), EvChargingMode::DYN_PRICING);
  EXPECT_TRUE(logs.contains("sorvex.ems DEBUG - Cp min power: 4.14 kW"));
  EXPECT_TRUE(logs.contains("sorvex.ems DEBUG - Cp max power: 11.04 kW"));
  EXPECT_TRUE(logs.contains("sorvex.ems DEBUG - Cp number of phases: 3"));
}

// Without a controller, the figures still come from the charge point's 32 A range: 22.08 kW
// matches 32 A × 3 phases × 230 V. PV_EXCESS still needs 1 kWh, but a warning is logged and the Cp
// min power line is not.
TEST_F(EmsConfigChangesTest, WithoutAChargePointControllerTheFiguresStillChange) {
  LogCapture logs;
  ems()._eval_charging_config();
  EXPECT_NEAR(config().cp_max_power, 22.08, 1e-9);
  EXPECT_DOUBLE_EQ(config().charging_energy_needed, 1.0);
  EXPECT_TRUE(logs.contains("sorvex.ems WARNING WSORVEX0090 No CP controller found."));
  EXPECT_FALSE(logs.contains("Cp min power"));
}

// Every one of these carThingId values disables the demand without logging an error or registering
// a device. req_energy is zeroed, while the charge point figures are still computed.
TEST_F(EmsConfigChangesTest, NoCarIdsMeanNoCar) {
  struct Case {
    const char* name;
    Json car_id;
  };
  const std::vector<Case> cases{
      {"null", nullptr},
      {"empty", ""},
      {"blank", "   "},
      {"braces only", "{}"},
      {"all zeros", "00000000-0000-0000-0000-000000000000"},
      {"braced zeros with blanks", "{ 00000000-0000-0000-0000-000000000000 }"},
  };
  auto& controller = add_cp_controller();
  // Counted before the loop so each case can show that no device was added.
  const auto devices_before = ems().device_manager().devices().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_charging(Json{{"carThingId", c.car_id}});
    const auto context = give_schedule(controller, 5);
    config().charging_energy_needed = 99;
    LogCapture logs;
    ems()._eval_charging_config();
    EXPECT_TRUE(logs.contains("sorvex.ems INFO - No car defined. EV optimization disabled. No energy will be needed for "
                              "charging."));
    EXPECT_FALSE(logs.contains("ERROR"));
    EXPECT_DOUBLE_EQ(config().charging_energy_needed, 0.0);
    EXPECT_DOUBLE_EQ(context->req_energy, 0.0);  // charging is a use case
    EXPECT_EQ(ems().device_manager().devices().size(), devices_before);
    EXPECT_NEAR(config().cp_max_power, 22.08, 1e-9);
  }
}

// With the charging use case removed, a missing car still means no energy. The context's
// req_energy keeps its 5, because it is zeroed only while charging is a use case.
TEST_F(EmsConfigChangesTest, NoCarOutsideTheChargingUseCaseLeavesTheContext) {
  auto& controller = add_cp_controller();
  const auto context = give_schedule(controller, 5);
  set_charging(Json{{"carThingId", nullptr}});
  auto use_cases = household().section("availableUseCases").value();
  // Erase-remove drops every HemsUseCaseCharging entry from the list.
  use_cases.erase(std::remove(use_cases.begin(), use_cases.end(), Json("HemsUseCaseCharging")), use_cases.end());
  household().set_section("availableUseCases", use_cases);
  config().update_all();
  ems()._eval_charging_config();
  EXPECT_DOUBLE_EQ(config().charging_energy_needed, 0.0);
  EXPECT_DOUBLE_EQ(context->req_energy, 5.0);
}

// A second car thing is copied from the demo car with a new id. Evaluating twice must register it
// only once and must make it the current, assigned car.
TEST_F(EmsConfigChangesTest, AConfiguredCarIsRegisteredOnce) {
  Json new_car = household().things(ids().car).at(0);
  new_car["id"] = "5c0ffee0-0000-4000-8000-000000000001";
  household().add_thing(new_car);
  update_devices();  // nymea lists the new car now
  set_charging(Json{{"carThingId", "5c0ffee0-0000-4000-8000-000000000001"}});
  LogCapture logs;
  ems()._eval_charging_config();
  ems()._eval_charging_config();
  EXPECT_EQ(logs.count("sorvex.ems INFO - Registering new car with thing ID "
                                   "5c0ffee0-0000-4000-8000-000000000001."),
            1u);
  // dynamic_cast yields null if the id maps to a device that is not a Car, and the assertion
  // catches that.
  auto* car = dynamic_cast<devices::Car*>(ems().device_manager().get_device_by_id("5c0ffee0-0000-4000-8000-000000000001"));
  ASSERT_NE(car, nullptr);
  EXPECT_TRUE(car->initialized);
  EXPECT_EQ(config().current_car, car);
  EXPECT_EQ(ems().get_cp()->assigned_car, car);
}

// Bad values of the charging configuration: one coded ERROR naming key and value, no
// energy needed (also in the schedule's context), no raise; what can be computed is.
TEST_F(EmsConfigChangesTest, BadValuesAreReportedAndSwitchTheDemandOff) {
  struct Case {
    const char* name;
    Json changes;
    const char* line;
    bool car_assigned;  // the demo car is current and assigned afterwards
  };
  // The mode checks run in order: a code must have one or four digits, then its first digit must
  // name a mode, so 7000 passes the length check but fails the second. A wrong or unknown car id
  // leaves no car assigned. A bad mode still leaves the configured car current and assigned.
  const std::vector<Case> cases{
      {"car id of a charge point", {{"carThingId", "27730a14-c0dc-51ca-94e2-fd13998748af"}},
       "sorvex.ems ERROR ESORVEX0130 Charging configuration: carThingId '27730a14-c0dc-51ca-94e2-fd13998748af' names "
       "a ChargePoint, not a car; no energy will be needed for charging.",
       false},
      {"car id nymea lacks", {{"carThingId", "{dead0000-0000-4000-8000-000000000000}"}},
       "sorvex.ems ERROR ESORVEX0131 Charging configuration: carThingId '{dead0000-0000-4000-8000-000000000000}' is "
       "not a thing of nymea; the car is not registered and no energy will be needed for charging.",
       false},
      {"mode of two digits", {{"optimizationMode", 51}},
       "sorvex.ems ERROR ESORVEX0132 Charging configuration: Invalid optimizationMode 51: a mode code has one or four "
       "digits. No energy will be needed for charging.",
       true},
      {"mode of three digits", {{"optimizationMode", 100}},
       "sorvex.ems ERROR ESORVEX0132 Charging configuration: Invalid optimizationMode 100: a mode code has one or four "
       "digits. No energy will be needed for charging.",
       true},
      {"mode digit naming no mode", {{"optimizationMode", 7000}},
       "sorvex.ems ERROR ESORVEX0132 Charging configuration: Invalid optimizationMode 7000: its first digit 7 names no "
       "charging mode. No energy will be needed for charging.",
       true},
  };
  auto& controller = add_cp_controller();
  const auto devices_before = ems().device_manager().devices().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the demo car and PV_EXCESS. The car and its assignment are then
    // cleared, so the case shows whether evaluation assigns them again.
    set_charging(Json{{"carThingId", ids().car}, {"optimizationMode", 2100}});
    ems().get_cp()->assigned_car = nullptr;
    config().current_car = nullptr;
    set_charging(c.changes);
    const auto context = give_schedule(controller, 5);
    config().charging_energy_needed = 99;
    // Zeroed so the 22.08 check proves the figures were computed again despite the error.
    config().cp_max_power = 0;
    LogCapture logs;
    EXPECT_NO_THROW(ems()._eval_charging_config());
    EXPECT_TRUE(logs.contains(c.line)) << ::testing::PrintToString(logs.lines());
    EXPECT_DOUBLE_EQ(config().charging_energy_needed, 0.0);
    EXPECT_DOUBLE_EQ(context->req_energy, 0.0);
    EXPECT_EQ(ems().device_manager().devices().size(), devices_before);
    EXPECT_NEAR(config().cp_max_power, 22.08, 1e-9);  // the charge point's figures still come
    EXPECT_EQ(config().current_car != nullptr, c.car_assigned);
    EXPECT_EQ(ems().get_cp()->assigned_car != nullptr, c.car_assigned);

    // The same configuration evaluated again (the next rescheduling): no second ERROR.
    logs.clear();
    // The configuration is unchanged, so the error already reported is not logged again.
    ems()._eval_charging_config();
    EXPECT_FALSE(logs.contains("ERROR")) << ::testing::PrintToString(logs.lines());
  }
}

TEST_F(EmsConfigChangesTest, ABadValueIsReportedAgainAfterAConfigurationChange) {
  // The error is logged on the first evaluation, after an unrelated key changes, and after the
  // mode is mended and broken again. That makes three in all; the repeated evaluations with
  // nothing changed add none.
  set_charging(Json{{"optimizationMode", 51}});
  LogCapture logs;
  ems()._eval_charging_config();
  ems()._eval_charging_config();
  set_charging(Json{{"targetPercentage", 70}});  // another key changes; the mode is still bad
  ems()._eval_charging_config();
  set_charging(Json{{"optimizationMode", 2100}});  // mended, then broken again
  ems()._eval_charging_config();
  set_charging(Json{{"optimizationMode", 51}});
  ems()._eval_charging_config();
  EXPECT_EQ(logs.count("ESORVEX0132"), 3u);
}

TEST_F(EmsConfigChangesTest, AChargerIdOfNoChargePointKeepsTheFigures) {
  // A run whose charging configuration names the heat pump as its charger (built that way,
  // since a changed charger id rebuilds a running hub).
  reset_ems();
  Json charging = household().section("chargingConfigurations").value();
  charging[0]["evChargerThingId"] = ids().heat_pump;
  household().set_section("chargingConfigurations", charging);
  auto hub = make_ems();
  // Only a heat pump and the car are registered, so the charger id names no charge point.
  hub->add_device(std::make_unique<devices::HeatPump>(ids().heat_pump));
  hub->add_device(std::make_unique<devices::Car>(ids().car));
  hub->device_manager().update_devices();
  auto& figures = hub->veltrano_config();
  // Distinct figures are preset so the test can show they survive the failed lookup.
  figures.cp_min_power = 1.5;
  figures.cp_max_power = 7.5;
  figures.cp_phase_count = 2;
  LogCapture logs;
  EXPECT_NO_THROW(hub->_eval_charging_config());
  EXPECT_TRUE(logs.contains("sorvex.ems ERROR ESORVEX0133 Charging configuration: evChargerThingId "
                            "'21ee870f-494a-5769-98f2-50f2990a537b' names no registered charge point; the charge point "
                            "figures are kept."))
      << ::testing::PrintToString(logs.lines());
  EXPECT_DOUBLE_EQ(figures.charging_energy_needed, 0.0);
  EXPECT_DOUBLE_EQ(figures.cp_min_power, 1.5);
  EXPECT_DOUBLE_EQ(figures.cp_max_power, 7.5);
  EXPECT_EQ(figures.cp_phase_count, 2);
  EXPECT_EQ(figures.current_car, hub->get_car());
}

// Without a controller this warns. With a controller but no schedule it logs at debug. With a
// schedule it writes through the shared context. A schedule whose context was reset raises
// AssertionError.
TEST_F(EmsConfigChangesTest, SetReqEnergy) {
  {
    LogCapture logs;
    ems()._set_req_energy(3);
    EXPECT_TRUE(logs.contains("sorvex.ems WARNING WSORVEX0091 No CP controller found."));
  }
  auto& controller = add_cp_controller();
  {
    LogCapture logs;
    ems()._set_req_energy(3);
    EXPECT_TRUE(logs.contains("sorvex.ems DEBUG - Cannot set req_energy without a schedule"));
  }
  const auto context = give_schedule(controller, 5);
  // Copying the Schedule copies the shared pointer, so the copy's context is the same object the
  // hub writes through.
  const Schedule held_copy = *controller.schedule;  // every holder sees the new value
  ems()._set_req_energy(3);
  EXPECT_DOUBLE_EQ(context->req_energy, 3.0);
  EXPECT_DOUBLE_EQ(held_copy.context->req_energy, 3.0);

  controller.schedule->context.reset();
  EXPECT_THROW(ems()._set_req_energy(3), AssertionError);
}

// Without a controller this warns. With no charging session nothing is written. Once a session
// exists, each call writes the whole record, even when nothing changed in between.
TEST_F(EmsConfigChangesTest, UpdateChargingSessionWritesTheWholeRecordEveryPass) {
  {
    LogCapture logs;
    ems()._update_charging_session();
    EXPECT_TRUE(logs.contains("sorvex.ems WARNING WSORVEX0086 No CP controller found."));
  }
  ems().charging_session_config = std::make_unique<ChargingSessionConfigHandler>(ems().nycli());
  auto& controller = add_cp_controller();
  ems().get_cp()->assigned_car = ems().get_car();
  // Logs are cleared so that only what follows can show up in writes().
  household().clear_logs();
  ems()._update_charging_session();
  EXPECT_TRUE(writes().empty());  // no session, nothing written

  give_schedule(controller, 5);
  controller._create_charging_session();  // created, never started
  ems()._update_charging_session();
  ems()._update_charging_session();
  const auto w = writes();
  // Two calls give two writes, so the record is sent on every pass and not only on change.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].method, "Hems.SetChargingSession");
  // The record keeps its own keys and takes the session's eight.
  const Json& record = w[1].value;
  EXPECT_EQ(record.at("evChargerThingId"), ids().charge_point);
  EXPECT_EQ(record.at("carThingId"), ids().car);
  EXPECT_EQ(record.at("state"), 1);
  EXPECT_EQ(record.at("startedAt"), "");
  // The session's values come from its sync_dict, and the charger and car ids are kept from the
  // record itself.
  EXPECT_EQ(record.at("batteryLevel"), controller.charging_session->sync_dict().at("batteryLevel"));
}

// ---------------------------------------------------------------------------------------
// _check_configs_changed

class EmsCheckConfigsTest : public EmsConfigChangesTest {
 protected:
  // All stamps start at zero so only what a test sets counts as changed. The PV forecast cache
  // points at a temporary folder the test owns.
  void SetUp() override {
    EmsConfigChangesTest::SetUp();
    clear_stamps();
    ems().pv_forecast_cache_dir = cache.path();
  }
  void clear_stamps() {
    config().heating_last_changed = 0;
    config().charging_last_changed = 0;
    config().pv_last_changed = 0;
    config().battery_last_changed = 0;
  }
  // The hub as after the first pass's set-up: a state handler, `initialized`.
  void initialize() {
    // A state handler with the fixture's clock. Without one, asking for rescheduling would raise,
    // as BeforeTheFirstSchedulingNoReschedulingIsAsked relies on.
    ems().sorvex_state_handler = std::make_unique<SorvexStateHandler>(ems().nycli(), clock);
    ems().initialized = true;
  }
  // Needs initialize() first, because it dereferences the state handler.
  OperatingState operating_state() { return ems().sorvex_state_handler->state.get_operating_state(); }
  // The lines of "sorvex.ems" at INFO and above, without their logger name.
  static std::vector<std::string> ems_lines(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
      // Keeps lines that start with "sorvex.ems " but not "sorvex.ems DEBUG". substr(11) then cuts
      // the 11-character prefix "sorvex.ems ".
      if (line.rfind("sorvex.ems ", 0) == 0 && line.rfind("sorvex.ems DEBUG", 0) != 0) out.push_back(line.substr(11));
    }
    return out;
  }
  void write_file(const std::string& name, const std::string& text = "{}") {
    // Writes into the cache folder; the default text is an empty JSON object.
    std::ofstream(cache.file(name)) << text;
  }

  sorvex::testing::TempDir cache;
};

TEST_F(EmsCheckConfigsTest, NothingChangedDoesNothing) {
  initialize();
  LogCapture logs;
  ems()._check_configs_changed();
  // With every stamp at zero, nothing is logged at any level, not even at debug.
  EXPECT_TRUE(logs.lines().empty()) << ::testing::PrintToString(logs.lines());
  EXPECT_FALSE(ems()._should_trigger_rescheduling);
}

// Two sections changed in one pass give one INFO line each, heating before battery. Both stamps
// are reset, and a single rescheduling request sets the operating state to BUSY.
TEST_F(EmsCheckConfigsTest, HeatingAndBatteryInOnePassAskForOneRescheduling) {
  initialize();
  config().heating_last_changed = 1.0;
  config().battery_last_changed = 2.0;
  LogCapture logs;
  ems()._check_configs_changed();
  EXPECT_THAT(ems_lines(logs), ::testing::ElementsAre("INFO - Heating config changed.", "INFO - Battery config changed."));
  EXPECT_TRUE(logs.contains("sorvex.ems DEBUG - New config:"));
  EXPECT_DOUBLE_EQ(config().heating_last_changed, 0);
  EXPECT_DOUBLE_EQ(config().battery_last_changed, 0);
  EXPECT_TRUE(ems()._should_trigger_rescheduling);
  EXPECT_EQ(operating_state(), OperatingState::BUSY);
}

TEST_F(EmsCheckConfigsTest, BeforeTheFirstSchedulingNoReschedulingIsAsked) {
  config().heating_last_changed = 1.0;
  config().pv_last_changed = 1.0;
  config().battery_last_changed = 1.0;
  ems()._check_configs_changed();  // no state handler yet: asking would raise
  EXPECT_FALSE(ems()._should_trigger_rescheduling);
  // The stamps are reset even though no rescheduling was asked.
  EXPECT_DOUBLE_EQ(config().pv_last_changed, 0);
}

// The charging section is handled before PV and battery. Without a controller it ends the pass:
// every stamp is kept, no rescheduling is asked, and the next pass logs the same lines again.
TEST_F(EmsCheckConfigsTest, AChargingChangeWithoutControllerBlocksTheLaterSections) {
  initialize();
  config().charging_last_changed = 1.0;
  config().pv_last_changed = 2.0;
  config().battery_last_changed = 3.0;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    LogCapture logs;
    ems()._check_configs_changed();
    EXPECT_THAT(ems_lines(logs), ::testing::ElementsAre("INFO - Charging config changed.",
                                                        "INFO - No CPController found for the charge point. Returning None.",
                                                        "WARNING WSORVEX0090 No CP controller found.",
                                                        "INFO - No CPController found for the charge point. Returning None.",
                                                        "WARNING WSORVEX0092 No CP controller found."));
    EXPECT_DOUBLE_EQ(config().charging_last_changed, 1.0);
    EXPECT_DOUBLE_EQ(config().pv_last_changed, 2.0);
    EXPECT_DOUBLE_EQ(config().battery_last_changed, 3.0);
    EXPECT_FALSE(ems()._should_trigger_rescheduling);
  }
}

TEST_F(EmsCheckConfigsTest, AChargingChangeResetsTheController) {
  initialize();
  auto& controller = add_cp_controller();
  ems().get_cp()->assigned_car = ems().get_car();
  give_schedule(controller, 5);
  controller._create_charging_session();
  controller.enable();
  set_charging(Json{{"targetPercentage", 70}, {"optimizationMode", 4000}});
  ASSERT_GT(config().charging_last_changed, 0);
  ems()._check_configs_changed();
  // The charging change disables the controller, drops its session and hands it the
  // configuration's new record.
  EXPECT_FALSE(controller.enabled);
  EXPECT_EQ(controller.charging_session, nullptr);
  EXPECT_EQ(controller.charging_config, config().charging_config());
  // The evaluation ran with the controller's previous record, the rescheduling evaluates again.
  EXPECT_EQ(controller.get_opti_mode(), EvChargingMode::PV_EXCESS);
  EXPECT_DOUBLE_EQ(config().charging_last_changed, 0);
  EXPECT_TRUE(ems()._should_trigger_rescheduling);
}

// Only entries named pv_forecast_cached_ followed by anything and then .json are deleted. Files
// and links are removed without touching the links' targets, a directory with such a name is
// skipped, and other names stay. The stamp is reset and a rescheduling is asked.
TEST_F(EmsCheckConfigsTest, APvChangeDeletesTheCachedForecastsWithoutFollowingLinks) {
  initialize();
  sorvex::testing::TempDir elsewhere;
  std::ofstream(elsewhere.file("pv_forecast_cached_9.json")) << "kept";
  write_file("pv_forecast_cached_0.json");
  write_file("pv_forecast_cached_.json");
  write_file("pv_forecast_cached_1.json.bak");
  write_file("other.json");
  // A link to a file in another folder; removing the link must leave that file in place.
  std::filesystem::create_symlink(elsewhere.file("pv_forecast_cached_9.json"), cache.file("pv_forecast_cached_1.json"));
  std::filesystem::create_directory(cache.file("pv_forecast_cached_2.json"));
  std::filesystem::create_symlink(elsewhere.path(), cache.file("pv_forecast_cached_3.json"));  // a link to a folder
  config().pv_last_changed = 1.0;
  LogCapture logs;
  ems()._check_configs_changed();
  EXPECT_TRUE(logs.contains("sorvex.ems DEBUG - Deleted cached pv forecasts"));
  EXPECT_FALSE(logs.contains("WARNING"));
  namespace fs = std::filesystem;
  // exists on symlink_status looks at the entry itself and not at what a link points to, so a
  // removed link reads as gone even while its target survives.
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache.file("pv_forecast_cached_0.json"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache.file("pv_forecast_cached_.json"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache.file("pv_forecast_cached_1.json"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache.file("pv_forecast_cached_3.json"))));
  EXPECT_TRUE(fs::is_directory(cache.file("pv_forecast_cached_2.json")));  // skipped
  EXPECT_TRUE(fs::exists(cache.file("pv_forecast_cached_1.json.bak")));
  EXPECT_TRUE(fs::exists(cache.file("other.json")));
  // The links' targets survive.
  EXPECT_TRUE(fs::exists(elsewhere.file("pv_forecast_cached_9.json")));
  EXPECT_DOUBLE_EQ(config().pv_last_changed, 0);
  EXPECT_TRUE(ems()._should_trigger_rescheduling);
}

// A missing cache folder counts as nothing to delete, so the success line is still logged and the
// stamp is reset.
TEST_F(EmsCheckConfigsTest, APvChangeWithoutCachedFilesStillResetsTheStamp) {
  config().pv_last_changed = 1.0;
  ems().pv_forecast_cache_dir = cache.path() / "missing";
  LogCapture logs;
  ems()._check_configs_changed();
  EXPECT_TRUE(logs.contains("sorvex.ems DEBUG - Deleted cached pv forecasts"));
  EXPECT_DOUBLE_EQ(config().pv_last_changed, 0);
}

// Changes the effective user of the process for the life of the object (root only).
class EffectiveUser {
 public:
  // seteuid fails when the process may not switch users. changed_ records whether the destructor
  // must restore previous_.
  explicit EffectiveUser(uid_t uid) : previous_(geteuid()) { changed_ = seteuid(uid) == 0; }
  ~EffectiveUser() {
    if (changed_) {
      // The restore is checked, since a failed restore would leave later tests running as the
      // other user.
      EXPECT_EQ(seteuid(previous_), 0);
    }
  }
  bool changed() const { return changed_; }

 private:
  uid_t previous_;
  bool changed_ = false;
};

TEST_F(EmsCheckConfigsTest, FilesOfOtherUsersAreSkippedAndAFailedDeletionWarns) {
  initialize();
  constexpr uid_t kOtherUser = 65534;
  write_file("pv_forecast_cached_0.json");
  write_file("pv_forecast_cached_1.json");
  write_file("pv_forecast_cached_2.json");
  config().pv_last_changed = 1.0;
  LogCapture logs;
  if (geteuid() == 0) {
    // As root: files 0 and 1 belong to another user, who may not write the folder; acting as
    // that user, file 0 cannot be removed (the run stops there, file 2 stays); then file 1 of
    // another user is skipped by root.
    ASSERT_EQ(chown(cache.file("pv_forecast_cached_0.json").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chown(cache.file("pv_forecast_cached_1.json").c_str(), kOtherUser, kOtherUser), 0);
    {
      EffectiveUser other(kOtherUser);
      ASSERT_TRUE(other.changed());
      ems()._check_configs_changed();
    }
  } else {
    // As a normal user, a folder with read and execute permission only makes deletion fail. Write
    // permission is restored right after so the temporary folder can still be removed.
    ASSERT_EQ(chmod(cache.path().c_str(), 0500), 0);
    ems()._check_configs_changed();
    ASSERT_EQ(chmod(cache.path().c_str(), 0700), 0);
  }
  // Either way, the first failed deletion logs one warning and stops the run, so file 2 stays. The
  // stamp is still reset and a rescheduling is still asked.
  EXPECT_TRUE(logs.contains("sorvex.ems WARNING WSORVEX0018 Failed to delete cached PV forecasts"));
  EXPECT_FALSE(logs.contains("Deleted cached pv forecasts"));
  EXPECT_TRUE(std::filesystem::exists(cache.file("pv_forecast_cached_0.json")));
  EXPECT_TRUE(std::filesystem::exists(cache.file("pv_forecast_cached_2.json")));  // not reached
  EXPECT_DOUBLE_EQ(config().pv_last_changed, 0);                                   // reset either way
  EXPECT_TRUE(ems()._should_trigger_rescheduling);

  if (geteuid() == 0) {
    logs.clear();
    config().pv_last_changed = 1.0;
    ems()._check_configs_changed();
    // On the second pass as root, files owned by another user are skipped and logged at debug.
    // Files 0 and 1 stay, while file 2, written by root, is deleted.
    EXPECT_TRUE(logs.contains("sorvex.ems DEBUG - Skipped " + cache.file("pv_forecast_cached_1.json")));
    EXPECT_TRUE(std::filesystem::exists(cache.file("pv_forecast_cached_0.json")));
    EXPECT_TRUE(std::filesystem::exists(cache.file("pv_forecast_cached_1.json")));
    EXPECT_FALSE(std::filesystem::exists(cache.file("pv_forecast_cached_2.json")));
    EXPECT_TRUE(logs.contains("sorvex.ems DEBUG - Deleted cached pv forecasts"));
  }
}

}  // namespace
}  // namespace sorvex
