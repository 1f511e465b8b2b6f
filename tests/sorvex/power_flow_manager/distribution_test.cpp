// The shiftable and the controllable step of the PV-surplus distribution, and the pass
// that runs them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "power_flow_fixture.h"
#include "sorvex/power_flow_manager/prio_power_flow_manager.h"
#include "support/log_capture.h"

namespace sorvex::power_flow::testing {
namespace {

using configurations::BatteryConfiguration;
using configurations::DevConfigPvSurplus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using sorvex::testing::LogCapture;

// Counts captured lines that contain the text as a substring. A line that holds it twice still
// counts once.
int count_lines(const LogCapture& logs, const std::string& text) {
  auto all = logs.lines();
  return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
}

// ---------------------------------------------------------------------------------------
// Shiftable step

class Shiftable : public PowerFlowHousehold {};

// Each shiftable device is offered a (mean, now) pair: its own surplus, plus that of every entry
// below it in the list, plus the "net_only" export. The ramped rod below still adds its 50/5 W to
// the sums of the devices above it.
TEST_F(Shiftable, EachDeviceIsOfferedItselfTheLowerDevicesAndTheExport) {
  LogCapture logs;
  auto& m = make_manager();
  auto& sw = controller_for<ShiftableTestController>(ids().switch_);
  auto& hp = controller_for<ShiftableTestController>(ids().heat_pump);
  auto& rod = controller_for<RampedTestController>(ids().heating_rod);
  auto& cp = controller_for<ShiftableTestController>(ids().charge_point);
  // "unknown" is no registered device. It logs ESORVEX0090 and adds 0 W to every sum that would
  // include it.
  m._active_priolist = {ids().switch_, "unknown", ids().heat_pump, ids().heating_rod, ids().charge_point};
  m.surplus_mean = {{ids().switch_, 100}, {ids().heat_pump, 200}, {ids().heating_rod, 50}, {ids().charge_point, 300},
                    {"net_only", 1000}};
  m.surplus_now = {{ids().switch_, 10}, {ids().heat_pump, 20}, {ids().heating_rod, 5}, {ids().charge_point, 30},
                   {"net_only", 400}};
  // Nobody switches: every shiftable device is asked once, the rod is not.
  EXPECT_FALSE(m._prio_distribute_shiftable_power());
  // Mean 100 + 200 + 50 + 300 + 1000 = 1650 and now 10 + 20 + 5 + 30 + 400 = 465. The heat pump
  // drops the switch's share (1550, 455), and the charge point keeps only its own share and the
  // export (1300, 430).
  EXPECT_THAT(sw.offers, ElementsAre(Pair(1650, 465)));  // the unknown id counts 0 W
  EXPECT_THAT(hp.offers, ElementsAre(Pair(1550, 455)));
  EXPECT_THAT(cp.offers, ElementsAre(Pair(1300, 430)));
  EXPECT_THAT(rod.deltas, IsEmpty());
  EXPECT_FALSE(m._last_switching_time.has_value());
  EXPECT_TRUE(logs.contains(line("ERROR", "ESORVEX0090", "Device with ID unknown not found in device manager.")));

  // The first non-zero answer ends the step and stamps the switch time; a device that
  // switched off makes nobody else switch off.
  hp.answers = {-800.0};
  // The stamp is compared with the monotonic reading after this advance, so it must be taken
  // during the switching call.
  clock.advance(5);
  EXPECT_TRUE(m._prio_distribute_shiftable_power());
  // The heat pump's −800 ends the step before the charge point is asked again, so its offers stay
  // at the single one from the first call.
  EXPECT_EQ(cp.offers.size(), 1u);
  // A negative answer asks no lower device to switch off, unlike the positive answer in
  // SwitchOnFreesPowerBelowAndStopsTheStep.
  EXPECT_EQ(sw.switch_off_requests + cp.switch_off_requests, 0);
  EXPECT_EQ(m._last_switching_time, clock.monotonic());
}

// With no active list the step returns false, stamps no switch time and logs nothing.
TEST_F(Shiftable, EmptyListSwitchesNothing) {
  auto& m = make_manager();
  LogCapture logs;
  EXPECT_FALSE(m._prio_distribute_shiftable_power());
  EXPECT_FALSE(m._last_switching_time.has_value());
  EXPECT_THAT(logs.lines(), IsEmpty());
}

// Each case asks for 2000 W. The walk starts at the lowest entry (C, the switch) and moves up, and
// the charge point at the top is never asked.
TEST_F(Shiftable, SwitchOffWalkLowestFirst) {
  struct Case {
    const char* name;
    double net_mean;
    double b_mean, c_mean;
    bool c_can_be_switched_down, c_agrees;
    int b_requests, c_requests;
  };
  // First case: 2000 − 500 export leaves 1500, and C frees 800, so B is asked for the rest. Second
  // case: the 2500 W export already covers 2000, yet C is still asked once while B is not.
  const Case cases[] = {
      {"1500 W to free: C then B", 500, 900, 800, true, true, 1, 1},
      {"export covers it: still the lowest is examined", 2500, 900, 800, true, true, 0, 1},
      {"C draws nothing: only B is asked", 500, 900, 0, true, true, 1, 0},
      {"C within its minimum on time: not asked", 500, 900, 800, false, true, 1, 0},
      {"C refuses: frees nothing, B is asked", 500, 900, 800, true, false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a fresh EMS, so the controllers and request counters of the previous case
    // do not carry over.
    reset_ems();
    auto fresh = make_ems();
    register_demo_devices(*fresh);
    PrioPowerFlowManager m(fresh->device_manager(), clock);
    auto make = [&](const std::string& id) -> ShiftableTestController& {
      return *fresh->add_controller<ShiftableTestController>(*fresh->device_manager().get_device_by_id(id));
    };
    auto& a = make(ids().charge_point);
    auto& b = make(ids().heat_pump);
    auto& cc = make(ids().switch_);
    // When C cannot be switched down, it is skipped without a request. When it refuses, its 800 W
    // count as not freed, so B is asked as well.
    cc.can_be_switched_down = c.c_can_be_switched_down;
    cc.switch_off_answer = c.c_agrees;
    m._active_priolist = {ids().charge_point, ids().heat_pump, ids().switch_};
    m.surplus_mean = {{ids().heat_pump, c.b_mean}, {ids().switch_, c.c_mean}, {"net_only", c.net_mean}};
    m._switch_off_lower_priority_devices(2000, 0);
    EXPECT_EQ(a.switch_off_requests, 0);
    EXPECT_EQ(b.switch_off_requests, c.b_requests);
    EXPECT_EQ(cc.switch_off_requests, c.c_requests);
  }
}

// The switch answers that it took 2000 W. With 500 W export, 1500 W must be freed: the rod,
// lowest, frees 800, leaving 700, so the heat pump frees its 900 too.
TEST_F(Shiftable, SwitchOnFreesPowerBelowAndStopsTheStep) {
  auto& m = make_manager();
  auto& a = controller_for<ShiftableTestController>(ids().switch_);
  auto& b = controller_for<ShiftableTestController>(ids().heat_pump);
  auto& rod = controller_for<RampedTestController>(ids().heating_rod);
  m._active_priolist = {ids().switch_, ids().heat_pump, ids().heating_rod};
  m.surplus_mean = {{ids().heat_pump, 900}, {ids().heating_rod, 800}, {"net_only", 500}};
  a.answers = {2000.0};
  EXPECT_TRUE(m._prio_distribute_shiftable_power());
  // 2000 − 500 export: the rod (lowest) gives 800, then the heat pump 900.
  EXPECT_EQ(rod.switch_off_requests, 1);
  EXPECT_EQ(b.switch_off_requests, 1);
  // The step ends once the switch turns on, so the heat pump is never offered power in this call.
  EXPECT_THAT(b.offers, IsEmpty());
}

// ---------------------------------------------------------------------------------------
// Controllable step

class Controllable : public PowerFlowHousehold {};

// Positive power is handed out from the top of the list. In the reversed −300 W case the rod gives
// its 200 W (down to 0), and the remaining −100 W takes the charge point from 500 to 400, leaving
// exactly 0.
TEST_F(Controllable, WalkHandsOutUntilTheSignChanges) {
  struct Case {
    const char* name;
    double control_power;
    double cp_target, cp_max, rod_target;
    bool reversed;
    double want_cp_target, want_rod_target, want_left;
    int cp_calls, rod_calls;
  };
  const Case cases[] = {
      {"300 W: the charge point takes it all, the rod is not asked", 300, 0, 3000, 0, false, 300, 0, 0, 1, 0},
      {"300 W: the charge point takes 100, the rod the rest", 300, 0, 100, 0, false, 100, 200, 0, 1, 1},
      {"-300 W lowest first: rod 200, charge point 100, exactly 0 does not stop", -300, 500, 3000, 200, true, 400, 0, 0,
       1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_ems();
    auto fresh = make_ems();
    register_demo_devices(*fresh);
    PrioPowerFlowManager m(fresh->device_manager(), clock);
    auto& dm = fresh->device_manager();
    auto& cp = *fresh->add_controller<RampedTestController>(*dm.get_device_by_id(ids().charge_point));
    auto& hp = *fresh->add_controller<ShiftableTestController>(*dm.get_device_by_id(ids().heat_pump));
    auto& rod = *fresh->add_controller<RampedTestController>(*dm.get_device_by_id(ids().heating_rod));
    cp.power_device_surplus = cp.current = c.cp_target;
    cp.maximum = c.cp_max;
    rod.power_device_surplus = rod.current = c.rod_target;
    m.surplus_now = {{ids().heating_rod, 150}, {ids().heat_pump, 70}};
    // The unknown entry logs ESORVEX0087 only when the walk reaches it. That is why the expected
    // log count equals the rod's call count in every case.
    std::vector<std::string> order = {ids().charge_point, ids().heat_pump, "unknown", ids().heating_rod};
    if (c.reversed) std::reverse(order.begin(), order.end());
    LogCapture logs;
    // Returns the control power left after the walk; each shown case ends at 0.
    EXPECT_DOUBLE_EQ(m._prio_distribute_controllable_power(order, c.control_power, c.control_power), c.want_left);
    EXPECT_DOUBLE_EQ(cp.power_device_surplus, c.want_cp_target);
    EXPECT_DOUBLE_EQ(rod.power_device_surplus, c.want_rod_target);
    EXPECT_EQ(static_cast<int>(cp.deltas.size()), c.cp_calls);
    EXPECT_EQ(static_cast<int>(rod.deltas.size()), c.rod_calls);
    // Only ramped devices take part in this step, so the shiftable heat pump's target stays 0.
    EXPECT_DOUBLE_EQ(hp.power_device_surplus, 0);  // a heat pump gets nothing here
    // What the ramped devices after the charge point could give up now: the rod's 150 W.
    if (!c.reversed) {
      // Only the rod's 150 W from surplus_now counts here. The heat pump's 70 W is left out
      // because it is shiftable.
      EXPECT_DOUBLE_EQ(cp.deltas[0].second, 150);
    }
    EXPECT_EQ(count_lines(logs, "ESORVEX0087 Device with ID unknown not found in device manager. Or not a consumer "
                                "device"),
              c.rod_calls);
  }
}

// ---------------------------------------------------------------------------------------
// The pass

class Pass : public PowerFlowHousehold {
 protected:
  // Battery power 0 keeps the battery out of the surplus unless a test sets it.
  void SetUp() override {
    PowerFlowHousehold::SetUp();
    household().set_state(ids().battery, "currentPower", 0.0);
  }
};

// The very first update already yields a delta: 400 W export × Kp 0.05 gives 20 W to the rod.
TEST_F(Pass, FirstPassDistributesAtOnceToTheRampedDevices) {
  auto& m = make_manager();
  auto& rod = controller_for<RampedTestController>(ids().heating_rod);
  m._priolist = entries({ids().heating_rod});
  meter(-400);  // 400 W export
  m.update();
  ASSERT_EQ(rod.deltas.size(), 1u);
  EXPECT_DOUBLE_EQ(rod.deltas[0].first, 20);  // Kp 0.05 × 400 W
  EXPECT_DOUBLE_EQ(rod.power_device_surplus, 20);
}

TEST_F(Pass, NothingWhenTheControlPowerIsExactlyZero) {
  auto& m = make_manager();
  auto& rod = controller_for<RampedTestController>(ids().heating_rod);
  m._priolist = entries({ids().heating_rod});
  // The battery charges 500 W from the grid: the net-only controller sees import, the
  // surplus controller (charging counted as surplus) sees 0.
  household().set_state(ids().battery, "currentPower", 500.0);
  meter(500);
  m.update();
  // At exactly 0 W no device is called, not even with a zero delta.
  EXPECT_THAT(rod.deltas, IsEmpty());
}

TEST_F(Pass, NegativeControlPowerWalksLowestPriorityFirst) {
  auto& m = make_manager();
  auto& cp = controller_for<RampedTestController>(ids().charge_point);
  auto& rod = controller_for<RampedTestController>(ids().heating_rod);
  cp.power_device_surplus = cp.current = 2000;
  rod.power_device_surplus = rod.current = 10;
  m._priolist = entries({ids().charge_point, ids().heating_rod});
  meter(400);  // 400 W import: −20 W per pass
  m.update();
  ASSERT_EQ(rod.deltas.size(), 1u);
  // The rod is offered the whole −20 W, but its target only falls from 10 to 0. The remaining −10
  // W moves up to the charge point, taking it from 2000 to 1990.
  EXPECT_DOUBLE_EQ(rod.deltas[0].first, -20);
  ASSERT_EQ(cp.deltas.size(), 1u);
  EXPECT_DOUBLE_EQ(cp.deltas[0].first, -10);
  EXPECT_DOUBLE_EQ(rod.power_device_surplus, 0);
  EXPECT_DOUBLE_EQ(cp.power_device_surplus, 1990);
}

TEST_F(Pass, ControllerWithoutValueLogs86AndDistributesNothing) {
  LogCapture logs;
  auto& m = make_manager();
  auto& rod = controller_for<RampedTestController>(ids().heating_rod);
  m._priolist = entries({ids().heating_rod});
  // Infinity × 0 W gives NaN, which the pass treats as no output. It logs ESORVEX0086 and hands
  // out nothing.
  m.pid_surplus.Kp = std::numeric_limits<double>::infinity();  // inf × 0 W: no number
  meter(0);
  m.update();
  EXPECT_THAT(rod.deltas, IsEmpty());
  EXPECT_TRUE(logs.contains(line("ERROR", "ESORVEX0086", "PrioPowerFlowManager: control_power is None!")));
}

TEST_F(Pass, FullyManagedBatteryLeavesTheBatteryOutOfTheSurplus) {
  auto& m = make_manager();
  auto& rod = controller_for<RampedTestController>(ids().heating_rod);
  m._priolist = entries({ids().heating_rod});
  signals::battery_config_changed.send({}, BatteryConfiguration{.fullymanagableBattery = true});
  household().set_state(ids().battery, "currentPower", 2000.0);  // charging: no surplus for the rod
  meter(-200);
  m.update();
  // With the battery fully managed, its 2000 W of charging is not added to the surplus: 0.05 × 200
  // W export = 10.
  ASSERT_EQ(rod.deltas.size(), 1u);
  EXPECT_DOUBLE_EQ(rod.deltas[0].first, 10);  // 200 W export alone
}

TEST_F(Pass, LostMeterFaultStateTwiceAPass) {
  auto& m = make_manager();
  auto& sw = controller_for<ShiftableTestController>(ids().switch_);
  m._priolist = entries({ids().switch_});
  household().set_state(ids().grid_meter, "connected", false);
  meter(-1000);
  LogCapture logs;
  m.update();
  // With the grid meter disconnected, one pass gives the switch two fault states and logs
  // ESORVEX0095 twice.
  EXPECT_EQ(sw.fault_states, 2);
  EXPECT_EQ(count_lines(logs, "ESORVEX0095 PrioPowerFlowManager: NTP is not connected. Cannot calculate solar excess."),
            2);
}

// After the switch the dead time is 60 s on the monotonic clock. At 10.4 s, 49.6 s are left; at
// 20.2 s, 39.8 s are left even though the wall clock went back an hour. The steps expect no line
// at 11.0 s or at 59.999999 s.
TEST_F(Pass, DeadTimeOnTheMonotonicClock) {
  auto& m = make_manager();
  auto& sw = controller_for<ShiftableTestController>(ids().switch_);
  auto& rod = controller_for<RampedTestController>(ids().heating_rod);
  m._priolist = entries({ids().switch_, ids().heating_rod});
  meter(-2000);
  sw.answers = {1200.0};
  {
    LogCapture logs;
    m.update();  // the switch turns on: the pass ends
    EXPECT_TRUE(logs.contains(line(
        "INFO", "-", "while handling shiftable loads, a load has switched, wait for next update to continue.")));
  }
  const std::string dead = "In switching dead time (1.0 min), skipping update for ";
  struct Step {
    double advance;  // s on both clocks
    double wall_step;  // s on the wall clock only
    const char* logged;  // nullptr: no line
  };
  const Step steps[] = {
      {10.4, 0, "49.6 sec more"}, {0.6, 0, nullptr}, {9.2, -3600, "39.8 sec more"}, {39.799999, 0, nullptr},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.advance);
    clock.advance(s.advance);
    clock.step_wall(s.wall_step);
    LogCapture logs;
    m.update();
    if (s.logged != nullptr) {
      EXPECT_TRUE(logs.contains(line("INFO", "-", dead + s.logged + " to stabilize the system."))) << logs.lines().size();
    } else {
      EXPECT_FALSE(logs.contains(dead));
    }
    // During the dead time there is no offer to the switch and no delta to the rod.
    EXPECT_EQ(sw.offers.size(), 1u);
    EXPECT_THAT(rod.deltas, IsEmpty());
  }
  // Exactly the dead time after the switch: over.
  clock.advance(0.000001);
  m.update();
  EXPECT_EQ(sw.offers.size(), 2u);
  EXPECT_EQ(rod.deltas.size(), 1u);
}

// A postSwitchTimeout of 20 makes the dead time 20 s: at 19.9 s there is no new offer, at 20.0 s
// the next one comes. The negative answer −300 starts the dead time too.
TEST_F(Pass, DeadTimeFollowsPostSwitchTimeout) {
  auto& m = make_manager();
  signals::dev_config_pv_surplus_changed.send({}, DevConfigPvSurplus{.postSwitchTimeout = 20});
  auto& sw = controller_for<ShiftableTestController>(ids().switch_);
  m._priolist = entries({ids().switch_});
  meter(-2000);
  sw.answers = {-300.0};
  m.update();
  clock.advance(19.9);
  m.update();
  EXPECT_EQ(sw.offers.size(), 1u);
  clock.advance(0.1);
  m.update();
  EXPECT_EQ(sw.offers.size(), 2u);
}

}  // namespace
}  // namespace sorvex::power_flow::testing
