// The hub's look-up of the charge point controller.

#include "sorvex/controllers/charge_point_controller.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/ems.h"

namespace sorvex {

// Returns nullptr, after an info log, in two cases: no ChargePoint resolves from the charging
// config, or the charge point's controller is not a CPController. Callers such as the health
// report check one null for both cases.
controllers::CPController* EMS::get_cp_controller() const {
  devices::ChargePoint* cp = get_cp();
  if (cp == nullptr) {
    log_.info(
        "No ChargePoint device found. Please add a ChargePoint device and set its thing ID in the charging config to "
        "use the charging use case.");
    return nullptr;
  }
  // A controller of another class makes dynamic_cast yield nullptr, which is handled like a
  // missing device.
  auto* controller = dynamic_cast<controllers::CPController*>(cp->controller);
  if (controller == nullptr) {
    log_.info("No CPController found for the charge point. Returning None.");
    return nullptr;
  }
  return controller;
}

}  // namespace sorvex
