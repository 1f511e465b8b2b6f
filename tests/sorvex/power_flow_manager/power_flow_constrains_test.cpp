// LimitTier: the grid operator's consumption (LPC) and production (LPP) limits turned into
// device limits, on the demo household served by the stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "limit_tier_fixture.h"
#include "sorvex/devices/battery.h"
#include "sorvex/devices/car.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/devices/heat_pump.h"
#include "sorvex/devices/heating_rod.h"
#include "sorvex/devices/pv.h"
#include "support/log_capture.h"

namespace sorvex::power_flow::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using sorvex::testing::LogCapture;
namespace pfc = power_flow_constrains;

// ---------------------------------------------------------------------------------------
// Single-device arithmetic

TEST(LimitTierArithmetic, EnforceLimitLowersFromTheLimitThenToThePresentDrawNeverBelowZero) {
  struct Case {
    const char* name;
    double max;
    std::optional<double> limit;
    double deficit;
    std::optional<double> draw;
    double new_limit;
    double remaining;
  };
  const Case cases[] = {
      {"first lowering drops to the present draw", 5000, std::nullopt, -800, 3000, 3000, 1200},
      {"next pass moves by the deficit", 5000, 3000, -800, 3000, 2200, 0},
      {"zero deficit, limit above the draw", 5000, 4000, 0, 2500, 2500, 1500},
      {"zero deficit, limit below the draw", 5000, 2000, 0, 2500, 2000, 0},
      {"floor stops the lowering", 5000, 300, -800, 300, 0, -500},
      {"a discharging battery gets 0 W, not its draw", 5000, std::nullopt, -800, -600, 0, 4200},
      {"a limit above the maximum counts from the maximum", 3000, 4000, -500, std::nullopt, 2500, 0},
      {"no present power known", 3000, std::nullopt, -500, std::nullopt, 2500, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [new_limit, remaining] = LimitTier::_enforce_limit(c.max, c.limit, c.deficit, c.draw);
    EXPECT_DOUBLE_EQ(new_limit, c.new_limit);
    EXPECT_DOUBLE_EQ(remaining, c.remaining);
  }
}

TEST(LimitTierArithmetic, RelaxLimitRaisesUpToTheMaximumAndReleasesThere) {
  struct Case {
    const char* name;
    std::optional<double> limit;
    double max;
    double surplus;
    std::optional<double> new_limit;
    double remaining;
  };
  const Case cases[] = {
      {"raised within the maximum", 9000, 10000, 400, 9400, 0},
      {"stops at the maximum, hands the rest on", 9000, 10000, 1500, 10000, 500},
      {"charge point 16 A on three phases", 10000, 11040, 1500, 11040, 460},
      {"at the maximum: released, surplus intact", 10000, 10000, 300, std::nullopt, 300},
      {"no limit: passed over", std::nullopt, 10000, 300, std::nullopt, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [new_limit, remaining] = LimitTier::_relax_limit(c.limit, c.max, c.surplus);
    EXPECT_EQ(new_limit, c.new_limit);
    EXPECT_DOUBLE_EQ(remaining, c.remaining);
  }
}

TEST(LimitTierArithmetic, LimitControllerSettings) {
  PID pid = LimitTier::_init_pid(4158.0);
  EXPECT_DOUBLE_EQ(pid.Kp, 0.05);
  EXPECT_DOUBLE_EQ(pid.Ki, 0.0);
  EXPECT_DOUBLE_EQ(pid.Kd, 0.005);
  EXPECT_DOUBLE_EQ(pid.setpoint, 4158.0);
  EXPECT_EQ(pid.output_limits().first, -2000.0);
  EXPECT_EQ(pid.output_limits().second, 2000.0);
  EXPECT_DOUBLE_EQ(*pid(4158.0 + 100000), -2000.0);  // bounded
}

// ---------------------------------------------------------------------------------------
// Construction and measurements

class LimitTierMeasurement : public LimitTierHousehold {};

TEST_F(LimitTierMeasurement, PriorityListBatteryFirstChargePointLastFixedAtConstruction) {
  add_unmetered_heat_pump("Low");
  rebuild();
  LogCapture logs;
  auto& t = make_tier();
  EXPECT_THAT(t.prio_list, ElementsAre(ids().battery, ids().heating_rod, ids().heat_pump, kHeatPump2, ids().charge_point));
  EXPECT_TRUE(logs.contains(tier_line("DEBUG", "-",
                                      "Priority list for LPC limits: ['" + ids().battery + "', '" + ids().heating_rod +
                                          "', '" + ids().heat_pump + "', '" + std::string(kHeatPump2) + "', '" +
                                          ids().charge_point + "']")));
  EXPECT_EQ(t.current_lpc.text(), "22000");
  EXPECT_FALSE(t.pid_lpc.has_value());
  EXPECT_FALSE(t.pid_lpp.has_value());
}

TEST_F(LimitTierMeasurement, ClsConsumptionCountsMeteredDevicesAndEstimatesAnUnmeteredHeatPump) {
  add_unmetered_heat_pump("Off");
  rebuild();
  auto& t = make_tier();
  // Metered: pv1 -4200, pv2 -2100, heat pump 450, rod 0, switch 0, charge point 0.
  set(ids().grid_meter, "currentPower", 1000.0);
  set(ids().charge_point, "currentPower", 3000.0);
  refresh();
  // Battery 800 + heat pump 450 + rod 0 + charge point 3000 + the unmetered one at Off: 4200.
  EXPECT_DOUBLE_EQ(t._calculate_cls_consumption(), 800 + 450 + 3000 + 4200);

  struct Case {
    const char* mode;
    double grid;
    double expected_unmetered;
  };
  // Estimate = grid − metered sum (−4200 − 2100 + 450 + 3000 = −2850).
  const Case cases[] = {{"Low", 1000.0, 1000 + 2850}, {"Standard", 1000.0, 3850}, {"High", -4000.0, -4000 + 2850}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    set(kHeatPump2, "sgReadyMode", c.mode);
    set(ids().grid_meter, "currentPower", c.grid);
    refresh();
    EXPECT_DOUBLE_EQ(t._estimated_heatpump_power(), c.expected_unmetered);
    EXPECT_DOUBLE_EQ(t._calculate_cls_consumption(), 800 + 450 + 3000 + c.expected_unmetered);
  }
}

TEST_F(LimitTierMeasurement, AssignableHeatPumpThatIsNotActiveCountsNothingAndLeavesTheMeteredSum) {
  auto& t = make_tier();
  const double metered_with = t._sum_all_hems_devices();
  heat_pump().interfaces.push_back("smartmeterconsumerassignable");  // no assigned / synchronized states
  EXPECT_DOUBLE_EQ(t._sum_all_hems_devices(), metered_with - 450);
  EXPECT_DOUBLE_EQ(t._calculate_cls_consumption(), 800 + 0 + 0);  // battery, rod, charge point
}

TEST_F(LimitTierMeasurement, PvPowerSumsTheInvertersAndIsZeroWithout) {
  auto& t = make_tier();
  EXPECT_DOUBLE_EQ(t._get_pv_power(), -6300.0);
  LimitTier without(hub().device_manager(), *hub().get_grid_support(), *hub().get_ntp(), {}, hub().veltrano_config());
  EXPECT_DOUBLE_EQ(without._get_pv_power(), 0.0);
}

TEST_F(LimitTierMeasurement, ClsStatusComesFromEachDevicesOwnSectionAndClearsTheOthersLimits) {
  auto& t = make_tier();
  // The charging configuration says "not CLS"; the charging optimisation configuration rules.
  set_entry("chargingConfigurations", 0, {{"controllableLocalSystem", false}});
  refresh();
  auto cls = t._get_cls_devices();
  std::vector<std::string> cls_ids;
  for (const auto& entry : cls) cls_ids.push_back(entry.first);
  EXPECT_THAT(cls_ids, ElementsAre(ids().heat_pump, ids().heating_rod, ids().charge_point, ids().battery));

  heat_pump().lpc_sg_ready_limit = 1;
  heat_pump().lpc_heating_power_limit = 1000.0;
  cp().lpc_charging_power_limit = 5000.0;
  rod().lpc_heating_power_limit = 100.0;
  battery().lpc_battery_power_limit = 200.0;
  set_entry("heatingConfigurations", 0, {{"controllableLocalSystem", false}});
  set_entry("chargingOptimizationConfigurations", 0, {{"controllableLocalSystem", false}});
  set_entry("heatingRodConfigurations", 0, {{"controllableLocalSystem", "yes"}});  // no bool: holds no value
  set_entry("batteryConfigurations", 0, {{"controllableLocalSystem", nullptr}});
  refresh();
  LogCapture logs;
  EXPECT_TRUE(t._get_cls_devices().empty());
  EXPECT_FALSE(heat_pump().lpc_sg_ready_limit);
  EXPECT_FALSE(heat_pump().lpc_heating_power_limit);
  EXPECT_FALSE(cp().lpc_charging_power_limit);
  EXPECT_FALSE(rod().lpc_heating_power_limit);
  EXPECT_FALSE(battery().lpc_battery_power_limit);
  for (const auto& id : {ids().heating_rod, ids().battery}) {
    EXPECT_TRUE(logs.contains(tier_line("WARNING", "WSORVEX0002",
                                        "Device " + id + " does not have controllableLocalSystem configured.")));
  }
}

TEST_F(LimitTierMeasurement, RawPvRecordCountsAsClsOnlyForJsonTrue) {
  auto& t = make_tier();
  struct Case {
    const char* name;
    Json record;
    bool cls;
    bool warned;
  };
  const Case cases[] = {
      {"true", {{"controllableLocalSystem", true}}, true, false},
      {"false", {{"controllableLocalSystem", false}}, false, false},
      {"null", {{"controllableLocalSystem", nullptr}}, false, false},
      {"a text", {{"controllableLocalSystem", "true"}}, false, false},
      {"the number 1", {{"controllableLocalSystem", 1}}, false, false},
      {"missing", Json::object(), false, true},
      {"no record", Json(nullptr), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    EXPECT_EQ(t._get_device_cls_status(pv1(), c.record), c.cls);
    EXPECT_EQ(logs.contains(tier_line("WARNING", "WSORVEX0002",
                                      "Device " + ids().pv1 + " does not have controllableLocalSystem configured.")),
              c.warned);
  }
}

TEST_F(LimitTierMeasurement, LpcSetPointAddsPvAndNonClsBatteryDischarge) {
  auto& t = make_tier();
  t.current_lpc = 4200.0;
  set(ids().pv2, "currentPower", 0.0);
  struct Case {
    const char* name;
    bool battery_cls;
    double battery;
    double pv;
    double setpoint;
  };
  const Case cases[] = {
      {"non-CLS battery discharging", false, -500, -3000, 4200 * 0.99 + 3000 + 500},  // 7658 W
      {"CLS battery: counted in the consumption instead", true, -800, -3000, 4200 * 0.99 + 3000},
      {"non-CLS battery charging", false, 700, -3000, 4200 * 0.99 + 3000},
      {"no PV, nothing discharging", false, 0, 0, 4200 * 0.99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_entry("batteryConfigurations", 0, {{"controllableLocalSystem", c.battery_cls}});
    set(ids().battery, "currentPower", c.battery);
    set(ids().pv1, "currentPower", c.pv);
    refresh();
    EXPECT_NEAR(t._get_lpc_setpoint(), c.setpoint, 1e-9);
  }
}

TEST_F(LimitTierMeasurement, PowerOfLowerPriorityDevices) {
  add_unmetered_heat_pump("Off");
  rebuild();
  auto& t = make_tier();
  // prio list: battery 800, rod 0, heat pump 450 (metered), heat pump 2 (unmetered), charge point.
  EXPECT_DOUBLE_EQ(t._get_power_potential_lower_prio_devices(ids().battery), 0.0);
  EXPECT_DOUBLE_EQ(t._get_power_potential_lower_prio_devices(ids().heat_pump), 800.0);
  EXPECT_DOUBLE_EQ(t._get_power_potential_lower_prio_devices(kHeatPump2), 800.0 + 450.0);
  // Heat pump 2 at "Off" adds nothing.
  EXPECT_DOUBLE_EQ(t._get_power_potential_lower_prio_devices(ids().charge_point), 800.0 + 450.0);
  // Above Off it adds the estimate: grid − metered (−1200 − (−4200 − 2100 + 450)).
  set(kHeatPump2, "sgReadyMode", "Low");
  refresh();
  EXPECT_DOUBLE_EQ(t._get_power_potential_lower_prio_devices(ids().charge_point), 800.0 + 450.0 + 4650.0);
  // The metered heat pump at "Off" adds nothing either.
  set(ids().heat_pump, "sgReadyMode", "Off");
  refresh();
  EXPECT_DOUBLE_EQ(t._get_power_potential_lower_prio_devices(ids().charge_point), 800.0 + 4650.0);

  // A battery discharging harder than the rest draws: warning 56, 0.0.
  set(ids().battery, "currentPower", -900.0);
  set(ids().heating_rod, "currentPower", 100.0);
  refresh();
  LogCapture logs;
  EXPECT_DOUBLE_EQ(t._get_power_potential_lower_prio_devices(ids().heat_pump), 0.0);
  EXPECT_TRUE(logs.contains(tier_line("WARNING", "WSORVEX0056",
                                      "Calculated power of lower priority devices is negative (-800.0). Setting to 0.")));
}

// ---------------------------------------------------------------------------------------
// Consumption limit: the timeline

class LimitTierLpc : public LimitTierHousehold {};

TEST_F(LimitTierLpc, Timeline) {
  add_unmetered_heat_pump("Off");
  rebuild();
  add_pv_controllers();
  hub().add_controller<DisabledTestController>(rod());
  auto& t = make_tier();
  auto& hp2 = device<devices::HeatPump>(kHeatPump2);
  // Night: no PV; the car charges with 11040 W.
  set(ids().pv1, "currentPower", 0.0);
  set(ids().pv2, "currentPower", 0.0);
  set(ids().charge_point, "currentPower", 11040.0);
  set(ids().grid_meter, "currentPower", 16490.0);

  // 1. LPC inactive, limits left over -> every consumption limit cleared; both inverters'
  //    limits written off.
  battery().lpc_battery_power_limit = 123.0;
  cp().lpc_charging_power_limit = 5000.0;
  heat_pump().lpc_sg_ready_limit = 1;
  household().clear_logs();
  pass();
  EXPECT_FALSE(battery().lpc_battery_power_limit);
  EXPECT_FALSE(cp().lpc_charging_power_limit);
  EXPECT_FALSE(heat_pump().lpc_sg_ready_limit);
  EXPECT_THAT(actions_of(ids().pv1), ElementsAre(Pair("activateLpp", Json(false))));
  EXPECT_THAT(actions_of(ids().pv2), ElementsAre(Pair("enableExportLimit", Json(false))));

  // 2. LPC set active (4200 W) -> in that same pass the battery, lowest priority, is
  //    limited to its present draw; nothing else yet.
  set_lpc(true, 4200.0);
  pass();
  EXPECT_EQ(battery().lpc_battery_power_limit, 800.0);
  EXPECT_FALSE(rod().lpc_heating_power_limit);
  EXPECT_FALSE(heat_pump().lpc_sg_ready_limit);
  EXPECT_FALSE(cp().lpc_charging_power_limit);
  ASSERT_TRUE(t.pid_lpc);
  EXPECT_DOUBLE_EQ(t.pid_lpc->setpoint, 4200 * 0.99);

  // 3. The deficit stays, the battery discharges -> the battery goes to 0 W, never below.
  set(ids().battery, "currentPower", -600.0);
  pass();
  EXPECT_EQ(battery().lpc_battery_power_limit, 0.0);
  EXPECT_FALSE(rod().lpc_heating_power_limit);

  //    Next pass -> the heating rod (its controller disabled) to its draw.
  pass();
  EXPECT_EQ(battery().lpc_battery_power_limit, 0.0);
  EXPECT_EQ(rod().lpc_heating_power_limit, 0.0);
  EXPECT_FALSE(heat_pump().lpc_sg_ready_limit);

  //    Then the SG-Ready heat pumps, one level step per pass.
  pass();
  EXPECT_EQ(heat_pump().lpc_sg_ready_limit, 2);
  EXPECT_FALSE(hp2.lpc_sg_ready_limit);
  pass();
  EXPECT_EQ(heat_pump().lpc_sg_ready_limit, 1);
  EXPECT_FALSE(hp2.lpc_sg_ready_limit);
  pass();  // the first one sits at Off: the walk goes on
  EXPECT_EQ(heat_pump().lpc_sg_ready_limit, 1);
  EXPECT_EQ(hp2.lpc_sg_ready_limit, 2);
  pass();
  EXPECT_EQ(hp2.lpc_sg_ready_limit, 1);
  EXPECT_FALSE(cp().lpc_charging_power_limit);

  //    Both at Off -> the charge point to its draw.
  pass();
  EXPECT_EQ(cp().lpc_charging_power_limit, 11040.0);
  EXPECT_EQ(battery().lpc_battery_power_limit, 0.0);
  EXPECT_EQ(rod().lpc_heating_power_limit, 0.0);

  // 4. lpcValue 4200 -> 3000 -> a new controller; the limits go on from where they were.
  {
    set_lpc(true, 3000.0);
    LogCapture logs;
    pass();
    EXPECT_TRUE(logs.contains(tier_line(
        "DEBUG", "-", "Updating current LimitTier Controller due new lpc Value 3000.0 (old 4200.0)")));
    EXPECT_DOUBLE_EQ(t.pid_lpc->setpoint, 2970.0);
    // The fresh controller's first output, P only: 0.05 × (2970 − 15090 W of CLS
    // consumption) = −606 W. Battery and rod at 0 and both pumps at Off give nothing, so
    // the whole step lands on the charge point.
    EXPECT_TRUE(logs.contains(tier_line("INFO", "-", "Limit reached, enforcing limits with controll_power -606.0.")));
    EXPECT_EQ(cp().lpc_charging_power_limit, 11040.0 - 606.0);
    EXPECT_EQ(battery().lpc_battery_power_limit, 0.0);
    EXPECT_EQ(heat_pump().lpc_sg_ready_limit, 1);
  }

  // 5. The unmetered heat pump reports "Unknown" -> ERROR naming it; the other limits
  //    stay, the walk and the production limit still run (pv1's stale limit is cleared).
  {
    set(kHeatPump2, "sgReadyMode", "Unknown");
    pv1().lpp_pv_limit = 5000.0;
    const auto cp_before = *cp().lpc_charging_power_limit;
    LogCapture logs;
    pass();
    EXPECT_TRUE(logs.contains(tier_line("ERROR", "ESORVEX0151",
                                        "HeatPump " + std::string(kHeatPump2) +
                                            " reports an unknown sgReadyMode 'Unknown'. It adds nothing to the CLS "
                                            "consumption.")));
    EXPECT_EQ(battery().lpc_battery_power_limit, 0.0);
    EXPECT_EQ(rod().lpc_heating_power_limit, 0.0);
    EXPECT_EQ(heat_pump().lpc_sg_ready_limit, 1);
    EXPECT_EQ(hp2.lpc_sg_ready_limit, 1);
    EXPECT_LT(*cp().lpc_charging_power_limit, cp_before);
    EXPECT_FALSE(pv1().lpp_pv_limit);
  }

  // 6. Consumption far under the set point -> raised from the charge point first.
  set(ids().battery, "currentPower", 0.0);
  set(ids().heat_pump, "currentPower", 0.0);
  set(ids().charge_point, "currentPower", 500.0);
  set(ids().grid_meter, "currentPower", 500.0);
  const double cp_before_raise = *cp().lpc_charging_power_limit;
  pass();
  // The controller's output 227.4 W: P 0.05 × (2970 − 500) = 123.5 plus D 0.005 ×
  // (10890 − 500) / 0.5 s = 103.9 (the consumption fell from 10890 W). All of it goes to
  // the charge point, which is below its maximum; nothing is left for the others.
  ASSERT_TRUE(cp().lpc_charging_power_limit);
  EXPECT_DOUBLE_EQ(*cp().lpc_charging_power_limit, cp_before_raise + 227.4);
  EXPECT_EQ(hp2.lpc_sg_ready_limit, 1);
  EXPECT_EQ(heat_pump().lpc_sg_ready_limit, 1);
  EXPECT_EQ(rod().lpc_heating_power_limit, 0.0);
  EXPECT_EQ(battery().lpc_battery_power_limit, 0.0);

  //    On one phase its limit (above the one-phase maximum of 7360 W) is not released; the
  //    surplus passes on to the next device.
  set(ids().charge_point, "phaseCount", 1);
  const double cp_one_phase = *cp().lpc_charging_power_limit;
  pass();
  EXPECT_EQ(cp().lpc_charging_power_limit, cp_one_phase);
  EXPECT_EQ(hp2.lpc_sg_ready_limit, 2);

  // 7. LPC inactive -> every consumption limit cleared in that pass.
  set_lpc(false, 3000.0);
  pass();
  EXPECT_FALSE(battery().lpc_battery_power_limit);
  EXPECT_FALSE(rod().lpc_heating_power_limit);
  EXPECT_FALSE(heat_pump().lpc_sg_ready_limit);
  EXPECT_FALSE(hp2.lpc_sg_ready_limit);
  EXPECT_FALSE(cp().lpc_charging_power_limit);
  EXPECT_DOUBLE_EQ(t.current_lpc.as_double(), 3000.0);  // controller and value kept
  EXPECT_TRUE(t.pid_lpc);
}

TEST_F(LimitTierLpc, FirstActivePassMakesAControllerAndAnyChangeOfTheValueMakesANewOne) {
  auto& t = make_tier();
  set_lpc(true, 22000.0);
  refresh();
  LogCapture logs;
  t.update_lpc_limits();
  EXPECT_TRUE(logs.contains(
      tier_line("DEBUG", "-", "Updating current LimitTier Controller due new lpc Value 22000.0 (old 22000)")));
  ASSERT_TRUE(t.pid_lpc);
  logs.clear();
  t.update_lpc_limits();
  EXPECT_FALSE(logs.contains("Updating current LimitTier Controller"));
  set_lpc(true, 22000.5);
  refresh();
  t.update_lpc_limits();
  EXPECT_TRUE(logs.contains(
      tier_line("DEBUG", "-", "Updating current LimitTier Controller due new lpc Value 22000.5 (old 22000.0)")));
}

TEST_F(LimitTierLpc, ZeroOutputGoesToTheLoweringWalk) {
  auto& t = make_tier();
  set_lpc(true, 4200.0);
  refresh();
  t.update_lpc_limits();
  battery().lpc_battery_power_limit.reset();
  t.pid_lpc = PID(0.0, 0.0, 0.0, 0.0, {-2000.0, 2000.0});  // answers exactly 0
  LogCapture logs;
  t.update_lpc_limits();
  EXPECT_TRUE(logs.contains(tier_line("INFO", "-", "Limit reached, enforcing limits with controll_power 0.0.")));
  EXPECT_EQ(battery().lpc_battery_power_limit, 800.0);  // dropped to its draw, walk ended
  EXPECT_FALSE(rod().lpc_heating_power_limit);
}

TEST_F(LimitTierLpc, NoControllerOutputChangesNoLimit) {
  auto& t = make_tier();
  set_lpc(true, 4200.0);
  // Two draws near the largest double: the measured sum is no finite number.
  set(ids().battery, "currentPower", 1.7e308);
  set(ids().charge_point, "currentPower", 1.7e308);
  refresh();
  battery().lpc_battery_power_limit = 2000.0;
  LogCapture logs;
  t.update_lpc_limits();
  EXPECT_TRUE(logs.contains(tier_line("WARNING", "WSORVEX0003", "PID controller did not return a valid output.")));
  EXPECT_EQ(battery().lpc_battery_power_limit, 2000.0);
}

TEST_F(LimitTierLpc, ResetClearsOnlyTheHeatPumpAttributeOfItsInterface) {
  auto& t = make_tier();
  heat_pump().lpc_sg_ready_limit = 1;
  heat_pump().lpc_heating_power_limit = 1500.0;
  t._reset_limits();
  EXPECT_FALSE(heat_pump().lpc_sg_ready_limit);
  EXPECT_EQ(heat_pump().lpc_heating_power_limit, 1500.0);

  heat_pump().interfaces = {"heatpump", "smartmeterconsumer"};
  heat_pump().lpc_sg_ready_limit = 1;
  t._reset_limits();
  EXPECT_EQ(heat_pump().lpc_sg_ready_limit, 1);
  EXPECT_FALSE(heat_pump().lpc_heating_power_limit);
}

// ---------------------------------------------------------------------------------------
// Consumption limit: the walks

class LimitTierWalks : public LimitTierHousehold {
 protected:
  void SetUp() override {
    LimitTierHousehold::SetUp();
    make_tier();
    tier().pid_lpc = LimitTier::_init_pid(4158.0);
  }
};

TEST_F(LimitTierWalks, SgReadyCapStepsOneLevelPerPass) {
  // Battery and rod already at their floor, so the lowering walk reaches the heat pump.
  set(ids().battery, "currentPower", 0.0);
  refresh();
  battery().lpc_battery_power_limit = 0.0;
  rod().lpc_heating_power_limit = 0.0;
  std::vector<std::optional<int>> lowering;
  std::vector<std::optional<double>> cp_limits;
  for (int i = 0; i < 3; ++i) {
    tier()._enforce_lpc_limits(-500);
    lowering.push_back(heat_pump().lpc_sg_ready_limit);
    cp_limits.push_back(cp().lpc_charging_power_limit);
  }
  EXPECT_THAT(lowering, ElementsAre(2, 1, 1));
  // Only the third pass, at Off already, goes on to the charge point (draw 0 W).
  EXPECT_THAT(cp_limits, ElementsAre(std::nullopt, std::nullopt, 0.0));

  // Raising needs a gap above the heat pump's rated 3500 W: set point 4158 − consumption
  // 450 (the heat pump itself) + lower devices 0.
  cp().lpc_charging_power_limit.reset();
  std::vector<std::optional<int>> raising;
  for (int i = 0; i < 2; ++i) {
    tier()._relax_lpc_limits(300);
    raising.push_back(heat_pump().lpc_sg_ready_limit);
  }
  EXPECT_THAT(raising, ElementsAre(2, std::nullopt));
  // 1 -> 2 ended the walk; 2 -> none went on with the unchanged surplus to the rod.
  EXPECT_EQ(rod().lpc_heating_power_limit, 300.0);

  // Without the gap nothing moves.
  heat_pump().lpc_sg_ready_limit = 1;
  rod().lpc_heating_power_limit = 0.0;
  tier().pid_lpc->setpoint = 3000.0;
  tier()._relax_lpc_limits(300);
  EXPECT_EQ(heat_pump().lpc_sg_ready_limit, 1);
  EXPECT_EQ(rod().lpc_heating_power_limit, 300.0);
}

TEST_F(LimitTierWalks, ChargePointIsRaisedOnlyAboveItsStep) {
  cp().assigned_car = &device<devices::Car>(ids().car);
  // Lower devices draw: battery 800 + rod 0 + heat pump 450.
  struct Case {
    const char* name;
    double draw;
    double setpoint;  // gap = set point − (1250 + draw) + 1250
    bool raised;
  };
  const Case cases[] = {
      {"idle, gap at the 6 A three-phase power", 0, 4140, false},
      {"idle, gap just above it", 0, 4141, true},
      {"charging, gap at one more ampere", 1000, 1000 + 690, false},
      {"charging, gap just above it", 1000, 1000 + 691, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(ids().charge_point, "currentPower", c.draw);
    refresh();
    tier().pid_lpc->setpoint = c.setpoint;
    cp().lpc_charging_power_limit = 5000.0;
    tier()._relax_lpc_limits(100);
    EXPECT_EQ(*cp().lpc_charging_power_limit, c.raised ? 5100.0 : 5000.0);
  }
  // The car's minimum counts when it is above the charger's: 10 A -> 6900 W.
  set(ids().car, "minChargingCurrent", 10);
  set(ids().charge_point, "currentPower", 0.0);
  refresh();
  tier().pid_lpc->setpoint = 6900;
  cp().lpc_charging_power_limit = 5000.0;
  tier()._relax_lpc_limits(100);
  EXPECT_EQ(cp().lpc_charging_power_limit, 5000.0);
  tier().pid_lpc->setpoint = 6901;
  tier()._relax_lpc_limits(100);
  EXPECT_EQ(cp().lpc_charging_power_limit, 5100.0);
}

TEST_F(LimitTierWalks, ChargePointLimitIsReleasedOnlyAtTheMaximumWithAllPhases) {
  set(ids().charge_point, "currentPower", 1000.0);
  refresh();
  tier().pid_lpc->setpoint = 20000;  // ample gap
  struct Case {
    const char* name;
    int phases;
    double limit;
    std::optional<double> after;
    std::optional<double> rod_after;  // the surplus passed on
  };
  // 32 A: 7360 W on one phase, 22080 W on three.
  const Case cases[] = {
      {"one phase, below its maximum: raised", 1, 7000, 7360, 140},
      {"one phase, at its maximum: kept, surplus on", 1, 7360, 7360, 500},
      {"one phase, above it: kept, surplus on", 1, 11040, 11040, 500},
      {"three phases, below: raised", 3, 21800, 22080, 220},
      {"three phases, at the maximum: released", 3, 22080, std::nullopt, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(ids().charge_point, "phaseCount", c.phases);
    refresh();
    cp().lpc_charging_power_limit = c.limit;
    rod().lpc_heating_power_limit = 0.0;
    heat_pump().lpc_sg_ready_limit.reset();
    tier()._relax_lpc_limits(500);
    EXPECT_EQ(cp().lpc_charging_power_limit, c.after);
    EXPECT_EQ(rod().lpc_heating_power_limit, c.rod_after);
  }
}

TEST_F(LimitTierWalks, NonClsDevicesTakeNoPartAndLoseTheirLimits) {
  set_entry("batteryConfigurations", 0, {{"controllableLocalSystem", false}});
  refresh();
  battery().lpc_battery_power_limit = 100.0;
  tier()._enforce_lpc_limits(-500);
  EXPECT_FALSE(battery().lpc_battery_power_limit);
  EXPECT_EQ(rod().lpc_heating_power_limit, 0.0);  // the lowest CLS device took the deficit
}

TEST_F(LimitTierWalks, RelaxWithoutControllerLogs63) {
  tier().pid_lpc.reset();
  rod().lpc_heating_power_limit = 0.0;
  LogCapture logs;
  tier()._relax_lpc_limits(500);
  EXPECT_TRUE(logs.contains(
      tier_line("ERROR", "ESORVEX0063", "No PID controller initialized. So LPC limit can't be lowered")));
  EXPECT_EQ(rod().lpc_heating_power_limit, 0.0);
}

TEST_F(LimitTierWalks, HeatPumpWithoutSgReadyIsLimitedInWatts) {
  heat_pump().interfaces = {"heatpump", "smartmeterconsumer"};
  battery().lpc_battery_power_limit = 0.0;
  set(ids().battery, "currentPower", 0.0);
  refresh();
  rod().lpc_heating_power_limit = 0.0;
  tier()._enforce_lpc_limits(-500);
  // Maximum 3.5 kW from its heating configuration; the present draw of 450 W is lower.
  EXPECT_EQ(heat_pump().lpc_heating_power_limit, 450.0);
  EXPECT_FALSE(heat_pump().lpc_sg_ready_limit);
  tier()._relax_lpc_limits(4000);
  // Raised to its maximum; the 950 W beyond go to the next lower device, the rod.
  EXPECT_EQ(heat_pump().lpc_heating_power_limit, 3500.0);
  EXPECT_EQ(rod().lpc_heating_power_limit, 950.0);
}

TEST_F(LimitTierWalks, HeatPumpWithoutPowerStateIsSkippedWith74) {
  add_unmetered_heat_pump("Low");
  rebuild();
  make_tier();
  tier().pid_lpc = LimitTier::_init_pid(4158.0);
  auto& hp2 = device<devices::HeatPump>(kHeatPump2);
  hp2.interfaces = {"heatpump"};  // limited in W, but nothing reports its power
  heat_pump().lpc_sg_ready_limit = 1;
  battery().lpc_battery_power_limit = 0.0;
  set(ids().battery, "currentPower", 0.0);
  refresh();
  rod().lpc_heating_power_limit = 0.0;
  LogCapture logs;
  tier()._enforce_lpc_limits(-500);
  EXPECT_TRUE(logs.contains(tier_line("ERROR", "ESORVEX0074", "HeatPump " + std::string(kHeatPump2) +
                                                                   " has no currentPower state.")));
  EXPECT_FALSE(hp2.lpc_heating_power_limit);
  EXPECT_EQ(cp().lpc_charging_power_limit, 0.0);  // the walk went on past it
}

// ---------------------------------------------------------------------------------------
// Faults of one device

class LimitTierFaults : public LimitTierHousehold {};

TEST_F(LimitTierFaults, HeatPumpWithoutHeatingConfigurationIsSkippedWithItsLimitsKept) {
  // A heat pump registered for the run whose heating configuration is missing.
  add_unmetered_heat_pump("Low", /*configured=*/false);
  rebuild();
  hub().add_device(std::make_unique<devices::HeatPump>(kHeatPump2));
  refresh();
  auto& t = make_tier();
  auto& hp2 = device<devices::HeatPump>(kHeatPump2);
  hp2.lpc_sg_ready_limit = 1;
  set_lpc(true, 4200.0);
  set(ids().charge_point, "currentPower", 11040.0);  // far above the set point
  refresh();
  LogCapture logs;
  t.update_limits();
  EXPECT_TRUE(logs.contains(tier_line("ERROR", "ESORVEX0150",
                                      "HeatPump " + std::string(kHeatPump2) +
                                          " has no heating configuration. It takes no part in the LPC limits; its "
                                          "limits are kept.")));
  EXPECT_EQ(hp2.lpc_sg_ready_limit, 1);
  EXPECT_EQ(battery().lpc_battery_power_limit, 800.0);  // the rest of the pass went on
  set_lpc(false);
  refresh();
  t.update_limits();
  EXPECT_FALSE(hp2.lpc_sg_ready_limit);  // cleared with all others once the LPC ends
}

TEST_F(LimitTierFaults, PvRecordsWithoutAUsableThingId) {
  auto& t = make_tier();
  Json list = *household().section("pvConfigurations");
  list.push_back(Json{{"kwPeak", 3.0}});
  list.push_back(Json{{"pvThingId", 42}, {"kwPeak", 3.0}});
  household().set_section("pvConfigurations", list);
  set_lpp(true, 7800.0);
  set(ids().grid_meter, "currentPower", -15000.0);
  refresh();
  LogCapture logs;
  t.update_lpp_limits();
  const std::string record = "{'kwPeak': 3.0}";
  EXPECT_TRUE(logs.contains(tier_line("ERROR", "ESORVEX0000", "No pvThingID in pv config: " + record)));
  EXPECT_TRUE(logs.contains(tier_line("ERROR", "ESORVEX0001", "No pvThingID in pv config: " + record)));
  EXPECT_TRUE(logs.contains(tier_line("ERROR", "ESORVEX0018", "No pvThingID in pv config: " + record)));
  EXPECT_TRUE(logs.contains(tier_line("ERROR", "ESORVEX0002", "No device found for pvThingID: 42")));
  EXPECT_TRUE(logs.contains(tier_line("ERROR", "ESORVEX0019", "No device found for pvThingID: 42")));
  // Neither adds its peak power to the target: 0.99 × 7800 + 5000 (pv2, not CLS).
  EXPECT_DOUBLE_EQ(t._get_lpp_limit(), 0.99 * 7800 + 5000);
  EXPECT_TRUE(pv1().lpp_pv_limit);  // the CLS inverter was still limited
}

TEST_F(LimitTierFaults, ClsInverterWithoutPowerLimitProducerIsSkippedWithItsLimitKept) {
  add_plain_inverter();
  rebuild();
  auto& t = make_tier();
  auto& pv3 = device<devices::PV>(kPv3);
  pv3.lpp_pv_limit = 1234.0;
  set_lpp(true, 7800.0);
  set(ids().grid_meter, "currentPower", -20000.0);  // feed-in far above the target
  refresh();
  LogCapture logs;
  t.update_lpp_limits();
  EXPECT_TRUE(logs.contains(tier_line("ERROR", "ESORVEX0152",
                                      "PV " + std::string(kPv3) +
                                          " has no powerLimitProducer state, so its maximum power is unknown. Its LPP "
                                          "limit is kept.")));
  EXPECT_EQ(pv3.lpp_pv_limit, 1234.0);
  ASSERT_TRUE(pv1().lpp_pv_limit);  // configured after it: still lowered
  EXPECT_LT(*pv1().lpp_pv_limit, 8000.0);
}

// ---------------------------------------------------------------------------------------
// Production limit

class LimitTierLpp : public LimitTierHousehold {
 protected:
  // A controller whose output is exactly the set point minus the feed-in (W), after one
  // pass has fixed the target.
  void exact_controller() {
    tier().update_lpp_limits();
    tier().pid_lpp = PID(1.0, 0.0, 0.0, tier().current_lpp.as_double(), {-2000.0, 2000.0});
  }
  // The grid meter so that the exact controller answers `output` W.
  void feed_in_for_output(double output) {
    set(ids().grid_meter, "currentPower", output - tier().current_lpp.as_double());
    refresh();
  }
};

TEST_F(LimitTierLpp, FeedInTargetAddsThePeakPowerOfNonClsInverters) {
  auto& t = make_tier();
  set_lpp(true, 5000.0);
  set_entry("pvConfigurations", 1, {{"kwPeak", 3.0}});
  refresh();
  EXPECT_DOUBLE_EQ(t._get_lpp_limit(), 0.99 * 5000 + 3000);  // 7950 W
  // A peak power that is no number counts as missing.
  set_entry("pvConfigurations", 1, {{"kwPeak", "3"}});
  refresh();
  EXPECT_DOUBLE_EQ(t._get_lpp_limit(), 0.99 * 5000);
  // A missing CLS flag: warning 2, the inverter counts as not CLS.
  Json list = *household().section("pvConfigurations");
  list[0].erase("controllableLocalSystem");
  household().set_section("pvConfigurations", list);
  refresh();
  LogCapture logs;
  EXPECT_DOUBLE_EQ(t._get_lpp_limit(), 0.99 * 5000 + 8000);
  EXPECT_TRUE(logs.contains(tier_line("WARNING", "WSORVEX0002",
                                      "Device " + ids().pv1 + " does not have controllableLocalSystem configured.")));
}

TEST_F(LimitTierLpp, FeedInAboveTargetLimitsTheInverterInThatPassAndInactiveLiftsIt) {
  add_pv_controllers();
  auto& t = make_tier();
  set_lpp(true, 7800.0);
  // Target 0.99 × 7800 + 5000 = 12722 W; feed-in 15000 W.
  set(ids().grid_meter, "currentPower", -15000.0);
  household().clear_logs();
  pass();
  ASSERT_TRUE(pv1().lpp_pv_limit);
  const double limit = *pv1().lpp_pv_limit;
  EXPECT_NEAR(limit, 8000 + 0.05 * (12722 - 15000), 1e-6);
  EXPECT_THAT(actions_of(ids().pv1),
              ElementsAre(Pair("activateLpp", Json(true)), Pair("powerLimitProducer", Json(limit))));
  EXPECT_THAT(actions_of(ids().pv2), ElementsAre(Pair("enableExportLimit", Json(false))));  // not CLS
  EXPECT_DOUBLE_EQ(t.current_lpp.as_double(), 0.99 * 7800 + 5000);

  set_lpp(false, 7800.0);
  household().clear_logs();
  pass();
  EXPECT_FALSE(pv1().lpp_pv_limit);
  EXPECT_THAT(actions_of(ids().pv1), ElementsAre(Pair("activateLpp", Json(false))));
}

TEST_F(LimitTierLpp, ExportLimitingClsInverterGetsTheTargetItselfEvenInsideTheDeadBand) {
  set_entry("pvConfigurations", 1, {{"controllableLocalSystem", true}});
  set_lpp(true, 7800.0);
  refresh();
  make_tier();
  exact_controller();
  feed_in_for_output(100.0);
  tier().update_lpp_limits();
  EXPECT_EQ(pv2().lpp_pv_limit, 0.99 * 7800);
}

TEST_F(LimitTierLpp, DeadBandHoldsOnlyWhileAnExportLimitingClsInverterProduces) {
  set_entry("pvConfigurations", 1, {{"controllableLocalSystem", true}});
  set_lpp(true, 7800.0);
  set(ids().pv1, "currentPower", -500.0);
  refresh();
  make_tier();
  exact_controller();
  struct Case {
    const char* name;
    double pv2_power;
    double output;
    double after;
  };
  const Case cases[] = {
      {"export limiter produces, +200 W: held", -2100, 200, 1000},
      {"export limiter produces, +300 W: followed", -2100, 300, 1300},
      {"export limiter idle, +200 W: followed", 0, 200, 1200},
      {"export limiter produces, -250 W: held", -2100, -250, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(ids().pv2, "currentPower", c.pv2_power);
    feed_in_for_output(c.output);
    pv1().lpp_pv_limit = 1000.0;
    tier().update_lpp_limits();
    ASSERT_TRUE(pv1().lpp_pv_limit);
    EXPECT_NEAR(*pv1().lpp_pv_limit, c.after, 1e-6);
  }
}

TEST_F(LimitTierLpp, SingleInverterOperations) {
  auto& t = make_tier();
  struct Case {
    const char* name;
    double production;      // W, positive
    double max_value;       // powerLimitProducer maxValue, W
    double kw_peak;
    std::optional<double> limit;
    double output;
    std::optional<double> after;
  };
  const Case cases[] = {
      {"raised to the maximum: released", 2500, 3300, 8, 3000, 400, std::nullopt},
      {"far above the production: not raised", 2500, 8000, 8, 5000, 400, 5000},
      {"raised within the maximum", 2500, 8000, 8, 3000, 400, 3400},
      {"no limit: nothing to raise", 2500, 8000, 8, std::nullopt, 400, std::nullopt},
      {"first lowering starts from the maximum", 9000, 8000, 10, std::nullopt, -300, 7700},
      {"kWp below maxValue bounds it", 4000, 8000, 5, std::nullopt, -300, 4700},
      {"a target below 0 becomes 0", 100, 8000, 8, 100, -300, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    household().set_state(ids().pv1, "powerLimitProducer", c.max_value, 0.0, c.max_value);
    set(ids().pv1, "currentPower", -c.production);
    set_entry("pvConfigurations", 0, {{"kwPeak", c.kw_peak}});
    refresh();
    pv1().lpp_pv_limit = c.limit;
    const Json& record = hub().veltrano_config().pv_configs().at(0);
    if (c.output > 0) {
      t._relax_lpp_limits(c.output, pv1(), record);
    } else {
      t._enforce_lpp_limits(c.output, pv1(), record);
    }
    EXPECT_EQ(pv1().lpp_pv_limit, c.after);
  }
}

TEST_F(LimitTierLpp, MissingPeakPowerUsesTheInverterMaximumWith79) {
  auto& t = make_tier();
  Json list = *household().section("pvConfigurations");
  list[0].erase("kwPeak");
  household().set_section("pvConfigurations", list);
  refresh();
  LogCapture logs;
  EXPECT_EQ(t._max_pv_power(pv1(), hub().veltrano_config().pv_configs().at(0)), 8000.0);
  EXPECT_TRUE(logs.contains(tier_line("ERROR", "ESORVEX0079", "No kwPeak configured for pvThingID: " + ids().pv1)));
}

TEST_F(LimitTierLpp, ALimitOfZeroStaysWithoutALogLine) {
  set_lpp(true, 7800.0);
  refresh();
  make_tier();
  exact_controller();
  feed_in_for_output(-500.0);
  pv1().lpp_pv_limit = 0.0;
  LogCapture logs;
  tier().update_lpp_limits();
  EXPECT_EQ(pv1().lpp_pv_limit, 0.0);
  EXPECT_FALSE(logs.contains("LPP Limit reached"));
}

TEST_F(LimitTierLpp, ControllerIsFedWhileInactiveAndANewTargetMakesANewOneKeepingTheLimits) {
  auto& t = make_tier();
  set_lpp(false, 7800.0);
  refresh();
  t.update_lpp_limits();
  ASSERT_TRUE(t.pid_lpp);
  EXPECT_DOUBLE_EQ(t.pid_lpp->proportional(), 0.05 * ((0.99 * 7800 + 5000) - 1200));  // fed with the feed-in
  set_lpp(true, 6000.0);
  refresh();
  pv1().lpp_pv_limit = 4000.0;
  LogCapture logs;
  t.update_lpp_limits();
  EXPECT_TRUE(logs.contains("Updating current LimitTier Controller due new lpp Value 10940.0 (old 12722.0)"));
  EXPECT_DOUBLE_EQ(t.pid_lpp->setpoint, 0.99 * 6000 + 5000);
  // Kept and raised by the new controller's first output, 0.05 × (10940 − 1200 W fed in)
  // = 487 W: the limits go on from where they were.
  EXPECT_TRUE(logs.contains("LPP Limit not reached, relaxing limits with controll_power 487.0."));
  EXPECT_EQ(pv1().lpp_pv_limit, 4000.0 + 487.0);
}

}  // namespace
}  // namespace sorvex::power_flow::testing
