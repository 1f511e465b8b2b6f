#pragma once
// HeatingRodController: the household's electric heating rod as a consumer of PV surplus
// whose power can be set.
//
// In the power-flow step of a pass the grid-limit logic sets or clears the rod's
// consumption limit (`HeatingRod::lpc_heating_power_limit`), then the PV-surplus
// distribution moves the power target `power_device_surplus` through the inherited
// `accumulate_power_delta`. In the controllers' step `update`:
//   - while a limit is set, only enforces it: when the rod draws strictly more than the
//     limit, external control on and the limit written as the set-point, unrounded. Nothing
//     else runs in that pass, whether the controller is enabled or not (the limit comes
//     first, also for a rod the user took out of the optimisation);
//   - otherwise follows the user's switch `optimizationEnabled` (`disable` / `enable` once
//     per change) and, while enabled, writes the target capped at `max_power`: below
//     `min_power` the rod is released (external control off, set-point 0, only when it
//     draws anything), else external control on and the target, truncated to whole watts,
//     written on every pass.
// `enable` restarts the target at what the rod draws; it is not called for a controller
// that starts enabled, whose target starts at 0 W. `cleanup` releases the rod, except
// while a limit is set: then the rod stays under external control with a set-point of at
// most the limit.
//
// Configuration (`HeatingRodConfiguration`, read afresh at every use): `optimizationEnabled`
// and `maxElectricalPower` (kW); a value nymea sent as null takes the field's default with
// one ERROR per run naming the entry and the key. Errors of the device (states not loaded,
// a failing nymea action) are not caught. Everything runs on the EMS thread.

#include <optional>

#include "sorvex/configurations.h"
#include "sorvex/controllers/base_controller.h"
#include "sorvex/devices/heating_rod.h"

namespace sorvex::controllers {

class HeatingRodController : public ControllerOf<devices::HeatingRod> {
  SORVEX_CONTROLLER_CLASS(HeatingRodController)

 public:
  // Starts enabled with target 0 W; writes nothing. TypeError "Device is not of class
  // HeatingRod." for another device (which keeps its controller link then).
  HeatingRodController(devices::BaseDevice& device, EMS& ems);

  // The heating rod configuration in use, built afresh.
  configurations::HeatingRodConfiguration _heating_rod_config() const;

  // ---- power figures, W ----
  // The rod's `currentPower`.
  double current_power() const override;
  // `powerSetpointConsumer.minValue`.
  double min_power() const override;
  // `maxElectricalPower` × 1000.
  double max_power() const override;
  // The rod's consumption limit; none: no limit.
  std::optional<double> lpc_power_limit() const override;

  // ---- optimisation checks: the configured `optimizationEnabled` ----
  std::optional<bool> is_optimization_enabled() const override;
  bool is_pv_optimization_enabled() const override;

  // ---- life cycle ----
  // Base enable, target = the rod's present draw, external control on.
  void enable() override;
  // Base disable, external control off.
  void disable() override;
  // Disables and releases the rod; under a limit keeps it controlled at most at the limit.
  void cleanup() override;
  // Target 0 W, then error 100 (the grid meter gives no power).
  void set_device_pv_surplus_fault_state() override;
  // Target 0 W; answers true.
  bool request_switch_off() override;
  // One pass (see the top of this file).
  void update() override;

  // ---- writes ----
  // The rod's external control switch (written only when it differs).
  void exec_set_external_control_action(bool value);
  // The set-point, `value` W truncated toward zero to whole watts.
  void _write_power(double value);
  // Writes the capped target (see the top of this file); nothing while disabled.
  void _apply_power();

 private:
  template <class T>
  T config_value(const std::optional<T> configurations::HeatingRodConfiguration::*field) const;
};

}  // namespace sorvex::controllers
