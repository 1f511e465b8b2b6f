/*
 * Serves a household over JSON-RPC on websocket connections, plain or over TLS, all handled on one
 * io thread. StandinServer::start binds the acceptor and runs the io_context on its own thread.
 * Each accepted socket becomes a Session that does the handshakes and then reads one request. It
 * answers that request through answer, process and dispatch (or standin_call for Standin.* calls),
 * writes the resulting frames, and only then reads the next request. Per-connection state is the
 * Hello flag and the bound token; issued tokens, the session list and the notification counter
 * live in Impl and are touched only on the io thread, so public calls from other threads post to
 * it and wait. Faults taken from the household per request reshape the outcome: an error, a
 * dropped connection, a delay, or an altered or extra frame.
 */
#include "standin_server.h"

#include "sorvex/logging_helpers.h"
#include "sorvex/errors.h"
#include "sorvex/nymea_plugin_interface.h"
#include "sorvex/nymea_plugin_interface/json_rpc_link.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <functional>
#include <future>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <variant>

namespace nymea_standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using sorvex::nymea_plugin_interface::method_table;
using sorvex::nymea_plugin_interface::spec_of_method;

namespace {

// Built once on first use and shared by every session; function-local static initialisation is
// thread-safe, so the io thread and the calling thread may both log.
const sorvex::Logger& log() {
  static const sorvex::Logger logger("nymea_standin");
  return logger;
}

// Bounds of the fault parameters: a test never needs more, and the stand-in must not be
// made to allocate or wait without end.
constexpr std::int64_t kMaxFaultCount = 1'000'000;
constexpr std::int64_t kMaxFaultDelayMs = 600'000;
// 256 * 1024 * 1024 is 268,435,456 bytes, the largest padding an Oversized fault may ask for; the
// product fits in int.
constexpr std::int64_t kMaxFaultBytes = 256 * 1024 * 1024;

// A status "error" reply with this text.
struct RpcError {
  // RpcError is a plain struct, not a std::exception: only the handlers in process around dispatch
  // catch it, so it must be thrown only inside dispatch, standin_call and the helpers they call.
  std::string text;
};

// Rejects missing required and unknown keys, as nymea's validator does.
void check_params(const std::string& method, const Json& params, std::initializer_list<const char*> required,
                  std::initializer_list<const char*> optional = {}) {
  // Example: JSONRPC.Hello with {"locale":"de"} passes; with {"foo":1} it fails with "Invalid key:
  // foo in JSONRPC.Hello". A missing required key is reported before any unknown key.
  if (!params.is_object()) throw RpcError{fmt::format("Invalid params: params is not an object in {}", method)};
  for (const char* key : required) {
    if (!params.contains(key)) throw RpcError{fmt::format("Invalid params: Missing required key: {} in {}", key, method)};
  }
  for (const auto& item : params.items()) {
    const auto& key = item.key();
    auto known = [&](std::initializer_list<const char*> keys) {
      return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; });
    };
    if (!known(required) && !known(optional)) {
      throw RpcError{fmt::format("Invalid params: Invalid key: {} in {}", key, method)};
    }
  }
}

// Precondition: key is present, as check_params ensures for required keys and callers check with
// contains for optional ones; nlohmann's const operator[] is undefined for a missing key.
std::string text_param(const std::string& method, const Json& params, const char* key) {
  const auto& v = params[key];
  if (!v.is_string()) throw RpcError{fmt::format("Invalid params: {} is not a text in {}", key, method)};
  return v.get<std::string>();
}

// An optional integer param within [low, high].
void check_integer(const std::string& method, const Json& params, const char* key, std::int64_t low, std::int64_t high) {
  if (!params.contains(key)) return;
  const auto& v = params[key];
  // An absent key passes. An unsigned value is compared as uint64 against high, so one above the
  // int64 range is not converted to a negative int64; floats and texts fail. Example: delayMs 50
  // passes, delayMs 700000 fails with the range 0 to 600000.
  bool ok = v.is_number_integer() && (v.is_number_unsigned() ? v.get<std::uint64_t>() <= static_cast<std::uint64_t>(high)
                                                              : v.get<std::int64_t>() >= low && v.get<std::int64_t>() <= high);
  if (!ok) throw RpcError{fmt::format("Invalid params: {} is not an integer from {} to {} in {}", key, low, high, method)};
}

std::string random_token() {
  std::random_device rd;
  std::string token;
  // Four random_device draws, each printed as at least 8 hex digits, give a 32-character token
  // where unsigned int is 32 bits.
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", rd());
  return token;
}

// What to do with one request: frames to send (after `delay`), then go on, close this
// connection, or close every connection.
struct Outcome {
  // Sent in order, each as one text message; when empty, nothing is written before the connection
  // goes on or closes, as for a Drop fault.
  std::vector<std::string> frames;
  std::chrono::milliseconds delay{0};
  // close_after closes only this session after the last frame; drop_all_after closes every
  // session, this one included, and wins when both are set.
  bool close_after = false;
  bool drop_all_after = false;
};

// Every frame ends in a newline; a Truncated fault cuts this text, newline included, in half.
std::string frame(const Json& message) { return message.dump() + "\n"; }

Json success(std::int64_t id, Json params) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["status"] = "success";
  reply["params"] = std::move(params);
  return reply;
}

// status is "error" or "unauthorized"; an id of -1 is used when the request's own id could not be
// read.
Json failure(std::int64_t id, const std::string& status, const std::string& text) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["status"] = status;
  reply["error"] = text;
  return reply;
}

}  // namespace

ssl::context tls_server_context(const TlsIdentity& identity) {
  ssl::context context(ssl::context::tls_server);
  // Refuses handshakes below TLS 1.2.
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  try {
    context.use_certificate_chain(asio::buffer(identity.certificate_chain_pem));
    context.use_private_key(asio::buffer(identity.private_key_pem), ssl::context::pem);
  } catch (const boost::system::system_error& e) {
    // The system_error is rethrown as runtime_error with only the error text, so start() fails
    // before the acceptor is opened.
    throw std::runtime_error(fmt::format("cannot load the TLS certificate and key: {}", e.code().message()));
  }
  return context;
}

class Session;

// Shared by all sessions; the fields marked io thread only are used only from handlers on ioc,
// which is why the public calls of StandinServer post to it. open_sessions is atomic because
// connection_count reads it from another thread.
struct StandinServer::Impl {
  StandinServer& server;
  asio::io_context ioc;
  std::unique_ptr<ssl::context> tls_context;  // with a TLS identity
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::vector<std::weak_ptr<Session>> sessions;  // io thread only
  std::set<std::string> tokens;                  // io thread only
  std::atomic<std::size_t> open_sessions{0};
  std::int64_t notification_id = 0;              // io thread only
  // Set by stop(), so a second stop (as from the destructor) and later drop_connections or
  // issued_tokens calls return at once.
  bool stopped = false;

  explicit Impl(StandinServer& s) : server(s) {}
  const ServerOptions& options() const { return server.options_; }
  Household& household() { return *server.household_; }
  void count_request() { ++server.requests_; }
  void count_websocket() { ++server.websockets_; }
  // Login is required only when both are set; the StandinServer constructor refuses one without
  // the other.
  bool auth_enabled() const { return server.options_.user && server.options_.password; }
  void accept();
  void close_all();
};

// Held only through shared_ptr: each pending asynchronous handler holds shared_from_this, so a
// session lives until its last handler has run, then its destructor decrements open_sessions. Impl
// keeps only a weak_ptr.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using PlainWebsocket = websocket::stream<tcp::socket>;
  using TlsWebsocket = websocket::stream<beast::ssl_stream<tcp::socket>>;

  // The socket moves into the websocket stream; the TLS variant needs Impl's tls_context, which
  // start() creates before the first accept.
  Session(tcp::socket socket, StandinServer::Impl& server) : timer_(server.ioc), server_(server) {
    if (server.tls_context) {
      ws_ = std::make_unique<TlsWebsocket>(std::move(socket), *server.tls_context);
    } else {
      ws_ = std::make_unique<PlainWebsocket>(std::move(socket));
    }
  }

  void start() {
    // Counted here and uncounted in the destructor, so connection_count includes sessions still in
    // the TLS or websocket handshake.
    ++server_.open_sessions;
    with_ws([](auto& ws) {
      ws.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.set(beast::http::field::server, "nymea-standin"); }));
      // A message above 16 MiB fails the read, which ends the session through finish().
      ws.read_message_max(16u * 1024u * 1024u);
    });
    // With TLS the handshake runs first and the websocket accept follows in its handler; a failed
    // handshake closes the socket, and the session ends once no handler holds it.
    if (auto* tls = std::get_if<std::unique_ptr<TlsWebsocket>>(&ws_)) {
      (*tls)->next_layer().async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
        if (ec) {
          log().info("TLS handshake failed: {}", ec.message());
          return self->finish();
        }
        self->accept();
      });
    } else {
      accept();
    }
  }

  // Closes the connection at once; pending operations end with an error.
  void close() {
    // Errors of shutdown and close are ignored: the socket may already be closed, for example by
    // close_all after the client left.
    error_code ignored;
    // Cancelling the timer makes a pending delayed reply end with an error, so it is not sent.
    timer_.cancel();
    with_ws([&](auto& ws) {
      auto& socket = beast::get_lowest_layer(ws);
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    });
  }

  ~Session() { --server_.open_sessions; }

 private:
  void finish() { close(); }

  // Calls `f` with the websocket stream, plain or over TLS.
  template <class F>
  void with_ws(F&& f) {
    // ws_ holds a unique_ptr to one of the two stream types; the generic lambda is instantiated
    // for both, so f must compile for plain and TLS streams.
    std::visit([&](auto& ws) { f(*ws); }, ws_);
  }

  void accept() {
    with_ws([&](auto& ws) {
      // Completes the HTTP upgrade; only after it is the connection counted as a websocket and the
      // first read armed.
      ws.async_accept([self = shared_from_this()](error_code ec) {
        if (ec) return self->finish();
        self->server_.count_websocket();
        log().info("Client connected");
        self->read();
      });
    });
  }

  void read() {
    // flat_buffer keeps earlier data; clearing it makes each read hold exactly one message.
    buffer_.clear();
    auto on_read = [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        // A closed websocket or a cancelled read is the normal end; only other errors are logged
        // at debug level.
        if (ec != websocket::error::closed && ec != asio::error::operation_aborted) {
          log().debug("Connection ended: {}", ec.message());
        }
        log().info("Client disconnected");
        return self->finish();
      }
      // The read is not re-armed here; send() arms it after the last frame of the reply, so a
      // connection handles one request at a time and replies keep request order.
      self->handle(beast::buffers_to_string(self->buffer_.data()));
    };
    with_ws([&](auto& ws) { ws.async_read(buffer_, std::move(on_read)); });
  }

  void handle(const std::string& text) {
    // The outcome lives in a shared_ptr because the timer and each write handler need it after
    // handle returns.
    auto outcome = std::make_shared<Outcome>(answer(text));
    if (outcome->delay.count() > 0) {
      timer_.expires_after(outcome->delay);
      timer_.async_wait([self = shared_from_this(), outcome](error_code ec) {
        // An error means close() cancelled the timer; nothing is sent then.
        if (ec) return;
        self->send(outcome, 0);
      });
    } else {
      send(outcome, 0);
    }
  }

  void send(std::shared_ptr<Outcome> outcome, std::size_t index) {
    // All frames are written, so decide what follows. With no frames at all this runs at once, so
    // a Drop closes the connection without writing anything.
    if (index == outcome->frames.size()) {
      if (outcome->drop_all_after) {
        server_.close_all();
      } else if (outcome->close_after) {
        close();
      } else {
        read();
      }
      return;
    }
    with_ws([&](auto& ws) {
      // Every frame goes out as a text message, including the non-JSON one of a Malformed fault.
      ws.text(true);
      // Writes are chained, each starting in the previous one's handler, because a websocket
      // stream allows only one write in flight; a failed write ends the session.
      ws.async_write(asio::buffer(outcome->frames[index]),
                     [self = shared_from_this(), outcome, index](error_code ec, std::size_t) {
                       if (ec) return self->finish();
                       self->send(outcome, index + 1);
                     });
    });
  }

  Outcome answer(const std::string& text);
  Outcome process(const std::string& text);
  Json dispatch(const std::string& method, const Json& params, Outcome& outcome);
  Json standin_call(const std::string& method, const Json& params, Outcome& outcome);
  Json hello();
  Json authenticate(const Json& params);

  std::variant<std::unique_ptr<PlainWebsocket>, std::unique_ptr<TlsWebsocket>> ws_;
  beast::flat_buffer buffer_;
  asio::steady_timer timer_;
  StandinServer::Impl& server_;
  // Until Hello has been handled, any other method is refused and the connection closed.
  bool hello_done_ = false;
  std::string token_;  // bound to this connection by Hello or Authenticate
  // The token of the request being handled; hello() reads it to bind an earlier token to this
  // connection.
  std::string request_token_;
  // Of the request being handled, for the error reply of a failure nobody expected.
  std::int64_t request_id_ = -1;
  std::string request_method_;
};

void StandinServer::Impl::accept() {
  // Re-arms itself after each connection or error while the acceptor is open; once stop() closes
  // the acceptor, the aborted accept returns without re-arming, so the io loop can run out of
  // work.
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec != asio::error::operation_aborted) log().warning("Accepting a connection failed: {}", ec.message());
      if (!acceptor.is_open()) return;
    } else {
      // Replies go out whole at once; without this, Nagle and delayed ACKs hold back the
      // last segment of a large reply by ~40 ms.
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto session = std::make_shared<Session>(std::move(socket), *this);
      // Expired weak pointers are pruned on each new connection, so the list does not keep growing
      // with closed sessions.
      std::erase_if(sessions, [](const auto& w) { return w.expired(); });
      sessions.push_back(session);
      session->start();
    }
    accept();
  });
}

void StandinServer::Impl::close_all() {
  // Closing the sockets makes each session's pending read, write or timer end with an error; the
  // sessions are destroyed as those handlers return, not here.
  for (auto& weak : sessions) {
    if (auto s = weak.lock()) s->close();
  }
  sessions.clear();
}

// Every request is answered, whatever it holds: a failure nobody foresaw becomes an
// error reply and the connection and the server go on. No error reply quotes the request.
Outcome Session::answer(const std::string& text) {
  // Reset first, so a failure before the id is read is answered with id -1 and an empty method
  // name.
  request_id_ = -1;
  request_method_.clear();
  try {
    return process(text);
  } catch (const std::exception& e) {
    log().warning("Request {} {} failed: {}", request_id_, request_method_, e.what());
    Outcome outcome;
    // A nlohmann exception comes from reading a value of the wrong type or range during handling;
    // any other std::exception gets the generic text.
    auto why = dynamic_cast<const nlohmann::json::exception*>(&e)
                   ? fmt::format("Invalid params: a value of the wrong type or out of range in {}", request_method_)
                   : fmt::format("Internal error while handling {}", request_method_);
    outcome.frames.push_back(frame(failure(request_id_, "error", why)));
    return outcome;
  }
}

Outcome Session::process(const std::string& text) {
  // Every message counts, including those refused for bad JSON or a missing id.
  server_.count_request();
  Outcome outcome;
  Json request;
  try {
    // Parsed under the bounds kNymeaReplyLimits sets; a failure is answered with id -1 since no id
    // could be read.
    request = sorvex::parse_bounded(text, sorvex::kNymeaReplyLimits);
  } catch (const sorvex::ValueError& e) {
    // The parser's reason names a position, never the text (which may hold a password).
    outcome.frames.push_back(frame(failure(-1, "error", fmt::format("Failed to parse JSON data: {}", e.what()))));
    return outcome;
  }
  // Without an integer id there is nothing to address the reply to, so the reply carries id -1.
  if (!request.is_object() || !request.contains("id") || !request["id"].is_number_integer()) {
    outcome.frames.push_back(frame(failure(-1, "error", "Error parsing command. Missing 'id'")));
    return outcome;
  }
  const auto id = request["id"].get<std::int64_t>();
  if (!request.contains("method") || !request["method"].is_string()) {
    outcome.frames.push_back(frame(failure(id, "error", "Error parsing command. Missing 'method'")));
    return outcome;
  }
  const auto method = request["method"].get<std::string>();
  request_id_ = id;
  request_method_ = method;
  // Absent params count as an empty object; present params are passed on as they are, and
  // check_params refuses a non-object.
  const Json params = request.contains("params") ? request["params"] : Json::object();
  // A token that is not a text counts as no token.
  const std::string token = request.contains("token") && request["token"].is_string() ? request["token"].get<std::string>() : "";
  request_token_ = token;
  log().debug("Request {} {}", id, method);

  // Refused and closed: Authenticate must also come after Hello.
  if (!hello_done_ && method != "JSONRPC.Hello") {
    outcome.frames.push_back(frame(failure(id, "error", "Handshake required: call JSONRPC.Hello first")));
    outcome.close_after = true;
    return outcome;
  }
  const bool handshake_call = method == "JSONRPC.Hello" || method == "JSONRPC.Authenticate";
  if (!handshake_call) {
    // With login required, the token must equal the non-empty token bound to this connection.
    // Without login no token is ever issued, so token_ stays empty and only requests with no token
    // or an empty token pass.
    bool valid = server_.auth_enabled() ? !token_.empty() && token == token_ : token == token_;
    if (!valid) {
      log().warning("Refused {}: invalid token", method);
      outcome.frames.push_back(frame(failure(id, "unauthorized", "Forbidden: Invalid token.")));
      outcome.close_after = true;
      return outcome;
    }
  }

  std::optional<Fault> fault;
  // Handshake calls never take a fault, and a call refused above does not use one up; each take
  // counts one call off the fault's count.
  if (!handshake_call) fault = server_.household().take_fault(method);
  // A Drop answers nothing: the empty frame list makes send() close the connection at once.
  if (fault && fault->kind == FaultKind::Drop) {
    log().info("Dropping the connection on {} (injected)", method);
    outcome.close_after = true;
    return outcome;
  }
  // An Error fault replaces the reply without dispatching, so the call has no effect on the
  // household.
  if (fault && fault->kind == FaultKind::Error) {
    outcome.frames.push_back(frame(failure(id, "error", fmt::format("Injected failure of {}", method))));
    return outcome;
  }

  Json reply;
  try {
    // The call is carried out before the remaining faults reshape the reply, so a write under a
    // Truncated, Malformed or Delay fault still reaches the household.
    reply = success(id, dispatch(method, params, outcome));
  } catch (const RpcError& e) {
    // Expected refusals become error replies; any other exception leaves process and is answered
    // by answer().
    reply = failure(id, "error", e.text);
  } catch (const ScenarioError& e) {
    reply = failure(id, "error", e.what());
  }

  if (fault) {
    auto& p = reply["params"];
    const auto* spec = spec_of_method(method);
    switch (fault->kind) {
      // The reply itself is unchanged; handle() waits this long before sending it.
      case FaultKind::Delay: outcome.delay = fault->delay; break;
      // Returns without the real reply: the client sees only this non-JSON frame.
      case FaultKind::Malformed: outcome.frames.push_back("this is not JSON\n"); return outcome;
      case FaultKind::Truncated: {
        auto whole = frame(reply);
        // Example: a 41-byte frame is cut to its first 20 bytes, which no JSON parser can
        // complete.
        outcome.frames.push_back(whole.substr(0, whole.size() / 2));
        return outcome;
      }
      case FaultKind::Oversized: {
        auto size = frame(reply).size();
        // size is measured before the padding key is added, so the padded frame exceeds bytes by
        // the key and quotes. Example: a 300-byte frame with bytes 1000 gets 700 'x' characters. A
        // frame already at least bytes long, or one whose params is not an object, stays as it is.
        if (p.is_object() && size < fault->bytes) p["padding"] = std::string(fault->bytes - size, 'x');
        break;
      }
      case FaultKind::MissingKey:
        // reply_key is a C string; an empty one means the method has no reply key to remove.
        if (p.is_object() && spec && *spec->reply_key) p.erase(spec->reply_key);
        break;
      case FaultKind::ThingError:
        if (p.is_object()) {
          p["thingError"] = fault->thing_error;
          // The values and things lists are removed, so the reply carries only the injected thing
          // error.
          p.erase("values");
          p.erase("things");
        }
        break;
      case FaultKind::Notification: {
        Json note = Json::object();
        // Ids come from one counter in Impl shared by all connections and advanced only on the io
        // thread.
        note["id"] = server_.notification_id++;
        note["notification"] = "Integrations.StateChanged";
        note["params"] = Json{{"thingId", "00000000-0000-0000-0000-000000000000"},
                              {"stateTypeId", "00000000-0000-0000-0000-000000000000"},
                              {"value", 1},
                              {"minValue", nullptr},
                              {"maxValue", nullptr},
                              {"possibleValues", Json::array()}};
        // The notification is queued before the reply, so the client must pass over it to find the
        // answer to its request.
        outcome.frames.push_back(frame(note));
        break;
      }
      case FaultKind::Error:
      // Both were handled before dispatch and never reach here.
      case FaultKind::Drop: break;
    }
  }
  outcome.frames.push_back(frame(reply));
  return outcome;
}

Json Session::hello() {
  // A client may reconnect and pass a token that an earlier Authenticate issued; a known token is
  // bound to this connection, and any other leaves it unbound.
  token_ = server_.tokens.count(request_token_) ? request_token_ : "";
  hello_done_ = true;
  Json p = Json::object();
  p["server"] = "nymea";
  p["name"] = server_.options().name;
  p["version"] = "1.15.2";
  p["uuid"] = "{5c9d3c4e-2f7b-4c55-9b7e-6f3c0b2a9d11}";
  p["protocol version"] = "9.0";
  p["authenticationRequired"] = server_.auth_enabled();
  p["initialSetupRequired"] = false;
  p["pushButtonAuthAvailable"] = false;
  p["locale"] = "en_US";
  p["language"] = "en_US";
  if (!token_.empty()) {
    p["authenticated"] = true;
    // token_ is non-empty only for an issued token, and tokens are issued only when user and
    // password are both set, so user holds a value here.
    p["username"] = *server_.options().user;
  }
  return p;
}

Json Session::authenticate(const Json& params) {
  const std::string method = "JSONRPC.Authenticate";
  check_params(method, params, {"username", "password"}, {"deviceName"});
  const auto user = text_param(method, params, "username");
  const auto password = text_param(method, params, "password");
  const auto& options = server_.options();
  Json p = Json::object();
  // Both texts are compared exactly; a server without login refuses every Authenticate.
  if (options.user && options.password && user == *options.user && password == *options.password) {
    token_ = random_token();
    // Kept in Impl for the server's lifetime, so the token also works on later connections through
    // Hello.
    server_.tokens.insert(token_);
    log().info("Login of user '{}' accepted", user);
    p["success"] = true;
    p["token"] = token_;
    p["username"] = user;
    p["scopes"] = Json::array({"PermissionScopeAdmin"});
  } else {
    log().warning("Login of user '{}' refused", user);
    p["success"] = false;
  }
  return p;
}

Json Session::dispatch(const std::string& method, const Json& params, Outcome& outcome) {
  auto& household = server_.household();
  if (method == "JSONRPC.Hello") {
    check_params(method, params, {}, {"locale"});
    return hello();
  }
  if (method == "JSONRPC.Authenticate") return authenticate(params);
  if (method == "JSONRPC.SetNotificationStatus") {
    check_params(method, params, {}, {"namespaces", "enabled"});
    if (params.contains("namespaces") && !params["namespaces"].is_array()) {
      throw RpcError{fmt::format("Invalid params: namespaces is not a list in {}", method)};
    }
    if (params.contains("enabled") && !params["enabled"].is_boolean()) {
      throw RpcError{fmt::format("Invalid params: enabled is not a boolean in {}", method)};
    }
    // Echoes the requested settings, with an empty list and false as defaults.
    return Json{{"namespaces", params.value("namespaces", Json::array())}, {"enabled", params.value("enabled", false)}};
  }
  if (method == "JSONRPC.KeepAlive") {
    check_params(method, params, {"sessionId"});
    // sessionId is echoed whatever its type.
    return Json{{"success", true}, {"sessionId", params["sessionId"]}};
  }
  if (method == "Integrations.GetThingClasses") {
    check_params(method, params, {}, {"vendorId", "thingClassIds"});
    std::optional<std::vector<std::string>> ids;
    if (params.contains("thingClassIds")) {
      const auto& given = params["thingClassIds"];
      bool texts = given.is_array() && std::all_of(given.begin(), given.end(), [](const Json& v) { return v.is_string(); });
      if (!texts) throw RpcError{fmt::format("Invalid params: thingClassIds is not a list of texts in {}", method)};
      // Example: thingClassIds ["a", 1] is refused; an absent key returns every class.
      ids = given.get<std::vector<std::string>>();
    }
    return Json{{"thingError", "ThingErrorNoError"}, {"thingClasses", household.thing_classes(ids)}};
  }
  if (method == "Integrations.GetThings") {
    check_params(method, params, {}, {"thingId"});
    std::optional<std::string> id;
    if (params.contains("thingId")) id = text_param(method, params, "thingId");
    auto things = household.things(id);
    // An unknown thingId yields the not-found thing error rather than an empty list.
    if (id && things.empty()) return Json{{"thingError", "ThingErrorThingNotFound"}};
    return Json{{"thingError", "ThingErrorNoError"}, {"things", std::move(things)}};
  }
  if (method == "Integrations.GetStateTypes") {
    check_params(method, params, {"thingClassId"});
    // Unlike its neighbours this reply has no thingError; an unknown class gives an empty list.
    return Json{{"stateTypes", household.state_types(text_param(method, params, "thingClassId"))}};
  }
  if (method == "Integrations.GetStateValues") {
    check_params(method, params, {"thingId"});
    auto values = household.state_values(text_param(method, params, "thingId"));
    if (!values) return Json{{"thingError", "ThingErrorThingNotFound"}};
    return Json{{"thingError", "ThingErrorNoError"}, {"values", std::move(*values)}};
  }
  if (method == "Integrations.GetStateValue") {
    check_params(method, params, {"thingId", "stateTypeId"});
    auto thing = text_param(method, params, "thingId");
    // The thing is checked first, so an unknown thing and an unknown state get different thing
    // errors; state_value also accepts a state name given as stateTypeId.
    if (!household.state_values(thing)) return Json{{"thingError", "ThingErrorThingNotFound"}};
    try {
      return Json{{"thingError", "ThingErrorNoError"},
                  {"value", household.state_value(thing, text_param(method, params, "stateTypeId"))}};
    } catch (const ScenarioError&) {
      return Json{{"thingError", "ThingErrorStateTypeNotFound"}};
    }
  }
  if (method == "Integrations.ExecuteAction") {
    check_params(method, params, {"thingId", "actionTypeId"}, {"params"});
    auto error = household.execute_action(text_param(method, params, "thingId"),
                                          text_param(method, params, "actionTypeId"),
                                          params.value("params", Json::array()));
    if (error != "ThingErrorNoError") log().info("ExecuteAction answered with {}", error);
    return Json{{"thingError", error}};
  }
  if (method == "Logging.GetLogEntries") {
    check_params(method, params, {"sources"},
                 {"columns", "filter", "startTime", "endTime", "sampleRate", "sortOrder", "limit", "offset"});
    if (!params["sources"].is_array()) throw RpcError{"Invalid params: sources is not a list in Logging.GetLogEntries"};
    std::vector<std::string> sources;
    for (const auto& s : params["sources"]) {
      if (!s.is_string()) throw RpcError{"Invalid params: a source is not a text in Logging.GetLogEntries"};
      sources.push_back(s.get<std::string>());
    }
    auto time = [&](const char* key) -> std::optional<std::int64_t> {
      if (!params.contains(key)) return std::nullopt;
      // startTime and endTime must be integers in ms; the other optional keys are accepted but not
      // used.
      if (!params[key].is_number_integer()) throw RpcError{fmt::format("Invalid params: {} is not an integer in {}", key, method)};
      return params[key].get<std::int64_t>();
    };
    return household.log_entries(sources, time("startTime"), time("endTime"));
  }
  if (method.rfind("Hems.", 0) == 0) {
    // spec_of_method describes each Hems method: a non-empty param_key marks a setter taking that
    // key, an empty one a getter that returns the section named by reply_key.
    const auto* spec = spec_of_method(method);
    if (!spec) throw RpcError{"No such method"};
    if (*spec->param_key) {
      check_params(method, params, {spec->param_key});
      household.apply_write(method, spec->param_key, params[spec->param_key]);
      return Json::object();
    }
    check_params(method, params, {});
    Json p = Json::object();
    // A getter for an absent section answers with an empty params object.
    if (auto section = household.section(spec->reply_key)) p[spec->reply_key] = std::move(*section);
    return p;
  }
  if (method.rfind("Standin.", 0) == 0) return standin_call(method, params, outcome);
  // A known namespace with an unknown method and an unknown namespace are refused with different
  // texts.
  if (method.rfind("JSONRPC.", 0) == 0 || method.rfind("Integrations.", 0) == 0 || method.rfind("Logging.", 0) == 0) {
    throw RpcError{"No such method"};
  }
  throw RpcError{"No such namespace"};
}

// Each test-control call maps to one Household method; bad input raises RpcError or ScenarioError,
// which process turns into an error reply.
Json Session::standin_call(const std::string& method, const Json& params, Outcome& outcome) {
  auto& household = server_.household();
  if (method == "Standin.SetState") {
    check_params(method, params, {"thingId", "state", "value"}, {"minValue", "maxValue"});
    std::optional<Json> min, max;
    if (params.contains("minValue")) min = params["minValue"];
    if (params.contains("maxValue")) max = params["maxValue"];
    household.set_state(text_param(method, params, "thingId"), text_param(method, params, "state"), params["value"], min, max);
    return Json::object();
  }
  if (method == "Standin.SetSection") {
    check_params(method, params, {"key"}, {"value"});
    std::optional<Json> value;
    // A null value removes the section, just as an absent one does.
    if (params.contains("value") && !params["value"].is_null()) value = params["value"];
    household.set_section(text_param(method, params, "key"), value);
    return Json::object();
  }
  if (method == "Standin.GetSection") {
    check_params(method, params, {"key"});
    auto value = household.section(text_param(method, params, "key"));
    // An absent section is answered as null.
    return Json{{"value", value ? *value : Json()}};
  }
  if (method == "Standin.AddThing") {
    check_params(method, params, {"thing"}, {"thingClass"});
    std::optional<Json> cls;
    if (params.contains("thingClass")) cls = params["thingClass"];
    household.add_thing(params["thing"], cls);
    return Json::object();
  }
  if (method == "Standin.RemoveThing") {
    check_params(method, params, {"thingId"});
    return Json{{"removed", household.remove_thing(text_param(method, params, "thingId"))}};
  }
  if (method == "Standin.InjectFault") {
    check_params(method, params, {"method", "fault"}, {"count", "delayMs", "bytes", "thingError"});
    // The bounds are checked before fault_from_json reads the same keys, so no fault can exceed
    // the limits defined at the top of this file.
    check_integer(method, params, "count", 1, kMaxFaultCount);
    check_integer(method, params, "delayMs", 0, kMaxFaultDelayMs);
    check_integer(method, params, "bytes", 0, kMaxFaultBytes);
    household.inject_fault(text_param(method, params, "method"), fault_from_json(params));
    return Json::object();
  }
  if (method == "Standin.ClearFaults") {
    check_params(method, params, {});
    household.clear_faults();
    return Json::object();
  }
  if (method == "Standin.DropConnections") {
    check_params(method, params, {});
    // The reply is still sent; send() then closes every connection, this one included.
    outcome.drop_all_after = true;
    return Json::object();
  }
  if (method == "Standin.GetActionLog") {
    check_params(method, params, {});
    Json actions = Json::array();
    // Each record's changed flag is left out of the reply.
    for (const auto& a : household.actions()) {
      actions.push_back(Json{{"thingId", a.thing_id},
                             {"stateTypeId", a.state_type_id},
                             {"stateName", a.state_name},
                             {"value", a.value},
                             {"thingError", a.thing_error}});
    }
    return Json{{"actions", std::move(actions)}};
  }
  if (method == "Standin.GetWriteLog") {
    check_params(method, params, {});
    Json writes = Json::array();
    for (const auto& w : household.writes()) {
      writes.push_back(Json{{"method", w.method}, {"key", w.key}, {"value", w.value}});
    }
    return Json{{"writes", std::move(writes)}};
  }
  if (method == "Standin.ClearLogs") {
    check_params(method, params, {});
    household.clear_logs();
    return Json::object();
  }
  if (method == "Standin.SetPowerLogs") {
    check_params(method, params, {"entries"});
    household.set_power_logs(params["entries"]);
    return Json::object();
  }
  if (method == "Standin.SetModelInput") {
    check_params(method, params, {"inputs"}, {"thingId"});
    std::optional<std::string> thing;
    if (params.contains("thingId")) thing = text_param(method, params, "thingId");
    household.set_model_input(thing, params["inputs"]);
    return Json::object();
  }
  if (method == "Standin.AdvanceModel") {
    check_params(method, params, {"seconds"});
    // Only the type is checked here; advance_model refuses an out-of-range value with
    // ScenarioError.
    if (!params["seconds"].is_number()) throw RpcError{"Invalid params: seconds is not a number in Standin.AdvanceModel"};
    household.advance_model(params["seconds"].get<double>());
    return Json::object();
  }
  if (method == "Standin.GetBalance") {
    check_params(method, params, {});
    // Raises ScenarioError while the model is off.
    return household.model_balance();
  }
  throw RpcError{"No such method"};
}

// ---------------------------------------------------------------------------------------

StandinServer::StandinServer(std::shared_ptr<Household> household, ServerOptions options)
    : household_(std::move(household)), options_(std::move(options)), impl_(std::make_unique<Impl>(*this)) {
  if (options_.user.has_value() != options_.password.has_value()) {
    throw std::invalid_argument("the stand-in needs both a user and a password, or neither");
  }
}

StandinServer::~StandinServer() { stop(); }

void StandinServer::start() {
  auto& d = *impl_;
  // The TLS context must exist before the first accept, since each Session reads it in its
  // constructor.
  if (options_.tls) d.tls_context = std::make_unique<ssl::context>(tls_server_context(*options_.tls));
  tcp::endpoint endpoint(asio::ip::make_address(options_.address), static_cast<unsigned short>(options_.port));
  d.acceptor.open(endpoint.protocol());
  // Lets the port be bound again while connections of a previous server are still in TIME_WAIT.
  d.acceptor.set_option(tcp::acceptor::reuse_address(true));
  error_code ec;
  // Binding with an error code gives a message naming the address and port; open and listen still
  // throw their own errors.
  d.acceptor.bind(endpoint, ec);
  if (ec) throw std::runtime_error(fmt::format("cannot bind {}:{}: {}", options_.address, options_.port, ec.message()));
  d.acceptor.listen();
  // Read back from the socket, so port 0 in the options yields the port the system chose.
  port_ = d.acceptor.local_endpoint().port();
  // An accept is queued before run() starts, so the loop has work and does not return at once.
  d.accept();
  d.thread = std::thread([this] { impl_->ioc.run(); });
  log().info("Listening on {}:{}{}{}", options_.address, port_, options_.tls ? " with TLS" : "",
             d.auth_enabled() ? " (login required)" : "");
}

void StandinServer::stop() {
  auto& d = *impl_;
  if (d.stopped) return;
  d.stopped = true;
  // Never started: nothing runs on the io thread, so there is nothing to close or join.
  if (!d.thread.joinable()) return;
  // Close the acceptor and every connection; the pending operations then end with errors,
  // the sessions go, and the loop runs out of work.
  asio::post(d.ioc, [&d] {
    error_code ignored;
    d.acceptor.close(ignored);
    d.close_all();
  });
  d.thread.join();
}

void StandinServer::drop_connections() {
  // Without a running loop the posted handler would never run and the wait below would block.
  if (impl_->stopped || !impl_->thread.joinable()) return;
  std::promise<void> done;
  asio::post(impl_->ioc, [this, &done] {
    impl_->close_all();
    done.set_value();
  });
  // Waiting keeps the local promise alive until the handler has used it, and returns only after
  // every socket is closed.
  done.get_future().wait();
}

std::vector<std::string> StandinServer::issued_tokens() const {
  if (impl_->stopped || !impl_->thread.joinable()) return {};
  std::promise<std::vector<std::string>> tokens;
  // The set is copied on the io thread, which alone touches it.
  asio::post(impl_->ioc, [this, &tokens] { tokens.set_value({impl_->tokens.begin(), impl_->tokens.end()}); });
  return tokens.get_future().get();
}

// Counts sessions from start() to destruction, including those still in a handshake.
std::size_t StandinServer::connection_count() const { return impl_->open_sessions; }

}  // namespace nymea_standin
