// EMS: the clean-up at the end of a run and the restart after a device change.

#include <any>
#include <exception>
#include <string>

#include "sorvex/ems.h"
#include "sorvex/ems/error_trace.h"
#include "sorvex/power_flow_manager/prio_power_flow_manager.h"

namespace sorvex {

namespace {

signals::ReceiverKey device_change_key(const EMS* ems) { return {ems, "on_device_added__or_removed"}; }

}  // namespace

// One lambda is registered on both device_added and device_removed under the same key, so cleanup
// can drop both registrations with that key alone; lifetime_ is handed to each connection as well.
void EMS::_connect_device_change_receiver() {
  // Only this run's configuration handler speaks for this run's device set; another hub's
  // handler (a hub being built while an old one still exists) is not ours to act on.
  const auto receiver = [this](const std::any& sender, const std::any& data) {
    // std::any_cast on a pointer to the any yields nullptr when the sender holds some other type,
    // so such senders are not filtered out; only a handler pointer that differs from this run's
    // handler is dropped.
    const auto* const* from = std::any_cast<const VeltranoEnergyConfigHandler*>(&sender);
    if (from != nullptr && *from != veltrano_config_.get()) return;
    on_device_added__or_removed(sender, data);
  };
  signals::device_added.connect(device_change_key(this), receiver, lifetime_);
  signals::device_removed.connect(device_change_key(this), receiver, lifetime_);
}

// The run is torn down first and then the exception is thrown out of the receiver; by then cleanup
// has disconnected this receiver, so a further device change cannot reach this EMS again.
void EMS::on_device_added__or_removed(const std::any& /*sender*/, const std::any& /*data*/) {
  log_.info("Devices added or removed. Triggering rescheduling.");
  cleanup();
  throw DeviceAddedRemovedError("Device added or removed. Sorvex will shut down and restart to reinitialize EMS.");
}

// This EMS's own device-change receivers are disconnected first, so a change signalled during
// teardown cannot start a second cleanup. The waiting for every signal to lose its receivers comes
// last, after all parts that may hold connections were cleaned.
void EMS::cleanup() {
  signals::device_added.disconnect(device_change_key(this));
  signals::device_removed.disconnect(device_change_key(this));
  _disconnect_cp_forwarders();
  _disconnect_hp_assignment();
  sorvex_state_handler.reset();
  veltrano_config().cleanup();
  if (prio_power_flow_manager) prio_power_flow_manager->cleanup();
  // A controller whose cleanup throws is only logged by _release, so the remaining controllers are
  // still cleaned.
  for (const auto& controller : controllers) _release(*controller);
  _wait_for_signals_removed();
}

// Returns true when the controller is released now or was released earlier, and false when its
// cleanup threw. A failed controller is not recorded, so a later cleanup call tries it again.
bool EMS::_release(controllers::BaseController& controller) {
  if (_released(controller)) return true;
  try {
    controller.cleanup();
  } catch (const std::exception& e) {
    log_.emit(logging_helpers::Level::ERROR, std::nullopt,
              ems_detail::with_trace(fmt::format("While cleanup controller \"{}\", {}",
                                                 ems_detail::controller_name(controller), e.what()),
                                     e));
    return false;
  }
  // Recording by address lets a repeated cleanup skip controllers that are already cleaned.
  released_controllers_.insert(&controller);
  return true;
}

bool EMS::_released(const controllers::BaseController& controller) const {
  return released_controllers_.count(&controller) > 0;
}

// Each round sleeps 0.1 s, sums the receivers of all signals and returns as soon as the sum is
// zero; otherwise it sleeps 1 s more. The counter is checked after that sleep, so the 11th round
// with receivers left logs and throws ExitRequest{1}, after about 11 × 1.1 s = 12.1 s.
void EMS::_wait_for_signals_removed() {
  int timeout_counter = 0;
  while (true) {
    ++timeout_counter;
    log_.debug("Waiting for signals to be removed...");
    sleeper_.sleep(0.1);
    std::size_t n_receivers = 0;
    std::string listing = "[";
    bool first = true;
    for (const signals::SignalView* signal : signals::all_signals()) {
      const std::size_t count = signal->receivers();
      n_receivers += count;
      if (!first) listing += ", ";
      first = false;
      listing += signal->name() + ": " + std::to_string(count);
    }
    listing += "]";
    log_.debug("Currently {} signals registered: {}", n_receivers, listing);
    if (n_receivers == 0) return;
    sleeper_.sleep(1);
    if (timeout_counter > 10) {
      log_.error(Code{5}, "Timeout while waiting for signals to be removed.");
      throw ExitRequest{1};
    }
  }
}

}  // namespace sorvex
