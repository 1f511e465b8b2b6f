// The PV-surplus distribution in a closed loop: the stand-in's power model answers every
// set-point at the grid meter, so what the distribution hands out shows in the next pass.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "power_flow_fixture.h"
#include "sorvex/controllers/heat_pump_controller.h"
#include "sorvex/devices/energy_meter.h"
#include "sorvex/devices/grid_support.h"
#include "sorvex/devices/pv.h"
#include "sorvex/power_flow_manager/power_flow_constrains.h"
#include "sorvex/devices/heat_pump.h"
#include "sorvex/devices/heating_rod.h"
#include "sorvex/devices/switch.h"
#include "support/hub_pass.h"
#include "support/log_capture.h"

namespace sorvex::power_flow::testing {
namespace {

using configurations::DevConfigPvSurplus;
using ::testing::ElementsAre;
using sorvex::testing::LogCapture;

// A heating rod under external control: its measured power comes from the model, its
// target becomes the set-point in its update.
class ModelHeatingRod : public RampedTestController {
 public:
  using RampedTestController::RampedTestController;
  double current_power() const override { return controllers::current_power_state(base_device()); }
  double available_power_for_system() const override { return current_power(); }
  void update() override {
    if (written_ == power_device_surplus) return;
    auto& rod = static_cast<devices::HeatingRod&>(base_device());
    rod.set_external_control(true);
    rod.set_heating_power(power_device_surplus);
    written_ = power_device_surplus;
  }

 private:
  std::optional<double> written_;
};

class ClosedLoop : public PowerFlowHousehold {
 protected:
  void SetUp() override {
    PowerFlowHousehold::SetUp();
    reset_ems();
    model_ = sorvex::testing::RunningStandin::demo_model();
    auto& h = model();
    h.set_state(ids().charge_point, "power", false);
    h.set_state(ids().battery, "enableForcePower", true);
    h.set_state(ids().battery, "forcePower", 0.0);
    h.set_state(ids().heat_pump, "sgReadyMode", "Standard");  // 1500 W
    h.set_state(ids().switch_, "power", false);
    h.set_model_input("pv1", {{"availablePower", 0}});
    h.set_model_input("pv2", {{"availablePower", 0}});
    model_ems_ = make_ems_on(model_->port());
    register_demo_devices(*model_ems_);
  }
  void TearDown() override {
    manager.reset();
    model_ems_.reset();
    model_.reset();
    PowerFlowHousehold::TearDown();
  }

  nymea_standin::Household& model() { return model_->household(); }
  EMS& model_ems() { return *model_ems_; }
  template <class C>
  C& add(const std::string& thing_id) {
    return *model_ems().add_controller<C>(*model_ems().device_manager().get_device_by_id(thing_id));
  }
  // One EMS pass as far as the distribution goes: refresh, distribute, set-points (the
  // test sends the configuration signals itself).
  void pass() {
    sorvex::testing::HubPass{.hub = model_ems(), .clock = clock, .reread_config = false, .manager = manager.get()}();
  }
  double meter_power() { return model().state_value(ids().grid_meter, "currentPower").get<double>(); }

  std::unique_ptr<sorvex::testing::RunningStandin> model_;
  std::unique_ptr<EMS> model_ems_;
};

TEST_F(ClosedLoop, SurplusSwitchesALoadFreesLowerOnesWaitsThenRamps) {
  std::vector<std::string> switched_off;
  auto& sw = add<ShiftableTestController>(ids().switch_);
  auto& hp = add<ShiftableTestController>(ids().heat_pump);
  auto& rod = add<ModelHeatingRod>(ids().heating_rod);
  sw.measured = hp.measured = true;
  hp.switch_off_journal = rod.switch_off_journal = &switched_off;
  hp.on_switch_off = [&] { static_cast<devices::HeatPump&>(hp.base_device()).set_sg_ready_state("Off"); };
  bool switch_on = false;
  sw.decide = [&](double mean, double) {
    if (switch_on || mean < 1200) return 0.0;
    switch_on = true;
    static_cast<devices::Switch&>(sw.base_device()).set_power(true);
    return 1200.0;
  };
  manager = std::make_unique<PrioPowerFlowManager>(model_ems().device_manager(), clock);
  signals::dev_config_pv_surplus_changed.send(
      {}, DevConfigPvSurplus{.filterTimeConstant = 600, .postSwitchTimeout = 60, .pidKp = 0.05});
  signals::pv_surplus_priolist_changed.send({}, PvSurplusPriolists{entries({ids().switch_, ids().heat_pump, ids().heating_rod}), {}});

  // Importing: nothing to hand out, the rod stays off.
  for (int i = 0; i < 20; ++i) pass();
  EXPECT_DOUBLE_EQ(rod.power_device_surplus, 0);
  EXPECT_LT(manager->surplus_mean.at("net_only"), 0);

  // Export rises -> the rod takes it up pass by pass while the means climb.
  model().set_model_input("pv1", {{"availablePower", 2600}});
  int passes = 0;
  while (!switch_on && passes < 2000) {
    pass();
    ++passes;
  }
  ASSERT_TRUE(switch_on) << "the switch was never offered 1200 W";
  EXPECT_GT(passes, 100);
  EXPECT_LT(sw.offers.front().first, sw.offers[sw.offers.size() / 2].first);
  // The switch took 1200 W -> the lower devices were switched off, lowest first.
  EXPECT_THAT(switched_off, ElementsAre(ids().heating_rod, ids().heat_pump));
  EXPECT_DOUBLE_EQ(rod.power_device_surplus, 0);
  EXPECT_EQ(model().state_value(ids().heat_pump, "sgReadyMode"), "Off");
  EXPECT_EQ(model().state_value(ids().switch_, "power"), true);

  // Dead time: 60 s in which no target moves, also across a wall-clock step back.
  const auto offers = sw.offers.size();
  const auto hp_offers = hp.offers.size();
  const auto deltas = rod.deltas.size();
  const auto actions_before = model().actions().size();
  for (int i = 0; i < 119; ++i) {
    if (i == 60) clock.step_wall(-3600);
    pass();
  }
  EXPECT_EQ(sw.offers.size(), offers);
  EXPECT_EQ(hp.offers.size(), hp_offers);
  EXPECT_EQ(rod.deltas.size(), deltas);
  EXPECT_EQ(model().actions().size(), actions_before);
  EXPECT_DOUBLE_EQ(rod.power_device_surplus, 0);
  EXPECT_LT(meter_power(), 0);  // exporting all the while

  // The dead time is over -> the rod ramps on the remaining export.
  for (int i = 0; i < 20; ++i) pass();
  EXPECT_GT(rod.power_device_surplus, 100);
  EXPECT_GT(model().state_value(ids().heating_rod, "currentPower").get<double>(), 100);

  // The meter goes offline -> every listed device goes to its fault state, twice a pass.
  model().set_state(ids().grid_meter, "connected", false);
  LogCapture logs;
  pass();
  EXPECT_EQ(sw.fault_states, 2);
  EXPECT_EQ(hp.fault_states, 2);
  EXPECT_EQ(rod.fault_states, 2);
  const auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("ESORVEX0095") != l.npos; }),
            2);
}

// An SG-Ready heat pump with its real controller between the grid operator's consumption
// limit and the PV surplus: the limit is written on the device by the limit tier and obeyed
// by the controller in the same pass, whatever the surplus wants.
TEST_F(ClosedLoop, SgReadyHeatPumpObeysTheConsumptionLimitInTheSamePass) {
  auto& pump_device = static_cast<devices::HeatPump&>(*model_ems().device_manager().get_device_by_id(ids().heat_pump));
  model().set_state(ids().heat_pump, "sgReadyMode", "Low");  // 450 W
  model_ems().device_manager().update_devices();  // the factory reads the pump's interfaces
  auto* pump = model_ems().add_controller(pump_device, controllers::HPController::hp_controller_class_factory(pump_device));
  ASSERT_NE(pump, nullptr);
  manager = std::make_unique<PrioPowerFlowManager>(model_ems().device_manager(), clock);
  signals::dev_config_pv_surplus_changed.send(
      {}, DevConfigPvSurplus{.filterTimeConstant = 60, .postSwitchTimeout = 60, .pidKp = 0.05});
  signals::pv_surplus_priolist_changed.send({}, PvSurplusPriolists{entries({ids().heat_pump}), {}});
  std::vector<devices::PV*> inverters;
  for (const auto& device : model_ems().device_manager().devices()) {
    if (auto* pv = dynamic_cast<devices::PV*>(device.get())) inverters.push_back(pv);
  }
  ASSERT_NE(model_ems().get_grid_support(), nullptr);
  LimitTier tier(model_ems().device_manager(), *model_ems().get_grid_support(), *model_ems().get_ntp(), inverters,
                 model_ems().veltrano_config());
  auto level = [&] { return model().state_value(ids().heat_pump, "sgReadyMode").get<std::string>(); };
  // A full pass: synchronisation, limits, distribution, controllers.
  const sorvex::testing::HubPass limited_pass{
      .hub = model_ems(), .clock = clock, .reread_config = false, .tier = &tier, .manager = manager.get()};
  auto run_until = [&](const std::string& wanted, int max_passes) {
    for (int i = 0; i < max_passes && level() != wanted; ++i) limited_pass();
    return level();
  };

  // PV surplus, no limit -> the pump steps up to Standard (the most a version 1.1 pump has).
  model().set_model_input("pv1", {{"availablePower", 4200}});
  model().set_model_input("pv2", {{"availablePower", 2100}});
  ASSERT_EQ(run_until("Standard", 4000), "Standard");
  EXPECT_FALSE(pump_device.lpc_sg_ready_limit.has_value());

  // Night, the operator limits consumption to 400 W -> as the limit controller's output
  // grows, the battery and the rod are limited first, then the pump's cap goes to 2 and
  // on to 1. Whatever cap a pass announces, the pump is at or below it when the pass ends.
  model().set_model_input("pv1", {{"availablePower", 0}});
  model().set_model_input("pv2", {{"availablePower", 0}});
  model().set_state(ids().grid_support, "lpcValue", 400);
  model().set_state(ids().grid_support, "isLpcActive", true);
  const std::map<std::string, int> levels{{"Off", 1}, {"Low", 2}, {"Standard", 3}, {"High", 4}};
  std::vector<int> caps_seen;
  for (int i = 0; i < 600 && level() != "Off"; ++i) {
    limited_pass();
    const int cap = pump_device.lpc_sg_ready_limit.value_or(4);
    if (caps_seen.empty() || caps_seen.back() != cap) caps_seen.push_back(cap);
    ASSERT_LE(levels.at(level()), cap) << "pass " << i;
  }
  EXPECT_THAT(caps_seen, ElementsAre(4, 2, 1));
  EXPECT_EQ(level(), "Off");

  // Held there: 396 W of headroom never reach the pump's rated power, and the surplus
  // distribution cannot lift it either.
  for (int i = 0; i < 600; ++i) limited_pass();
  EXPECT_EQ(pump_device.lpc_sg_ready_limit, 1);
  EXPECT_EQ(level(), "Off");

  // The sun is back -> the headroom exceeds the rated power, the cap goes 1 -> 2 -> none
  // and the surplus takes the pump up again.
  model().set_model_input("pv1", {{"availablePower", 4200}});
  model().set_model_input("pv2", {{"availablePower", 2100}});
  EXPECT_EQ(run_until("Standard", 4000), "Standard");
  EXPECT_FALSE(pump_device.lpc_sg_ready_limit.has_value());

  // The limit ends -> nothing is capped.
  model().set_state(ids().grid_support, "isLpcActive", false);
  limited_pass();
  EXPECT_FALSE(pump_device.lpc_sg_ready_limit.has_value());
  EXPECT_EQ(level(), "Standard");
}

}  // namespace
}  // namespace sorvex::power_flow::testing
