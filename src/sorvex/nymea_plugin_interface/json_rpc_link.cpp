#include "sorvex/nymea_plugin_interface/json_rpc_link.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <poll.h>

#include <functional>

#include "sorvex/logging_helpers.h"

namespace sorvex::nymea_plugin_interface::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// ---- the socket -------------------------------------------------------------------

namespace {

// The socket under the websocket stream. Its teardown closes at once: the link never
// waits for nymea's side of a closing handshake, so a peer that breaks the protocol (an
// oversized or malformed frame) and then keeps the connection open cannot hold a call
// until its deadline.
class LinkSocket : public tcp::socket {
 public:
  using tcp::socket::socket;
};

void close_now(LinkSocket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

[[maybe_unused]] void teardown(beast::role_type, LinkSocket& socket, error_code& ec) {
  close_now(socket);
  ec = {};
}

template <class Handler>
void async_teardown(beast::role_type, LinkSocket& socket, Handler&& handler) {
  close_now(socket);
  asio::post(socket.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

// True when the peer has closed its side (or the socket failed); never waits.
bool peer_closed(LinkSocket& socket) {
  pollfd p{socket.native_handle(), static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

double seconds(std::chrono::milliseconds ms) { return static_cast<double>(ms.count()) / 1000.0; }

bool is_unreachable(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
         ec == asio::error::network_unreachable || ec == asio::error::timed_out ||
         ec == asio::error::connection_reset;
}

}  // namespace

// ---- the link ---------------------------------------------------------------------

struct JsonRpcLink::Impl {
  std::string host;
  int port;
  LinkOptions options;
  asio::io_context ioc;
  std::unique_ptr<websocket::stream<LinkSocket>> ws;
  beast::flat_buffer buffer;
  std::int64_t next_id = 1;

  std::string endpoint() const { return fmt::format("{}:{}", host, port); }

  // Drives the io_context until the started operation set `done`. When the deadline
  // passes first, `cancel` aborts the operation and false is returned once its handler ran.
  // With an interrupt check, it is asked every 0.1 s; true aborts the operation, drops
  // the link and raises `Interrupted`.
  bool run(const bool& done, Clock::time_point deadline, const std::function<void()>& cancel) {
    ioc.restart();
    const bool checks = static_cast<bool>(options.interrupt_requested);
    bool interrupted = false;
    while (!done) {
      const auto until = checks ? std::min(deadline, Clock::now() + std::chrono::milliseconds(100)) : deadline;
      if (ioc.run_one_until(until) == 0 && (ioc.stopped() || Clock::now() >= deadline)) break;
      if (checks && !done && options.interrupt_requested()) {
        interrupted = true;
        break;
      }
    }
    if (done) return true;
    cancel();
    ioc.restart();
    while (!done) {
      if (ioc.run_one() == 0) break;
    }
    if (interrupted) {
      drop();
      throw Interrupted{};
    }
    return false;
  }

  void close_socket() noexcept {
    if (ws) close_now(ws->next_layer());
  }

  void drop() noexcept {
    close_socket();
    ws.reset();
    buffer.clear();
    buffer.shrink_to_fit();
  }
};

JsonRpcLink::JsonRpcLink(std::string host, int port, LinkOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->options = options;
}

JsonRpcLink::~JsonRpcLink() { close(); }

std::string JsonRpcLink::endpoint() const { return impl_->endpoint(); }

bool JsonRpcLink::is_open() const { return impl_->ws && impl_->ws->is_open(); }

bool JsonRpcLink::alive() {
  if (!is_open()) return false;
  if (!peer_closed(impl_->ws->next_layer())) return true;
  impl_->drop();
  return false;
}

void JsonRpcLink::close() noexcept { impl_->drop(); }

void JsonRpcLink::connect() {
  auto& d = *impl_;
  d.drop();
  const auto deadline = Clock::now() + d.options.timeout;

  tcp::resolver resolver(d.ioc);
  tcp::resolver::results_type endpoints;
  error_code ec;
  bool done = false;
  resolver.async_resolve(d.host, std::to_string(d.port), [&](error_code e, tcp::resolver::results_type r) {
    ec = e;
    endpoints = std::move(r);
    done = true;
  });
  if (!d.run(done, deadline, [&] { resolver.cancel(); })) {
    throw RuntimeError(fmt::format("Looking up the nymea host {} took longer than {} s", d.host,
                                   seconds(d.options.timeout)));
  }
  if (ec) throw RuntimeError(fmt::format("Cannot look up the nymea host {}: {}", d.host, ec.message()));

  auto ws = std::make_unique<websocket::stream<LinkSocket>>(d.ioc);
  done = false;
  asio::async_connect(ws->next_layer(), endpoints, [&](error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  if (!d.run(done, deadline, [&] { close_now(ws->next_layer()); })) {
    throw ConnectionRefused(fmt::format("Connection to nymea at {} timed out after {} s", d.endpoint(),
                                        seconds(d.options.timeout)));
  }
  if (ec) {
    auto text = fmt::format("Connection to nymea at {} failed: {}", d.endpoint(), ec.message());
    if (is_unreachable(ec)) throw ConnectionRefused(text);
    throw RuntimeError(text);
  }
  error_code ignored;
  ws->next_layer().set_option(tcp::no_delay(true), ignored);

  ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "sorvex"); }));
  ws->read_message_max(d.options.max_message_bytes);
  ws->auto_fragment(false);
  done = false;
  ws->async_handshake(d.endpoint(), "/", [&](error_code e) {
    ec = e;
    done = true;
  });
  if (!d.run(done, deadline, [&] { close_now(ws->next_layer()); })) {
    throw NymeaLinkError(fmt::format("nymea at {} did not answer the websocket handshake within {} s", d.endpoint(),
                                     seconds(d.options.timeout)));
  }
  if (ec) {
    auto text = fmt::format("nymea at {} did not accept the websocket handshake: {}", d.endpoint(), ec.message());
    if (is_unreachable(ec) || ec == asio::error::eof) throw NymeaLinkError(text);
    throw RuntimeError(text);
  }
  ws->text(true);
  d.ws = std::move(ws);
}

Json JsonRpcLink::call(const std::string& method, const Json& params, const std::string& token) {
  try {
    return exchange(method, params, token);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    // A library failure in the middle of an exchange: the connection's state is unknown.
    impl_->drop();
    throw RuntimeError(fmt::format("The call of {} to nymea at {} failed: {}", method, endpoint(), e.what()));
  }
}

Json JsonRpcLink::exchange(const std::string& method, const Json& params, const std::string& token) {
  auto& d = *impl_;
  if (!is_open()) {
    throw RequestNotSent(fmt::format("Cannot send {}: not connected to nymea at {}", method, d.endpoint()));
  }
  if (!alive()) {
    throw RequestNotSent(
        fmt::format("nymea at {} closed the connection before {} was sent", d.endpoint(), method));
  }
  const auto deadline = Clock::now() + d.options.timeout;
  const std::int64_t id = d.next_id++;

  Json request = Json::object();
  request["id"] = id;
  request["method"] = method;
  if (!params.is_null()) request["params"] = params;
  request["token"] = token;
  std::string text;
  try {
    text = request.dump() + "\n";
  } catch (const nlohmann::json::exception&) {
    throw ValueError(fmt::format("Cannot send {}: its params hold text that is not valid UTF-8", method));
  }

  auto timeout_error = [&] {
    d.drop();
    return NymeaLinkError(fmt::format("No reply from nymea to {} within {} s", method, seconds(d.options.timeout)));
  };

  error_code ec;
  std::size_t written = 0;
  bool done = false;
  d.ws->async_write(asio::buffer(text), [&](error_code e, std::size_t n) {
    ec = e;
    written = n;
    done = true;
  });
  if (!d.run(done, deadline, [&] { d.close_socket(); })) throw timeout_error();
  if (ec) {
    d.drop();
    auto message = fmt::format("Sending {} to nymea at {} failed: {}", method, d.endpoint(), ec.message());
    if (written == 0) throw RequestNotSent(message);
    throw NymeaLinkError(message);
  }
  ++requests_sent_;

  for (;;) {
    d.buffer.clear();
    done = false;
    d.ws->async_read(d.buffer, [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!d.run(done, deadline, [&] { d.close_socket(); })) throw timeout_error();
    if (ec == websocket::error::message_too_big) {
      d.drop();
      throw RuntimeError(fmt::format("Reply from nymea to {} exceeds the limit of {} bytes", method,
                                     d.options.max_message_bytes));
    }
    if (ec) {
      d.drop();
      throw NymeaLinkError(fmt::format("Connection to nymea at {} lost while waiting for the reply to {}: {}",
                                       d.endpoint(), method, ec.message()));
    }

    Json reply;
    try {
      const auto data = d.buffer.cdata();
      reply = parse_bounded(std::string_view(static_cast<const char*>(data.data()), data.size()), kNymeaReplyLimits);
    } catch (const ValueError& e) {
      throw RuntimeError(fmt::format("Malformed reply from nymea to {}: {}", method, e.what()));
    }
    if (!reply.is_object()) throw RuntimeError(fmt::format("Malformed reply from nymea to {}: not a JSON object", method));
    if (reply.contains("notification")) continue;

    auto id_it = reply.find("id");
    if (id_it == reply.end() || !id_it->is_number_integer()) {
      throw RuntimeError(fmt::format("Malformed reply from nymea to {}: no integer \"id\"", method));
    }
    auto status_it = reply.find("status");
    const bool status_is_text = status_it != reply.end() && status_it->is_string();
    const auto reply_id = id_it->get<std::int64_t>();
    // nymea answers a request it could not parse with id -1.
    const bool unparsed = reply_id == -1 && status_is_text && status_it->get<std::string>() == "error";
    if (reply_id != id && !unparsed) continue;  // a late reply to an earlier request
    if (!status_is_text) throw RuntimeError(fmt::format("Malformed reply from nymea to {}: no \"status\"", method));

    const auto status = status_it->get<std::string>();
    // nymea's texts go into log lines: cut to a few kB.
    auto error_text = [&] {
      auto it = reply.find("error");
      return it != reply.end() && it->is_string() ? excerpt(it->get_ref<const std::string&>())
                                                   : std::string("(no error text)");
    };
    if (status == "success") {
      auto params_it = reply.find("params");
      if (params_it == reply.end() || params_it->is_null()) return Json::object();
      if (!params_it->is_object()) {
        throw RuntimeError(fmt::format("Malformed reply from nymea to {}: \"params\" is not an object", method));
      }
      return std::move(*params_it);
    }
    if (status == "error") throw RuntimeError(fmt::format("nymea answered {} with an error: {}", method, error_text()));
    if (status == "unauthorized") {
      d.drop();  // nymea closes the connection after an unauthorized call
      throw RuntimeError(fmt::format("nymea refused {} as unauthorized: {}", method, error_text()));
    }
    throw RuntimeError(fmt::format("Malformed reply from nymea to {}: unknown status \"{}\"", method, excerpt(status)));
  }
}

}  // namespace sorvex::nymea_plugin_interface::detail
