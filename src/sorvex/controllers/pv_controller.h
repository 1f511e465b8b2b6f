#pragma once
// PVController: passes the grid operator's production limit (`PV::lpp_pv_limit`, set by
// the limit tier) to one PV inverter on every pass, as a grid export limit when the
// inverter offers "limitgridexport", else as a production limit when it offers
// "limitableproducer"; with no limit it switches the inverter's limit off. Every pass
// writes (no comparison with the inverter's values). Takes no part in the surplus
// distribution's decisions; `cleanup` leaves the last limit on the inverter.

#include "sorvex/controllers/base_controller.h"
#include "sorvex/devices/pv.h"

namespace sorvex::controllers {

class PVController : public ControllerOf<devices::PV> {
  SORVEX_CONTROLLER_CLASS(PVController)

 public:
  // TypeError "Device is not of class PV." for another device class.
  PVController(devices::BaseDevice& device, EMS& ems);

  // One pass; errors of the inverter's setters pass through.
  void update() override;
  std::optional<bool> is_optimization_enabled() const override { return true; }
  bool is_pv_optimization_enabled() const override { return true; }
};

}  // namespace sorvex::controllers
