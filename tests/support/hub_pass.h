#pragma once
// Test support: one EMS pass on a hub, in the order the hub runs its own, for closed-loop
// tests on the nymea stand-in's power model. The steps, each skipped when its part is not
// given:
//  1. the configuration re-read (`update_all`, which sends the changed configuration on
//     the configuration signals),
//  2. the device refresh,
//  3. the grid limits (`LimitTier::update_limits`),
//  4. the PV-surplus distribution (`PrioPowerFlowManager::update`),
//  5. the charging session copied to nymea (the hub's `_update_charging_session`, once
//     the hub holds its `charging_session_config`), an INTERRUPTED session then dropped,
//  6. every controller's `update`, in registration order,
//  7. the clock (and the power model's levels and counters) moved on by `dt`.
//
//   HubPass pass{.hub = hub, .clock = clock, .model = &model, .manager = &manager};
//   for (int i = 0; i < 20; ++i) pass();

#include <memory>

#include "sorvex/charging.h"
#include "sorvex/controllers/base_controller.h"
#include "sorvex/controllers/charge_point_controller.h"
#include "sorvex/ems.h"
#include "sorvex/power_flow_manager/power_flow_constrains.h"
#include "sorvex/power_flow_manager/prio_power_flow_manager.h"
#include "standin_household.h"
#include "support/fake_clock.h"

namespace sorvex::testing {

struct HubPass {
  EMS& hub;
  FakeClock& clock;
  // The power model to advance with the clock; none: only the clock moves.
  nymea_standin::Household* model = nullptr;
  // Re-read the configuration at the start of the pass (tests that send the configuration
  // signals themselves leave this off).
  bool reread_config = true;
  power_flow::LimitTier* tier = nullptr;
  power_flow::PrioPowerFlowManager* manager = nullptr;

  void operator()(double dt = 0.5) const {
    if (reread_config) hub.veltrano_config().update_all();
    hub.device_manager().update_devices();
    if (tier != nullptr) tier->update_limits();
    if (manager != nullptr) manager->update();
    if (hub.charging_session_config) {
      hub._update_charging_session();
      if (auto* cp = hub.get_cp_controller();
          cp != nullptr && cp->charging_session && cp->charging_session->state == ChargingState::INTERRUPTED) {
        cp->charging_session.reset();
      }
    }
    for (auto& controller : hub.controllers) controller->update();
    if (model != nullptr) model->advance_model(dt);
    clock.advance(dt);
  }
};

}  // namespace sorvex::testing
