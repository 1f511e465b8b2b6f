#pragma once
// The daemon's own state in nymea's energy plugin: its operating state and the latest PV
// forecast, written as the record
//   {"sorvexState": {"currentState": "<JSON text of the state>", "timestamp": <ms>}}
// whenever the state changes and, as a heartbeat, when more than 5 s have passed on the
// monotonic clock since the last heartbeat. "timestamp" is the wall-clock time of the
// write in integer milliseconds since the POSIX epoch.
//
// Signals: `SorvexStateHandler` connects `forecast_changed` (the `Forecast` value travels
// as the sender) to its state's `set_forecast`, `operating_state_changed` (an
// `OperatingState` as the sender) to `set_operating_state`, and `sorvexstate_changed`
// (sent by `SorvexState` with `const SorvexState*` as sender) to its `write`. The three
// connections end when the handler is destroyed. A failed write reaches whoever caused
// it: the caller of `write`/`heartbeat`, or the sender of the signal.

#include <nlohmann/json.hpp>

#include <any>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvex/clock.h"
#include "sorvex/nymea_plugin_interface.h"
#include "sorvex/signals.h"

namespace sorvex::nymea_plugin_interface {

enum class OperatingState : int {
  UNSET = 0,
  RUNNING = 1,  // set by the EMS hub on every pass
  BUSY = 2,     // set by the EMS hub while it reschedules
  RESTARTING = 10,
  SHUTDOWN = 11,
  ERROR = 80,
};
constexpr int value(OperatingState state) { return static_cast<int>(state); }
// True for the six members; false for any other value cast into the type.
bool is_member(OperatingState state);
// "OperatingState.BUSY"; "OperatingState(7)" for a value that is no member.
std::string py_name(OperatingState state);

// A PV forecast as the optimizer client publishes it.
struct Forecast {
  std::string source;                       // where the forecast came from
  std::vector<std::array<double, 2>> data;  // per slot: (slot start, POSIX s; PV power, kW)
  bool operator==(const Forecast&) const = default;
  // {"source": ..., "data": [[t, p], ...]}
  Json to_json() const;
};

class SorvexState {
 public:
  // Stores the forecast and sends `sorvexstate_changed`, also when it equals the stored one.
  void set_forecast(const Forecast& forecast);
  OperatingState get_operating_state() const { return static_cast<OperatingState>(operating_state_); }
  // A value that is no member: error 3 "SorvexState: Invalid operating state", no change.
  // Otherwise, when it differs from the stored one: debug line, store, send
  // `sorvexstate_changed`. An equal value does nothing.
  void set_operating_state(OperatingState state);
  // The same for a value that arrives through a signal: anything but an OperatingState
  // (a plain integer, say) is refused with error 3.
  void set_operating_state(const std::any& state);

  const std::optional<Forecast>& forecast() const { return forecast_; }
  // Value of the stored OperatingState member.
  int operating_state() const { return operating_state_; }

 private:
  std::optional<Forecast> forecast_;
  int operating_state_ = value(OperatingState::UNSET);
};

class SorvexStateHandler {
 public:
  // Keeps the client (borrowed) and the clock, then connects the three receivers.
  explicit SorvexStateHandler(NymeaClient& nycli, const Clock& clock = system_clock());
  SorvexStateHandler(const SorvexStateHandler&) = delete;
  SorvexStateHandler& operator=(const SorvexStateHandler&) = delete;

  // {"forecast": null or {"source": ..., "data": [...]}, "operating_state": 1}, on one
  // line with ", " and ": " separators and Python float forms (16.0).
  std::string get_json_state() const;
  // Writes the state record to nymea (set_sorvex_state). Client errors pass through.
  void write();
  // Writes when more than `heartbeat_interval` s passed since the last heartbeat (always
  // on the first call). `last_heartbeat` is set before the write, so a failed write is not
  // repeated before the next interval.
  void heartbeat();

  NymeaClient& nycli() const { return nycli_; }

  SorvexState state;
  // Monotonic seconds of the last heartbeat; none before the first.
  std::optional<double> last_heartbeat;
  double heartbeat_interval = 5;  // s

 private:
  NymeaClient& nycli_;
  const Clock& clock_;
  signals::Lifetime lifetime_;
};

}  // namespace sorvex::nymea_plugin_interface

namespace sorvex {
using nymea_plugin_interface::Forecast;
using nymea_plugin_interface::OperatingState;
using nymea_plugin_interface::SorvexState;
using nymea_plugin_interface::SorvexStateHandler;
}  // namespace sorvex
