/*
 * Forwards the production limit stored on the inverter to the inverter on every pass, picking
 * grid-export limiting when both interfaces are offered. Without a limit it switches off that same
 * kind of limit. An inverter offering neither interface receives nothing.
 */
#include "sorvex/controllers/pv_controller.h"

#include "sorvex/py_format.h"

namespace sorvex::controllers {

PVController::PVController(devices::BaseDevice& device_, EMS& ems_)
    : ControllerOf(device_, ems_, controller_class_name) {}

void PVController::update() {
  const auto& limit = device.lpp_pv_limit;
  if (device.has_interface("limitgridexport")) {
    if (limit) {
      log.debug("PV is limited to {} W.", py_str(*limit));
      device.set_export_limit(*limit);
    } else {
      device.set_enable_pv_limit(false);
    }
  } else if (device.has_interface("limitableproducer")) {
    if (limit) {
      log.debug("PV {} is limited to {} W.", device.nymea_thing_id, py_str(*limit));
      device.set_max_production_power(*limit);
    } else {
      device.enable_power_limit_producer(false);
    }
  }
}

}  // namespace sorvex::controllers
