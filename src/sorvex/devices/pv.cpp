/*
 * Maps PV inverter limit calls to nymea actions on states the PV declares optional. Each setter
 * checks the registry, then fetches every state it needs through require, so a missing state
 * raises before any action is sent; the two limit setters first switch their limit on when needed.
 */
#include "sorvex/devices/pv.h"

#include "sorvex/errors.h"
#include "sorvex/py_format.h"

namespace sorvex::devices {

namespace {

const Logger& module_log() {
  static const Logger log("sorvex.devices.pv");
  return log;
}

// Unwraps an optional state; an absent state raises AssertionError instead of being sent.
template <class R>
R require(const std::optional<R>& state) {
  if (!state) throw AssertionError();
  return *state;
}

}  // namespace

PV::PV(std::string nymea_thing_id) : DeviceOf(DeviceKind::PV, "pv", std::move(nymea_thing_id)) {}

void PV::set_enable_pv_limit(Flag value) {
  module_log().debug("Setting enablePVLimit to {}.", py_str(value.value));
  if (device_manager == nullptr) throw AssertionError();
  auto enable = require(states().enableExportLimit());
  send_action(enable, value.value);
}

void PV::set_export_limit(Number value) {
  module_log().debug("Setting exportLimit to {}.", value.text());
  if (device_manager == nullptr) throw AssertionError();
  auto enable = require(states().enableExportLimit());
  auto limit = require(states().exportLimit());
  // With enableExportLimit false and value 5000, enableExportLimit true is sent, then exportLimit
  // 5000. With a negative value the limit is not switched on, and only the number is written.
  if (!enable.value && value.as_double() >= 0) set_enable_pv_limit(true);
  send_action(limit, value.as_double());
}

void PV::enable_power_limit_producer(Flag value) {
  module_log().debug("Setting activateLpp to {}.", py_str(value.value));
  if (device_manager == nullptr) throw AssertionError();
  auto activate = require(states().activateLpp());
  send_action(activate, value.value);
}

void PV::set_max_production_power(Number value) {
  module_log().debug("Setting maxProductionPower to {}.", value.text());
  if (device_manager == nullptr) throw AssertionError();
  auto limit = require(states().powerLimitProducer());
  auto activate = require(states().activateLpp());
  // The same rule as for the export limit, here switching activateLpp on before the production
  // limit is written.
  if (!activate.value && value.as_double() >= 0) enable_power_limit_producer(true);
  send_action(limit, value.json());
}

}  // namespace sorvex::devices
