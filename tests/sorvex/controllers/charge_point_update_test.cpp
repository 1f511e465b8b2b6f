// The charge point controller's current by mode, its plug-in handling and its update pass.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cp_controller_fixture.h"
#include "sorvex/controllers/charge_point_controller.h"
#include "sorvex/devices/dyn_electricity_pricing.h"
#include "sorvex/errors.h"
#include "support/log_capture.h"

namespace sorvex::controllers {
namespace {

using sorvex::testing::LogCapture;
using testing::CPControllerTest;
using testing::kLog;
using Json = nlohmann::ordered_json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Adds to the charge point fixture a way to set the tariff's prices and a counter of matching log
// lines.
class CPCurrentTest : public CPControllerTest {
 protected:
  // Dereferences the hub's pricing device without a check, so it is called only while the demo's
  // pricing configuration is in place.
  devices::DynamicElectricityPricing& tariff() { return *ems().get_dyn_e_pricing(); }
  // Sets the tariff's prices (ct/kWh) and synchronises.
  void prices(double lowest, double average, double highest, double current) {
    household().set_state(ids().tariff, "lowestPrice", lowest);
    household().set_state(ids().tariff, "averageTotalCost", average);
    household().set_state(ids().tariff, "highestPrice", highest);
    household().set_state(ids().tariff, "currentTotalCost", current);
    // The controller reads prices through the synchronised device, so they take effect only after
    // this call.
    update_devices();
  }
  // Counts captured lines that contain the text anywhere. A test can then require that a message
  // appears exactly once rather than at least once.
  std::size_t count_lines(const LogCapture& logs, const std::string& text) {
    const auto lines = logs.lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }
};

// ---------------------------------------------------------------------------------------
// Current by mode

TEST_F(CPCurrentTest, PvExcessCurrent) {
  // Each row reaches its mode and options the way nymea's configuration does: through the
  // mode code and its decoder.
  struct Case {
    const char* what;
    int code;  // PV_EXCESS, its first option digit: 0 minimum current, 1 and 2 pause
    int surplus_phases;
    double target;  // W
    int reported_phases;
    std::optional<double> limit;  // W
    double expect;                // A
    const char* line;             // a line that must be logged, or ""
  };
  // The expected currents work out at 230 V per phase. 6900 W / (3 × 230 V) = 10 A; on one
  // reported phase 6900 W / 230 V = 30 A; 1380 W / 230 V = 6 A with a reported 0 read as 1. In the
  // last row, 4140 W / (3 × 230 V) = 6 A, the charger's minimum, so no range is left.
  const std::vector<Case> cases{
      {"6900 W on 3 phases", 2100, 3, 6900, 3, std::nullopt, 10, ""},
      {"6900 W on 1 phase, not clamped", 2100, 1, 6900, 1, std::nullopt, 30, ""},
      {"no target with phases selected", 2100, 1, 0, 1, std::nullopt, 0, ""},
      {"a reported 0 phases counts as 1", 2100, 1, 1380, 0, std::nullopt, 6, ""},
      {"no surplus phases, minimum current", 2000, 0, 0, 3, std::nullopt, 6,
       "DEBUG - Returning minimum charge point current."},
      {"no surplus phases, pause", 2100, 0, 5000, 3, std::nullopt, 0,
       "DEBUG - Not enough solar excess for charge point available."},
      {"no surplus phases, pause pending", 2200, 0, 5000, 3, std::nullopt, 0, ""},
      // An unknown option never gets that far: the decoder refuses the code, the mode is
      // UNSET and its current the charger's present set-point.
      {"no surplus phases, unknown option refused", 2700, 0, 5000, 3, std::nullopt, 16,
       "ERROR ESORVEX0111 Invalid optimizationMode 2700: its first option digit 7 is none of 0 (minimum current), 1 "
       "and 2 (pause). Charging stays off until a valid code is configured."},
      {"limit leaves maximum = minimum", 2100, 3, 6900, 3, 4140, 0,
       "DEBUG - Minimum charge point current is greater than or equal to maximum charge point current."},
  };
  // One controller serves all rows. evaluate re-decodes each row's code, and the surplus phases,
  // target and limit are set again per row.
  make(2100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Captures only what this row logs.
    LogCapture logs;
    evaluate(c.code);
    cp().surplus_desired_phase_count = c.surplus_phases;
    ctl().power_device_surplus = c.target;
    cp().lpc_charging_power_limit = c.limit;
    // The reported phase count, not the surplus phase count, divides the target power, as the
    // 1-surplus-phase rows show.
    set_cp({{"phaseCount", c.reported_phases}});
    EXPECT_DOUBLE_EQ(ctl().get_curr_schedule_vals(), c.expect);
    // An empty expected line skips the log check for rows whose outcome has no message of its own.
    if (*c.line != '\0') {
      EXPECT_THAT(logs.lines(), Contains(kLog + c.line));
    }
    // Only the 2700 row is refused. The flag follows the code evaluated last, so the valid row
    // after it clears it again.
    EXPECT_EQ(ctl().opti_mode_refused(), c.code == 2700);
    // The refused digit 7 never reaches the stored options.
    EXPECT_NE(ctl().opti_options[0], 7);
    // No row logs WSORVEX0096.
    EXPECT_EQ(logs.count("WSORVEX0096"), 0u);
  }
}

TEST_F(CPCurrentTest, CurrentOfTheOtherModes) {
  make(0);
  // The schedule is handed over before the loop, so code 1000 reads 32 A from the plan's default
  // max_curr.
  ctl().set_schedule(schedule());
  struct Case {
    int code;
    double expect;
  };
  // NO_OPTIMIZATION: the maximum; PV_OPTIMIZED: the plan now; UNSET: the present set-point.
  for (const Case& c : std::vector<Case>{{0, 32}, {1000, 32}, {9, 16}}) {
    SCOPED_TRACE(c.code);
    // The demo charger's present set-point is 16 A, which is what the UNSET row returns.
    evaluate(c.code);
    EXPECT_DOUBLE_EQ(ctl().get_curr_schedule_vals(), c.expect);
  }
}

TEST_F(CPCurrentTest, PriceThreshold) {
  struct Case {
    double lowest, average, highest, deviation, expect;
  };
  // The threshold moves from the average towards the lowest price for a negative deviation, and
  // towards the highest for a positive one, in percent of that gap. 20 − 0.5 × (20 − 10) = 15; 20
  // + 0.5 × (30 − 20) = 25; −150 % gives 5, below the lowest price. Results are rounded to two
  // decimals, as 16.67 and 0.12 show.
  const std::vector<Case> cases{
      {10, 20, 30, -50, 15}, {10, 20, 30, -100, 10}, {10, 20, 30, 100, 30},  {10, 20, 30, 0, 20},
      {10, 20, 30, 50, 25},  {10, 20, 30, -150, 5},  {10, 20, 30, -33.3, 16.67},
      {10, 10, 30, -50, 10},  // average equal to the lowest price: the average, whatever the deviation
      {10, 30, 30, 80, 30},
      {0, 0.25, 1, -50, 0.12},  // 0.125 exactly: halfway goes to the even neighbour
  };
  make(4100);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.average << " at " << c.deviation);
    // The current price is set to the average. Only the lowest, average and highest prices enter
    // the threshold.
    prices(c.lowest, c.average, c.highest, c.average);
    const auto threshold = ctl()._rel_price_to_abs_price(tariff(), c.deviation);
    // With all three prices present, every row must yield a threshold.
    ASSERT_TRUE(threshold.has_value());
    EXPECT_DOUBLE_EQ(*threshold, c.expect);
  }
}

TEST_F(CPCurrentTest, DynamicPricingCurrent) {
  make(4100);  // DYN_PRICING, pause without surplus
  // −50 % puts the threshold at 20 − 0.5 × 10 = 15 ct/kWh for the prices below.
  ctl().charging_config.priceThreshold = -50;
  cp().surplus_desired_phase_count = 0;

  // At the threshold price: the maximum current.
  prices(10, 20, 30, 15);
  // A price equal to the threshold still counts as cheap and gets the charger's 32 A maximum.
  EXPECT_DOUBLE_EQ(ctl().get_curr_schedule_vals(), 32);
  // Above it: the PV-excess current.
  prices(10, 20, 30, 15.01);
  // Above the threshold the PV-excess rule decides. With no surplus phases and the pause option,
  // it gives 0 A.
  EXPECT_DOUBLE_EQ(ctl().get_curr_schedule_vals(), 0);
  cp().surplus_desired_phase_count = 1;
  ctl().power_device_surplus = 2300;
  // 2300 W over the 3 phases the charger reports gives 2300 / (3 × 230) = 10/3 A. The value below
  // the 6 A minimum comes back unchanged, so this call does not apply the low-current rule.
  EXPECT_DOUBLE_EQ(ctl().get_curr_schedule_vals(), 10.0 / 3);
}

TEST_F(CPCurrentTest, DynamicPricingWithoutItsInputsFallsBackToPvExcess) {
  make(4100);
  // 0 % puts the threshold at the average, 20 ct/kWh. A price of 1 ct/kWh would therefore take the
  // grid branch if every input were present.
  ctl().charging_config.priceThreshold = 0;
  prices(10, 20, 30, 1);  // cheap: would charge from the grid
  cp().surplus_desired_phase_count = 0;
  {
    SCOPED_TRACE("no priceThreshold");
    ctl().charging_config.priceThreshold = std::nullopt;
    LogCapture logs;
    // Without priceThreshold the result is the PV-excess current, 0 A here.
    EXPECT_DOUBLE_EQ(ctl().get_curr_schedule_vals(), 0);
    EXPECT_THAT(logs.lines(), Contains(kLog + "ERROR ESORVEX0008 Could not read priceThreshold from charging config "
                                              "using minimum pricThreshold (-100)"));
    // Restored so that each block below lacks only its own input.
    ctl().charging_config.priceThreshold = 0;
  }
  {
    SCOPED_TRACE("no threshold price (a tariff without lowestPrice or highestPrice)");
    LogCapture logs;
    // Given no threshold price, the grid-consumption rule yields 0 A and a warning instead of a
    // comparison.
    EXPECT_DOUBLE_EQ(ctl().dynamic_pricing2grid_consumption(std::nullopt, 1), 0);
    EXPECT_THAT(logs.lines(), Contains(kLog + "WARNING WSORVEX0099 No price threshold found in charging config. "
                                              "Incompatible versions?"));
  }
  {
    SCOPED_TRACE("no pricing device");
    // Blanking the pricing thing id and re-reading the section leaves the hub without a pricing
    // device.
    Json section = *household().section("dynamicElectricPricingConfigurations");
    section[0]["dynamicElectricPricingThingId"] = "";
    household().set_section("dynamicElectricPricingConfigurations", section);
    ems().veltrano_config().update_dyn_e_pricing_config();
    LogCapture logs;
    EXPECT_DOUBLE_EQ(ctl().get_curr_schedule_vals(), 0);
    EXPECT_THAT(logs.lines(), Contains(kLog + "WARNING WSORVEX0098 EvChargingMode.DYN_PRICING mode selected but no "
                                              "dynamic pricing thing available."));
  }
}

// ---------------------------------------------------------------------------------------
// Low-current rule

TEST_F(CPCurrentTest, LowCurrentRule) {
  // Each row starts from a RUNNING session. The rule may keep, raise or zero the computed current,
  // and may move the session to PENDING.
  struct Case {
    const char* what;
    int code;  // mode code with option 0
    bool enabled;
    bool session;
    int surplus_phases;
    double curr;
    double expect;
    ChargingState state_after;  // the session's state (RUNNING before)
  };
  const std::vector<Case> cases{
      {"disabled: even 0 passes", 2100, false, true, 0, 0, 0, ChargingState::RUNNING},
      {"at the minimum: unchanged", 2100, true, true, 0, 6, 6, ChargingState::RUNNING},
      {"minimum-current mode in PV_EXCESS", 2000, true, true, 0, 3, 6, ChargingState::RUNNING},
      {"minimum-current mode in DYN_PRICING", 4000, true, true, 0, 0, 6, ChargingState::RUNNING},
      {"minimum-current mode does not hold a SCHEDULED stop", 5000, true, true, 0, 0, 0, ChargingState::PENDING},
      {"minimum-current mode does not hold a 0-A plan", 1000, true, true, 0, 0, 0, ChargingState::PENDING},
      {"no surplus phases: pending at 0 A", 2100, true, true, 0, 3, 0, ChargingState::PENDING},
      {"surplus phases: the minimum keeps them", 2100, true, true, 3, 3, 6, ChargingState::RUNNING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first row builds the controller. Later rows rebuild it from the demo charge point, so no
    // session or pending flag carries over.
    if (controller_ == nullptr) {
      make(c.code);
    } else {
      remake(c.code);
    }
    with_session(ChargingState::RUNNING);
    ctl().enabled = c.enabled;
    cp().surplus_desired_phase_count = c.surplus_phases;
    // 3 A and 0 A are raised to the 6 A minimum only when the option is minimum current and the
    // mode is PV_EXCESS or DYN_PRICING. A SCHEDULED stop or a 0 A PV_OPTIMIZED plan is paused
    // instead.
    EXPECT_DOUBLE_EQ(ctl()._handle_low_computed_current(c.curr), c.expect);
    EXPECT_EQ(ctl().charging_session->state, c.state_after);
    // The pending flag is set exactly when the session went to PENDING.
    EXPECT_EQ(ctl().pending_max_current_lower_min, c.state_after == ChargingState::PENDING);
  }
}

TEST_F(CPCurrentTest, LowCurrentRuleResumesOnceAndNeedsASession) {
  make(2100);
  with_session(ChargingState::RUNNING);
  ctl().enabled = true;
  // 2 A is under the 6 A minimum, so the PV_EXCESS pause option returns 0 and pends the session.
  EXPECT_DOUBLE_EQ(ctl()._handle_low_computed_current(2), 0);
  EXPECT_EQ(ctl().charging_session->state, ChargingState::PENDING);

  LogCapture logs;
  // A current at or above the minimum resumes the session. The second call finds it RUNNING and
  // logs no second resume.
  EXPECT_DOUBLE_EQ(ctl()._handle_low_computed_current(8), 8);
  EXPECT_DOUBLE_EQ(ctl()._handle_low_computed_current(9), 9);
  EXPECT_EQ(ctl().charging_session->state, ChargingState::RUNNING);
  EXPECT_FALSE(ctl().pending_max_current_lower_min);
  EXPECT_EQ(count_lines(logs, "Computed current is back above minimum current. Resuming charging."), 1u);

  ctl().charging_session.reset();
  logs.clear();
  // Without a session, the computed current passes through unchanged, with one error as the only
  // line.
  EXPECT_DOUBLE_EQ(ctl()._handle_low_computed_current(2), 2);
  EXPECT_THAT(logs.lines(), ElementsAre(kLog + "ERROR ESORVEX0042 Charging session is None while handling low "
                                               "computed current."));
}

// ---------------------------------------------------------------------------------------
// Plug-in handling

TEST_F(CPCurrentTest, PlugInHandlersKeepTheirSessions) {
  struct Case {
    const char* what;
    int code;
    bool enabled;
    bool plugged;
    ChargingState before;
    bool dropped;
  };
  const std::vector<Case> cases{
      {"SIMPLE_PV_EXCESS drops a SUCCESS session", 3, false, true, ChargingState::SUCCESS, true},
      {"SIMPLE_PV_EXCESS keeps a PENDING session", 3, false, true, ChargingState::PENDING, false},
      {"DYN_PRICING drops an INITIALIZED session", 4, false, true, ChargingState::INITIALIZED, true},
      {"DYN_PRICING keeps a PENDING session", 4, false, true, ChargingState::PENDING, false},
      {"NO_OPTIMIZATION keeps a SUCCESS session", 0, false, true, ChargingState::SUCCESS, false},
      {"NO_OPTIMIZATION drops a PENDING session", 0, false, true, ChargingState::PENDING, true},
      {"nothing while enabled", 3, true, true, ChargingState::RUNNING, false},
      {"nothing without a car", 3, false, false, ChargingState::SUCCESS, false},
      {"PV_EXCESS has no handler", 2, false, true, ChargingState::SUCCESS, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (controller_ == nullptr) {
      make(c.code);
    } else {
      remake(c.code);
    }
    if (!c.plugged) set_cp({{"pluggedIn", false}});
    with_session(c.before);
    // 0.5 marks the requested energy, so the check below can tell whether the handler wrote it.
    ctl().schedule->context->req_energy = 0.5;
    ctl().enabled = c.enabled;
    ctl()._handle_optimization_modes();
    EXPECT_EQ(ctl().charging_session == nullptr, c.dropped);
    // The requested energy becomes 1.0 when the session is dropped. It also does when a plugged
    // car's PENDING session is kept in any mode but NO_OPTIMIZATION.
    const bool asked = c.dropped || (c.before == ChargingState::PENDING && c.plugged && c.code != 0);
    EXPECT_EQ(ctl().schedule->context->req_energy, asked ? 1.0 : 0.5);
  }
}

// ---------------------------------------------------------------------------------------
// Update pass

TEST_F(CPCurrentTest, EarlyReturnsWriteNothing) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string line;
  };
  // Each row lacks one precondition, checked in the order car, schedule, context, demand. The "no
  // schedule" row needs no setup because a fresh controller has none.
  const std::vector<Case> cases{
      {"no car", [this] { cp().assigned_car = nullptr; }, "WARNING WSORVEX0100 Wallbox has no car assigned."},
      {"no schedule", [] {}, "WARNING WSORVEX0043 Controller has no schedule."},
      {"no context",
       [this] {
         Schedule s(ems().current_period_start, ems().current_period_end);
         s.add_default_schedule("max_curr", 32);
         ctl().set_schedule(s);
       },
       "ERROR ESORVEX0092 Schedule context is None."},
      {"no demand", [this] { ctl().set_schedule(schedule(0)); }, "DEBUG - No energy demand scheduled for EV."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (controller_ == nullptr) {
      make(2100);
    } else {
      remake(2100);
    }
    // Assigned before the row's setup, so only the "no car" row removes it.
    cp().assigned_car = &car();
    c.setup();
    // Drains the actions booked by earlier rows and the setup.
    actions();
    LogCapture logs;
    ctl().update();
    EXPECT_EQ(logs.lines().front(), kLog + "DEBUG - ChargePoint Update");
    // The row's message is the pass's last line, so the pass stopped there.
    EXPECT_EQ(logs.lines().back(), kLog + c.line);
    EXPECT_EQ(ctl().charging_session, nullptr);
    EXPECT_THAT(actions(), IsEmpty());
  }
}

TEST_F(CPCurrentTest, GridLimitComesFirstWhateverTheState) {
  struct Case {
    const char* what;
    double limit;  // W, on 3 phases
    std::vector<std::string> actions;
  };
  // At 230 V on 3 phases: 4140 W is 6 A, under the demo set-point of 16 A; 2000 W is about 2.9 A,
  // under the 6 A minimum; 11040 W is exactly 16 A, so nothing changes.
  const std::vector<Case> cases{
      {"a set-point above the cap is lowered", 4140, {"maxChargingCurrent 6"}},
      {"a cap under the minimum switches the charger off", 2000, {"power false"}},
      {"within the cap nothing is written", 11040, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (controller_ == nullptr) {
      make(2100);
    } else {
      remake(2100);
    }
    cp().lpc_charging_power_limit = c.limit;
    LogCapture logs;
    ctl().update();  // disabled and without a schedule: the pass still applies the limit
    EXPECT_EQ(actions(), c.actions);
    EXPECT_THAT(logs.lines(), Contains(kLog + "WARNING WSORVEX0043 Controller has no schedule."));
  }

  // A refused mode code: the limit is applied, then the pass stops.
  remake(2100);
  // A code the decoder refuses.
  evaluate(21);
  actions();
  cp().lpc_charging_power_limit = 4140;
  LogCapture logs;
  ctl().update();
  EXPECT_THAT(actions(), ElementsAre("maxChargingCurrent 6"));
  // The pass stops after applying the limit, before the schedule check that would log this line.
  EXPECT_FALSE(logs.contains("Controller has no schedule."));
}

TEST_F(CPCurrentTest, CompletedSessionOfAnUnpluggedCarIsForgotten) {
  make(0);
  with_session(ChargingState::SUCCESS);
  // Plugged in: the pass ends at the completed session, nothing written.
  ctl().update();
  ASSERT_NE(ctl().charging_session, nullptr);
  EXPECT_THAT(actions(), IsEmpty());
  // Unplugged: forgotten in the same pass, so that the next car can charge.
  set_cp({{"pluggedIn", false}});
  // With the car gone, the completed session is dropped in this pass.
  ctl().update();
  EXPECT_EQ(ctl().charging_session, nullptr);
  // The following pass starts a fresh session from the schedule.
  ctl().update();
  ASSERT_NE(ctl().charging_session, nullptr);
  EXPECT_EQ(ctl().charging_session->state, ChargingState::INITIALIZED);
}

TEST_F(CPCurrentTest, EnableEdgeReportsBeforeTheWriteAndDisableEdgeResets) {
  make(2100);
  ctl().set_schedule(schedule());
  cp().surplus_desired_phase_count = 3;
  // 6900 W on 3 phases is 10 A at 230 V. The enable edge writes phases, power and current in that
  // order.
  ctl().power_device_surplus = 6900;
  actions();
  LogCapture logs;
  ctl().update();
  EXPECT_TRUE(ctl().enabled);
  // The pass that handled the edge clears was_enabled.
  EXPECT_FALSE(ctl().was_enabled);
  EXPECT_THAT(actions(), ElementsAre("desiredPhaseCount 3", "power true", "maxChargingCurrent 10"));
  const auto lines = logs.lines();
  const auto report = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.find("Charging report:") != l.npos; });
  const auto write = std::find(lines.begin(), lines.end(), kLog + "DEBUG - New value of charging current: 10.0 A.");
  ASSERT_NE(report, lines.end());
  ASSERT_NE(write, lines.end());
  // Iterators into one vector compare by position, so this checks that the report precedes the
  // write.
  EXPECT_LT(report, write);

  // The disable edge: the schedule's default maximum current once, the session reported.
  update_devices();
  // The next pass handles the disable edge.
  ctl().disable();
  actions();
  logs.clear();
  update_devices();
  ctl().update();
  // The disable edge restores the schedule's default max_curr of 32 A. The following pass writes
  // nothing.
  EXPECT_THAT(actions(), ElementsAre("maxChargingCurrent 32"));
  EXPECT_FALSE(ctl().was_disabled);
  EXPECT_TRUE(logs.contains("Charging report:"));
  update_devices();
  ctl().update();
  EXPECT_THAT(actions(), IsEmpty());
}

}  // namespace
}  // namespace sorvex::controllers
