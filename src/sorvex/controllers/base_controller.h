#pragma once
// The contract of every device controller.
//
// A controller makes the decisions for one device: the EMS hub calls `update` once per
// pass, the PV-surplus distribution asks it to take or give back power
// (`accumulate_power_delta` for devices whose power can be set, `handle_shiftable_power_request`
// and `request_switch_off` for devices that are only switched), the rescheduling hands
// some controllers a `Schedule`, and the hub's clean-up calls `cleanup`.
//
// `BaseController` is the non-generic interface that the hub and the power-flow manager
// use; `ControllerOf<TDevice>` is the typed layer a concrete controller derives from. A
// concrete class names itself with SORVEX_CONTROLLER_CLASS, which gives it the class name
// its logger and texts use and the class test behind controller equality:
//
//   class PVController : public ControllerOf<devices::PV> {
//     SORVEX_CONTROLLER_CLASS(PVController)
//    public:
//     PVController(devices::BaseDevice& device, EMS& ems)
//         : ControllerOf(device, ems, controller_class_name) {}
//   };
//
// A class that others derive from (a family base) takes the class name as a constructor
// argument and hands it on, so that the most derived name reaches the logger.
//
// Controllers are built by `EMS::add_controller`, live for one run and are owned by the
// hub. Everything runs on the hub's one thread.

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "sorvex/devices/base_device.h"
#include "sorvex/errors.h"
#include "sorvex/logging_helpers.h"
#include "sorvex/schedule.h"

namespace sorvex {
class EMS;
}  // namespace sorvex

namespace sorvex::controllers {

// Name of the module all controllers log under, whatever file their class lives in.
inline constexpr std::string_view base_controller_module = "sorvex.controllers.base_controller";

// The device's `currentPower` state in W. Raises AssertionError naming the device while
// its states are not loaded (before its first synchronisation) and KeyError naming the
// device when its state set has no `currentPower` value.
double current_power_state(const devices::BaseDevice& device);

class BaseController {
 public:
  // Stores `device` and `ems` (both borrowed; they outlive the controller), links the
  // device to this controller and sets the attributes below to their start values. The
  // previous link is not kept: `EMS::add_controller` restores it when it drops a new
  // controller. `class_name` is the name of the most derived class ("PVController").
  BaseController(devices::BaseDevice& device, EMS& ems, std::string_view class_name);
  virtual ~BaseController();
  BaseController(const BaseController&) = delete;
  BaseController& operator=(const BaseController&) = delete;

  // The controlled device, whatever its class (the typed one is `ControllerOf::device`).
  devices::BaseDevice& base_device() const { return device_; }
  // Name of the most derived class, e.g. "PVController".
  const std::string& class_name() const { return class_name_; }

  EMS& ems;
  // The last schedule handed to set_schedule; none before.
  std::optional<Schedule> schedule;
  // The controller acts; accumulate_power_delta leaves the target alone while false.
  bool enabled = true;
  // Edge flags raised by disable / enable; the base never lowers them.
  bool was_disabled = false;
  bool was_enabled = false;
  // True until the first base update.
  bool first_update = true;
  // "sorvex.controllers.base_controller.<ClassName>".
  Logger log;
  // The power target, W: what the controller wants its device to draw (a battery:
  // positive charges, negative discharges).
  double power_device_surplus = 0;
  // Ramp guard: largest gap between the target and the device's measured power, W.
  double gap_threshold = 1000;
  // Monotonic seconds (Clock::monotonic) of the device's last switch-on; none: never
  // switched. Written by the controllers that switch their device.
  std::optional<double> last_switch_time;
  // Minimum on time after a switch-on, s.
  double duration_min_after_turn_on = 0;
  // Set once the minimum on time has passed and that was logged.
  bool _can_be_switched_down = false;

  // ---- life cycle ----
  // Returns the device to an unaffected state when the controller is removed. Base: nothing.
  virtual void cleanup() {}
  // The logger of the most derived class.
  Logger get_logger() const;
  // Stores the schedule.
  virtual void set_schedule(Schedule new_schedule);
  // The per-pass entry point. Base: sets `first_update` false.
  virtual void update();
  // Hook to re-read the controller's configuration. Base: nothing.
  virtual void _update_config() {}
  // Wall-clock POSIX seconds from the hub's clock, read anew.
  double now() const;
  // Monotonic seconds from the hub's clock, for elapsed-time rules.
  double monotonic_now() const;
  // Debug "Disabling <ClassName>", `enabled` false, `was_disabled` true.
  virtual void disable();
  // Debug "Enabling <ClassName>", `enabled` true, `was_enabled` true.
  virtual void enable();

  // ---- power figures, W ----
  // The highest power the controller may set. Base: NotImplementedError.
  virtual double max_power() const;
  // The lowest power the controller may set (negative for a battery). Base: NotImplementedError.
  virtual double min_power() const;
  // The device's measured power. Base: NotImplementedError.
  virtual double current_power() const;
  // The active consumption limit of the grid operator; none: no limit. Base: none.
  virtual std::optional<double> lpc_power_limit() const { return std::nullopt; }
  // The power the device could hand back to the system: its `currentPower` state
  // (errors of current_power_state pass through).
  virtual double available_power_for_system() const;

  // ---- optimisation checks ----
  // Base: none (counts as false).
  virtual std::optional<bool> is_optimization_enabled() const { return std::nullopt; }
  // Whether the device takes part in the PV-surplus distribution. Base: NotImplementedError.
  virtual bool is_pv_optimization_enabled() const;

  // ---- requests of the PV-surplus distribution ----
  // Puts the device into a safe state while the grid meter gives no power. Base:
  // NotImplementedError "This controller does not implement a pv surplus fault state."
  virtual void set_device_pv_surplus_fault_state();
  // Base: does nothing and answers true.
  virtual bool request_switch_off() { return true; }
  // Applies one step `control_output_power_delta` (W) of the surplus controller to the
  // power target, with the ramp guard and the limits, and returns the part not applied.
  // `power_now_to_steal` (W) is what lower-priority devices could give up now. Errors of
  // current_power / max_power / min_power pass through with the target unchanged.
  virtual double accumulate_power_delta(double control_output_power_delta, double power_now_to_steal);
  // Switches the device on or off from the power available below it (the moving mean and
  // the present value, W); returns the switched load, positive on, negative off, 0 none.
  // Base: NotImplementedError.
  virtual double handle_shiftable_power_request(double power_mean_for_device, double power_now_for_device);
  // The minimum-on-time check on the monotonic clock: false (with an info line at every
  // 10 s mark of the remaining time) while `last_switch_time` + `duration_min_after_turn_on`
  // lies ahead, else true (with one info line per on-period).
  virtual bool device_can_be_switched_down();

  // ---- identity ----
  // Equal when one's class is the other's or derives from it, and both devices have the
  // same thing id. Controllers of unrelated classes are never equal.
  bool operator==(const BaseController& other) const;
  // Hash of the device's thing id.
  std::size_t hash() const;
  // True when `other` is an instance of this object's class or of a class derived from
  // it. Supplied by SORVEX_CONTROLLER_CLASS.
  virtual bool _holds_class_of(const BaseController& other) const = 0;

 private:
  devices::BaseDevice& device_;
  std::string class_name_;
};

namespace detail {
// "PV" for sorvex::devices::PV: the class name without its namespaces.
std::string unqualified_type_name(const std::type_info& type);
}  // namespace detail

// The typed layer: a controller of devices of class TDevice (or derived from it).
template <class TDevice>
  requires std::derived_from<TDevice, devices::BaseDevice>
class ControllerOf : public BaseController {
 public:
  using Device = TDevice;
  // The controlled device.
  TDevice& device;

 protected:
  // TypeError "Device is not of class <TDevice>." when `device` is of another class; the
  // device is checked before anything else, so a refused device keeps its controller link.
  ControllerOf(devices::BaseDevice& device, EMS& ems, std::string_view class_name)
      : BaseController(checked(device), ems, class_name), device(static_cast<TDevice&>(device)) {}

 private:
  static devices::BaseDevice& checked(devices::BaseDevice& device) {
    // Every device is a BaseDevice: no test (GCC at -O2 would warn about comparing the
    // address of a reference with null).
    if constexpr (!std::is_same_v<TDevice, devices::BaseDevice>) {
      if (dynamic_cast<TDevice*>(&device) == nullptr) {
        throw TypeError("Device is not of class " + detail::unqualified_type_name(typeid(TDevice)) + ".");
      }
    }
    return device;
  }
};

// Inside a concrete controller class: its name and the class test of controller equality.
#define SORVEX_CONTROLLER_CLASS(Class)                                                            \
 public:                                                                                          \
  static constexpr std::string_view controller_class_name = #Class;                               \
  bool _holds_class_of(const ::sorvex::controllers::BaseController& other) const override {      \
    return dynamic_cast<const Class*>(&other) != nullptr;                                         \
  }                                                                                               \
                                                                                                  \
 private:

}  // namespace sorvex::controllers

template <>
struct std::hash<sorvex::controllers::BaseController> {
  std::size_t operator()(const sorvex::controllers::BaseController& c) const noexcept { return c.hash(); }
};
