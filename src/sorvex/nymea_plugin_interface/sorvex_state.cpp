/*
 * Keeps the daemon's operating state and latest forecast, and pushes them to nymea. SorvexState's
 * setters store a value and send sorvexstate_changed. The handler connected itself to that signal
 * in its constructor, so it answers with write, which serializes the state to JSON text, stamps it
 * and hands the record to the NymeaClient. The handler also routes forecast_changed and
 * operating_state_changed into its own state. heartbeat calls write on an interval it checks
 * itself.
 */
#include "sorvex/nymea_plugin_interface/sorvex_state.h"

#include <cmath>
#include <cstdint>

#include "sorvex/errors.h"
#include "sorvex/logging_helpers.h"
#include "sorvex/py_format.h"

namespace sorvex::nymea_plugin_interface {
namespace {

const Logger& log() {
  static const Logger logger("sorvex.nymea_plugin_interface");
  return logger;
}

// Table behind is_member and py_name; any value cast into the type but missing here, such as 7, is
// no member.
constexpr std::array<std::pair<OperatingState, std::string_view>, 6> members = {{
    {OperatingState::UNSET, "UNSET"},
    {OperatingState::RUNNING, "RUNNING"},
    {OperatingState::BUSY, "BUSY"},
    {OperatingState::RESTARTING, "RESTARTING"},
    {OperatingState::SHUTDOWN, "SHUTDOWN"},
    {OperatingState::ERROR, "ERROR"},
}};

}  // namespace

bool is_member(OperatingState state) {
  for (const auto& [member, name] : members) {
    if (member == state) return true;
  }
  return false;
}

std::string py_name(OperatingState state) {
  for (const auto& [member, name] : members) {
    if (member == state) return "OperatingState." + std::string(name);
  }
  // static_cast<OperatingState>(7) gives "OperatingState(7)".
  return "OperatingState(" + std::to_string(value(state)) + ")";
}

Json Forecast::to_json() const {
  Json out = Json::object();
  out["source"] = source;
  Json pairs = Json::array();
  // Each slot becomes a two-element array: a slot {0, 2.5} is written as [0.0, 2.5].
  for (const auto& [time, power] : data) pairs.push_back(Json::array({time, power}));
  out["data"] = std::move(pairs);
  return out;
}

// ---- SorvexState ----

void SorvexState::set_forecast(const Forecast& forecast) {
  log().debug("SorvexState: Setting forecast");
  forecast_ = forecast;
  signals::sorvexstate_changed.send(std::any(static_cast<const SorvexState*>(this)));
}

void SorvexState::set_operating_state(OperatingState state) {
  if (!is_member(state)) {
    log().error(Code{3}, "SorvexState: Invalid operating state");
    return;
  }
  // Compared on the stored integer, so setting the current state again sends no signal and causes
  // no write.
  if (operating_state_ == value(state)) return;
  // The old state is read before the store, so the line shows both the old and the new value.
  log().debug("SorvexState: Setting operating state from {} to {}", py_name(get_operating_state()), py_name(state));
  operating_state_ = value(state);
  signals::sorvexstate_changed.send(std::any(static_cast<const SorvexState*>(this)));
}

void SorvexState::set_operating_state(const std::any& state) {
  // Only an OperatingState held in the any matches; an int holding 1 fails the cast and is logged
  // as an error.
  if (const auto* member = std::any_cast<OperatingState>(&state)) {
    set_operating_state(*member);
    return;
  }
  log().error(Code{3}, "SorvexState: Invalid operating state");
}

// ---- SorvexStateHandler ----

SorvexStateHandler::SorvexStateHandler(NymeaClient& nycli, const Clock& clock) : nycli_(nycli), clock_(clock) {
  signals::forecast_changed.connect(
      {&state, "set_forecast"},
      [this](const std::any& sender, const std::any&) {
        // The Forecast travels as the sender, not as the data. Anything else raises TypeError,
        // which reaches the signal's sender.
        const auto* forecast = std::any_cast<Forecast>(&sender);
        if (forecast == nullptr) {
          throw TypeError(std::string("forecast_changed: the sender is not a Forecast (") + sender.type().name() + ")");
        }
        state.set_forecast(*forecast);
      },
      lifetime_);
  signals::operating_state_changed.connect(
      {&state, "set_operating_state"},
      [this](const std::any& sender, const std::any&) { state.set_operating_state(sender); }, lifetime_);
  signals::sorvexstate_changed.connect(
      {this, "write"}, [this](const std::any&, const std::any&) { write(); }, lifetime_);
}

std::string SorvexStateHandler::get_json_state() const {
  Json out = Json::object();
  // With no forecast stored, the key holds JSON null.
  out["forecast"] = state.forecast() ? state.forecast()->to_json() : Json();
  out["operating_state"] = state.operating_state();
  return py_json_dumps(out);
}

void SorvexStateHandler::write() {
  log().debug("Writing sorvex state");
  Json record = Json::object();
  Json& sorvex_state = record["sorvexState"];
  sorvex_state["currentState"] = get_json_state();
  // clock_.time() is in seconds; it is scaled to ms and truncated toward zero: 12.3456 s gives
  // 12345.
  sorvex_state["timestamp"] = static_cast<std::int64_t>(std::trunc(clock_.time() * 1000.0));
  log().debug("{}", py_str(record));
  nycli_.set_sorvex_state(record);
}

void SorvexStateHandler::heartbeat() {
  const double now = clock_.monotonic();
  // Returns only when a heartbeat exists and no more than heartbeat_interval has passed. With the
  // last heartbeat at 100.0 and now at 105.0, the gap of 5 is not above 5, so nothing is written.
  if (last_heartbeat && !(now - *last_heartbeat > heartbeat_interval)) return;
  log().debug("Sending heartbeat");
  // Set before write, so a write that throws is not retried until the interval has passed again.
  last_heartbeat = clock_.monotonic();
  write();
}

}  // namespace sorvex::nymea_plugin_interface
