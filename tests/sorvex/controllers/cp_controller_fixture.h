#pragma once
// Test support of the charge point controller: the demo household on a real hub with the
// car assigned to the charge point, the controller built through the hub, and the
// stand-in's books read as text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorvex/controllers/charge_point_controller.h"
#include "sorvex/devices/car.h"
#include "sorvex/devices/charge_point.h"
#include "support/ems_fixture.h"

namespace sorvex::controllers::testing {

using Json = nlohmann::ordered_json;

inline const std::string kLog = "sorvex.controllers.base_controller.CPController ";

// The demo household on a real hub: the car assigned to the charge point (as the runner
// assigns it), the controller built through the hub, the stand-in's books read as text.
// The demo charge point reports 16 A (6..32 A) on 3 of 3 phases, plugged in, switched on
// and not charging; the car is at 40 % of 60 kWh and takes at least 6 A.
class CPControllerTest : public sorvex::testing::EmsHousehold {
 protected:
  void SetUp() override {
    EmsHousehold::SetUp();
    update_devices();
    cp().assigned_car = &car();
    household().clear_logs();
  }

  devices::ChargePoint& cp() { return *ems().get_cp(); }
  devices::Car& car() { return *ems().get_car(); }

  // The demo's charging configuration (PV_EXCESS with options 1, 0, 0; automatic phases)
  // with another mode code.
  configurations::ChargingConfiguration config(int mode) {
    auto c = ems().veltrano_config().charging_config();
    c.optimizationMode = mode;
    return c;
  }
  // Builds the controller through the hub, as the runner does.
  CPController& make(int mode) {
    controller_ = ems().add_controller<CPController>(cp(), config(mode));
    if (controller_ == nullptr) throw std::runtime_error("controller not added");
    return *controller_;
  }
  CPController& ctl() { return *controller_; }
  // Drops the controller, puts the charge point back as the demo has it, and builds a new one.
  CPController& remake(int mode) {
    auto& list = ems().controllers;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == controller_; }),
               list.end());
    controller_ = nullptr;
    set_cp({{"power", true},
            {"pluggedIn", true},
            {"charging", false},
            {"maxChargingCurrent", 16},
            {"phaseCount", 3},
            {"totalEnergyConsumed", 1520.3}});
    cp().interfaces = {"evcharger", "smartmeterconsumer", "phaseswitching"};
    cp().lpc_charging_power_limit = std::nullopt;
    cp().surplus_desired_phase_count = 0;
    household().clear_logs();
    seen_actions_ = 0;
    return make(mode);
  }
  // Re-evaluates with another code, as the hub does after a configuration change.
  void evaluate(int mode) {
    ctl().charging_config.optimizationMode = mode;
    ctl().evaluate_opti_mode();
  }

  // A schedule over the current period with "max_curr" 32 A and a context.
  Schedule schedule(double req_energy = 1.0) {
    Schedule s(ems().current_period_start, ems().current_period_end,
               std::make_shared<Context>(Context{"plan-1", req_energy, "07:00:00"}));
    s.add_default_schedule("max_curr", 32);
    return s;
  }
  // Hands over a schedule and creates the session, as the first pass with a demand does.
  void with_session(ChargingState state = ChargingState::INITIALIZED) {
    ctl().set_schedule(schedule());
    ctl()._create_charging_session();
    ctl().charging_session->state = state;
  }

  // Sets states of the charge point in the stand-in and synchronises.
  void set_cp(const std::vector<std::pair<std::string, Json>>& states) {
    for (const auto& [state, value] : states) household().set_state(ids().charge_point, state, value);
    update_devices();
  }
  void set_car(const std::string& state, const Json& value) {
    household().set_state(ids().car, state, value);
    update_devices();
  }

  // The actions booked since the last clear, as "<state> <value>" ("car " before the car's).
  // Every one must have been accepted.
  std::vector<std::string> actions() {
    const auto all = household().actions();
    std::vector<std::string> out;
    for (std::size_t i = seen_actions_; i < all.size(); ++i) {
      const auto& a = all[i];
      EXPECT_EQ(a.thing_error, "ThingErrorNoError") << a.state_name << " " << a.value.dump();
      out.push_back((a.thing_id == ids().car ? "car " : "") + a.state_name + " " + a.value.dump());
    }
    seen_actions_ = all.size();
    return out;
  }

  CPController* controller_ = nullptr;
  std::size_t seen_actions_ = 0;
};

}  // namespace sorvex::controllers::testing
