/*
 * Holds the shared behaviour of device controllers. The constructor links the device back to its
 * controller, and the destructor clears that link. Time comes from the EMS clock, and enable and
 * disable set flags that persist. The PV-surplus power target `power_device_surplus` is moved step
 * by step by `accumulate_power_delta`, which relies on the power bounds each subclass provides.
 * Controllers compare and hash by their device's thing id.
 */
#include "sorvex/controllers/base_controller.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <variant>

#include "sorvex/ems.h"

namespace sorvex::controllers {

namespace {

// Gives, for example, "<module>.HeatPumpController", so each subclass logs under its own child
// logger.
std::string logger_name(std::string_view class_name) {
  return std::string(base_controller_module) + "." + std::string(class_name);
}

}  // namespace

// Throws AssertionError if the device's states are not loaded yet, KeyError if there is no
// currentPower state, and TypeError if the value is not arithmetic; a bool state reads as 0.0 or
// 1.0.
double current_power_state(const devices::BaseDevice& device) {
  if (!device.is_initialized()) {
    throw AssertionError(fmt::format("{} {}: currentPower read before the device's states were loaded",
                                     device.class_name(), device.nymea_thing_id));
  }
  const devices::StateValue* state = device.states().find("currentPower");
  if (state == nullptr) {
    throw KeyError(fmt::format("{} {} has no currentPower state", device.class_name(), device.nymea_thing_id));
  }
  return std::visit(
      [&](const auto& record) -> double {
        using V = std::decay_t<decltype(record.value)>;
        if constexpr (std::is_arithmetic_v<V>) {
          return static_cast<double>(record.value);
        } else {
          throw TypeError(fmt::format("{} {}: currentPower is not a number", device.class_name(),
                                      device.nymea_thing_id));
        }
      },
      *state);
}

namespace detail {

// Falls back to the mangled name when demangling fails, then keeps the text after the last "::",
// so "sorvex::controllers::X" gives "X".
std::string unqualified_type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  auto pos = name.rfind("::");
  return pos == std::string::npos ? name : name.substr(pos + 2);
}

}  // namespace detail

BaseController::BaseController(devices::BaseDevice& device, EMS& ems_, std::string_view class_name)
    : ems(ems_), log(logger_name(class_name)), device_(device), class_name_(class_name) {
  device_.controller = this;
}

BaseController::~BaseController() {
  // Leave no link to a controller that is gone.
  if (device_.controller == this) device_.controller = nullptr;
}

Logger BaseController::get_logger() const { return Logger(logger_name(class_name_)); }

void BaseController::set_schedule(Schedule new_schedule) { schedule = std::move(new_schedule); }

void BaseController::update() { first_update = false; }

double BaseController::now() const { return ems.now(); }

double BaseController::monotonic_now() const { return ems.clock().monotonic(); }

void BaseController::disable() {
  log.debug("Disabling {}", class_name_);
  enabled = false;
  was_disabled = true;
}

void BaseController::enable() {
  log.debug("Enabling {}", class_name_);
  enabled = true;
  was_enabled = true;
}

// These defaults throw, so `accumulate_power_delta` only works in subclasses that override
// max_power, min_power and current_power.
double BaseController::max_power() const { throw NotImplementedError(); }

double BaseController::min_power() const { throw NotImplementedError(); }

double BaseController::current_power() const { throw NotImplementedError(); }

double BaseController::available_power_for_system() const { return current_power_state(device_); }

bool BaseController::is_pv_optimization_enabled() const { throw NotImplementedError(); }

void BaseController::set_device_pv_surplus_fault_state() {
  throw NotImplementedError("This controller does not implement a pv surplus fault state.");
}

// Returns the part of the requested delta not taken up by this device's target. For example, with
// target 1000, max 2000, min 0 and the target within gap_threshold of the measured power, d=300
// gives a target of 1300 and returns 0. If the target has drifted more than gap_threshold above
// the measured power (or below it when d is negative), the target is left as is, apart from a
// clamp on the way up, and d is returned unchanged.
double BaseController::accumulate_power_delta(double control_output_power_delta, double power_now_to_steal) {
  const double d = control_output_power_delta;
  if (!enabled) return d;
  const double measured = current_power();
  double step = 0;
  if (d >= 0) {
    if (power_device_surplus > measured + gap_threshold) {
      power_device_surplus = measured + gap_threshold;
      return d;
    }
    const double headroom = max_power() - power_device_surplus;
    if (headroom <= 0) {
      power_device_surplus = max_power();
      return d;
    }
    step = std::min(d, headroom);
    // A small increase also takes up to 200 W of power_now_to_steal. With d=10 and steal=150, the
    // step is 160 and the return is -150.
    if (d < 20) step = std::max(step, step + std::min(power_now_to_steal, 200.0));
  } else {
    if (power_device_surplus < measured - gap_threshold) return d;
    step = std::max(d, min_power() - power_device_surplus);
  }
  const double old_target = power_device_surplus;
  const double new_target = std::min(max_power(), std::max(old_target + step, min_power()));
  power_device_surplus = new_target;
  return d - (new_target - old_target);
}

double BaseController::handle_shiftable_power_request(double, double) { throw NotImplementedError(); }

// With no recorded switch time, time left is -1, so switching down is allowed. While blocked, a
// log line is written only when the whole seconds left are divisible by 10. The "can be switched
// down" message is logged once, when the state turns to allowed.
bool BaseController::device_can_be_switched_down() {
  const double left = last_switch_time ? *last_switch_time + duration_min_after_turn_on - monotonic_now()
                                       : -1.0;
  if (left > 0) {
    if (static_cast<long long>(left) % 10 == 0) {
      log.info("Switchoff blocked by minimum on duration. Time left: {:.1f} seconds", left);
    }
    _can_be_switched_down = false;
    return false;
  }
  if (!_can_be_switched_down) {
    log.info("Device can be switched down (minimum on duration passed)");
    _can_be_switched_down = true;
  }
  return true;
}

// Two controllers are equal when either one's `_holds_class_of` accepts the other and both devices
// share a thing id. `hash` uses only that id, so equal controllers always hash equal.
bool BaseController::operator==(const BaseController& other) const {
  if (this == &other) return true;
  return (_holds_class_of(other) || other._holds_class_of(*this)) &&
         device_.nymea_thing_id == other.device_.nymea_thing_id;
}

std::size_t BaseController::hash() const { return std::hash<std::string>{}(device_.nymea_thing_id); }

}  // namespace sorvex::controllers
