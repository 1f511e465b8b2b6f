// EMS: what the hub does about the runner's build and the daemon's stop: a configured
// thing that nymea lists again, and handing the household back.

#include <exception>
#include <set>
#include <string>
#include <vector>

#include "sorvex/ems.h"
#include "sorvex/ems/error_trace.h"

namespace sorvex {

bool EMS::_left_out_thing_listed() const {
  if (left_out_thing_ids.empty()) return false;
  std::set<std::string> listed;
  for (const auto& [thing_id, thing_class_id] : device_manager().available_thing_ids()) {
    listed.insert(nymea_plugin_interface::normalize_id(thing_id));
  }
  for (const auto& thing_id : left_out_thing_ids) {
    if (listed.count(nymea_plugin_interface::normalize_id(thing_id)) > 0) {
      log_.info("nymea lists the thing {} again, which this run left out. Reinitializing...", thing_id);
      return true;
    }
  }
  return false;
}

void EMS::hand_back() {
  std::vector<std::string> not_released;
  bool out_of_time = false;
  for (const auto& controller : controllers) {
    const std::string name = controller->class_name() + "(" + controller->base_device().nymea_thing_id + ")";
    if (out_of_time) {
      not_released.push_back(name);
      continue;
    }
    try {
      controller->cleanup();
    } catch (const std::exception& e) {
      log_.emit(logging_helpers::Level::ERROR, std::nullopt,
                ems_detail::with_trace(fmt::format("While cleanup controller \"{}\", {}", name, e.what()), e));
      not_released.push_back(name);
    } catch (const Interrupted&) {
      out_of_time = true;
      not_released.push_back(name);
    }
  }
  if (!not_released.empty()) {
    std::string names;
    for (const auto& name : not_released) names += (names.empty() ? "" : ", ") + name;
    log_.error(Code{142}, "Stopping: could not hand back {}{}; they stay as the last pass set them.", names,
               out_of_time ? " (nymea did not answer in time)" : "");
  }
  if (out_of_time) {
    log_.error(Code{143}, "Stopping: the state record was not set to SHUTDOWN (nymea did not answer in time).");
    return;
  }
  try {
    std::unique_ptr<SorvexStateHandler> own;
    SorvexStateHandler* handler = sorvex_state_handler.get();
    if (handler == nullptr) {
      own = std::make_unique<SorvexStateHandler>(nycli(), clock_);
      handler = own.get();
    }
    // The state's change writes the record.
    handler->state.set_operating_state(OperatingState::SHUTDOWN);
  } catch (const std::exception& e) {
    log_.error(Code{143}, "Stopping: the state record was not set to SHUTDOWN: {}", e.what());
  } catch (const Interrupted&) {
    log_.error(Code{143}, "Stopping: the state record was not set to SHUTDOWN (nymea did not answer in time).");
  }
}

}  // namespace sorvex
