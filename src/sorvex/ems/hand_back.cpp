// EMS: what the hub does about the runner's build and the daemon's stop: a configured
// thing that nymea lists again, and handing the household back.

#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sorvex/ems.h"
#include "sorvex/ems/error_trace.h"

namespace sorvex {

// True when nymea now lists a thing id that this run left out. Ids on both sides go through
// normalize_id before comparing, so two spellings of one id still match. The first match logs and
// decides.
bool EMS::_left_out_thing_listed() const {
  // Nothing was left out, so nymea's thing list is not queried.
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

namespace {

// Holds the ERROR 143 text for running out of time. It is shared by write_shutdown and by
// hand_back after an interrupted release.
void report_no_time_for_the_record(const Logger& log) {
  log.error(Code{143}, "Stopping: the state record was not set to SHUTDOWN (nymea did not answer in time).");
}

// Runs `write`, which sets the state record's operating state to SHUTDOWN; what stops it
// is named in ERROR 143, nothing raises.
void write_shutdown(const Logger& log, const std::function<void()>& write) {
  try {
    write();
  } catch (const std::exception& e) {
    log.error(Code{143}, "Stopping: the state record was not set to SHUTDOWN: {}", e.what());
  } catch (const Interrupted&) {
    report_no_time_for_the_record(log);
  }
}

}  // namespace

// Releases each controller in order. After the first Interrupted, the rest are only checked with
// _released, so no further release waits on nymea. Names of controllers not handed back are joined
// with ", " into one ERROR 142. When time ran out, the SHUTDOWN record is not attempted and ERROR
// 143 is logged instead.
void EMS::hand_back() {
  std::vector<std::string> not_released;
  bool out_of_time = false;
  for (const auto& controller : controllers) {
    if (out_of_time) {
      if (!_released(*controller)) not_released.push_back(ems_detail::controller_name(*controller));
      continue;
    }
    try {
      if (!_release(*controller)) not_released.push_back(ems_detail::controller_name(*controller));
    } catch (const Interrupted&) {
      // The interrupted controller itself counts as not released.
      out_of_time = true;
      not_released.push_back(ems_detail::controller_name(*controller));
    }
  }
  if (!not_released.empty()) {
    std::string names;
    for (const auto& name : not_released) names += (names.empty() ? "" : ", ") + name;
    log_.error(Code{142}, "Stopping: could not hand back {}{}; they stay as the last pass set them.", names,
               out_of_time ? " (nymea did not answer in time)" : "");
  }
  if (out_of_time) {
    report_no_time_for_the_record(log_);
    return;
  }
  // Uses the run's state handler if one exists; otherwise a temporary handler on the same client
  // and clock lives only for this write.
  write_shutdown(log_, [&] {
    std::unique_ptr<SorvexStateHandler> own;
    SorvexStateHandler* handler = sorvex_state_handler.get();
    if (handler == nullptr) {
      own = std::make_unique<SorvexStateHandler>(nycli(), clock_);
      handler = own.get();
    }
    // The state's change writes the record.
    handler->state.set_operating_state(OperatingState::SHUTDOWN);
  });
}

// Writes SHUTDOWN with no hub built: it opens its own client, does the handshake and writes
// through a temporary state handler. A std::exception or Interrupted from any of these steps is
// logged as ERROR 143 and not raised.
void EMS::hand_back_without_hub(const std::string& host, std::optional<int> port,
                                const std::optional<std::string>& nymea_user,
                                const std::optional<std::string>& nymea_pass, const EmsEnvironment& environment) {
  const Logger log("sorvex.ems");
  write_shutdown(log, [&] {
    NymeaClient client(host, port, nymea_user, nymea_pass, environment.client_options);
    client.handshake();
    SorvexStateHandler(client, environment.clock).state.set_operating_state(OperatingState::SHUTDOWN);
  });
}

}  // namespace sorvex
