// EMS: the main loop, its first pass and the controllers' turn.

#include <exception>
#include <string>

#include "sorvex/controllers/charge_point_controller.h"
#include "sorvex/devices/energy_meter.h"
#include "sorvex/devices/grid_support.h"
#include "sorvex/devices/heat_pump.h"
#include "sorvex/ems.h"
#include "sorvex/ems/error_trace.h"
#include "sorvex/ems/nymea_reads.h"
#include "sorvex/optimizer.h"
#include "sorvex/py_format.h"

namespace sorvex {

namespace {

using Json = nlohmann::ordered_json;

std::string list_text(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return py_repr(list);
}

}  // namespace

void EMS::run() {
  while (_should_run()) {
    loop_start_time = now();
    const double pass_start = clock_.monotonic();
    log_.debug("=================================================");
    try {
      if (!initialized) _initialize();
    } catch (const DeviceAddedRemovedError& e) {
      // The configuration read of the first pass found a changed device set: rebuild.
      _end_run_after(e);
      return;
    } catch (const NymeaLinkError& e) {
      // Also a reply nymea sent that cannot be used, to a read or to a write.
      _end_run_after(e);
      return;
    } catch (const ThingNotFoundError& e) {
      // A thing deleted between the set-up and the first pass: as in any later pass.
      _report_missing_thing(e);
      return;
    }
    if (!sorvex_state_handler) throw AssertionError("No state handler after the first pass's set-up");
    log_.debug("{}", list_text(use_cases));
    log_.debug("State: {}", py_name(sorvex_state_handler->state.get_operating_state()));

    try {
      _update();
    } catch (const ThingNotFoundError& e) {
      _report_missing_thing(e);
      return;
    } catch (const std::exception& e) {
      _end_run_after(e);
      return;
    }

    try {
      if (_is_time_to_reschedule()) _reschedule();
      sorvex_state_handler->state.set_operating_state(OperatingState::RUNNING);
      sorvex_state_handler->heartbeat();
      _health_report();
      if (use_case_charging()) _update_charging_session();
      _apply_controllers();
      _check_use_cases_changed();
      if (use_cases_changed) {
        log_.info("Use cases changed. Reinitializing...");
        return;
      }
      if (_left_out_thing_listed()) return;
      try {
        _check_configs_changed();
      } catch (const ThingNotFoundError& e) {
        _report_missing_thing(e);
        return;
      }
      if (use_case_pv()) _write_energy_logs();
      _check_slot_changed();
      if (use_case_pv()) {
        const auto slot = _get_current_slot();
        const auto entry = slot ? energy_logs.find(*slot) : energy_logs.end();
        log_.debug("{}", entry == energy_logs.end() ? std::string("None") : entry->second.to_string());
      }
    } catch (const NymeaLinkError& e) {
      // nymea went away in the middle of a pass (restart, lost link), or answered a read
      // or a write in a way that cannot be used: rebuild the run. Our own errors (a broken
      // precondition, a controller's fault) are not caught here and end the process.
      _end_run_after(e);
      return;
    }

    sleeper_.sleep(update_interval);
    loop_end_time = now();
    const double loop_duration = clock_.monotonic() - pass_start;
    loop_duration_monitor.add(loop_duration);
    log_.debug("Last loop took {} seconds", py_str(loop_duration));
  }
}

void EMS::_report_missing_thing(const ThingNotFoundError& error) {
  log_.emit(logging_helpers::Level::ERROR, std::nullopt,
            ems_detail::with_trace(std::string(error.what()) + ": Error updating devices. Exiting.", error));
}

void EMS::_end_run_after(const std::exception& error) {
  sleeper_.sleep(1);
  log_.emit(logging_helpers::Level::ERROR, std::nullopt,
            ems_detail::with_trace(std::string(error.what()) + ": Trying to reconnect to nymea...", error));
}

void EMS::_initialize() {
  log_.debug("Initializing...");
  // The first pass reads nymea as every later pass does, and a failure ends the run the same way.
  ems_detail::read_like_a_pass([&] {
    charging_session_config = std::make_unique<ChargingSessionConfigHandler>(nycli());

    const auto heatpumps = get_hps();
    std::optional<configurations::HeatingConfiguration> heatpump_config;
    if (!heatpumps.empty()) {
      if (const auto* config = veltrano_config().heating_configs().find(heatpumps.front()->nymea_thing_id)) {
        heatpump_config = *config;
      }
    }
    plenar().set_heating_conf(heatpump_config);
    plenar().set_charging_conf(veltrano_config().charging_config());
    plenar().set_photovoltaic_confs(veltrano_config().pv_configs());

    use_cases = veltrano_config().use_cases();
    device_manager().update_devices();
    veltrano_config().update_all();
  });
  sorvex_state_handler = std::make_unique<SorvexStateHandler>(nycli(), clock_);
  sorvex_state_handler->write();
  _check_configs_changed();
  _reschedule();
  initialized = true;
  if (init_interpreter) _run_console();

  auto* grid_support = get_grid_support();
  auto* ntp = get_ntp();
  if (grid_support != nullptr && ntp != nullptr) {
    limit_tier = std::make_unique<power_flow::LimitTier>(device_manager(), *grid_support, *ntp, get_pvs(),
                                                         veltrano_config());
  } else {
    log_.error(Code{4}, "Grid_support or NTP cant be found");
  }
  prio_power_flow_manager = std::make_unique<power_flow::PrioPowerFlowManager>(device_manager(), clock_);
  veltrano_config().write_default_pv_surplus_priolist(generate_default_priolist());

  for (devices::HeatPump* hp : get_hps()) {
    if (hp->has_interface("smartmeterconsumerassignable")) {
      _connect_hp_assignment(*hp);
      if (!hp->is_actual_power_value_available()) _on_hp_assigned_changed(*hp, false);
    } else if (hp->has_interface("smartgridheatpump")) {
      _on_hp_assigned_changed(*hp, false);
    }
  }
}

void EMS::_update() {
  veltrano_config().update_all();
  device_manager().update_devices();
  if (limit_tier) limit_tier->update_limits();
  if (!prio_power_flow_manager) throw AssertionError("The PV-surplus distribution is built in the first pass");
  prio_power_flow_manager->update();
}

void EMS::_apply_controllers() {
  for (const auto& controller : controllers) {
    if (auto* cp = dynamic_cast<controllers::CPController*>(controller.get())) {
      if (cp->charging_session && cp->charging_session->state == ChargingState::INTERRUPTED) {
        _trigger_rescheduling();
        cp->charging_session.reset();
      }
    }
    controller->update();
  }
}

void EMS::_check_use_cases_changed() {
  if (veltrano_config().use_cases() != use_cases) {
    log_.info("Use cases changed: {}", list_text(veltrano_config().use_cases()));
    use_cases_changed = true;
  }
}

}  // namespace sorvex
