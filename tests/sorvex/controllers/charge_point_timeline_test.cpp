// The charge point controller end to end: the stand-in's power model plays charger and
// meter, the test plays the car and the PV, and every pass runs in the hub's order with
// the real grid limits and the real PV-surplus distribution.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorvex/controllers/charge_point_controller.h"
#include "sorvex/devices/car.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/nymea_plugin_interface/config_handlers.h"
#include "sorvex/power_flow_manager/power_flow_constrains.h"
#include "sorvex/power_flow_manager/power_flow_fixture.h"
#include "sorvex/power_flow_manager/prio_power_flow_manager.h"
#include "support/hub_pass.h"

namespace sorvex::controllers {
namespace {

using sorvex::testing::kDemoStartTime;
using ::testing::IsEmpty;
using Json = nlohmann::ordered_json;

constexpr int kSimplePvExcessPause = 3100;  // SIMPLE_PV_EXCESS, no surplus: pause
constexpr int kPvExcessPause = 2100;        // PV_EXCESS, no surplus: pause
constexpr int kDynPricingPause = 4100;      // DYN_PRICING, no surplus: pause
constexpr int kScheduledMinCurrent = 5000;  // SCHEDULED with the minimum-current option

// The demo household on the power model: no PV, the battery held at 0 W, the other loads
// off, the charger off and nothing plugged in; the charge point alone in the PV-surplus
// priority list and a fast surplus control (smoothing over 2 s, 5 s dead time, Kp 0.5).
class CPTimeline : public power_flow::testing::PowerFlowHousehold {
 protected:
  void SetUp() override {
    PowerFlowHousehold::SetUp();
    reset_ems();
    model_ = sorvex::testing::RunningStandin::demo_model();
    auto& h = model();
    h.set_state(ids().battery, "enableForcePower", true);
    h.set_state(ids().battery, "forcePower", 0.0);
    h.set_state(ids().heat_pump, "sgReadyMode", "Off");
    h.set_state(ids().switch_, "power", false);
    h.set_state(ids().charge_point, "power", false);
    h.set_state(ids().charge_point, "pluggedIn", false);
    h.set_state(ids().charge_point, "desiredPhaseCount", 1);
    pv(0);
    // The default list too: the distribution drops every entry the default list lacks.
    const Json priolist = Json::array({{{"thingId", ids().charge_point}, {"locked", false}}});
    Json ems_config = h.section("emsConfigurations").value();
    ems_config[0]["pvSurplusPriolist"] = priolist;
    ems_config[0]["defaultPvSurplusPriolist"] = priolist;
    h.set_section("emsConfigurations", ems_config);
    h.set_section("devConfigPvSurplus", Json{{"filterTimeConstant", 2},
                                             {"postSwitchTimeout", 5},
                                             {"pidKp", 0.5},
                                             {"pidKi", 0.0},
                                             {"pidKd", 0.0},
                                             {"pidSetpoint", 0.0}});
  }
  void TearDown() override {
    hub_.reset();
    model_.reset();
    PowerFlowHousehold::TearDown();
  }

  // The charging configuration, then the hub on the model with what its first pass
  // builds (session record, grid limits, PV-surplus distribution) and the controller with
  // a schedule over the current period asking for `req_energy`.
  void start(int mode, int desired_phases, int switch_delay, int min_on_time, double req_energy,
             const std::string& charging_schedule = "") {
    Json charging = model().section("chargingConfigurations").value();
    charging[0]["optimizationMode"] = mode;
    charging[0]["desiredPhaseCount"] = desired_phases;
    charging[0]["switchDelayPhase"] = switch_delay;
    charging[0]["durationMinAfterTurnOn"] = min_on_time;
    charging[0]["priceThreshold"] = -100.0;  // the lowest price of the day: the price now lies above it
    charging[0]["chargingSchedule"] = charging_schedule;
    model().set_section("chargingConfigurations", charging);
    hub_ = make_ems_on(model_->port());
    register_demo_devices(*hub_);
    hub_->device_manager().update_devices();
    cp().assigned_car = hub_->get_car();
    hub_->charging_session_config = std::make_unique<ChargingSessionConfigHandler>(hub_->nycli());
    hub_->limit_tier = std::make_unique<power_flow::LimitTier>(hub_->device_manager(), *hub_->get_grid_support(),
                                                               *hub_->get_ntp(), hub_->get_pvs(),
                                                               hub_->veltrano_config());
    hub_->prio_power_flow_manager = std::make_unique<power_flow::PrioPowerFlowManager>(hub_->device_manager(), clock);
    ctl_ = hub_->add_controller<CPController>(cp(), hub_->veltrano_config().charging_config());
    ASSERT_NE(ctl_, nullptr);
    Schedule s(hub_->current_period_start, hub_->current_period_end,
               std::make_shared<Context>(Context{"plan-1", req_energy, "07:00:00"}));
    s.add_default_schedule("max_curr", 32);
    ctl_->set_schedule(s);
    pass_.emplace(sorvex::testing::HubPass{.hub = *hub_,
                                           .clock = clock,
                                           .model = &model(),
                                           .tier = hub_->limit_tier.get(),
                                           .manager = hub_->prio_power_flow_manager.get()});
    model().clear_logs();
  }

  // One pass, then `dt` seconds on the clock and the model; `after_pass` runs last.
  void pass(double dt = 0.5) {
    (*pass_)(dt);
    if (after_pass) after_pass();
  }
  // One pass that ends at the wall-clock time `t`, for stretches where only time passes.
  void pass_to(double t) { pass(t - clock.time()); }
  // Passes until `done` holds before one (at most `limit_passes`); false when it never did.
  bool passes_until(const std::function<bool()>& done, int limit_passes) {
    for (int i = 0; i < limit_passes; ++i) {
      if (done()) return true;
      pass();
    }
    return done();
  }

  nymea_standin::Household& model() { return model_->household(); }
  devices::ChargePoint& cp() { return *hub_->get_cp(); }
  CPController& ctl() { return *ctl_; }
  power_flow::PrioPowerFlowManager& manager() { return *hub_->prio_power_flow_manager; }
  Json cp_state(const std::string& state) { return model().state_value(ids().charge_point, state); }
  int set_point() { return cp_state("maxChargingCurrent").get<int>(); }
  bool charger_on() { return cp_state("power").get<bool>(); }
  double meter() { return model().state_value(ids().grid_meter, "currentPower").get<double>(); }
  void pv(double watts) {
    model().set_model_input("pv1", {{"availablePower", watts}});
    model().set_model_input("pv2", {{"availablePower", 0}});
  }
  void plug(bool in) { model().set_state(ids().charge_point, "pluggedIn", in); }
  std::optional<ChargingState> state() {
    if (!ctl_->charging_session) return std::nullopt;
    return ctl_->charging_session->state;
  }
  // The "state" of every session record written to nymea, repeats folded.
  std::vector<int> written_states() {
    std::vector<int> out;
    for (const auto& w : model().writes()) {
      if (w.key != "chargingSessionConfiguration") continue;
      const int s = w.value.at("state").get<int>();
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }
  Json last_record() {
    const auto writes = model().writes();
    for (auto it = writes.rbegin(); it != writes.rend(); ++it) {
      if (it->key == "chargingSessionConfiguration") return it->value;
    }
    return Json();
  }
  // The charger's actions the model refused, as "<state> <value>".
  std::vector<std::string> refused_actions() {
    std::vector<std::string> out;
    for (const auto& a : model().actions()) {
      if (a.thing_error != "ThingErrorNoError") out.push_back(a.state_name + " " + a.value.dump());
    }
    return out;
  }
  // The charger's set-points written from action `first` on, in order.
  std::vector<int> written_set_points(std::size_t first) {
    std::vector<int> out;
    const auto all = model().actions();
    for (std::size_t i = first; i < all.size(); ++i) {
      const auto& a = all[i];
      if (a.thing_id == ids().charge_point && a.state_name == "maxChargingCurrent") {
        EXPECT_TRUE(a.value.is_number_integer()) << a.value.dump();
        out.push_back(a.value.get<int>());
      }
    }
    return out;
  }

  // Runs after every pass.
  std::function<void()> after_pass;

 private:
  std::unique_ptr<sorvex::testing::RunningStandin> model_;
  std::unique_ptr<EMS> hub_;
  std::optional<sorvex::testing::HubPass> pass_;
  CPController* ctl_ = nullptr;
};

// DYN_PRICING above the price threshold, fixed 1 phase: a charge from PV surplus, the car
// full, unplugged and plugged in again.
TEST_F(CPTimeline, DynamicPricingOnSurplusFromPlugInToANewSession) {
  start(kDynPricingPause, 1, 30, 10, 0);
  for (int i = 0; i < 4; ++i) pass();
  EXPECT_EQ(state(), std::nullopt);  // no demand while no car is plugged in

  // Plug in -> a session, PENDING at once (no surplus, the price too high), charger off.
  plug(true);
  pass();
  EXPECT_EQ(state(), ChargingState::PENDING);
  EXPECT_FALSE(ctl().enabled);
  EXPECT_FALSE(charger_on());

  // Export over 1518 W -> 1 phase, target 1380 W -> RUNNING, the charger on at 6 A.
  pv(2400);  // 2000 W export over the 400 W base load
  ASSERT_TRUE(passes_until([&] { return state() == ChargingState::RUNNING; }, 20));
  EXPECT_EQ(cp().surplus_desired_phase_count, 1);
  EXPECT_DOUBLE_EQ(ctl().power_device_surplus, 1380);
  EXPECT_TRUE(ctl().enabled);
  EXPECT_TRUE(charger_on());
  EXPECT_EQ(set_point(), 6);
  EXPECT_EQ(cp_state("phaseCount"), 1);

  // More PV -> the current rises in whole amperes and the meter settles near 0 W.
  const std::size_t first = model().actions().size();
  pv(4400);
  for (int i = 0; i < 60; ++i) pass();
  const auto set_points = written_set_points(first);
  ASSERT_FALSE(set_points.empty());
  // Up in whole amperes to the surplus (4000 W / 230 V = 17.4 A), then within an ampere of it.
  const auto top = std::max_element(set_points.begin(), set_points.end());
  EXPECT_TRUE(std::is_sorted(set_points.begin(), top)) << ::testing::PrintToString(set_points);
  EXPECT_GE(*top, 17);
  EXPECT_LE(*top, 18);
  for (auto it = top; it != set_points.end(); ++it) EXPECT_GE(*it, *top - 1) << ::testing::PrintToString(set_points);
  EXPECT_LT(std::abs(meter()), 230) << "one ampere on one phase";
  EXPECT_EQ(state(), ChargingState::RUNNING);

  // The car is full and draws nothing -> 120 s later the session is SUCCESS, charger off.
  model().advance_model(24 * 3600);
  EXPECT_EQ(model().state_value(ids().car, "batteryLevel"), 100);
  EXPECT_EQ(cp_state("charging"), false);
  const double stopped = clock.monotonic();
  pass();
  pass(119);  // waiting only
  pass();     // at 119.5 s
  EXPECT_EQ(state(), ChargingState::RUNNING);
  pass();  // at 120 s
  EXPECT_EQ(state(), ChargingState::SUCCESS);
  EXPECT_DOUBLE_EQ(clock.monotonic() - 0.5 - stopped, 120);
  EXPECT_FALSE(ctl().enabled);
  EXPECT_FALSE(charger_on());

  // Unplug -> the completed session goes to nymea ("batteryLevel" 100) and is forgotten;
  // the next pass opens one for the next car and switches the charger on for it. (Left
  // plugged in, this mode's plug-in rule would forget the completed session at once and
  // open a new one.)
  pv(0);
  plug(false);
  pass();
  EXPECT_EQ(last_record()["state"], value(ChargingState::SUCCESS));
  EXPECT_EQ(last_record()["batteryLevel"], 100);
  EXPECT_EQ(state(), std::nullopt);
  pass();
  EXPECT_EQ(state(), ChargingState::INITIALIZED);
  EXPECT_TRUE(charger_on());
  // Plug in (no surplus now) -> a new session, PENDING, the charger off.
  plug(true);
  pass();
  pass();
  EXPECT_EQ(state(), ChargingState::PENDING);
  EXPECT_FALSE(charger_on());
  EXPECT_EQ(written_states(), (std::vector<int>{6, 2, 3, 1, 6}));
  EXPECT_THAT(refused_actions(), IsEmpty());
}

// Automatic phases under the grid operator's consumption limit, as the real limit tier
// sets it: the switch from 1 to 3 phases never lets the charger draw more than the limit
// of the pass, and a limit under the 3-phase minimum pauses the charge. With a switch
// delay of 30 s and without one.
class CPTimelineUnderLimit : public CPTimeline, public ::testing::WithParamInterface<int> {
 protected:
  // The charge point alone under the limit: the other limitable devices are no
  // controllable local systems.
  void SetUp() override {
    CPTimeline::SetUp();
    for (const char* section : {"batteryConfigurations", "heatingConfigurations", "heatingRodConfigurations"}) {
      Json list = model().section(section).value();
      list[0]["controllableLocalSystem"] = false;
      model().set_section(section, list);
    }
  }
  void lpc(double watts) {
    model().set_state(ids().grid_support, "lpcValue", watts);
    model().set_state(ids().grid_support, "isLpcActive", true);
  }
  // After every pass: the charger is off, or its set-point on the larger of the reported
  // and the commanded phase count stays within the limit of the pass. The charger's
  // actions of the pass are replayed as well, so that no step of the pass went over it.
  void check_limit() {
    const auto limit = cp().lpc_charging_power_limit;
    const auto all = model().actions();
    for (; seen_ < all.size(); ++seen_) {
      const auto& a = all[seen_];
      if (a.thing_id != ids().charge_point) continue;
      if (a.state_name == "power") {
        on_ = a.value.get<bool>();
      } else if (a.state_name == "maxChargingCurrent") {
        amps_ = a.value.get<int>();
      } else if (a.state_name == "desiredPhaseCount") {
        phases_ = a.value.get<int>();
      } else {
        continue;
      }
      if (on_ && limit) {
        EXPECT_LE(amps_ * 230.0 * phases_, *limit)
            << "after " << a.state_name << " " << a.value.dump() << " at " << clock.monotonic();
      }
    }
    ++checked_passes_;
    if (!charger_on() || !limit) return;
    const int phases = std::max(cp_state("phaseCount").get<int>(), cp_state("desiredPhaseCount").get<int>());
    EXPECT_LE(set_point() * 230.0 * phases, *limit) << "at " << clock.monotonic();
  }
  void watch_limit() {
    seen_ = model().actions().size();
    on_ = charger_on();
    amps_ = set_point();
    phases_ = cp_state("desiredPhaseCount").get<int>();
    after_pass = [this] { check_limit(); };
  }

  std::size_t seen_ = 0;
  bool on_ = false;
  int amps_ = 0;
  int phases_ = 0;
  int checked_passes_ = 0;
};

TEST_P(CPTimelineUnderLimit, SwitchToThreePhasesKeepsTheLimit) {
  const int delay = GetParam();
  lpc(2000);
  start(kSimplePvExcessPause, 0, delay, 60, 1);  // automatic phases, 60 s minimum on time
  watch_limit();

  // Plug in with 2000 W export -> 1 phase at 6 A; the PV covers the charge, no limit.
  plug(true);
  pv(2400);
  ASSERT_TRUE(passes_until([&] { return state() == ChargingState::RUNNING && ctl().enabled; }, 20));
  EXPECT_EQ(cp_state("phaseCount"), 1);
  pv(4400);
  for (int i = 0; i < 20; ++i) pass();
  EXPECT_FALSE(cp().lpc_charging_power_limit.has_value());
  EXPECT_GT(set_point(), 10);

  // A cloud: the charge exceeds the limit plus the PV -> the tier limits the charge point.
  pv(1500);
  ASSERT_TRUE(passes_until([&] { return cp().lpc_charging_power_limit.has_value(); }, 10));
  // The sun is back: the limit rises to the 1-phase maximum and stays while the LPC is
  // active; the minimum on time runs out, with the surplus for 3 phases.
  pv(8000);
  for (int i = 0; i < 10; ++i) pass();
  pass(30);
  std::optional<double> switch_started;
  std::optional<double> commanded;
  std::vector<std::string> command_pass;  // the charger's actions of the pass with the command
  std::size_t seen = model().actions().size();
  after_pass = [&] {
    check_limit();
    if (!switch_started && ctl().started_phase_switching_hysteresis) switch_started = clock.monotonic();
    const auto all = model().actions();
    std::vector<std::string> this_pass;
    bool command_now = false;
    for (; seen < all.size(); ++seen) {
      if (all[seen].thing_id != ids().charge_point) continue;
      this_pass.push_back(all[seen].state_name + " " + all[seen].value.dump());
      command_now = command_now || (!commanded && all[seen].state_name == "desiredPhaseCount" && all[seen].value == 3);
    }
    if (command_now) {
      commanded = clock.monotonic();
      command_pass = this_pass;
    }
  };
  ASSERT_TRUE(passes_until([&] { return switch_started.has_value(); }, 60));
  // The limit is held at the 1-phase maximum (32 A), not released: 3 phases would exceed it.
  ASSERT_TRUE(cp().lpc_charging_power_limit.has_value());
  EXPECT_DOUBLE_EQ(*cp().lpc_charging_power_limit, 32 * 230);
  EXPECT_EQ(cp().surplus_desired_phase_count, 3);
  EXPECT_EQ(state(), ChargingState::PENDING);
  EXPECT_TRUE(ctl().enabled);

  // The command goes out from three quarters of the delay on (on the starting pass without
  // one); the charger reports 3 phases, the switch ends and the session runs again.
  ASSERT_TRUE(passes_until([&] { return commanded.has_value(); }, 2 * delay + 2));
  EXPECT_DOUBLE_EQ(*commanded - *switch_started, 0.75 * delay);
  EXPECT_EQ(cp_state("phaseCount"), 3);
  if (delay == 0) {
    // Still at full current on 1 phase when the switch starts: the set-point goes down to
    // the 3-phase cap (7360 W / 690 W per A) before the command, then to the minimum.
    EXPECT_THAT(command_pass, ::testing::ElementsAre("maxChargingCurrent 10", "desiredPhaseCount 3",
                                                     "maxChargingCurrent 6"));
  } else {
    EXPECT_THAT(command_pass, ::testing::ElementsAre("desiredPhaseCount 3"));  // at the minimum already
  }
  ASSERT_TRUE(passes_until([&] { return !ctl().started_phase_switching_hysteresis; }, 2 * delay + 2));
  EXPECT_EQ(state(), ChargingState::RUNNING);
  ASSERT_TRUE(passes_until([&] { return charger_on() && cp_state("charging").get<bool>(); }, 20));
  EXPECT_EQ(state(), ChargingState::RUNNING);

  // Less PV and a limit of 0 W: the limit falls under the 3-phase minimum (4140 W) -> paused.
  lpc(0);
  pv(3000);
  ASSERT_TRUE(passes_until([&] { return ctl().paused_for_grid_limit(); }, 20));
  EXPECT_FALSE(charger_on());
  EXPECT_EQ(cp_state("phaseCount"), 3);
  EXPECT_LT(*cp().lpc_charging_power_limit, 4140);
  for (int i = 0; i < 10; ++i) pass();
  EXPECT_GT(checked_passes_, 60);
  EXPECT_THAT(refused_actions(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Delays, CPTimelineUnderLimit, ::testing::Values(30, 0));

// PV_EXCESS: unplugging while charging, the target missed, ends the session INTERRUPTED;
// the record says so once before the hub drops it.
TEST_F(CPTimeline, UnplugWhileChargingInPvExcess) {
  start(kPvExcessPause, 1, 30, 10, 1);
  plug(true);
  pv(2400);
  ASSERT_TRUE(passes_until([&] { return ctl().enabled; }, 20));
  pass();
  plug(false);
  pass();
  EXPECT_FALSE(ctl().enabled);
  EXPECT_EQ(state(), ChargingState::INTERRUPTED);
  for (int i = 0; i < 5; ++i) pass();
  const auto states = written_states();
  EXPECT_EQ(std::count(states.begin(), states.end(), value(ChargingState::INTERRUPTED)), 1);
  EXPECT_THAT(states, ::testing::ElementsAre(value(ChargingState::PENDING), value(ChargingState::RUNNING),
                                             value(ChargingState::INTERRUPTED), value(ChargingState::INITIALIZED)));
  EXPECT_FALSE(charger_on());  // this mode leaves the charger off for the next car
  EXPECT_THAT(refused_actions(), IsEmpty());
}

// SCHEDULED with the minimum-current option: the charger is switched on for the next car,
// no charge before the window, full current in it, PENDING and off after it.
TEST_F(CPTimeline, ScheduledWindow) {
  // 2025-01-15 is a Wednesday; the clock starts at 10:07.
  Json windows = Json::array();
  for (const char* day : {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"}) {
    const bool today = std::string(day) == "wednesday";
    windows.push_back({{"day", day}, {"startTime", today ? "10:10" : "00:00"}, {"endTime", today ? "10:20" : "00:00"}});
  }
  start(kScheduledMinCurrent, 0, 30, 10, 1, windows.dump());

  // Unplugged: the charger is switched on at the maximum for the next car.
  pass();
  EXPECT_EQ(state(), ChargingState::INITIALIZED);
  EXPECT_TRUE(charger_on());
  EXPECT_EQ(set_point(), 32);

  // Plugged in before the window -> no charge.
  plug(true);
  pass();
  EXPECT_EQ(state(), ChargingState::PENDING);
  EXPECT_FALSE(charger_on());
  EXPECT_FALSE(ctl().enabled);
  pass_to(kDemoStartTime + 3 * 60 - 2);  // waiting only: 10:09:58
  pass();
  EXPECT_EQ(state(), ChargingState::PENDING);
  EXPECT_FALSE(charger_on());

  // Inside the window -> charging at full current on every phase.
  ASSERT_TRUE(passes_until([&] { return ctl().enabled; }, 30));
  EXPECT_GE(clock.time(), kDemoStartTime + 3 * 60);
  pass();
  EXPECT_EQ(state(), ChargingState::RUNNING);
  EXPECT_TRUE(charger_on());
  EXPECT_EQ(set_point(), 32);
  EXPECT_EQ(cp_state("phaseCount"), 3);
  EXPECT_EQ(cp_state("charging"), true);
  pass_to(kDemoStartTime + 13 * 60 - 2);  // 10:19:58
  pass();
  EXPECT_TRUE(ctl().enabled);
  EXPECT_TRUE(charger_on());

  // After the window -> PENDING and off, also on later passes.
  ASSERT_TRUE(passes_until([&] { return !ctl().enabled; }, 30));
  EXPECT_GE(clock.time(), kDemoStartTime + 13 * 60);
  for (int i = 0; i < 4; ++i) pass();
  EXPECT_EQ(state(), ChargingState::PENDING);
  EXPECT_FALSE(charger_on());
  EXPECT_EQ(cp_state("charging"), false);
  EXPECT_THAT(refused_actions(), IsEmpty());
}

}  // namespace
}  // namespace sorvex::controllers
