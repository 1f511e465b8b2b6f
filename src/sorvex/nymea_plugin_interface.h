#pragma once
// NymeaClient: sorvex's one link to nymea, over nymea's JSON-RPC websocket API.
//
// Thing operations use nymea's own `Integrations.*` and `Logging.*` methods; the
// energy plugin's configuration getters and setters use the `Hems.*` namespace.
// Every operation is a blocking round trip on the caller's thread. Failures:
//   - nothing listens on host:port when the client is built
//                                           -> ConnectionRefused
//   - the link fails: connection lost, refused when opened again, no reply within the
//     reply time-out (10 s)                 -> NymeaLinkError (a RuntimeError) naming the method
//   - reply with a status other than "success", malformed, truncated, too large or too
//     deeply nested reply, reply without its required key, a refused login
//                                           -> NymeaReplyError (a NymeaLinkError) naming
//                                              the method, so that it ends a run like a
//                                              lost link and never the process
//   - a thing nymea does not know (thing error "ThingErrorThingNotFound") -> ThingNotFoundError
//   - nymea refuses an action with a thing error: a coded ERROR, no exception
// No exception of a library leaves the client. Passwords and tokens never appear in a
// log line or an error text.
//
// Methods are virtual so that tests of the hub can replace the client.

#include "sorvex/nymea_plugin_interface/json_rpc_link.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvex::nymea_plugin_interface {

using Json = nlohmann::ordered_json;

// JSON kind a reply key must hold (Any: not checked).
enum class ReplyType { Any, List, Object, String, Bool };

// One row of the method table: our operation, nymea's method, the key of the reply's
// params that the operation hands back (empty: the whole params object / nothing).
struct MethodSpec {
  const char* operation;
  const char* method;
  const char* reply_key;
  // A reply without `reply_key` is an error (false: the key may be absent or null).
  bool reply_key_required = true;
  ReplyType reply_type = ReplyType::Any;
  // Setters: the one key of the request params ("emsConfiguration", ...); empty otherwise.
  const char* param_key = "";
};

// Every JSON-RPC method the client calls, with its reply key. The stand-in serves the
// same table. method_for raises a KeyError for an operation that is not in the table.
const std::vector<MethodSpec>& method_table();
const MethodSpec& method_for(const std::string& operation);
// The row of a nymea method name ("Hems.GetPvConfigs"), or nullptr.
const MethodSpec* spec_of_method(const std::string& method);

// A thing, thing class or state type id in the form used for comparing: without braces,
// lower case ("{0B7E-...}" -> "0b7e-..."). nymea sends ids with or without braces.
std::string normalize_id(const std::string& id);

struct ClientOptions {
  // Longest wait for a reply (and for connecting); a late reply raises NymeaLinkError.
  std::chrono::milliseconds reply_timeout{10000};
  // Longest reply accepted, in bytes; a longer one raises NymeaReplyError and drops the link.
  std::size_t max_reply_bytes = detail::kMaxReplyBytes;
  // Sent as "deviceName" when logging in.
  std::string device_name = "sorvex";
  // Asked at least every 0.1 s while a call waits for nymea; true ends the call with
  // `Interrupted` (the daemon's stop signals). None: never interrupted.
  std::function<bool()> interrupt_requested;
  // The websocket over TLS, verified against a CA file or a pinned fingerprint (see
  // detail::TlsSettings); none: a plain websocket, for loopback.
  std::optional<detail::TlsSettings> tls = std::nullopt;
};

class NymeaClient {
 public:
  // Binds the client to the daemon at host:port (port: nymea's websocket port, 4444 when
  // none is given). `user` and `password` log in during the handshake; giving only one of
  // them is refused with a ValueError, and so is a password over a plain websocket to a
  // host that is not a loopback address (it would cross the network in the clear), and
  // TLS settings that do not verify. Connects at once: a daemon that cannot be reached
  // raises ConnectionRefused here, a TLS listener whose certificate is not the trusted
  // one TlsHandshakeError (nothing is sent to it).
  explicit NymeaClient(std::string host, std::optional<int> port = std::nullopt,
                       std::optional<std::string> user = std::nullopt,
                       std::optional<std::string> password = std::nullopt, ClientOptions options = {});
  virtual ~NymeaClient();
  NymeaClient(const NymeaClient&) = delete;
  NymeaClient& operator=(const NymeaClient&) = delete;

  // JSONRPC.Hello and, with credentials, JSONRPC.Authenticate. Returns once nymea
  // accepted the client; a refused login raises NymeaReplyError.
  virtual void handshake();

  // ---- things ----
  // Mapping thing class id -> thing class record (with "interfaces").
  virtual Json get_thing_classes();
  // {"params": {"things": [...]}}, each thing with "id" and "thingClassId".
  virtual Json get_things();
  // List of the class's state type records ("id", "name", ...).
  virtual Json get_state_types(const std::string& thing_class_id);
  // List of the thing's raw state values ("stateTypeId", "value", "filter", "minValue", "maxValue").
  virtual Json get_state_vals(const std::string& thing_id);
  // Sets one state of a thing: the action and its one param are named by the state type id.
  // A thing error in the reply is logged as a coded ERROR and not raised.
  virtual void execute_action(const std::string& thing_id, const std::string& state_type_id, const Json& value);
  // {"thingPowerLogEntries": [{"thingId", "currentPower", ...}]}; `from_`/`to` POSIX seconds.
  virtual Json get_thing_power_logs(const std::vector<std::string>& thing_ids, double from_, std::optional<double> to,
                                    const std::string& sample_rate);
  // Mapping data-source interface name -> thing id (e.g. "epexdatasource"); may be empty.
  virtual Json get_datasource_plugins();

  // ---- energy plugin: each getter returns the reply params as a mapping ----
  virtual Json get_hems_use_cases();
  virtual Json get_heating_configs();
  virtual Json get_switch_configs();
  virtual Json get_heating_rod_configs();
  virtual Json get_charging_configs();
  virtual Json get_charging_optimization_configs();
  virtual Json get_pv_configs();
  virtual Json get_battery_configs();
  virtual Json get_dynamic_e_pricing_configs();
  virtual Json get_ems_config();
  virtual Json get_dev_config_pv_surplus();
  virtual Json get_root_meter();
  virtual Json get_phase_limit();
  // The grid-support thing id (braces allowed), or none / empty when there is none.
  virtual std::optional<std::string> get_grid_support_thing_id();
  virtual Json get_charging_sessions();

  // ---- energy plugin: each setter takes a mapping with its one key ----
  virtual void set_ems_config(const Json& params);        // {"emsConfiguration": ...}
  virtual void set_charging_session(const Json& params);  // {"chargingSessionConfiguration": ...}
  virtual void set_battery_config(const Json& params);    // {"batteryConfiguration": ...}
  virtual void set_sorvex_state(const Json& params);      // {"sorvexState": ...}

  // Number of JSON-RPC requests sent so far (for benchmarks and diagnostics).
  std::uint64_t request_count() const;

  // A lost connection (nymea restarted, a reply time-out) is opened again by the next
  // operation. A connection that nymea closed while it was idle is noticed before the
  // request goes out (or when sending fails before anything was written) and opened again
  // within the same operation; a request that may have reached nymea is never sent twice.
  // Every connection starts with JSONRPC.Hello (and the login when credentials were
  // given): an operation on a connection that has not been greeted yet, a new one or one
  // whose handshake() was never called, does that first.
  bool connected() const;

 protected:
  // For test doubles that never connect.
  struct NoConnection {};
  explicit NymeaClient(NoConnection);

 private:
  struct Impl;
  Impl& impl();
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvex::nymea_plugin_interface

namespace sorvex {
using nymea_plugin_interface::NymeaClient;
}  // namespace sorvex
