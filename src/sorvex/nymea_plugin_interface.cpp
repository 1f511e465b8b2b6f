/*
 * Implements the nymea client. Each public operation looks up its row in a static method table,
 * makes a round trip through Impl, checks that row's reply key and returns part of the reply. Impl
 * owns the link, the login token and the greeted flag. Before any other call, ready() reopens a
 * dead link and sends Hello (and Authenticate) on each new connection. call() sends a request a
 * second time only when the link reports that none of it was written. Each operation runs inside
 * guarded(), which turns reply problems and library exceptions into NymeaReplyError and lets link
 * errors and the program's own error kinds through.
 */
#include "sorvex/nymea_plugin_interface.h"

#include "sorvex/errors.h"
#include "sorvex/logging_helpers.h"
#include "sorvex/nymea_plugin_interface/json_rpc_link.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <unordered_map>

namespace sorvex::nymea_plugin_interface {

namespace {

// A function-local static, so the logger is created on first use and shared by every client in the
// process.
const Logger& log() {
  static const Logger logger("sorvex.nymea_plugin_interface");
  return logger;
}

constexpr int kDefaultPort = 4444;
// The thingError text nymea sends when a thing operation succeeded; any other text is treated as a
// failure.
constexpr const char* kNoThingError = "ThingErrorNoError";

// Wording for the malformed-reply errors of check_reply. Any gets a neutral phrase, because
// check_reply never calls this for Any.
const char* type_name(ReplyType type) {
  switch (type) {
    case ReplyType::List: return "a list";
    case ReplyType::Object: return "an object";
    case ReplyType::String: return "a text";
    case ReplyType::Bool: return "a boolean";
    case ReplyType::Any: break;
  }
  return "a value";
}

// Any accepts every JSON kind, null included, so rows typed Any only have their presence checked.
bool has_type(const Json& value, ReplyType type) {
  switch (type) {
    case ReplyType::List: return value.is_array();
    case ReplyType::Object: return value.is_object();
    case ReplyType::String: return value.is_string();
    case ReplyType::Bool: return value.is_boolean();
    case ReplyType::Any: break;
  }
  return true;
}

// Checks the reply key of `spec` in `params` (presence when required, JSON kind when present).
void check_reply(const MethodSpec& spec, const Json& params) {
  // An empty reply key (the setters) means nothing in the reply is checked.
  if (!*spec.reply_key) return;
  auto it = params.find(spec.reply_key);
  // An optional key that is absent or null is accepted. A required key that is null falls through
  // to the type check and fails there: "thingClasses": null is not a list.
  if (it == params.end() || (it->is_null() && !spec.reply_key_required)) {
    if (spec.reply_key_required) {
      throw RuntimeError(fmt::format("Reply from nymea to {} lacks the key \"{}\"", spec.method, spec.reply_key));
    }
    return;
  }
  if (!has_type(*it, spec.reply_type)) {
    throw RuntimeError(fmt::format("Malformed reply from nymea to {}: \"{}\" is not {}", spec.method, spec.reply_key,
                                   type_name(spec.reply_type)));
  }
}

// Treats an empty string like no value, so user "" counts as no user.
bool has_text(const std::optional<std::string>& s) { return s && !s->empty(); }

// The edge of the client. A lost link passes as it is; a reply nymea sent that cannot be
// used (an error status, a malformed reply, one without its key, a refused login) leaves
// as a NymeaReplyError, so that it ends at most the caller's run; the same for any other
// exception of the JSON library, Asio or the standard library, naming the method. Our own
// kinds (a thing nymea does not know, an argument we got wrong) pass as they are.
template <class F>
auto guarded(const char* method, F&& f) -> decltype(f()) {
  // The catch order matters. NymeaLinkError is a RuntimeError, so it is caught and rethrown first;
  // otherwise it would be rewrapped as a NymeaReplyError.
  try {
    return f();
  } catch (const NymeaLinkError&) {
    throw;
  } catch (const RuntimeError& e) {
    // RuntimeError is what check_reply and the reply handlers in this file throw for a reply that
    // cannot be used; the text is kept and the type becomes NymeaReplyError.
    throw NymeaReplyError(e.what());
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    // Anything else from the JSON library or the standard library, such as a get<bool>() on the
    // wrong kind, is wrapped with the nymea method name so the message shows which call failed.
    throw NymeaReplyError(fmt::format("Handling the reply from nymea to {} failed: {}", method, e.what()));
  }
}

}  // namespace

// The table is built once on first use and never changes, so returning references and pointers
// into it is stable for the life of the process.
const std::vector<MethodSpec>& method_table() {
  using R = ReplyType;
  static const std::vector<MethodSpec> table = {
      // handshake
      {"hello", "JSONRPC.Hello", "protocol version", true, R::String},
      {"authenticate", "JSONRPC.Authenticate", "success", true, R::Bool},
      // things
      {"get_thing_classes", "Integrations.GetThingClasses", "thingClasses", true, R::List},
      {"get_things", "Integrations.GetThings", "things", true, R::List},
      {"get_state_types", "Integrations.GetStateTypes", "stateTypes", true, R::List},
      {"get_state_vals", "Integrations.GetStateValues", "values", true, R::List},
      {"execute_action", "Integrations.ExecuteAction", "thingError", true, R::String},
      {"get_thing_power_logs", "Logging.GetLogEntries", "logEntries", true, R::List},
      // energy plugin: reads
      {"get_datasource_plugins", "Hems.GetDatasourcePlugins", "datasourcePlugins", false, R::Object},
      {"get_hems_use_cases", "Hems.GetHemsUseCases", "availableUseCases", true, R::List},
      {"get_heating_configs", "Hems.GetHeatingConfigs", "heatingConfigurations", true, R::List},
      {"get_switch_configs", "Hems.GetSwitchConfigs", "switchConfigurations", true, R::List},
      {"get_heating_rod_configs", "Hems.GetHeatingRodConfigs", "heatingRodConfigurations", true, R::List},
      {"get_charging_configs", "Hems.GetChargingConfigs", "chargingConfigurations", true, R::List},
      {"get_charging_optimization_configs", "Hems.GetChargingOptimizationConfigs",
       "chargingOptimizationConfigurations", true, R::List},
      {"get_pv_configs", "Hems.GetPvConfigs", "pvConfigurations", true, R::List},
      // Optional: the battery configuration handler treats a missing list as none.
      {"get_battery_configs", "Hems.GetBatteryConfigs", "batteryConfigurations", false, R::List},
      {"get_dynamic_e_pricing_configs", "Hems.GetDynamicEPricingConfigs", "dynamicElectricPricingConfigurations", true,
       R::List},
      {"get_ems_config", "Hems.GetEmsConfig", "emsConfigurations", true, R::List},
      {"get_dev_config_pv_surplus", "Hems.GetDevConfigPvSurplus", "devConfigPvSurplus", true, R::Object},
      {"get_root_meter", "Hems.GetRootMeter", "rootMeterThingId", false, R::String},
      {"get_phase_limit", "Hems.GetPhaseLimit", "housholdPhaseLimit", false, R::Any},
      {"get_grid_support_thing_id", "Hems.GetGridSupportThingId", "gridSupportThingId", false, R::String},
      {"get_charging_sessions", "Hems.GetChargingSessions", "chargingSessionConfigurations", false, R::List},
      // energy plugin: writes
      {"set_ems_config", "Hems.SetEmsConfig", "", false, R::Any, "emsConfiguration"},
      {"set_charging_session", "Hems.SetChargingSession", "", false, R::Any, "chargingSessionConfiguration"},
      {"set_battery_config", "Hems.SetBatteryConfig", "", false, R::Any, "batteryConfiguration"},
      {"set_sorvex_state", "Hems.SetSorvexState", "", false, R::Any, "sorvexState"},
  };
  return table;
}

// A linear search by operation name; the table is short and each operation looks up its row once
// per call.
const MethodSpec& method_for(const std::string& operation) {
  for (const auto& spec : method_table()) {
    if (operation == spec.operation) return spec;
  }
  // An operation missing from the table is an error in this program rather than in nymea's reply,
  // so it is a KeyError and guarded lets it through.
  throw KeyError(fmt::format("No nymea method for the operation {}", operation));
}

// The reverse lookup by nymea method name. It returns nullptr rather than throwing, so a caller
// can test for an unknown method.
const MethodSpec* spec_of_method(const std::string& method) {
  for (const auto& spec : method_table()) {
    if (method == spec.method) return &spec;
  }
  return nullptr;
}

// Example: "{0B7E-aa}" becomes "0b7e-aa". The cast to unsigned char keeps tolower defined for
// bytes above 127.
std::string normalize_id(const std::string& id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (c == '{' || c == '}') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// ---------------------------------------------------------------------------------------

struct NymeaClient::Impl {
  // The fields are filled by the constructor and never change afterwards, except link state, token
  // and greeted, which follow reconnects.
  std::string host;
  int port = kDefaultPort;
  std::optional<std::string> user;
  std::optional<std::string> password;
  ClientOptions options;
  std::unique_ptr<detail::JsonRpcLink> link;
  // The login token of the current connection; it stays empty without credentials and is passed
  // with every call.
  std::string token;
  // nymea answered this connection's Hello; every connection must start with one.
  bool greeted = false;

  // The constructor only stores user when it has text, so an empty user means no login.
  bool with_login() const { return user.has_value(); }

  // Opens a new connection in place of the lost one; it has neither a Hello nor a token
  // yet. Only the first connection (the constructor's) raises ConnectionRefused: later,
  // a refused connection is a lost link (nymea restarting).
  void reopen() {
    // link->endpoint() is logged rather than host and port, so the line shows where the link
    // actually connects.
    log().info("Reconnecting to nymea at {}", link->endpoint());
    try {
      link->connect();
    } catch (const ConnectionRefused& e) {
      // Only the constructor's connect() may raise ConnectionRefused to the caller. Here it
      // becomes a lost link, which ends the current run rather than the process.
      throw NymeaLinkError(e.what());
    }
    // A token belongs to the old connection, so the next ready() must greet and log in again.
    token.clear();
    greeted = false;
  }

  // Makes the link usable for a call: reopens a connection that was lost or that nymea
  // closed while it was idle, and greets nymea (Hello, and the login when credentials
  // were given) before the first other call on it.
  void ready() {
    // The order matters: after a reopen, greeted is false, so the same call also sends Hello.
    if (!link->alive()) reopen();
    if (!greeted) hello_and_login();
  }

  // One round trip on a ready connection. A request that never left (nymea had closed
  // the connection before anything of it was written) goes out once more on a new
  // connection; one that may have reached nymea is never sent again.
  Json call(const char* method, const Json& params) {
    // There are at most two tries. If the first throws RequestNotSent, the loop runs ready()
    // again, which reopens the link because it is no longer alive. A second RequestNotSent
    // propagates. Any other exception leaves on the first try, so a request that may have reached
    // nymea is not repeated.
    for (int attempt = 1;; ++attempt) {
      try {
        ready();
        return link->call(method, params, token);
      } catch (const detail::RequestNotSent&) {
        if (attempt == 2) throw;
      }
    }
  }

  // One round trip of `spec`'s method with its reply key checked.
  Json request(const MethodSpec& spec, const Json& params) {
    // call() has already greeted nymea, so only the reply key remains to check here.
    auto reply = call(spec.method, params);
    check_reply(spec, reply);
    return reply;
  }

  // An energy plugin getter: the reply params, its key checked.
  Json read(const char* operation) {
    const auto& spec = method_for(operation);
    // Getters send empty params and return the whole params object, not just the key's value,
    // which the header calls "the reply params as a mapping".
    return guarded(spec.method, [&] { return request(spec, Json::object()); });
  }

  // An energy plugin setter: `params` holds exactly the method's one key.
  void write(const char* operation, const Json& params) {
    const auto& spec = method_for(operation);
    // The shape is checked before guarded, so a wrong argument leaves as ValueError. Example:
    // {"emsConfiguration": x, "extra": 1} has size 2 and is refused without a request.
    if (!params.is_object() || params.size() != 1 || !params.contains(spec.param_key)) {
      throw ValueError(fmt::format("{} takes params with the one key \"{}\"", operation, spec.param_key));
    }
    // The reply of a setter carries no key to check (reply_key is empty), so only the call's own
    // errors matter.
    guarded(spec.method, [&] { request(spec, params); });
  }

  // This uses link->call directly rather than Impl::call, because Impl::call runs ready(), which
  // would call this function again.
  void hello_and_login() {
    const auto& hello_spec = method_for("hello");
    auto hello = link->call(hello_spec.method, Json{{"locale", "en_US"}}, token);
    check_reply(hello_spec, hello);
    // Set right after Hello is accepted, before the login, so the login's own calls are not
    // preceded by another Hello.
    greeted = true;
    if (with_login()) {
      const auto& auth_spec = method_for("authenticate");
      Json params = Json::object();
      params["username"] = *user;
      params["password"] = *password;
      params["deviceName"] = options.device_name;
      auto auth = link->call(auth_spec.method, params, token);
      check_reply(auth_spec, auth);
      // check_reply has already required "success" to be a boolean, so get<bool>() cannot fail on
      // the kind here.
      if (!auth["success"].get<bool>()) {
        throw RuntimeError(fmt::format("nymea refused the login of user '{}'", *user));
      }
      auto token_it = auth.find("token");
      // A successful login without a non-empty token string is treated as malformed, because later
      // calls would go out unauthenticated.
      if (token_it == auth.end() || !token_it->is_string() || token_it->get<std::string>().empty()) {
        throw RuntimeError(fmt::format("Malformed reply from nymea to {}: no \"token\"", auth_spec.method));
      }
      token = token_it->get<std::string>();
    } else {
      // Without credentials, an explicit "authenticationRequired": true ends the handshake at
      // once; an absent or non-boolean flag is taken as no login needed.
      auto required = hello.find("authenticationRequired");
      if (required != hello.end() && required->is_boolean() && required->get<bool>()) {
        throw RuntimeError("nymea requires a login, but no nymea user and password were given");
      }
    }
    // Hello fields that are absent or not strings show as "?", so a sparse reply still gives a
    // connected line instead of an exception.
    auto text = [&](const char* key) {
      auto it = hello.find(key);
      return it != hello.end() && it->is_string() ? it->get<std::string>() : std::string("?");
    };
    log().info("Connected to nymea {} {} (API {}) at {}{}{}", text("name"), text("version"), text("protocol version"),
               link->endpoint(), link->tls() ? " over TLS" : "",
               with_login() ? fmt::format(" as user '{}'", *user) : std::string());
  }
};

// impl_ stays null here; every operation that goes through impl() then throws, while
// request_count() and connected() report 0 and false.
NymeaClient::NymeaClient(NoConnection) {}

NymeaClient::Impl& NymeaClient::impl() {
  if (!impl_) throw RuntimeError("This nymea client is a test double without a connection");
  return *impl_;
}

NymeaClient::NymeaClient(std::string host, std::optional<int> port, std::optional<std::string> user,
                         std::optional<std::string> password, ClientOptions options)
    : impl_(std::make_unique<Impl>()) {
  // Example: user "admin" with password "" counts as a user alone and is refused. Both empty, or
  // both absent, means no login.
  if (has_text(user) != has_text(password)) {
    throw ValueError(has_text(user) ? "A nymea user needs a password: give both or neither"
                                    : "A nymea password needs a user: give both or neither");
  }
  // An absent port means the default; a given port must lie in 1..65535.
  if (port && (*port <= 0 || *port > 65535)) throw ValueError(fmt::format("Invalid nymea port {}", *port));
  // With TLS, or to a loopback host, a password is allowed; otherwise it is refused before any
  // connection is opened.
  if (has_text(password) && !options.tls && !detail::is_loopback_host(host)) {
    throw ValueError(fmt::format("A nymea password is never sent over a plain websocket to {}, which is not a "
                                 "loopback address: connect over TLS",
                                 host));
  }
  // impl_ is created in the initializer list, so these assignments can fill it in place; the
  // validation above throws before anything is connected.
  auto& d = *impl_;
  d.host = std::move(host);
  d.port = port.value_or(kDefaultPort);
  if (has_text(user)) {
    d.user = std::move(user);
    d.password = std::move(password);
  }
  d.options = options;
  d.link = std::make_unique<detail::JsonRpcLink>(
      d.host, d.port,
      detail::LinkOptions{options.reply_timeout, options.max_reply_bytes, options.interrupt_requested, options.tls});
  // Only the socket is opened here. Hello and the login wait for handshake() or the first
  // operation.
  d.link->connect();
}

NymeaClient::~NymeaClient() = default;

void NymeaClient::handshake() {
  auto& d = impl();
  // Unlike ready(), this always runs Hello and the login again, even on a connection that was
  // already greeted.
  guarded("JSONRPC.Hello", [&] {
    if (!d.link->alive()) d.reopen();
    d.hello_and_login();
  });
}

// This reads impl_ directly rather than through impl(), so test doubles report 0 instead of
// throwing.
std::uint64_t NymeaClient::request_count() const { return impl_ ? impl_->link->requests_sent() : 0; }

bool NymeaClient::connected() const { return impl_ && impl_->link->is_open(); }

// ---- things ----

Json NymeaClient::get_thing_classes() {
  const auto& spec = method_for("get_thing_classes");
  return guarded(spec.method, [&] {
    auto reply = impl().request(spec, Json::object());
    auto error = reply.find("thingError");
    // A thingError other than the no-error text is raised as a RuntimeError, which guarded turns
    // into NymeaReplyError.
    if (error != reply.end() && error->is_string() && *error != kNoThingError) {
      throw RuntimeError(fmt::format("nymea answered {} with {}", spec.method, error->get<std::string>()));
    }
    // Built through an index: the mapping's own insert looks every key up in turn.
    Json classes = Json::object();
    // ordered_json stores its object as an ordered vector of pairs, so by_id.size() is the index
    // where the next class lands.
    auto& by_id = classes.get_ref<Json::object_t&>();
    std::unordered_map<std::string, std::size_t> position;
    for (auto& thing_class : reply[spec.reply_key]) {
      auto id = thing_class.is_object() ? thing_class.find("id") : thing_class.end();
      if (!thing_class.is_object() || id == thing_class.end() || !id->is_string()) {
        throw RuntimeError(fmt::format("Malformed reply from nymea to {}: a thing class without \"id\"", spec.method));
      }
      auto key = id->get<std::string>();
      // A repeated id keeps its first position but takes the later record. Example: ids A, B, A
      // give the order A, B, with A's value taken from the third entry.
      auto [it, added] = position.emplace(key, by_id.size());
      if (added) {
        by_id.emplace_back(std::move(key), std::move(thing_class));
      } else {
        std::next(by_id.begin(), static_cast<std::ptrdiff_t>(it->second))->second = std::move(thing_class);  // a repeated id: the later class wins
      }
    }
    return classes;
  });
}

Json NymeaClient::get_things() {
  const auto& spec = method_for("get_things");
  return guarded(spec.method, [&] {
    auto reply = impl().request(spec, Json::object());
    auto error = reply.find("thingError");
    if (error != reply.end() && error->is_string() && *error != kNoThingError) {
      throw RuntimeError(fmt::format("nymea answered {} with {}", spec.method, error->get<std::string>()));
    }
    // Every thing must carry string "id" and "thingClassId"; one bad entry fails the whole call.
    for (const auto& thing : reply[spec.reply_key]) {
      bool ok = thing.is_object() && thing.contains("id") && thing["id"].is_string() && thing.contains("thingClassId") &&
                thing["thingClassId"].is_string();
      if (!ok) {
        throw RuntimeError(
            fmt::format("Malformed reply from nymea to {}: a thing without \"id\" or \"thingClassId\"", spec.method));
      }
    }
    Json result = Json::object();
    result["params"] = Json::object();
    // Wrapped as {"params": {"things": [...]}}, the shape the header promises callers.
    result["params"]["things"] = std::move(reply[spec.reply_key]);
    return result;
  });
}

Json NymeaClient::get_state_types(const std::string& thing_class_id) {
  const auto& spec = method_for("get_state_types");
  return guarded(spec.method, [&] {
    auto reply = impl().request(spec, Json{{"thingClassId", thing_class_id}});
    // No thingError check is made here; the reply key and its list type are checked by request().
    return std::move(reply[spec.reply_key]);
  });
}

Json NymeaClient::get_state_vals(const std::string& thing_id) {
  const auto& spec = method_for("get_state_vals");
  return guarded(spec.method, [&] {
    Json params = Json{{"thingId", thing_id}};
    // call() is used rather than request() so that thingError is read before the reply key. A
    // reply for an unknown thing that lacks "values" is then raised as ThingNotFoundError, not as
    // a missing key.
    auto reply = impl().call(spec.method, params);
    auto error = reply.find("thingError");
    if (error != reply.end() && error->is_string() && *error != kNoThingError) {
      auto text = fmt::format("nymea answered {} for thing {} with {}", spec.method, thing_id, error->get<std::string>());
      // Only this error text gets its own exception type; guarded passes it through as one of the
      // program's own errors.
      if (*error == "ThingErrorThingNotFound") throw ThingNotFoundError(text);
      throw RuntimeError(text);
    }
    check_reply(spec, reply);
    return std::move(reply[spec.reply_key]);
  });
}

void NymeaClient::execute_action(const std::string& thing_id, const std::string& state_type_id, const Json& value) {
  const auto& spec = method_for("execute_action");
  // The action type id and its one param type id are both the state type id, as the header
  // describes.
  return guarded(spec.method, [&] {
    Json param = Json::object();
    param["paramTypeId"] = state_type_id;
    param["value"] = value;
    Json params = Json::object();
    params["thingId"] = thing_id;
    params["actionTypeId"] = state_type_id;
    params["params"] = Json::array({param});
    auto reply = impl().request(spec, params);
    // check_reply has already required "thingError" to be a string.
    auto error = reply[spec.reply_key].get<std::string>();
    if (error == kNoThingError) return;
    auto message = reply.find("displayMessage");
    std::string detail;
    if (message != reply.end() && message->is_string() && !message->get<std::string>().empty()) {
      detail = fmt::format(" ({})", message->get<std::string>());
    }
    // A refused action is logged as code 30 and returns normally, so the caller's run continues.
    log().error(Code{30}, "nymea refused the action on thing {} for state type {} with value {}: {}{}", thing_id,
                state_type_id, value.dump(), error, detail);
  });
}

Json NymeaClient::get_thing_power_logs(const std::vector<std::string>& thing_ids, double from_, std::optional<double> to,
                                       const std::string& sample_rate) {
  const auto& spec = method_for("get_thing_power_logs");
  return guarded(spec.method, [&] {
    // nymea names the log of a state "state-{<thing id>}-<state name>".
    std::unordered_map<std::string, std::string> requested;  // normalised id -> id as the caller gave it
    Json sources = Json::array();
    for (const auto& id : thing_ids) {
      if (id.empty()) continue;
      auto key = normalize_id(id);
      // "{{{}}}" prints literal braces around the id. Example: ids "{AB-1}" and "ab-1" both
      // normalise to "ab-1" and give the one source "state-{ab-1}-currentPower"; entries map back
      // to "{AB-1}", the first spelling given.
      if (requested.emplace(key, id).second) sources.push_back(fmt::format("state-{{{}}}-currentPower", key));
    }
    Json result = Json::object();
    result["thingPowerLogEntries"] = Json::array();
    // With no usable ids, no request is sent and the result is an empty entry list.
    if (sources.empty()) return result;

    Json params = Json::object();
    params["sources"] = sources;
    // POSIX seconds become whole milliseconds, rounded down. Example: 1700.0005 s gives 1700000.
    params["startTime"] = static_cast<std::int64_t>(std::floor(from_ * 1000.0));
    if (to) params["endTime"] = static_cast<std::int64_t>(std::floor(*to * 1000.0));
    params["sampleRate"] = sample_rate;
    params["sortOrder"] = "AscendingOrder";
    auto reply = impl().request(spec, params);

    auto malformed = [&](const std::string& why) {
      return RuntimeError(fmt::format("Malformed reply from nymea to {}: {}", spec.method, why));
    };
    auto& entries = result["thingPowerLogEntries"];
    for (const auto& entry : reply[spec.reply_key]) {
      if (!entry.is_object()) throw malformed("a log entry is not an object");
      auto source = entry.find("source");
      if (source == entry.end() || !source->is_string()) throw malformed("a log entry without \"source\"");
      const auto& text = source->get_ref<const std::string&>();
      const std::string prefix = "state-";
      const std::string suffix = "-currentPower";
      // Sources not shaped "state-...-currentPower" are skipped rather than treated as malformed.
      if (text.rfind(prefix, 0) != 0 || text.size() < prefix.size() + suffix.size() ||
          text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;  // not a power log of ours
      }
      // The middle part keeps nymea's braces; normalize_id strips them, so
      // "state-{AB-1}-currentPower" matches the key "ab-1".
      auto id = requested.find(normalize_id(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size())));
      if (id == requested.end()) continue;
      auto values = entry.find("values");
      if (values == entry.end() || !values->is_object()) throw malformed("a log entry without \"values\"");
      auto power = values->find("currentPower");
      // A missing or null reading means no sample for that interval; the entry is dropped, not
      // raised.
      if (power == values->end() || power->is_null()) continue;  // no reading in that interval
      if (!power->is_number()) throw malformed("a \"currentPower\" log value is not a number");
      Json out = Json::object();
      out["thingId"] = id->second;
      auto timestamp = entry.find("timestamp");
      // nymea's millisecond timestamp becomes seconds. An absent or non-numeric timestamp leaves
      // the field out.
      if (timestamp != entry.end() && timestamp->is_number()) out["timestamp"] = timestamp->get<double>() / 1000.0;
      out["currentPower"] = *power;
      entries.push_back(std::move(out));
    }
    return result;
  });
}

Json NymeaClient::get_datasource_plugins() {
  const auto& spec = method_for("get_datasource_plugins");
  return guarded(spec.method, [&] {
    auto reply = impl().request(spec, Json::object());
    auto it = reply.find(spec.reply_key);
    // The key is optional, so an absent or null key gives an empty mapping.
    if (it == reply.end() || it->is_null()) return Json::object();
    return std::move(*it);
  });
}

// ---- energy plugin ----

Json NymeaClient::get_hems_use_cases() { return impl().read("get_hems_use_cases"); }
// Each getter is one read() of its table row; the row decides whether the reply key is required
// and what kind it holds.
Json NymeaClient::get_heating_configs() { return impl().read("get_heating_configs"); }
Json NymeaClient::get_switch_configs() { return impl().read("get_switch_configs"); }
Json NymeaClient::get_heating_rod_configs() { return impl().read("get_heating_rod_configs"); }
Json NymeaClient::get_charging_configs() { return impl().read("get_charging_configs"); }
Json NymeaClient::get_charging_optimization_configs() { return impl().read("get_charging_optimization_configs"); }
Json NymeaClient::get_pv_configs() { return impl().read("get_pv_configs"); }
Json NymeaClient::get_battery_configs() { return impl().read("get_battery_configs"); }
Json NymeaClient::get_dynamic_e_pricing_configs() { return impl().read("get_dynamic_e_pricing_configs"); }
Json NymeaClient::get_ems_config() { return impl().read("get_ems_config"); }
Json NymeaClient::get_dev_config_pv_surplus() { return impl().read("get_dev_config_pv_surplus"); }
Json NymeaClient::get_root_meter() { return impl().read("get_root_meter"); }
Json NymeaClient::get_phase_limit() { return impl().read("get_phase_limit"); }
Json NymeaClient::get_charging_sessions() { return impl().read("get_charging_sessions"); }

std::optional<std::string> NymeaClient::get_grid_support_thing_id() {
  const auto& spec = method_for("get_grid_support_thing_id");
  return guarded(spec.method, [&]() -> std::optional<std::string> {
    auto reply = impl().request(spec, Json::object());
    auto it = reply.find(spec.reply_key);
    // An absent or null id gives none. A non-string value throws from get<std::string>(), and
    // guarded wraps that as NymeaReplyError.
    if (it == reply.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  });
}

// Each setter is one write(): the key check in write() happens before any request is sent.
void NymeaClient::set_ems_config(const Json& params) { impl().write("set_ems_config", params); }
void NymeaClient::set_charging_session(const Json& params) { impl().write("set_charging_session", params); }
void NymeaClient::set_battery_config(const Json& params) { impl().write("set_battery_config", params); }
void NymeaClient::set_sorvex_state(const Json& params) { impl().write("set_sorvex_state", params); }

}  // namespace sorvex::nymea_plugin_interface
