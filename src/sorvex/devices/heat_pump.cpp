/*
 * Implements the SG-Ready level/text mapping, the heat pump's setters and two availability checks.
 * The mapping scans SG_READY_TABLE linearly in both directions. The SG-Ready and PV-surplus
 * setters assert a registry and a state and send on every call. The LPC and
 * controllable-local-system setters return quietly when their state is missing and send only a
 * changed value.
 */
#include "sorvex/devices/heat_pump.h"

#include "sorvex/errors.h"
#include "sorvex/py_format.h"

namespace sorvex::devices {

namespace {

const Logger& module_log() {
  static const Logger log("sorvex.devices.heat_pump");
  return log;
}

// The texts set_sg_ready_state accepts, in the order its error names them.
constexpr std::array<std::string_view, 4> kAcceptedModes{"Off", "Standard", "Low", "High"};

}  // namespace

std::string HeatPump::sg_ready2nymeaval(SGReady level) {
  for (const auto& [l, text] : SG_READY_TABLE) {
    if (l == level) return std::string(text);
  }
  // The error carries the level's integer, for example 7 after an out-of-range cast.
  throw KeyError(py_repr(to_int(level)));
}

// The cast has no range check, so 0 or 5 match no row and end in KeyError.
std::string HeatPump::sg_ready2nymeaval(int level) { return sg_ready2nymeaval(static_cast<SGReady>(level)); }

SGReady HeatPump::nymeaval2sg_ready(std::string_view nymea_value) {
  for (const auto& [level, text] : SG_READY_TABLE) {
    if (text == nymea_value) return level;
  }
  throw KeyError(py_repr(nymea_value));
}

HeatPump::HeatPump(std::string nymea_thing_id)
    : DeviceOf(DeviceKind::HeatPump, "heat_pump", std::move(nymea_thing_id)) {}

// Validates nymea's own texts with no level conversion: "Low" is sent as "Low", which
// nymeaval2sg_ready maps to level Standard.
void HeatPump::set_sg_ready_state(std::string_view value) {
  module_log().debug("Setting SG ready state to {}.", value);
  bool accepted = false;
  for (std::string_view mode : kAcceptedModes) accepted = accepted || mode == value;
  if (!accepted) throw ValueError("Value must be one of Off, Standard, Low, High");
  // The text is checked first, so an invalid text raises ValueError even when there is no
  // registry.
  if (device_manager == nullptr) throw AssertionError();
  auto state = states().sgReadyMode();
  if (!state) throw AssertionError();
  send_action(*state, std::string(value));
}

void HeatPump::set_actual_pv_surplus(Number value) {
  if (device_manager == nullptr) throw AssertionError();
  auto state = states().actualPvSurplus();
  if (!state) throw AssertionError();
  send_action(*state, value.json());
  // The debug line is only reached once send_action has returned.
  module_log().debug("Actual PV surplus set successfully to {}.", value.text());
}

void HeatPump::set_power_limit_consumer(Number value) {
  auto state = states().powerLimitConsumer();
  if (!state) {
    module_log().info("this heatpump ({}) has no powerLimitConsumer state (optional)", nymea_thing_id);
    return;
  }
  Json sent = value.json();
  std::string text = value.text();
  double v = value.as_double();
  // Example: with maxValue 4200, a request of 5000 logs warning 6, and v, sent and text all become
  // 4200. The change test and the debug line then see the capped value.
  if (v > state->maxValue) {
    module_log().warning(Code{6}, "Requested power limit {} exceeds maxValue {}. Capping to maxValue.", text,
                         py_str(state->maxValue));
    v = state->maxValue;
    sent = state->maxValue;
    text = py_str(state->maxValue);
  }
  // An exact comparison against the current value, placed before the registry check, so an
  // unchanged value never raises.
  if (state->value == v) return;
  module_log().debug("Setting power limit consumer to {}.", text);
  if (device_manager == nullptr) throw AssertionError();
  send_action(*state, sent);
}

void HeatPump::set_activate_lpc(Flag value) {
  auto state = states().activateLpc();
  if (!state || state->value == value.value) return;
  module_log().debug("Setting activateLPC to {}.", py_str(value.value));
  if (device_manager == nullptr) throw AssertionError();
  send_action(*state, value.value);
}

void HeatPump::set_controllable_local_system(Flag value) {
  module_log().debug("Setting controllableLocalSystem to {}.", py_str(value.value));
  auto state = states().controllableLocalSystem();
  if (!state) {
    module_log().info("this heatpump ({}) has no cotrollableLocalSystem state (optional)", nymea_thing_id);
    return;
  }
  // Unlike the LPC setters, the registry is checked before the change test, so an unchanged value
  // still raises AssertionError when there is no registry.
  if (device_manager == nullptr) throw AssertionError();
  if (state->value == value.value) return;
  send_action(*state, value.value);
}

bool HeatPump::is_assignable_consumer_active() const {
  if (!has_interface("smartmeterconsumerassignable")) return true;
  auto assigned = states().assigned();
  auto synced = states().synchronized();
  // A missing `assigned` or `synchronized` state counts as inactive without a log line.
  if (!assigned || !synced) return false;
  if (assigned->value && synced->value) return true;
  module_log().debug("Device {} is not assigned or not synchronized. Assigned: {}, Synchronized: {}", nymea_thing_id,
                     py_str(assigned->value), py_str(synced->value));
  return false;
}

bool HeatPump::is_actual_power_value_available() const {
  if (has_interface("pvsurplusheatpump")) return true;
  if (!(has_interface("smartgridheatpump") && has_interface("smartmeterconsumerassignable"))) return false;
  auto assigned = states().assigned();
  // A missing `assigned` state yields false.
  return assigned ? assigned->value : false;
}

}  // namespace sorvex::devices

