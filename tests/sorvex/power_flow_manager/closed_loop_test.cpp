// The PV-surplus distribution in a closed loop: the stand-in's power model answers every
// set-point at the grid meter, so what the distribution hands out shows in the next pass.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "power_flow_fixture.h"
#include "sorvex/devices/heat_pump.h"
#include "sorvex/devices/heating_rod.h"
#include "sorvex/devices/switch.h"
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
    model_ = std::make_unique<sorvex::testing::RunningStandin>(nymea_standin::Household::from_file(
        std::string(SORVEX_SOURCE_DIR) + "/tools/nymea-standin/scenarios/demo-household-model.json"));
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
  // One EMS pass as far as the distribution goes: refresh, distribute, set-points.
  void pass() {
    model_ems().device_manager().update_devices();
    manager->update();
    for (auto& controller : model_ems().controllers) controller->update();
    clock.advance(0.5);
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

}  // namespace
}  // namespace sorvex::power_flow::testing
