// The charge point in the PV-surplus distribution: the phase decision, the hardware phase
// switch and the overrides of the controller contract.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "cp_controller_fixture.h"
#include "sorvex/controllers/charge_point_controller.h"
#include "support/log_capture.h"

namespace sorvex::controllers {
namespace {

using sorvex::testing::LogCapture;
using testing::CPControllerTest;
using testing::kLog;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// prepare may be called many times in one test; it rewrites only option 0 and the configured phase
// count, so every other field of the controller keeps whatever an earlier step or case left in it.
class CPSurplusTest : public CPControllerTest {
 protected:
  // The controller in PV_EXCESS with option 0 `option`, phases `desired` (0 automatic).
  CPController& prepare(int option, int desired) {
    // Made with code 2100 on the first call only, so a loop over cases reuses one controller; the
    // phase-switch tests call remake to get a fresh one instead.
    if (controller_ == nullptr) make(2100);
    ctl().opti_options[0] = option;
    ctl().charging_config.desiredPhaseCount = desired;
    return ctl();
  }
  // Sets only the charge point's reported currentPower, which the controller takes as the
  // charger's present draw.
  void draw(double watts) { set_cp({{"currentPower", watts}}); }
};

// ---------------------------------------------------------------------------------------
// Phase decision at a minimum current of 6 A: P(1) = 1380 W, P(3) = 4140 W.

TEST_F(CPSurplusTest, PhaseDecisions) {
  // Each row feeds mean and now to handle_shiftable_power_request; the bands lie 10 % around the
  // phase powers: 1380 × 1.1 = 1518 and 1380 × 0.9 = 1242 for one phase, 4140 × 1.1 = 4554 and
  // 4140 × 0.9 = 3726 for three.
  struct Case {
    const char* what;
    int desired;  // configured phase count, 0 automatic
    int option;   // option 0: 0 minimum current, 1 pause
    int present;  // surplus phase count before
    double draw;  // charger's present power, W
    double mean, now;
    int expect_count;
    // The returned change is the new target minus the present draw, and 0 when the count stays; 3
    // phases at a draw of 4140 W falling to 1 give 1380 − 4140 = −2760 W.
    double expect_result;
  };
  const std::vector<Case> cases{
      {"auto: both above 1518, not both above 4554 -> 1", 0, 1, 0, 0, 5000, 4000, 1, 1380},
      {"auto: both above 4554 -> straight to 3", 0, 1, 0, 0, 5000, 4700, 3, 4140},
      {"auto: 1500/1600 is not both above 1518", 0, 1, 0, 0, 1500, 1600, 0, 0},
      {"auto: the band is not crossed at 1518", 0, 1, 0, 0, 1518, 2000, 0, 0},
      {"auto: from 3 down only via 1", 0, 1, 3, 4140, 500, 500, 1, 1380 - 4140},
      {"auto: 3 stays while not both below 3726", 0, 1, 3, 4140, 3800, 3700, 3, 0},
      {"auto: 1 -> 0 below 1242", 0, 1, 1, 1500, 1200, 1200, 0, -1500},
      {"auto: 1 -> 3 above 4554", 0, 1, 1, 1500, 4600, 4600, 3, 4140 - 1500},
      {"auto, minimum current: from 0 at least 1", 0, 0, 0, 0, 1500, 1600, 1, 1380},
      {"auto, minimum current: from 0 straight to 3", 0, 0, 0, 0, 5000, 4700, 3, 4140},
      {"auto, minimum current: floor 1", 0, 0, 1, 1500, 1200, 1200, 1, 0},
      {"fixed 3: both above 4554 -> 3", 3, 1, 0, 0, 5000, 4600, 3, 4140},
      {"fixed 3: 4500 is not above 4554", 3, 1, 0, 0, 5000, 4500, 0, 0},
      {"fixed 3: both below 3726 -> 0", 3, 1, 3, 4140, 3700, 3700, 0, -4140},
      {"fixed 3 after fixed 1: stays at 1 above 3726", 3, 1, 1, 1380, 4000, 4000, 1, 0},
      {"fixed 3 after fixed 1: 0 below 3726", 3, 1, 1, 1380, 3700, 3700, 0, -1380},
      {"fixed 3, minimum current: 3 at once", 3, 0, 0, 0, 0, 0, 3, 4140},
      {"fixed 3, minimum current: never 0", 3, 0, 3, 4140, 0, 0, 3, 0},
      {"fixed 1: both above 1518 -> 1", 1, 1, 0, 0, 1600, 1600, 1, 1380},
      {"fixed 1: 1300 is not below 1242", 1, 1, 1, 1380, 1300, 1200, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& ctl = prepare(c.option, c.desired);
    draw(c.draw);
    // Written straight onto the charge point, since the decision starts from the count held there.
    cp().surplus_desired_phase_count = c.present;
    // A marker value: it is rewritten to 1380 W per phase only when the count changes, so reading
    // 777 afterwards proves nothing was switched.
    ctl.power_device_surplus = 777;
    // Cleared so that a stamp left by the previous case cannot hold the count under a minimum on
    // time.
    ctl.last_switch_time.reset();
    EXPECT_DOUBLE_EQ(ctl.handle_shiftable_power_request(c.mean, c.now), c.expect_result);
    EXPECT_EQ(cp().surplus_desired_phase_count, c.expect_count);
    // On a change the target becomes 1380 W per chosen phase (3 phases give 4140 W) and the switch
    // time is the monotonic clock's present value.
    if (c.expect_count != c.present) {
      EXPECT_DOUBLE_EQ(ctl.power_device_surplus, 1380.0 * c.expect_count);
      EXPECT_EQ(ctl.last_switch_time, clock.monotonic());
    } else {
      EXPECT_DOUBLE_EQ(ctl.power_device_surplus, 777);
      EXPECT_EQ(ctl.last_switch_time, std::nullopt);
    }
  }
}

TEST_F(CPSurplusTest, SwitchPhaseLogsAndStampsTheMonotonicClock) {
  auto& ctl = prepare(1, 0);
  draw(0);
  // Moves only the wall clock back an hour; the stamp below is still compared with the monotonic
  // clock.
  clock.step_wall(-3600);  // a wall-clock step must not move the minimum on time
  LogCapture logs;
  EXPECT_DOUBLE_EQ(ctl.handle_shiftable_power_request(5000, 4000), 1380);
  // The mean surplus appears in the message with one decimal, while the switch-off message further
  // down prints 0 W without one.
  EXPECT_THAT(logs.lines(), Contains(kLog + "INFO - Switched to 1 phases due to surplus power of 5000.0 W."));
  EXPECT_EQ(ctl.last_switch_time, clock.monotonic());
}

TEST_F(CPSurplusTest, MinimumOnTimeHoldsThePhaseCount) {
  auto& ctl = prepare(1, 0);
  ctl.duration_min_after_turn_on = 300;
  draw(1500);
  // The draw of 1500 W lies above the new 1-phase target, so the returned change is 1380 − 1500 =
  // −120 W.
  EXPECT_DOUBLE_EQ(ctl.handle_shiftable_power_request(5000, 4000), 1380 - 1500);
  EXPECT_EQ(cp().surplus_desired_phase_count, 1);

  // Within the minimum on time neither up nor down, and no switch-off on request.
  clock.advance(100);
  // At 100 s of a 300 s minimum on time, a surplus large enough for 3 phases and one of 0 W both
  // leave the count alone.
  EXPECT_DOUBLE_EQ(ctl.handle_shiftable_power_request(6000, 6000), 0.0);
  EXPECT_DOUBLE_EQ(ctl.handle_shiftable_power_request(0, 0), 0.0);
  EXPECT_FALSE(ctl.request_switch_off());
  EXPECT_EQ(cp().surplus_desired_phase_count, 1);

  // Over -> a switch-off request goes through: 0 phases, target 0, the time stamped.
  clock.advance(201);
  LogCapture logs;
  EXPECT_TRUE(ctl.request_switch_off());
  EXPECT_EQ(cp().surplus_desired_phase_count, 0);
  EXPECT_DOUBLE_EQ(ctl.power_device_surplus, 0);
  EXPECT_EQ(ctl.last_switch_time, clock.monotonic());
  EXPECT_THAT(logs.lines(), Contains(kLog + "INFO - Switched to 0 phases due to surplus power of 0 W."));
}

// Unplugging clears count and target even inside the minimum on time, yet leaves last_switch_time
// and the log untouched.
TEST_F(CPSurplusTest, UnpluggedCarDropsThePhaseCountSilently) {
  auto& ctl = prepare(1, 0);
  ctl.duration_min_after_turn_on = 300;
  cp().surplus_desired_phase_count = 3;
  ctl.power_device_surplus = 5000;
  ctl.last_switch_time = clock.monotonic();
  const auto stamp = ctl.last_switch_time;
  set_cp({{"pluggedIn", false}});
  LogCapture logs;
  EXPECT_EQ(ctl.handle_shiftable_power_request(9000, 9000), 0.0);
  EXPECT_EQ(cp().surplus_desired_phase_count, 0);
  EXPECT_EQ(ctl.power_device_surplus, 0.0);
  EXPECT_EQ(ctl.last_switch_time, stamp);
  EXPECT_THAT(logs.lines(), IsEmpty());
}

// ---------------------------------------------------------------------------------------
// The contract's overrides

TEST_F(CPSurplusTest, FaultStateDropsTheTargetAndKeepsThePhases) {
  auto& ctl = prepare(1, 0);
  cp().surplus_desired_phase_count = 3;
  ctl.power_device_surplus = 5000;
  LogCapture logs;
  // Only the target is dropped; the phase count stays and exactly one error line is logged.
  ctl.set_device_pv_surplus_fault_state();
  EXPECT_EQ(ctl.power_device_surplus, 0.0);
  EXPECT_EQ(cp().surplus_desired_phase_count, 3);
  EXPECT_THAT(logs.lines(), ElementsAre(kLog + "ERROR ESORVEX0097 NTP is not connected. Setting charge point pv "
                                               "surplus power to 0 W to avoid overloading the grid."));
}

// One controller is made once and re-evaluated per code: 1 counts as optimization only, 2 to 4 as
// both, and 0, 5 and 9 as neither.
TEST_F(CPSurplusTest, ModeMembership) {
  struct Case {
    int code;
    bool optimization, pv_optimization;
  };
  const std::vector<Case> cases{{0, false, false}, {1, true, false}, {2, true, true}, {3, true, true},
                                {4, true, true},   {5, false, false}, {9, false, false}};
  make(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    evaluate(c.code);
    EXPECT_EQ(ctl().is_optimization_enabled(), c.optimization);
    EXPECT_EQ(ctl().is_pv_optimization_enabled(), c.pv_optimization);
  }
}

TEST_F(CPSurplusTest, AvailablePowerWithholdsTheMinimumInMinimumCurrentMode) {
  struct Case {
    int option;
    double draw, expect;
  };
  // Option 0 withholds the 1-phase minimum of 1380 W from the draw and floors at 0: 2000 − 1380 =
  // 620, and 1000 gives 0; option 1 offers the whole draw.
  const std::vector<Case> cases{{0, 1000, 0}, {0, 2000, 620}, {1, 1000, 1000}, {1, 2000, 2000}};
  // One reported phase fixes the withheld minimum at 1380 W.
  set_cp({{"phaseCount", 1}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.draw);
    auto& ctl = prepare(c.option, 0);
    draw(c.draw);
    EXPECT_DOUBLE_EQ(ctl.available_power_for_system(), c.expect);
  }
}

TEST_F(CPSurplusTest, AccumulatePowerDelta) {
  auto& ctl = prepare(1, 0);
  set_cp({{"phaseCount", 1}});  // min_power 1380 W, max_power 7360 W
  draw(0);
  ctl.enabled = false;  // the first two steps act on a disabled controller too

  // No surplus phases: the delta goes on, the target is 0.
  ctl.power_device_surplus = 900;
  // Without surplus phases any old target is wiped to 0 and the whole delta of 500 W is handed
  // back.
  EXPECT_DOUBLE_EQ(ctl.accumulate_power_delta(500, 0), 500);
  EXPECT_DOUBLE_EQ(ctl.power_device_surplus, 0);

  // One surplus phase, target 0: the target starts at 1380 W and the delta is used up.
  cp().surplus_desired_phase_count = 1;
  // The first step with one phase sets the target to the 1-phase minimum and swallows the 300 W
  // delta, returning 0.
  EXPECT_DOUBLE_EQ(ctl.accumulate_power_delta(300, 0), 0);
  EXPECT_DOUBLE_EQ(ctl.power_device_surplus, 1380);

  // Then the base rule: a disabled controller passes the delta on ...
  EXPECT_DOUBLE_EQ(ctl.accumulate_power_delta(300, 0), 300);
  EXPECT_DOUBLE_EQ(ctl.power_device_surplus, 1380);
  // ... an enabled one ramps within the ramp guard (1000 W above the draw of 1380 W).
  ctl.enabled = true;
  draw(1380);
  // The guard allows up to 1380 + 1000 = 2380 W, so the 300 W fits entirely: target 1380 + 300 =
  // 1680 W and nothing is returned.
  EXPECT_DOUBLE_EQ(ctl.accumulate_power_delta(300, 0), 0);
  EXPECT_DOUBLE_EQ(ctl.power_device_surplus, 1680);
}

// ---------------------------------------------------------------------------------------
// Hardware phase switch

class CPPhaseSwitchTest : public CPSurplusTest {
 protected:
  // Enabled, charging in PV_EXCESS on 1 reported phase, the surplus asking for 3.
  void charging_on_one_phase(int delay) {
    // Option 1 and automatic phases; only the switch delay differs between the tests.
    auto& ctl = prepare(1, 0);
    ctl.charging_config.switchDelayPhase = delay;
    set_cp({{"phaseCount", 1}, {"desiredPhaseCount", 1}});
    with_session(ChargingState::RUNNING);
    ctl.enabled = true;
    cp().surplus_desired_phase_count = 3;
    // Reads off the actions of the setup so that later checks see only the actions of the test
    // itself.
    actions();
  }
};

TEST_F(CPPhaseSwitchTest, SwitchFromOneToThreePhasesOverSixtySeconds) {
  charging_on_one_phase(60);
  auto& ctl = this->ctl();
  const double start = clock.monotonic();
  std::vector<double> command_times;
  double first_current_back = -1;
  // 131 passes of 0.5 s cover 65 s, more than the 60 s delay; the loop leaves on the first pass
  // after the delay.
  for (int i = 0; i <= 130; ++i) {
    SCOPED_TRACE(i);
    const double t = clock.monotonic() - start;
    // The requested 10 A is held back as 0 while the switch lasts and returned unchanged once it
    // ends.
    const double out = ctl._handle_phase_switching(schedule::Number(10.0));
    for (const auto& a : actions()) {
      EXPECT_EQ(a, "desiredPhaseCount 3");
      // Each command is recorded with the elapsed time of its pass, to check when it starts, stops
      // and how often it repeats.
      command_times.push_back(t);
    }
    if (t <= 60) {
      EXPECT_EQ(out, 0.0);
      EXPECT_EQ(ctl.charging_session->state, ChargingState::PENDING);
      EXPECT_TRUE(ctl.started_phase_switching_hysteresis);
    } else if (first_current_back < 0) {
      first_current_back = t;
      EXPECT_EQ(out, 10.0);
      // The switch is over: the session it paused runs again.
      EXPECT_EQ(ctl.charging_session->state, ChargingState::RUNNING);
      break;
    }
    // The charger keeps reporting 1 phase while the test runs (the stand-in has no model).
    household().set_state(ids().charge_point, "phaseCount", 1);
    update_devices();
    clock.advance(0.5);
  }
  ASSERT_FALSE(command_times.empty());
  // Commands start at three quarters of the 60 s delay, 45 s, and repeat every 0.5 s through 60 s:
  // (60 − 45) / 0.5 + 1 = 31 commands.
  EXPECT_DOUBLE_EQ(command_times.front(), 45);
  EXPECT_DOUBLE_EQ(command_times.back(), 60);
  EXPECT_EQ(command_times.size(), 31u);
  // The first pass after the 60 s delay lies at 60.5 s.
  EXPECT_DOUBLE_EQ(first_current_back, 60.5);
}

TEST_F(CPPhaseSwitchTest, ZeroDelayCommandsOnTheStartingPass) {
  charging_on_one_phase(0);
  LogCapture logs;
  // Without a delay the command leaves on the very pass that starts the switch, with the current
  // held at 0.
  EXPECT_EQ(ctl()._handle_phase_switching(schedule::Number(10.0)), 0.0);
  EXPECT_THAT(actions(), ElementsAre("desiredPhaseCount 3"));
  EXPECT_EQ(ctl().charging_session->state, ChargingState::PENDING);
  EXPECT_THAT(logs.lines(),
              Contains(kLog + "DEBUG - Adjusting phase count from 1 to 3 based on surplus power."));
  clock.advance(0.5);
  // The charger's report of 3 phases on the next pass ends the switch, clears the hysteresis flag
  // and resumes the session.
  set_cp({{"phaseCount", 3}});
  EXPECT_EQ(ctl()._handle_phase_switching(schedule::Number(10.0)), 10.0);
  EXPECT_EQ(ctl().charging_session->state, ChargingState::RUNNING);
  EXPECT_FALSE(ctl().started_phase_switching_hysteresis);
}

TEST_F(CPPhaseSwitchTest, NoSwitchWhereItDoesNotApply) {
  struct Case {
    const char* what;
    std::function<void()> setup;
  };
  const std::vector<Case> cases{
      {"no session", [this] { ctl().charging_session.reset(); }},
      {"fixed phase count", [this] { ctl().charging_config.desiredPhaseCount = 3; }},
      {"charger without phaseswitching", [this] { cp().interfaces = {"evcharger"}; }},
      {"disabled", [this] { ctl().enabled = false; }},
      {"no surplus phases", [this] { cp().surplus_desired_phase_count = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Remade for every case but the first, which the helper's prepare creates, so that no case
    // inherits the previous case's changes.
    if (controller_ != nullptr) remake(2100);
    charging_on_one_phase(0);
    c.setup();
    // In each case the requested 10 A passes unchanged, with no hysteresis and no command.
    EXPECT_EQ(ctl()._handle_phase_switching(schedule::Number(10.0)), 10.0);
    EXPECT_FALSE(ctl().started_phase_switching_hysteresis);
    EXPECT_THAT(actions(), IsEmpty());
  }
}

TEST_F(CPPhaseSwitchTest, RaisingThePhaseCountFitsTheSetPointToTheLimitFirst) {
  // 16 A on 1 phase under a limit of 6900 W: 3 phases allow only 10 A.
  charging_on_one_phase(0);
  set_cp({{"maxChargingCurrent", 16}});
  cp().lpc_charging_power_limit = 6900;
  ctl()._handle_phase_switching(schedule::Number(16.0));
  // 6900 W / (230 V × 3) = 10 A, so the set-point is cut to 10 A before the phase command goes
  // out.
  EXPECT_THAT(actions(), ElementsAre("maxChargingCurrent 10", "desiredPhaseCount 3"));

  // A limit under the 3-phase minimum (4140 W) pauses the charge before the command.
  remake(2100);
  charging_on_one_phase(0);
  cp().lpc_charging_power_limit = 3000;
  LogCapture logs;
  ctl()._handle_phase_switching(schedule::Number(10.0));
  // 3000 W lies below the 4140 W needed for 3 phases at 6 A, so the charger is switched off first,
  // the controller reports the pause and a warning with that code is logged.
  EXPECT_THAT(actions(), ElementsAre("power false", "desiredPhaseCount 3"));
  EXPECT_TRUE(ctl().paused_for_grid_limit());
  EXPECT_TRUE(logs.contains("WSORVEX0112"));
}

}  // namespace
}  // namespace sorvex::controllers
