/*
 * Tests for the charge point controller: how optimization mode codes are decoded, how the
 * controller is built and changes mode, how it limits and writes the charging current, how it
 * reads weekly charging windows, how a charging session moves through its states, and how the hub
 * finds the controller. Most tests use the fixture: make or remake builds a controller for a mode
 * code, with_session gives it a session in a chosen state, set_cp changes the charge point's
 * readings, and clock sets the time. A call to actions() with its result unused drops the writes
 * so far, so the next read shows only the writes of the step under test. LogCapture collects the
 * log lines written while it exists. The timeline fixture at the end runs whole hub passes and
 * also checks the session records copied to nymea.
 */
#include "sorvex/controllers/charge_point_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorvex/devices/car.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/devices/heating_rod.h"
#include "sorvex/errors.h"
#include "sorvex/nymea_plugin_interface/config_handlers.h"
#include "sorvex/py_format.h"
#include "cp_controller_fixture.h"
#include "support/ems_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_tz.h"

namespace sorvex::controllers {
namespace {

using sorvex::testing::LogCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Json = nlohmann::ordered_json;

using testing::CPControllerTest;
using testing::kLog;

// ---------------------------------------------------------------------------------------
// Modes

TEST(EvChargingModeCodes, Decoding) {
  // One decoding case: the code, the mode it must give, and the three option digits, or none for a
  // one-digit code.
  struct Case {
    std::int64_t code;
    EvChargingMode mode;
    std::optional<std::array<int, 3>> options;
  };
  using O = std::array<int, 3>;
  // A one-digit code gives its mode with no options. In a four-digit code the first digit is the
  // mode and the next three are the options, so 1210 gives PV_OPTIMIZED with {2, 1, 0}. 5299 is
  // accepted with options {2, 9, 9}, so only the first option digit is range-checked, as the
  // refused cases 2300 and 4900 confirm.
  const std::vector<Case> cases{
      {0, EvChargingMode::NO_OPTIMIZATION, std::nullopt}, {1210, EvChargingMode::PV_OPTIMIZED, O{2, 1, 0}},
      {3, EvChargingMode::SIMPLE_PV_EXCESS, std::nullopt}, {2000, EvChargingMode::PV_EXCESS, O{0, 0, 0}},
      {9, EvChargingMode::UNSET, std::nullopt},           {5299, EvChargingMode::SCHEDULED, O{2, 9, 9}},
      {4100, EvChargingMode::DYN_PRICING, O{1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // decode_opti_mode returns the mode and the options together. SCOPED_TRACE tags any failure
    // with the code.
    const auto decoded = decode_opti_mode(c.code);
    EXPECT_EQ(decoded.mode, c.mode);
    EXPECT_EQ(decoded.options, c.options);
  }
}

TEST(EvChargingModeCodes, InvalidCodesAreRefused) {
  struct Case {
    std::int64_t code;
    const char* message;
  };
  // Refused codes: lengths of 2, 3 or 5 digits, a negative value, a mode digit of 6 or 8, and a
  // first option digit outside 0 to 2. Each message must match word for word.
  const std::vector<Case> cases{
      {21, "Invalid optimizationMode 21: a mode code has one or four digits."},
      {210, "Invalid optimizationMode 210: a mode code has one or four digits."},
      {21000, "Invalid optimizationMode 21000: a mode code has one or four digits."},
      {-2, "Invalid optimizationMode -2: a mode code is not negative."},
      {6, "Invalid optimizationMode 6: its first digit 6 names no charging mode."},
      {8100, "Invalid optimizationMode 8100: its first digit 8 names no charging mode."},
      {2300, "Invalid optimizationMode 2300: its first option digit 3 is none of 0 (minimum current), 1 and 2 "
             "(pause)."},
      {4900, "Invalid optimizationMode 4900: its first option digit 9 is none of 0 (minimum current), 1 and 2 "
             "(pause)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A code that decodes without throwing is a failure. Any exception other than ValueError
    // leaves the test uncaught and also fails it.
    try {
      decode_opti_mode(c.code);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Mode code 0 at construction: the controller registers itself on the charge point, starts
// disabled with no session, and has all-zero options.
TEST_F(CPControllerTest, ConstructionStartsDisabledWithTheDecodedMode) {
  LogCapture logs;
  auto& c = make(0);
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(cp().controller, &c);
  EXPECT_EQ(c.get_opti_mode(), EvChargingMode::NO_OPTIMIZATION);
  EXPECT_EQ(c.opti_options, (std::array<int, 3>{0, 0, 0}));
  // 0.99 A is the smallest change of set-point that gets written, as SetPointWrites shows with
  // 16.98 against 16.
  EXPECT_EQ(c.current_precision, 0.99);
  EXPECT_EQ(c.charging_session, nullptr);
  // Mode 0 at construction is no change: nothing at info level, no action.
  EXPECT_THAT(logs.lines(), ElementsAre(kLog + "DEBUG - Optimization mode string: 0",
                                        kLog + "DEBUG - Optimization mode: EvChargingMode.NO_OPTIMIZATION"));
  EXPECT_THAT(actions(), IsEmpty());
}

// Code 9 at construction counts as a change to UNSET, so the charger is switched off at once.
TEST_F(CPControllerTest, FirstModeUnsetSwitchesTheChargerOff) {
  LogCapture logs;
  auto& c = make(9);
  EXPECT_EQ(c.get_opti_mode(), EvChargingMode::UNSET);
  EXPECT_THAT(logs.lines(), Contains(kLog + "INFO - Charge mode changed to UNSET. Disabling charge point controller "
                                            "and clearing charging session."));
  EXPECT_THAT(actions(), ElementsAre("power false"));
}

// Passing the heating rod must throw a TypeError and leave the rod's controller pointer as it was.
TEST_F(CPControllerTest, ConstructionRefusesAnotherDevice) {
  auto& rod = *ems().device_manager().get_device_by_id(ids().heating_rod);
  auto* before = rod.controller;
  try {
    ems().add_controller<CPController>(rod, config(0));
    ADD_FAILURE() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Charge point device is not of class ChargePoint.");
  }
  EXPECT_EQ(rod.controller, before);
}

// Each case builds a controller on the first code, gives it an optional session, and then
// evaluates the next code. Switching to PV_OPTIMIZED drops a SUCCESS session but keeps a RUNNING
// one. The one-digit code 3 keeps the options of 2100. Switching to UNSET finishes the session,
// switches off and forgets the session. UNSET again after UNSET changes nothing.
TEST_F(CPControllerTest, ModeChanges) {
  struct Case {
    const char* what;
    int first;
    std::optional<ChargingState> session;  // a session in this state before the change
    int next;
    EvChargingMode mode;
    std::array<int, 3> options;
    bool session_kept;
    std::vector<std::string> actions;
  };
  const std::vector<Case> cases{
      {"1210 after 2: a SUCCESS session is dropped", 2, ChargingState::SUCCESS, 1210, EvChargingMode::PV_OPTIMIZED,
       {2, 1, 0}, false, {}},
      {"1210 after 2: a RUNNING session is kept", 2, ChargingState::RUNNING, 1210, EvChargingMode::PV_OPTIMIZED,
       {2, 1, 0}, true, {}},
      {"3 after 2100 keeps the options", 2100, std::nullopt, 3, EvChargingMode::SIMPLE_PV_EXCESS, {1, 0, 0}, false,
       {}},
      {"9 after 2 finishes the running session, switches off and forgets it", 2, ChargingState::RUNNING, 9,
       EvChargingMode::UNSET, {0, 0, 0}, false, {"power false"}},
      {"9 after 9 resets nothing", 9, ChargingState::PENDING, 9, EvChargingMode::UNSET, {0, 0, 0}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    remake(c.first);
    if (c.session) with_session(*c.session);
    // Set to 3 so the reset to 0 that a mode change makes can be seen.
    cp().surplus_desired_phase_count = 3;
    // Drops the writes made during setup, so that only the mode change's writes are compared.
    actions();
    LogCapture logs;
    evaluate(c.next);
    EXPECT_EQ(ctl().get_opti_mode(), c.mode);
    EXPECT_EQ(ctl().opti_options, c.options);
    EXPECT_EQ(ctl().charging_session != nullptr, c.session_kept);
    EXPECT_EQ(actions(), c.actions);
    // The surplus phase count starts again from 0 in a new mode.
    EXPECT_EQ(cp().surplus_desired_phase_count, c.first == c.next ? 3 : 0);
    // Only a change into UNSET from another mode disables the controller and logs the finished
    // session.
    if (c.mode == EvChargingMode::UNSET && c.first != 9) {
      EXPECT_FALSE(ctl().enabled);
      EXPECT_THAT(logs.lines(), Contains("sorvex.charging INFO - Charging session finished"));
    }
  }
}

// A refused code finishes and drops the running session, disables the controller, switches the
// charger off and sets the mode to UNSET. The options of 2100 are kept. The valid code 3 then
// clears the refused flag and keeps those options.
TEST_F(CPControllerTest, RefusedModeCodeKeepsChargingOffUntilAValidCode) {
  make(2100);
  with_session(ChargingState::RUNNING);
  ctl().enable();
  actions();
  LogCapture logs;
  evaluate(21);
  EXPECT_THAT(logs.lines(),
              Contains(kLog + "ERROR ESORVEX0111 Invalid optimizationMode 21: a mode code has one or four digits. "
                              "Charging stays off until a valid code is configured."));
  EXPECT_THAT(logs.lines(), Contains("sorvex.charging INFO - Charging session finished"));
  EXPECT_FALSE(ctl().enabled);
  EXPECT_EQ(ctl().charging_session, nullptr);
  EXPECT_EQ(ctl().get_opti_mode(), EvChargingMode::UNSET);
  EXPECT_TRUE(ctl().opti_mode_refused());
  EXPECT_EQ(ctl().opti_options, (std::array<int, 3>{1, 0, 0}));  // nothing of the bad code is stored
  EXPECT_THAT(actions(), ElementsAre("power false"));

  evaluate(3);
  EXPECT_FALSE(ctl().opti_mode_refused());
  EXPECT_EQ(ctl().get_opti_mode(), EvChargingMode::SIMPLE_PV_EXCESS);
  EXPECT_EQ(ctl().opti_options, (std::array<int, 3>{1, 0, 0}));
}

// A refused code is evaluated at construction, at each schedule and at each configuration
// change; its ERROR comes once per value, and again only after a valid code in between.
TEST_F(CPControllerTest, RefusedModeCodeIsReportedOncePerValue) {
  // Construction with 21 has already reported it, so the schedule and the later evaluation of 21
  // add no ERROR. A missing code twice gives one "None" report. After the valid code 3, the code
  // 21 is reported again.
  make(21);
  LogCapture logs;
  ctl().set_schedule(schedule(5.0));
  evaluate(21);
  EXPECT_EQ(logs.count("ESORVEX0111"), 0u);  // the constructor's report stands
  for (int i = 0; i < 2; ++i) {
    // A missing optimizationMode is refused like a bad code and reported with the value None.
    ctl().charging_config.optimizationMode = std::nullopt;
    ctl().evaluate_opti_mode();
  }
  EXPECT_EQ(logs.count("ESORVEX0111 Invalid optimizationMode None"), 1u);
  evaluate(3);
  evaluate(21);
  EXPECT_EQ(logs.count("ESORVEX0111 Invalid optimizationMode 21"), 1u);
  EXPECT_EQ(logs.count("ESORVEX0111"), 2u);
}

// A schedule with zero demand disables the controller, ends the running session as INTERRUPTED
// with a finish time, and switches the charger off.
TEST_F(CPControllerTest, ScheduleWithoutDemandDisables) {
  make(0);
  with_session(ChargingState::RUNNING);
  ctl().enable();
  actions();
  ctl().set_schedule(schedule(0.0));
  EXPECT_FALSE(ctl().enabled);
  EXPECT_EQ(ctl().charging_session->state, ChargingState::INTERRUPTED);  // finished, target missed
  EXPECT_TRUE(ctl().charging_session->finished.has_value());
  EXPECT_THAT(actions(), ElementsAre("power false"));

  // A schedule with a demand changes nothing of that.
  ctl().set_schedule(schedule(5.0));
  // set_schedule alone does not enable the controller again.
  EXPECT_FALSE(ctl().enabled);
  EXPECT_THAT(actions(), IsEmpty());
}

// disable(false) switches off but leaves the session RUNNING and sets was_disabled. cleanup then
// interrupts the session and writes power false again.
TEST_F(CPControllerTest, DisableAndCleanup) {
  make(2100);
  with_session(ChargingState::RUNNING);
  ctl().disable(false);
  EXPECT_EQ(ctl().charging_session->state, ChargingState::RUNNING);  // not finished
  EXPECT_TRUE(ctl().was_disabled);
  EXPECT_THAT(actions(), ElementsAre("power false"));
  ctl().cleanup();
  EXPECT_EQ(ctl().charging_session->state, ChargingState::INTERRUPTED);
  EXPECT_THAT(actions(), ElementsAre("power false"));
}

// The charge point below is built outside the registry, so the controller's power write cannot
// reach it.
TEST_F(CPControllerTest, DisableWithoutRegistryWarns) {
  // A charge point the registry does not hold: the power write cannot go out.
  devices::ChargePoint loose(ids().charge_point);
  CPController c(loose, ems(), config(2100));
  LogCapture logs;
  // disable still clears enabled even though the power write fails. It only logs WSORVEX0110 and
  // records no action.
  c.disable();
  EXPECT_FALSE(c.enabled);
  EXPECT_THAT(logs.lines(), ElementsAre(kLog + "DEBUG - Disabling CPController",
                                        kLog + "WARNING WSORVEX0110 Failed to set charge point power to False while "
                                               "disabling controller"));
  EXPECT_THAT(actions(), IsEmpty());
}

// ---------------------------------------------------------------------------------------
// Current limits and set-point

TEST_F(CPControllerTest, CurrentLimits) {
  // One controller serves every case, so the phase counts commanded in earlier cases still apply
  // to later ones.
  make(2100);
  // limit is the local power limit in W, phases is the reported phase count, commanded is an
  // optional phase command, max is the expected current in A, and limit_line says whether the
  // limiting line is logged.
  struct Case {
    const char* what;
    std::optional<double> limit;  // W
    int phases;
    std::optional<int> commanded;
    std::int64_t max;
    bool limit_line;
  };
  // The cases fit 230 W per ampere per phase, truncated, and never above the charge point's 32 A.
  // For example, 4000 / (230 * 3) = 5.8 gives 5 A, and 11040 / 230 = 48 stays at 32 A. The larger
  // of the commanded and reported phase counts is used. The limiting line is logged whenever a
  // limit is set, even when it leaves 32 A.
  const std::vector<Case> cases{
      {"no limit: the charge point's maximum", std::nullopt, 3, std::nullopt, 32, false},
      {"4140 W on 3 phases", 4140, 3, std::nullopt, 6, true},
      {"4000 W on 3 phases, truncated", 4000, 3, std::nullopt, 5, true},
      {"11040 W on 1 phase does not raise the maximum", 11040, 1, std::nullopt, 32, true},
      {"a reported phase count of 0 counts as 1", 2300, 0, std::nullopt, 10, true},
      {"3 phases commanded, 1 reported: the larger count", 4140, 1, 3, 6, true},
      {"1 phase commanded, 3 reported: the larger count", 4140, 3, 1, 6, true},
      {"the command once reported is the count", 4140, 1, 1, 18, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_cp({{"phaseCount", c.phases}});
    cp().lpc_charging_power_limit = c.limit;
    if (c.commanded) ctl().command_phase_count(*c.commanded);
    LogCapture logs;
    EXPECT_EQ(ctl().max_cp_curr(), c.max);
    EXPECT_EQ(logs.contains("Limiting max charge point current to " + std::to_string(c.max) +
                            " A due to local power limit."),
              c.limit_line);
  }
}

// The minimum current comes from the car's minChargingCurrent. On 1 phase, 10 A gives 2300 W and
// the 32 A maximum gives 7360 W. current_power is the charge point's currentPower reading.
TEST_F(CPControllerTest, MinimumCurrentAndPowers) {
  make(2100);
  set_car("minChargingCurrent", 10);
  set_cp({{"phaseCount", 1}, {"currentPower", 2500}});
  EXPECT_EQ(ctl().min_cp_curr(), 10);
  EXPECT_DOUBLE_EQ(ctl().min_power(), 2300.0);
  EXPECT_DOUBLE_EQ(ctl().max_power(), 7360.0);
  EXPECT_DOUBLE_EQ(ctl().current_power(), 2500.0);

  // With no car assigned, the minimum falls back to 6 A and WSORVEX0079 is logged on every read,
  // not once.
  cp().assigned_car = nullptr;
  LogCapture logs;
  EXPECT_EQ(ctl().min_cp_curr(), 6);
  EXPECT_EQ(ctl().min_cp_curr(), 6);
  const std::string warning = kLog + "WARNING WSORVEX0079 Wallbox has no car assigned.";
  EXPECT_THAT(logs.lines(), ElementsAre(warning, warning));  // on every read
}

TEST_F(CPControllerTest, SetPointWrites) {
  make(2100);
  // present is the charge point's current maxChargingCurrent. value is the requested set-point.
  // actions and warnings are what must follow.
  struct Case {
    const char* what;
    int present;
    schedule::Number value;
    std::vector<std::string> actions;
    std::vector<std::string> warnings;
  };
  // A set-point is written only when it differs from the present value by more than 0.99 A. It is
  // rounded half to even, so 6.5 becomes 6, and clamped to the 6 to 32 A range with a warning, so
  // 0 gives 6 and 40.0 gives 32.
  const std::vector<Case> cases{
      {"16.5 on 16: below the precision", 16, 16.5, {}, {}},
      {"14.9 on 16: written rounded", 16, 14.9, {"maxChargingCurrent 15"}, {}},
      {"16.98 on 16: below the precision", 16, 16.98, {}, {}},
      {"6.5 on 10: halfway rounds to even", 10, 6.5, {"maxChargingCurrent 6"}, {}},
      {"0 on 16: the minimum", 16, 0, {"maxChargingCurrent 6"},
       {"WARNING WSORVEX0046 0 A is too small. Using minimum value 6"}},
      {"40.0 on 16: the maximum", 16, 40.0, {"maxChargingCurrent 32"},
       {"WARNING WSORVEX0047 40.0 A is too high. Using maximum value 32"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_cp({{"maxChargingCurrent", c.present}});
    actions();
    LogCapture logs;
    ctl().exec_set_curr_action(c.value);
    EXPECT_EQ(actions(), c.actions);
    std::vector<std::string> warnings;
    for (const auto& line : logs.lines()) {
      // A warning line is stored without the logger prefix, which assumes every captured warning
      // starts with kLog.
      if (line.find(" WARNING ") != std::string::npos) warnings.push_back(line.substr(kLog.size()));
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

// Under a local power limit whose current falls below the 6 A minimum, the controller switches the
// charger off instead of writing an out-of-range current. It resumes once the limit is lifted.
// Both the 0 W limit (0 A) and the 4000 W limit (5 A on 3 phases) trigger the pause.
TEST_F(CPControllerTest, CapBelowMinimumPausesAndResumes) {
  make(0);
  with_session(ChargingState::RUNNING);
  ctl().enable();
  struct Case {
    const char* what;
    double limit;
  };
  for (const auto& c : std::vector<Case>{{"LPC 0 W", 0.0}, {"LPC 4000 W on 3 phases", 4000.0}}) {
    SCOPED_TRACE(c.what);
    // Each case first sets the current to 32 A, and those writes are then dropped.
    ctl().exec_set_curr_action(32);
    actions();
    cp().lpc_charging_power_limit = c.limit;
    LogCapture logs;
    ctl().exec_set_curr_action(16);
    // After update_devices the charger reads off. The second call must not repeat the power write
    // or the WSORVEX0112 warning.
    update_devices();
    ctl().exec_set_curr_action(16);  // still paused: told once, the charger reads off
    // No current outside the charger's range goes out, and it is switched off.
    EXPECT_THAT(actions(), ElementsAre("power false"));
    EXPECT_TRUE(ctl().paused_for_grid_limit());
    const auto lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("WSORVEX0112") != std::string::npos; }),
              1);
    // The limit is lifted: the current first, then the charger on.
    cp().lpc_charging_power_limit = std::nullopt;
    ctl().exec_set_curr_action(16);
    // The current is written before power true, so the charger does not come back on at an old
    // set-point.
    EXPECT_THAT(actions(), ElementsAre("maxChargingCurrent 16", "power true"));
    EXPECT_FALSE(ctl().paused_for_grid_limit());
    // Restores the on reading for the next case.
    set_cp({{"power", true}});
  }
}

// ---------------------------------------------------------------------------------------
// Weekly charging windows

std::string week(const std::string& monday_start, const std::string& monday_end) {
  // Builds the seven-day chargingSchedule JSON text. Every day is "00:00" to "00:00", which means
  // no window, except Monday, which gets the given start and end.
  Json days = Json::array();
  for (const char* d : {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"}) {
    Json e{{"day", d}, {"startTime", "00:00"}, {"endTime", "00:00"}};
    if (std::string(d) == "monday") {
      e["startTime"] = monday_start;
      e["endTime"] = monday_end;
    }
    days.push_back(e);
  }
  return days.dump();
}

TEST_F(CPControllerTest, ScheduleWindowsOnAMonday) {
  // Mode 5 is SCHEDULED.
  make(5);
  struct Case {
    const char* what;
    std::string schedule;
    int hour, minute, second;
    bool inside;
    // An empty log means no warning at all may be logged for that case.
    std::string log;  // a line the test must log, "" for none at warning level
  };
  const std::string monday = week("08:00", "12:00");
  // The window includes its start and excludes its end. Hours and minutes of one digit parse. A
  // start not before the end is refused, and so is a window across midnight. 24:00 is no valid
  // time. Entries are matched by their day text, not their position: "Monday" last in the array
  // still opens a window, while "mon" matches nothing. Entries whose day is not text are skipped
  // with a warning. A schedule that is not a 7-entry array, or is empty, gives no window.
  const std::vector<Case> cases{
      {"start is inside", monday, 8, 0, 0, true, ""},
      {"just before the end", monday, 11, 59, 59, true, ""},
      {"the end is outside", monday, 12, 0, 0, false, ""},
      {"just before the start", monday, 7, 59, 59, false, ""},
      {"one-digit hour", week("8:0", "9:5"), 9, 4, 0, true, ""},
      {"0:00 to 0:00 is no empty window", week("0:00", "0:00"), 10, 0, 0, false,
       "WARNING WSORVEX0084 Invalid schedule entry for monday: startTime (0:00) must be before endTime (0:00). "
       "Midnight-crossing windows are not supported."},
      {"midnight crossing", week("22:00", "06:00"), 23, 0, 0, false,
       "WARNING WSORVEX0084 Invalid schedule entry for monday: startTime (22:00) must be before endTime (06:00). "
       "Midnight-crossing windows are not supported."},
      {"24:00 is no time", week("20:00", "24:00"), 21, 0, 0, false,
       "WARNING WSORVEX0083 Invalid time format in schedule entry for monday: startTime=20:00, endTime=24:00"},
      {"capitalised day", R"([1,2,3,4,5,6,{"day": "Monday", "startTime": "08:00", "endTime": "12:00"}])", 9, 0, 0,
       true, "WARNING WSORVEX0085 Skipping chargingSchedule entry without a text \"day\": 1"},
      {"mon is no day", R"([{"day": "mon", "startTime": "08:00", "endTime": "12:00"},{},{},{},{},{},{"day": 7}])",
       9, 0, 0, false, "WARNING WSORVEX0085 Skipping chargingSchedule entry without a text \"day\": {}"},
      {"a number as time", R"([{"day": "monday", "startTime": 800, "endTime": "12:00"},{},{},{},{},{},{}])", 9, 0,
       0, false, "WARNING WSORVEX0083 Invalid time format in schedule entry for monday: startTime=800, endTime=12:00"},
      {"6 entries", R"([{},{},{},{},{},{}])", 9, 0, 0, false,
       "WARNING WSORVEX0081 Invalid chargingSchedule: must be a JSON array with 7 entries."},
      {"an object", R"({"monday": 1})", 9, 0, 0, false,
       "WARNING WSORVEX0081 Invalid chargingSchedule: must be a JSON array with 7 entries."},
      {"empty", "", 9, 0, 0, false, "WARNING WSORVEX0080 No chargingSchedule found in charging config."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ctl().charging_config.chargingSchedule = c.schedule;
    // Each case sets the clock to its time on 2026-12-14.
    clock.set_time(DateTime::make(2026, 12, 14, c.hour, c.minute, c.second).timestamp());  // a Monday
    LogCapture logs;
    EXPECT_EQ(ctl()._is_in_schedule_window(), c.inside);
    std::vector<std::string> warnings;
    for (const auto& line : logs.lines()) {
      if (line.find(" WARNING ") != std::string::npos) warnings.push_back(line.substr(kLog.size()));
    }
    if (c.log.empty()) {
      EXPECT_THAT(warnings, IsEmpty());
    } else {
      EXPECT_THAT(warnings, Contains(c.log));
    }
  }
  // Other days' faulty entries are not looked at; "00:00" to "00:00" is a day without a window.
  ctl().charging_config.chargingSchedule = week("08:00", "12:00");
  clock.set_time(DateTime::make(2026, 12, 15, 9, 0).timestamp());  // Tuesday
  LogCapture logs;
  EXPECT_FALSE(ctl()._is_in_schedule_window());
  EXPECT_THAT(logs.lines(), ElementsAre(kLog + "DEBUG - No charging window configured for tuesday "
                                               "(startTime=00:00, endTime=00:00)"));
}

TEST_F(CPControllerTest, ScheduleWindowOnADaylightSavingDay) {
  // The windows are read in local time, so a 03:00 to 04:00 window on the switch day covers one
  // real hour that starts right at the jump.
  make(5);
  // Sunday 2026-03-29 in Europe/Berlin: the clock jumps from 02:00 to 03:00.
  Json days = Json::array();
  for (const char* d : {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday"}) {
    days.push_back(Json{{"day", d}, {"startTime", "00:00"}, {"endTime", "00:00"}});
  }
  days.push_back(Json{{"day", "sunday"}, {"startTime", "03:00"}, {"endTime", "04:00"}});
  ctl().charging_config.chargingSchedule = days.dump();
  // 01:59:59 local plus one second is the first instant shown as 03:00, because 02:00 to 03:00
  // does not exist that day.
  const double jump = DateTime::make(2026, 3, 29, 1, 59, 59).timestamp() + 1;  // 03:00 local
  struct Case {
    double t;
    bool inside;
  };
  // One second before the jump is outside. The jump and 3599 s after it are inside. 3600 s after
  // it is 04:00 and outside.
  for (const auto& c : std::vector<Case>{{jump - 1, false}, {jump, true}, {jump + 3599, true}, {jump + 3600, false}}) {
    SCOPED_TRACE(c.t - jump);
    clock.set_time(c.t);
    EXPECT_EQ(ctl()._is_in_schedule_window(), c.inside);
  }
}

TEST_F(CPControllerTest, ScheduledCurrentAndPlugInHandler) {
  make(5);
  ctl().charging_config.chargingSchedule = week("08:00", "12:00");
  clock.set_time(DateTime::make(2026, 12, 14, 9, 0).timestamp());
  // Inside the window the scheduled current is the charge point's 32 A maximum. Outside it is 0.
  EXPECT_EQ(ctl()._handle_scheduled_mode_vals().value, 32);
  clock.set_time(DateTime::make(2026, 12, 14, 13, 0).timestamp());
  EXPECT_EQ(ctl()._handle_scheduled_mode_vals().value, 0);

  // req_energy is the schedule context's demand after the handler ran. session_kept matters only
  // for cases that had a session.
  struct Case {
    const char* what;
    bool enabled;
    bool plugged;
    std::optional<ChargingState> session;
    double req_energy;     // afterwards
    bool session_kept;
  };
  // Only a disabled controller with the car plugged in gets a demand of 1. A RUNNING session is
  // dropped, a PENDING one stays, and a SUCCESS session blocks the demand. An unplugged car or an
  // enabled controller changes nothing.
  const std::vector<Case> cases{
      {"plugged, disabled, no session: demand", false, true, std::nullopt, 1, false},
      {"a RUNNING session is dropped", false, true, ChargingState::RUNNING, 1, false},
      {"a PENDING session stays", false, true, ChargingState::PENDING, 1, true},
      {"a SUCCESS session: nothing", false, true, ChargingState::SUCCESS, 0, true},
      {"unplugged: nothing", false, false, ChargingState::RUNNING, 0, true},
      {"enabled: nothing", true, true, ChargingState::RUNNING, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_cp({{"pluggedIn", c.plugged}});
    // A fresh schedule each case, then the session and demand are reset, so that the cases do not
    // carry over.
    ctl().set_schedule(schedule(5.0));
    ctl().charging_session.reset();
    if (c.session) {
      ctl()._create_charging_session();
      ctl().charging_session->state = *c.session;
    }
    ctl().enabled = c.enabled;
    ctl().schedule->context->req_energy = 0;
    ctl()._handle_scheduled_mode();
    EXPECT_EQ(ctl().schedule->context->req_energy, c.req_energy);
    EXPECT_EQ(ctl().charging_session != nullptr, c.session_kept && c.session.has_value());
  }
}

// ---------------------------------------------------------------------------------------
// Session lifecycle

TEST_F(CPControllerTest, SessionCreation) {
  struct Case {
    int mode;
    double target_energy;
  };
  // Only PV_OPTIMIZED (1000) sets a finite target: 24.0 plus the schedule's 10 times 0.9, which is
  // 33. The other modes charge without an energy target.
  for (const auto& c : std::vector<Case>{{1000, 24.0 + 10 * 0.9},
                                         {0, std::numeric_limits<double>::infinity()},
                                         {2100, std::numeric_limits<double>::infinity()}}) {
    SCOPED_TRACE(c.mode);
    remake(c.mode);
    ctl().set_schedule(schedule(10.0));
    LogCapture logs;
    ctl()._create_charging_session();
    auto* first = ctl().charging_session.get();
    // A second call while a session exists keeps the same object.
    ctl()._create_charging_session();  // one exists: nothing
    EXPECT_EQ(ctl().charging_session.get(), first);
    EXPECT_EQ(first->uuid, "plan-1");
    EXPECT_EQ(first->target_time, "07:00:00");
    EXPECT_DOUBLE_EQ(first->target_battery_energy, c.target_energy);
    EXPECT_EQ(first->state, ChargingState::INITIALIZED);
    EXPECT_THAT(logs.lines(), ElementsAre(kLog + "INFO - Creating charging session..."));
  }
}

TEST_F(CPControllerTest, StartOfCharging) {
  struct Case {
    const char* what;
    int mode;
    int desired_phases;
    bool phase_switching;
    double current;
    ChargingState before, after;
    std::vector<std::string> actions;
    bool enabled;
  };
  // A current within 1e-6 A of zero puts the session in PENDING and switches off the charger,
  // which reads on. A positive current starts RUNNING and enables the controller. The phase
  // request is the configured count when it is nonzero. Otherwise it is 3 in NO_OPTIMIZATION and 1
  // in SIMPLE_PV_EXCESS. No phase request is written for a charger without phase switching. A
  // negative current changes nothing.
  const std::vector<Case> cases{
      {"a current within 1e-6 A of 0: PENDING, the charger that reads on goes off", 0, 0, true, 0.0000005,
       ChargingState::INITIALIZED, ChargingState::PENDING, {"power false"}, false},
      {"PENDING and no current: stays PENDING", 0, 0, true, 0.0, ChargingState::PENDING, ChargingState::PENDING,
       {"power false"}, false},
      {"NO_OPTIMIZATION starts on the charger's most phases", 0, 0, true, 6, ChargingState::INITIALIZED,
       ChargingState::RUNNING, {"desiredPhaseCount 3", "power true"}, true},
      {"SIMPLE_PV_EXCESS, automatic: 1 phase", 3100, 0, true, 6, ChargingState::PENDING, ChargingState::RUNNING,
       {"desiredPhaseCount 1", "power true"}, true},
      {"SIMPLE_PV_EXCESS, fixed 3", 3100, 3, true, 6, ChargingState::PENDING, ChargingState::RUNNING,
       {"desiredPhaseCount 3", "power true"}, true},
      {"PV_EXCESS, fixed 1: the fixed count in every mode", 2100, 1, true, 6, ChargingState::INITIALIZED,
       ChargingState::RUNNING, {"desiredPhaseCount 1", "power true"}, true},
      {"a charger without phase switching gets no phase request", 2100, 0, false, 6, ChargingState::INITIALIZED,
       ChargingState::RUNNING, {"power true"}, true},
      {"a negative current changes nothing", 0, 0, true, -1, ChargingState::INITIALIZED, ChargingState::INITIALIZED,
       {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    remake(c.mode);
    ctl().charging_config.desiredPhaseCount = c.desired_phases;
    // An interface list that, as the case expects, leaves out phase switching.
    if (!c.phase_switching) cp().interfaces = {"evcharger", "smartmeterconsumer"};
    with_session(c.before);
    actions();
    LogCapture logs;
    ctl()._handle_start_of_charging_session(c.current);
    EXPECT_EQ(ctl().charging_session->state, c.after);
    EXPECT_EQ(actions(), c.actions);
    EXPECT_EQ(ctl().enabled, c.enabled);
    if (c.enabled) {
      EXPECT_TRUE(ctl().charging_session->started.has_value());
      EXPECT_THAT(logs.lines(), Contains(kLog + "INFO - Charging started. Enabling controller"));
    }
  }
}

// Each case starts from conditions that would start charging (plugged in, disabled, demand 1,
// INITIALIZED) and breaks one of them. Any one broken condition means no write.
TEST_F(CPControllerTest, StartOfChargingNeedsItsConditions) {
  make(0);
  with_session();
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases{
      {"enabled", [&] { ctl().enabled = true; }},
      {"unplugged", [&] { set_cp({{"pluggedIn", false}}); }},
      {"no demand", [&] { ctl().schedule->context->req_energy = 0; }},
      {"a RUNNING session", [&] { ctl().charging_session->state = ChargingState::RUNNING; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_cp({{"pluggedIn", true}});
    ctl().enabled = false;
    ctl().schedule->context->req_energy = 1;
    ctl().charging_session->state = ChargingState::INITIALIZED;
    c.change();
    actions();
    ctl()._handle_start_of_charging_session(6);
    EXPECT_THAT(actions(), IsEmpty());
  }
}

TEST_F(CPControllerTest, StartUnderAGridLimit) {
  make(0);
  with_session();
  // 4140 W on 3 phases caps at 6 A: the set-point of 16 A is lowered before the charger goes on.
  cp().lpc_charging_power_limit = 4140.0;
  ctl()._handle_start_of_charging_session(16);
  EXPECT_THAT(actions(), ElementsAre("desiredPhaseCount 3", "maxChargingCurrent 6", "power true"));
  EXPECT_TRUE(ctl().enabled);

  // A cap below the minimum: started and enabled, but the charger stays off until the cap allows it.
  remake(0);
  with_session();
  // The charger reads off here, yet power false is still written when the start finds the cap
  // below the minimum.
  set_cp({{"power", false}});
  cp().lpc_charging_power_limit = 4000.0;
  actions();
  ctl()._handle_start_of_charging_session(16);
  EXPECT_THAT(actions(), ElementsAre("desiredPhaseCount 3", "power false"));
  EXPECT_TRUE(ctl().enabled);
  EXPECT_TRUE(ctl().paused_for_grid_limit());
  // 4140 W allows exactly the 6 A minimum, so the next set-point write resumes: current first,
  // then power.
  cp().lpc_charging_power_limit = 4140.0;
  ctl().exec_set_curr_action(16);
  EXPECT_THAT(actions(), ElementsAre("maxChargingCurrent 6", "power true"));
}

// At exactly 0 A the session ends, the controller is disabled and the charger switched off, with
// the target-missed warning. The state depends on the mode. A first option digit of 2, or
// SCHEDULED, gives PENDING. Other PV excess and DYN_PRICING modes give SUCCESS without a finish
// time. NO_OPTIMIZATION and PV_OPTIMIZED give INTERRUPTED with a finish time.
TEST_F(CPControllerTest, EndOfChargingAtZeroCurrent) {
  struct Case {
    int mode;
    ChargingState after;
    bool finished;
  };
  const std::vector<Case> cases{
      {2000, ChargingState::SUCCESS, false},     {2100, ChargingState::SUCCESS, false},
      {2200, ChargingState::PENDING, false},     {3000, ChargingState::SUCCESS, false},
      {3200, ChargingState::PENDING, false},     {4100, ChargingState::SUCCESS, false},
      {4200, ChargingState::PENDING, false},     {5000, ChargingState::PENDING, false},
      {5200, ChargingState::PENDING, false},     {0, ChargingState::INTERRUPTED, true},
      {1000, ChargingState::INTERRUPTED, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    remake(c.mode);
    with_session(ChargingState::RUNNING);
    ctl().enable();
    ctl()._handle_end_of_charging_session(0.1);  // only exactly 0 ends
    EXPECT_TRUE(ctl().enabled);
    actions();
    LogCapture logs;
    ctl()._handle_end_of_charging_session(0.0);
    EXPECT_FALSE(ctl().enabled);
    EXPECT_EQ(ctl().charging_session->state, c.after);
    EXPECT_EQ(ctl().charging_session->finished.has_value(), c.finished);
    EXPECT_THAT(logs.lines(), Contains(kLog + "WARNING WSORVEX0044 Schedule finished. But target not reached."));
    EXPECT_THAT(actions(), ElementsAre("power false"));
  }
  // Target reached: SUCCESS, finished.
  remake(2100);
  with_session(ChargingState::RUNNING);
  ctl().enable();
  // With the initial energy at 60, the target counts as reached, so the session is SUCCESS and
  // finished.
  ctl().charging_session->initial_battery_energy = 60.0;
  ctl()._handle_end_of_charging_session(0.0);
  EXPECT_EQ(ctl().charging_session->state, ChargingState::SUCCESS);
  EXPECT_TRUE(ctl().charging_session->finished.has_value());
}

TEST_F(CPControllerTest, CarFullAfterTwoMinutesWithoutCharging) {
  make(0);
  with_session(ChargingState::RUNNING);
  ctl().enable();
  set_cp({{"charging", false}});
  // The first pass without charging only records the start time.
  ctl()._handle_car_full();  // the timer starts
  clock.advance(0.5);
  LogCapture logs;
  ctl()._handle_car_full();
  EXPECT_THAT(logs.lines(), ElementsAre(kLog + "DEBUG - Car is not charging but plugged in. Waiting 119.5 seconds "
                                               "to change to SUCCESS."));
  // One pass with charging restarts the two minutes.
  clock.advance(100);
  set_cp({{"charging", true}});
  // A pass that reads charging clears the wait, so the pass after it starts the 120 s again from
  // its own time.
  ctl()._handle_car_full();
  set_cp({{"charging", false}});
  ctl()._handle_car_full();
  // 119 s after the restart is still short of 120 s. One more second reaches it, and the session
  // becomes SUCCESS.
  clock.advance(119);
  ctl()._handle_car_full();
  EXPECT_EQ(ctl().charging_session->state, ChargingState::RUNNING);
  clock.advance(1);
  actions();
  ctl()._handle_car_full();
  EXPECT_EQ(ctl().charging_session->state, ChargingState::SUCCESS);
  EXPECT_FALSE(ctl().enabled);
  // A full car is recorded as 60 initial energy and battery level 100 in the synced record.
  EXPECT_DOUBLE_EQ(ctl().charging_session->initial_battery_energy, 60.0);
  EXPECT_EQ(ctl().charging_session->sync_dict()["batteryLevel"], 100);
  EXPECT_THAT(actions(), ElementsAre("power false"));
}

TEST_F(CPControllerTest, CarFullTimerRunsOnlyWhereItApplies) {
  struct Case {
    const char* what;
    int mode;
    double limit;  // W, the local power limit
  };
  // 1e9 W is a limit that never binds. A 0 W limit pauses the charger for the grid limit. Three
  // passes 100 s apart, 300 s in all, would pass the 120 s wait, yet none of these cases starts
  // the timer.
  for (const auto& c : std::vector<Case>{{"PV_EXCESS", 2100, 1e9}, {"PV_OPTIMIZED", 1000, 1e9},
                                         {"paused for the grid limit", 0, 0.0}}) {
    SCOPED_TRACE(c.what);
    remake(c.mode);
    with_session(ChargingState::RUNNING);
    ctl().enable();
    set_cp({{"charging", false}});
    cp().lpc_charging_power_limit = c.limit;
    ctl().exec_set_curr_action(16);
    for (int i = 0; i < 3; ++i) {
      ctl()._handle_car_full();
      clock.advance(100);
    }
    EXPECT_EQ(ctl().charging_session->state, ChargingState::RUNNING);
    EXPECT_FALSE(ctl()._start_time_stop_charging.has_value());
  }
}

// In PV_EXCESS an unplug while enabled ends the session as INTERRUPTED with WSORVEX0045. The
// charger reads off, but it is not switched back on.
TEST_F(CPControllerTest, UnplugWhileEnabledInPvExcessMissingTheTarget) {
  make(2100);
  with_session(ChargingState::RUNNING);
  ctl().enable();
  set_cp({{"pluggedIn", false}, {"power", false}});
  actions();
  LogCapture logs;
  ctl()._handle_car_unplugged();
  EXPECT_THAT(logs.lines(), Contains(kLog + "WARNING WSORVEX0045 Schedule finished. But target not reached."));
  EXPECT_EQ(ctl().charging_session->state, ChargingState::INTERRUPTED);
  EXPECT_THAT(actions(), ElementsAre("power false"));  // no re-enable in this mode
}

// In NO_OPTIMIZATION the first unplugged pass interrupts the session and switches off. A later
// pass that reads the charger off writes 32 A and power true, so the next plug-in can start
// charging.
TEST_F(CPControllerTest, UnplugReenablesTheCharger) {
  make(0);
  with_session(ChargingState::RUNNING);
  ctl().enable();
  set_cp({{"pluggedIn", false}});
  ctl()._handle_car_unplugged();
  EXPECT_EQ(ctl().charging_session->state, ChargingState::INTERRUPTED);
  EXPECT_THAT(actions(), ElementsAre("power false"));
  // The next pass reads the charger off: on again at the maximum for the next plug-in.
  set_cp({{"power", false}});
  LogCapture logs;
  ctl()._handle_car_unplugged();
  EXPECT_THAT(actions(), ElementsAre("maxChargingCurrent 32", "power true"));
  EXPECT_THAT(logs.lines(), Contains(kLog + "INFO - Re-enabling charger to allow automatic start of charging when "
                                            "car is plugged in again"));
  set_cp({{"power", true}});
  // Once the charger reads on, unplugged passes write nothing.
  ctl()._handle_car_unplugged();
  EXPECT_THAT(actions(), IsEmpty());

  // Not while the grid operator's cap is below the minimum.
  set_cp({{"power", false}});
  // A 0 W local power limit is below the minimum current, so no re-enable is written.
  cp().lpc_charging_power_limit = 0.0;
  ctl()._handle_car_unplugged();
  EXPECT_THAT(actions(), IsEmpty());

  // A disabled controller with a PENDING session: only the debug line.
  cp().lpc_charging_power_limit = std::nullopt;
  ctl().charging_session->state = ChargingState::PENDING;
  logs.clear();
  ctl()._handle_car_unplugged();
  EXPECT_THAT(actions(), IsEmpty());
  EXPECT_THAT(logs.lines(), ElementsAre(kLog + "DEBUG - Car is unplugged..."));
}

// ---------------------------------------------------------------------------------------
// The hub's look-up

TEST_F(CPControllerTest, HubFindsTheController) {
  // Every hub log line here comes from the ems logger at INFO.
  const std::string ems_log = "sorvex.ems INFO - ";
  LogCapture logs;
  EXPECT_EQ(ems().get_cp_controller(), nullptr);
  EXPECT_THAT(logs.lines(), ElementsAre(ems_log + "No CPController found for the charge point. Returning None."));

  // With a controller present the lookup finds it and logs nothing.
  auto& c = make(2100);
  logs.clear();
  EXPECT_EQ(ems().get_cp_controller(), &c);
  EXPECT_THAT(logs.lines(), IsEmpty());

  // A charging configuration that names no registered charge point.
  Json section = *household().section("chargingConfigurations");
  // The same id wrapped in braces does not match the registered charge point, so the lookup finds
  // no device.
  section[0]["evChargerThingId"] = "{" + ids().charge_point + "}";
  household().set_section("chargingConfigurations", section);
  ems().veltrano_config().update_charging_config();
  logs.clear();
  EXPECT_EQ(ems().get_cp_controller(), nullptr);
  EXPECT_THAT(logs.lines(), ElementsAre(ems_log + "No ChargePoint device found. Please add a ChargePoint device and "
                                                  "set its thing ID in the charging config to use the charging use "
                                                  "case."));
}

// ---------------------------------------------------------------------------------------
// A charge from plug-in to unplug in NO_OPTIMIZATION, pass by pass through the
// controller's own update, with the session record copied to nymea after every pass.

class CPControllerTimeline : public CPControllerTest {
 protected:
  // One pass as the hub runs it: the controller's own `update()`, then the session record
  // copied to nymea; `dt` s to the next.
  void pass(double dt = 0.5) {
    // Device readings are refreshed before the controller's update, and the clock moves only after
    // the record is written, so each pass sees the time of the previous advance.
    update_devices();
    ctl().update();
    if (ctl().charging_session) {
      // The record is copied only while a session exists, so a pass without a session writes none.
      // session_handler must be set before the first pass.
      session_handler->set_data(ctl().charging_session->sync_dict());
      session_handler->write_charging_session();
    }
    clock.advance(dt);
  }
  // The state of every chargingSessionConfiguration write in order, with consecutive repeats
  // merged, so that each state counts once per run.
  std::vector<int> written_states() {
    std::vector<int> out;
    for (const auto& w : household().writes()) {
      if (w.key != "chargingSessionConfiguration") continue;
      const int s = w.value.at("state").get<int>();
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }
  // The newest chargingSessionConfiguration write, or a null JSON value if there is none.
  Json last_record() {
    const auto writes = household().writes();
    for (auto it = writes.rbegin(); it != writes.rend(); ++it) {
      if (it->key == "chargingSessionConfiguration") return it->value;
    }
    return Json();
  }

  std::unique_ptr<ChargingSessionConfigHandler> session_handler;
};

TEST_F(CPControllerTimeline, NoOptimizationFromPlugInToUnplug) {
  session_handler = std::make_unique<ChargingSessionConfigHandler>(ems().nycli());
  set_cp({{"power", false}, {"pluggedIn", true}, {"charging", false}});
  make(0);
  ctl().set_schedule(schedule(1.0));
  actions();

  // Plugged in, 32 A wanted: the session starts on 3 phases, the charger goes on, 32 A.
  pass();
  // Read on the first pass from the charging configuration.
  EXPECT_EQ(ctl().duration_min_after_turn_on, 300);  // the configuration's durationMinAfterTurnOn
  EXPECT_EQ(ctl().charging_session->state, ChargingState::RUNNING);
  EXPECT_TRUE(ctl().enabled);
  // On this path the current goes out after power true, unlike the start under a limit, where the
  // current precedes it.
  EXPECT_THAT(actions(), ElementsAre("desiredPhaseCount 3", "power true", "maxChargingCurrent 32"));

  // The car charges: 12 kWh metered, 10.8 kWh in the car: 58 % is written to the car.
  set_cp({{"charging", true}, {"totalEnergyConsumed", 1532.3}});
  pass();
  EXPECT_THAT(actions(), ElementsAre("car batteryLevel 58"));
  EXPECT_EQ(last_record()["batteryLevel"], 58);

  // The car stops drawing: after 120 s of passes (10 s apart here) it is full, the charger goes off.
  set_cp({{"charging", false}});
  // The first pass without charging starts the wait. The twelfth pass runs 110 s later, so the
  // session is still RUNNING. The next pass, at 120 s, ends it.
  for (int i = 0; i < 12; ++i) pass(10);
  EXPECT_EQ(ctl().charging_session->state, ChargingState::RUNNING);
  pass();
  EXPECT_EQ(ctl().charging_session->state, ChargingState::SUCCESS);
  EXPECT_FALSE(ctl().enabled);
  // One more pass, and the last copied record holds battery level 100.
  pass();
  EXPECT_EQ(last_record()["batteryLevel"], 100);
  EXPECT_THAT(actions(), Contains("power false"));

  // Unplugged: the completed session is forgotten; the next pass creates a new one and
  // switches the charger on for the next car.
  set_cp({{"pluggedIn", false}, {"power", false}});
  // The completed session is dropped on the unplugged pass. A new session is created only on the
  // pass after.
  pass();
  EXPECT_EQ(ctl().charging_session, nullptr);
  actions();
  pass();
  ASSERT_NE(ctl().charging_session, nullptr);
  EXPECT_EQ(ctl().charging_session->state, ChargingState::INITIALIZED);
  EXPECT_THAT(actions(), ElementsAre("maxChargingCurrent 32", "power true"));
  // The records went through the running, success and new session's initialized states in that
  // order.
  EXPECT_EQ(written_states(), (std::vector<int>{2, 3, 1}));
}

}  // namespace
}  // namespace sorvex::controllers
